/* A host program as a user would write one: it loads DRAVOK.dll by name,
 * finds the exports it uses by their undecorated names, and fetches a page
 * from the loopback test server whose address the suite gives in
 * DRAVOK_TESTSERVER_URL. Exit status 0 when every step did what it should. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dravok.h"

typedef int(__cdecl* InitFn)(void);
typedef void(__cdecl* FreeFn)(void);
typedef void(__cdecl* FreeBufferFn)(void*);
typedef char*(__cdecl* GetWebContentFn)(const char*, int*);
typedef void(__cdecl* SetTraceHandlerFn)(CURLTraceHandler, void*);

static int g_lines;

static void __cdecl CountLine(const char* line, void* context) {
    (void)line;
    (void)context;
    ++g_lines;
}

/* The neutral function type through which GetProcAddress's result is cast. */
typedef void (*Untyped)(void);

static FARPROC Find(HMODULE module, const char* name) {
    FARPROC fn = GetProcAddress(module, name);
    if (fn == NULL) fprintf(stderr, "export %s not found\n", name);
    return fn;
}

int main(void) {
    const char* base = getenv("DRAVOK_TESTSERVER_URL");
    if (base == NULL || *base == '\0') {
        fprintf(stderr, "DRAVOK_TESTSERVER_URL is not set: the suite starts the test server\n");
        return 2;
    }
    HMODULE module = LoadLibraryA("DRAVOK.dll");
    if (module == NULL) {
        fprintf(stderr, "DRAVOK.dll could not be loaded (error %lu)\n", GetLastError());
        return 1;
    }
    InitFn init = (InitFn)(Untyped)Find(module, "CURL_Init");
    FreeFn release = (FreeFn)(Untyped)Find(module, "CURL_Free");
    FreeBufferFn freeBuffer = (FreeBufferFn)(Untyped)Find(module, "CURL_FreeBuffer");
    GetWebContentFn getWebContent = (GetWebContentFn)(Untyped)Find(module, "CURL_GetWebContent");
    SetTraceHandlerFn setTraceHandler = (SetTraceHandlerFn)(Untyped)Find(module, "CURL_SetTraceHandler");
    if (!init || !release || !freeBuffer || !getWebContent || !setTraceHandler) return 1;
    if (GetModuleHandleA("libcurl.dll") != NULL) {
        fprintf(stderr, "loading DRAVOK.dll loaded libcurl.dll\n");
        return 1;
    }

    setTraceHandler(CountLine, NULL);
    if (init() != 1) {
        fprintf(stderr, "CURL_Init failed\n");
        return 1;
    }
    char url[512];
    snprintf(url, sizeof url, "%s/r/host?body=hello%%20from%%20a%%20host", base);
    int length = -1;
    char* body = getWebContent(url, &length);
    int ok = body != NULL && length == 17 && memcmp(body, "hello from a host", 17) == 0;
    if (!ok) fprintf(stderr, "unexpected body (%d bytes): %s\n", length, body != NULL ? body : "(null)");
    freeBuffer(body);
    release();
    setTraceHandler(NULL, NULL);
    if (g_lines < 2) {
        fprintf(stderr, "expected trace lines, got %d\n", g_lines);
        ok = 0;
    }
    FreeLibrary(module);
    return ok ? 0 : 1;
}

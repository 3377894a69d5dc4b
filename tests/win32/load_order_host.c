/* Loads DRAVOK.dll from the full path given as its argument, calls CURL_Init
 * and prints one line: "init=<result> warned=<0|1> curl=<path>", where
 * warned tells whether the trace said libcurl.dll came from the loader's
 * full search, and curl is the file of the libcurl.dll in the process
 * (empty when none). load_order.cmake lays out the folders. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "dravok.h"

typedef int(__cdecl* InitFn)(void);
typedef void(__cdecl* FreeFn)(void);
typedef void(__cdecl* SetTraceHandlerFn)(CURLTraceHandler, void*);
typedef void (*Untyped)(void);

static int g_warned;

static void __cdecl Line(const char* line, void* context) {
    (void)context;
    /* The warning is the one line that names PATH. */
    if (strstr(line, "PATH") != NULL) g_warned = 1;
}

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: load_order_host DRAVOK.dll-path\n");
        return 2;
    }
    HMODULE module = LoadLibraryW(argv[1]);
    if (module == NULL) {
        fprintf(stderr, "DRAVOK.dll not loaded (%lu)\n", GetLastError());
        return 2;
    }
    InitFn init = (InitFn)(Untyped)GetProcAddress(module, "CURL_Init");
    FreeFn release = (FreeFn)(Untyped)GetProcAddress(module, "CURL_Free");
    SetTraceHandlerFn setTraceHandler =
        (SetTraceHandlerFn)(Untyped)GetProcAddress(module, "CURL_SetTraceHandler");
    if (!init || !release || !setTraceHandler) return 2;
    setTraceHandler(Line, NULL);

    int ready = init();
    char curl[MAX_PATH * 3] = "";
    HMODULE curlModule = GetModuleHandleW(L"libcurl.dll");
    if (curlModule != NULL) {
        wchar_t wide[MAX_PATH];
        DWORD n = GetModuleFileNameW(curlModule, wide, MAX_PATH);
        if (n > 0 && n < MAX_PATH)
            WideCharToMultiByte(CP_UTF8, 0, wide, (int)n + 1, curl, sizeof curl, NULL, NULL);
    }
    printf("init=%d warned=%d curl=%s\n", ready, g_warned, curl);
    release();
    setTraceHandler(NULL, NULL);
    return 0;
}

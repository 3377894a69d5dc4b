/* A host program as a user would write one: it loads DRAVOK.dll by name,
 * finds the exports it uses by their undecorated names, fetches a page and
 * runs a segmented download in five ranges from the loopback test server
 * whose address the suite gives in DRAVOK_TESTSERVER_URL, and checks the
 * file byte for byte. Exit status 0 when every step did what it should. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dravok.h"

/* These types are written by hand because the DLL is loaded at run time, not linked. The casts
   from Find's result switch off the compiler's checks, so each signature and its __cdecl must
   agree with dravok.h. */
typedef int(__cdecl* InitFn)(void);
typedef void(__cdecl* FreeFn)(void);
typedef void(__cdecl* FreeBufferFn)(void*);
typedef char*(__cdecl* GetWebContentFn)(const char*, int*);
typedef void(__cdecl* SetTraceHandlerFn)(CURLTraceHandler, void*);
typedef CURLDownload*(__cdecl* CreateWFn)(const CURLDownloadParamsW*, CURLDownloadCallback);
typedef int(__cdecl* StartFn)(CURLDownload*);
typedef void(__cdecl* GetInfoFn)(CURLDownload*, CURLDownloadInfo*);
typedef void(__cdecl* CloseFn)(CURLDownload*);

/* The neutral function type through which GetProcAddress's result is cast. */
typedef void (*Untyped)(void);

static FARPROC Find(HMODULE module, const char* name) {
    FARPROC fn = GetProcAddress(module, name);
    if (fn == NULL) fprintf(stderr, "export %s not found\n", name);
    return fn;
}

/* The test server's body pattern (tests/support/pattern.h), byte at offset i. */
static unsigned char PatternByte(unsigned long long i) {
    /* The i + 1 matters at offset 0: a product of zero would stay zero through every shift and
       multiplication below. */
    unsigned long long x = (i + 1) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return (unsigned char)(x >> 24);
}

static volatile LONG g_callbacks;

static void __cdecl Progress(CURLDownloadInfo* info) {
    (void)info;
    /* The atomic increment keeps the count right even if callbacks arrive on several threads at
       once. */
    InterlockedIncrement(&g_callbacks);
}

/* An enum constant, since C needs a constant expression for the size of the static array in
   SegmentedDownload. */
enum { kSize = 1000000 };

/* Downloads kSize pattern bytes in five ranges into a file beside the
 * program and checks them; 1 when all is right. */
static int SegmentedDownload(HMODULE module, const char* base) {
    CreateWFn create = (CreateWFn)(Untyped)Find(module, "CURLDownload_CreateW");
    StartFn start = (StartFn)(Untyped)Find(module, "CURLDownload_StartDownloadMTR");
    GetInfoFn getInfo = (GetInfoFn)(Untyped)Find(module, "CURLDownload_GetDownloadInfo");
    CloseFn close = (CloseFn)(Untyped)Find(module, "CURLDownload_Close");
    /* Tested after all four lookups, so one run reports every missing export. */
    if (!create || !start || !getInfo || !close) return 0;

    wchar_t url[512];
    swprintf(url, 512, L"%hs/r/host-segments?size=%d&ranges=1", base, kSize);
    wchar_t path[MAX_PATH];
    /* The process id in the name keeps runs in the same folder from sharing a file. */
    swprintf(path, MAX_PATH, L"dravok_dll_host_%lu.bin", GetCurrentProcessId());
    CURLDownloadParamsW params = {(const DRAVOK_WCHAR*)url, (const DRAVOK_WCHAR*)path, 5};
    CURLDownload* task = create(&params, Progress);
    /* A task that was created but did not start is still closed here; only a failed create leaves
       nothing to close. */
    if (task == NULL || start(task) != 1) {
        fprintf(stderr, "the segmented download did not start\n");
        if (task != NULL) close(task);
        return 0;
    }
    CURLDownloadInfo info;
    memset(&info, 0, sizeof info);
    /* Polls every 50 ms for at most 600 rounds, about 30 seconds of sleeping. Status 0 means still
       running, so a timeout leaves it at 0 and fails the test for status 1 below. */
    for (int waited = 0; waited < 30000; waited += 50) {
        getInfo(task, &info);
        if (info.status != 0) break;
        Sleep(50);
    }
    close(task);
    /* info is a local copy, so it stays readable after the task is closed. A failure here does not
       return at once: the file is still checked and deleted, and ok carries the result to the end. */
    int ok = info.status == 1 && info.downloaded == kSize && info.total == kSize && g_callbacks > 0;
    if (!ok) {
        fprintf(stderr, "download ended with status %d, %lld of %lld bytes, %ld callbacks\n",
                (int)info.status, (long long)info.downloaded, (long long)info.total,
                (long)g_callbacks);
    }

    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "the downloaded file is missing\n");
        return 0;
    }
    /* The spare byte exposes a file that is too long: it reads as 1000001 bytes and fails the size
       test instead of passing as a full match. The array is static because a megabyte would take
       nearly all of a default Windows stack. */
    static unsigned char data[kSize + 1];
    DWORD got = 0;
    ReadFile(file, data, sizeof data, &got, NULL);
    CloseHandle(file);
    DeleteFileW(path);
    if (got != kSize) {
        fprintf(stderr, "the file holds %lu bytes, not %d\n", (unsigned long)got, kSize);
        return 0;
    }
    for (DWORD i = 0; i < got; ++i) {
        if (data[i] != PatternByte(i)) {
            fprintf(stderr, "the file differs from the body at byte %lu\n", (unsigned long)i);
            return 0;
        }
    }
    return ok;
}

static int g_lines;

static void __cdecl CountLine(const char* line, void* context) {
    (void)line;
    (void)context;
    ++g_lines;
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
    SetTraceHandlerFn setTraceHandler =
        (SetTraceHandlerFn)(Untyped)Find(module, "CURL_SetTraceHandler");
    if (!init || !release || !freeBuffer || !getWebContent || !setTraceHandler) return 1;
    /* GetModuleHandleA finds only modules already in the process and loads none. The test has to
       precede init, which may itself bring libcurl in. */
    if (GetModuleHandleA("libcurl.dll") != NULL) {
        fprintf(stderr, "loading DRAVOK.dll loaded libcurl.dll\n");
        return 1;
    }

    /* Installed before init and removed after release, so that the trace lines of both calls are
       counted. */
    setTraceHandler(CountLine, NULL);
    if (init() != 1) {
        fprintf(stderr, "CURL_Init failed\n");
        return 1;
    }
    char url[512];
    snprintf(url, sizeof url, "%s/r/host?body=hello%%20from%%20a%%20host", base);
    /* Starting at -1 means a call that leaves length untouched cannot pass for the expected 17
       bytes. */
    int length = -1;
    char* body = getWebContent(url, &length);
    int ok = body != NULL && length == 17 && memcmp(body, "hello from a host", 17) == 0;
    if (!ok)
        fprintf(stderr, "unexpected body (%d bytes): %s\n", length, body != NULL ? body : "(null)");
    /* The buffer goes back through the DLL's own export, as the host's free may belong to a
       different C run-time heap. */
    freeBuffer(body);
    if (!SegmentedDownload(module, base)) ok = 0;
    release();
    setTraceHandler(NULL, NULL);
    if (g_lines < 2) {
        fprintf(stderr, "expected trace lines, got %d\n", g_lines);
        ok = 0;
    }
    FreeLibrary(module);
    return ok ? 0 : 1;
}

/* The per-thread outcome records of DRAVOK.dll across threads and unloads:
 * a thread that made a call ends while the DLL is loaded (its record goes
 * with it), another unloads the DLL, loads it again (no call made on the new
 * one) and ends after the last unload, with nothing of the DLL left to run.
 * Exit status 0 when every step did what it should. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "dravok.h"

typedef char*(__cdecl* GetWebContentFn)(const char*, int*);
typedef int(__cdecl* GetLastOutcomeFn)(CURLOutcome*);
typedef void (*Untyped)(void);

static int Call(HMODULE dll) {
    GetWebContentFn page = (GetWebContentFn)(Untyped)GetProcAddress(dll, "CURL_GetWebContent");
    if (page == NULL) return 0;
    int length = 0;
    /* Without CURL_Init: not initialised, which the record says. */
    return page("http://127.0.0.1:9/", &length) == NULL;
}

static int Read(HMODULE dll, CURLOutcome* out) {
    GetLastOutcomeFn last = (GetLastOutcomeFn)(Untyped)GetProcAddress(dll, "CURL_GetLastOutcome");
    memset(out, 0x5A, sizeof *out);
    return last != NULL ? last(out) : -1;
}

static DWORD WINAPI CallAndEnd(LPVOID dll) {
    CURLOutcome o;
    if (!Call((HMODULE)dll) || Read((HMODULE)dll, &o) != 1 ||
        o.reason != DRAVOK_REASON_NOT_INITIALISED)
        return 1;
    return 0;
}

static DWORD WINAPI UnloadAndReload(LPVOID unused) {
    (void)unused;
    CURLOutcome o;
    HMODULE dll = LoadLibraryA("DRAVOK.dll");
    if (dll == NULL || !Call(dll) || Read(dll, &o) != 1) return 2;
    if (o.reason != DRAVOK_REASON_NOT_INITIALISED || strstr(o.text, "CURL_Init") == NULL) return 3;
    FreeLibrary(dll);
    if (GetModuleHandleA("DRAVOK.dll") != NULL) return 4; /* still loaded: nothing proven */
    dll = LoadLibraryA("DRAVOK.dll");
    if (dll == NULL) return 5;
    if (Read(dll, &o) != 0 || o.reason != DRAVOK_REASON_NONE) return 6;
    FreeLibrary(dll);
    return 0;
}

static DWORD RunThread(LPTHREAD_START_ROUTINE fn, LPVOID argument) {
    HANDLE thread = CreateThread(NULL, 0, fn, argument, 0, NULL);
    DWORD code = 99;
    if (thread == NULL) return code;
    WaitForSingleObject(thread, INFINITE);
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    return code;
}

int main(void) {
    HMODULE dll = LoadLibraryA("DRAVOK.dll");
    if (dll == NULL) {
        fprintf(stderr, "DRAVOK.dll not loaded: %lu\n", GetLastError());
        return 10;
    }
    DWORD code = RunThread(CallAndEnd, dll);
    if (code != 0) {
        fprintf(stderr, "a thread's call while loaded: step %lu\n", code);
        return 11;
    }
    FreeLibrary(dll);
    code = RunThread(UnloadAndReload, NULL);
    if (code != 0) fprintf(stderr, "unload and reload: step %lu\n", code);
    return code == 0 ? 0 : 12;
}

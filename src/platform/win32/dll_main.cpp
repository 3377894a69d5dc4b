// The library's entry. libcurl is bound by CURL_Init and released by
// CURL_Free, never here. A thread's end frees its own per-thread record,
// and the unload frees all that are left and gives their slot back.
#include <windows.h>

#include "platform/win32/thread_record.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    using namespace dravok::platform;
    switch (reason) {
        case DLL_THREAD_DETACH:
            ReleaseThreadRecord();
            break;
        case DLL_PROCESS_DETACH:
            // At the process's end (reserved set) the heap goes with it, and
            // other threads may have been ended holding the list's lock.
            if (reserved == nullptr) CloseThreadRecords();
            break;
        default:
            break;
    }
    return TRUE;
}

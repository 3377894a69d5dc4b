// The library's entry. Loading and unloading do nothing of the library's own:
// libcurl is bound by CURL_Init and released by CURL_Free, never here.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}

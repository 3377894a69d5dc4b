#include <windows.h>

#include "platform/platform.h"

namespace dravok::platform {

void* OpenLibrary(const char* fileName) {
    return reinterpret_cast<void*>(LoadLibraryA(fileName));
}

void* FindSymbol(void* library, const char* name) {
    if (library == nullptr) return nullptr;
    // FARPROC to a data pointer: the binding casts it back to the entry's type.
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseLibrary(void* library) {
    if (library != nullptr) FreeLibrary(static_cast<HMODULE>(library));
}

const char* CurlLibraryFileName() {
    return "libcurl.dll";
}

}  // namespace dravok::platform

#include <dlfcn.h>

#include "platform/platform.h"

namespace dravok::platform {

void* OpenLibrary(const char* fileName, LibraryOrigin* origin) {
    if (origin != nullptr) *origin = LibraryOrigin::kUsualSearch;
    // RTLD_LOCAL keeps libcurl's symbols out of the host's global namespace.
    return dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
}

void* FindSymbol(void* library, const char* name) {
    return library != nullptr ? dlsym(library, name) : nullptr;
}

void CloseLibrary(void* library) {
    if (library != nullptr) dlclose(library);
}

const char* CurlLibraryFileName() {
    return "libcurl.so.4";
}

}  // namespace dravok::platform

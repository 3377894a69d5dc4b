#include <windows.h>

#include <string>

#include "platform/platform.h"

namespace dravok::platform {
namespace {

// An address inside this module, to find the module by.
const int kModuleAnchor = 0;

// The folder of the module (DRAVOK.dll, or the program that links the
// library in) with a trailing separator; empty when it cannot be told.
std::wstring ModuleFolder() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&kModuleAnchor), &self)) {
        return {};
    }
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        // Cut short: the path is longer than the buffer.
        path.resize(path.size() * 2);
    }
    const auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

std::wstring Wide(const char* text) {
    const std::u16string wide = NarrowToWide(text);
    return std::wstring(wide.begin(), wide.end());
}

}  // namespace

void* OpenLibrary(const char* fileName, LibraryOrigin* origin) {
    LibraryOrigin found = LibraryOrigin::kUsualSearch;
    HMODULE library = nullptr;
    const std::wstring name = Wide(fileName);
    if (name.find_first_of(L"\\/:") != std::wstring::npos) {
        // A path names its file: no search is involved.
        library = LoadLibraryW(name.c_str());
    } else {
        // The copy beside this module first, by full path: a host that loads
        // DRAVOK.dll from another folder gets the libcurl.dll that came with
        // it, and that libcurl's own dependencies resolve from its folder.
        const std::wstring folder = ModuleFolder();
        if (!folder.empty()) {
            library =
                LoadLibraryExW((folder + name).c_str(), nullptr,
                               LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
            found = LibraryOrigin::kBesideModule;
        }
        // Then the program's folder and the system's, never the current folder.
        if (library == nullptr) {
            library = LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
            found = LibraryOrigin::kSafeFolders;
        }
        // Last the loader's full search, which the caller reports.
        if (library == nullptr) {
            library = LoadLibraryW(name.c_str());
            found = LibraryOrigin::kWideSearch;
        }
    }
    if (origin != nullptr) *origin = found;
    return reinterpret_cast<void*>(library);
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

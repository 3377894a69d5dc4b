#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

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

// True for a folder that names itself: a drive's, a share's or a drive
// root's path. A relative one ("." or "bin") is the current folder's.
bool Absolute(const std::wstring& folder) {
    if (folder.size() >= 3 && folder[1] == L':' && (folder[2] == L'\\' || folder[2] == L'/')) {
        return true;
    }
    return !folder.empty() && (folder[0] == L'\\' || folder[0] == L'/');
}

// The folders the loader's full search adds to the program's and the
// system's: the Windows folder, then PATH's folders in their order (quotes
// taken off, relative ones left out).
std::vector<std::wstring> SearchFolders() {
    std::vector<std::wstring> folders;
    wchar_t windows[MAX_PATH];
    const UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
    if (n > 0 && n < MAX_PATH) folders.emplace_back(windows, n);
    std::wstring path(GetEnvironmentVariableW(L"PATH", nullptr, 0), L'\0');
    if (!path.empty()) {
        const DWORD got =
            GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size()));
        path.resize(got < path.size() ? got : 0);
    }
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t end = path.find(L';', at);
        if (end == std::wstring::npos) end = path.size();
        std::wstring folder = path.substr(at, end - at);
        folder.erase(std::remove(folder.begin(), folder.end(), L'"'), folder.end());
        if (Absolute(folder)) folders.push_back(std::move(folder));
        at = end + 1;
    }
    return folders;
}

// The loader's full search without the current folder: a libcurl.dll there
// is whatever the folder a host was started in holds (a download folder, a
// share), no one's choice. The file is looked for in the search's other
// folders and loaded by its full path; SetDllDirectoryW(L"") takes the
// current folder out of the search for its own dependencies too (for the
// whole process, so the folder set before, if any, is put back right after).
HMODULE LoadWithoutCurrentFolder(const std::wstring& name) {
    std::wstring previous(GetDllDirectoryW(0, nullptr), L'\0');
    if (!previous.empty()) {
        const DWORD n = GetDllDirectoryW(static_cast<DWORD>(previous.size()), previous.data());
        previous.resize(n < previous.size() ? n : 0);
    }
    if (!SetDllDirectoryW(L"")) return nullptr;
    HMODULE library = nullptr;
    DWORD error = ERROR_MOD_NOT_FOUND;
    for (const std::wstring& folder : SearchFolders()) {
        const wchar_t last = folder.back();
        const std::wstring file = folder + (last == L'\\' || last == L'/' ? L"" : L"\\") + name;
        const DWORD attributes = GetFileAttributesW(file.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            continue;
        }
        // Its own dependencies from its folder first, as the search would.
        library = LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (library != nullptr) break;
        error = GetLastError();
    }
    SetDllDirectoryW(previous.empty() ? nullptr : previous.c_str());
    if (library == nullptr) SetLastError(error);
    return library;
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
        // Last the loader's full search (PATH among it), which the caller
        // reports, without the current folder.
        if (library == nullptr) {
            library = LoadWithoutCurrentFolder(name);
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

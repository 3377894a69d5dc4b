// rand_s is declared only on request.
#define _CRT_RAND_S
#include <stdlib.h>
#include <windows.h>

#include <string>

#include "platform/platform.h"

namespace dravok::platform {
namespace {

struct Modes {
    DWORD access;
    DWORD disposition;
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
};

Modes ModesOf(OpenMode mode) {
    switch (mode) {
        case OpenMode::kCreateAlways:
            return {GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS};
        case OpenMode::kReadExisting:
            return {GENERIC_READ, OPEN_EXISTING};
        case OpenMode::kReadWriteExisting:
            return {GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING};
        // The reparse point itself, never what it points to: CREATE_NEW then
        // fails on a link as on any other name that is taken. Read access
        // too: the new file's identity is read through the handle.
        case OpenMode::kCreateNew:
            return {GENERIC_READ | GENERIC_WRITE, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT};
        case OpenMode::kReadNoLink:
            return {GENERIC_READ, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT};
        case OpenMode::kWriteDevice:
            return {GENERIC_WRITE, OPEN_EXISTING};
    }
    return {GENERIC_READ, OPEN_EXISTING};
}

// A link opened as itself for kReadNoLink is refused, as O_NOFOLLOW refuses it.
bool RefusedLink(HANDLE h, OpenMode mode) {
    if (mode != OpenMode::kReadNoLink) return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return false;
    }
    CloseHandle(h);
    SetLastError(ERROR_CANT_ACCESS_FILE);
    return true;
}

// Every open shares reading and writing: the workers of one download each
// hold a handle of their own on the same file.
constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

HANDLE AsHandle(std::intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

}  // namespace

bool File::Open(const char* path, OpenMode mode) {
    Close();
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    Modes m = ModesOf(mode);
    HANDLE h = CreateFileA(path, m.access, kShare, nullptr, m.disposition, m.flags, nullptr);
    if (h == INVALID_HANDLE_VALUE || RefusedLink(h, mode)) return false;
    handle_ = reinterpret_cast<std::intptr_t>(h);
    return true;
}

bool File::Open(const char16_t* path, OpenMode mode) {
    Close();
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    Modes m = ModesOf(mode);
    HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(path), m.access, kShare, nullptr,
                           m.disposition, m.flags, nullptr);
    if (h == INVALID_HANDLE_VALUE || RefusedLink(h, mode)) return false;
    handle_ = reinterpret_cast<std::intptr_t>(h);
    return true;
}

bool File::Open(const NativePath& path, OpenMode mode) {
    return Open(path.c_str(), mode);
}

std::int64_t File::Read(void* data, std::size_t n) {
    if (handle_ < 0) return -1;
    DWORD chunk = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
    DWORD got = 0;
    if (!ReadFile(AsHandle(handle_), data, chunk, &got, nullptr)) return -1;
    return static_cast<std::int64_t>(got);
}

bool File::Write(const void* data, std::size_t n) {
    if (handle_ < 0) return false;
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        DWORD chunk = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
        DWORD written = 0;
        if (!WriteFile(AsHandle(handle_), p, chunk, &written, nullptr)) return false;
        if (written == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        p += written;
        n -= written;
    }
    return true;
}

bool File::Seek(std::int64_t offset) {
    if (handle_ < 0) return false;
    LARGE_INTEGER to;
    to.QuadPart = offset;
    return SetFilePointerEx(AsHandle(handle_), to, nullptr, FILE_BEGIN) != 0;
}

std::int64_t File::Length() const {
    LARGE_INTEGER size;
    if (handle_ < 0 || !GetFileSizeEx(AsHandle(handle_), &size)) return -1;
    return size.QuadPart;
}

// Not used on Windows: nothing was measured there that would justify it.
File::Reservation File::Reserve(std::int64_t, std::int64_t) {
    return Reservation::kUnsupported;
}

bool File::Truncate(std::int64_t length) {
    if (handle_ < 0) return false;
    // SetEndOfFile cuts at the file position; the caller's position is kept,
    // as ftruncate keeps it.
    LARGE_INTEGER zero{}, here{}, to{};
    if (!SetFilePointerEx(AsHandle(handle_), zero, &here, FILE_CURRENT)) return false;
    to.QuadPart = length;
    bool ok = SetFilePointerEx(AsHandle(handle_), to, nullptr, FILE_BEGIN) &&
              SetEndOfFile(AsHandle(handle_));
    DWORD error = GetLastError();
    SetFilePointerEx(AsHandle(handle_), here, nullptr, FILE_BEGIN);
    SetLastError(error);
    return ok;
}

namespace {

bool IdOfHandle(HANDLE h, FileId* out) {
    // A device (NUL) has no identity of its own to compare.
    out->regular = GetFileType(h) == FILE_TYPE_DISK;
    if (!out->regular) {
        out->volume = 0;
        out->index = 0;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return false;
    out->volume = info.dwVolumeSerialNumber;
    out->index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

}  // namespace

bool File::Id(FileId* out) const {
    if (handle_ < 0 || out == nullptr) return false;
    return IdOfHandle(AsHandle(handle_), out);
}

bool PathFileId(const char16_t* path, FileId* out) {
    if (path == nullptr || out == nullptr) return false;
    // No access asked and every sharing mode granted: only the metadata is
    // read, and no other holder of the file is disturbed.
    HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(path), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = IdOfHandle(h, out);
    DWORD error = GetLastError();
    CloseHandle(h);
    SetLastError(error);
    return ok;
}

bool PathFactsNoLink(const NativePath& path, PathFacts* out) {
    if (out == nullptr) return false;
    *out = PathFacts();
    // The entry itself: a reparse point is not followed, a folder opens too.
    HANDLE h =
        CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), 0,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastErrorIsNotFound();
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = GetFileInformationByHandle(h, &info) != 0;
    const DWORD type = GetFileType(h);
    DWORD error = GetLastError();
    CloseHandle(h);
    SetLastError(error);
    if (!ok) return false;
    out->id.volume = info.dwVolumeSerialNumber;
    out->id.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    const DWORD a = info.dwFileAttributes;
    out->kind = (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? PathKind::kLink
                : (a & FILE_ATTRIBUTE_DIRECTORY) != 0   ? PathKind::kFolder
                : type == FILE_TYPE_DISK                ? PathKind::kFile
                                                        : PathKind::kOther;
    out->id.regular = out->kind == PathKind::kFile;
    return true;
}

bool RandomBytes(void* out, std::size_t n) {
    // rand_s draws from the system's generator (RtlGenRandom), which the C
    // run-time already imports: no further DLL is needed.
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        unsigned int value = 0;
        if (rand_s(&value) != 0) return false;
        for (int i = 0; i < 4 && n > 0; ++i, --n) {
            *p++ = static_cast<unsigned char>(value);
            value >>= 8;
        }
    }
    return true;
}

namespace {

// A named pipe's name: opening one would connect to its server.
bool NamesPipe(const NativePath& path) {
    static constexpr char16_t kPrefix[] = u"\\\\.\\pipe\\";
    const std::size_t n = sizeof kPrefix / sizeof kPrefix[0] - 1;
    if (path.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char16_t c = path[i] == u'/' ? u'\\' : path[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != kPrefix[i]) return false;
    }
    return true;
}

}  // namespace

PathKind KindOfPath(const NativePath& path) {
    if (NamesPipe(path)) return PathKind::kOther;
    // No access asked, every sharing mode granted: nothing of the file is
    // touched, and a folder opens too.
    HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return PathKind::kNone;
    PathKind kind = PathKind::kOther;
    if (GetFileType(h) == FILE_TYPE_DISK) {
        BY_HANDLE_FILE_INFORMATION info;
        kind = GetFileInformationByHandle(h, &info) &&
                       (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                   ? PathKind::kFolder
                   : PathKind::kFile;
    }
    CloseHandle(h);
    return kind;
}

bool File::Close() {
    if (handle_ < 0) return true;
    HANDLE h = AsHandle(handle_);
    handle_ = -1;
    return CloseHandle(h) != 0;
}

std::string LastErrorText() {
    DWORD error = GetLastError();
    char* text = nullptr;
    DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string out;
    if (n > 0 && text != nullptr) out.assign(text, n);
    if (text != nullptr) LocalFree(text);
    // System texts end in a line break; no trace text does.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
        out.pop_back();
    if (out.empty()) out = "error " + std::to_string(error);
    SetLastError(error);
    return out;
}

bool LastErrorIsNotFound() {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool LastErrorIsExists() {
    DWORD error = GetLastError();
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

NativePath PathFromNarrow(const char* path) {
    return NarrowToWide(path);
}

NativePath PathFromWide(const char16_t* path) {
    return path != nullptr ? path : u"";
}

bool Nameable(const NativePath&) {
    return true;
}

NativePath WithSuffix(const NativePath& path, const char* asciiSuffix) {
    NativePath out = path;
    for (const char* p = asciiSuffix; *p != 0; ++p) out.push_back(static_cast<char16_t>(*p));
    return out;
}

bool RenameOver(const NativePath& from, const NativePath& to) {
    // A scanner or an indexer may hold the old file open for a moment.
    constexpr int kTries = 20;
    constexpr DWORD kPauseMs = 25;
    for (int attempt = 1;; ++attempt) {
        if (MoveFileExW(reinterpret_cast<const wchar_t*>(from.c_str()),
                        reinterpret_cast<const wchar_t*>(to.c_str()),
                        MOVEFILE_REPLACE_EXISTING) != 0) {
            return true;
        }
        DWORD error = GetLastError();
        if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED &&
             error != ERROR_LOCK_VIOLATION) ||
            attempt == kTries) {
            SetLastError(error);
            return false;
        }
        Sleep(kPauseMs);
    }
}

bool RemoveFile(const NativePath& path) {
    if (DeleteFileW(reinterpret_cast<const wchar_t*>(path.c_str())) != 0) return true;
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
    SetLastError(error);
    return false;
}

}  // namespace dravok::platform

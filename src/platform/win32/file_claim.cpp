#include <windows.h>

#include "platform/platform.h"

namespace dravok::platform {
namespace {

// The claim's byte, far past any end a file reaches: the data's reads and
// writes through other handles never meet the lock.
constexpr DWORD kClaimOffsetHigh = 0x7FFFFFFF;
constexpr DWORD kClaimOffsetLow = 0xFFFFFFF0;

// As every other open of the library: the run's workers hold handles of
// their own on the file beside the claim's.
constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

HANDLE AsHandle(std::intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

HANDLE OpenFor(const NativePath& path, DWORD access, DWORD disposition) {
    return CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), access, kShare, nullptr,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

struct Identity {
    DWORD volume = 0, high = 0, low = 0;
    bool empty = false;
};

bool IdentityOf(HANDLE h, Identity* out) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return false;
    out->volume = info.dwVolumeSerialNumber;
    out->high = info.nFileIndexHigh;
    out->low = info.nFileIndexLow;
    out->empty = info.nFileSizeHigh == 0 && info.nFileSizeLow == 0;
    return true;
}

// Removes the file at path when it is still the one identified and empty.
// The caller's handle is closed already: a file open without shared delete
// access cannot be removed.
void RemoveIfStill(const NativePath& path, const Identity& was) {
    HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    Identity now;
    const bool same = IdentityOf(h, &now) && now.volume == was.volume && now.high == was.high &&
                      now.low == was.low && now.empty;
    CloseHandle(h);
    if (same) DeleteFileW(reinterpret_cast<const wchar_t*>(path.c_str()));
}

}  // namespace

FileClaim::Result FileClaim::Take(const NativePath& path) {
    Release();
    HANDLE h = INVALID_HANDLE_VALUE;
    bool created = false;
    for (int attempt = 0; attempt < 2 && h == INVALID_HANDLE_VALUE; ++attempt) {
        h = OpenFor(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
        // A file the run may only read (one found complete) is claimed too.
        if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
            h = OpenFor(path, GENERIC_READ, OPEN_EXISTING);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_NOT_FOUND) break;
        // A file that appears meanwhile is somebody's, not made here.
        h = OpenFor(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
        created = h != INVALID_HANDLE_VALUE;
        if (!created && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (h == INVALID_HANDLE_VALUE) return Result::kUnclaimed;
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return Result::kUnclaimed;
    }
    OVERLAPPED at{};
    at.Offset = kClaimOffsetLow;
    at.OffsetHigh = kClaimOffsetHigh;
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD error = GetLastError();
        const bool held = error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING;
        Identity made;
        const bool known = created && !held && IdentityOf(h, &made);
        CloseHandle(h);
        // A file made here a moment ago that nobody else holds goes again.
        if (known) RemoveIfStill(path, made);
        SetLastError(error);
        return held ? Result::kHeld : Result::kUnclaimed;
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    created_ = created;
    return Result::kClaimed;
}

void FileClaim::Release() {
    if (handle_ < 0) return;
    // Closing the handle ends its lock.
    CloseHandle(AsHandle(handle_));
    handle_ = -1;
    created_ = false;
}

void FileClaim::ReleaseAndRemoveCreated(const NativePath& path) {
    Identity made;
    const bool known = handle_ >= 0 && created_ && IdentityOf(AsHandle(handle_), &made);
    Release();
    if (known) RemoveIfStill(path, made);
}

}  // namespace dravok::platform

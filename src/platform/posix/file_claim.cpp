#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace dravok::platform {
namespace {

int OpenRetrying(const char* path, int flags) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC | O_NOCTTY, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The path still names the file behind fd, and that file is empty.
bool StillOursAndEmpty(int fd, const char* path) {
    struct stat held, named;
    return ::fstat(fd, &held) == 0 && ::stat(path, &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino && held.st_size == 0;
}

}  // namespace

FileClaim::Result FileClaim::Take(const NativePath& path) {
    Release();
    if (path.unnameable) {
        errno = EILSEQ;
        return Result::kUnclaimed;
    }
    // Non-blocking, should the name have become a FIFO since it was looked at.
    int fd = -1;
    bool created = false;
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        fd = OpenRetrying(path.c_str(), O_RDWR | O_NONBLOCK);
        // A file the run may only read (one found complete) is claimed too.
        if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
            fd = OpenRetrying(path.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd >= 0 || errno != ENOENT) break;
        // Exclusive: a file that appears meanwhile is somebody's, not made here.
        fd = OpenRetrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL);
        created = fd >= 0;
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return Result::kUnclaimed;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Result::kUnclaimed;
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int error = errno;
        const bool held = error == EWOULDBLOCK || error == EAGAIN;
        // A file made here a moment ago that nobody else holds goes again.
        if (created && !held && StillOursAndEmpty(fd, path.c_str())) ::unlink(path.c_str());
        ::close(fd);
        errno = error;
        return held ? Result::kHeld : Result::kUnclaimed;
    }
    handle_ = fd;
    created_ = created;
    return Result::kClaimed;
}

void FileClaim::Release() {
    if (handle_ < 0) return;
    // Closing the claim's only descriptor ends its lock.
    ::close(static_cast<int>(handle_));
    handle_ = -1;
    created_ = false;
}

void FileClaim::ReleaseAndRemoveCreated(const NativePath& path) {
    // Removed while the lock still holds: no other claim can have begun on it.
    if (handle_ >= 0 && created_ && !path.unnameable &&
        StillOursAndEmpty(static_cast<int>(handle_), path.c_str())) {
        ::unlink(path.c_str());
    }
    Release();
}

}  // namespace dravok::platform

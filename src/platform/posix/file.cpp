/*
 * Carries out file work on POSIX descriptors and answers what a path names. The forms of Open all
 * end in the one for byte paths: wide text passes through PathFromWide, and a path marked
 * unnameable is refused with EILSEQ before a system call sees it. Open sets a File's descriptor
 * and pipe_ together, Close clears them, and Write picks its SIGPIPE handling by pipe_. Failures
 * of system calls are left in errno, so the LastError functions must be asked on the same thread
 * before another call changes it.
 */
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "platform/platform.h"

static_assert(sizeof(off_t) == 8, "files of 2 GiB and more need 64-bit offsets");

namespace dravok::platform {
namespace {

int Flags(OpenMode mode) {
    switch (mode) {
        case OpenMode::kCreateAlways:
            return O_RDWR | O_CREAT | O_TRUNC;
        case OpenMode::kReadExisting:
            return O_RDONLY;
        case OpenMode::kReadWriteExisting:
            return O_RDWR;
        case OpenMode::kCreateNew:
            return O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
        case OpenMode::kReadNoLink:
            // Non-blocking lets the open of a FIFO return though nobody writes to it. A link as
            // the last part of the path fails with ELOOP.
            return O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
        case OpenMode::kWriteDevice:
            // Without a reader a FIFO's open would wait for one; non-blocking
            // it fails at once (ENXIO). The writes block as usual after.
            return O_WRONLY | O_NONBLOCK | O_NOCTTY;
    }
    return O_RDONLY;
}

}  // namespace

bool File::Open(const char* path, OpenMode mode) {
    // The old file is closed first, so after a failed open the object is closed and never still on
    // the previous file.
    Close();
    if (path == nullptr) {
        errno = EINVAL;
        return false;
    }
    int fd;
    do {
        fd = ::open(path, Flags(mode) | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    bool pipe = false;
    if (mode == OpenMode::kWriteDevice) {
        const int flags = ::fcntl(fd, F_GETFL);
        struct stat st;
        // O_NONBLOCK was needed for the open alone; left on, a full FIFO would fail a write with
        // EAGAIN instead of waiting.
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ::fstat(fd, &st) != 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        pipe = S_ISFIFO(st.st_mode);
    }
    handle_ = fd;
    pipe_ = pipe;
    return true;
}

bool File::Open(const char16_t* path, OpenMode mode) {
    if (path == nullptr) {
        Close();
        errno = EINVAL;
        return false;
    }
    return Open(PathFromWide(path), mode);
}

bool File::Open(const NativePath& path, OpenMode mode) {
    if (path.unnameable) {
        Close();
        errno = EILSEQ;
        return false;
    }
    return Open(path.c_str(), mode);
}

namespace {

// The kernel may take fewer bytes than asked, hence the loop. After a failure part of the data may
// already be written.
bool WriteAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t written = ::write(fd, p, n);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Going on after a write of nothing could loop for ever, and it sets no errno, so it is
        // turned into EIO.
        if (written == 0) {
            errno = EIO;
            return false;
        }
        p += written;
        n -= static_cast<std::size_t>(written);
    }
    return true;
}

// A write into a FIFO whose reader has gone raises SIGPIPE, which ends a
// process that has not ignored it: the signal is held back on this thread
// for the write and taken away again when the write raised it.
bool WriteToPipe(int fd, const char* p, std::size_t n) {
    sigset_t pipeOnly, before, pending;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    if (::pthread_sigmask(SIG_BLOCK, &pipeOnly, &before) != 0) return WriteAll(fd, p, n);
    // A SIGPIPE that was pending before is not this write's, and a second one does not queue, so
    // it is left in place.
    const bool pendingBefore = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    const bool ok = WriteAll(fd, p, n);
    const int error = errno;
    if (!ok && error == EPIPE && !pendingBefore) {
        const timespec none{};
        // With a zero timeout this only collects the pending signal. It must happen while SIGPIPE
        // is blocked, since restoring the mask would deliver it.
        while (::sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // The calls above can change errno; put back, it lets LastErrorText tell of the failed write.
    errno = error;
    return ok;
}

}  // namespace

bool File::Write(const void* data, std::size_t n) {
    if (handle_ < 0) return false;
    const int fd = static_cast<int>(handle_);
    const char* p = static_cast<const char*>(data);
    return pipe_ ? WriteToPipe(fd, p, n) : WriteAll(fd, p, n);
}

std::int64_t File::Read(void* data, std::size_t n) {
    if (handle_ < 0) return -1;
    for (;;) {
        ssize_t got = ::read(static_cast<int>(handle_), data, n);
        if (got >= 0) return static_cast<std::int64_t>(got);
        if (errno != EINTR) return -1;
    }
}

bool File::Seek(std::int64_t offset) {
    if (handle_ < 0) return false;
    off_t at = ::lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET);
    if (at == offset) return true;
    // Some devices accept the call but stay put; say so instead of "Success".
    if (at >= 0) errno = ESPIPE;
    return false;
}

std::int64_t File::Length() const {
    struct stat st;
    if (handle_ < 0 || ::fstat(static_cast<int>(handle_), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

File::Reservation File::Reserve(std::int64_t offset, std::int64_t length) {
    if (handle_ < 0 || offset < 0 || length <= 0) return Reservation::kFailed;
#if defined(__linux__)
    int rc;
    do {
        // FALLOC_FL_KEEP_SIZE leaves Length as it was: 1 MiB reserved in an empty file still
        // reports 0.
        rc = ::fallocate(static_cast<int>(handle_), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                         static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return Reservation::kReserved;
    if (errno == ENOSPC) return Reservation::kNoSpace;
    if (errno == EOPNOTSUPP || errno == ENOSYS) return Reservation::kUnsupported;
    return Reservation::kFailed;
#else
    (void)offset;
    errno = EOPNOTSUPP;
    return Reservation::kUnsupported;
#endif
}

// The position stays: after 100 bytes written and a cut to 0, the next write lands at 100 behind a
// gap of zeros, unless Seek comes first.
bool File::Truncate(std::int64_t length) {
    if (handle_ < 0) return false;
    return ::ftruncate(static_cast<int>(handle_), static_cast<off_t>(length)) == 0;
}

bool File::Id(FileId* out) const {
    struct stat st;
    if (handle_ < 0 || out == nullptr || ::fstat(static_cast<int>(handle_), &st) != 0) return false;
    out->volume = static_cast<std::uint64_t>(st.st_dev);
    out->index = static_cast<std::uint64_t>(st.st_ino);
    out->regular = S_ISREG(st.st_mode);
    return true;
}

// stat follows links, so the result can be compared with File::Id of a file opened through the
// same path.
bool PathFileId(const char* path, FileId* out) {
    struct stat st;
    if (path == nullptr || out == nullptr || ::stat(path, &st) != 0) return false;
    out->volume = static_cast<std::uint64_t>(st.st_dev);
    out->index = static_cast<std::uint64_t>(st.st_ino);
    out->regular = S_ISREG(st.st_mode);
    return true;
}

bool PathFactsNoLink(const NativePath& path, PathFacts* out) {
    if (out == nullptr) return false;
    *out = PathFacts();
    if (path.unnameable) {
        errno = EILSEQ;
        return false;
    }
    struct stat st;
    // Other failures, such as EACCES, return false with kind still kNone, so kNone counts only
    // when the result is true.
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    out->id.volume = static_cast<std::uint64_t>(st.st_dev);
    out->id.index = static_cast<std::uint64_t>(st.st_ino);
    out->id.regular = S_ISREG(st.st_mode);
    out->kind = S_ISREG(st.st_mode)   ? PathKind::kFile
                : S_ISLNK(st.st_mode) ? PathKind::kLink
                : S_ISDIR(st.st_mode) ? PathKind::kFolder
                                      : PathKind::kOther;
    return true;
}

bool RandomBytes(void* out, std::size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        // getrandom may give less than asked for a large request, and the loop fetches the rest.
        // After false the buffer may be partly filled.
        ssize_t got = ::getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

PathKind KindOfPath(const NativePath& path) {
    struct stat st;
    if (path.unnameable || ::stat(path.c_str(), &st) != 0) return PathKind::kNone;
    if (S_ISREG(st.st_mode)) return PathKind::kFile;
    if (S_ISDIR(st.st_mode)) return PathKind::kFolder;
    return PathKind::kOther;
}

bool File::Close() {
    if (handle_ < 0) return true;
    int fd = static_cast<int>(handle_);
    // Cleared before the close, so that whatever close returns, the destructor cannot close the
    // number again after another open got it.
    handle_ = -1;
    pipe_ = false;
    // A close interrupted by a signal has still released the descriptor.
    return ::close(fd) == 0 || errno == EINTR;
}

std::string LastErrorText() {
    return std::strerror(errno);
}

bool LastErrorIsNotFound() {
    return errno == ENOENT || errno == ENOTDIR;
}

bool LastErrorIsExists() {
    return errno == EEXIST;
}

NativePath PathFromNarrow(const char* path) {
    return path != nullptr ? path : "";
}

NativePath PathFromWide(const char16_t* path) {
    if (path == nullptr) return NativePath();
    std::string bytes;
    if (WideToNarrowExact(path, &bytes)) return NativePath(std::move(bytes));
    // Empty text alone would look like the path made from null, so the flag carries the
    // difference.
    NativePath unnameable;
    unnameable.unnameable = true;
    return unnameable;
}

bool Nameable(const NativePath& path) {
    return !path.unnameable;
}

NativePath WithSuffix(const NativePath& path, const char* asciiSuffix) {
    NativePath out = path;
    // An unnameable path has empty text, and appending to it would make a real name such as
    // ".part". The copy keeps the flag.
    if (!out.unnameable) out += asciiSuffix;
    return out;
}

bool RenameOver(const NativePath& from, const NativePath& to) {
    if (from.unnameable || to.unnameable) {
        errno = EILSEQ;
        return false;
    }
    // Both names must be on one file system, or rename fails with EXDEV.
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool RemoveFile(const NativePath& path) {
    if (path.unnameable) {
        errno = EILSEQ;
        return false;
    }
    // unlink takes away the name itself, so a link goes and its target stays.
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace dravok::platform

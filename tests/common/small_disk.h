// A full disk for one test: a child process with a small file system of its
// own (a tmpfs mount in a mount namespace of its own, or where mounting is
// refused a file-size limit). POSIX-only set-up, so Linux only.
#pragma once

#ifndef _WIN32
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

#include "dravok.h"
#include "test_util.h"
#include "trace_capture.h"

namespace dravok::test {

// What a child wrote, with its exit status.
struct ChildRun {
    int status = -1;
    std::string report;
};

// Runs fn in a child process and returns what it wrote, with its exit status;
// the child can fill a file system of its own without touching this one.
inline ChildRun RunInChild(const std::function<std::string()>& fn) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string report = fn();
        const char* p = report.data();
        std::size_t left = report.size();
        while (left > 0) {
            ssize_t n = ::write(fds[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    ChildRun run;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        run.report.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) run.status = status;
    return run;
}

// In the child: a 64 KiB file system at dir, private to the child's mount
// namespace ("tmpfs"); where mounting is refused, a 64 KiB file-size limit
// instead ("fsize").
inline std::string MakeDiskSmall(const std::string& dir) {
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0) {
        return "tmpfs";
    }
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    return "fsize";
}

// Runs body in a child with a 64 KiB disk at dir and libcurl bound there.
// The report holds what body writes, then the disk ("disk=tmpfs" or
// "disk=fsize"), the size of the file at path ("size=N", -1 for none),
// whether it is the start of the test pattern ("pattern=1") and each line
// of the child's trace ("trace=LINE"). The parent's binding is released
// for the child and taken again after.
inline ChildRun RunOnSmallDisk(const std::string& dir, const std::string& path,
                               const std::function<void(std::ostream&)>& body) {
    CURL_Free();
    ChildRun run = RunInChild([&] {
        std::ostringstream out;
        out << "disk=" << MakeDiskSmall(dir) << "\n";
        TraceCapture trace;
        if (CURL_Init() != 1) return std::string("init failed\n");
        trace.Clear();
        body(out);
        std::optional<std::string> got = ReadFile(path);
        out << "size=" << (got ? static_cast<long long>(got->size()) : -1LL) << "\n";
        out << "pattern=" << (got && PatternMismatch(0, *got) == std::string::npos) << "\n";
        for (const auto& line : trace.Lines()) out << "trace=" << line << "\n";
        CURL_Free();
        return out.str();
    });
    CURL_Init();
    return run;
}

}  // namespace dravok::test
#endif

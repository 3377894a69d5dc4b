#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace dravok::platform {
namespace {

bool StderrWanted() {
    // Read once: the destination is a property of the process, like an
    // attached debugger.
    static const bool wanted = [] {
        const char* value = std::getenv("DRAVOK_TRACE");
        return value != nullptr && std::strcmp(value, "stderr") == 0;
    }();
    return wanted;
}

void WriteAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t written = ::write(fd, data, n);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        n -= static_cast<std::size_t>(written);
    }
}

}  // namespace

void DebugOutput(const char* line) {
    if (!StderrWanted() || line == nullptr) return;
    std::string out(line);
    out.push_back('\n');
    // A long line may need several writes; the lock keeps lines whole.
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    WriteAll(STDERR_FILENO, out.data(), out.size());
}

bool DebugOutputWanted() {
    return StderrWanted();
}

void DebugOutputBesideHandler(const char*) {}

std::string TraceText(const char* stored) {
    return stored != nullptr ? stored : "";
}

}  // namespace dravok::platform

#include "transfer/sinks.h"

#include <new>
#include <stdexcept>

#include "frame/messages.h"
#include "frame/trace.h"
#include "platform/platform.h"

namespace dravok {

std::size_t WriteToString(char* data, std::size_t size, std::size_t count, void* user) {
    std::size_t n = size * count;
    if (user == nullptr || n == 0) return n;
    try {
        static_cast<std::string*>(user)->append(data, n);
    } catch (const std::bad_alloc&) {
        return 0;
    } catch (const std::length_error&) {
        return 0;
    }
    return n;
}

std::size_t WriteToFile(char* data, std::size_t size, std::size_t count, void* user) {
    std::size_t n = size * count;
    if (user == nullptr || n == 0) return n;
    if (!static_cast<platform::File*>(user)->Write(data, n)) {
        TraceFormat(msg::kFileWriteFailed, platform::LastErrorText().c_str());
        return 0;
    }
    return n;
}

int IgnoreProgress(void*, double, double, double, double) {
    return 0;
}

}  // namespace dravok

#include "transfer/result_buffer.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "dravok.h"
#include "frame/messages.h"
#include "frame/trace.h"

namespace dravok {

char* MakeResultBuffer(const std::string& text) {
    char* buffer = nullptr;
    if (text.size() <= static_cast<std::size_t>(INT_MAX)) {
        buffer = static_cast<char*>(std::calloc(text.size() + 1, 1));
    }
    if (buffer == nullptr) {
        TraceFormat(msg::kResultBufferFailed, static_cast<long long>(text.size()));
        return nullptr;
    }
    std::memcpy(buffer, text.data(), text.size());
    return buffer;
}

}  // namespace dravok

extern "C" DRAVOK_API void DRAVOK_CALL CURL_FreeBuffer(void* buffer) {
    std::free(buffer);
}

#include "transfer/result_buffer.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dravok.h"
#include "frame/messages.h"
#include "frame/trace.h"

namespace dravok {
namespace {

// The first block: most bodies fit it.
constexpr std::size_t kFirstBlockBytes = 16 * 1024;

}  // namespace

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

ResultBlock::~ResultBlock() {
    std::free(block_);
}

bool ResultBlock::Grow(std::size_t needed) {
    if (needed <= capacity_) return true;
    // Doubling keeps the copies few; the largest length (and its zero)
    // bounds every step. realloc moves a large block's pages rather than
    // copying them where the system can.
    const std::size_t cap = max_ < SIZE_MAX ? max_ + 1 : SIZE_MAX;
    std::size_t wanted = capacity_ == 0        ? kFirstBlockBytes
                         : capacity_ > cap / 2 ? cap
                                               : capacity_ * 2;
    wanted = std::min(std::max(wanted, needed), cap);
    void* grown = std::realloc(block_, wanted);
    if (grown == nullptr && wanted > needed) {
        // Memory is short: only what this step needs.
        wanted = needed;
        grown = std::realloc(block_, wanted);
    }
    if (grown == nullptr) return false;
    block_ = static_cast<char*>(grown);
    capacity_ = wanted;
    return true;
}

void ResultBlock::Reserve(std::size_t bytes) {
    bytes = std::min({bytes, kMaxReserveBytes, max_});
    if (bytes + 1 <= capacity_) return;
    void* grown = std::realloc(block_, bytes + 1);
    if (grown == nullptr) return;
    block_ = static_cast<char*>(grown);
    capacity_ = bytes + 1;
    block_[size_] = '\0';
}

bool ResultBlock::Append(const char* data, std::size_t n) {
    if (n > max_ - size_) return false;
    if (!Grow(size_ + n + 1)) return false;
    std::memcpy(block_ + size_, data, n);
    size_ += n;
    block_[size_] = '\0';
    return true;
}

char* ResultBlock::Release() {
    if (size_ > static_cast<std::size_t>(INT_MAX) || !Grow(size_ + 1)) {
        TraceFormat(msg::kResultBufferFailed, static_cast<long long>(size_));
        return nullptr;
    }
    block_[size_] = '\0';
    // The host may keep the buffer for long: room a reservation or the last
    // doubling left unused goes back (shrinking moves nothing).
    if (capacity_ - (size_ + 1) > kFirstBlockBytes) {
        if (void* trimmed = std::realloc(block_, size_ + 1)) block_ = static_cast<char*>(trimmed);
    }
    char* out = block_;
    block_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    return out;
}

}  // namespace dravok

extern "C" DRAVOK_API void DRAVOK_CALL CURL_FreeBuffer(void* buffer) {
    std::free(buffer);
}

/*
 * Copies small blocks into one storage area and passes them to the writer callback in larger
 * pieces. Add and AfterRead decide when to flush, and what is written goes through Write, whose
 * time stamp decides whether a later block counts as late.
 */
#include "download/range_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace dravok {

// A hold set earlier stays in force, but bytes still held are dropped.
bool RangeBuffer::Reserve(std::size_t capacity) {
    storage_.reset(new (std::nothrow) char[capacity]);
    capacity_ = storage_ ? capacity : 0;
    held_ = 0;
    written_ = false;
    burst_ = false;
    return storage_ != nullptr;
}

void RangeBuffer::Release() {
    storage_.reset();
    capacity_ = 0;
    held_ = 0;
    holding_ = false;
}

bool RangeBuffer::EndHold(std::int64_t nowMs) {
    holding_ = false;
    return Flush(nowMs);
}

bool RangeBuffer::Write(const char* data, std::size_t n, std::int64_t nowMs) {
    written_ = true;
    lastWriteMs_ = nowMs;
    return writer_(context_, data, n);
}

bool RangeBuffer::Add(const char* data, std::size_t n, std::int64_t nowMs) {
    if (capacity_ == 0) return Write(data, n, nowMs);
    // Judged before the copying, since a flush in the loop moves lastWriteMs_.
    const bool late = !holding_ && (!written_ || nowMs - lastWriteMs_ >= kMaxWaitMs);
    if (late) {
        burst_ = true;
        burstStartMs_ = nowMs;
        burstBytes_ = 0;
    }
    if (burst_) {
        burstBytes_ += n;
        if (nowMs - burstStartMs_ >= kMaxWaitMs || burstBytes_ >= kBurstCapacities * capacity_)
            burst_ = false;
    }
    while (n > 0) {
        if (held_ == 0) heldSinceMs_ = nowMs;
        // With 1000 of 1024 bytes held, a block of 100 gives 24, which are flushed, then 76 that
        // stay.
        const std::size_t take = std::min(n, capacity_ - held_);
        std::memcpy(storage_.get() + held_, data, take);
        held_ += take;
        data += take;
        n -= take;
        if (held_ == capacity_ && !Flush(nowMs)) return false;
    }
    return late && held_ > 0 ? Flush(nowMs) : true;
}

bool RangeBuffer::AfterRead(std::int64_t nowMs) {
    if (holding_ || held_ == 0 || (!burst_ && nowMs - heldSinceMs_ < kMaxWaitMs)) return true;
    return Flush(nowMs);
}

bool RangeBuffer::Flush(std::int64_t nowMs) {
    if (held_ == 0) return true;
    const std::size_t n = held_;
    // Cleared first, so a failed write is not repeated by a later Flush.
    held_ = 0;
    return Write(storage_.get(), n, nowMs);
}

}  // namespace dravok

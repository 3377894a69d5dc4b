#include "download/rate_limit.h"

#include <algorithm>

namespace dravok {

void RatePace::Reset(std::int64_t bytesPerSecond) {
    rate_.store(bytesPerSecond > 0 ? bytesPerSecond : 0, std::memory_order_relaxed);
    dueUs_.store(0, std::memory_order_relaxed);
}

std::int64_t RatePace::Book(std::size_t n, std::int64_t nowMs) {
    const std::int64_t rate = rate_.load(std::memory_order_relaxed);
    if (rate <= 0 || n == 0) return 0;
    const std::int64_t nowUs = nowMs * 1000;
    // n is at most the receive buffer: n * 1e6 stays far inside 64 bits.
    const std::int64_t costUs = static_cast<std::int64_t>(n) * 1'000'000 / rate;
    std::int64_t due = dueUs_.load(std::memory_order_relaxed);
    std::int64_t next = 0;
    do {
        // Time not used while nothing came is not saved up beyond the burst.
        next = std::max(due, nowUs) + costUs;
    } while (!dueUs_.compare_exchange_weak(due, next, std::memory_order_relaxed));
    const std::int64_t waitUs = next - nowUs - kBurstUs;
    return waitUs > 0 ? (waitUs + 999) / 1000 : 0;
}

}  // namespace dravok

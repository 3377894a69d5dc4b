// The pace of a download's transfers under a speed limit: one schedule that
// every transfer of the run books its bytes on, so that the limit holds for
// their sum and what one range no longer takes (it waits, or it has ended)
// goes to the others at once. The transfers pace themselves in their write
// callbacks: a limit libcurl keeps per handle would have to be shared out
// anew on every range's end, from each range's own thread, and libcurl
// promises no exact hold of a limit changed mid-transfer.
//
// Threads: Reset by the download's own thread before any transfer starts;
// Book by every transfer's thread at once (one atomic schedule).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace dravok {

class RatePace {
  public:
    // bytesPerSecond <= 0: no limit.
    void Reset(std::int64_t bytesPerSecond);
    bool Limited() const { return rate_.load(std::memory_order_relaxed) > 0; }
    std::int64_t Rate() const { return rate_.load(std::memory_order_relaxed); }
    // Books n bytes received at nowMs: the milliseconds the caller waits
    // before it hands them on (0: at once).
    std::int64_t Book(std::size_t n, std::int64_t nowMs);

    // Bytes that may come before the schedule holds them back, in time: a
    // burst this long at the limit.
    static constexpr std::int64_t kBurstUs = 50'000;

  private:
    std::atomic<std::int64_t> rate_{0};
    // When the bytes booked so far are due, in microseconds of TickCount.
    std::atomic<std::int64_t> dueUs_{0};
};

}  // namespace dravok

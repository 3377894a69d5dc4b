// RangeBuffer: collects one range's blocks before they go to the file.
//
// Five workers writing libcurl's small blocks into one file take turns at the
// file's inode lock, and the waiting costs more CPU than the copy; a write of
// a whole buffer at a time takes that lock about sixty times less often.
// Bytes only count once the writer has put them in the file: the writer is
// the one place that advances the range's counters.
//
// The rules that keep a slow range's file current:
//   - the buffer is written when it is full;
//   - a block that comes kMaxWaitMs or more after the last write (or before
//     any write) is written at once, together with what is held; it starts
//     a burst: a slow server sends in bursts and then waits, often a second,
//     and what follows the burst's first block is written at the end of each
//     read, not at the next burst. The burst ends after kMaxWaitMs or once
//     kBurstCapacities buffers' worth came in it: a fast stream, buffered;
//   - AfterRead (the transfer-info callback's hook, called after every read
//     and about once a second while idle) writes what came in a burst, and
//     what has waited kMaxWaitMs or more;
//   - Flush writes everything (every way out of a transfer);
//   - without storage (never reserved, or the allocation failed) each block
//     is written as it comes;
//   - a buffer put on hold writes only when it is full, on Flush, or when the
//     hold ends (EndHold): a range whose run has no state yet keeps its bytes
//     out of the file until it has one. Today's rules apply from then on.
// One thread uses a buffer at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace dravok {

class RangeBuffer {
  public:
    // Puts n bytes into the file after the bytes written before; false when
    // it could not (the writer records the failure).
    using Writer = bool (*)(void* context, const char* data, std::size_t n);

    static constexpr std::size_t kDefaultCapacity = std::size_t{1} << 20;
    static constexpr std::int64_t kMaxWaitMs = 100;
    static constexpr std::size_t kBurstCapacities = 4;

    RangeBuffer(Writer writer, void* context) : writer_(writer), context_(context) {}
    RangeBuffer(const RangeBuffer&) = delete;
    RangeBuffer& operator=(const RangeBuffer&) = delete;

    // Allocates the storage; false when it cannot, and the buffer then passes
    // each block straight through.
    bool Reserve(std::size_t capacity);
    // Returns the storage (after a Flush); later blocks pass straight through.
    void Release();
    // Holds every block from now on (above).
    void Hold() { holding_ = true; }
    bool Holding() const { return holding_; }
    // Ends the hold and writes what is held; false when that write failed.
    bool EndHold(std::int64_t nowMs);

    // Takes a block; false when a write it caused failed.
    bool Add(const char* data, std::size_t n, std::int64_t nowMs);
    // The end of a read: writes what is held if it came with a late block, or
    // if its oldest byte came kMaxWaitMs or more ago.
    bool AfterRead(std::int64_t nowMs);
    // Writes everything held. After a failure nothing is held any more: the
    // range's counters tell how far the file is valid.
    bool Flush(std::int64_t nowMs);

    std::size_t Held() const { return held_; }
    std::size_t Capacity() const { return capacity_; }

  private:
    bool Write(const char* data, std::size_t n, std::int64_t nowMs);

    Writer writer_;
    void* context_;
    std::unique_ptr<char[]> storage_;
    std::size_t capacity_ = 0;
    std::size_t held_ = 0;
    bool written_ = false;  // lastWriteMs_ is set
    bool holding_ = false;
    bool burst_ = false;  // in a burst that a late block began
    std::int64_t burstStartMs_ = 0;
    std::size_t burstBytes_ = 0;
    std::int64_t lastWriteMs_ = 0;
    std::int64_t heldSinceMs_ = 0;
};

}  // namespace dravok

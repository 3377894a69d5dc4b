// One byte range of a segmented run: the record the controller prepares,
// its worker fetches into, and the monitor loop reads; and the set of a
// run's records, which owns them.
//
// A record owns what its range uses: the easy handle, its own handle on the
// target file and the worker thread. done and received are written by the
// worker (received also by the controller before the worker starts) and
// read by the monitor loop while the worker runs: both atomic. Everything
// else belongs to one thread at a time: the controller until it starts the
// worker, the worker until it ends, then the controller again after joining
// it (completion).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "download/check_block.h"
#include "download/range_buffer.h"
#include "download/state_file.h"
#include "download/task.h"
#include "frame/binding.h"
#include "frame/curl_headers.h"
#include "platform/platform.h"

namespace dravok {

// A worker thread that is joined and released with its owner.
class WorkerThread {
  public:
    WorkerThread() = default;
    ~WorkerThread() { platform::CloseThread(thread_); }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    bool Start(platform::ThreadFunction fn, void* argument) {
        thread_ = platform::StartThread(fn, argument);
        return thread_ != nullptr;
    }
    bool Started() const { return thread_ != nullptr; }
    void Join() { platform::JoinThread(thread_); }

  private:
    platform::Thread* thread_ = nullptr;
};

// The range buffer's writer: the record's file, then its counts.
bool SegmentFileWrite(void* record, const char* data, std::size_t n);

struct CURLDownloadSegment {
    // Released in the reverse order: the thread (declared last) is joined
    // before anything it uses goes, then the file is closed, then the easy
    // handle cleaned up, then the header list it was given.
    curl::SlistPtr requestHeaders;  // If-Range on a resumed range, else none
    curl::EasyPtr easy;
    platform::File file;  // the worker's own handle, positioned at rangeStart

    std::atomic<bool> done{false};
    std::atomic<std::int64_t> received{0};
    CURLDownload* task = nullptr;
    std::int64_t rangeStart = 0;
    std::int64_t rangeEnd = 0;  // inclusive
    std::int64_t runTotal = 0;  // the run's size, which the answers must agree with
    std::string rangeText;

    // Bytes of this range written in this run, from rangeStart on; received
    // and written count only bytes in the file, never those in the buffer.
    std::int64_t written = 0;
    RangeBuffer buffer{&SegmentFileWrite, this};  // storage only while the worker runs
    // The same count for the monitor, which writes it into the state file:
    // raised only once the bytes are written to the file.
    std::atomic<std::int64_t> onDisk{0};
    // The range of the run's state that this record continues, and the
    // bytes of it the file held before this run (rangeStart lies after them).
    std::size_t stateIndex = 0;
    std::int64_t keptBefore = 0;
    bool ifRangeSent = false;
    // The validators the kept bytes rest on, and those of the answer now
    // arriving (empty: none sent).
    std::string keptEtag, keptLastModified;
    std::string answerEtag, answerLastModified;
    // A whole-file answer to If-Range with other validators than the kept
    // bytes rest on: the resource changed. (With the same ones, the server
    // just does not serve ranges.)
    bool resourceChanged = false;
    // The response now arriving, as its header lines tell it.
    bool contentRangeSeen = false;
    std::int64_t contentFirst = -1, contentLast = -1, contentTotal = -1;
    std::int64_t contentLength = -1;  // -1: none stated
    std::string contentEncoding;      // empty: none stated
    bool responseChecked = false;     // the first body block validated the response
    bool refused = false;             // the response was not this range
    int refusalReason = 0;            // DRAVOK_REASON_* of the refusal
    std::string refusalText;          // ... in the library's words
    bool full = false;                // the range holds all its bytes; more were cut off
    bool writeFailed = false;
    std::string writeError;    // the system's words for the failed write
    bool blocksReady = false;  // the worker saw the task's blocksReady open
    // The check block of the run's state range this record continues
    // (check_block.h): its length and its hash so far, which the worker
    // alone continues. checkReady is raised once the hash covers the whole
    // block and never changes again: the monitor and the completion read
    // checkHash only after they saw it raised.
    std::int64_t checkLength = 0;
    std::uint64_t checkHash = kCheckHashStart;
    std::atomic<bool> checkReady{false};

    WorkerThread thread;

    std::int64_t Length() const { return rangeEnd - rangeStart + 1; }
};

// The records of one run, in range order. Released all at once, by Clear or
// with the set.
class RangeSet {
  public:
    using Slots = std::array<std::unique_ptr<CURLDownloadSegment>, kMaxRanges>;

    // Takes a started record as the next range; false (the record is then
    // released here) when kMaxRanges are in use already.
    bool Add(std::unique_ptr<CURLDownloadSegment> record);
    // Joins every started worker, then frees every record.
    void Clear();
    int Count() const { return count_; }

    // Every record, in range order.
    auto begin() const { return slots_.begin(); }
    auto end() const { return slots_.begin() + count_; }

  private:
    Slots slots_;
    int count_ = 0;
};

// Worker thread body; the argument is the record.
void SegmentThread(void* record);

// libcurl callbacks of every segment handle; their user data is the record.
std::size_t SegmentWrite(char* data, std::size_t size, std::size_t count, void* record);
std::size_t SegmentHeader(char* data, std::size_t size, std::size_t count, void* record);
int SegmentProgress(void* record, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                    curl_off_t ulnow);

// Settles a segmented run (completion.cpp): closes the ranges' files,
// decides the outcome, releases the records, tells the host and ends the
// running state. `target` is the run's own handle on the target file (open,
// or closed when the run never reached the file); `completeFile` marks a
// resumed file found whole, with nothing transferred.
// The state file of one run (state_file.h): its ranges are the run's, over
// the whole file, in order.
struct RunState {
    bool used = false;      // the target was prepared: the state is the run's to keep
    bool writable = false;  // the state's place is not held by a file of another's
    bool failureTraced = false;
    // Who holds the state's place: decided when the state was loaded, and
    // looked at again before every replacement and removal.
    StatePlace place;
    // The path no longer names a file that holds the run's bytes (replaced,
    // changed by another, or emptied in place): no state may vouch for what
    // is there now.
    bool targetLost = false;
    // The run's own file no longer holds a check block it wrote.
    bool blocksGone = false;
    DownloadState state;
    // What the state file holds since the run's last write of it: a pass
    // that would write the same again writes nothing. (Replacing a file
    // starts writing its data out, and removing it at the end then waits
    // for that: half a millisecond a download on a virtual disk.)
    std::string savedText;
    std::int64_t wholeBytes = 0;  // bytes of ranges that were whole before the run
};

// Brings the state's counts up to what the records have written and
// replaces the state file with it, unless it holds that already; false when
// it could not be written (traced once per run).
bool SaveRunState(CURLDownload* task, RunState& run, const RangeSet& ranges);
// Only the first half of that: the counts (and the hashes of the check
// blocks they cover).
void UpdateRunState(RunState& run, const RangeSet& ranges);
// Whether the file behind `target` still holds the check block of every
// range of the state whose count covers it (a target that is no regular
// file has none to read); on the first that differs, traces it under the
// trace line `line` and gives false.
bool CheckBlocksHold(CURLDownload* task, platform::File& target, const DownloadState& state,
                     const char* line);

void EndDownload(CURLDownload* task, RangeSet& ranges, platform::File& target, bool completeFile,
                 RunState& state);

}  // namespace dravok

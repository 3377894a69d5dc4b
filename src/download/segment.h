// One byte range of a segmented run: the record the controller prepares,
// its worker fetches into, and the monitor loop reads; and the set of a
// run's records, which owns them.
//
// A record owns what its range uses: the easy handle, its own handle on the
// target file and the worker thread. done and received are written by the
// worker (received also by the controller before the worker starts) and
// read by the monitor loop while the worker runs: both atomic. The range's
// end and its cut word are shared too (below). Everything else belongs to
// one thread at a time: the controller until it starts the worker, the
// worker until it ends, then the controller again after joining it
// (completion).
//
// Cutting a running range (the monitor's splits): the controller asks for
// a cut at byte P by one compare-and-set of `cut` from kCutNone to P. The
// sink, the only writer of rangeEnd once the worker runs, answers at its
// next block or transfer-info call: it moves the cut past what it has
// taken (written plus buffered), lowers rangeEnd to just before it and
// stores the answer, -2 - P' (kCutNone again when nothing was left to
// give). A worker that ends answers a request still open with nothing.
// The controller alone clears an answer. So the new range's first byte is
// always past every byte the sink took, and no byte is taken by both.
//
// Racing a running range's last bytes (the monitor's tail race): a second
// record, the racer (raceOf names the raced range), fetches [raceFrom,
// raced end] into memory. Which of the two writes each byte of that span
// is settled by one word of the raced range, `claim`:
//   - open (>= 0): the first byte past what the raced sink has claimed. The
//     sink alone moves it on, by compare-and-set, before it takes bytes;
//   - closed (<= -2, at L = -2 - value): the racer, holding all its bytes,
//     closed it by one compare-and-set from an open value f < its end, at
//     L = max(f, raceFrom). The sink takes nothing from L on (it lowers its
//     end to L - 1, which it alone writes, and ends); the racer writes
//     [L, end].
// A racer that finds the word open past its end lost: it writes nothing. A
// raced range is neither cut nor raced again while its racer runs, nor after
// it won or lost; once a racer failed (it ended with the word still open
// before its end, having written nothing), the controller drops the raced
// range's `racer`, and the range may be cut or raced as any other. The
// state file names the racer's bytes only once the racer has ended (the
// controller then ends the raced state range before L and adds one from
// L): until then it holds the raced range's own count, which never covers
// a byte past L.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
    // handle given back (curl::GiveBackHandle), then the header list it was
    // given.
    curl::SlistPtr requestHeaders;  // If-Range (resumed, split or racing), the host's lines
    curl::KeptEasyPtr easy;
    platform::File file;  // the worker's own handle, positioned at rangeStart

    std::atomic<bool> done{false};
    std::atomic<std::int64_t> received{0};
    CURLDownload* task = nullptr;
    std::int64_t rangeStart = 0;
    // Inclusive; lowered by the sink's answer to a cut (see above).
    std::atomic<std::int64_t> rangeEnd{0};
    // The end the request asked for: what the answer's headers must say.
    std::int64_t askedEnd = 0;
    std::atomic<std::int64_t> cut{kCutNone};
    // The race's word (above); set to rangeStart before the worker starts.
    std::atomic<std::int64_t> claim{0};
    // A racer's: the range it races (set before its worker starts, and
    // never changed), the first byte it asked for, and its bytes. Its
    // rangeStart is moved to L by its own thread when it wins, and its end
    // below its start when it loses (Length() 0): read after it ended.
    CURLDownloadSegment* raceOf = nullptr;
    std::int64_t raceFrom = -1;
    std::unique_ptr<char[]> raceBytes;
    std::int64_t raceHeld = 0;
    std::int64_t raceWonAt = -1;  // L once it won (read after it ended)
    std::int64_t runTotal = 0;    // the run's size, which the answers must agree with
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
    bool locationSeen = false;        // a Location line: libcurl follows a redirect
    bool responseChecked = false;     // the first body block validated the response
    bool refused = false;             // the response was not this range
    int refusalReason = 0;            // DRAVOK_REASON_* of the refusal
    std::string refusalText;          // ... in the library's words
    bool full = false;                // the range holds all its bytes; more were cut off
    bool writeFailed = false;
    bool wasCut = false;       // the sink lowered the end (worker only)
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

    // The monitor's own (controller only): when the worker was started and
    // the count then, for the range's rate; and the end a cut it asked for
    // started from (the new range ends there).
    std::int64_t launchTick = 0;
    std::int64_t launchReceived = 0;
    // Made once the run ran (a split's back part, a slow range's remainder):
    // its request most likely went on a new connection among busy ones.
    bool madeLater = false;
    // The open cut asked of it gives up its remainder (a far slower range;
    // set with cutFrom); and it was made so, taking another's remainder: it
    // is not given up again.
    bool cutGivesUp = false;
    bool gaveUpTo = false;
    // When its first byte was seen (-1: not yet), and the count before it:
    // a rate from there leaves the connection's and the request's wait out.
    std::int64_t firstByteTick = -1;
    std::int64_t firstByteReceived = 0;
    std::int64_t cutFrom = -1;
    // A raced range's racer (null again once a racer failed), and whether a
    // racer's end was settled into the state.
    CURLDownloadSegment* racer = nullptr;
    bool raceSettled = false;
    // Its rate over its whole transfer, noted once it ended (-1: not yet).
    double endRate = -1;
    // Its rate over the last window (-1: no window yet), from the count at
    // the window's start: a range that stalls shows it within a window.
    double recentRate = -1;
    std::int64_t windowTick = -1;
    std::int64_t windowReceived = 0;

    WorkerThread thread;

    // A run's one range may go on the controller's own thread; its monitor
    // pass then runs from the transfer-info callback (nullptr: a worker).
    void (*inlinePass)(void* context) = nullptr;
    void* inlineContext = nullptr;
    // A range whose run has written no state yet (a fresh small file's one
    // range, on the controller's thread, its buffer on hold): called once,
    // right before its first write reaches the file, with whether that write
    // makes the range whole (nullptr: none, or called already).
    void (*beforeFirstWrite)(void* context, bool whole) = nullptr;

    // The run's first request, when it stands for the probe (a GET of the
    // whole file, first_get.cpp): firstAnswer is called once, on this
    // thread, when the final response's headers are in (at their end, else
    // at its first body block, or after the transfer when neither came; rc
    // is then the transfer's code and body false, else CURLE_OK and true:
    // the transfer can go on). It either makes the record the run's
    // one range and gives true, or gives false and the transfer ends there,
    // firstEnded set: the record is then no range of the run, and its end
    // is no failure. firstHeaders collects every header line until then.
    bool (*firstAnswer)(CURLDownloadSegment* seg, CURLcode rc, bool body) = nullptr;
    void* firstContext = nullptr;
    std::string* firstHeaders = nullptr;
    bool firstEnded = false;
    // Until the answer is taken, the transfer ends at this tick (run.h,
    // kProbeAnswerMs), and the run goes on from the probe.
    std::int64_t firstDeadlineTick = 0;

    std::int64_t Length() const { return rangeEnd.load() - rangeStart + 1; }
    std::int64_t AskedLength() const { return askedEnd - rangeStart + 1; }

    // A record that continues no range of the run's state (a racer, until
    // it has ended and won).
    static constexpr std::size_t kNoStateRange = static_cast<std::size_t>(-1);
    static constexpr std::int64_t kCutNone = -1;
    static bool CutAsked(std::int64_t v) { return v >= 0; }
    static bool CutAnswered(std::int64_t v) { return v <= -2; }
    static std::int64_t CutAnswer(std::int64_t at) { return -2 - at; }
    static std::int64_t CutPoint(std::int64_t v) { return -2 - v; }
    static bool ClaimClosed(std::int64_t v) { return v <= -2; }
    static std::int64_t ClosedAt(std::int64_t v) { return -2 - v; }
};

// The sink's side of a cut: answers a request that is open (see above).
// `taken` is the first byte past what the sink has taken.
void AnswerCut(CURLDownloadSegment* seg, std::int64_t taken);

// The records of one run, in the order they were started (a split's new
// range comes after the range it came from). Grows as the run splits its
// ranges; released all at once, by Clear or with the set.
class RangeSet {
  public:
    // Takes a started record; false (the record is then released here)
    // when no room could be made for it.
    bool Add(std::unique_ptr<CURLDownloadSegment> record);
    // Room for one more record, so that the next Add cannot fail; false
    // when none could be made.
    bool MakeRoom();
    // Joins every started worker, then frees every record.
    void Clear();
    int Count() const { return static_cast<int>(records_.size()); }

    auto begin() const { return records_.begin(); }
    auto end() const { return records_.end(); }

  private:
    std::vector<std::unique_ptr<CURLDownloadSegment>> records_;
};

// Worker thread body; the argument is the record.
void SegmentThread(void* record);
// The trace line of a range's transfer beginning on the calling thread
// (a worker's, or the controller's for the run's one range).
void TraceWorkerEnter(const CURLDownload* task);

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
    // No byte of the run has reached the file yet, and no state was written
    // for it: none is written (SaveRunState writes nothing) until one is
    // about to. A fresh small file's one range sets it (controller.cpp).
    bool awaitingBytes = false;
    // The run began with awaitingBytes: what is left of ours to remove at
    // its end is only a state it wrote itself (place.present).
    bool deferred = false;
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

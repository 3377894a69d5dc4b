// The download task behind the CURLDownload_ exports, and how its threads
// share it.
//
// Threads that meet on a task: host threads (every export), the thread that
// runs CURLDownload_Download, a segmented run's controller thread, and its
// segment workers (at most kMaxRanges at a time). No lock guards any of it; each shared item is
// one value read and written whole:
//
// - running: claimed with one exchange by the download that starts (either
//   kind), so that a second start while one runs is refused; cleared by the
//   run as its end. Read by CURLDownload_Stop/Close. Atomic.
// - stop: written by CURLDownload_Stop/Close (host) while running is set,
//   cleared by the start of a download; read by every write sink and
//   progress callback, by the preparation, the controller and the
//   completion. Atomic.
// - failed: set by the download's own steps and by the first failing
//   worker (one exchange, so two failing together record one failure);
//   read by the sinks and the completion. Atomic.
// - halt: raised with every stop and with the first failure, so that a
//   worker pausing before a retry ends its pause at once.
// - wake: raised by each worker as it ends and by a stop, so that the
//   monitor loop wakes at once instead of sleeping out its pass.
// - blocksReady: open while no reservation of a run's target is under way.
//   The controller closes it before it starts the ranges of a run that
//   reserves the file's blocks and opens it again when the reservation
//   ends, however it ends; a worker waits on it before its range's first
//   block goes into its buffer, and no worker writes while it is closed.
// - streamIdle: open while no CURLDownload_Download runs; the call closes it
//   at its start and opens it as its very last step, after which
//   CURLDownload_Close may free the task.
// - useBreakpoint, keepSegments, adaptiveRanges, strictResume: single atomic flags (the host
//   writes, the controller reads).
// - totalSize: written by the download thread (preparation), read by
//   CURLDownload_GetDownloadPercent on any host thread. Atomic.
// - info: the plain public record (the callback receives its address). Its
//   fields are read and written only through std::atomic_ref (InfoStore,
//   InfoLoad), so no copy ever holds half of a 64-bit field, even on 32-bit
//   targets. The controller thread writes status, percent, speed,
//   downloaded, total and errorCode (0 when it finishes) of a segmented run;
//   the download thread writes total, downloaded and percent of a
//   single-stream run; a failing worker writes errorCode only when it wins
//   the exchange on failed.
// - effectiveUrl, savePath texts, startTick, previousSum, threadCount:
//   touched by one download thread at a time. Workers read effectiveUrl and
//   the save path only after the controller started them (thread start
//   orders the writes before).
// - targetClaim: the running download's lock on its target file, taken and
//   released by the download thread alone (the controller of a segmented
//   run), released before the run's last callback so that a run the host
//   starts from there finds the file free.
// - controllerThread: the host's threads only (start and close), which the
//   host must not run at the same time.
// - requestHeaders, sink, sinkContext: written by the host's setters only
//   while running is clear (they refuse otherwise), read by the download
//   that running then admits; the start's exchange on running orders them.
// - speedLimit, timeLimit: atomic values the host may write at any time;
//   each download reads them once at its start.
// - pace: the shared pace of one run's transfers (rate_limit.h), reset by
//   the download's preparation before its first request, then used by every
//   transfer of the run.
// - runKeptBytes, runContinuedRanges, runStateDropped: how the segmented
//   run started, written by its controller before its first callback, read
//   by CURLDownload_GetRunInfo on any thread. rangesRunning: raised by the
//   controller as each worker starts, lowered by the worker as it ends.
//   runServerRanges: what the probe said of ranges (DRAVOK_RANGES_*),
//   written by the preparation of either kind of download, read by
//   CURLDownload_GetRunInfo. Atomic each.
// - noted, outcome, outcomeReady, probeStatus, probeHeaders: why runs end
//   (run_outcome.h) and what the probe was answered, under outcomeLock, the
//   one lock of the task: the run's
//   own threads (controller, workers, the download thread) note failures
//   into noted while it runs, the run's end settles outcome, a refused start
//   writes it on a host thread, and CURLDownload_GetOutcome reads it on any
//   thread. Held only for the copy of a record, never across a call out.
//
// The range records of a segmented run belong to that run (controller.cpp),
// not to the task.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "download/rate_limit.h"
#include "dravok.h"
#include "frame/curl_headers.h"
#include "platform/platform.h"

struct CURLDownload {
    std::string effectiveUrl;
    dravok::platform::Thread* controllerThread = nullptr;
    CURLDownloadInfo info{};
    CURLDownloadCallback progressCallback = nullptr;
    std::int32_t threadCount = 1;
    std::string url;                        // UTF-8
    dravok::platform::NativePath savePath;  // what File::Open is given
    std::string savePathText;               // UTF-8, for trace lines
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> running{false};
    std::atomic<bool> useBreakpoint{false};
    std::atomic<bool> keepSegments{false};
    std::atomic<bool> adaptiveRanges{false};
    std::atomic<bool> strictResume{false};
    std::atomic<std::int64_t> startTick{0};
    std::atomic<std::int64_t> totalSize{0};
    std::int64_t previousSum = 0;
    // The run reserved the file's blocks past its length (controller only).
    bool fileReserved = false;
    dravok::platform::FileClaim targetClaim;
    // Header lines of the host's, as given (UTF-8), for every request.
    std::vector<std::string> requestHeaders;
    CURLDownloadSink sink = nullptr;
    void* sinkContext = nullptr;
    std::atomic<std::int64_t> speedLimit{0};  // bytes per second; 0 none
    std::atomic<std::int32_t> timeLimit{-1};  // single stream, seconds; -1 default, 0 none
    dravok::RatePace pace;

    std::atomic<std::int64_t> runKeptBytes{0};
    std::atomic<std::int32_t> runContinuedRanges{0};
    std::atomic<std::int32_t> runStateDropped{0};
    std::atomic<std::int32_t> rangesRunning{0};
    std::atomic<std::int32_t> runServerRanges{DRAVOK_RANGES_UNKNOWN};

    std::mutex outcomeLock;
    CURLOutcome noted{};    // the running run's first failure
    CURLOutcome outcome{};  // the last run's, once outcomeReady
    bool outcomeReady = false;
    int probeStatus = 0;  // the running run's probe's status
    // The header lines of the current or last run's probe answer, when it
    // was a success (CURLDownload_GetProbeHeaders).
    std::string probeHeaders;

    dravok::platform::Event wake;
    dravok::platform::Event halt{dravok::platform::Event::Mode::kManualReset};
    dravok::platform::Event blocksReady{dravok::platform::Event::Mode::kManualReset};
    dravok::platform::Event streamIdle{dravok::platform::Event::Mode::kManualReset};

    CURLDownload() {
        blocksReady.Set();
        streamIdle.Set();
    }
};

namespace dravok {

// The most ranges, and so worker threads, of one segmented run.
inline constexpr int kMaxRanges = DRAVOK_MAX_CONNECTIONS;

// With the task's adaptive switch on, a file shorter than this goes in one
// range: below it, the ranges' requests and connections cost more than
// they gain on loopback and on the emulated links (README, "Ranges that
// split").
inline constexpr std::int64_t kOneRangeBelowBytes = std::int64_t{1} << 20;

// Outcome of a task's latest segmented run, as info.status carries it.
enum class RunStatus : std::int32_t {
    kNone = DRAVOK_STATUS_NONE,
    kFinished = DRAVOK_STATUS_FINISHED,
    kFailed = DRAVOK_STATUS_FAILED,
    kStopped = DRAVOK_STATUS_STOPPED,
};

// libcurl's receive buffer for the transfers of a download: fewer, larger
// reads from the socket than its 16 KiB default. (The write callback still
// gets at most 16 KiB per block.)
inline constexpr long kReceiveBufferBytes = 512L * 1024L;

// The receive buffer under a pace: reads of about a tenth of a second's
// bytes, so that the paced writes come evenly (libcurl takes 1 KiB at least).
inline long ReceiveBufferFor(const RatePace& pace) {
    if (!pace.Limited()) return kReceiveBufferBytes;
    const std::int64_t tenth = pace.Rate() / 10;
    return static_cast<long>(tenth < 1024                  ? 1024
                             : tenth > kReceiveBufferBytes ? kReceiveBufferBytes
                                                           : tenth);
}

// Under a pace, the sockets of the task's transfers get a receive buffer of
// half a second's bytes (16 KiB to 4 MiB): a buffer the system grew to
// megabytes would take the server's bytes at full speed for seconds before
// the pace holds it back. h: the transfer's handle.
void LimitReceiveBuffer(CURL* h, const RatePace& pace);

// Waits until n bytes received now are due under the task's pace; false
// when a stop or a failure (the task's halt) ended the wait.
bool AwaitPace(CURLDownload* task, std::size_t n);

template <class T>
void InfoStore(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

template <class T>
T InfoLoad(T& field) {
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

// Adds to a field that only one thread writes.
inline void InfoAdd(std::int64_t& field, std::int64_t n) {
    std::atomic_ref<std::int64_t>(field).fetch_add(n, std::memory_order_relaxed);
}

inline void StoreStatus(CURLDownload* task, RunStatus status) {
    InfoStore(task->info.status, static_cast<std::int32_t>(status));
}

// Requests a stop of the task's run and wakes whoever waits for one.
void RequestStop(CURLDownload* task);

// Sets failed; the first caller of a run also stores code in info.errorCode
// and gets true. Wakes whoever waits for a stop or failure.
bool RecordFailure(CURLDownload* task, int code);

// Sets failed without a code of its own (a step of the download failed).
void MarkFailed(CURLDownload* task);

// True on the controller thread of this task's segmented run, from its very
// first step on (before the thread's handle is known to anyone).
bool OnControllerOf(const CURLDownload* task);

}  // namespace dravok

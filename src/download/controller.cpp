// CURLDownload_StartDownloadMTR and its controller thread: preparation,
// resume, division into ranges, one worker per range, the monitor loop and
// the completion.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

#include "download/prepare.h"
#include "download/segment.h"
#include "download/task.h"
#include "frame/binding.h"
#include "frame/messages.h"
#include "frame/trace.h"
#include "platform/platform.h"
#include "transfer/options.h"

namespace dravok {
namespace {

constexpr std::int64_t kPassMs = 1000;
constexpr std::int64_t kStoppedPassMs = 200;
// A range whose server sends less than a byte a second for this long has
// stalled: nothing else would ever end its transfer.
constexpr long kStallSeconds = 60;
constexpr long kStallBytesPerSecond = 1;

// The task whose controller runs on this thread, set as the controller's
// first step: before any host code can run there.
thread_local const CURLDownload* tlsControlledTask = nullptr;

// One segmented run: what the controller owns while it runs.
struct Run {
    explicit Run(CURLDownload* t) : task(t) {}
    CURLDownload* task;
    RangeSet ranges;
    platform::File target;  // the run's own handle on the target file
    bool completeFile = false;
};

void SetSegmentOptions(CURLDownloadSegment* seg, const std::string& address) {
    CURL* h = seg->easy.get();
    curl::EasySetopt(h, CURLOPT_MAXREDIRS, 5L);
    curl::EasySetopt(h, CURLOPT_URL, address.c_str());
    curl::EasySetopt(h, CURLOPT_WRITEFUNCTION, &SegmentWrite);
    curl::EasySetopt(h, CURLOPT_WRITEDATA, static_cast<void*>(seg));
    curl::EasySetopt(h, CURLOPT_NOPROGRESS, 0L);
    curl::EasySetopt(h, CURLOPT_XFERINFOFUNCTION, &SegmentProgress);
    curl::EasySetopt(h, CURLOPT_XFERINFODATA, static_cast<void*>(seg));
    curl::EasySetopt(h, CURLOPT_RANGE, seg->rangeText.c_str());
    SetVerification(h);
    curl::EasySetopt(h, CURLOPT_NOSIGNAL, 1L);
    SetStreamLimits(h, 0L);
    curl::EasySetopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl::EasySetopt(h, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
    curl::EasySetopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    // The header lines tell whether the answer is the range asked for, and an
    // error status fails the range instead of writing the error page into it.
    curl::EasySetopt(h, CURLOPT_HEADERFUNCTION, &SegmentHeader);
    curl::EasySetopt(h, CURLOPT_HEADERDATA, static_cast<void*>(seg));
    curl::EasySetopt(h, CURLOPT_FAILONERROR, 1L);
    curl::EasySetopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
}

// Prepares one range and starts its worker; false (traced, failed set) when
// it could not, after which no further range is started.
bool StartRange(Run& run, std::int64_t start, std::int64_t end, std::int64_t alreadyReceived,
                const Preparation& prep) {
    CURLDownload* task = run.task;
    std::unique_ptr<CURLDownloadSegment> seg(new (std::nothrow) CURLDownloadSegment);
    if (!seg) {
        MarkFailed(task);
        return false;
    }
    seg->easy.reset(curl::EasyInit());
    if (!seg->easy) {
        TraceLine(msg::kEasyInitFailed);
        MarkFailed(task);
        return false;
    }
    seg->rangeStart = start;
    seg->rangeEnd = end;
    seg->runTotal = prep.total;
    seg->received.store(alreadyReceived);
    seg->task = task;
    auto abandon = [task](const char* line) {
        TraceFormat(line, task->savePathText.c_str(), platform::LastErrorText().c_str());
        MarkFailed(task);
        return false;
    };
    if (!seg->file.Open(task->savePath, platform::OpenMode::kReadWriteExisting)) {
        return abandon(msg::kCreateFileFailed);
    }
    if (!seg->file.Seek(start)) return abandon(msg::kSeekFailed);
    seg->rangeText =
        Format("%lld-%lld", static_cast<long long>(start), static_cast<long long>(end));
    SetSegmentOptions(seg.get(), prep.address);
    CURLDownloadSegment* record = seg.get();
    if (!record->thread.Start(&SegmentThread, record)) {
        TraceLine(msg::kWorkerStartFailed);
        MarkFailed(task);
        return false;
    }
    return run.ranges.Add(std::move(seg));
}

// Length of the target file when resuming, with the file left open in
// *file: 0 for none, -1 when it could not be read (traced).
std::int64_t ExistingSize(CURLDownload* task, platform::File* file) {
    if (!file->Open(task->savePath, platform::OpenMode::kReadExisting)) return 0;
    std::int64_t length = file->Length();
    if (length < 0) {
        TraceFormat(msg::kExistingLengthFailed, task->savePathText.c_str(),
                    platform::LastErrorText().c_str());
    }
    return length;
}

bool AllDone(const RangeSet& ranges, std::int64_t* sum) {
    bool all = true;
    *sum = 0;
    for (const auto& seg : ranges) {
        *sum += seg->received.load();
        if (!seg->done.load()) all = false;
    }
    return all;
}

void WaitSegments(Run& run) {
    CURLDownload* task = run.task;
    const std::int64_t total = task->totalSize.load();
    for (;;) {
        std::int64_t sum = 0;
        if (AllDone(run.ranges, &sum)) return;
        InfoStore(task->info.speed, sum - task->previousSum);
        task->previousSum = sum;
        InfoStore(task->info.downloaded, sum);
        InfoStore(task->info.percent,
                  static_cast<double>(sum) * 100.0 / static_cast<double>(total));
        if (task->progressCallback != nullptr) task->progressCallback(&task->info);

        // Keep the pass cadence, but end the wait as soon as the last worker
        // has ended; a stop shortens the pass.
        const std::int64_t passStart = platform::TickCount();
        for (;;) {
            const std::int64_t pass = task->stop.load() ? kStoppedPassMs : kPassMs;
            const std::int64_t left = passStart + pass - platform::TickCount();
            if (left <= 0 || AllDone(run.ranges, &sum)) break;
            task->wake.WaitMs(left);
        }
    }
}

// Opens the target for the transfer: kept as it is for a resumed range,
// created empty otherwise. False (traced, failed set) when it cannot be.
bool OpenTarget(Run& run, bool resume) {
    CURLDownload* task = run.task;
    run.target.Close();
    const auto mode =
        resume ? platform::OpenMode::kReadWriteExisting : platform::OpenMode::kCreateAlways;
    if (run.target.Open(task->savePath, mode)) return true;
    TraceFormat(msg::kCreateFileFailed, task->savePathText.c_str(),
                platform::LastErrorText().c_str());
    MarkFailed(task);
    return false;
}

void RunDownload(Run& run) {
    CURLDownload* task = run.task;
    const Preparation prep = PrepareDownload(task);
    switch (prep.outcome) {
        case Prepared::kReady:
            break;
        case Prepared::kStopped:
            return;
        case Prepared::kNotReady:
        case Prepared::kNoSize:
            MarkFailed(task);
            return;
        case Prepared::kHttpError:
            RecordFailure(task, CURLE_HTTP_RETURNED_ERROR);
            return;
    }
    const std::int64_t total = prep.total;

    std::int64_t existing = 0;
    if (task->useBreakpoint.load()) {
        existing = ExistingSize(task, &run.target);
        if (existing < 0) {
            MarkFailed(task);
            return;
        }
        if (existing == total) {
            run.completeFile = true;
            return;
        }
        if (existing > total) {
            // Not a prefix of this resource: start over.
            TraceFormat(msg::kResumeTooLong, static_cast<long long>(existing),
                        static_cast<long long>(total));
            existing = 0;
        }
    }
    if (task->stop.load()) return;

    task->previousSum = 0;
    task->startTick.store(platform::TickCount());
    if (!prep.probe.rangesAccepted) task->threadCount = 1;
    // Never more ranges than bytes, so that no range is empty.
    const int ranges =
        static_cast<int>(std::min<std::int64_t>(std::min(task->threadCount, kMaxRanges), total));
    const std::int64_t length = total / ranges;
    InfoStore(task->info.total, total);
    InfoStore<std::int64_t>(task->info.downloaded, 0);

    const bool resume = task->useBreakpoint.load() && ranges == 1 && existing > 0;
    if (!OpenTarget(run, resume)) return;

    for (int i = 0; i < ranges; ++i) {
        std::int64_t start = resume ? existing : i * length;
        std::int64_t end = resume || i == ranges - 1 ? total - 1 : (i + 1) * length - 1;
        if (!StartRange(run, start, end, resume ? existing : 0, prep)) break;
    }
}

// Waits for every worker that was started, on every path of a run.
void AwaitWorkers(Run& run) {
    WaitSegments(run);
    // Every worker has set its done flag; joining them orders all their
    // writes to the records before the completion reads them, and no worker
    // touches the task after this.
    for (const auto& seg : run.ranges) seg->thread.Join();
}

void DownloadMTR(void* argument) {
    auto* task = static_cast<CURLDownload*>(argument);
    tlsControlledTask = task;
    {
        Run run(task);
        try {
            RunDownload(run);
        } catch (const std::bad_alloc&) {
            MarkFailed(task);
        }
        AwaitWorkers(run);
        // The last step that touches the task: after it, a host may close it.
        EndDownload(task, run.ranges, run.target, run.completeFile);
    }
    tlsControlledTask = nullptr;
}

}  // namespace

bool RangeSet::Add(std::unique_ptr<CURLDownloadSegment> record) {
    if (count_ >= kMaxRanges) return false;
    slots_[static_cast<std::size_t>(count_++)] = std::move(record);
    return true;
}

void RangeSet::Clear() {
    for (auto& record : slots_) record.reset();
    count_ = 0;
}

bool OnControllerOf(const CURLDownload* task) {
    return task != nullptr && tlsControlledTask == task;
}

}  // namespace dravok

extern "C" DRAVOK_API int DRAVOK_CALL CURLDownload_StartDownloadMTR(CURLDownload* task) {
    using namespace dravok;
    if (task == nullptr) return 0;
    // A start from the run's own callback would put two controllers on one
    // task, the old one clearing `running` under the new.
    if (OnControllerOf(task)) {
        TraceLine(msg::kStartOnOwnThread);
        return 0;
    }
    // One download of a task at a time, of either kind: the running one
    // keeps everything it has.
    bool idle = false;
    if (!task->running.compare_exchange_strong(idle, true)) {
        TraceLine(msg::kDownloadAlreadyRunning);
        return 0;
    }
    // The run is reset and marked running here, on the host's thread, so that
    // a stop or a close that follows at once reaches the run it started, not
    // a controller that has yet to be scheduled.
    if (task->controllerThread != nullptr) {
        platform::CloseThread(task->controllerThread);
        task->controllerThread = nullptr;
    }
    task->stop.store(false);
    task->failed.store(false);
    task->halt.Reset();
    task->wake.Reset();
    task->controllerThread = platform::StartThread(&DownloadMTR, task);
    if (task->controllerThread == nullptr) {
        TraceLine(msg::kControllerStartFailed);
        task->running.store(false);
        return 0;
    }
    return 1;
}

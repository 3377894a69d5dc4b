// CURLDownload_StartDownloadMTR and its controller thread: probe, size,
// resume, division into ranges, one worker per range, the monitor loop and
// the completion.
#include <algorithm>
#include <cstdint>
#include <new>

#include "download/segment.h"
#include "download/task.h"
#include "frame/binding.h"
#include "frame/messages.h"
#include "frame/trace.h"
#include "platform/platform.h"
#include "transfer/content_length.h"
#include "transfer/options.h"

namespace dravok {
namespace {

constexpr int kMaxRanges = 5;
constexpr std::int64_t kPassMs = 1000;
constexpr std::int64_t kStoppedPassMs = 200;

void Fail(CURLDownload* task) {
    task->failed.store(true);
}

void SetSegmentOptions(CURLDownloadSegment* seg, const std::string& address) {
    CURL* h = seg->easy;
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
    // The header lines tell whether the answer is the range asked for, and an
    // error status fails the range instead of writing the error page into it.
    curl::EasySetopt(h, CURLOPT_HEADERFUNCTION, &SegmentHeader);
    curl::EasySetopt(h, CURLOPT_HEADERDATA, static_cast<void*>(seg));
    curl::EasySetopt(h, CURLOPT_FAILONERROR, 1L);
    curl::EasySetopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
}

// Prepares range i and starts its worker; false (traced, failed set) when
// it could not, after which no further range is started.
bool StartRange(CURLDownload* task, int i, std::int64_t start, std::int64_t end,
                std::int64_t alreadyReceived, const std::string& address) {
    CURL* easy = curl::EasyInit();
    if (easy == nullptr) {
        TraceLine(msg::kEasyInitFailed);
        Fail(task);
        return false;
    }
    auto* seg = new (std::nothrow) CURLDownloadSegment;
    if (seg == nullptr) {
        curl::EasyCleanup(easy);
        Fail(task);
        return false;
    }
    seg->rangeStart = start;
    seg->rangeEnd = end;
    seg->received.store(alreadyReceived);
    seg->easy = easy;
    seg->task = task;
    auto abandon = [&](const char* line) {
        TraceFormat(line, task->savePathText.c_str(), platform::LastErrorText().c_str());
        delete seg;
        curl::EasyCleanup(easy);
        Fail(task);
        return false;
    };
    if (!seg->file.Open(task->savePath, platform::OpenMode::kReadWriteExisting)) {
        return abandon(msg::kCreateFileFailed);
    }
    if (!seg->file.Seek(start)) return abandon(msg::kSeekFailed);
    seg->rangeText =
        Format("%lld-%lld", static_cast<long long>(start), static_cast<long long>(end));
    SetSegmentOptions(seg, address);
    seg->thread = platform::StartThread(&SegmentThread, seg);
    if (seg->thread == nullptr) {
        TraceLine(msg::kWorkerStartFailed);
        delete seg;
        curl::EasyCleanup(easy);
        Fail(task);
        return false;
    }
    task->segments[static_cast<std::size_t>(i)] = seg;
    return true;
}

// Length of the target file when resuming: 0 for none, -1 when it could
// not be read (traced).
std::int64_t ExistingSize(CURLDownload* task) {
    platform::File existing;
    if (!existing.Open(task->savePath, platform::OpenMode::kReadExisting)) return 0;
    std::int64_t length = existing.Length();
    if (length < 0) {
        TraceFormat(msg::kExistingLengthFailed, task->savePathText.c_str(),
                    platform::LastErrorText().c_str());
    }
    return length;
}

bool AllDone(CURLDownload* task, std::int64_t* sum) {
    bool all = true;
    *sum = 0;
    for (CURLDownloadSegment* seg : task->segments) {
        if (seg == nullptr) continue;
        *sum += seg->received.load();
        if (!seg->done.load()) all = false;
    }
    return all;
}

void WaitSegments(CURLDownload* task) {
    const std::int64_t total = task->totalSize.load();
    for (;;) {
        std::int64_t sum = 0;
        if (AllDone(task, &sum)) return;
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
            if (left <= 0 || AllDone(task, &sum)) break;
            task->wake.WaitMs(left);
        }
    }
}

void RunDownload(CURLDownload* task) {
    if (curl::CheckCurlBinding() == 0) {
        Fail(task);
        return;
    }
    task->effectiveUrl = GetRedirectUrl(task, task->url);
    const std::string address = task->effectiveUrl;
    if (task->stop.load()) return;

    if (task->totalSize.load() == 0)
        task->totalSize.store(QueryContentLength(address.c_str()).length);
    const std::int64_t total = task->totalSize.load();
    if (total <= 0) {
        Fail(task);
        TraceLine(msg::kNoLength);
        return;
    }

    std::int64_t existing = 0;
    if (task->useBreakpoint.load()) {
        existing = ExistingSize(task);
        if (existing < 0) {
            Fail(task);
            return;
        }
        if (existing == total) {
            InfoStore(task->info.percent, 100.0);
            InfoStore(task->info.status, 1);
            InfoStore(task->info.speed, total);
            InfoStore(task->info.downloaded, total);
            InfoStore(task->info.total, total);
            task->startTick.store(platform::TickCount() - 1000);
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
    if (!task->rangesAccepted.load()) task->threadCount = 1;
    // Never more ranges than bytes, so that no range is empty.
    const int ranges =
        static_cast<int>(std::min<std::int64_t>(std::min(task->threadCount, kMaxRanges), total));
    const std::int64_t length = total / ranges;
    InfoStore(task->info.total, total);
    InfoStore<std::int64_t>(task->info.downloaded, 0);

    const bool resume = task->useBreakpoint.load() && ranges == 1 && existing > 0;
    if (!resume) {
        platform::File created;
        if (!created.Open(task->savePath, platform::OpenMode::kCreateAlways)) {
            TraceFormat(msg::kCreateFileFailed, task->savePathText.c_str(),
                        platform::LastErrorText().c_str());
            Fail(task);
            return;
        }
        created.Close();
    }

    for (int i = 0; i < ranges; ++i) {
        std::int64_t start = resume ? existing : i * length;
        std::int64_t end = resume || i == ranges - 1 ? total - 1 : (i + 1) * length - 1;
        if (!StartRange(task, i, start, end, resume ? existing : 0, address)) break;
    }
}

// Waits for every worker that was started, on every path of a run.
void AwaitWorkers(CURLDownload* task) {
    WaitSegments(task);
    // Every worker has set its done flag; joining them orders all their
    // writes to the records before the completion reads them, and no worker
    // touches the task after this.
    for (CURLDownloadSegment* seg : task->segments) {
        if (seg != nullptr) platform::JoinThread(seg->thread);
    }
}

void DownloadMTR(void* argument) {
    auto* task = static_cast<CURLDownload*>(argument);
    try {
        RunDownload(task);
    } catch (const std::bad_alloc&) {
        Fail(task);
    }
    AwaitWorkers(task);
    EndDownload(task);
}

}  // namespace
}  // namespace dravok

extern "C" DRAVOK_API int DRAVOK_CALL CURLDownload_StartDownloadMTR(CURLDownload* task) {
    using namespace dravok;
    if (task == nullptr) return 0;
    // A start from the run's own callback would put two controllers on one
    // task, the old one clearing `running` under the new.
    if (platform::IsCurrentThread(task->controllerThread)) {
        TraceLine(msg::kStartOnOwnThread);
        return 0;
    }
    if (task->controllerThread != nullptr) {
        platform::CloseThread(task->controllerThread);
        task->controllerThread = nullptr;
    }
    // The run is reset and marked running here, on the host's thread, so that
    // a stop or a close that follows at once reaches the run it started, not
    // a controller that has yet to be scheduled.
    ReleaseSegments(task);
    task->rangesAccepted.store(false);
    task->stop.store(false);
    task->failed.store(false);
    task->wake.Reset();
    task->running.store(true);
    task->controllerThread = platform::StartThread(&DownloadMTR, task);
    if (task->controllerThread == nullptr) {
        task->running.store(false);
        return 0;
    }
    return 1;
}

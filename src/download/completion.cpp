// EndDownload: settles a segmented run as finished, failed or stopped.
#include <algorithm>
#include <cstdint>

#include "download/segment.h"
#include "download/target.h"
#include "download/task.h"
#include "frame/messages.h"
#include "frame/redact.h"
#include "frame/trace.h"
#include "platform/platform.h"

namespace dravok {
namespace {

void CloseSegmentFiles(CURLDownload* task, RangeSet& ranges) {
    for (const auto& seg : ranges) {
        if (!seg->file.IsOpen()) continue;
        if (!seg->file.Close()) {
            TraceFormat(msg::kCloseFileFailed, task->savePathText.c_str(),
                        platform::LastErrorText().c_str());
        }
    }
}

// Finished means whole: every range holds exactly its length. The first
// range that does not is traced, and fails the run.
bool AllRangesWhole(const RangeSet& ranges) {
    for (const auto& seg : ranges) {
        if (seg->written == seg->Length()) continue;
        TraceFormat(msg::kRangeIncomplete, static_cast<long long>(seg->rangeStart),
                    static_cast<long long>(seg->rangeEnd), static_cast<long long>(seg->Length()),
                    static_cast<long long>(seg->received.load()));
        return false;
    }
    return true;
}

// Cuts the file after the bytes that are valid from offset 0 on, so that its
// length stays a true resume point after a run that did not finish. Through
// the run's own handle: whatever the path names now is not touched.
void KeepValidPrefix(CURLDownload* task, const RangeSet& ranges, platform::File& target) {
    // Ranges lie in order, each starting where the one before ends (a
    // resumed range after the bytes kept from before).
    std::int64_t prefix = -1;
    for (const auto& seg : ranges) {
        prefix = seg->rangeStart + seg->written;
        if (seg->written != seg->Length()) break;
    }
    if (prefix < 0 || !target.IsOpen()) return;
    if (target.Length() > prefix && !target.Truncate(prefix)) {
        TraceFormat(msg::kTruncateFailed, task->savePathText.c_str(),
                    platform::LastErrorText().c_str());
    }
}

}  // namespace

void EndDownload(CURLDownload* task, RangeSet& ranges, platform::File& target, bool completeFile) {
    CloseSegmentFiles(task, ranges);
    const std::string redacted = RedactUrls(task->url);
    const char* url = redacted.c_str();
    const char* path = task->savePathText.c_str();
    const std::int64_t total = task->totalSize.load();

    if (!task->stop.load() && !task->failed.load()) {
        if (!completeFile && !AllRangesWhole(ranges)) {
            RecordFailure(task, CURLE_PARTIAL_FILE);
        } else if (!TargetStillHolds(task, target, total)) {
            RecordFailure(task, CURLE_WRITE_ERROR);
        }
    }
    if (task->stop.load()) {
        StoreStatus(task, RunStatus::kStopped);
        InfoStore(task->info.percent, 0.0);
        KeepValidPrefix(task, ranges, target);
        TraceFormat(msg::kRunStopped, url, path);
    } else if (task->failed.load()) {
        StoreStatus(task, RunStatus::kFailed);
        InfoStore(task->info.percent, 0.0);
        KeepValidPrefix(task, ranges, target);
        TraceFormat(msg::kRunFailed, url, path);
    } else {
        InfoStore(task->info.percent, 100.0);
        InfoStore(task->info.downloaded, total);
        InfoStore(task->info.total, total);
        // A code left by an earlier run would read as this run's failure.
        InfoStore(task->info.errorCode, 0);
        // A file found whole took no transfer time: its speed is its size,
        // one second's worth. A run within one millisecond still reports one.
        const std::int64_t elapsed =
            completeFile
                ? 1000
                : std::max<std::int64_t>(1, platform::TickCount() - task->startTick.load());
        InfoStore(task->info.speed, total * 1000 / elapsed);
        StoreStatus(task, RunStatus::kFinished);
        TraceFormat(msg::kRunFinished, url, path);
    }
    ranges.Clear();
    if (target.IsOpen() && !target.Close()) {
        TraceFormat(msg::kCloseFileFailed, path, platform::LastErrorText().c_str());
    }
    if (task->progressCallback != nullptr) task->progressCallback(&task->info);
    task->running.store(false);
}

}  // namespace dravok

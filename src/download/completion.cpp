// EndDownload: settles a segmented run as finished, failed or stopped.
#include <algorithm>
#include <cstdint>

#include "download/segment.h"
#include "download/task.h"
#include "frame/messages.h"
#include "frame/redact.h"
#include "frame/trace.h"
#include "platform/platform.h"

namespace dravok {
namespace {

void CloseSegmentFiles(CURLDownload* task) {
    for (CURLDownloadSegment* seg : task->segments) {
        if (seg == nullptr || !seg->file.IsOpen()) continue;
        if (!seg->file.Close()) {
            TraceFormat(msg::kCloseFileFailed, task->savePathText.c_str(),
                        platform::LastErrorText().c_str());
        }
    }
}

// Finished means whole: every range holds exactly its length. The first
// range that does not is traced, and fails the run.
bool AllRangesWhole(CURLDownload* task) {
    for (CURLDownloadSegment* seg : task->segments) {
        if (seg == nullptr || seg->written == seg->Length()) continue;
        TraceFormat(msg::kRangeIncomplete, static_cast<long long>(seg->rangeStart),
                    static_cast<long long>(seg->rangeEnd), static_cast<long long>(seg->Length()),
                    static_cast<long long>(seg->received.load()));
        return false;
    }
    return true;
}

// Cuts the file after the bytes that are valid from offset 0 on, so that its
// length stays a true resume point after a run that did not finish.
void KeepValidPrefix(CURLDownload* task) {
    // Ranges lie in slot order, each starting where the one before ends (a
    // resumed range after the bytes kept from before).
    std::int64_t prefix = -1;
    for (CURLDownloadSegment* seg : task->segments) {
        if (seg == nullptr) break;
        prefix = seg->rangeStart + seg->written;
        if (seg->written != seg->Length()) break;
    }
    if (prefix < 0) return;
    platform::File file;
    if (!file.Open(task->savePath, platform::OpenMode::kReadWriteExisting) ||
        (file.Length() > prefix && !file.Truncate(prefix))) {
        TraceFormat(msg::kTruncateFailed, task->savePathText.c_str(),
                    platform::LastErrorText().c_str());
    }
}

}  // namespace

void EndDownload(CURLDownload* task) {
    CloseSegmentFiles(task);
    const std::string redacted = RedactUrls(task->url);
    const char* url = redacted.c_str();
    const char* path = task->savePathText.c_str();

    if (!task->stop.load() && !task->failed.load() && !AllRangesWhole(task)) {
        if (!task->failed.exchange(true))
            InfoStore(task->info.errorCode, static_cast<std::int32_t>(18));
    }
    if (task->stop.load()) {
        InfoStore(task->info.status, 3);
        InfoStore(task->info.percent, 0.0);
        KeepValidPrefix(task);
        TraceFormat(msg::kRunStopped, url, path);
    } else if (task->failed.load()) {
        InfoStore(task->info.status, 2);
        InfoStore(task->info.percent, 0.0);
        KeepValidPrefix(task);
        TraceFormat(msg::kRunFailed, url, path);
    } else {
        const std::int64_t total = task->totalSize.load();
        InfoStore(task->info.percent, 100.0);
        InfoStore(task->info.downloaded, total);
        InfoStore(task->info.status, 1);
        // A run within one millisecond still reports a speed.
        const std::int64_t elapsed =
            std::max<std::int64_t>(1, platform::TickCount() - task->startTick.load());
        InfoStore(task->info.speed, total * 1000 / elapsed);
        TraceFormat(msg::kRunFinished, url, path);
    }
    if (task->progressCallback != nullptr) task->progressCallback(&task->info);
    task->running.store(false);
}

}  // namespace dravok

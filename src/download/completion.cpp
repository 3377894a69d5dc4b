// EndDownload: settles a segmented run as finished, failed or stopped.
#include <algorithm>
#include <cstdint>

#include "download/segment.h"
#include "download/state_file.h"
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

void TraceCutFailed(CURLDownload* task) {
    TraceFormat(msg::kTruncateFailed, task->savePathText.c_str(),
                platform::LastErrorText().c_str());
}

// What a run that did not finish leaves, so that the next resume trusts
// only real bytes of the same resource. Through the run's own handle:
// whatever the path names now is not touched.
void KeepWhatIsValid(CURLDownload* task, const RangeSet& ranges, platform::File& target,
                     RunState& run) {
    if (!run.used) return;  // the target was never prepared: nothing of it changed
    const bool changed = std::any_of(ranges.begin(), ranges.end(),
                                     [](const auto& seg) { return seg->resourceChanged; });
    if (changed) {
        // The bytes kept from before belong to another version: none stays,
        // and no state vouches for them.
        if (target.IsOpen() && !target.Truncate(0)) TraceCutFailed(task);
        RemoveState(task->savePath, task->savePathText);
        TraceFormat(msg::kResourceChanged, task->savePathText.c_str());
        return;
    }
    // Every range's bytes stay, for the next resume to continue each range;
    // but only with a state that says which are real. Blocks reserved past
    // the end go even so: a cut at the file's own length drops them.
    if (run.state.keptSegments && SaveRunState(task, run, ranges)) {
        if (task->fileReserved && target.IsOpen() && !target.Truncate(target.Length()))
            TraceCutFailed(task);
        return;
    }

    UpdateRunState(run, ranges);
    const std::int64_t prefix = run.state.ValidPrefix();
    if (target.IsOpen()) {
        // A file whose blocks were reserved is cut even at its own length,
        // which drops the reserved blocks past its end.
        const std::int64_t length = target.Length();
        const bool cut = length > prefix || (task->fileReserved && length >= 0);
        if (cut && !target.Truncate(std::min(length, prefix))) {
            TraceCutFailed(task);
            return;
        }
    }
    run.state.keptSegments = false;
    run.state.ranges = {{0, run.state.totalSize - 1, prefix}};
    SaveState(task->savePath, task->savePathText, run.state, !run.failureTraced);
}

}  // namespace

void EndDownload(CURLDownload* task, RangeSet& ranges, platform::File& target, bool completeFile,
                 RunState& state) {
    CloseSegmentFiles(task, ranges);
    // For the trace lines below only.
    const std::string redacted = TraceWanted() ? RedactUrls(task->url) : std::string();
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
        KeepWhatIsValid(task, ranges, target, state);
        TraceFormat(msg::kRunStopped, url, path);
    } else if (task->failed.load()) {
        StoreStatus(task, RunStatus::kFailed);
        InfoStore(task->info.percent, 0.0);
        KeepWhatIsValid(task, ranges, target, state);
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
        // The file is whole: nothing is left for a state to vouch for. (A
        // device has no state beside it to look for.)
        if (state.writable) RemoveState(task->savePath, task->savePathText);
        StoreStatus(task, RunStatus::kFinished);
        TraceFormat(msg::kRunFinished, url, path);
    }
    ranges.Clear();
    if (target.IsOpen() && !target.Close()) {
        TraceFormat(msg::kCloseFileFailed, path, platform::LastErrorText().c_str());
    }
    // Before the host hears of the end: a run it starts from the callback
    // finds the file free.
    task->targetClaim.Release();
    if (task->progressCallback != nullptr) task->progressCallback(&task->info);
    task->running.store(false);
}

}  // namespace dravok

// EndDownload: settles a segmented run as finished, failed or stopped.
#include <algorithm>
#include <cstdint>

#include "download/check_block.h"
#include "download/run_outcome.h"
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
                    static_cast<long long>(seg->rangeEnd.load()),
                    static_cast<long long>(seg->Length()),
                    static_cast<long long>(seg->received.load()));
        return false;
    }
    return true;
}

// And the ranges cover the file: every range of the run's state is whole
// (a range's record that ended at a cut leaves the rest to another).
bool StateRangesWhole(RunState& run, const RangeSet& ranges) {
    UpdateRunState(run, ranges);
    for (const StateRange& r : run.state.ranges) {
        if (r.Whole()) continue;
        TraceFormat(msg::kRangeIncomplete, static_cast<long long>(r.first),
                    static_cast<long long>(r.last), static_cast<long long>(r.Length()),
                    static_cast<long long>(r.written));
        return false;
    }
    return true;
}

void TraceCutFailed(CURLDownload* task) {
    TraceFormat(msg::kTruncateFailed, task->savePathText.c_str(),
                platform::LastErrorText().c_str());
}

// Whether the path still names the file behind the run's handle (traced
// when it does not).
bool PathNamesTarget(const CURLDownload* task, const platform::File& held) {
    platform::FileId ours, named;
    if (held.Id(&ours) && platform::PathFileId(task->savePath.c_str(), &named) && ours == named)
        return true;
    TraceFormat(msg::kTargetReplaced, task->savePathText.c_str());
    return false;
}

// What a run that did not finish leaves, so that the next resume trusts
// only real bytes of the same resource. Through the run's own handle:
// whatever the path names now is not touched.
void KeepWhatIsValid(CURLDownload* task, const RangeSet& ranges, platform::File& target,
                     RunState& run) {
    if (!run.used) return;  // the target was never prepared: nothing of it changed
    // No byte reached the file: it is as the claim made it, and a state
    // would vouch for nothing.
    if (run.awaitingBytes) return;
    const bool changed = std::any_of(ranges.begin(), ranges.end(),
                                     [](const auto& seg) { return seg->resourceChanged; });
    if (changed) {
        // The bytes kept from before belong to another version: none stays,
        // and no state vouches for them.
        if (target.IsOpen() && !target.Truncate(0)) TraceCutFailed(task);
        RemoveState(task->savePath, task->savePathText, &run.place);
        TraceFormat(msg::kResourceChanged, task->savePathText.c_str());
        return;
    }
    // A state vouches only for bytes the file at the path still holds: not
    // for a file moved over the target, nor for one emptied in place.
    UpdateRunState(run, ranges);
    if (!run.targetLost && target.IsOpen()) {
        if (!PathNamesTarget(task, target)) {
            run.targetLost = true;
        } else if (!CheckBlocksHold(task, target, run.state, msg::kTargetBlocksDiffer)) {
            run.targetLost = run.blocksGone = true;
        }
    }
    if (run.targetLost) {
        RemoveState(task->savePath, task->savePathText, &run.place);
        // The run's own file, emptied or written over by another: nothing in
        // it can be told apart from what was written past the hole, so none
        // of it stays for a resume (which might take its length as done). A
        // file moved over the target is not the run's, and is not touched.
        if (run.blocksGone && target.IsOpen() && !target.Truncate(0)) TraceCutFailed(task);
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
    StateRange whole{0, run.state.totalSize - 1, prefix};
    // The one range's check block may span several ranges of the run: read
    // back from the file whose blocks were just found to be the run's.
    const std::int64_t block = CheckBlockLength(whole.Length());
    if (prefix >= block) whole.checked = HashFileBlock(target, 0, block, &whole.check);
    if (prefix >= block && !whole.checked) whole.written = 0;
    run.state.ranges = {whole};
    if (!run.writable || !run.place.ours) return;
    SaveState(task->savePath, task->savePathText, run.state, !run.failureTraced, &run.place);
}

// The last check of a run that is about to finish: the file still holds
// the check block of every range. A mismatch is a target emptied in place
// and written over again, or replaced.
bool BlocksStillThere(CURLDownload* task, const RangeSet& ranges, platform::File& target,
                      RunState& run) {
    UpdateRunState(run, ranges);
    return CheckBlocksHold(task, target, run.state, msg::kTargetBlocksDiffer);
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
        if (!completeFile && (!AllRangesWhole(ranges) || !StateRangesWhole(state, ranges))) {
            NoteRunFailure(task, DRAVOK_REASON_SHORT_BODY, CURLE_PARTIAL_FILE, 0,
                           "a range ended before its last byte");
            RecordFailure(task, CURLE_PARTIAL_FILE);
        } else if (!TargetStillHolds(task, target, total)) {
            state.targetLost = true;
            RecordFailure(task, CURLE_WRITE_ERROR);
        } else if (!completeFile && !BlocksStillThere(task, ranges, target, state)) {
            NoteRunFailure(task, DRAVOK_REASON_TARGET_REPLACED, CURLE_WRITE_ERROR, 0,
                           "the target no longer holds the bytes written to it (emptied or "
                           "replaced): " +
                               task->savePathText);
            state.targetLost = state.blocksGone = true;
            RecordFailure(task, CURLE_WRITE_ERROR);
        }
    }
    if (task->stop.load() || task->failed.load()) {
        // The monitor's last pass may lie up to a second back: the record
        // the host hears of last counts every byte the ranges received.
        std::int64_t sum = state.wholeBytes;
        for (const auto& seg : ranges) sum += seg->received.load();
        if (sum > 0 || ranges.Count() > 0) InfoStore(task->info.downloaded, sum);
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
        // device has no state beside it to look for, and a run that began
        // with none and wrote none has nothing of its own to remove.)
        if (state.writable && (!state.deferred || state.place.present))
            RemoveState(task->savePath, task->savePathText, &state.place);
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
    // Readable from the last callback on.
    EndRunOutcome(task, task->stop.load(), task->failed.load(), InfoLoad(task->info.errorCode));
    if (task->progressCallback != nullptr) task->progressCallback(&task->info);
    task->running.store(false);
}

}  // namespace dravok

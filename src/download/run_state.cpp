// SaveRunState: a segmented run's state file, brought up to date from its
// range records.
#include <cstdint>
#include <new>
#include <string>

#include "download/check_block.h"
#include "download/segment.h"
#include "download/state_file.h"
#include "frame/trace.h"

namespace dravok {

void UpdateRunState(RunState& run, const RangeSet& ranges) {
    for (const auto& seg : ranges) {
        if (seg->stateIndex >= run.state.ranges.size()) continue;
        // Only bytes already in the file: after a kill the state never
        // claims more than the file holds.
        StateRange& r = run.state.ranges[seg->stateIndex];
        r.written = seg->keptBefore + seg->onDisk.load();
        // The hash is final before the count that covers the block is
        // raised; a count read before that has no hash yet.
        if (r.written >= CheckBlockLength(r.Length()) &&
            seg->checkReady.load(std::memory_order_acquire)) {
            r.checked = true;
            r.check = seg->checkHash;
        }
    }
}

bool CheckBlocksHold(CURLDownload* task, platform::File& target, const DownloadState& state,
                     const char* line) {
    platform::FileId id;
    if (!target.IsOpen() || !target.Id(&id) || !id.regular) return true;
    for (const StateRange& r : state.ranges) {
        if (!r.checked || r.written < CheckBlockLength(r.Length())) continue;
        std::uint64_t now = 0;
        if (HashFileBlock(target, r.first, CheckBlockLength(r.Length()), &now) && now == r.check)
            continue;
        TraceFormat(line, static_cast<long long>(r.first), task->savePathText.c_str());
        return false;
    }
    return true;
}

bool SaveRunState(CURLDownload* task, RunState& run, const RangeSet& ranges) {
    UpdateRunState(run, ranges);
    if (!run.used || !run.writable || !run.place.ours || run.awaitingBytes) return false;
    std::string text;
    try {
        text = FormatState(run.state);
    } catch (const std::bad_alloc&) {
        // SaveState says so, if it is still short of memory.
        run.savedText.clear();
        const bool saved = SaveState(task->savePath, task->savePathText, run.state,
                                     !run.failureTraced, &run.place);
        if (!saved) run.failureTraced = true;
        return saved;
    }
    if (!run.savedText.empty() && text == run.savedText) return true;
    const bool saved = SaveStateText(task->savePath, task->savePathText, text,
                                     /*traceFailure=*/!run.failureTraced, &run.place);
    if (saved) {
        run.savedText.swap(text);
    } else {
        run.failureTraced = true;
        run.savedText.clear();
    }
    return saved;
}

}  // namespace dravok

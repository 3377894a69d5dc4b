// SaveRunState: a segmented run's state file, brought up to date from its
// range records.
#include <cstdint>
#include <new>
#include <string>

#include "download/segment.h"
#include "download/state_file.h"

namespace dravok {

void UpdateRunState(RunState& run, const RangeSet& ranges) {
    for (const auto& seg : ranges) {
        if (seg->stateIndex >= run.state.ranges.size()) continue;
        // Only bytes already in the file: after a kill the state never
        // claims more than the file holds.
        run.state.ranges[seg->stateIndex].written = seg->keptBefore + seg->onDisk.load();
    }
}

bool SaveRunState(CURLDownload* task, RunState& run, const RangeSet& ranges) {
    UpdateRunState(run, ranges);
    if (!run.used || !run.writable) return false;
    std::string text;
    try {
        text = FormatState(run.state);
    } catch (const std::bad_alloc&) {
        // SaveState says so, if it is still short of memory.
        run.savedText.clear();
        const bool saved =
            SaveState(task->savePath, task->savePathText, run.state, !run.failureTraced);
        if (!saved) run.failureTraced = true;
        return saved;
    }
    if (!run.savedText.empty() && text == run.savedText) return true;
    const bool saved = SaveStateText(task->savePath, task->savePathText, text,
                                     /*traceFailure=*/!run.failureTraced);
    if (saved) {
        run.savedText.swap(text);
    } else {
        run.failureTraced = true;
        run.savedText.clear();
    }
    return saved;
}

}  // namespace dravok

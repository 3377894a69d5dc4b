#include "download/target.h"

#include "frame/messages.h"
#include "frame/trace.h"

namespace dravok {

bool ClaimTarget(CURLDownload* task) {
    if (task->targetClaim.Take(task->savePath) != platform::FileClaim::Result::kHeld) return true;
    TraceFormat(msg::kTargetHeld, task->savePathText.c_str());
    return false;
}

bool TargetStillHolds(const CURLDownload* task, const platform::File& held, std::int64_t expected) {
    platform::FileId ours, named;
    // A device or a FIFO keeps nothing to look at again.
    if (held.Id(&ours) && !ours.regular) return true;
    if (!held.Id(&ours) || !platform::PathFileId(task->savePath.c_str(), &named) ||
        !(ours == named)) {
        TraceFormat(msg::kTargetReplaced, task->savePathText.c_str());
        return false;
    }
    // Through the handle: the length of the very file the run wrote.
    const std::int64_t length = ours.regular ? held.Length() : expected;
    if (length != expected) {
        TraceFormat(msg::kTargetLengthChanged, static_cast<long long>(length),
                    static_cast<long long>(expected), task->savePathText.c_str());
        return false;
    }
    return true;
}

}  // namespace dravok

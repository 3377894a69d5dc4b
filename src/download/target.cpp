/*
 * Guards a run's target at both ends: one function takes the claim before the file is touched, the
 * other compares the open handle with the save path and the expected length afterwards. Both trace
 * a refusal and note it on the task before returning false.
 */
#include "download/target.h"

#include "download/run_outcome.h"
#include "frame/curl_headers.h"
#include "frame/messages.h"
#include "frame/trace.h"

namespace dravok {

bool ClaimTarget(CURLDownload* task) {
    // Taken already for this run (before its first request).
    if (task->targetClaim.Held()) return true;
    // Only kHeld stops the run, so true does not prove that targetClaim is held.
    if (task->targetClaim.Take(task->savePath) != platform::FileClaim::Result::kHeld) return true;
    TraceFormat(msg::kTargetHeld, task->savePathText.c_str());
    NoteRunFailure(task, DRAVOK_REASON_TARGET_HELD, 0, 0,
                   "another download holds " + task->savePathText);
    return false;
}

bool TargetStillHolds(CURLDownload* task, const platform::File& held, std::int64_t expected) {
    platform::FileId ours, named;
    // A device or a FIFO keeps nothing to look at again.
    if (held.Id(&ours) && !ours.regular) return true;
    // A failed lookup, as for a deleted name, counts as replaced. Identity comes before length
    // because a handle to a replaced file could still show the right size.
    if (!held.Id(&ours) || !platform::PathFileId(task->savePath.c_str(), &named) ||
        !(ours == named)) {
        TraceFormat(msg::kTargetReplaced, task->savePathText.c_str());
        NoteRunFailure(task, DRAVOK_REASON_TARGET_REPLACED, CURLE_WRITE_ERROR, 0,
                       "the target was deleted or replaced meanwhile: " + task->savePathText);
        return false;
    }
    // Through the handle: the length of the very file the run wrote.
    const std::int64_t length = ours.regular ? held.Length() : expected;
    // Longer fails as well as shorter: with 1000 expected, both 999 and 1001 return false.
    if (length != expected) {
        TraceFormat(msg::kTargetLengthChanged, static_cast<long long>(length),
                    static_cast<long long>(expected), task->savePathText.c_str());
        NoteRunFailure(task, DRAVOK_REASON_TARGET_REPLACED, CURLE_WRITE_ERROR, 0,
                       Format("the target's length changed meanwhile (%lld bytes, not %lld): ",
                              static_cast<long long>(length), static_cast<long long>(expected)) +
                           task->savePathText);
        return false;
    }
    return true;
}

}  // namespace dravok

/*
 * Keeps the account of why a run ended, in two stages that share task->outcomeLock. While the run
 * goes on, failures land in `noted` and the probe's answer in probeStatus and probeHeaders.
 * EndRunOutcome then turns these into `outcome` and raises outcomeReady, without which
 * ReadRunOutcome hands out a zeroed record. BeginRunOutcome has to come before a run's first note,
 * or an older note would win.
 */
#include "download/run_outcome.h"

#include <mutex>
#include <new>
#include <string>

#include "download/state_file.h"
#include "frame/outcome.h"
#include "platform/platform.h"

namespace dravok {
namespace {

CURLOutcome Make(int reason, int curlCode, long httpStatus, std::string_view text) {
    CURLOutcome out{};
    out.reason = reason;
    out.curlCode = curlCode;
    out.httpStatus = static_cast<int>(httpStatus);
    CopyOutcomeText(out.text, sizeof out.text, text);
    return out;
}

}  // namespace

void BeginRunOutcome(CURLDownload* task) {
    std::lock_guard<std::mutex> guard(task->outcomeLock);
    task->noted = CURLOutcome{};
    task->probeStatus = 0;
    // `outcome` still holds the previous run's record; lowering the flag is what hides it.
    task->outcomeReady = false;
}

void NoteRunFailure(CURLDownload* task, int reason, int curlCode, long httpStatus,
                    std::string_view text) {
    // Built before the lock: the copy is all it guards.
    const CURLOutcome note = Make(reason, curlCode, httpStatus, text);
    std::lock_guard<std::mutex> guard(task->outcomeLock);
    // A later failure is often a consequence of the first, so it must not replace it.
    if (task->noted.reason == DRAVOK_REASON_NONE) task->noted = note;
}

void NoteRunCurlFailure(CURLDownload* task, int code, long httpStatus,
                        std::string_view errorBuffer) {
    NoteRunFailure(task, ReasonOfCurlCode(code), code, httpStatus,
                   CurlFailureText(code, errorBuffer));
}

void NoteStateUnwritable(CURLDownload* task) {
    // Taken before the message is put together, since the allocations there could change the
    // system's last error.
    const std::string why = platform::LastErrorText();
    NoteRunFailure(task, DRAVOK_REASON_STATE_UNWRITABLE, 0, 0,
                   "could not remove or write the state file " + task->savePathText + kStateSuffix +
                       ": " + why);
}

void NoteFileFailure(CURLDownload* task, const char* what, int curlCode) {
    const std::string why = platform::LastErrorText();
    NoteRunFailure(task, DRAVOK_REASON_LOCAL_FILE, curlCode, 0,
                   std::string("could not ") + what + " " + task->savePathText + ": " + why);
}

void NoteProbeStatus(CURLDownload* task, long httpStatus, const std::string& headers) {
    std::lock_guard<std::mutex> guard(task->outcomeLock);
    task->probeStatus = static_cast<int>(httpStatus);
    try {
        task->probeHeaders = headers;
    } catch (const std::bad_alloc&) {
        // Without memory for them, the host hears of none.
        task->probeHeaders.clear();
    }
}

void EndRunOutcome(CURLDownload* task, bool stopped, bool failed, int curlCode) {
    CURLOutcome end{};
    std::string fallback;
    if (failed && !stopped) {
        // Put together before the lock is taken; it goes unused when a note exists.
        fallback = curlCode != 0 ? CurlFailureText(curlCode, {}) : "the download failed";
    }
    std::lock_guard<std::mutex> guard(task->outcomeLock);
    // A stop outranks a noted failure, and a run that neither stopped nor failed ignores any note
    // left in it.
    if (stopped) {
        end = Make(DRAVOK_REASON_STOPPED, curlCode, task->probeStatus,
                   "the download was stopped by the host");
    } else if (failed && task->noted.reason != DRAVOK_REASON_NONE) {
        end = task->noted;
    } else if (failed) {
        end = Make(curlCode != 0 ? ReasonOfCurlCode(curlCode) : DRAVOK_REASON_TRANSFER, curlCode, 0,
                   fallback);
    } else {
        end.httpStatus = task->probeStatus;
    }
    // Fills in only a missing status: a file failure noted with 0 after a probe that gave 206
    // reports 206, while a noted 503 stays 503.
    if (end.httpStatus == 0) end.httpStatus = task->probeStatus;
    task->outcome = end;
    task->outcomeReady = true;
}

void RefuseRun(CURLDownload* task, std::string_view text) {
    const CURLOutcome refused = Make(DRAVOK_REASON_NOT_STARTED, 0, 0, text);
    std::lock_guard<std::mutex> guard(task->outcomeLock);
    task->outcome = refused;
    task->outcomeReady = true;
}

bool ReadRunOutcome(CURLDownload* task, CURLOutcome* out) {
    std::lock_guard<std::mutex> guard(task->outcomeLock);
    *out = task->outcomeReady ? task->outcome : CURLOutcome{};
    // The flag is read before the guard lets go, so it matches the copy just made.
    return task->outcomeReady;
}

}  // namespace dravok

extern "C" DRAVOK_API int DRAVOK_CALL CURLDownload_GetOutcome(CURLDownload* task,
                                                              CURLOutcome* out) {
    // A null argument gives 0 with `out` untouched, unlike the 0 for a run not yet ended, which
    // zeroes it.
    if (task == nullptr || out == nullptr) return 0;
    return dravok::ReadRunOutcome(task, out) ? 1 : 0;
}

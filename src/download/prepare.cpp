// PrepareDownload: the steps both download modes take before they touch the
// target file: probe, then the size, learned afresh for every run.
#include "download/prepare.h"

#include <utility>

#include "download/header_text.h"
#include "download/request_headers.h"
#include "download/run_outcome.h"

#include "frame/binding.h"
#include "frame/messages.h"
#include "frame/outcome.h"
#include "frame/trace.h"
#include "transfer/content_length.h"

namespace dravok {
namespace {

bool Success(long status) {
    return status >= 200 && status < 300;
}

// 405 and 501 refuse the probe's method, not the resource: the size query's
// GET may still get it.
bool RefusesHead(long status) {
    return status == 405 || status == 501;
}

}  // namespace

bool BeginPreparation(CURLDownload* task) {
    // An earlier run's headers are not this one's.
    NoteProbeStatus(task, 0, {});
    if (curl::CheckCurlBinding() == 0) {
        NoteRunFailure(task, DRAVOK_REASON_NOT_INITIALISED, 0, 0,
                       "the library is not initialised: call CURL_Init first");
        return false;
    }
    // Nothing of an earlier run's size holds for this one: the resource may
    // have changed or lost its length since.
    task->totalSize.store(0);
    task->runServerRanges.store(DRAVOK_RANGES_UNKNOWN);
    // Before any request: the probe's connection may serve a paced range.
    task->pace.Reset(task->speedLimit.load());
    TraceTaskHeaders(task);
    return true;
}

Preparation PrepareDownload(CURLDownload* task) {
    if (!BeginPreparation(task)) return {};
    return FinishPreparation(task, GetRedirectUrl(task->url, &task->stop, task), nullptr);
}

Preparation FinishPreparation(CURLDownload* task, ProbeResult probe, const ContentLength* asked) {
    Preparation run;
    run.probe = std::move(probe);
    NoteProbeStatus(task, run.probe.httpStatus, run.probe.headers);
    task->runServerRanges.store(!Success(run.probe.httpStatus) ? DRAVOK_RANGES_UNKNOWN
                                : run.probe.rangesAccepted     ? DRAVOK_RANGES_TAKEN
                                                               : DRAVOK_RANGES_NONE);
    task->effectiveUrl = run.probe.address;
    // The address is kept whole, whatever its length: a cut address would
    // download something else.
    run.address = run.probe.address;
    if (task->stop.load()) {
        run.outcome = Prepared::kStopped;
        return run;
    }

    // A strict resume asks nothing more of a resource that is not there.
    if (task->strictResume.load() && task->useBreakpoint.load() && OnControllerOf(task) &&
        run.probe.httpStatus >= kFirstErrorStatus && !RefusesHead(run.probe.httpStatus)) {
        TraceFormat(msg::kStrictProbeError, static_cast<int>(run.probe.httpStatus));
        NoteRunFailure(task, DRAVOK_REASON_HTTP_STATUS, CURLE_HTTP_RETURNED_ERROR,
                       run.probe.httpStatus, StatusText(run.probe.httpStatus));
        run.outcome = Prepared::kHttpError;
        return run;
    }
    run.total = run.probe.size;
    ContentLength answer;
    run.answered = Success(run.probe.httpStatus);
    if (run.answered) {
        run.etag = run.probe.etag;
        run.lastModified = run.probe.lastModified;
    }
    if (run.total <= 0) {
        // A GET that stops after the headers: it also serves servers that
        // refuse HEAD, and its status says whether the length is the
        // resource's or an error page's.
        if (asked != nullptr) {
            // The first request was that GET already.
            answer = *asked;
        } else {
            curl::SlistPtr lines;
            if (!AppendTaskHeaders(&lines, task, run.address)) return run;
            answer = QueryContentLength(run.address.c_str(), lines.get());
        }
        if (answer.status >= kFirstErrorStatus) {
            TraceFormat(msg::kSizeHttpError, static_cast<int>(answer.status));
            NoteRunFailure(task, DRAVOK_REASON_HTTP_STATUS, CURLE_HTTP_RETURNED_ERROR,
                           answer.status, StatusText(answer.status));
            run.outcome = Prepared::kHttpError;
            return run;
        }
        run.total = answer.length;
        if (!run.answered && Success(answer.status)) {
            run.answered = true;
            LastValidators(answer.headers, &run.etag, &run.lastModified);
        }
    }
    if (task->stop.load()) {
        run.outcome = Prepared::kStopped;
        return run;
    }
    if (run.total <= 0) {
        run.total = 0;
        TraceLine(msg::kNoLength);
        // Without an answer the transfer's failure is the reason; with one,
        // the missing length. A sink takes a body of unknown length: what
        // its transfer meets is the reason then.
        if (task->sink == nullptr && answer.curlCode != 0) {
            NoteRunFailure(task, ReasonOfCurlCode(answer.curlCode), answer.curlCode, answer.status,
                           answer.failureText);
        } else if (task->sink == nullptr) {
            NoteRunFailure(task, DRAVOK_REASON_SIZE_UNKNOWN, 0, answer.status,
                           "the server did not give the file's length");
        }
        run.outcome = Prepared::kNoSize;
        return run;
    }
    task->totalSize.store(run.total);
    run.outcome = Prepared::kReady;
    return run;
}

}  // namespace dravok

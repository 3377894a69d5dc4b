// The first request of a run with the adaptive switch on and nothing to
// continue: a GET of the whole file from byte 0 that stands for the probe.
// Its final answer's headers tell what the probe would have; a run of one
// fresh range from byte 0 then takes the same transfer as that range, so
// that a small file costs one request. Any other run ends the transfer at
// the headers and goes on from what they said, and an answer that cannot
// stand for the probe's leaves the run to the probe.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "download/header_text.h"
#include "download/prepare.h"
#include "download/run.h"
#include "download/run_outcome.h"
#include "download/segment.h"
#include "download/state_file.h"
#include "download/target.h"
#include "frame/binding.h"
#include "frame/messages.h"
#include "frame/redact.h"
#include "frame/trace.h"
#include "platform/platform.h"
#include "transfer/content_length.h"

namespace dravok {
namespace {

constexpr long kStatusOk = 200;
constexpr long kStatusPartialContent = 206;

// What the first request's answer is settled into: read by the controller
// once the transfer has ended (the same thread).
struct FirstGet {
    Run* run = nullptr;
    std::string headers;
    FirstGot got = FirstGot::kProbeInstead;
    Preparation prep;
    // The request's record until it becomes the run's range.
    std::unique_ptr<CURLDownloadSegment> record;
};

// A run that is one fresh range from byte 0 whatever its state: a file too
// small to gain from ranges, one connection, or a server without ranges.
bool OneFreshRange(const CURLDownload* task, const Preparation& prep) {
    return prep.total < kOneRangeBelowBytes || !prep.probe.rangesAccepted || task->threadCount <= 1;
}

// The plan BeginRun made is that range, on the controller thread.
bool PlannedOneFreshRange(const Run& run) {
    const std::vector<StateRange>& plan = run.state.state.ranges;
    return run.inlineRun && !run.keep && plan.size() == 1 && plan[0].first == 0 &&
           plan[0].last == run.prep.total - 1 && plan[0].written == 0;
}

// The answer as the probe's, when it can stand for it; false when it
// cannot (the probe is made instead). *asked is set when the answer also
// stands for the size query (no size in it, or an error status).
bool AnswerAsProbe(CURLDownloadSegment* seg, FirstGet& first, CURLcode rc, ProbeResult* probe,
                   ContentLength* asked, bool* sizeQueried) {
    CURLDownload* task = seg->task;
    long code = 0;
    if (curl::EasyGetinfo(seg->easy.get(), CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) code = 0;
    probe->address = task->url;
    probe->httpStatus = code;
    *sizeQueried = false;
    if (code >= kFirstErrorStatus) {
        // 405 and 501 refuse the method, and 416 the range (an empty file
        // has no byte 0): the probe's HEAD and the size query decide as they
        // do without this request.
        if (rc != CURLE_HTTP_RETURNED_ERROR || code == 405 || code == 501 || code == 416)
            return false;
        asked->status = code;
        *sizeQueried = true;
        return true;
    }
    // A transfer that failed before its headers were whole, a redirect it
    // did not follow, an answer of another kind: nothing it tells is sure.
    if (code != kStatusOk && code != kStatusPartialContent) return false;
    if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR) return false;
    if (code == kStatusPartialContent) {
        // The whole file, as a range of a stated size.
        if (!seg->contentRangeSeen || seg->contentFirst != 0 || seg->contentTotal <= 0 ||
            seg->contentLast != seg->contentTotal - 1) {
            return false;
        }
        probe->size = seg->contentTotal;
        probe->rangesAccepted = true;
    } else {
        // As its header stated it (-1 none, -2 unreadable): the body may not
        // have begun.
        const std::int64_t length = seg->contentLength;
        if (length > 0) {
            probe->size = static_cast<std::int64_t>(length);
        } else {
            // The GET the size query would make: its answer has no length.
            asked->length = length < 0 ? -1 : 0;
            asked->status = code;
            asked->headers = first.headers;
            *sizeQueried = true;
        }
        // The whole file for a range from byte 0: the server does not take
        // ranges, whatever its Accept-Ranges says (several would each get
        // the whole file and be refused).
        probe->rangesAccepted = false;
    }
    LastValidators(first.headers, &probe->etag, &probe->lastModified);
    probe->headers = first.headers;
    return true;
}

// The record's firstAnswer (segment.h). body: a body block waits, so the
// transfer may go on as the run's one range.
bool TakeAnswer(CURLDownloadSegment* seg, CURLcode rc, bool body) {
    auto& first = *static_cast<FirstGet*>(seg->firstContext);
    Run& run = *first.run;
    CURLDownload* task = run.task;
    if (TraceWanted()) TraceLine(RedactHeaders(first.headers));
    // A stop before the answer was taken: nothing began.
    if (task->stop.load()) {
        first.got = FirstGot::kOver;
        return false;
    }
    ProbeResult probe;
    ContentLength asked;
    bool sizeQueried = false;
    if (!AnswerAsProbe(seg, first, rc, &probe, &asked, &sizeQueried)) {
        TraceFormat(msg::kFirstGetProbeInstead, static_cast<int>(probe.httpStatus));
        first.got = FirstGot::kProbeInstead;
        return false;
    }
    TraceFormat(msg::kFirstGetAnswer, static_cast<int>(probe.httpStatus),
                static_cast<long long>(probe.size));
    first.prep = FinishPreparation(task, std::move(probe), sizeQueried ? &asked : nullptr);
    if (first.prep.outcome != Prepared::kReady) {
        // Settled as without this request: the same reasons and records.
        BeginRun(run, first.prep);
        first.got = FirstGot::kOver;
        return false;
    }
    if (!body || !OneFreshRange(task, first.prep)) {
        TraceLine(msg::kFirstGetEnded);
        first.got = FirstGot::kPrepared;
        return false;
    }
    if (!BeginRun(run, first.prep)) {
        first.got = FirstGot::kOver;
        return false;
    }
    if (!PlannedOneFreshRange(run)) {
        TraceLine(msg::kFirstGetEnded);
        first.got = FirstGot::kBegun;
        return false;
    }
    first.got = FirstGot::kOver;
    if (StartInlineRange(run, &first.record) == nullptr) return false;
    TraceFormat(msg::kFirstGetGoesOn, static_cast<long long>(run.prep.total - 1));
    // Only now a range runs: while the request stood for the probe, a host
    // that asked was told of none, as during the probe itself.
    task->rangesRunning.fetch_add(1);  // lowered as the transfer's last step
    TraceWorkerEnter(task);
    return true;
}

}  // namespace

bool FirstGetFits(const CURLDownload* task, bool* targetThere) {
    if (!task->adaptiveRanges.load()) return false;
    const platform::PathKind target = platform::KindOfPath(task->savePath);
    // A device or a FIFO takes one stream as today.
    if (target == platform::PathKind::kOther) return false;
    *targetThere = target != platform::PathKind::kNone;
    if (!task->useBreakpoint.load()) return true;
    // With the resume flag: only when there is nothing it could continue.
    return target == platform::PathKind::kNone &&
           platform::KindOfPath(StatePathOf(task->savePath)) == platform::PathKind::kNone;
}

FirstGot RunFirstGet(Run& run, bool targetThere, Preparation* prep) {
    CURLDownload* task = run.task;
    if (!BeginPreparation(task)) {
        MarkFailed(task);
        return FirstGot::kOver;
    }
    // A target that is there may be another run's (a run's claim makes a
    // missing one): the claim BeginRun would take is taken first, so that a
    // held target is found before a request for the whole file goes out,
    // which the probe's HEAD never was. A missing one is claimed as before,
    // so that a request that fails leaves no file behind, not even for a
    // moment.
    if (targetThere && !ClaimTarget(task)) {
        MarkFailed(task);
        return FirstGot::kOver;
    }
    FirstGet first;
    first.run = &run;
    first.record = PrepareFirstGet(task);
    if (!first.record) return FirstGot::kProbeInstead;
    CURLDownloadSegment* seg = first.record.get();
    seg->firstAnswer = &TakeAnswer;
    seg->firstContext = &first;
    seg->firstHeaders = &first.headers;
    TraceLine(msg::kFirstGetEnter);
    seg->firstDeadlineTick = platform::TickCount() + kProbeAnswerMs;
    SegmentThread(seg);
    if (first.got == FirstGot::kPrepared) *prep = std::move(first.prep);
    return first.got;
}

}  // namespace dravok

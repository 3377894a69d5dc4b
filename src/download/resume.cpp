#include "download/resume.h"

#include <algorithm>

namespace dravok {
namespace {

bool WeakEtag(const std::string& etag) {
    return etag.size() >= 2 && (etag[0] == 'W' || etag[0] == 'w') && etag[1] == '/';
}

StartDecision Fresh(StartDecision d) {
    d.kind = StartKind::kFresh;
    d.ranges.clear();
    d.keptRanges = false;
    d.cutTo = -1;
    d.ifRange.clear();
    return d;
}

// The resume the target's length alone allows (no state of ours): one range
// continued from the length, a file of the full length taken as complete.
StartDecision FromLength(StartDecision d, int ranges, const ServerView& server,
                         std::int64_t existing) {
    if (ranges != 1 || existing <= 0 || existing > server.total) return Fresh(d);
    d.ifRange = IfRangeValidator(server.etag, server.lastModified);
    d.ranges = {{0, server.total - 1, existing}};
    d.kind = existing == server.total ? StartKind::kComplete : StartKind::kContinue;
    return d;
}

}  // namespace

std::string IfRangeValidator(const std::string& etag, const std::string& lastModified) {
    if (!etag.empty() && !WeakEtag(etag)) return etag;
    return lastModified;
}

std::string StateMismatch(const DownloadState& state, const ServerView& server) {
    if (!server.answered) return "no 2xx answer";
    if (state.url != server.maskedUrl) return "URL";
    if (state.totalSize != server.total) return "size";
    if (!state.etag.empty() && state.etag != server.etag) return "ETag";
    if (!state.lastModified.empty() && state.lastModified != server.lastModified)
        return "Last-Modified";
    return {};
}

StartDecision DecideStart(bool resume, int ranges, const ServerView& server, StateLoad load,
                          const DownloadState& state, std::int64_t existingLength) {
    StartDecision d;
    d.stateWritable = load != StateLoad::kForeign;
    d.removeState = load == StateLoad::kLoaded || load == StateLoad::kCorrupt;
    if (!resume) return Fresh(d);

    switch (load) {
        case StateLoad::kAbsent:
        case StateLoad::kForeign:
            return FromLength(d, ranges, server, existingLength);
        case StateLoad::kCorrupt:
            return Fresh(d);
        case StateLoad::kLoaded:
            break;
    }

    d.mismatch = StateMismatch(state, server);
    if (!d.mismatch.empty()) return Fresh(d);
    // The state vouches for bytes of a file that must still hold them.
    std::int64_t claimed = 0;
    for (const StateRange& r : state.ranges) {
        if (r.written > 0) claimed = std::max(claimed, r.first + r.written);
    }
    if (existingLength < claimed) {
        d.mismatch = "target shorter than its state";
        return Fresh(d);
    }
    d.ifRange = IfRangeValidator(state.etag, state.lastModified);
    // The state is ours and true: it stays until the run rewrites it.
    d.removeState = false;

    if (state.keptSegments && server.rangesAccepted) {
        d.keptRanges = true;
        d.ranges = state.ranges;
        const bool whole = std::all_of(d.ranges.begin(), d.ranges.end(),
                                       [](const StateRange& r) { return r.Whole(); });
        d.kind = whole ? StartKind::kComplete : StartKind::kContinue;
        if (existingLength > server.total) d.cutTo = server.total;
        return d;
    }
    if (ranges != 1) {
        // Several fresh ranges: the state's bytes are not kept.
        d.removeState = true;
        d.ifRange.clear();
        return Fresh(d);
    }
    const std::int64_t prefix = state.ValidPrefix();
    d.ranges = {{0, server.total - 1, prefix}};
    d.kind = prefix == server.total ? StartKind::kComplete : StartKind::kContinue;
    // Whatever lies beyond the prefix is not vouched for.
    if (existingLength != prefix) d.cutTo = prefix;
    return d;
}

}  // namespace dravok

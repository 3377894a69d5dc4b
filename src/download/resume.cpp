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
    d.etag.clear();
    d.lastModified.clear();
    return d;
}

// The resume the target's length alone allows (no state of ours): a file of
// the full length taken as complete, whatever the thread count, since only a
// state marks a file with holes; a shorter one continued from its length in
// one range (several ranges start afresh).
StartDecision FromLength(StartDecision d, int ranges, const ServerView& server,
                         std::int64_t existing) {
    if (existing <= 0 || existing > server.total) return Fresh(d);
    if (existing < server.total && ranges != 1) return Fresh(d);
    d.ifRange = IfRangeValidator(server.etag, server.lastModified);
    d.etag = server.etag;
    d.lastModified = server.lastModified;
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
    const bool vouched = !IfRangeValidator(state.etag, state.lastModified).empty();
    if (!vouched && state.url != server.maskedUrl) return "URL";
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
            return FromLength(d, ranges, server, existingLength);
        case StateLoad::kForeign:
            // Someone else's file where the state belongs may stand for a
            // record of holes: only one range trusts the length.
            if (ranges != 1) return Fresh(d);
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
    d.etag = state.etag;
    d.lastModified = state.lastModified;
    // The state is ours and true: it stays until the run rewrites it.
    d.removeState = false;

    // Kept ranges are joined only where the server checks each request
    // against the state's validator: without If-Range, a resource that
    // changed unseen (the same weak ETag, or none) would give ranges of two
    // versions side by side. Such a state is held as one that kept only its
    // gap-free start.
    const bool joinable = !d.ifRange.empty();
    if (state.keptSegments && server.rangesAccepted && joinable) {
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
        if (state.keptSegments && server.rangesAccepted) d.mismatch = kUnvouchedRanges;
        d.removeState = true;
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

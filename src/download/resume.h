// How a segmented run starts: afresh, continuing what a state file (or, for
// want of one, the target's length) vouches for, or with the file already
// complete. Decided from the probe's answer before the target is touched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "download/state_file.h"

namespace dravok {

// What the resource's answer (the probe's, or the size query's GET) says of
// it now.
struct ServerView {
    std::string maskedUrl;  // the task's creation URL, masked as in a state file
    std::int64_t total = 0;
    bool rangesAccepted = false;
    std::string etag;
    std::string lastModified;
    // A 2xx answer was seen; without one there is nothing to hold a state
    // against.
    bool answered = true;
};

enum class StartKind {
    kFresh,     // create the target empty and divide it anew
    kContinue,  // keep the target's vouched-for bytes, fetch the rest
    kComplete,  // every byte is there: nothing to fetch
};

struct StartDecision {
    StartKind kind = StartKind::kFresh;
    // kContinue: the run's ranges over the whole file, in order, with the
    // bytes of each already in the target from its first byte on. A range
    // that is whole needs no worker.
    std::vector<StateRange> ranges;
    bool keptRanges = false;  // continuing a kept state's own ranges
    // Cut the target to this length before going on; -1: leave its length.
    std::int64_t cutTo = -1;
    // The If-Range value for resumed range requests; empty: send none.
    std::string ifRange;
    // The validators the kept bytes rest on (the state's, or without one the
    // server's), which a whole-file answer to If-Range is held against.
    std::string etag;
    std::string lastModified;
    // A state file of ours must go before the target is created or emptied
    // (the controller removes it on this word alone).
    bool removeState = false;
    // False when the state file's name is held by a file that is not ours:
    // the run then writes no state, so as not to destroy it.
    bool stateWritable = true;
    // Why a state was not used (for the trace); empty when there was none
    // to judge or it matched.
    std::string mismatch;
};

// The validator If-Range may carry: a strong ETag, else a Last-Modified
// date; never a weak ETag, which If-Range does not allow. Empty: none.
// Only these vouch for bytes: a weak ETag says the meaning is the same, not
// the bytes, and a state that has no other is held as one without any.
std::string IfRangeValidator(const std::string& etag, const std::string& lastModified);

// Empty when the state describes the resource the server sends now;
// otherwise what differs. The size must be the same, and an ETag or date
// the state holds must come back the same, byte for byte (one the server no
// longer sends counts as changed; a weak ETag that differs names another
// version too). The URL counts only when the state has no validator that
// vouches for bytes: a signed URL changes with every request, its resource
// does not.
std::string StateMismatch(const DownloadState& state, const ServerView& server);

// Why a kept state's ranges are not joined: they rest on no validator the
// server checks (If-Range), so that ranges of two versions could meet.
inline constexpr char kUnvouchedRanges[] = "no validator";

// resume: the task's resume flag. ranges: how many ranges a fresh run would
// use. existingLength: the target's length, -1 when there is none.
StartDecision DecideStart(bool resume, int ranges, const ServerView& server, StateLoad load,
                          const DownloadState& state, std::int64_t existingLength);

}  // namespace dravok

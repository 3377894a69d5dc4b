// One segmented run: what its controller owns while it runs, shared by the
// controller (controller.cpp) and its monitor loop (monitor.cpp), which both
// run on the controller thread.
#pragma once

#include <cstdint>
#include <vector>

#include "download/prepare.h"
#include "download/resume.h"
#include "download/segment.h"
#include "download/task.h"
#include "platform/platform.h"

namespace dravok {

// What a run's tail race requests twice at most, in all (the section
// "The tail race" in bench/README.md tells why).
inline constexpr std::int64_t kRaceBudgetBytes = std::int64_t{1} << 20;

struct Run {
    explicit Run(CURLDownload* t) : task(t) {}
    CURLDownload* task;
    RangeSet ranges;
    platform::File target;  // the run's own handle on the target file
    bool completeFile = false;
    // The target is no regular file (a device, a FIFO): one stream into it,
    // no claim, no state, nothing to seek, cut or reserve.
    bool device = false;
    RunState state;
    // Per range of the state: the hash of the bytes of its check block that
    // the file held before the run, which its worker continues.
    std::vector<std::uint64_t> checkSeeds;
    // What the ranges the monitor adds are asked with.
    Preparation prep;
    StartDecision start;
    // At most this many transfers at a time.
    int connections = 1;
    // The task's switch: running ranges are split as connections free up.
    bool adaptive = false;
    // What the tail race may still request a second time (monitor.cpp).
    std::int64_t raceBudget = kRaceBudgetBytes;
    std::int64_t lastPassTick = 0;
};

// Prepares one range of the state's range stateIndex, from `start` to `end`,
// of which the file already holds alreadyReceived bytes, as the run's next
// record; its worker is started when `launch` is set, else by the monitor
// once a connection is free (LaunchRange). Null (traced, failed set) when it
// could not be, after which no further range is started.
CURLDownloadSegment* StartRange(Run& run, std::int64_t start, std::int64_t end,
                                std::int64_t alreadyReceived, std::size_t stateIndex, bool launch);
// Starts a racer (segment.h) of the running range `raced`, for its bytes
// from `from` to its end, on a free connection. Null (traced, failed set)
// when it could not be.
CURLDownloadSegment* StartRace(Run& run, CURLDownloadSegment* raced, std::int64_t from);
// Starts a prepared record's worker; false (traced, failed set) when it
// cannot.
bool LaunchRange(Run& run, CURLDownloadSegment* record);

// The monitor loop (monitor.cpp): reports, saves the state, and with the
// task's switch on splits ranges, until every worker has ended.
void WaitSegments(Run& run);
// One report: the host's record and callback, and the state file.
void MonitorPass(Run& run);
// The monitor's part while a run's one range goes on the controller thread:
// a report once a pass is due (the record's inlinePass), the bytes a range
// on hold has taken written first.
void InlinePass(void* run);
// The record's beforeFirstWrite of a run that has written no state yet: the
// state goes first (vouching for no byte, with the validator the bytes come
// under) unless the write is the whole file's one write, which needs none.
void StateBeforeBytes(void* run, bool whole);

}  // namespace dravok

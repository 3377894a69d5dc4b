// One segmented run: what its controller owns while it runs, shared by the
// controller (controller.cpp) and its monitor loop (monitor.cpp), which both
// run on the controller thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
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
    // What the run's start decided (BeginRun), for its transfers.
    bool keep = false;        // the run continues a kept state
    bool inlineRun = false;   // its one range goes on the controller thread
    bool reserve = false;     // the file's blocks are reserved first
    bool quietStart = false;  // a fresh small file's one range: its state waits for its bytes
    std::size_t openRanges = 0;
    // Set once the run's first ranges are made: a range made after that (a
    // split's, a racer) asks with If-Range and the run's validators even in
    // a fresh run, so that a resource replaced since the run began answers
    // with the whole file, which the sink refuses, instead of bytes of
    // another version beside the first ranges' (BeginRun sets them). With
    // the switch on, a fresh run sets it before its first ranges, which
    // then ask so too (a replacement since the first answer).
    bool ranged = false;
    std::string laterEtag, laterLastModified;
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

// After the preparation: the target claimed, the start decided, the target
// opened and the state written (controller.cpp). False when the run ends
// there: failed (noted), stopped, or the file found whole.
bool BeginRun(Run& run, const Preparation& prep);
// The steps before a run's one range goes on the controller thread: the
// reservation, the range's record (adopted: the first request's record,
// which then becomes it, else a new one), its first report. Null (traced,
// failed set) when it could not be.
CURLDownloadSegment* StartInlineRange(Run& run, std::unique_ptr<CURLDownloadSegment>* adopted);
// Makes a record whose transfer already runs the range of the state's range
// stateIndex, and adds it to the run's set (taking it from `record`). Null
// (traced, failed set) when it could not be; `record` then still owns it.
CURLDownloadSegment* AdoptRange(Run& run, std::unique_ptr<CURLDownloadSegment>& record,
                                std::size_t stateIndex);

// The probe's time to connect, which the first request keeps.
inline constexpr long kProbeConnectSeconds = 5;
// The probe's whole time, which bounds the first request's wait for its
// answer: a server that takes the connection and never answers is left to
// the probe once a probe would have given up on it, not after the range's
// stall limit.
inline constexpr std::int64_t kProbeAnswerMs = 5000;
// A record for the run's first request, a GET of the whole file from byte 0
// with the probe's header lines (first_get.cpp); null when it could not be
// made. Its range is set once its answer is in.
std::unique_ptr<CURLDownloadSegment> PrepareFirstGet(CURLDownload* task);

// How the first request of a run left it (first_get.cpp).
enum class FirstGot {
    kProbeInstead,  // its answer cannot stand for the probe: probe as without it
    kPrepared,      // the preparation is done from its answer; the run begins from it
    kBegun,         // the run has begun (BeginRun) and its ranges are to be started
    kOver,          // the run is over: its one range was that transfer, or it ended
};
// Whether a run may begin with that request: the switch on, and nothing the
// run could continue, decided without opening the target; *targetThere is
// set to whether the target exists.
bool FirstGetFits(const CURLDownload* task, bool* targetThere);
// Makes the run's first request and goes on from its answer (a target that
// is there claimed first); *prep is set for kPrepared.
FirstGot RunFirstGet(Run& run, bool targetThere, Preparation* prep);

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

// The monitor loop of a segmented run: the host's progress record and
// callback, the state file, the ranges waiting for a connection, and with
// the task's adaptive switch on the splitting of running ranges.
//
// Splitting (the thresholds' measurements are in bench/README.md, "The tail
// race"): whenever a connection is free, the running range with the most
// time to go at its own rate gives the back part of what it has left to a
// new range, if it still has more than kSplitWorthMs to go (longer at long
// round trips, kBaseWaitMs); the cut is put
// where both parts end together at the rates they are expected to have. A
// range far slower than the others gives up its remainder even when no
// connection is free: its worker ends at the cut, and the remainder takes
// the connection it leaves. That remainder is not given up again: its
// request goes on a new connection, which among full ones gains its share
// slowly, and handing it on each time only started another (one slow
// connection of five: 3.60 s with the rule, 3.84 s without, in the same
// rounds, bench/README.md "The end on new connections"). A range made once
// the run ran is left alone by free connections for its first kFreshMs.
//
// The tail race: when a connection is free and no range is worth splitting,
// the range with the most time to go, if a new request is expected to bring
// its last bytes sooner (its wait for a first byte, then the median rate),
// has them fetched a second time on the free connection (at most
// kRaceBudgetBytes per run in all); whichever copy is whole first is
// written (segment.h has the rule). Ranges that end together at one pace
// are not raced: a second copy would only come later.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "download/check_block.h"
#include "download/run.h"
#include "download/segment.h"
#include "download/state_file.h"
#include "download/task.h"
#include "platform/platform.h"

namespace dravok {
namespace {

constexpr std::int64_t kPassMs = 1000;
constexpr std::int64_t kStoppedPassMs = 200;
// How often a run with the switch on looks at its ranges between reports.
constexpr std::int64_t kBalanceMs = 50;
// A range is split only if it still has longer than this to go.
constexpr std::int64_t kSplitWorthMs = 300;
// No range is split into a piece shorter than this, nor leaves one...
constexpr std::int64_t kMinPieceBytes = std::int64_t{256} << 10;
// ...except where the run's ranges are slow enough that such a piece is far
// more than kSplitWorthMs of a connection's time (at 1 % loss over 80 ms a
// connection brings about 0.28 MB/s, and 256 KiB takes it 0.9 s): a free
// connection then splits the back part down to what the expected rate
// brings in kSplitWorthMs, never under this. Without it the last range
// ran on alone, or raced whole, with four connections free.
constexpr std::int64_t kMinSlowPieceBytes = std::int64_t{64} << 10;
// A range's rate is known once this long has passed since its first byte
// (the connection's setup and the request's round trip left out)...
constexpr std::int64_t kRateKnownMs = 200;
// ...and it counts as far slower after this long at under 1/kSlowFactor of
// the median of the others' rates.
constexpr std::int64_t kSlowMeasuredMs = 300;
constexpr std::int64_t kSlowFactor = 4;
// The window of a range's recent rate: what its time to go is judged by
// when that is slower than its rate since its first byte (a connection that
// backs off after a loss, or stalls, shows it within a window).
constexpr std::int64_t kWindowMs = 500;
// How long after its first byte a range's own rate may still be that of a
// connection in slow start (about six round trips, stretched as below): at
// long round trips a free connection does not split it, nor race it, for
// being that slow.
constexpr std::int64_t kRampMs = 500;
// A range made once the run ran is left alone by a free connection for
// this long after its request (its first byte's wait, then kRampMs): its
// new connection starts slow among full ones, and splitting it for that
// left it a sliver and handed the rest to another new connection, again
// and again (one run's last 840 KB: five requests one after another on
// five new connections, 1.8 s). Only where connections are fast enough
// that no piece under kMinPieceBytes is made (MinPiece): a slow one (1 %
// loss) carries its rate from its first round trip, and the end's small
// pieces need their splits at once.
constexpr std::int64_t kFreshMs = 700;
// What a range still takes while its cut is asked and answered, and what a
// new connection needs before its first byte: this long at its rate.
constexpr std::int64_t kCutLeadMs = 100;
// The times above were chosen at an 80 ms round trip, where a new request
// waits up to this long for its first byte (two round trips on a new
// connection). Where the run's requests wait longer, they stretch by the
// same factor: a new connection leaves slow start after as many round trips
// at any round trip, and a split pays for its new request the same way.
constexpr double kBaseWaitMs = 200;
// The young-range rule (kRampMs) holds only where the wait is this many
// times kBaseWaitMs: at 80 ms a slow connection's range looked young for
// long enough to be given up later and more often (one slow connection of
// five: 4.46 s with the rule, 3.93 s without, in the same rounds).
constexpr double kLongWaitScale = 1.5;
// The tail race's least wait worth racing: below the monitor's own look
// at the ranges, a first byte's wait is not measured.
constexpr std::int64_t kRaceWorthMs = kBalanceMs;
// The most ranges of a run: what a state file holds.
constexpr std::size_t kMaxRunRanges = static_cast<std::size_t>(kStateMaxRangesSplit);

bool AllDone(const RangeSet& ranges, std::int64_t* sum) {
    bool all = true;
    *sum = 0;
    for (const auto& seg : ranges) {
        *sum += seg->received.load();
        if (!seg->done.load()) all = false;
    }
    return all;
}

bool Running(const CURLDownloadSegment* seg) {
    return seg->thread.Started() && !seg->done.load();
}

bool Waiting(const CURLDownloadSegment* seg) {
    return !seg->thread.Started() && !seg->done.load();
}

// The first byte of the range that is not yet in the file.
std::int64_t NextByte(const CURLDownloadSegment* seg) {
    return seg->rangeStart + seg->received.load() - seg->keptBefore;
}

// The run's time thresholds, stretched by its requests' wait for a first
// byte (kBaseWaitMs tells why).
struct Times {
    double scale = 1;
    std::int64_t Of(std::int64_t ms) const {
        return static_cast<std::int64_t>(static_cast<double>(ms) * scale);
    }
};

// Bytes per second since the range's first byte came; -1 while not yet
// known. Its first look at the range after that byte starts the clock.
double RateOf(CURLDownloadSegment* seg, std::int64_t now, const Times& times) {
    const std::int64_t received = seg->received.load();
    if (seg->firstByteTick < 0) {
        if (received == seg->launchReceived) return -1;
        seg->firstByteTick = now;
        seg->firstByteReceived = seg->launchReceived;
    }
    const std::int64_t ms = now - seg->firstByteTick;
    const std::int64_t bytes = received - seg->firstByteReceived;
    if (ms < times.Of(kRateKnownMs) || bytes <= 0) return -1;
    return static_cast<double>(bytes) * 1000.0 / static_cast<double>(ms);
}

// The range's rate over its last whole window after its first byte.
void NoteRecentRate(CURLDownloadSegment* seg, std::int64_t now, const Times& times) {
    if (seg->firstByteTick < 0) return;
    const std::int64_t received = seg->received.load();
    if (seg->windowTick < 0) {
        seg->windowTick = now;
        seg->windowReceived = received;
        return;
    }
    const std::int64_t ms = now - seg->windowTick;
    if (ms < times.Of(kWindowMs)) return;
    seg->recentRate =
        static_cast<double>(received - seg->windowReceived) * 1000.0 / static_cast<double>(ms);
    seg->windowTick = now;
    seg->windowReceived = received;
}

// The rate of a range that ended, noted when the monitor first sees it
// ended (woken by its end): what a new connection to the server may expect.
void NoteEndRate(CURLDownloadSegment* seg, std::int64_t now) {
    if (seg->endRate >= 0 || !seg->thread.Started() || !seg->done.load()) return;
    const std::int64_t ms = std::max<std::int64_t>(now - seg->launchTick, 1);
    const std::int64_t bytes = seg->received.load() - seg->launchReceived;
    seg->endRate =
        static_cast<double>(std::max<std::int64_t>(bytes, 0)) * 1000.0 / static_cast<double>(ms);
}

// A state range was inserted after `index`: the records past it move on.
void ShiftStateIndices(Run& run, std::size_t index) {
    for (const auto& other : run.ranges) {
        if (other->stateIndex != CURLDownloadSegment::kNoStateRange && other->stateIndex > index)
            ++other->stateIndex;
    }
}

// The new range behind an answered cut: the record's state range ends
// before `at`, and a range of its own, waiting for a connection, takes the
// rest up to `from`, the record's end before the cut.
void AddSplit(Run& run, CURLDownloadSegment* seg, std::int64_t at, std::int64_t from) {
    std::vector<StateRange>& plan = run.state.state.ranges;
    const std::size_t index = seg->stateIndex;
    plan[index].last = at - 1;
    plan.insert(plan.begin() + static_cast<std::ptrdiff_t>(index) + 1, StateRange{at, from, 0});
    run.checkSeeds.insert(run.checkSeeds.begin() + static_cast<std::ptrdiff_t>(index) + 1,
                          kCheckHashStart);
    ShiftStateIndices(run, index);
    CURLDownloadSegment* made = StartRange(run, at, from, 0, index + 1, /*launch=*/false);
    if (made != nullptr) made->gaveUpTo = seg->cutGivesUp;
}

// A racer that ended without winning while its raced range still needs
// bytes it asked for (it failed: refused, an error status, a broken
// connection; it did not lose to the raced copy): the raced range is a
// range as any other again, to be split or raced once more. The racer never
// closed the raced range's word, so it wrote nothing, and the raced sink
// still owns every byte past what it claimed.
void FreeFailedRace(CURLDownloadSegment* racer) {
    CURLDownloadSegment* raced = racer->raceOf;
    if (raced->racer != racer || raced->done.load()) return;
    const std::int64_t claim = raced->claim.load();
    if (!CURLDownloadSegment::ClaimClosed(claim) && claim <= racer->askedEnd)
        raced->racer = nullptr;
}

// A racer that ended: when it won at L, its bytes from L become a state
// range of their own after the raced range's, which now ends before L.
void SettleRaces(Run& run) {
    for (const auto& seg : run.ranges) {
        CURLDownloadSegment* racer = seg.get();
        if (racer->raceOf == nullptr || racer->raceSettled || !racer->done.load()) continue;
        racer->raceSettled = true;
        if (racer->raceWonAt < 0) {
            FreeFailedRace(racer);
            continue;
        }
        std::vector<StateRange>& plan = run.state.state.ranges;
        const std::size_t index = racer->raceOf->stateIndex;
        const std::int64_t at = racer->raceWonAt;
        const std::int64_t last = plan[index].last;
        plan[index].last = at - 1;
        plan.insert(plan.begin() + static_cast<std::ptrdiff_t>(index) + 1, StateRange{at, last, 0});
        run.checkSeeds.insert(run.checkSeeds.begin() + static_cast<std::ptrdiff_t>(index) + 1,
                              kCheckHashStart);
        ShiftStateIndices(run, index);
        racer->stateIndex = index + 1;
    }
}

// Takes the sinks' answers to the cuts asked for.
void SettleCuts(Run& run) {
    std::vector<CURLDownloadSegment*> records;
    for (const auto& seg : run.ranges) records.push_back(seg.get());
    for (CURLDownloadSegment* seg : records) {
        std::int64_t word = seg->cut.load();
        if (CURLDownloadSegment::CutAnswered(word)) {
            AddSplit(run, seg, CURLDownloadSegment::CutPoint(word), seg->cutFrom);
            seg->cut.store(CURLDownloadSegment::kCutNone);
            seg->cutFrom = -1;
        } else if (CURLDownloadSegment::CutAsked(word) && seg->done.load()) {
            // Asked after the worker's last look: nobody will answer it.
            if (seg->cut.compare_exchange_strong(word, CURLDownloadSegment::kCutNone))
                seg->cutFrom = -1;
        } else if (word == CURLDownloadSegment::kCutNone) {
            seg->cutFrom = -1;  // answered with nothing to give
        }
    }
}

// Asks the sink of seg for a cut at `at`, which gives up its remainder when
// `givesUp`; false when one is open already.
bool AskCut(CURLDownloadSegment* seg, std::int64_t at, bool givesUp) {
    std::int64_t none = CURLDownloadSegment::kCutNone;
    const std::int64_t from = seg->rangeEnd.load();
    if (seg->cutFrom >= 0 || at > from) return false;
    seg->cutFrom = from;
    seg->cutGivesUp = givesUp;
    if (seg->cut.compare_exchange_strong(none, at)) return true;
    seg->cutFrom = -1;
    return false;
}

// Where a cut of seg may go at the soonest: past what it takes while the cut
// is asked, and past its state range's check block.
std::int64_t EarliestCut(const Run& run, const CURLDownloadSegment* seg, double rate) {
    const StateRange& r = run.state.state.ranges[seg->stateIndex];
    const auto lead = static_cast<std::int64_t>(std::max(rate, 0.0) * kCutLeadMs / 1000.0);
    return std::max(NextByte(seg) + lead, r.first + kCheckBlockBytes);
}

// The ranges the run's state may come to hold: its own, and one more for
// each cut asked and each racer not yet settled. Ranges of a kept state that
// were whole before the run have no record, so the records alone do not
// tell it; a state of more than kMaxRunRanges could not be read again.
std::size_t StateRangesAhead(const Run& run) {
    std::size_t n = run.state.state.ranges.size();
    for (const auto& seg : run.ranges) {
        if (seg->cutFrom >= 0) ++n;
        if (seg->raceOf != nullptr && !seg->raceSettled) ++n;
    }
    return n;
}

double Median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The least piece a free connection's split may leave (kMinSlowPieceBytes
// tells why): what the expected rate brings in the split's worth of time.
std::int64_t MinPiece(double expected, const Times& times) {
    if (expected <= 0) return kMinPieceBytes;
    const auto bytes =
        static_cast<std::int64_t>(expected * static_cast<double>(times.Of(kSplitWorthMs)) / 1000.0);
    return std::clamp(bytes, kMinSlowPieceBytes, kMinPieceBytes);
}

// Races seg's last bytes, as many as the run's race may still request.
// Only from a point past its state range's check block, and never under a
// speed limit, where a second copy would take the others' share.
void Race(Run& run, CURLDownloadSegment* seg) {
    if (run.task->pace.Limited()) return;
    const std::int64_t end = seg->rangeEnd.load();
    const std::int64_t left = end + 1 - NextByte(seg);
    if (left <= 0 || left > run.raceBudget) return;
    const StateRange& r = run.state.state.ranges[seg->stateIndex];
    const std::int64_t from = std::max(NextByte(seg), r.first + kCheckBlockBytes);
    if (from > end) return;
    run.raceBudget -= end + 1 - from;
    StartRace(run, seg, from);
}

void Split(Run& run, std::int64_t now, int running) {
    struct Candidate {
        CURLDownloadSegment* seg;
        double rate;  // since its first byte
        double pace;  // the slower of that and its recent rate
        std::int64_t left;
        bool young;  // its first byte came less than kRampMs ago
        bool fresh;  // made later, and its request is under kFreshMs old
    };
    std::vector<Candidate> candidates;
    std::vector<double> rates;  // of the running ranges
    std::vector<double> seen;   // and of those that ended
    std::vector<double> waits;  // of new requests, for their first byte
    // A racer's bytes count only once it won: it has no rate to judge.
    for (const auto& seg : run.ranges) {
        if (seg->raceOf == nullptr && seg->firstByteTick >= 0)
            waits.push_back(static_cast<double>(seg->firstByteTick - seg->launchTick));
    }
    Times times;
    times.scale = std::max(1.0, Median(waits) / kBaseWaitMs);
    for (const auto& seg : run.ranges) {
        if (seg->raceOf != nullptr) continue;
        NoteEndRate(seg.get(), now);
        if (seg->endRate > 0) seen.push_back(seg->endRate);
        if (!Running(seg.get())) continue;
        const double rate = RateOf(seg.get(), now, times);
        NoteRecentRate(seg.get(), now, times);
        if (rate > 0) rates.push_back(rate);
        if (rate > 0) seen.push_back(rate);
        // A raced range is neither cut nor raced again.
        if (seg->cutFrom >= 0 || seg->racer != nullptr) continue;
        const std::int64_t left = seg->rangeEnd.load() + 1 - NextByte(seg.get());
        const double pace =
            rate > 0 && seg->recentRate >= 0 && seg->recentRate < rate ? seg->recentRate : rate;
        const bool young =
            times.scale >= kLongWaitScale && now - seg->firstByteTick < times.Of(kRampMs);
        const bool fresh = seg->madeLater && now - seg->launchTick < times.Of(kFreshMs);
        if (left > 0) candidates.push_back({seg.get(), rate, pace, left, young, fresh});
    }
    if (candidates.empty() || run.ranges.Count() >= static_cast<int>(kMaxRunRanges) ||
        StateRangesAhead(run) >= kMaxRunRanges) {
        return;
    }
    const double median = Median(rates);
    // A new connection is expected to go at the median rate of the run's
    // ranges so far, those that ended too.
    const double expected = Median(seen);
    // The rate a range is judged by when a connection is free: a young one
    // may still be in slow start, and is expected to reach what a new
    // request would (so it is not raced, nor split for being slow).
    const auto judged = [median, expected](const Candidate& c) {
        if (c.rate <= 0) return median;
        return c.young ? std::max(c.pace, expected) : c.pace;
    };

    if (running < run.connections) {
        // A free connection: the range with the most time to go gives it work.
        const bool fastConnections = MinPiece(expected, times) == kMinPieceBytes;
        const Candidate* best = nullptr;
        double bestMs = 0;
        for (const Candidate& c : candidates) {
            if (c.fresh && fastConnections) continue;
            const double rate = judged(c);
            if (rate < 0 || (rate == 0 && c.rate <= 0)) continue;
            // A range that stalled for a whole window has the most to go.
            const double ms = rate > 0 ? static_cast<double>(c.left) * 1000.0 / rate : 1e18;
            if (ms > bestMs) {
                bestMs = ms;
                best = &c;
            }
        }
        if (best == nullptr) return;
        if (bestMs > static_cast<double>(times.Of(kSplitWorthMs))) {
            const double own = judged(*best);
            // The cut puts both parts' ends at one time.
            const double other = expected > 0 ? expected : own;
            if (own + other <= 0) return;
            const std::int64_t next = NextByte(best->seg);
            std::int64_t at = next + static_cast<std::int64_t>(static_cast<double>(best->left) *
                                                               own / (own + other));
            at = std::max(at, EarliestCut(run, best->seg, own));
            if (best->seg->rangeEnd.load() + 1 - at >= MinPiece(expected, times) &&
                at - next >= 0) {
                AskCut(best->seg, at, /*givesUp=*/false);
                return;
            }
        }
        // Nothing worth splitting: the slowest range's last bytes are raced
        // if a new request is expected to bring them first: after its wait
        // for a first byte, at the median rate of the run's ranges.
        if (expected <= 0) return;
        const double wait = std::max(Median(waits), static_cast<double>(kRaceWorthMs));
        if (bestMs > wait + static_cast<double>(best->left) * 1000.0 / expected)
            Race(run, best->seg);
        return;
    }
    // Every connection busy: a range far slower than the others gives up
    // its remainder, which takes its connection once it ends; not one that
    // took a remainder itself.
    if (run.connections < 2 || rates.size() < 2) return;
    for (const Candidate& c : candidates) {
        if (c.seg->gaveUpTo) continue;
        if (c.rate <= 0 || now - c.seg->firstByteTick < times.Of(kSlowMeasuredMs)) continue;
        if (c.rate * kSlowFactor >= median) continue;
        const double ms = static_cast<double>(c.left) * 1000.0 / c.rate;
        if (ms <= static_cast<double>(times.Of(kSplitWorthMs))) continue;
        // Right where it is: the sink moves the cut past what it took, and
        // its worker ends at once, leaving its connection to the remainder.
        const std::int64_t at = EarliestCut(run, c.seg, 0);
        if (c.seg->rangeEnd.load() + 1 - at < kMinPieceBytes) continue;
        AskCut(c.seg, at, /*givesUp=*/true);
        return;
    }
}

// Cuts answered become ranges; ranges waiting get the free connections; and
// with the switch on, a running range is split.
void Balance(Run& run) {
    CURLDownload* task = run.task;
    SettleCuts(run);
    SettleRaces(run);
    if (task->stop.load() || task->failed.load()) {
        // Nothing more starts: what waits ends here.
        for (const auto& seg : run.ranges) {
            if (Waiting(seg.get())) seg->done.store(true);
        }
        return;
    }
    int running = 0;
    for (const auto& seg : run.ranges) running += Running(seg.get()) ? 1 : 0;
    std::vector<CURLDownloadSegment*> waiting;
    for (const auto& seg : run.ranges) {
        if (Waiting(seg.get())) waiting.push_back(seg.get());
    }
    for (CURLDownloadSegment* seg : waiting) {
        if (running >= run.connections) return;
        if (!LaunchRange(run, seg)) return;
        ++running;
    }
    if (run.adaptive && waiting.empty()) Split(run, platform::TickCount(), running);
}

}  // namespace

void MonitorPass(Run& run) {
    CURLDownload* task = run.task;
    const std::int64_t total = task->totalSize.load();
    std::int64_t sum = 0;
    AllDone(run.ranges, &sum);
    sum += run.state.wholeBytes;
    InfoStore(task->info.speed, sum - task->previousSum);
    task->previousSum = sum;
    InfoStore(task->info.downloaded, sum);
    InfoStore(task->info.percent, static_cast<double>(sum) * 100.0 / static_cast<double>(total));
    if (task->progressCallback != nullptr) task->progressCallback(&task->info);
    SaveRunState(task, run.state, run.ranges);
    run.lastPassTick = platform::TickCount();
}

void InlinePass(void* context) {
    Run& run = *static_cast<Run*>(context);
    const std::int64_t pass = run.task->stop.load() ? kStoppedPassMs : kPassMs;
    if (platform::TickCount() - run.lastPassTick < pass) return;
    // Bytes held for want of a state go to the file first (the state before
    // them): what the host hears of is what the file holds. A range that
    // holds none yet (a slow first byte) holds on: its file may still come
    // whole in one write. A failed write is the record's, and ends its
    // transfer.
    for (const auto& seg : run.ranges) {
        if (seg->buffer.Holding() && seg->buffer.Held() > 0)
            seg->buffer.EndHold(platform::TickCount());
    }
    MonitorPass(run);
}

void StateBeforeBytes(void* context, bool whole) {
    Run& run = *static_cast<Run*>(context);
    run.state.awaitingBytes = false;
    if (!whole) SaveRunState(run.task, run.state, run.ranges);
}

// Whether every range has ended, after the cuts answered so far became
// ranges: a worker that ended at its cut leaves its remainder to another.
// The ends are looked at first: a sink answers its cut before its worker
// ends, so every answer of a worker seen ended is settled here.
bool Finished(Run& run) {
    std::int64_t sum = 0;
    const bool ended = AllDone(run.ranges, &sum);
    SettleCuts(run);
    SettleRaces(run);
    return ended && AllDone(run.ranges, &sum);
}

void WaitSegments(Run& run) {
    CURLDownload* task = run.task;
    for (;;) {
        if (Finished(run)) return;
        MonitorPass(run);

        // Keep the pass cadence, but end the wait as soon as the last worker
        // has ended; a stop shortens the pass. A worker that ends wakes the
        // wait, so that a range waiting for a connection gets it at once.
        const std::int64_t passStart = platform::TickCount();
        for (;;) {
            const std::int64_t pass = task->stop.load() ? kStoppedPassMs : kPassMs;
            const std::int64_t left = passStart + pass - platform::TickCount();
            if (left <= 0 || Finished(run)) break;
            Balance(run);
            if (Finished(run)) break;
            task->wake.WaitMs(run.adaptive ? std::min(left, kBalanceMs) : left);
        }
    }
}

}  // namespace dravok

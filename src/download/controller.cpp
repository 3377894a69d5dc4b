// CURLDownload_StartDownloadMTR and its controller thread: preparation,
// resume, division into ranges, one worker per range, the monitor loop and
// the completion.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "download/check_block.h"
#include "download/prepare.h"
#include "download/request_headers.h"
#include "download/resume.h"
#include "download/run.h"
#include "download/run_outcome.h"
#include "download/segment.h"
#include "download/target.h"
#include "download/task.h"
#include "frame/binding.h"
#include "frame/messages.h"
#include "frame/redact.h"
#include "frame/trace.h"
#include "platform/platform.h"
#include "transfer/limits.h"
#include "transfer/options.h"

namespace dravok {
namespace {

constexpr std::int64_t kPassMs = 1000;
constexpr std::int64_t kStoppedPassMs = 200;
// A piece of the file's reservation: about 25 ms on tmpfs.
constexpr std::int64_t kReservePieceBytes = std::int64_t{64} << 20;

// The task whose controller runs on this thread, set as the controller's
// first step: before any host code can run there.
thread_local const CURLDownload* tlsControlledTask = nullptr;

void SetSegmentOptions(CURLDownloadSegment* seg, const std::string& address) {
    CURL* h = seg->easy.get();
    curl::EasySetopt(h, CURLOPT_URL, address.c_str());
    curl::EasySetopt(h, CURLOPT_WRITEFUNCTION, &SegmentWrite);
    curl::EasySetopt(h, CURLOPT_WRITEDATA, static_cast<void*>(seg));
    curl::EasySetopt(h, CURLOPT_NOPROGRESS, 0L);
    curl::EasySetopt(h, CURLOPT_XFERINFOFUNCTION, &SegmentProgress);
    curl::EasySetopt(h, CURLOPT_XFERINFODATA, static_cast<void*>(seg));
    curl::EasySetopt(h, CURLOPT_RANGE, seg->rangeText.c_str());
    SetTransport(h, RequestKind::kSegment);
    curl::EasySetopt(h, CURLOPT_NOSIGNAL, 1L);
    // The header lines tell whether the answer is the range asked for, and an
    // error status fails the range instead of writing the error page into it.
    curl::EasySetopt(h, CURLOPT_HEADERFUNCTION, &SegmentHeader);
    curl::EasySetopt(h, CURLOPT_HEADERDATA, static_cast<void*>(seg));
    curl::EasySetopt(h, CURLOPT_FAILONERROR, 1L);
    curl::EasySetopt(h, CURLOPT_BUFFERSIZE, ReceiveBufferFor(seg->task->pace));
    LimitReceiveBuffer(h, seg->task->pace);
}

// Length of the target file when resuming, with the file left open in
// *file: 0 for none, -1 when it could not be read (traced).
std::int64_t ExistingSize(CURLDownload* task, platform::File* file) {
    if (!file->Open(task->savePath, platform::OpenMode::kReadExisting)) return 0;
    std::int64_t length = file->Length();
    if (length < 0) {
        NoteFileFailure(task, "read the length of");
        TraceFormat(msg::kExistingLengthFailed, task->savePathText.c_str(),
                    platform::LastErrorText().c_str());
    }
    return length;
}

// A version-2 state vouches only for bytes behind a whole check block: a
// range whose block was not yet whole is fetched from its first byte.
void DropUncheckedCounts(DownloadState& state) {
    if (state.version < 2) return;
    for (StateRange& r : state.ranges) {
        if (!r.checked) r.written = 0;
    }
}

// Starts afresh where the state's bytes are no longer in the file.
void StartAfreshInstead(StartDecision& start) {
    start.kind = StartKind::kFresh;
    start.ranges.clear();
    start.keptRanges = false;
    start.cutTo = -1;
    start.ifRange.clear();
    start.removeState = true;
}

// The hash of what the file holds of each planned range's check block, so
// that the workers continue it and the blocks of whole ranges are known;
// false (traced, failed set) when the file no longer holds those bytes.
bool SeedCheckBlocks(Run& run) {
    std::vector<StateRange>& plan = run.state.state.ranges;
    run.checkSeeds.assign(plan.size(), kCheckHashStart);
    platform::FileId id;
    if (!run.target.Id(&id) || !id.regular) return true;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        StateRange& r = plan[i];
        r.checked = false;
        if (r.written == 0) continue;
        const std::int64_t block = CheckBlockLength(r.Length());
        const std::int64_t have = std::min(r.written, block);
        if (!HashFileBlock(run.target, r.first, have, &run.checkSeeds[i])) {
            TraceFormat(msg::kTargetBlocksDiffer, static_cast<long long>(r.first),
                        run.task->savePathText.c_str());
            NoteRunFailure(run.task, DRAVOK_REASON_TARGET_REPLACED, CURLE_WRITE_ERROR, 0,
                           "the target no longer holds the bytes kept in it (emptied or "
                           "replaced): " +
                               run.task->savePathText);
            RecordFailure(run.task, CURLE_WRITE_ERROR);
            return false;
        }
        if (have == block) {
            r.checked = true;
            r.check = run.checkSeeds[i];
        }
    }
    return true;
}

// Opens the target for the transfer: kept as it is for a resumed range,
// created empty otherwise. False (traced, failed set) when it cannot be.
bool OpenTarget(Run& run, bool resume) {
    CURLDownload* task = run.task;
    run.target.Close();
    // A file the run's claim made is empty already, and is opened as it is:
    // emptying it again would mark it on ext4 as a file rewritten in place,
    // whose every close then starts writing its data out (a tenth of a small
    // download's time). Emptied only should it hold bytes after all.
    const bool made = !resume && !run.device && task->targetClaim.Created();
    const auto mode = run.device         ? platform::OpenMode::kWriteDevice
                      : (resume || made) ? platform::OpenMode::kReadWriteExisting
                                         : platform::OpenMode::kCreateAlways;
    if (run.target.Open(task->savePath, mode)) {
        if (!made || run.target.Length() == 0 || run.target.Truncate(0)) return true;
        run.target.Close();
    }
    NoteFileFailure(task, resume ? "open" : "create");
    TraceFormat(msg::kCreateFileFailed, task->savePathText.c_str(),
                platform::LastErrorText().c_str());
    MarkFailed(task);
    return false;
}

// Reserves the new file's blocks for the whole length (its length still
// grows with the data): five ranges' writes then need no allocation on the
// way, which the file system makes under the file's lock (waiting writers
// spin there), and a full disk ends the run before any byte is written.
// The ranges have already asked for their bytes and wait for it, so that a
// rate-limited server's time runs meanwhile. Piece by piece, so that a stop
// or a failure ends it soon where reserving is slow (on tmpfs it is the
// memory itself: about 0.4 s per GiB). A file system without reservations
// just goes on. False (failed set) on a full disk.
bool ReserveBlocks(CURLDownload* task, platform::File& file, std::int64_t total) {
    for (std::int64_t at = 0; at < total; at += kReservePieceBytes) {
        if (task->stop.load() || task->failed.load()) return true;
        switch (file.Reserve(at, std::min(kReservePieceBytes, total - at))) {
            case platform::File::Reservation::kReserved:
                task->fileReserved = true;
                continue;
            case platform::File::Reservation::kNoSpace:
                NoteFileFailure(task, "reserve the blocks of", CURLE_WRITE_ERROR);
                TraceFormat(msg::kFileWriteFailed, platform::LastErrorText().c_str());
                RecordFailure(task, CURLE_WRITE_ERROR);
                // A failed reservation may have kept some of the blocks.
                file.Truncate(0);
                return false;
            default:
                return true;
        }
    }
    return true;
}

// Closes the task's blocksReady for a run that reserves, and opens it on
// every way out of the run's start, so that no worker waits for good.
class ReservationGate {
  public:
    explicit ReservationGate(CURLDownload* task) : task_(task) {}
    ~ReservationGate() { Open(); }
    ReservationGate(const ReservationGate&) = delete;
    ReservationGate& operator=(const ReservationGate&) = delete;
    void Close() {
        task_->blocksReady.Reset();
        closed_ = true;
    }
    void Open() {
        if (closed_) task_->blocksReady.Set();
        closed_ = false;
    }

  private:
    CURLDownload* task_;
    bool closed_ = false;
};

// The code of a state's mismatch (resume.cpp's words).
std::int32_t DroppedCode(const std::string& mismatch) {
    if (mismatch.empty()) return DRAVOK_DROPPED_NONE;
    if (mismatch == "URL") return DRAVOK_DROPPED_URL;
    if (mismatch == "size") return DRAVOK_DROPPED_SIZE;
    if (mismatch == "ETag") return DRAVOK_DROPPED_ETAG;
    if (mismatch == "Last-Modified") return DRAVOK_DROPPED_LAST_MODIFIED;
    if (mismatch == "target shorter than its state") return DRAVOK_DROPPED_TARGET_SHORTER;
    if (mismatch == kUnvouchedRanges) return DRAVOK_DROPPED_UNVALIDATED;
    return DRAVOK_DROPPED_NO_ANSWER;
}

// A strict resume whose start would throw away or rewrite bytes the target
// holds, without a state of the library's that found them stale: the
// reason noted (true), before anything changes.
bool RefuseStrictResume(CURLDownload* task, const StartDecision& start, const ServerView& server,
                        StateLoad load, std::int64_t existing) {
    if (start.kind == StartKind::kComplete) return false;
    if (!server.rangesAccepted) {
        TraceFormat(msg::kStrictNoRanges, task->savePathText.c_str());
        NoteRunFailure(task, DRAVOK_REASON_NO_RANGES, 0, 0,
                       "the server takes no ranges, so the bytes " + task->savePathText +
                           " holds cannot be continued; it is left as it is");
        return true;
    }
    const bool judged = load == StateLoad::kLoaded || load == StateLoad::kCorrupt;
    if (start.kind == StartKind::kFresh && !judged && existing > server.total) {
        TraceFormat(msg::kStrictTargetLonger, static_cast<long long>(existing),
                    static_cast<long long>(server.total));
        NoteRunFailure(task, DRAVOK_REASON_TARGET_LONGER, 0, 0,
                       task->savePathText + " (" + std::to_string(existing) +
                           " bytes) is longer than the file on the server (" +
                           std::to_string(server.total) + " bytes); it is left as it is");
        return true;
    }
    return false;
}

}  // namespace

bool BeginRun(Run& run, const Preparation& prep) {
    CURLDownload* task = run.task;
    switch (prep.outcome) {
        case Prepared::kReady:
            break;
        case Prepared::kStopped:
            return false;
        case Prepared::kNotReady:
        case Prepared::kNoSize:
            MarkFailed(task);
            return false;
        case Prepared::kHttpError:
            RecordFailure(task, CURLE_HTTP_RETURNED_ERROR);
            return false;
    }
    const std::int64_t total = prep.total;

    // Looked at before anything opens it: the open of a FIFO could wait.
    run.device = platform::KindOfPath(task->savePath) == platform::PathKind::kOther;
    // Nothing of the target changes before the run holds it.
    if (!run.device && !ClaimTarget(task)) {
        MarkFailed(task);
        return false;
    }

    if (!prep.probe.rangesAccepted) task->threadCount = 1;
    run.adaptive = task->adaptiveRanges.load() && !run.device;
    run.connections = run.device ? 1 : std::min(task->threadCount, kMaxRanges);
    // Never more ranges than bytes, so that no range is empty; a device
    // takes its bytes in order. What a resume may trust follows from these;
    // with the switch on, a file too small to gain from ranges is then
    // divided into one.
    const int ranges = run.device ? 1
                                  : static_cast<int>(std::min<std::int64_t>(
                                        std::min(task->threadCount, kMaxRanges), total));
    const bool small = run.adaptive && total < kOneRangeBelowBytes;
    const int freshRanges = small ? 1 : ranges;
    if (freshRanges == 1) run.adaptive = false;

    // What the target holds, and what a state file beside it vouches for. A
    // device holds nothing, and has no state beside it; a file the claim
    // just made was not there.
    const bool resume = task->useBreakpoint.load();
    std::int64_t existing = -1;
    if (resume && !run.device && !task->targetClaim.Created()) {
        existing = ExistingSize(task, &run.target);
        if (existing < 0) {
            MarkFailed(task);
            return false;
        }
        if (existing == 0 && !run.target.IsOpen()) existing = -1;
    }
    DownloadState saved;
    const StateLoad load =
        run.device ? StateLoad::kAbsent
                   : LoadState(task->savePath, task->savePathText, &saved, &run.state.place);
    if (load == StateLoad::kLoaded) DropUncheckedCounts(saved);
    ServerView server;
    server.maskedUrl = RedactUrls(task->url);
    server.total = total;
    server.rangesAccepted = prep.probe.rangesAccepted;
    server.answered = prep.answered;
    server.etag = prep.etag;
    server.lastModified = prep.lastModified;
    // A strict resume keeps what the target holds: one range continues it
    // where several fresh ones would replace it.
    const bool strict = resume && task->strictResume.load() && existing > 0;
    run.start = DecideStart(resume, strict ? 1 : ranges, server, load, saved, existing);
    run.prep = prep;
    StartDecision& start = run.start;
    const std::string stateText = task->savePathText + kStateSuffix;
    task->runStateDropped.store(load == StateLoad::kCorrupt && resume
                                    ? DRAVOK_DROPPED_DAMAGED
                                    : DroppedCode(start.mismatch));
    // The state vouches for bytes the file must still hold: a target emptied
    // or replaced since (the state copied or moved with it still matches).
    if (load == StateLoad::kLoaded && start.kind != StartKind::kFresh &&
        !CheckBlocksHold(task, run.target, saved, msg::kStateBlocksDiffer)) {
        StartAfreshInstead(start);
        task->runStateDropped.store(DRAVOK_DROPPED_TARGET_CHANGED);
    }
    if (!start.mismatch.empty()) {
        TraceFormat(msg::kStateMismatch, start.mismatch.c_str(), stateText.c_str());
    } else if (resume && load != StateLoad::kLoaded && existing > total) {
        // Not a prefix of this resource: start over.
        TraceFormat(msg::kResumeTooLong, static_cast<long long>(existing),
                    static_cast<long long>(total));
    }
    if (strict && RefuseStrictResume(task, start, server, load, existing)) {
        // The host's record names the size the target was held against.
        InfoStore(task->info.total, total);
        MarkFailed(task);
        return false;
    }
    run.state.writable = start.stateWritable && !run.device;
    run.state.state.url = server.maskedUrl;
    run.state.state.totalSize = total;
    run.state.state.etag = server.etag;
    run.state.state.lastModified = server.lastModified;
    run.state.state.keptSegments = task->keepSegments.load();

    if (start.kind == StartKind::kComplete) {
        if (start.cutTo >= 0 && (!OpenTarget(run, true) || !run.target.Truncate(start.cutTo))) {
            NoteFileFailure(task, "cut");
            TraceFormat(msg::kTruncateFailed, task->savePathText.c_str(),
                        platform::LastErrorText().c_str());
            MarkFailed(task);
            return false;
        }
        run.completeFile = true;
        return false;
    }
    if (task->stop.load()) return false;

    task->previousSum = 0;
    task->startTick.store(platform::TickCount());
    InfoStore(task->info.total, total);
    InfoStore<std::int64_t>(task->info.downloaded, 0);

    const bool keep = start.kind == StartKind::kContinue;
    run.keep = keep;
    // A state left beside a target that is about to be emptied would vouch
    // for bytes that are gone.
    if (start.removeState && !RemoveState(task->savePath, task->savePathText, &run.state.place)) {
        NoteStateUnwritable(task);
        MarkFailed(task);
        return false;
    }
    if (!OpenTarget(run, keep)) return false;
    if (keep && start.cutTo >= 0 && !run.target.Truncate(start.cutTo)) {
        NoteFileFailure(task, "cut");
        TraceFormat(msg::kTruncateFailed, task->savePathText.c_str(),
                    platform::LastErrorText().c_str());
        MarkFailed(task);
        return false;
    }
    std::vector<StateRange>& plan = run.state.state.ranges;
    if (keep) {
        plan = start.ranges;
    } else {
        const std::int64_t length = total / freshRanges;
        for (int i = 0; i < freshRanges; ++i) {
            plan.push_back(
                {i * length, i == freshRanges - 1 ? total - 1 : (i + 1) * length - 1, 0});
        }
    }
    if (!SeedCheckBlocks(run)) return false;
    std::int64_t kept = 0;
    for (const StateRange& r : plan) {
        kept += r.written;
        if (r.Whole()) run.state.wholeBytes += r.written;
    }
    // What the run continues, for the host, before its first callback.
    task->runContinuedRanges.store(keep ? static_cast<std::int32_t>(plan.size()) : 0);
    task->runKeptBytes.store(keep ? kept : 0);
    if (keep) {
        TraceFormat(msg::kStateResume, static_cast<int>(plan.size()), static_cast<long long>(kept),
                    task->savePathText.c_str());
    }
    const std::size_t open = static_cast<std::size_t>(
        std::count_if(plan.begin(), plan.end(), [](const StateRange& r) { return !r.Whole(); }));
    // With the switch on, a run of one range goes on this thread: no worker
    // of its own, and nothing to wait for but its transfer.
    run.inlineRun = task->adaptiveRanges.load() && !run.device && open == 1 && freshRanges == 1;
    // A fresh small file in that one range is written in order from its
    // first byte: it reserves no blocks (one writer takes no turns at the
    // file's lock).
    const bool quietStart = run.inlineRun && !keep && small;
    run.quietStart = quietStart;
    // No byte reaches the file before a state that vouches for it, with the
    // validator it came under: a run killed at any point leaves no byte that
    // a resume by length alone could join to a changed resource's. For any
    // other run the state is written now, before the first range starts.
    // A fresh small file's one range holds its bytes instead (its buffer
    // takes the whole file) and writes the state right before they first go
    // to the file: at the first report, or on any way out of the transfer
    // short of the whole file. The whole file in one write needs no state at
    // all; a kill inside that one write can leave a prefix without one (the
    // one moment a resume could join it to another version's rest).
    run.state.used = !run.device;
    run.state.awaitingBytes = run.state.deferred = quietStart;
    SaveRunState(task, run.state, run.ranges);

    run.reserve = !keep && !run.device && !quietStart;
    run.openRanges = open;
    // A kept run's validator is its state's; a fresh one's what the probe
    // (or the first request) found.
    const bool validated = !start.ifRange.empty();
    run.laterEtag = validated ? start.etag : server.etag;
    run.laterLastModified = validated ? start.lastModified : server.lastModified;
    return true;
}

CURLDownloadSegment* StartInlineRange(Run& run, std::unique_ptr<CURLDownloadSegment>* adopted) {
    CURLDownload* task = run.task;
    std::vector<StateRange>& plan = run.state.state.ranges;
    // The reservation comes first there (a small file's is quick); the
    // report passes run from the transfer-info callback.
    if (run.reserve && !ReserveBlocks(task, run.target, run.prep.total)) return nullptr;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const StateRange& r = plan[i];
        if (r.Whole()) continue;
        CURLDownloadSegment* seg = adopted != nullptr ? AdoptRange(run, *adopted, i)
                                                      : StartRange(run, r.first + r.written, r.last,
                                                                   r.written, i, /*launch=*/false);
        if (seg == nullptr) return nullptr;
        MonitorPass(run);
        seg->inlinePass = &InlinePass;
        seg->inlineContext = &run;
        if (run.quietStart) {
            seg->buffer.Hold();
            seg->beforeFirstWrite = &StateBeforeBytes;
        }
        seg->launchTick = platform::TickCount();
        return seg;
    }
    return nullptr;
}

namespace {

void LaunchRun(Run& run) {
    CURLDownload* task = run.task;
    std::vector<StateRange>& plan = run.state.state.ranges;
    const std::int64_t total = run.prep.total;
    const std::size_t open = run.openRanges;
    const bool reserve = run.reserve;
    if (run.inlineRun) {
        CURLDownloadSegment* seg = StartInlineRange(run, nullptr);
        if (seg == nullptr) return;
        task->rangesRunning.fetch_add(1);  // lowered as the range's last step
        SegmentThread(seg);
        return;
    }

    // With the switch on, the thread count is connections at a time, on a
    // resume too: a kept state's ranges past them wait for a connection.
    // Without it, a kept state's ranges each get a worker, whatever the
    // thread count, up to the most a run ever has at a time.
    const bool adaptive = task->adaptiveRanges.load() && !run.device;
    if (!adaptive)
        run.connections = std::max(run.connections, std::min(static_cast<int>(open), kMaxRanges));
    // With the switch on, a fresh run's first ranges ask with If-Range as
    // its later ones do: a resource replaced since the first answer then
    // answers them with the whole file, refused, instead of bytes of
    // another version beside those of the first.
    if (adaptive && !run.keep) run.ranged = true;
    ReservationGate gate(task);
    if (reserve) gate.Close();
    // At most one transfer per connection: the ranges past those wait for
    // the monitor to start them as connections free up (a kept state of a
    // split run can hold more ranges than connections).
    int launched = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const StateRange& r = plan[i];
        if (r.Whole()) continue;
        const bool launch = launched < run.connections;
        if (StartRange(run, r.first + r.written, r.last, r.written, i, launch) == nullptr) break;
        launched += launch ? 1 : 0;
    }
    run.ranged = true;
    if (reserve) ReserveBlocks(task, run.target, total);
}

void RunDownload(Run& run) {
    CURLDownload* task = run.task;
    task->fileReserved = false;
    Preparation prep;
    bool targetThere = false;
    if (FirstGetFits(task, &targetThere)) {
        switch (RunFirstGet(run, targetThere, &prep)) {
            case FirstGot::kProbeInstead:
                prep =
                    FinishPreparation(task, GetRedirectUrl(task->url, &task->stop, task), nullptr);
                break;
            case FirstGot::kPrepared:
                break;
            case FirstGot::kBegun:
                LaunchRun(run);
                return;
            case FirstGot::kOver:
                return;
        }
    } else {
        prep = PrepareDownload(task);
    }
    if (!BeginRun(run, prep)) return;
    LaunchRun(run);
}

// Waits for every worker that was started, on every path of a run.
void AwaitWorkers(Run& run) {
    WaitSegments(run);
    // Every worker has set its done flag; joining them orders all their
    // writes to the records before the completion reads them, and no worker
    // touches the task after this.
    for (const auto& seg : run.ranges) seg->thread.Join();
}

void DownloadMTR(void* argument) {
    auto* task = static_cast<CURLDownload*>(argument);
    tlsControlledTask = task;
    {
        Run run(task);
        try {
            RunDownload(run);
        } catch (const std::bad_alloc&) {
            NoteRunFailure(task, DRAVOK_REASON_OUT_OF_MEMORY, 0, 0, "out of memory");
            MarkFailed(task);
        }
        AwaitWorkers(run);
        // A file the claim made for a run that ended before it opened the
        // target goes again.
        if (!run.target.IsOpen()) task->targetClaim.ReleaseAndRemoveCreated(task->savePath);
        // The last step that touches the task: after it, a host may close it.
        EndDownload(task, run.ranges, run.target, run.completeFile, run.state);
    }
    tlsControlledTask = nullptr;
}

}  // namespace

namespace {

// The record's range, from `start` to `end`, and its own handle on the
// target, positioned at start; false (traced, failed set) when the file
// could not be opened.
bool FillRange(Run& run, CURLDownloadSegment* seg, std::int64_t start, std::int64_t end,
               std::int64_t alreadyReceived, std::size_t stateIndex) {
    CURLDownload* task = run.task;
    seg->task = task;
    seg->rangeStart = start;
    seg->rangeEnd.store(end);
    seg->askedEnd = end;
    seg->runTotal = run.prep.total;
    seg->received.store(alreadyReceived);
    seg->claim.store(start);
    seg->stateIndex = stateIndex;
    seg->keptBefore = alreadyReceived;
    if (stateIndex != CURLDownloadSegment::kNoStateRange) {
        const StateRange& planned = run.state.state.ranges[stateIndex];
        seg->checkLength = CheckBlockLength(planned.Length());
        seg->checkHash = planned.checked ? planned.check : run.checkSeeds[stateIndex];
        if (planned.checked) seg->checkReady.store(true);
    }
    auto abandon = [task](const char* line) {
        NoteFileFailure(task, line == msg::kSeekFailed ? "seek in" : "open");
        TraceFormat(line, task->savePathText.c_str(), platform::LastErrorText().c_str());
        MarkFailed(task);
        return false;
    };
    const auto mode =
        run.device ? platform::OpenMode::kWriteDevice : platform::OpenMode::kReadWriteExisting;
    if (!seg->file.Open(task->savePath, mode)) return abandon(msg::kCreateFileFailed);
    if (!run.device && !seg->file.Seek(start)) return abandon(msg::kSeekFailed);
    return true;
}

// A record for bytes start to end, added to the run's set; stateIndex is
// the state range it continues (kNoStateRange: none yet).
CURLDownloadSegment* PrepareRange(Run& run, std::int64_t start, std::int64_t end,
                                  std::int64_t alreadyReceived, std::size_t stateIndex) {
    CURLDownload* task = run.task;
    const StartDecision& decision = run.start;
    std::unique_ptr<CURLDownloadSegment> seg(new (std::nothrow) CURLDownloadSegment);
    if (!seg) {
        NoteRunFailure(task, DRAVOK_REASON_OUT_OF_MEMORY, 0, 0, "no memory for a range");
        MarkFailed(task);
        return nullptr;
    }
    seg->easy.reset(curl::TakeHandle());
    if (!seg->easy) {
        TraceLine(msg::kEasyInitFailed);
        NoteRunFailure(task, DRAVOK_REASON_OUT_OF_MEMORY, CURLE_OUT_OF_MEMORY, 0,
                       "libcurl could not make a transfer handle");
        MarkFailed(task);
        return nullptr;
    }
    if (!FillRange(run, seg.get(), start, end, alreadyReceived, stateIndex)) return nullptr;
    seg->rangeText =
        Format("%lld-%lld", static_cast<long long>(start), static_cast<long long>(end));
    SetSegmentOptions(seg.get(), run.prep.address);
    seg->madeLater = run.ranged;
    const std::string ifRange =
        run.ranged ? IfRangeValidator(run.laterEtag, run.laterLastModified) : decision.ifRange;
    if (!ifRange.empty()) {
        // Every range of a run that keeps bytes asks with If-Range, and every
        // range made once a run runs (Run::ranged): a changed resource then
        // answers with the whole file, which the sink refuses, instead of a
        // range of the new version beside the old one's bytes.
        const std::string line = "If-Range: " + ifRange;
        seg->requestHeaders.reset(curl::SlistAppend(nullptr, line.c_str()));
        if (!seg->requestHeaders) {
            TraceLine(msg::kHeaderListFailed);
            NoteRunFailure(task, DRAVOK_REASON_OUT_OF_MEMORY, 0, 0,
                           "no memory for the header list");
            MarkFailed(task);
            return nullptr;
        }
        seg->ifRangeSent = true;
        seg->keptEtag = run.ranged ? run.laterEtag : decision.etag;
        seg->keptLastModified = run.ranged ? run.laterLastModified : decision.lastModified;
    }
    if (!AppendTaskHeaders(&seg->requestHeaders, task, run.prep.address)) {
        MarkFailed(task);
        return nullptr;
    }
    if (seg->requestHeaders) {
        curl::EasySetopt(seg->easy.get(), CURLOPT_HTTPHEADER, seg->requestHeaders.get());
    }
    CURLDownloadSegment* record = seg.get();
    if (!run.ranges.Add(std::move(seg))) {
        NoteRunFailure(task, DRAVOK_REASON_OUT_OF_MEMORY, 0, 0, "no memory for a range");
        MarkFailed(task);
        return nullptr;
    }
    return record;
}

}  // namespace

CURLDownloadSegment* StartRange(Run& run, std::int64_t start, std::int64_t end,
                                std::int64_t alreadyReceived, std::size_t stateIndex, bool launch) {
    CURLDownloadSegment* record = PrepareRange(run, start, end, alreadyReceived, stateIndex);
    if (record == nullptr) return nullptr;
    if (launch && !LaunchRange(run, record)) return nullptr;
    return record;
}

CURLDownloadSegment* AdoptRange(Run& run, std::unique_ptr<CURLDownloadSegment>& record,
                                std::size_t stateIndex) {
    CURLDownloadSegment* seg = record.get();
    const StateRange& r = run.state.state.ranges[stateIndex];
    if (!run.ranges.MakeRoom()) {
        NoteRunFailure(run.task, DRAVOK_REASON_OUT_OF_MEMORY, 0, 0, "no memory for a range");
        MarkFailed(run.task);
        return nullptr;
    }
    if (!FillRange(run, seg, r.first + r.written, r.last, r.written, stateIndex)) return nullptr;
    seg->rangeText = Format("%lld-%lld", static_cast<long long>(r.first + r.written),
                            static_cast<long long>(r.last));
    run.ranges.Add(std::move(record));  // room was made
    return seg;
}

std::unique_ptr<CURLDownloadSegment> PrepareFirstGet(CURLDownload* task) {
    std::unique_ptr<CURLDownloadSegment> seg(new (std::nothrow) CURLDownloadSegment);
    if (!seg) return nullptr;
    seg->task = task;
    seg->easy.reset(curl::TakeHandle());
    if (!seg->easy) return nullptr;
    // The whole file from its first byte: a 206 tells the size and that
    // ranges are served, a 200 the size alone.
    seg->rangeText = "0-";
    if (!AppendProbeHeaders(&seg->requestHeaders, task, task->url)) return nullptr;
    SetSegmentOptions(seg.get(), task->url);
    CURL* h = seg->easy.get();
    // As the probe would: its redirect limit, and its time to connect, so
    // that a host that does not answer fails as soon as it does today.
    curl::EasySetopt(h, CURLOPT_MAXREDIRS, Limits().maxRedirects);
    curl::EasySetopt(h, CURLOPT_CONNECTTIMEOUT, kProbeConnectSeconds);
    if (seg->requestHeaders) curl::EasySetopt(h, CURLOPT_HTTPHEADER, seg->requestHeaders.get());
    return seg;
}

CURLDownloadSegment* StartRace(Run& run, CURLDownloadSegment* raced, std::int64_t from) {
    const std::int64_t end = raced->rangeEnd.load();
    CURLDownloadSegment* racer =
        PrepareRange(run, from, end, 0, CURLDownloadSegment::kNoStateRange);
    if (racer == nullptr) return nullptr;
    racer->raceOf = raced;
    racer->raceFrom = from;
    raced->racer = racer;
    TraceFormat(msg::kRaceStart, static_cast<long long>(raced->rangeStart),
                static_cast<long long>(end), static_cast<long long>(from),
                static_cast<long long>(end));
    if (!LaunchRange(run, racer)) return nullptr;
    return racer;
}

bool LaunchRange(Run& run, CURLDownloadSegment* record) {
    record->launchTick = platform::TickCount();
    record->launchReceived = record->received.load();
    // The worker lowers it as its last step.
    run.task->rangesRunning.fetch_add(1);
    if (record->thread.Start(&SegmentThread, record)) return true;
    run.task->rangesRunning.fetch_sub(1);
    TraceLine(msg::kWorkerStartFailed);
    NoteRunFailure(run.task, DRAVOK_REASON_NOT_STARTED, 0, 0,
                   "a range's thread could not be started");
    MarkFailed(run.task);
    // Never started: nothing will end it but this.
    record->done.store(true);
    return false;
}

bool RangeSet::Add(std::unique_ptr<CURLDownloadSegment> record) {
    try {
        records_.push_back(std::move(record));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool RangeSet::MakeRoom() {
    try {
        records_.reserve(records_.size() + 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void RangeSet::Clear() {
    records_.clear();
}

bool OnControllerOf(const CURLDownload* task) {
    return task != nullptr && tlsControlledTask == task;
}

}  // namespace dravok

extern "C" DRAVOK_API int DRAVOK_CALL CURLDownload_GetRunInfo(CURLDownload* task,
                                                              CURLDownloadRunInfo* out) {
    if (task == nullptr || out == nullptr) return 0;
    CURLDownloadRunInfo info{};
    info.keptBytes = task->runKeptBytes.load();
    info.continuedRanges = task->runContinuedRanges.load();
    info.stateDropped = task->runStateDropped.load();
    info.rangesRunning = task->rangesRunning.load();
    info.serverRanges = task->runServerRanges.load();
    *out = info;
    return 1;
}

extern "C" DRAVOK_API int DRAVOK_CALL CURLDownload_StartDownloadMTR(CURLDownload* task) {
    using namespace dravok;
    if (task == nullptr) return 0;
    // A start from the run's own callback would put two controllers on one
    // task, the old one clearing `running` under the new.
    if (OnControllerOf(task)) {
        TraceLine(msg::kStartOnOwnThread);
        RefuseRun(task, "a run cannot start from its own progress callback");
        return 0;
    }
    // One download of a task at a time, of either kind: the running one
    // keeps everything it has.
    bool idle = false;
    if (!task->running.compare_exchange_strong(idle, true)) {
        TraceLine(msg::kDownloadAlreadyRunning);
        RefuseRun(task, "a download of this task is already running");
        return 0;
    }
    BeginRunOutcome(task);
    // The run is reset and marked running here, on the host's thread, so that
    // a stop or a close that follows at once reaches the run it started, not
    // a controller that has yet to be scheduled.
    if (task->controllerThread != nullptr) {
        platform::CloseThread(task->controllerThread);
        task->controllerThread = nullptr;
    }
    task->stop.store(false);
    task->failed.store(false);
    task->halt.Reset();
    task->wake.Reset();
    task->runKeptBytes.store(0);
    task->runContinuedRanges.store(0);
    task->runStateDropped.store(DRAVOK_DROPPED_NONE);
    task->controllerThread = platform::StartThread(&DownloadMTR, task);
    if (task->controllerThread == nullptr) {
        TraceLine(msg::kControllerStartFailed);
        RefuseRun(task, "the download's thread could not be started");
        task->running.store(false);
        return 0;
    }
    return 1;
}

// SegmentThread and its callbacks: one byte range fetched on a thread of
// its own into the target file at the range's offset.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "download/header_text.h"
#include "download/run_outcome.h"
#include "download/segment.h"
#include "frame/binding.h"
#include "frame/messages.h"
#include "frame/redact.h"
#include "frame/trace.h"
#include "platform/platform.h"
#include "transfer/error_detail.h"

namespace dravok {
namespace {

constexpr int kEmptyRetries = 3;
constexpr std::int64_t kRetryPauseMs = 2000;
constexpr long kStatusOk = 200;
constexpr long kStatusPartialContent = 206;
constexpr std::int64_t kReadyWaitMs = 100;

// Reads a decimal number at the front of s; false when there is none.
bool TakeNumber(std::string_view& s, std::int64_t& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc() || out < 0) return false;
    s.remove_prefix(static_cast<std::size_t>(end - s.data()));
    return true;
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*").
void ParseContentRange(std::string_view value, CURLDownloadSegment* seg) {
    value = TrimLeft(value);
    constexpr std::string_view kUnit = "bytes";
    if (!StartsWithNoCase(value, kUnit)) return;
    value = TrimLeft(value.substr(kUnit.size()));
    std::int64_t first = 0, last = 0, total = -1;
    if (!TakeNumber(value, first) || value.empty() || value.front() != '-') return;
    value.remove_prefix(1);
    if (!TakeNumber(value, last) || value.empty() || value.front() != '/') return;
    value.remove_prefix(1);
    if (value.empty() || value.front() != '*') {
        if (!TakeNumber(value, total)) return;
    }
    seg->contentRangeSeen = true;
    seg->contentFirst = first;
    seg->contentLast = last;
    seg->contentTotal = total;
}

// Whether the response now arriving carries this range and nothing else.
bool ResponseIsRange(CURLDownloadSegment* seg, long code) {
    const std::int64_t total = seg->runTotal;
    // Against what the request asked for: a cut may have lowered the end since.
    if (code == kStatusOk) return seg->rangeStart == 0 && seg->askedEnd == total - 1;
    if (code != kStatusPartialContent || !seg->contentRangeSeen) return false;
    return seg->contentFirst == seg->rangeStart && seg->contentLast == seg->askedEnd &&
           (seg->contentTotal < 0 || seg->contentTotal == total);
}

// Whether a whole-file answer to If-Range names another version than the
// one the kept bytes came from: a validator they rest on, sent back
// different. One the answer leaves out proves nothing; the next resume holds
// the state against the probe again.
bool AnswerIsAnotherVersion(const CURLDownloadSegment* seg) {
    auto differs = [](const std::string& kept, const std::string& now) {
        return !kept.empty() && !now.empty() && kept != now;
    };
    return differs(seg->keptEtag, seg->answerEtag) ||
           differs(seg->keptLastModified, seg->answerLastModified);
}

// Keeps a validator of the answer now arriving.
void NoteValidator(std::string_view value, std::string* into) {
    try {
        into->assign(Trim(value));
    } catch (const std::bad_alloc&) {
        // Unknown, so taken as another version's. Filled, not copied (see
        // the Content-Encoding case).
        into->assign(1, '?');
    }
}

// Marks the answer refused, with why in the run's words.
void Refuse(CURLDownloadSegment* seg, int reason, std::string text) {
    seg->refused = true;
    seg->refusalReason = reason;
    try {
        seg->refusalText = std::move(text);
    } catch (const std::bad_alloc&) {
        seg->refusalText.clear();
    }
}

bool Halted(const CURLDownload* task) {
    return task->stop.load() || task->failed.load();
}

// The pause before retrying an empty answer, cut short by a stop or a
// failure elsewhere, after which a retry would only be thrown away.
bool PauseBeforeRetry(CURLDownload* task) {
    if (Halted(task)) return false;
    task->halt.WaitMs(kRetryPauseMs);
    return !Halted(task);
}

// What the range's transfers come to, in the codes the task records.
CURLcode Outcome(const CURLDownloadSegment* seg, CURLcode rc) {
    if (seg->refused) return CURLE_RANGE_ERROR;
    // Before the cut-off rule: a range that got all its bytes may still have
    // failed to write the last of them.
    if (seg->writeFailed) return CURLE_WRITE_ERROR;
    // The sink ends a transfer that brings more than the range (or than a
    // cut left it), and the transfer-info callback one cut where it stood:
    // complete.
    if (seg->full && (rc == CURLE_WRITE_ERROR || rc == CURLE_OK || rc == CURLE_ABORTED_BY_CALLBACK))
        return CURLE_OK;
    // A stop or failure that reached the transfer through the progress
    // callback reads as one that came through the sink.
    if (rc == CURLE_ABORTED_BY_CALLBACK) return CURLE_WRITE_ERROR;
    return rc;
}

// The first byte past what the sink has taken.
std::int64_t Taken(const CURLDownloadSegment* seg) {
    return seg->rangeStart + seg->written + static_cast<std::int64_t>(seg->buffer.Held());
}

// Why the range failed, as the run's outcome tells it: the range's own
// account where it has one, else libcurl's.
void NoteRangeFailure(CURLDownloadSegment* seg, CURLcode rc, CURLcode outcome,
                      const ErrorDetail& detail) {
    CURLDownload* task = seg->task;
    long status = 0;
    if (curl::EasyGetinfo(seg->easy.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
    const long long first = seg->rangeStart, last = seg->askedEnd;
    if (seg->resourceChanged) {
        NoteRunFailure(task, DRAVOK_REASON_RESOURCE_CHANGED, outcome, status,
                       "the file on the server changed since the kept bytes were fetched");
    } else if (seg->refused && seg->refusalReason != 0) {
        NoteRunFailure(task, seg->refusalReason, outcome, status, seg->refusalText);
    } else if (seg->refused) {
        NoteRunFailure(task, DRAVOK_REASON_RANGE_REFUSED, outcome, status,
                       Format("the answer to the range %lld-%lld (HTTP status %d) is not that "
                              "range",
                              first, last, static_cast<int>(status)));
    } else if (seg->writeFailed) {
        NoteRunFailure(task, DRAVOK_REASON_LOCAL_FILE, outcome, status,
                       "could not write " + task->savePathText + ": " + seg->writeError);
    } else {
        // libcurl's words are of its own code, not of one the range settled on.
        NoteRunCurlFailure(task, outcome, status, outcome == rc ? detail.Text() : std::string());
    }
}

// The raced sink's side of the race's word (segment.h): how much of `take`
// bytes past what it has taken is still its own. While the word is open it
// claims them; once a racer closed it, only what lies before the close,
// and its end comes down to there.
std::size_t Claim(CURLDownloadSegment* seg, std::size_t take) {
    std::int64_t v = seg->claim.load();
    while (!CURLDownloadSegment::ClaimClosed(v)) {
        if (take == 0) return 0;
        if (seg->claim.compare_exchange_weak(v, v + static_cast<std::int64_t>(take))) return take;
    }
    const std::int64_t at = CURLDownloadSegment::ClosedAt(v);
    if (at - 1 < seg->rangeEnd.load()) {
        seg->rangeEnd.store(at - 1);
        seg->wasCut = true;
    }
    const std::int64_t own = std::max<std::int64_t>(at - Taken(seg), 0);
    return static_cast<std::size_t>(std::min<std::int64_t>(own, static_cast<std::int64_t>(take)));
}

// A racer whose raced range has claimed past the racer's end: the raced
// copy came first.
bool RaceLost(const CURLDownloadSegment* racer) {
    const std::int64_t v = racer->raceOf->claim.load();
    return !CURLDownloadSegment::ClaimClosed(v) && v > racer->askedEnd;
}

// A racer's sink: its bytes go to memory; the transfer ends once the raced
// range has them all itself.
std::size_t RaceWrite(CURLDownloadSegment* seg, const char* data, std::size_t n) {
    if (RaceLost(seg)) return 0;
    const std::int64_t room = seg->askedEnd + 1 - seg->raceFrom - seg->raceHeld;
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::int64_t>(room, static_cast<std::int64_t>(n)));
    std::copy(data, data + take, seg->raceBytes.get() + seg->raceHeld);
    seg->raceHeld += static_cast<std::int64_t>(take);
    if (take < n) {
        seg->full = true;
        return 0;
    }
    return n;
}

// A racer holding all its bytes closes the raced range's word: true with
// the close's L, false when the raced range took them all first.
bool WinRace(CURLDownloadSegment* seg, std::int64_t* at) {
    std::atomic<std::int64_t>& word = seg->raceOf->claim;
    std::int64_t v = word.load();
    while (!CURLDownloadSegment::ClaimClosed(v) && v <= seg->askedEnd) {
        const std::int64_t from = std::max(v, seg->raceFrom);
        if (word.compare_exchange_weak(v, CURLDownloadSegment::CutAnswer(from))) {
            *at = from;
            return true;
        }
    }
    return false;
}

// The end of a racer's transfer: the winner writes [L, end] from memory as
// a range of its own from L; a loser's length becomes 0.
void SettleRacer(CURLDownloadSegment* seg) {
    CURLDownload* task = seg->task;
    const long long first = seg->raceOf->rangeStart, last = seg->askedEnd;
    std::int64_t at = -1;
    const bool whole = seg->raceHeld == seg->askedEnd + 1 - seg->raceFrom;
    if (whole && !Halted(task) && WinRace(seg, &at)) {
        seg->raceWonAt = at;
        seg->rangeStart = at;
        seg->checkLength = CheckBlockLength(seg->askedEnd + 1 - at);
        seg->checkHash = kCheckHashStart;
        TraceFormat(msg::kRaceWon, first, last, static_cast<long long>(at));
        if (!seg->file.Seek(at)) {
            seg->writeFailed = true;
            try {
                seg->writeError = platform::LastErrorText();
            } catch (const std::bad_alloc&) {
                seg->writeError.clear();
            }
            return;
        }
        SegmentFileWrite(seg, seg->raceBytes.get() + (at - seg->raceFrom),
                         static_cast<std::size_t>(seg->askedEnd + 1 - at));
        return;
    }
    seg->rangeEnd.store(seg->rangeStart - 1);
    TraceFormat(msg::kRaceLost, first, last, static_cast<long long>(seg->raceHeld));
}

// Whether the header block that just ended is the final answer's, as its
// first request takes it at its end: not an interim 1xx, not a redirect that
// libcurl follows, and not an error status (libcurl fails the transfer on
// it, after which its code says so).
bool FinalHeaders(CURLDownloadSegment* seg) {
    long code = 0;
    if (curl::EasyGetinfo(seg->easy.get(), CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return false;
    if (code < 200 || code >= 400) return false;
    return code < 300 || !seg->locationSeen;
}

// The first request's answer, taken once (segment.h).
bool TakeFirstAnswer(CURLDownloadSegment* seg, CURLcode rc, bool body) {
    auto* answer = std::exchange(seg->firstAnswer, nullptr);
    const bool range = answer(seg, rc, body);
    seg->firstHeaders = nullptr;
    seg->firstEnded = !range;
    return range;
}

// One transfer of the range; what it left in the buffer is written before
// anything looks at the range's counts.
CURLcode PerformOnce(CURLDownloadSegment* seg) {
    CURLcode rc = curl::EasyPerform(seg->easy.get());
    if (!seg->buffer.Flush(platform::TickCount())) rc = CURLE_WRITE_ERROR;
    return rc;
}

// A worker's last steps, after which the controller owns the record. A
// first request that ended as no range has no monitor to wake: a wake left
// set would bring the run's first report (and state) forward.
void EndWorker(CURLDownloadSegment* seg, ErrorDetail& detail, int id) {
    CURLDownload* task = seg->task;
    // A first request that ended as no range was never counted, nor traced,
    // as one (first_get.cpp).
    if (!seg->firstEnded) {
        TraceFormat(msg::kWorkerExit, id, static_cast<long long>(seg->rangeStart),
                    static_cast<long long>(seg->rangeEnd.load()),
                    static_cast<long long>(seg->received.load()), task->savePathText.c_str());
    }
    detail.Detach();
    // The connection goes now, not with the record: the run may wait on
    // other ranges for a long while.
    seg->easy.reset();
    if (!seg->firstEnded) task->rangesRunning.fetch_sub(1);
    seg->done.store(true);
    if (!seg->firstEnded) task->wake.Set();
}

// A racer's transfer: a copy of bytes the raced range fetches as well, so
// that its failure is no failure of the run; only a write of its bytes
// once it won is.
void RaceThread(CURLDownloadSegment* seg, ErrorDetail& detail, int id) {
    const std::int64_t length = seg->askedEnd + 1 - seg->raceFrom;
    seg->raceBytes.reset(new (std::nothrow) char[static_cast<std::size_t>(length)]);
    if (seg->raceBytes) curl::EasyPerform(seg->easy.get());
    SettleRacer(seg);
    seg->raceBytes.reset();
    if (seg->writeFailed) {
        NoteRangeFailure(seg, CURLE_WRITE_ERROR, CURLE_WRITE_ERROR, detail);
        if (RecordFailure(seg->task, CURLE_WRITE_ERROR)) {
            TraceFormat(msg::kWorkerFailed, static_cast<int>(CURLE_WRITE_ERROR),
                        curl::EasyStrerror(CURLE_WRITE_ERROR));
        }
    }
    EndWorker(seg, detail, id);
}

}  // namespace

void AnswerCut(CURLDownloadSegment* seg, std::int64_t taken) {
    std::int64_t asked = seg->cut.load();
    if (!CURLDownloadSegment::CutAsked(asked)) return;
    const std::int64_t end = seg->rangeEnd.load();
    const std::int64_t at = std::max(asked, taken);
    std::int64_t answer = CURLDownloadSegment::kCutNone;
    if (at <= end && at > seg->rangeStart) {
        seg->rangeEnd.store(at - 1);
        seg->wasCut = true;
        answer = CURLDownloadSegment::CutAnswer(at);
    }
    // Only this thread moves the word away from an open request.
    seg->cut.store(answer);
    if (answer != CURLDownloadSegment::kCutNone) seg->task->wake.Set();
}

bool SegmentFileWrite(void* record, const char* data, std::size_t n) {
    auto* seg = static_cast<CURLDownloadSegment*>(record);
    if (seg->beforeFirstWrite != nullptr) {
        auto* first = seg->beforeFirstWrite;
        seg->beforeFirstWrite = nullptr;
        first(seg->inlineContext,
              seg->written == 0 && static_cast<std::int64_t>(n) == seg->Length());
    }
    if (!seg->file.Write(data, n)) {
        seg->writeFailed = true;
        try {
            seg->writeError = platform::LastErrorText();
        } catch (const std::bad_alloc&) {
            seg->writeError.clear();
        }
        TraceFormat(msg::kFileWriteFailed, seg->writeError.c_str());
        return false;
    }
    // The hash of the check block, final before the count covering it shows.
    const std::int64_t at = seg->keptBefore + seg->written;
    if (at < seg->checkLength) {
        const std::int64_t part =
            std::min<std::int64_t>(seg->checkLength - at, static_cast<std::int64_t>(n));
        seg->checkHash = CheckHashAdd(seg->checkHash, data, static_cast<std::size_t>(part));
        if (at + part == seg->checkLength) seg->checkReady.store(true, std::memory_order_release);
    }
    seg->written += static_cast<std::int64_t>(n);
    seg->onDisk.store(seg->written);
    seg->received.fetch_add(static_cast<std::int64_t>(n));
    return true;
}

std::size_t SegmentHeader(char* data, std::size_t size, std::size_t count, void* record) {
    std::size_t n = size * count;
    auto* seg = static_cast<CURLDownloadSegment*>(record);
    std::string_view line(data, n);
    if (seg->firstHeaders != nullptr) {
        try {
            seg->firstHeaders->append(line);
        } catch (const std::bad_alloc&) {
            return 0;
        }
    }
    if (StartsWithNoCase(line, "http/")) {
        // A new response (after a redirect, or a retry) starts afresh.
        seg->contentRangeSeen = false;
        seg->contentLength = -1;
        seg->contentEncoding.clear();
        seg->answerEtag.clear();
        seg->answerLastModified.clear();
        seg->responseChecked = false;
        seg->locationSeen = false;
    } else if (constexpr std::string_view kName = "etag:"; StartsWithNoCase(line, kName)) {
        NoteValidator(line.substr(kName.size()), &seg->answerEtag);
    } else if (constexpr std::string_view kName = "last-modified:"; StartsWithNoCase(line, kName)) {
        NoteValidator(line.substr(kName.size()), &seg->answerLastModified);
    } else if (constexpr std::string_view kName = "content-range:"; StartsWithNoCase(line, kName)) {
        ParseContentRange(line.substr(kName.size()), seg);
    } else if (constexpr std::string_view kName = "content-length:";
               StartsWithNoCase(line, kName)) {
        std::string_view value = Trim(line.substr(kName.size()));
        std::int64_t length = -1;
        if (!TakeNumber(value, length) || !value.empty()) length = -2;  // unreadable
        seg->contentLength = length;
    } else if (constexpr std::string_view kName = "content-encoding:";
               StartsWithNoCase(line, kName)) {
        try {
            seg->contentEncoding.assign(Trim(line.substr(kName.size())));
        } catch (const std::bad_alloc&) {
            // Unknown, so refused. Filled, not copied: GCC 12 at -O3 reports a
            // false -Wrestrict for a copy of a literal here.
            seg->contentEncoding.assign(1, '?');
        }
    } else if (StartsWithNoCase(line, "location:")) {
        seg->locationSeen = true;
    } else if (seg->firstAnswer != nullptr && Trim(line).empty() && FinalHeaders(seg) &&
               !TakeFirstAnswer(seg, CURLE_OK, true)) {
        return 0;
    }
    return n;
}

std::size_t SegmentWrite(char* data, std::size_t size, std::size_t count, void* record) {
    std::size_t n = size * count;
    auto* seg = static_cast<CURLDownloadSegment*>(record);
    CURLDownload* task = seg->task;
    if (Halted(task) || n == 0) return 0;
    if (seg->firstAnswer != nullptr && !TakeFirstAnswer(seg, CURLE_OK, true)) return 0;

    if (!seg->responseChecked) {
        seg->responseChecked = true;
        long code = 0;
        curl::EasyGetinfo(seg->easy.get(), CURLINFO_RESPONSE_CODE, &code);
        if (!ResponseIsRange(seg, code)) {
            Refuse(seg, DRAVOK_REASON_RANGE_REFUSED,
                   Format("the answer to the range %lld-%lld (HTTP status %d) is not that range",
                          static_cast<long long>(seg->rangeStart),
                          static_cast<long long>(seg->askedEnd), static_cast<int>(code)));
            // If-Range gets the whole file when the resource changed, or
            // from a server that serves no ranges: the validators tell which.
            if (code == 200 && seg->ifRangeSent) seg->resourceChanged = AnswerIsAnotherVersion(seg);
            std::string given =
                seg->contentRangeSeen
                    ? Format("%lld-%lld/%lld", static_cast<long long>(seg->contentFirst),
                             static_cast<long long>(seg->contentLast),
                             static_cast<long long>(seg->contentTotal))
                    : std::string("-");
            TraceFormat(msg::kRangeRefused, static_cast<long long>(seg->rangeStart),
                        static_cast<long long>(seg->askedEnd), static_cast<int>(code),
                        given.c_str());
            return 0;
        }
        // Encoded bytes are not the file's bytes, and a body of another
        // length is not this range, whatever its Content-Range says.
        if (!seg->contentEncoding.empty() && !EqualsNoCase(seg->contentEncoding, "identity")) {
            Refuse(seg, DRAVOK_REASON_RANGE_REFUSED,
                   "the answer to the range is encoded (" + seg->contentEncoding +
                       "): its bytes are not the file's");
            TraceFormat(msg::kRangeEncoded, static_cast<long long>(seg->rangeStart),
                        static_cast<long long>(seg->askedEnd), seg->contentEncoding.c_str());
            return 0;
        }
        if (seg->contentLength != -1 && seg->contentLength != seg->AskedLength()) {
            // The whole file's size, or the range's, as the user knows it.
            const bool whole = seg->rangeStart == 0 && seg->askedEnd == seg->runTotal - 1;
            Refuse(seg, DRAVOK_REASON_ANSWER_LENGTH,
                   whole ? Format("the server answered with %lld bytes where the file's size "
                                  "gives %lld",
                                  static_cast<long long>(seg->contentLength),
                                  static_cast<long long>(seg->AskedLength()))
                         : Format("the server answered the range %lld-%lld with %lld bytes "
                                  "where its length is %lld",
                                  static_cast<long long>(seg->rangeStart),
                                  static_cast<long long>(seg->askedEnd),
                                  static_cast<long long>(seg->contentLength),
                                  static_cast<long long>(seg->AskedLength())));
            TraceFormat(msg::kRangeLengthWrong, static_cast<long long>(seg->rangeStart),
                        static_cast<long long>(seg->askedEnd),
                        static_cast<long long>(seg->contentLength),
                        static_cast<long long>(seg->AskedLength()));
            return 0;
        }
    }

    if (!seg->blocksReady) {
        // The controller may still be reserving the file's blocks: the data
        // waits in the socket meanwhile, where a write would only queue for
        // the file's lock behind the reservation. A stop or a failure ends
        // the reservation, and the wait also looks for them itself.
        while (!task->blocksReady.WaitMs(kReadyWaitMs)) {
            if (Halted(task)) return 0;
        }
        seg->blocksReady = true;
        if (Halted(task)) return 0;
    }

    if (seg->raceOf != nullptr) return RaceWrite(seg, data, n);
    AnswerCut(seg, Taken(seg));
    const std::int64_t room = seg->rangeEnd.load() + 1 - Taken(seg);
    if (room <= 0) {
        seg->full = true;
        return 0;
    }
    std::size_t take =
        static_cast<std::size_t>(std::min<std::int64_t>(room, static_cast<std::int64_t>(n)));
    // Under a speed limit the range holds its bytes back until they are due:
    // the socket fills and the server's sending slows to the limit.
    if (!AwaitPace(task, take)) return 0;
    // What a racer has not taken over.
    take = Claim(seg, take);
    if (take > 0 && !seg->buffer.Add(data, take, platform::TickCount())) return 0;
    if (take < n) {
        seg->full = true;
        return 0;
    }
    return n;
}

int SegmentProgress(void* record, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // Called after every read and about once a second even while nothing
    // arrives: a slow range's bytes reach the file, and a stop or a failure
    // also reaches a range whose server went silent.
    auto* seg = static_cast<CURLDownloadSegment*>(record);
    if (!seg->buffer.AfterRead(platform::TickCount())) return 1;
    if (seg->inlinePass != nullptr) seg->inlinePass(seg->inlineContext);
    // The pass may have written what the range held.
    if (seg->writeFailed || Halted(seg->task)) return 1;
    // A first request with no answer yet, past the probe's time.
    if (seg->firstAnswer != nullptr && platform::TickCount() >= seg->firstDeadlineTick) return 1;
    // The copy of a race that lost ends now: a racer once the raced range has
    // its bytes, the raced range once a racer has closed its word.
    if (seg->raceOf != nullptr) return RaceLost(seg) ? 1 : 0;
    Claim(seg, 0);
    // A cut answered here may leave nothing more to take: the request ends
    // now, not at the next block (a slow server's may be long in coming).
    AnswerCut(seg, Taken(seg));
    if (seg->wasCut && Taken(seg) > seg->rangeEnd.load()) {
        seg->full = true;
        return 1;
    }
    return 0;
}

void TraceWorkerEnter(const CURLDownload* task) {
    if (!TraceWanted()) return;
    TraceFormat(msg::kWorkerEnter, platform::CurrentThreadId(),
                RedactUrls(task->effectiveUrl).c_str(), task->savePathText.c_str());
}

void SegmentThread(void* record) {
    auto* seg = static_cast<CURLDownloadSegment*>(record);
    CURLDownload* task = seg->task;
    const int id = platform::CurrentThreadId();
    // The run's first request stands for the probe: it is traced as a range
    // once it becomes one.
    if (seg->firstAnswer == nullptr) TraceWorkerEnter(task);

    ErrorDetail detail(seg->easy.get());
    if (seg->raceOf != nullptr) {
        RaceThread(seg, detail, id);
        return;
    }
    // Without the storage each block is written as it comes.
    seg->buffer.Reserve(RangeBuffer::kDefaultCapacity);
    CURLcode rc = PerformOnce(seg);
    // A first request that ended before any body block was taken answers now.
    if (seg->firstAnswer != nullptr) TakeFirstAnswer(seg, rc, false);
    if (seg->firstEnded) {
        seg->buffer.Release();
        EndWorker(seg, detail, id);
        return;
    }
    for (int attempt = 1; attempt <= kEmptyRetries && rc == CURLE_OK && seg->received.load() == 0;
         ++attempt) {
        if (!PauseBeforeRetry(task)) break;
        TraceFormat(msg::kWorkerRetry, id, attempt);
        rc = PerformOnce(seg);
    }
    seg->buffer.Release();
    // A cut asked for now finds nothing to take: the controller sees the
    // answer, not an open request, once it sees the worker done.
    std::int64_t open = seg->cut.load();
    if (CURLDownloadSegment::CutAsked(open))
        seg->cut.compare_exchange_strong(open, CURLDownloadSegment::kCutNone);

    CURLcode outcome = Outcome(seg, rc);
    // A range ended by a stop or by another's failure has no reason of its own.
    if (outcome != CURLE_OK && !Halted(task)) NoteRangeFailure(seg, rc, outcome, detail);
    if (outcome != CURLE_OK && RecordFailure(task, outcome)) {
        TraceFormat(msg::kWorkerFailed, static_cast<int>(outcome), curl::EasyStrerror(outcome));
        // libcurl's account is of its own code, not of one the range settled
        // on (a refused range, a stop).
        if (outcome == rc) detail.Trace(curl::EasyStrerror(rc));
    }
    EndWorker(seg, detail, id);
}

}  // namespace dravok

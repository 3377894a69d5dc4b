// CURLDownload_Download: the task's file in one stream, on the caller's
// thread, with byte counts and percent in the task's info and a stop
// through the write callback.
#include <algorithm>
#include <cstdint>
#include <new>

#include "download/check_block.h"
#include "download/prepare.h"
#include "download/request_headers.h"
#include "download/run_outcome.h"
#include "download/state_file.h"
#include "download/target.h"
#include "download/task.h"
#include "frame/binding.h"
#include "frame/messages.h"
#include "frame/outcome.h"
#include "frame/trace.h"
#include "platform/platform.h"
#include "transfer/error_detail.h"
#include "transfer/limits.h"
#include "transfer/options.h"

namespace dravok {
namespace {

// Result of a call that could not start its download.
constexpr int kNotStarted = 1;

// The transfer's state, which both callbacks receive.
struct Stream {
    CURLDownload* task;
    // The host's sink instead of the file (CURLDownload_SetSink), else null.
    CURLDownloadSink sink = nullptr;
    void* sinkContext = nullptr;
    platform::File file;
    bool sinkFailed = false;  // the sink returned an error (noted)
    std::int64_t written = 0;
    // The file's check block (check_block.h): its length and the hash of
    // what of it was written.
    std::int64_t checkLength = 0;
    std::uint64_t checkHash = kCheckHashStart;
};

// Whether the file still holds the first block the stream wrote: a target
// emptied in place (and written on past the hole) or replaced does not.
// A target that is no regular file has nothing to read back.
bool FirstBlockStillThere(Stream& stream) {
    platform::FileId id;
    if (!stream.file.Id(&id) || !id.regular) return true;
    std::uint64_t now = 0;
    if (HashFileBlock(stream.file, 0, stream.checkLength, &now) && now == stream.checkHash)
        return true;
    TraceFormat(msg::kTargetBlocksDiffer, 0LL, stream.task->savePathText.c_str());
    NoteRunFailure(stream.task, DRAVOK_REASON_TARGET_REPLACED, CURLE_WRITE_ERROR, 0,
                   "the target no longer holds the bytes written to it (emptied or replaced): " +
                       stream.task->savePathText);
    return false;
}

std::size_t DownloadWrite(char* data, std::size_t size, std::size_t count, void* user) {
    std::size_t n = size * count;
    auto* stream = static_cast<Stream*>(user);
    if (stream == nullptr) return n;
    if (stream->task->stop.load()) return 0;
    if (n == 0) return 0;
    if (!AwaitPace(stream->task, n)) return 0;
    if (stream->sink != nullptr) {
        const int answer = stream->sink(data, n, stream->sinkContext);
        if (answer != 0) {
            TraceFormat(msg::kSinkFailed, answer);
            stream->sinkFailed = true;
            NoteRunFailure(stream->task, DRAVOK_REASON_LOCAL_FILE, CURLE_WRITE_ERROR, 0,
                           Format("the host's sink returned %d", answer));
            return 0;
        }
        stream->written += static_cast<std::int64_t>(n);
        InfoAdd(stream->task->info.downloaded, static_cast<std::int64_t>(n));
        return n;
    }
    if (!stream->file.Write(data, n)) {
        // A short count ends the transfer with libcurl's write error; nothing
        // may unwind through libcurl.
        const std::string why = platform::LastErrorText();
        TraceFormat(msg::kFileWriteFailed, why.c_str());
        NoteRunFailure(stream->task, DRAVOK_REASON_LOCAL_FILE, CURLE_WRITE_ERROR, 0,
                       "could not write " + stream->task->savePathText + ": " + why);
        return 0;
    }
    if (stream->written < stream->checkLength) {
        const std::int64_t part = std::min<std::int64_t>(stream->checkLength - stream->written,
                                                         static_cast<std::int64_t>(n));
        stream->checkHash = CheckHashAdd(stream->checkHash, data, static_cast<std::size_t>(part));
    }
    stream->written += static_cast<std::int64_t>(n);
    InfoAdd(stream->task->info.downloaded, static_cast<std::int64_t>(n));
    return n;
}

int DownloadProgress(void* user, double dltotal, double dlnow, double, double) {
    auto* stream = static_cast<Stream*>(user);
    if (stream == nullptr) return 0;
    if (dltotal != 0.0) InfoStore(stream->task->info.percent, dlnow * 100.0 / dltotal);
    // Called about once a second even while nothing arrives: a stop also
    // ends a stream whose server went silent.
    return stream->task->stop.load() ? 1 : 0;
}

// The limit of the whole transfer: the host's, else the default. Without
// one, the stall limit of the ranges ends a stream that no longer moves.
void SetTimeLimit(CURL* h, std::int32_t hostLimit) {
    if (hostLimit < 0) return;
    curl::EasySetopt(h, CURLOPT_TIMEOUT, static_cast<long>(hostLimit));
    if (hostLimit == 0) {
        curl::EasySetopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl::EasySetopt(h, CURLOPT_LOW_SPEED_TIME, Limits().stallSeconds);
    }
}

void SetStreamOptions(CURL* h, const std::string& address, Stream* stream) {
    curl::EasySetopt(h, CURLOPT_URL, address.c_str());
    curl::EasySetopt(h, CURLOPT_WRITEDATA, static_cast<void*>(stream));
    curl::EasySetopt(h, CURLOPT_WRITEFUNCTION, &DownloadWrite);
    curl::EasySetopt(h, CURLOPT_NOPROGRESS, 0L);
    curl::EasySetopt(h, CURLOPT_PROGRESSFUNCTION, &DownloadProgress);
    curl::EasySetopt(h, CURLOPT_PROGRESSDATA, static_cast<void*>(stream));
    // A redirect is followed rather than saved as the file, and an error
    // status fails the download instead of saving the error page as the file.
    SetTransport(h, RequestKind::kSingleStream);
    curl::EasySetopt(h, CURLOPT_FAILONERROR, 1L);
    curl::EasySetopt(h, CURLOPT_BUFFERSIZE, ReceiveBufferFor(stream->task->pace));
    LimitReceiveBuffer(h, stream->task->pace);
    SetTimeLimit(h, stream->task->timeLimit.load());
}

// Runs the transfer and settles libcurl's result into the download's,
// noting why it failed.
CURLcode Transfer(CURL* h, Stream& stream, std::int64_t total) {
    CURLDownload* task = stream.task;
    CURLcode rc = CURLE_OK;
    std::string curlText;
    {
        ErrorDetail detail(h);
        rc = curl::EasyPerform(h);
        curlText = detail.Text();
    }
    long answered = 0;
    curl::EasyGetinfo(h, CURLINFO_RESPONSE_CODE, &answered);
    // A stop that came through the progress callback reads as one that came
    // through the write callback.
    if (rc == CURLE_ABORTED_BY_CALLBACK) return CURLE_WRITE_ERROR;
    if (rc == CURLE_HTTP_RETURNED_ERROR) {
        TraceFormat(msg::kDownloadHttpError, static_cast<int>(answered));
        NoteRunFailure(task, DRAVOK_REASON_HTTP_STATUS, rc, answered, StatusText(answered));
        // The file must not pass for the resource: nothing of the answer stays.
        if (stream.sink == nullptr) stream.file.Truncate(0);
        return rc;
    }
    if (rc != CURLE_OK) {
        if (!task->stop.load() && !stream.sinkFailed)
            NoteRunCurlFailure(task, rc, answered, curlText);
        return rc;
    }
    if (total > 0 && stream.written != total) {
        // A server that closes early without a stated length ends the
        // transfer "successfully": only the count tells.
        TraceFormat(msg::kStreamIncomplete, static_cast<long long>(total),
                    static_cast<long long>(stream.written));
        NoteRunFailure(
            task, DRAVOK_REASON_SHORT_BODY, CURLE_PARTIAL_FILE, answered,
            Format("the body ended after %lld of %lld bytes",
                   static_cast<long long>(stream.written), static_cast<long long>(total)));
        return CURLE_PARTIAL_FILE;
    }
    if (stream.sink == nullptr &&
        (!TargetStillHolds(task, stream.file, stream.written) || !FirstBlockStillThere(stream))) {
        return CURLE_WRITE_ERROR;
    }
    return CURLE_OK;
}

// The transfer into the host's sink: no file, no claim, no state.
int DownloadToSink(CURLDownload* task, const Preparation& prep, CURL* h, curl_slist* lines) {
    Stream stream{task, task->sink, task->sinkContext, {}, false, 0, 0, kCheckHashStart};
    SetStreamOptions(h, prep.address, &stream);
    if (lines != nullptr) curl::EasySetopt(h, CURLOPT_HTTPHEADER, lines);
    if (task->stop.load()) return CURLE_WRITE_ERROR;
    return static_cast<int>(Transfer(h, stream, prep.total));
}

int Download(CURLDownload* task) {
    const Preparation prep = PrepareDownload(task);
    switch (prep.outcome) {
        case Prepared::kReady:
            break;
        case Prepared::kStopped:
            // As a stop during the transfer ends it: the target is untouched.
            return CURLE_WRITE_ERROR;
        case Prepared::kNotReady:
            return kNotStarted;
        case Prepared::kNoSize:
            // A sink takes the body as it comes, whatever its length.
            if (task->sink != nullptr) break;
            task->failed.store(true);
            return kNotStarted;
        case Prepared::kHttpError:
            return CURLE_HTTP_RETURNED_ERROR;
    }
    const std::int64_t total = prep.outcome == Prepared::kReady ? prep.total : 0;
    InfoStore(task->info.total, total);
    InfoStore<std::int64_t>(task->info.downloaded, 0);

    curl::EasyPtr handle(curl::EasyInit());
    if (!handle) {
        TraceLine(msg::kEasyInitFailed);
        NoteRunFailure(task, DRAVOK_REASON_OUT_OF_MEMORY, CURLE_OUT_OF_MEMORY, 0,
                       "libcurl could not make a transfer handle");
        return kNotStarted;
    }
    curl::SlistPtr lines;
    if (!AppendTaskHeaders(&lines, task, prep.address)) return kNotStarted;
    if (task->stop.load()) return CURLE_WRITE_ERROR;
    if (task->sink != nullptr) return DownloadToSink(task, prep, handle.get(), lines.get());

    // Looked at before anything opens it: the open of a FIFO could wait. A
    // device gets no claim and has no state beside it.
    const bool device = platform::KindOfPath(task->savePath) == platform::PathKind::kOther;
    // Nothing of the target changes before the download holds it.
    if (!device && !ClaimTarget(task)) return kNotStarted;
    // A state file beside the target would vouch for bytes this download replaces.
    if (!device && !RemoveState(task->savePath, task->savePathText)) {
        NoteStateUnwritable(task);
        task->targetClaim.ReleaseAndRemoveCreated(task->savePath);
        return kNotStarted;
    }
    Stream stream{
        task,           nullptr, nullptr, {}, false, 0, device ? 0 : CheckBlockLength(total),
        kCheckHashStart};
    const auto mode = device ? platform::OpenMode::kWriteDevice : platform::OpenMode::kCreateAlways;
    if (!stream.file.Open(task->savePath, mode)) {
        const std::string why = platform::LastErrorText();
        TraceFormat(msg::kCreateFileFailed, task->savePathText.c_str(), why.c_str());
        NoteRunFailure(task, DRAVOK_REASON_LOCAL_FILE, 0, 0,
                       "could not create " + task->savePathText + ": " + why);
        task->targetClaim.ReleaseAndRemoveCreated(task->savePath);
        return kNotStarted;
    }
    if (!device) stream.file.Seek(0);

    CURL* h = handle.get();
    SetStreamOptions(h, prep.address, &stream);
    if (lines) curl::EasySetopt(h, CURLOPT_HTTPHEADER, lines.get());
    const CURLcode rc = Transfer(h, stream, total);
    if (!stream.file.Close()) {
        const std::string why = platform::LastErrorText();
        TraceFormat(msg::kCloseFileFailed, task->savePathText.c_str(), why.c_str());
        NoteRunFailure(task, DRAVOK_REASON_LOCAL_FILE, CURLE_WRITE_ERROR, 0,
                       "could not write " + task->savePathText + ": " + why);
    }
    return static_cast<int>(rc);
}

}  // namespace
}  // namespace dravok

extern "C" DRAVOK_API int DRAVOK_CALL CURLDownload_Download(CURLDownload* task) {
    using namespace dravok;
    if (task == nullptr) return kNotStarted;
    // One download of a task at a time, of either kind: the running one
    // keeps everything it has.
    bool idle = false;
    if (!task->running.compare_exchange_strong(idle, true)) {
        TraceLine(msg::kDownloadAlreadyRunning);
        RefuseRun(task, "a download of this task is already running");
        return kNotStarted;
    }
    BeginRunOutcome(task);
    // Running from here on, probe included, so that a stop or a close
    // reaches the download before its transfer has begun.
    task->streamIdle.Reset();
    task->stop.store(false);
    task->halt.Reset();
    int rc = kNotStarted;
    try {
        rc = Download(task);
    } catch (const std::bad_alloc&) {
        NoteRunFailure(task, DRAVOK_REASON_OUT_OF_MEMORY, 0, 0, "out of memory");
        rc = kNotStarted;
    }
    if (rc == kNotStarted) {
        // Every way that ends here noted why; this covers one that did not.
        NoteRunFailure(task, DRAVOK_REASON_NOT_STARTED, 0, 0, "the download could not start");
        EndRunOutcome(task, false, true, 0);
    } else {
        EndRunOutcome(task, rc != CURLE_OK && task->stop.load(), rc != CURLE_OK, rc);
    }
    // The file is free again before the host can hear of the end.
    task->targetClaim.Release();
    task->running.store(false);
    // The very last touch of the task: CURLDownload_Close may free it now.
    task->streamIdle.Set();
    return rc;
}

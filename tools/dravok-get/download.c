/* The run itself: one download through the library, segmented or in one stream, from the first
 * line to the summary; Ctrl-C while it runs. */
#include "download.h"

#include <curl/curl.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "checksum.h"
#include "console.h"
#include "exit_status.h"
#include "explain.h"
#include "headers.h"
#include "interrupts.h"
#include "paths.h"
#include "platform.h"
#include "progress.h"
#include "resume.h"
#include "retry.h"
#include "text.h"
#include "units.h"

int OutputIsStdout(const DownloadOptions* o) {
    return strcmp(o->output, "-") == 0;
}

void DownloadCleanup(void) {
    SetHardExitMessage(NULL);
}

int DownloadInterrupted(void) {
    return InterruptCount() > 0;
}

/* ---- The task and its outcome ---------------------------------------------------------------- */

/* g_done and g_final: written by the thread that ends the run (the library's, or the tool's
 * single-stream thread), read by the main thread, both under g_doneLock. */
static PlatformLock g_doneLock = PLATFORM_LOCK_INIT;
static PlatformSignal g_doneSignal = PLATFORM_SIGNAL_INIT;
static int g_done;
static CURLDownloadInfo g_final;
/* The header blocks that answered the last run's probe (ending in a success), for the
 * checksum. */
static char* g_probeHeaders;

/* Keeps what the task's probe was answered with, before the task is closed. */
static void KeepProbeHeaders(CURLDownload* task) {
    CURL_FreeBuffer(g_probeHeaders);
    g_probeHeaders = CURLDownload_GetProbeHeaders(task, NULL);
}

static void ForgetProbeHeaders(void) {
    CURL_FreeBuffer(g_probeHeaders);
    g_probeHeaders = NULL;
}

void DownloadSetup(int verbose) {
    InterruptsInstall();
    ConsoleInstallTrace(verbose);
}

static void SignalDone(const CURLDownloadInfo* info) {
    PlatformLockTake(&g_doneLock);
    if (info) g_final = *info;
    g_done = 1;
    PlatformSignalWake(&g_doneSignal);
    PlatformLockRelease(&g_doneLock);
}

static void DRAVOK_CALL OnProgress(CURLDownloadInfo* info) {
    /* What the library said of the file's record comes before the first frame it concerns. */
    ResumeNotices(info->task);
    if (info->status == DRAVOK_STATUS_NONE) {
        CURLDownloadRunInfo run;
        memset(&run, 0, sizeof run);
        CURLDownload_GetRunInfo(info->task, &run);
        ProgressUpdate(info->downloaded, info->total, run.rangesRunning);
        return;
    }
    SignalDone(info);
}

/* Waits up to ms milliseconds for the outcome; 1 once it is there. */
static int WaitDone(int ms) {
    const double until = NowSeconds() + ms / 1000.0;
    PlatformLockTake(&g_doneLock);
    while (!g_done) {
        int left = (int)((until - NowSeconds()) * 1000.0 + 0.5);
        if (left <= 0) break;
        PlatformSignalWait(&g_doneSignal, &g_doneLock, left);
    }
    int done = g_done;
    PlatformLockRelease(&g_doneLock);
    return done;
}

static void BeginTask(void) {
    PlatformLockTake(&g_doneLock);
    g_done = 0;
    memset(&g_final, 0, sizeof g_final);
    PlatformLockRelease(&g_doneLock);
}

/* Handles Ctrl-C while a download runs. A stop asked for before the library's transfer begins
 * may be missed, so the stop is repeated until the outcome arrives. */
static void ServeInterrupts(CURLDownload* task, int* announced) {
    if (InterruptCount() == 0) return;
    if (!*announced) {
        *announced = 1;
        Say("dravok-get: stopping (press Ctrl-C again to end at once)");
    }
    CURLDownload_Stop(task);
}

static const char* ShownName(const DownloadOptions* o) {
    return OutputIsStdout(o) ? "standard output" : o->output;
}

/* base: the bytes that were in the file before the first try. */
static void PrintSummary(const DownloadOptions* o, const Outcome* out, int64_t base, int tries) {
    char got[32], size[32], rate[32], after[32] = "";
    FormatBytes(out->downloaded, got, sizeof got);
    FormatBytes(out->total, size, sizeof size);
    double moved = (double)(out->downloaded - base);
    FormatBytes(out->seconds > 0.0 && moved > 0.0 ? (int64_t)(moved / out->seconds) : 0, rate,
                sizeof rate);
    if (tries > 1) snprintf(after, sizeof after, " (%d tries)", tries);
    if (!out->stopped && !out->failed)
        Inform("finished: %s, %s in %.1f s, %s/s%s", ShownName(o), size, out->seconds, rate, after);
    else
        Inform("%s: %s, %s of %s in %.1f s, %s/s%s", out->stopped ? "stopped" : "failed",
               ShownName(o), got, size, out->seconds, rate, after);
}

/* The library's account of the task's run into out: the reason, and the server's error status
 * when that is it. */
static void TakeOutcome(CURLDownload* task, Outcome* out) {
    memset(&out->why, 0, sizeof out->why);
    CURLDownload_GetOutcome(task, &out->why);
    if (out->why.reason == DRAVOK_REASON_HTTP_STATUS && out->why.httpStatus >= 400)
        out->httpStatus = out->why.httpStatus;
}

/* What the run's probe found of ranges, for the retry and the kept-part message. */
static void TakeServerRanges(CURLDownload* task, Outcome* out) {
    CURLDownloadRunInfo run;
    memset(&run, 0, sizeof run);
    CURLDownload_GetRunInfo(task, &run);
    out->serverRanges = run.serverRanges;
}

static int ExitOf(const Outcome* out) {
    return ExitStatusOf(out);
}

/* The user's header lines and speed limit on a new task; 0 (after a message) when the library
 * refused a line. */
static int ApplyRequestOptions(const DownloadOptions* o, CURLDownload* task) {
    for (int i = 0; i < o->headerCount; ++i) {
        if (!CURLDownload_AddHeader(task, o->headers[i])) {
            Say("dravok-get: the header line '%s' cannot be sent", o->headers[i]);
            return 0;
        }
    }
    CURLDownload_SetSpeedLimit(task, o->limitRate);
    return 1;
}

/* ---- Segmented download --------------------------------------------------------------------- */

static void RunSegmented(const DownloadOptions* o, int ranges, int resume, int64_t base,
                         Outcome* out) {
    CURLDownloadParams params = {o->url, o->output, ranges};
    CURLDownload* task = CURLDownload_Create(&params, OnProgress);
    if (task == NULL) {
        Say("dravok-get: the download could not be set up");
        out->failed = 1;
        return;
    }
    if (!ApplyRequestOptions(o, task)) {
        CURLDownload_Close(task);
        out->failed = 1;
        return;
    }
    CURLDownload_SetUseBreakpoint(task, resume);
    /* -c continues what the file holds or leaves it as it is: the library's probe (which carries
     * the header lines) decides, and no request of the tool's own asks first. */
    CURLDownload_SetStrictResume(task, resume);
    /* Every range keeps its bytes after a stop or a failure, and the library's record beside the
     * file says which they are: -c then continues each range where it ended. */
    CURLDownload_SetKeepSegments(task, 1);
    /* -j N stays the connections at a time; the ranges follow the link. */
    CURLDownload_SetAdaptiveRanges(task, 1);
    SetHardExitMessage(TextFormat("\ndravok-get: ended at once; continue %s with -c\n", o->output));

    ResumeNoticesBegin(o);
    ProgressBegin(base, o->index, o->count, o->quiet);
    BeginTask();
    if (!CURLDownload_StartDownloadMTR(task)) {
        CURLDownload_Close(task);
        Say("dravok-get: the download thread could not be started");
        out->failed = 1;
        return;
    }
    int announced = 0, unrecorded = 0;
    double lastLook = NowSeconds();
    while (!WaitDone(100)) {
        ServeInterrupts(task, &announced);
        ResumeNotices(task);
        /* Once a second: the record beside the file, which the library rewrites as it goes. */
        double now = NowSeconds();
        if (ranges <= 1 || unrecorded || now - lastLook < 1.0) continue;
        lastLook = now;
        CURLDownloadStateInfo state;
        if (!CURLDownload_GetStateInfo(task, &state) || state.place == DRAVOK_STATE_VALID) continue;
        /* The library writes the record before any range starts, so no record only counts once
         * ranges run (a slow probe can take more than the first second). One range alone
         * leaves no gap: the file's length tells what is there. */
        CURLDownloadRunInfo run;
        memset(&run, 0, sizeof run);
        CURLDownload_GetRunInfo(task, &run);
        if (state.place == DRAVOK_STATE_ABSENT && run.rangesRunning < 2) continue;
        /* Without a record, an end at once leaves gaps that -c cannot see. */
        unrecorded = 1;
        SwitchHardExitMessage(TextFormat(
            "\ndravok-get: ended at once; %s may have gaps that no record tells of: download "
            "it again without -c\n",
            o->output));
    }
    ResumeNotices(task);
    ResumeNoticesBegin(NULL);
    TakeOutcome(task, out);
    TakeServerRanges(task, out);
    KeepProbeHeaders(task);
    CURLDownload_Close(task);

    out->seconds = NowSeconds() - ProgressStartTime();
    out->total = g_final.total;
    out->downloaded = g_final.downloaded;
    out->stopped =
        g_final.status == DRAVOK_STATUS_STOPPED && InterruptCount() > 0 && out->httpStatus == 0;
    out->failed = !out->stopped && g_final.status != DRAVOK_STATUS_FINISHED;
    if (g_final.status == DRAVOK_STATUS_FAILED) out->curlCode = g_final.errorCode;
    ProgressEnd(out->downloaded, out->total);
}

/* ---- Single-stream download ----------------------------------------------------------------- */

typedef struct SingleRun {
    CURLDownload* task;
    int result;
} SingleRun;

static void SingleThread(void* argument) {
    SingleRun* run = argument;
    run->result = CURLDownload_Download(run->task);
    SignalDone(NULL);
}

/* Runs the task's single stream on a thread of its own until it ends, while this thread serves
 * Ctrl-C and draws the progress once a second: this mode has no callback, so the tool samples
 * the task. unknownSize: draw also while the size is unknown (a stream of no stated length).
 * 0 (after a message) when the thread could not be started. */
static int RunSingleStream(SingleRun* run, int unknownSize) {
    BeginTask();
    PlatformThread* thread = PlatformStartThread(SingleThread, run);
    if (thread == NULL) {
        Say("dravok-get: the download thread could not be started");
        return 0;
    }
    int announced = 0;
    double lastDraw = NowSeconds();
    while (!WaitDone(100)) {
        ServeInterrupts(run->task, &announced);
        double now = NowSeconds();
        if (now - lastDraw < 1.0) continue;
        lastDraw = now;
        CURLDownloadInfo info;
        CURLDownload_GetDownloadInfo(run->task, &info);
        if (info.total > 0 || unknownSize) ProgressUpdate(info.downloaded, info.total, 1);
    }
    PlatformJoinThread(thread);
    return 1;
}

/* target: the path the library writes (the output, or where standard output is reached). */
static void RunSingle(const DownloadOptions* o, const char* target, const FileFacts* before,
                      Outcome* out) {
    CURLDownloadParams params = {o->url, target, 1};
    SingleRun run = {CURLDownload_Create(&params, NULL), 0};
    if (run.task == NULL) {
        Say("dravok-get: the download could not be set up");
        out->failed = 1;
        return;
    }
    if (!ApplyRequestOptions(o, run.task)) {
        CURLDownload_Close(run.task);
        out->failed = 1;
        return;
    }
    if (OutputIsStdout(o))
        SetHardExitMessage(TextCopy("\ndravok-get: ended at once\n"));
    else
        SetHardExitMessage(
            TextFormat("\ndravok-get: ended at once; continue %s with -c\n", o->output));
    ProgressBegin(0, o->index, o->count, o->quiet);
    if (!RunSingleStream(&run, 0)) {
        CURLDownload_Close(run.task);
        out->failed = 1;
        return;
    }
    CURLDownloadInfo info;
    CURLDownload_GetDownloadInfo(run.task, &info);
    TakeOutcome(run.task, out);
    TakeServerRanges(run.task, out);
    KeepProbeHeaders(run.task);
    CURLDownload_Close(run.task);

    out->seconds = NowSeconds() - ProgressStartTime();
    out->total = info.total;
    out->downloaded = info.downloaded;
    out->stopped = out->why.reason == DRAVOK_REASON_STOPPED && InterruptCount() > 0;
    out->failed = run.result != 0 && !out->stopped;
    /* 1 is both "not started" and libcurl's 1: the outcome tells which. */
    out->curlCode = out->why.curlCode;
    if (!out->failed && !out->stopped && out->total > 0) {
        /* The transfer's result does not compare byte counts; the file's length does. */
        FileFacts after;
        PlatformFileFacts(target, &after);
        int64_t have = after.isRegular ? after.size : out->downloaded;
        if (have != out->total) {
            out->failed = 1;
            out->downloaded = have;
            out->curlCode = CURLE_PARTIAL_FILE;
        }
    }
    ProgressEnd(out->downloaded, out->total);

    if (out->httpStatus >= 400) {
        out->failed = 1;
        ExplainFailure(o, out);
        /* An empty file that this run created holds nothing of the resource. */
        FileFacts after;
        PlatformFileFacts(o->output, &after);
        if (!OutputIsStdout(o) && !before->exists && after.isRegular && after.size == 0)
            remove(o->output);
        return;
    }
    if (run.result == CURLE_OPERATION_TIMEDOUT) {
        Say("dravok-get: the single-stream download is limited to 60 seconds for the whole "
            "transfer, and this one took longer");
        Say("  download without --single%s: the segmented download has no such limit",
            OutputIsStdout(o) ? " and -o -" : "");
    } else if (out->failed) {
        ExplainFailure(o, out);
    }
    if (out->failed || out->stopped) KeepPartialFile(o, before, -1, out->serverRanges);
}

/* ---- Streaming to standard output ------------------------------------------------------------ */

/* What the sink wrote to standard output, and why it could not write more. */
typedef struct StdoutSink {
    int64_t written;
    int error; /* errno of a failed write, 0 none */
} StdoutSink;

static int DRAVOK_CALL WriteToStdout(const void* data, size_t length, void* context) {
    StdoutSink* sink = context;
    /* As the bytes arrive: a reader of the pipe sees them now, not at the end. */
    if (fwrite(data, 1, length, stdout) != length || fflush(stdout) != 0) {
        sink->error = errno ? errno : EIO;
        return 1;
    }
    sink->written += (int64_t)length;
    return 0;
}

/* One try of the body into standard output through the library's sink: no file, no time limit
 * for the whole transfer (a stalled one still ends after 60 s below 1 byte/s). */
static void TryStream(const DownloadOptions* o, StdoutSink* sink, Outcome* out) {
    CURLDownloadParams params = {o->url, "-", 1};
    SingleRun run = {CURLDownload_Create(&params, NULL), 0};
    if (run.task == NULL) {
        Say("dravok-get: the download could not be set up");
        out->failed = 1;
        return;
    }
    if (!ApplyRequestOptions(o, run.task) || !CURLDownload_SetSink(run.task, WriteToStdout, sink)) {
        CURLDownload_Close(run.task);
        out->failed = 1;
        return;
    }
    CURLDownload_SetTimeLimit(run.task, 0);
    ProgressBegin(0, o->index, o->count, o->quiet);
    if (!RunSingleStream(&run, 1)) {
        CURLDownload_Close(run.task);
        out->failed = 1;
        return;
    }
    CURLDownloadInfo info;
    CURLDownload_GetDownloadInfo(run.task, &info);
    TakeOutcome(run.task, out);
    CURLDownload_Close(run.task);

    out->seconds = NowSeconds() - ProgressStartTime();
    out->downloaded = sink->written;
    /* A body of unknown size counts what came. */
    out->total = info.total > 0 ? info.total : sink->written;
    out->stopped = out->why.reason == DRAVOK_REASON_STOPPED && InterruptCount() > 0;
    out->failed = run.result != 0 && !out->stopped;
    out->curlCode = out->why.curlCode;
    ProgressEnd(out->downloaded, out->total);
}

/* -o -: tries of the stream; a failure that another try can mend is tried again only while
 * nothing was written, since what standard output took cannot be taken back. */
static void RunStream(const DownloadOptions* o, const char* counter, Outcome* out) {
    Inform("dravok-get: %s%s -> standard output (one stream)", counter, o->shownUrl);
    SetHardExitMessage(TextCopy("\ndravok-get: ended at once\n"));
    PlatformBinaryStdout();
    StdoutSink sink = {0, 0};
    for (int tries = 1;; ++tries) {
        memset(out, 0, sizeof *out);
        TryStream(o, &sink, out);
        if (!out->failed || sink.written > 0 || sink.error != 0 || tries > o->retries) break;
        RetryChoice choice;
        if (!RetryCanMend(out, 1, &choice)) break;
        double wait = RetryWaitSeconds(tries + 1);
        Inform("dravok-get: %s; trying again in %g s (try %d of %d)", choice.reason, wait,
               tries + 1, o->retries + 1);
        if (!RetryWait(wait)) {
            Say("dravok-get: stopped before trying again");
            out->failed = 0;
            out->stopped = 1;
            return;
        }
    }
    if (sink.error != 0) {
        Say("dravok-get: writing to standard output failed: %s", PlatformErrorText(sink.error));
    } else if (out->failed) {
        ExplainFailure(o, out);
    }
}

/* ---- One download --------------------------------------------------------------------------- */

/* The finished file against the SHA-256 the user gave and the one the server stated. */
static int VerifyChecksum(const DownloadOptions* o) {
    uint8_t server[32];
    const char* serverSource = NULL;
    /* The server's headers for this URL, as the download's probe got them (with the user's
     * header lines), or asked for again where it kept none. That header request cannot carry
     * the lines: with them, the digest is not asked for (an answer without them may be
     * another's, or a refusal). */
    int length = 0;
    char* headers = g_probeHeaders;
    g_probeHeaders = NULL;
    if (headers == NULL && o->headerCount == 0) headers = CURL_GetWebHeadInfo(o->url, &length);
    int fromServer = headers != NULL && HeadersSha256(headers, server, &serverSource);
    CURL_FreeBuffer(headers);
    if (!o->hasChecksum && !fromServer) return 1;
    FileFacts facts;
    PlatformFileFacts(o->output, &facts);
    if (facts.exists && !facts.isRegular) {
        Inform("  SHA-256 not checked: %s is not a regular file and keeps no bytes to read",
               o->output);
        return 1;
    }
    uint8_t actual[32];
    if (!Sha256OfFile(o->output, actual)) {
        Say("dravok-get: cannot read %s to check its SHA-256", o->output);
        return 0;
    }
    char have[65], want[65];
    HexOf(actual, 32, have);
    const struct {
        int given;
        const uint8_t* digest;
        const char* source;
    } checks[2] = {{o->hasChecksum, o->checksum, "--checksum"}, {fromServer, server, serverSource}};
    for (int i = 0; i < 2; ++i) {
        if (!checks[i].given) continue;
        if (memcmp(actual, checks[i].digest, 32) != 0) {
            HexOf(checks[i].digest, 32, want);
            Say("dravok-get: %s is not the expected file: its SHA-256 is %s, but %s says %s",
                o->output, have, i == 0 ? "--checksum" : checks[i].source, want);
            Say("  the file is kept; download it again, or check where the expected sum comes "
                "from");
            return 0;
        }
        Inform("  SHA-256 matches %s%s", i == 0 ? "" : "the server's ", checks[i].source);
    }
    return 1;
}

/* One try of a segmented download: how it starts (afresh, continuing the ranges of the
 * library's record, or continuing the file's length), then the run. *base: the bytes of the
 * file that count before the run. 0 when it did not start, after a message. */
static int TrySegmented(const DownloadOptions* o, const char* counter, int resume, int retry,
                        Outcome* out, int64_t* base) {
    FileFacts now;
    PlatformFileFacts(o->output, &now);
    /* A device or a FIFO: the library writes it in one stream and keeps no record beside it. */
    if (now.exists && !now.isRegular) {
        if (!retry)
            Inform("dravok-get: %s%s -> %s (one stream: not a regular file)", counter, o->shownUrl,
                   o->output);
        *base = 0;
        RunSegmented(o, 1, 0, 0, out);
        return 1;
    }
    int64_t existing = now.exists ? now.size : 0;
    StateFacts state;
    ReadStateFacts(o->url, o->output, &state);
    int ranges = o->ranges;
    enum { AFRESH, RECORD, LENGTH } start = AFRESH;
    int oldMarker = !state.ours && OldMarkerFound(o);
    if (resume && oldMarker) {
        Inform(
            "dravok-get: %s was left by a download in several ranges that did not end, so "
            "it may have gaps: downloading it again",
            o->output);
    } else if (resume && state.ours) {
        /* A kept record's ranges stand, whatever -j says, where a validator vouches for them;
         * a record of the gap-free start alone, or of ranges that no validator vouches for, is
         * continued from that start in one range (the library would start several afresh). */
        if (!state.kept || !state.vouched) ranges = 1;
        start = RECORD;
    } else if (resume && existing > 0) {
        /* Without a record only the length tells what is there: one range continues it. */
        ranges = 1;
        start = LENGTH;
    }
    if ((ranges > 1 || (start == RECORD && state.kept)) && !StatePlaceUsable(o, &state)) return 0;

    *base = start == LENGTH ? existing : 0;
    if (retry) {
        /* The line that announced the try says enough. */
    } else if (start == RECORD) {
        Inform("dravok-get: %s%s -> %s (continuing where it stopped)", counter, o->shownUrl,
               o->output);
    } else if (start == LENGTH) {
        char have[32];
        FormatBytes(existing, have, sizeof have);
        Inform("dravok-get: %s%s -> %s (continuing after %s)", counter, o->shownUrl, o->output,
               have);
    } else if (ranges > 1) {
        /* The library decides how many ranges the file takes (a small file one, a large one
         * more as connections free up): what is known here is how many run at a time. */
        Inform("dravok-get: %s%s -> %s (up to %d connections at a time)", counter, o->shownUrl,
               o->output, ranges);
    } else {
        Inform("dravok-get: %s%s -> %s (one connection)", counter, o->shownUrl, o->output);
    }
    RunSegmented(o, ranges, start != AFRESH, *base, out);
    /* The library left the file as it was: it cannot be continued. */
    if (start != AFRESH && ExplainResumeRefused(o, out, existing)) return 0;
    if (oldMarker) OldMarkerDone(o, &now);
    /* What the library found in its record (0 when the record did not match). */
    *base = ProgressBase();
    return 1;
}

void RunDownload(const DownloadOptions* o, DownloadResult* result) {
    memset(result, 0, sizeof *result);
    /* Another URL's headers say nothing of this one. */
    ForgetProbeHeaders();
    char counter[32] = "";
    if (o->count > 1) snprintf(counter, sizeof counter, "[%d/%d] ", o->index, o->count);
    Outcome out;
    memset(&out, 0, sizeof out);

    if (OutputIsStdout(o)) {
        RunStream(o, counter, &out);
        PrintSummary(o, &out, 0, 1);
        result->exitStatus = ExitOf(&out);
        result->bytes = out.downloaded;
        return;
    }

    FileFacts before;
    PlatformFileFacts(o->output, &before);
    if (before.exists && before.isFolder) {
        Say("dravok-get: %s is a folder: give a file name with -o", o->output);
        result->exitStatus = EXIT_LOCAL;
        return;
    }
    if (before.exists && o->noClobber) {
        Inform("dravok-get: %s%s exists; it is kept (--no-clobber)", counter, o->output);
        result->skipped = 1;
        return;
    }
    if (before.exists && before.isRegular && !o->resume) {
        char size[32];
        FormatBytes(before.size, size, sizeof size);
        Inform("dravok-get: %s exists (%s) and is replaced", o->output, size);
    }
    if (o->single) {
        Inform("dravok-get: %s%s -> %s (one stream)", counter, o->shownUrl, o->output);
        RunSingle(o, o->output, &before, &out);
        if (!out.failed && !out.stopped && !VerifyChecksum(o)) out.failed = 1;
        PrintSummary(o, &out, 0, 1);
        result->exitStatus = ExitOf(&out);
        result->bytes = out.downloaded;
        return;
    }

    /* Tries of the segmented download: the first as asked, each later one continuing the file
     * that the one before left, unless the server takes no ranges. */
    double start = NowSeconds();
    int64_t firstBase = 0;
    int tries = 0, resume = o->resume, refused = 0;
    for (;;) {
        Outcome attempt;
        memset(&attempt, 0, sizeof attempt);
        int64_t base = 0;
        FileFacts beforeTry;
        PlatformFileFacts(o->output, &beforeTry);
        if (!TrySegmented(o, counter, resume, tries > 0, &attempt, &base)) {
            if (tries == 0) {
                result->exitStatus = EXIT_FAILED;
                return;
            }
            refused = 1;
            break;
        }
        if (tries > 0 && attempt.failed && attempt.downloaded == 0) {
            /* A try that failed before it touched the file leaves what the tries before it
             * wrote: the summary counts those bytes, not this try's none. */
            FileFacts afterTry;
            PlatformFileFacts(o->output, &afterTry);
            if (afterTry.exists && afterTry.size == beforeTry.size &&
                afterTry.modified == beforeTry.modified) {
                attempt.downloaded = out.downloaded;
                if (attempt.total == 0) attempt.total = out.total;
            }
        }
        out = attempt;
        if (++tries == 1) firstBase = base;
        if (!out.failed || out.stopped || tries > o->retries) break;
        RetryChoice choice;
        if (!RetryCanMend(&out, 1, &choice)) break;
        /* What the try's own probe saw of ranges: the next try continues, or starts afresh. */
        if (out.serverRanges == DRAVOK_RANGES_NONE) RetryCanMend(&out, 0, &choice);
        double wait = RetryWaitSeconds(tries + 1);
        const char* detail = RetryDetail(&out);
        Inform("dravok-get: %s%s%s%s; trying again in %g s (try %d of %d)%s", choice.reason,
               detail[0] ? " (" : "", detail, detail[0] ? ")" : "", wait, tries + 1, o->retries + 1,
               choice.afresh ? ", from the start: the server takes no ranges" : "");
        if (!RetryWait(wait)) {
            Say("dravok-get: stopped before trying again");
            out.failed = 0;
            out.stopped = 1;
            break;
        }
        resume = !choice.afresh;
    }
    if (out.failed && !refused && !ExplainResourceChanged(o, &out)) ExplainFailure(o, &out);
    if (out.failed || out.stopped) KeepPartialFile(o, &before, out.downloaded, out.serverRanges);
    if (!out.failed && !out.stopped && !VerifyChecksum(o)) out.failed = 1;
    out.seconds = NowSeconds() - start;
    PrintSummary(o, &out, firstBase, tries);
    result->exitStatus = ExitOf(&out);
    result->bytes = out.downloaded - firstBase;
}

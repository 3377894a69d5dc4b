#include "download.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include "dravok.h"
#include "trace_watch.h"
#include "units.h"

/* ---- Ctrl-C --------------------------------------------------------------------------------- */

static volatile sig_atomic_t g_interrupts;
static char g_hardExitMessage[512] = "\ndravok-get: ended at once\n";

static void OnInterrupt(int signal) {
    (void)signal;
    if (++g_interrupts >= 2) {
        /* The second Ctrl-C does not wait for the transfers to notice the stop. */
        ssize_t written = write(STDERR_FILENO, g_hardExitMessage, strlen(g_hardExitMessage));
        (void)written;
        _exit(EXIT_STOPPED);
    }
}

static void CatchInterrupts(void) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
}

/* ---- Progress display ----------------------------------------------------------------------- */

#define WINDOW 6           /* samples for the speed, about five seconds of them */
#define PLAIN_INTERVAL 3.0 /* seconds between plain progress lines */

typedef struct Progress {
    int tty;
    double start;
    double lastPlain;
    int64_t base; /* bytes already in the file when the run began */
    double times[WINDOW];
    int64_t bytes[WINDOW];
    int samples;
    int lineShown; /* a progress line sits on the terminal without a line break */
} Progress;

static Progress g_progress;

static int TerminalWidth(void) {
    struct winsize size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) return size.ws_col;
    return 80;
}

static void ProgressBegin(int64_t base) {
    memset(&g_progress, 0, sizeof g_progress);
    g_progress.tty = isatty(STDERR_FILENO);
    g_progress.start = NowSeconds();
    g_progress.lastPlain = g_progress.start;
    g_progress.base = base;
    g_progress.times[0] = g_progress.start;
    g_progress.bytes[0] = base;
    g_progress.samples = 1;
    WatchSetBarActive(g_progress.tty);
}

/* Bytes per second over the last few samples. */
static double CurrentSpeed(void) {
    int newest = (g_progress.samples - 1) % WINDOW;
    int oldest = g_progress.samples > WINDOW ? g_progress.samples % WINDOW : 0;
    double seconds = g_progress.times[newest] - g_progress.times[oldest];
    if (seconds <= 0.0) return 0.0;
    return (double)(g_progress.bytes[newest] - g_progress.bytes[oldest]) / seconds;
}

/* Must be called with the watch lock held. */
static void ProgressUpdate(int64_t downloaded, int64_t total) {
    double now = NowSeconds();
    int slot = g_progress.samples % WINDOW;
    g_progress.times[slot] = now;
    g_progress.bytes[slot] = downloaded;
    g_progress.samples++;

    double speed = CurrentSpeed();
    char done[32], size[32], rate[32], left[32];
    FormatBytes(downloaded, done, sizeof done);
    FormatBytes(total, size, sizeof size);
    FormatBytes((int64_t)speed, rate, sizeof rate);
    FormatDuration(total > 0 && speed > 0.0 ? (double)(total - downloaded) / speed : -1.0, left,
                   sizeof left);
    double percent = total > 0 ? (double)downloaded * 100.0 / (double)total : 0.0;
    if (percent > 100.0) percent = 100.0;

    if (g_progress.tty) {
        char tail[160];
        snprintf(tail, sizeof tail, " %s / %s  %s/s  %s left", done, total > 0 ? size : "?", rate,
                 left);
        int width = TerminalWidth() - 1;
        int barWidth = width - 6 - 2 - (int)strlen(tail);
        if (barWidth > 40) barWidth = 40;
        char bar[48] = "";
        if (barWidth >= 5) {
            int filled = (int)(percent / 100.0 * barWidth);
            for (int i = 0; i < barWidth; ++i)
                bar[i] = i < filled ? '=' : (i == filled ? '>' : ' ');
            bar[barWidth] = '\0';
        }
        char line[256];
        if (barWidth >= 5)
            snprintf(line, sizeof line, "%5.1f%% [%s]%s", percent, bar, tail);
        else
            snprintf(line, sizeof line, "%5.1f%%%s", percent, tail);
        if ((int)strlen(line) > width && width > 0) line[width] = '\0';
        fprintf(stderr, "\r%s\033[K", line);
        fflush(stderr);
        g_progress.lineShown = 1;
    } else if (now - g_progress.lastPlain >= PLAIN_INTERVAL) {
        g_progress.lastPlain = now;
        fprintf(stderr, "%5.1f%%  %s of %s  %s/s  %s left\n", percent, done, total > 0 ? size : "?",
                rate, left);
        fflush(stderr);
    }
}

/* Ends the progress line so that the next message starts on a line of its own. Must be called
 * with the watch lock held. */
static void ProgressBreak(void) {
    if (g_progress.lineShown) {
        fputc('\n', stderr);
        g_progress.lineShown = 0;
    }
}

/* Prints a message line (printf-style) below the progress line. */
static void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void Say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    WatchLock();
    ProgressBreak();
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    fflush(stderr);
    WatchUnlock();
    va_end(args);
}

/* ---- The task and its outcome ---------------------------------------------------------------- */

static CURLDownload* _Atomic g_task;
static atomic_int g_httpStatus;
static pthread_mutex_t g_doneLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_doneSignal = PTHREAD_COND_INITIALIZER;
static int g_done;
static CURLDownloadInfo g_final;

static void OnHttpError(int status) {
    /* An error page is no file to keep: stop before the target file is touched. */
    atomic_store(&g_httpStatus, status);
    CURLDownload* task = atomic_load(&g_task);
    if (task) CURLDownload_Stop(task);
}

static void DRAVOK_CALL OnProgress(CURLDownloadInfo* info) {
    if (info->status == 0) {
        WatchLock();
        ProgressUpdate(info->downloaded, info->total);
        WatchUnlock();
        return;
    }
    pthread_mutex_lock(&g_doneLock);
    g_final = *info;
    g_done = 1;
    pthread_cond_signal(&g_doneSignal);
    pthread_mutex_unlock(&g_doneLock);
}

/* Waits up to ms milliseconds for the outcome; 1 once it is there. */
static int WaitDone(int ms) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += (long)ms * 1000000L;
    until.tv_sec += until.tv_nsec / 1000000000L;
    until.tv_nsec %= 1000000000L;
    pthread_mutex_lock(&g_doneLock);
    while (!g_done)
        if (pthread_cond_timedwait(&g_doneSignal, &g_doneLock, &until) != 0) break;
    int done = g_done;
    pthread_mutex_unlock(&g_doneLock);
    return done;
}

/* Handles Ctrl-C while a download runs. A stop asked for while the library is still probing is
 * ignored by it, so the stop is repeated until the outcome arrives. */
static void ServeInterrupts(CURLDownload* task, int* announced) {
    if (g_interrupts == 0 && atomic_load(&g_httpStatus) == 0) return;
    if (g_interrupts > 0 && !*announced) {
        *announced = 1;
        Say("dravok-get: stopping (press Ctrl-C again to end at once)");
    }
    CURLDownload_Stop(task);
}

static int64_t FileSize(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return (int64_t)st.st_size;
}

static void FolderOf(const char* path, char* out, size_t size) {
    const char* slash = strrchr(path, '/');
    if (slash == NULL)
        snprintf(out, size, ".");
    else if (slash == path)
        snprintf(out, size, "/");
    else
        snprintf(out, size, "%.*s", (int)(slash - path), path);
}

static void MarkerPath(const char* output, char* out, size_t size) {
    snprintf(out, size, "%s%s", output, RANGES_MARKER_SUFFIX);
}

typedef struct Outcome {
    int stopped; /* by Ctrl-C */
    int failed;
    int curlCode;       /* libcurl code behind a failure, 0 none */
    int64_t downloaded; /* bytes in the file */
    int64_t total;
    double seconds;
} Outcome;

static void ResumeHint(const DownloadOptions* o, char* out, size_t size) {
    char path[1100], url[2200];
    ShellQuote(o->output, path, sizeof path);
    ShellQuote(o->url, url, sizeof url);
    snprintf(out, size, "dravok-get -c -o %s %s", path, url);
}

/* What went wrong and what to do about it, from the trace lines and the outcome. */
static void ExplainFailure(const DownloadOptions* o, const WatchReport* r, const Outcome* out) {
    char folder[1100];
    FolderOf(o->output, folder, sizeof folder);
    int status = atomic_load(&g_httpStatus);
    int code = out->curlCode > 0 ? out->curlCode : (r->performCode > 0 ? r->performCode : 0);
    const char* text = r->performText[0] ? r->performText : "";

    if (status >= 400) {
        Say("dravok-get: the server answered HTTP %d for this URL", status);
        if (status == 401 || status == 403)
            Say("  the server refuses access to it; check the URL or its access rights");
        else if (status >= 500)
            Say("  the server failed to answer; try again later");
        else
            Say("  check the URL");
        return;
    }
    if (r->createText[0]) {
        Say("dravok-get: cannot create %s: %s", o->output, r->createText);
        if (strstr(r->createText, "No such file"))
            Say("  the folder %s does not exist: create it or choose another path with -o", folder);
        else if (strstr(r->createText, "No space"))
            Say("  the disk that holds %s is full: free some space or choose another folder "
                "with -o",
                folder);
        else
            Say("  choose a path in a folder you can write to with -o");
        return;
    }
    int diskFull = r->diskFull;
    if (!diskFull && code == 23) {
        /* The library reports a failed write like any other write error: look at the disk. */
        struct statvfs fs;
        int64_t needed = out->total - out->downloaded;
        if (statvfs(folder, &fs) == 0 &&
            (int64_t)fs.f_bavail * (int64_t)fs.f_frsize < (needed > 1048576 ? needed : 1048576))
            diskFull = 1;
    }
    if (diskFull) {
        struct statvfs fs;
        char free[32] = "little";
        if (statvfs(folder, &fs) == 0)
            FormatBytes((int64_t)fs.f_bavail * (int64_t)fs.f_frsize, free, sizeof free);
        Say("dravok-get: the disk that holds %s is full (%s free)", folder, free);
        Say("  free some space or choose another folder with -o");
        return;
    }
    if (code == 0 && r->noLength) {
        if (r->probeCode > 0) {
            code = r->probeCode;
            text = r->probeText;
        } else {
            Say("dravok-get: the server did not tell the size of the file");
            Say("  a download needs the size: the server must send a Content-Length for this "
                "URL");
            return;
        }
    }
    switch (code) {
        case 0:
            if (r->writeText[0]) {
                Say("dravok-get: writing %s failed: %s", o->output, r->writeText);
                Say("  check the disk that holds %s", folder);
            } else if (r->queryText[0]) {
                Say("dravok-get: the request failed: %s", r->queryText);
            } else if (r->otherText[0]) {
                Say("dravok-get: the download failed; the library says: %s", r->otherText);
            } else {
                Say("dravok-get: the download failed without a reason from the library");
                Say("  run it again with -v to see the library's trace");
            }
            return;
        case 1:
        case 3:
            Say("dravok-get: the URL cannot be used (%s)", text);
            Say("  check the URL: it must start with http:// or https://");
            return;
        case 6:
            Say("dravok-get: the host name cannot be resolved (%s)", text);
            Say("  check the host name in the URL");
            return;
        case 7:
            Say("dravok-get: cannot connect to the server (%s)", text);
            Say("  check the host and port in the URL, and that the server is running");
            return;
        case 23:
            Say("dravok-get: writing %s failed (%s)", o->output, text);
            Say("  check the disk that holds %s", folder);
            return;
        case 28:
            Say("dravok-get: the server did not answer in time (%s)", text);
            Say("  try again later");
            return;
        case 33:
            Say("dravok-get: the server refused the range request (%s)", text);
            Say("  download the file again without -c");
            return;
        case 35:
            Say("dravok-get: the TLS handshake failed (%s)", text);
            Say("  check that the URL's port speaks HTTPS");
            return;
        case 47:
            Say("dravok-get: too many redirects (%s)", text);
            Say("  check the URL");
            return;
        case 51:
        case 60:
            Say("dravok-get: TLS verification failed: the server's certificate is not trusted or "
                "not issued for this host name (%s)",
                text);
            Say("  dravok-get always verifies certificates: use the host name the certificate "
                "names, or add its issuer to the system's trust store (update-ca-certificates)");
            return;
        case 77:
            Say("dravok-get: the system's CA certificates cannot be read (%s)", text);
            Say("  install the ca-certificates package");
            return;
        case 18:
        case 52:
        case 55:
        case 56: {
            char hint[3400];
            ResumeHint(o, hint, sizeof hint);
            if (code == 18 && r->rangeShort && !text[0])
                Say("dravok-get: the server sent less than the file's size");
            else
                Say("dravok-get: the connection broke off (%s)", text);
            Say("  continue the file with: %s", hint);
            return;
        }
        default:
            Say("dravok-get: the transfer failed: libcurl error %d (%s)", code, text);
            Say("  run it again with -v to see the library's trace");
            return;
    }
}

static void PrintSummary(const DownloadOptions* o, const Outcome* out) {
    char got[32], size[32], rate[32];
    FormatBytes(out->downloaded, got, sizeof got);
    FormatBytes(out->total, size, sizeof size);
    double moved = (double)(out->downloaded - g_progress.base);
    FormatBytes(out->seconds > 0.0 && moved > 0.0 ? (int64_t)(moved / out->seconds) : 0, rate,
                sizeof rate);
    if (!out->stopped && !out->failed)
        Say("finished: %s, %s in %.1f s, %s/s", o->output, size, out->seconds, rate);
    else
        Say("%s: %s, %s of %s in %.1f s, %s/s", out->stopped ? "stopped" : "failed", o->output, got,
            size, out->seconds, rate);
}

/* After a run that did not finish: what of the file can be continued, and how. The library has
 * already cut a file of several ranges back to its gap-free start. */
static void KeepPartialFile(const DownloadOptions* o, const WatchReport* r) {
    int64_t size = FileSize(o->output);
    char marker[1100];
    MarkerPath(o->output, marker, sizeof marker);
    unlink(marker);
    if (size <= 0) return;
    if (r->headersSeen && !r->headersMentionRanges) {
        Say("  the partial file %s is kept, but this server does not accept ranges, so it cannot "
            "be continued",
            o->output);
        return;
    }
    char kept[32], hint[3400];
    FormatBytes(size, kept, sizeof kept);
    ResumeHint(o, hint, sizeof hint);
    Say("  the partial file %s is kept (%s); continue it with: %s", o->output, kept, hint);
}

/* The single-stream download's result does not compare byte counts; the file's length does. */
static void CheckComplete(const DownloadOptions* o, Outcome* out) {
    int64_t size = FileSize(o->output);
    if (size == out->total || out->total <= 0) return;
    char got[32], want[32];
    FormatBytes(size, got, sizeof got);
    FormatBytes(out->total, want, sizeof want);
    Say("dravok-get: %s holds %s of %s: the server sent less than the file's size", o->output, got,
        want);
    out->failed = 1;
    out->downloaded = size < 0 ? 0 : size;
}

/* ---- Segmented download --------------------------------------------------------------------- */

static int RunSegmented(const DownloadOptions* o, int ranges, int resume, int64_t base) {
    CURLDownloadParams params = {o->url, o->output, ranges};
    CURLDownload* task = CURLDownload_Create(&params, OnProgress);
    if (task == NULL) {
        Say("dravok-get: the download could not be set up (is the path too long?)");
        return EXIT_FAILED;
    }
    CURLDownload_SetUseBreakpoint(task, resume);

    char marker[1100];
    MarkerPath(o->output, marker, sizeof marker);
    if (ranges > 1) {
        FILE* f = fopen(marker, "w");
        if (f) {
            fprintf(f,
                    "%s is being downloaded in %d ranges at once: until this file is gone, "
                    "its length does not tell how much of it is there.\n",
                    o->output, ranges);
            fclose(f);
        }
        snprintf(g_hardExitMessage, sizeof g_hardExitMessage,
                 "\ndravok-get: ended at once; %s may have gaps, so -c will download it again\n",
                 o->output);
    } else {
        snprintf(g_hardExitMessage, sizeof g_hardExitMessage,
                 "\ndravok-get: ended at once; continue %s with -c\n", o->output);
    }

    ProgressBegin(base);
    atomic_store(&g_task, task);
    if (!CURLDownload_StartDownloadMTR(task)) {
        atomic_store(&g_task, NULL);
        CURLDownload_Close(task);
        unlink(marker);
        Say("dravok-get: the download thread could not be started");
        return EXIT_FAILED;
    }
    int announced = 0;
    while (!WaitDone(100)) ServeInterrupts(task, &announced);
    atomic_store(&g_task, NULL);
    CURLDownload_Close(task);

    WatchReport report;
    WatchSnapshot(&report);
    Outcome out = {0};
    out.seconds = NowSeconds() - g_progress.start;
    out.total = g_final.total;
    out.downloaded = g_final.downloaded;
    out.stopped = g_final.status == 3 && g_interrupts > 0;
    out.failed = g_final.status == 2 || (g_final.status == 3 && !out.stopped);
    if (g_final.status == 2) out.curlCode = g_final.errorCode;

    /* A finished run holds every byte of the file (the library checks each range). */
    if (!out.stopped && !out.failed) {
        unlink(marker);
    } else {
        if (out.failed) ExplainFailure(o, &report, &out);
        if (atomic_load(&g_httpStatus) >= 400)
            unlink(marker);
        else
            KeepPartialFile(o, &report);
    }
    PrintSummary(o, &out);
    return out.stopped ? EXIT_STOPPED : out.failed ? EXIT_FAILED : EXIT_FINISHED;
}

/* ---- Single-stream download ----------------------------------------------------------------- */

typedef struct SingleRun {
    CURLDownload* task;
    int result;
} SingleRun;

static void* SingleThread(void* argument) {
    SingleRun* run = argument;
    run->result = CURLDownload_Download(run->task);
    pthread_mutex_lock(&g_doneLock);
    g_done = 1;
    pthread_cond_signal(&g_doneSignal);
    pthread_mutex_unlock(&g_doneLock);
    return NULL;
}

static int RunSingle(const DownloadOptions* o) {
    CURLDownloadParams params = {o->url, o->output, 1};
    SingleRun run = {CURLDownload_Create(&params, NULL), 0};
    if (run.task == NULL) {
        Say("dravok-get: the download could not be set up (is the path too long?)");
        return EXIT_FAILED;
    }
    snprintf(g_hardExitMessage, sizeof g_hardExitMessage,
             "\ndravok-get: ended at once; continue %s with -c\n", o->output);
    ProgressBegin(0);
    atomic_store(&g_task, run.task);
    pthread_t thread;
    if (pthread_create(&thread, NULL, SingleThread, &run) != 0) {
        atomic_store(&g_task, NULL);
        CURLDownload_Close(run.task);
        Say("dravok-get: the download thread could not be started");
        return EXIT_FAILED;
    }
    int announced = 0;
    double lastDraw = NowSeconds();
    while (!WaitDone(100)) {
        ServeInterrupts(run.task, &announced);
        /* No callback in this mode: the tool samples the task itself, once a second. */
        double now = NowSeconds();
        if (now - lastDraw >= 1.0) {
            lastDraw = now;
            CURLDownloadInfo info;
            CURLDownload_GetDownloadInfo(run.task, &info);
            if (info.total > 0) {
                WatchLock();
                ProgressUpdate(info.downloaded, info.total);
                WatchUnlock();
            }
        }
    }
    pthread_join(thread, NULL);
    atomic_store(&g_task, NULL);
    CURLDownloadInfo info;
    CURLDownload_GetDownloadInfo(run.task, &info);
    CURLDownload_Close(run.task);

    WatchReport report;
    WatchSnapshot(&report);
    Outcome out = {0};
    out.seconds = NowSeconds() - g_progress.start;
    out.total = info.total;
    out.downloaded = info.downloaded;
    int http = atomic_load(&g_httpStatus);
    out.stopped = run.result == 23 && g_interrupts > 0 && http == 0;
    out.failed = run.result != 0 && !out.stopped;
    if (run.result != 1) out.curlCode = run.result;

    if (http >= 400) {
        out.failed = 1;
        ExplainFailure(o, &report, &out);
        unlink(o->output); /* it holds the server's error page, if anything */
    } else if (run.result == 28) {
        Say("dravok-get: the single-stream download is limited to 60 seconds for the whole "
            "transfer, and this one took longer");
        Say("  download without --single: the segmented download has no such limit");
        KeepPartialFile(o, &report);
    } else if (run.result == 1) {
        if (!report.noLength && !report.createText[0] && FileSize(o->output) < 0) {
            char folder[1100];
            FolderOf(o->output, folder, sizeof folder);
            Say("dravok-get: cannot create %s", o->output);
            Say("  choose a path in a folder you can write to with -o");
        } else {
            ExplainFailure(o, &report, &out);
        }
    } else if (out.failed) {
        ExplainFailure(o, &report, &out);
        KeepPartialFile(o, &report);
    } else if (out.stopped) {
        KeepPartialFile(o, &report);
    } else {
        CheckComplete(o, &out);
        if (out.failed) KeepPartialFile(o, &report);
    }
    PrintSummary(o, &out);
    return out.stopped ? EXIT_STOPPED : out.failed ? EXIT_FAILED : EXIT_FINISHED;
}

/* ---- Resume checks -------------------------------------------------------------------------- */

/* Value of a header in the last response block of a header text, or NULL. */
static const char* LastBlockHeader(const char* headers, const char* name, char* out, size_t size) {
    const char* block = headers;
    for (const char* p = headers; (p = strstr(p, "HTTP/")) != NULL; ++p)
        if (p == headers || p[-1] == '\n') block = p;
    size_t n = strlen(name);
    for (const char* line = block; line && *line; line = strchr(line, '\n')) {
        if (*line == '\n') ++line;
        if (strncasecmp(line, name, n) == 0 && line[n] == ':') {
            const char* v = line + n + 1;
            while (*v == ' ' || *v == '\t') ++v;
            size_t len = strcspn(v, "\r\n");
            snprintf(out, size, "%.*s", (int)len, v);
            return out;
        }
    }
    return NULL;
}

/* Before a partial file is continued: the server must take ranges, and the file must be a part
 * of what it serves. 1 to go on, 0 after a message (failed). */
static int CheckResumable(const DownloadOptions* o, int64_t existing) {
    int length = 0;
    char* headers = CURL_GetWebHeadInfo(o->url, &length);
    if (headers == NULL) {
        WatchReport report;
        WatchSnapshot(&report);
        Say("dravok-get: cannot reach the server to continue %s%s%s", o->output,
            report.queryText[0] ? ": " : "", report.queryText);
        return 0;
    }
    int status = 0;
    const char* block = headers;
    for (const char* p = headers; (p = strstr(p, "HTTP/")) != NULL; ++p)
        if (p == headers || p[-1] == '\n') block = p;
    sscanf(block, "HTTP/%*s %d", &status);
    char value[64];
    int ranges = LastBlockHeader(headers, "Accept-Ranges", value, sizeof value) != NULL &&
                 strcasecmp(value, "none") != 0;
    int64_t total = -1;
    if (LastBlockHeader(headers, "Content-Length", value, sizeof value)) total = atoll(value);
    CURL_FreeBuffer(headers);

    if (status >= 400) {
        Say("dravok-get: the server answered HTTP %d for this URL", status);
        Say("  check the URL");
        return 0;
    }
    if (total >= 0 && existing > total) {
        char have[32], want[32];
        FormatBytes(existing, have, sizeof have);
        FormatBytes(total, want, sizeof want);
        Say("dravok-get: %s (%s) is larger than the file on the server (%s), so it is not a part "
            "of it",
            o->output, have, want);
        Say("  remove it, or download without -c to replace it");
        return 0;
    }
    if (!ranges && existing != total) {
        Say("dravok-get: the server does not accept ranges, so %s cannot be continued", o->output);
        Say("  download it again without -c");
        return 0;
    }
    return 1;
}

int RunDownload(const DownloadOptions* o) {
    CatchInterrupts();
    WatchInstall(o->verbose, OnHttpError);

    if (o->single) {
        Say("dravok-get: %s -> %s (one stream)", o->url, o->output);
        return RunSingle(o);
    }
    char marker[1100];
    MarkerPath(o->output, marker, sizeof marker);
    int64_t existing = FileSize(o->output);
    int ranges = o->ranges;
    int resume = 0;
    if (o->resume && existing > 0) {
        if (access(marker, F_OK) == 0) {
            Say("dravok-get: %s was left by a download in several ranges that did not end, so "
                "it may have gaps: downloading it again",
                o->output);
            existing = 0;
        } else {
            if (!CheckResumable(o, existing)) return EXIT_FAILED;
            /* The library continues a partial file in one range only. */
            ranges = 1;
            resume = 1;
        }
    } else {
        existing = 0;
    }
    if (resume) {
        char have[32];
        FormatBytes(existing, have, sizeof have);
        Say("dravok-get: %s -> %s (continuing after %s)", o->url, o->output, have);
    } else {
        Say("dravok-get: %s -> %s (%d range%s)", o->url, o->output, ranges, ranges > 1 ? "s" : "");
    }
    return RunSegmented(o, ranges, resume, existing);
}

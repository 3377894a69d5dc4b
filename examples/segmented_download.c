/* segmented_download [-c] URL PATH [RANGES [STOP_AT_PERCENT]]
 *
 * Downloads URL into PATH in up to RANGES byte ranges (default 5) fetched at
 * once, with a progress line on standard error. Ctrl-C stops the download,
 * and so does reaching STOP_AT_PERCENT; every range's bytes are kept, and
 * -c continues each range where it stopped (while the server's file is the
 * same one, as its strong ETag or Last-Modified shows; without either, -c
 * with one range continues the gap-free start, with several starts afresh).
 * Exit status: 0 finished, 1 failed, 3 stopped. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dravok.h"

#ifdef _WIN32
#include <windows.h>
static void SleepMs(unsigned ms) {
    Sleep(ms);
}
#else
#include <time.h>
static void SleepMs(unsigned ms) {
    struct timespec t = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}
#endif

static volatile sig_atomic_t g_interrupted = 0;
static double g_stopAt = 101.0;
static int g_firstPass = 1;

static void OnSignal(int sig) {
    (void)sig;
    g_interrupted = 1; /* the main loop asks the task to stop */
}

/* Called on the download's own thread once a second and once at the end.
 * It may read and stop its task, never close or restart it. */
static void DRAVOK_CALL OnProgress(CURLDownloadInfo* info) {
    if (info->status != DRAVOK_STATUS_NONE) return; /* the outcome: main reports it */
    if (g_firstPass && info->downloaded > 0)        /* bytes kept by an earlier run */
        fprintf(stderr, "continued from %lld bytes\n", (long long)info->downloaded);
    g_firstPass = 0;
    fprintf(stderr, "\r%5.1f %%  %lld of %lld bytes  %lld B/s ", info->percent,
            (long long)info->downloaded, (long long)info->total, (long long)info->speed);
    if (info->percent >= g_stopAt) CURLDownload_Stop(info->task);
}

int main(int argc, char** argv) {
    int resume = argc > 1 && strcmp(argv[1], "-c") == 0;
    if (resume) {
        --argc;
        ++argv;
    }
    if (argc < 3 || argc > 5) {
        fprintf(stderr, "usage: segmented_download [-c] URL PATH [RANGES [STOP_AT_PERCENT]]\n");
        return 2;
    }
    if (argc > 4) g_stopAt = atof(argv[4]);
    if (!CURL_Init()) {
        fprintf(stderr, "segmented_download: libcurl could not be loaded\n");
        return 1;
    }
    CURLDownloadParams params = {argv[1], argv[2], argc > 3 ? atoi(argv[3]) : 5};
    CURLDownload* task = CURLDownload_Create(&params, OnProgress);
    /* Both flags are set before the run starts, never during it. */
    CURLDownload_SetKeepSegments(task, 1); /* a stop keeps every range */
    CURLDownload_SetUseBreakpoint(task, resume);
    if (task == NULL || !CURLDownload_StartDownloadMTR(task)) {
        fprintf(stderr, "segmented_download: cannot start\n");
        CURLDownload_Close(task);
        CURL_Free();
        return 1;
    }
    signal(SIGINT, OnSignal);

    /* A fresh task's status stays 0 until its run has ended. (A task run
     * again keeps the previous outcome until then: wait for the callback.) */
    CURLDownloadInfo info;
    for (;;) {
        if (g_interrupted) CURLDownload_Stop(task);
        CURLDownload_GetDownloadInfo(task, &info);
        if (info.status != DRAVOK_STATUS_NONE) break;
        SleepMs(100);
    }
    int status = 1;
    if (info.status == DRAVOK_STATUS_FINISHED) {
        fprintf(stderr, "\nfinished: %lld bytes, %lld B/s\n", (long long)info.total,
                (long long)info.speed);
        status = 0;
    } else if (info.status == DRAVOK_STATUS_STOPPED) {
        fprintf(stderr, "\nstopped: the partial file is kept; -c continues it\n");
        status = 3;
    } else {
        fprintf(stderr, "\nfailed: libcurl code %d\n", info.errorCode);
    }
    CURLDownload_Close(task); /* waits for a run still in progress */
    CURL_Free();
    return status;
}

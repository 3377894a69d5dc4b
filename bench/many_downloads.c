/* N segmented downloads of one URL, one after another in this process: the per-download cost
 * of the library (probe, ranges, threads) against a peer's many URLs in one process.
 * A fourth argument "adaptive" turns the tasks' adaptive ranges on (looked up at run time, so
 * that the program also runs on a library from before the switch). */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "dravok.h"

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_ended = PTHREAD_COND_INITIALIZER;
static int g_status;

/* The completion calls back once with the outcome set: the host learns of it at once instead of
 * polling for it. */
static void DRAVOK_CALL OnProgress(CURLDownloadInfo* info) {
    if (info->status == 0) return;
    pthread_mutex_lock(&g_lock);
    g_status = info->status;
    pthread_cond_signal(&g_ended);
    pthread_mutex_unlock(&g_lock);
}

int main(int argc, char** argv) {
    if (argc != 4 && !(argc == 5 && strcmp(argv[4], "adaptive") == 0)) {
        fprintf(stderr, "usage: many_downloads N URL FOLDER [adaptive]\n");
        return 2;
    }
    typedef void(DRAVOK_CALL * SetFlag)(CURLDownload*, int);
    SetFlag adaptive = NULL;
    if (argc == 5) {
        *(void**)&adaptive = dlsym(RTLD_DEFAULT, "CURLDownload_SetAdaptiveRanges");
        if (adaptive == NULL) {
            fprintf(stderr, "many_downloads: this library has no adaptive ranges\n");
            return 2;
        }
    }
    int n = atoi(argv[1]);
    if (!CURL_Init()) return 1;
    int failed = 0;
    char path[4096];
    for (int i = 0; i < n; ++i) {
        snprintf(path, sizeof path, "%s/%d.bin", argv[3], i);
        CURLDownloadParams params = {argv[2], path, 5};
        g_status = 0;
        CURLDownload* task = CURLDownload_Create(&params, OnProgress);
        if (task != NULL && adaptive != NULL) adaptive(task, 1);
        if (task == NULL || !CURLDownload_StartDownloadMTR(task)) return 1;
        struct timespec limit;
        clock_gettime(CLOCK_REALTIME, &limit);
        limit.tv_sec += 60;
        pthread_mutex_lock(&g_lock);
        while (g_status == 0)
            if (pthread_cond_timedwait(&g_ended, &g_lock, &limit) != 0) break;
        int status = g_status;
        pthread_mutex_unlock(&g_lock);
        /* A run that did not end within the limit is stopped by the close. */
        CURLDownload_Close(task);
        if (status != 1) ++failed;
    }
    CURL_Free();
    if (failed) fprintf(stderr, "many_downloads: %d of %d failed\n", failed, n);
    return failed ? 1 : 0;
}

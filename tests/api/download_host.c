/* A host process that runs one segmented download and reports it on standard
 * output, for tests that kill it at any moment:
 *   download_host URL PATH THREADS RESUME KEEP [ADAPTIVE]
 * prints "pass DOWNLOADED" at every progress call and "outcome STATUS CODE"
 * at the end, each line flushed at once. */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "dravok.h"

static atomic_int g_outcome;

static void DRAVOK_CALL Report(CURLDownloadInfo* info) {
    if (info->status != DRAVOK_STATUS_NONE) {
        printf("outcome %d %d\n", info->status, info->errorCode);
        fflush(stdout);
        atomic_store(&g_outcome, 1);
    } else {
        printf("pass %lld\n", (long long)info->downloaded);
        fflush(stdout);
    }
}

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) return 2;
    if (CURL_Init() != 1) return 3;
    CURLDownloadParams params = {argv[1], argv[2], atoi(argv[3])};
    CURLDownload* task = CURLDownload_Create(&params, Report);
    if (task == NULL) return 4;
    CURLDownload_SetUseBreakpoint(task, atoi(argv[4]));
    CURLDownload_SetKeepSegments(task, atoi(argv[5]));
    if (argc == 7) CURLDownload_SetAdaptiveRanges(task, atoi(argv[6]));
    if (CURLDownload_StartDownloadMTR(task) != 1) return 5;
    while (!atomic_load(&g_outcome)) {
        struct timespec pause = {0, 5 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    CURLDownload_Close(task);
    CURL_Free();
    return 0;
}

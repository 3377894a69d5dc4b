/* N segmented downloads of one URL, one after another in this process: the per-download cost
 * of the library (probe, ranges, threads) against a peer's many URLs in one process. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "dravok.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: many_downloads N URL FOLDER\n");
        return 2;
    }
    int n = atoi(argv[1]);
    if (!CURL_Init()) return 1;
    int failed = 0;
    char path[4096];
    for (int i = 0; i < n; ++i) {
        snprintf(path, sizeof path, "%s/%d.bin", argv[3], i);
        CURLDownloadParams params = {argv[2], path, 5};
        CURLDownload* task = CURLDownload_Create(&params, NULL);
        CURLDownloadInfo info = {0};
        if (task == NULL || !CURLDownload_StartDownloadMTR(task)) return 1;
        /* Polls the outcome as a host without a callback would. */
        for (int tries = 0; tries < 60000; ++tries) {
            CURLDownload_GetDownloadInfo(task, &info);
            if (info.status != 0) break;
            usleep(1000);
        }
        CURLDownload_Close(task);
        if (info.status != 1) ++failed;
    }
    CURL_Free();
    if (failed) fprintf(stderr, "many_downloads: %d of %d failed\n", failed, n);
    return failed ? 1 : 0;
}

/* One download from start to outcome, and what the parts of it share. */
#ifndef DRAVOK_GET_DOWNLOAD_H
#define DRAVOK_GET_DOWNLOAD_H

#include <stdint.h>

#include "dravok.h"
#include "options.h"
#include "platform.h"

/* Ctrl-C handling and the trace handler (-v), once before the first download. */
void DownloadSetup(int verbose);

/* Releases what the downloads kept, at the end. */
void DownloadCleanup(void);

/* A Ctrl-C arrived: the next downloads are not started. */
int DownloadInterrupted(void);

/* Runs one download and prints its summary. Needs CURL_Init to have succeeded. */
void RunDownload(const DownloadOptions* options, DownloadResult* result);

#endif

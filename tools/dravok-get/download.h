/* One download from start to outcome, and what the parts of it share. */
#ifndef DRAVOK_GET_DOWNLOAD_H
#define DRAVOK_GET_DOWNLOAD_H

#include <stdint.h>

#include "dravok.h"
#include "platform.h"

/* Exit statuses. */
enum { EXIT_FINISHED = 0, EXIT_FAILED = 1, EXIT_USAGE = 2, EXIT_STOPPED = 130 };

/* The most ranges the library fetches at once, and the tool's default. */
enum { kMaxRanges = 5 };

typedef struct DownloadOptions {
    const char* url;
    const char* shownUrl; /* url with any password masked, for messages */
    const char* output;   /* target file path; "-" for standard output */
    int ranges;           /* 1..kMaxRanges for the segmented download */
    int resume;           /* -c */
    int single;           /* --single */
    int quiet;            /* -q */
    int noClobber;        /* --no-clobber */
    int retries;          /* --retry: tries after the first that a failure may take */
    int hasChecksum;      /* --checksum sha256=... */
    uint8_t checksum[32];
    const char* const* headers; /* -H, --user-agent, --referer: "Name: value" lines */
    int headerCount;
    int64_t limitRate; /* --limit-rate in bytes per second, 0 none */
    int index, count;  /* this URL's place among all of them */
} DownloadOptions;

typedef struct DownloadResult {
    int exitStatus;
    int skipped; /* --no-clobber kept an existing file */
    int64_t bytes;
} DownloadResult;

/* Ctrl-C handling and the trace watch, once before the first download. */
void DownloadSetup(int verbose);

/* Releases what the downloads kept, at the end. */
void DownloadCleanup(void);

/* A Ctrl-C arrived: the next downloads are not started. */
int DownloadInterrupted(void);

/* Runs one download and prints its summary. Needs CURL_Init to have succeeded. */
void RunDownload(const DownloadOptions* options, DownloadResult* result);

/* ---- Shared by the run, the explanation and the resume checks -------------------------------- */

typedef struct Outcome {
    int stopped; /* by Ctrl-C */
    int failed;
    int curlCode;       /* libcurl code behind a failure, 0 none */
    int httpStatus;     /* an error status of the server, 0 none */
    int64_t downloaded; /* bytes in the file */
    int64_t total;
    double seconds;
} Outcome;

int OutputIsStdout(const DownloadOptions* o);

#endif

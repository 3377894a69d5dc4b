/* What the parts of the tool share: the options of one download, its result and outcome, and
 * the exit statuses. */
#ifndef DRAVOK_GET_OPTIONS_H
#define DRAVOK_GET_OPTIONS_H

#include <stdint.h>

#include "dravok.h"

/* Exit statuses. */
enum { EXIT_FINISHED = 0, EXIT_FAILED = 1, EXIT_USAGE = 2, EXIT_STOPPED = 130 };

/* The most ranges the library fetches at once, and the tool's default. */
enum { kMaxRanges = DRAVOK_MAX_CONNECTIONS };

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

/* How one try of a download ended. */
typedef struct Outcome {
    int stopped; /* by Ctrl-C */
    int failed;
    int curlCode;       /* libcurl code behind a failure, 0 none */
    int httpStatus;     /* an error status of the server, 0 none */
    int64_t downloaded; /* bytes in the file */
    int64_t total;
    double seconds;
    CURLOutcome why; /* the library's own account of the run (reason 0: none) */
} Outcome;

int OutputIsStdout(const DownloadOptions* o);

#endif

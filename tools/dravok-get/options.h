/* What the parts of the tool share: the options of one download, its result and outcome, and
 * the exit statuses. */
#ifndef DRAVOK_GET_OPTIONS_H
#define DRAVOK_GET_OPTIONS_H

#include <stdint.h>

#include "dravok.h"

/* Exit statuses, as wget documents its own (exit_status.h decides which). */
enum {
    EXIT_FINISHED = 0,
    EXIT_FAILED = 1,   /* generic: nothing tells more (a checksum that does not match) */
    EXIT_USAGE = 2,    /* the command line, before anything is downloaded */
    EXIT_LOCAL = 3,    /* a local file cannot be created, written or kept */
    EXIT_NETWORK = 4,  /* no connection, a name that does not resolve, a cut or stalled transfer */
    EXIT_TLS = 5,      /* the server's certificate is not trusted, or TLS fails */
    EXIT_AUTH = 6,     /* the server wants authentication: 401, 407 */
    EXIT_PROTOCOL = 7, /* an answer that is not what was asked: a refused range, a changed file */
    EXIT_SERVER = 8,   /* another error status of the server: 404, 500, ... */
    EXIT_STOPPED = 130 /* Ctrl-C */
};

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
    CURLOutcome why;  /* the library's own account of the run (reason 0: none) */
    int serverRanges; /* DRAVOK_RANGES_*: whether the run's probe found the server take ranges */
} Outcome;

int OutputIsStdout(const DownloadOptions* o);

#endif

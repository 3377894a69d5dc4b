/* One download from start to outcome: progress display, Ctrl-C, and the explanation of a
 * failure. */
#ifndef DRAVOK_GET_DOWNLOAD_H
#define DRAVOK_GET_DOWNLOAD_H

typedef struct DownloadOptions {
    const char* url;
    const char* output; /* target file path */
    int ranges;         /* 1..5 for the segmented download */
    int resume;         /* -c */
    int single;         /* --single */
    int verbose;        /* -v */
} DownloadOptions;

/* Runs the download; returns the exit status (0 finished, 1 failed, 130 stopped). Needs
 * CURL_Init to have succeeded and the trace watch installed. */
int RunDownload(const DownloadOptions* options);

/* Exit statuses. */
enum { EXIT_FINISHED = 0, EXIT_FAILED = 1, EXIT_USAGE = 2, EXIT_STOPPED = 130 };

/* The suffix of the marker file kept beside a target file while ranges are written into it in
 * parallel: while it exists, the file's length does not tell how much of it is there. */
#define RANGES_MARKER_SUFFIX ".dravok-ranges"

#endif

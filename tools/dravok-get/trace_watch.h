/* Reads the library's trace lines as they arrive: prints them with -v and keeps what the tool
 * needs to explain an outcome (the first failure, the server's answer to the probe, the ranges
 * running). */
#ifndef DRAVOK_GET_TRACE_WATCH_H
#define DRAVOK_GET_TRACE_WATCH_H

#define WATCH_TEXT 256

typedef struct WatchReport {
    int performCode; /* libcurl code of the first failed range transfer, -1 none */
    char performText[WATCH_TEXT];
    int probeCode; /* libcurl code of a failed probe, -1 none */
    char probeText[WATCH_TEXT];
    char queryText[WATCH_TEXT];  /* failure of a size, header or page request */
    char createText[WATCH_TEXT]; /* why the target file could not be created or opened */
    char writeText[WATCH_TEXT];  /* why a write into the target file failed */
    char otherText[WATCH_TEXT];  /* the first other failure line that gives a reason */
    char detailText[WATCH_TEXT]; /* libcurl's own detailed reason of the first failure, if any */
    int noLength;                /* the size of the file could not be learned */
    int targetHeld;              /* another download holds the target: nothing was changed */
    int diskFull;                /* some line says that no space is left */
    int responseCode;            /* HTTP status of the probe's last response, 0 none */
    int headersSeen;             /* the probe's response headers arrived */
    int headersMentionRanges;    /* ... and they mention accept-ranges */
    int rangeShort;              /* a range of a segmented run received less than its length */
    long long answerLength;      /* a range's answer announced another length: that length */
    long long rangeLength;       /* ... and the range's own length; 0 when no such answer */
    int rangesRunning;           /* range transfers started and not yet ended */
    /* The library's record of a segmented run beside the target (PATH.dravok). */
    int stateResumed;               /* ranges continued as the record says, 0 none */
    long long stateKeptBytes;       /* ... with these bytes already in the file */
    char stateMismatch[WATCH_TEXT]; /* what no longer matches the server ("ETag", ...) */
    char stateCorrupt[WATCH_TEXT];  /* why a damaged record was ignored */
    int resourceChanged;            /* changed during the resume: file emptied, record gone */
    int stateWriteFailed;           /* a record could not be written */
} WatchReport;

/* Installs the trace handler. verbose: print every line on standard error. onHttpError is
 * called (on the library's thread) as soon as the probe sees an HTTP status of 400 or more. */
void WatchInstall(int verbose, void (*onHttpError)(int status));

/* Forgets what was learned, before the next download. */
void WatchReset(void);

/* One lock for the report and for everything the tool writes to standard error, so that a
 * trace line never lands in the middle of a progress line. */
void WatchLock(void);
void WatchUnlock(void);

/* While set, a verbose trace line first clears the progress line on the terminal. */
void WatchSetBarActive(int active);

void WatchSnapshot(WatchReport* out);

/* The probe's response headers in new memory (free it), NULL when none arrived. */
char* WatchProbeHeaders(void);

/* The parts of a line that match one of the library's format strings; exposed for the tests.
 * Knows %d and %lld (into values) and %s (the rest of the line, into text). Returns the number
 * of values stored, or -1 when the line does not match. */
int WatchMatchFormat(const char* line, const char* format, long long* values, int maxValues,
                     char* text, unsigned textSize);

#endif

/* --retry: which failures another try can mend by continuing the file, and the wait before it. */
#ifndef DRAVOK_GET_RETRY_H
#define DRAVOK_GET_RETRY_H

#include "options.h"

/* The most tries --retry may add. */
enum { kMaxRetries = 100 };

typedef struct RetryChoice {
    char reason[64]; /* what went wrong, in the user's words */
    int afresh;      /* the server takes no ranges: the next try starts the file again */
} RetryChoice;

/* 1 when another try can mend this failed try of a segmented download, with *choice filled;
 * 0 for a failure that would only repeat (an HTTP status below 500, a file that cannot be
 * written, a resource that changed, ...). takesRanges: whether the server takes ranges (0: the
 * next try starts afresh), as far as the caller knows. */
int RetryCanMend(const Outcome* out, int takesRanges, RetryChoice* choice);

/* The library's words for the failure, "" when it gave none or for an error status. */
const char* RetryDetail(const Outcome* out);

/* The wait before try number next (2, 3, ...): 1 s, 2 s, 4 s ... at most 30 s, times the factor
 * in DRAVOK_GET_BACKOFF_SCALE when it is set (for tests, which cannot wait whole seconds). */
double RetryWaitSeconds(int next);

/* Waits that long unless Ctrl-C comes first: 1 when the time ran out, 0 when interrupted. */
int RetryWait(double seconds);

#endif

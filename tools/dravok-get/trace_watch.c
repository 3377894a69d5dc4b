/*
 * Turns the library's trace lines into one shared report. Each line enters through OnTrace, which
 * takes the lock, has Examine sort it by its wording into the report's fields, prints it when
 * verbose, and releases the lock before it calls the HTTP error callback. WatchInstall clears the
 * report before it registers the handler, and WatchReset clears it again between downloads.
 * Readers get copies through WatchSnapshot and WatchProbeHeaders, so they need not hold the lock
 * while they use them.
 */
#include "trace_watch.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dravok.h"
#include "text.h"
#include "trace_texts.h"

/* Not recursive: code that holds it must not call WatchReset, WatchSetBarActive, WatchSnapshot or
   WatchProbeHeaders, which take it themselves. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static WatchReport g_report;
/* Owned here: freed when a newer probe's headers replace it and on WatchReset. */
static char* g_probeHeaders;
static int g_verbose;
static int g_barActive;
/* Set by the probe's entry line and cleared by the very next line, whatever that holds. */
static int g_afterProbeEnter;
static void (*g_onHttpError)(int status);

void WatchLock(void) {
    pthread_mutex_lock(&g_lock);
}
void WatchUnlock(void) {
    pthread_mutex_unlock(&g_lock);
}

void WatchSetBarActive(int active) {
    WatchLock();
    g_barActive = active;
    WatchUnlock();
}

/* Keeps the first text: a later failure is often a consequence of the earlier one and must not
   replace it. out must have WATCH_TEXT bytes; longer text is cut. */
static void CopyText(char* out, const char* text) {
    if (out[0] == '\0') snprintf(out, WATCH_TEXT, "%s", text);
}

/* The system's or libcurl's reason at the end of a failure line, after its last mark. */
static const char* ReasonOf(const char* line) {
    const char* reason = NULL;
    for (const char* p = strstr(line, kTraceReasonMark); p; p = strstr(p + 1, kTraceReasonMark))
        reason = p;
    /* A line without the mark is its own reason, so the result is never NULL. It points into line
       and lives no longer than it. */
    return reason ? reason + strlen(kTraceReasonMark) : line;
}

static int StartsWith(const char* line, const char* prefix) {
    return strncmp(line, prefix, strlen(prefix)) == 0;
}

/* Byte for byte: the C library's scanf reads its format as multibyte text of the locale, which
 * these texts defeat. */
int WatchMatchFormat(const char* line, const char* format, long long* values, int maxValues,
                     char* text, unsigned textSize) {
    int stored = 0;
    const char* l = line;
    for (const char* f = format; *f;) {
        if (f[0] == '%' && (f[1] == 'd' || strncmp(f + 1, "lld", 3) == 0)) {
            char* end = NULL;
            long long v = strtoll(l, &end, 10);
            if (end == l) return -1;
            /* Values beyond maxValues are still counted, so the result tells how many numbers the
               format held, not how many were written. */
            if (stored < maxValues) values[stored] = v;
            ++stored;
            l = end;
            f += f[1] == 'd' ? 2 : 4;
        } else if (f[0] == '%' && f[1] == 's') {
            /* %s ends the match, and whatever the format has after it is not compared. For
               kTraceWorkerEnter the result is therefore 1, the ID alone, although an address and a
               path follow. */
            if (text) snprintf(text, textSize, "%s", l);
            return stored;
        } else {
            if (*l != *f) return -1;
            ++l;
            ++f;
        }
    }
    /* Text left over after the format's end is a mismatch, so a longer line that merely starts
       alike is refused. */
    return *l == '\0' ? stored : -1;
}

/* The library's rule for range support: the word anywhere past the first byte. */
static int MentionsRanges(const char* headers) {
    /* Starting at the second byte must not step over the terminator of an empty text. */
    for (const char* p = headers + (headers[0] ? 1 : 0); *p; ++p)
        if (TextStartsNoCase(p, "accept-ranges")) return 1;
    return 0;
}

/* The lines about the record beside the target; 1 when the line was one of them. */
static int ExamineState(WatchReport* r, const char* line) {
    long long v[2] = {0, 0};
    /* The expected count is part of each test: 2 for the two numbers here, 0 for a format whose
       only conversion is %s. A mismatch gives -1, so 0 is a match. */
    if (WatchMatchFormat(line, kTraceStateResume, v, 2, NULL, 0) == 2) {
        r->stateResumed = (int)v[0];
        r->stateKeptBytes = v[1];
    } else if (WatchMatchFormat(line, kTraceResourceChanged, v, 2, NULL, 0) == 0) {
        r->resourceChanged = 1;
    } else if (StartsWith(line, kTraceStateMismatchStart)) {
        const char* what = line + strlen(kTraceStateMismatchStart);
        const char* end = strstr(what, kTraceStateMismatchEnd);
        /* Without the closing words the rest of the line is taken. */
        int n = end ? (int)(end - what) : (int)strlen(what);
        if (r->stateMismatch[0] == '\0') snprintf(r->stateMismatch, WATCH_TEXT, "%.*s", n, what);
    } else if (StartsWith(line, kTraceStateBlocksDiffer)) {
        /* Named as a mismatch of the file itself (resume.c says it in the user's words). */
        if (r->stateMismatch[0] == '\0') snprintf(r->stateMismatch, WATCH_TEXT, "file data");
    } else if (StartsWith(line, kTraceStateCorrupt)) {
        const char* reason = NULL;
        for (const char* p = strstr(line, kTraceStateReasonMark); p;
             p = strstr(p + 1, kTraceStateReasonMark))
            reason = p + strlen(kTraceStateReasonMark);
        /* An empty stateCorrupt means no damaged record, so a line without a reason still needs
           some text to be noticed. */
        CopyText(r->stateCorrupt, reason && reason[0] ? reason : "?");
    } else if (StartsWith(line, kTraceStateWriteFailed)) {
        r->stateWriteFailed = 1;
    } else {
        return 0;
    }
    return 1;
}

/* Call with the lock held. The tests run from exact formats to loose word searches and the first
   hit wins, so a new kind of line belongs before any looser test that would also accept it. */
static void Examine(const char* line) {
    WatchReport* r = &g_report;
    long long v[4] = {0, 0, 0, 0};
    char text[WATCH_TEXT] = "";

    if (g_afterProbeEnter) {
        /* The probe traces its response headers as the line right after its entry line. */
        g_afterProbeEnter = 0;
        r->headersSeen = 1;
        r->headersMentionRanges = MentionsRanges(line);
        free(g_probeHeaders);
        g_probeHeaders = TextCopy(line);
        return;
    }
    if (ExamineState(r, line)) {
        /* kept in the report */
    } else if (WatchMatchFormat(line, kTraceErrorDetail, v, 4, text, sizeof text) == 0) {
        CopyText(r->detailText, text);
    } else if (strcmp(line, kTraceProbeEnter) == 0) {
        g_afterProbeEnter = 1;
    } else if (WatchMatchFormat(line, kTraceProbeResponseCode, v, 4, NULL, 0) == 1 ||
               WatchMatchFormat(line, kTraceDownloadHttpError, v, 4, NULL, 0) == 1) {
        r->responseCode = (int)v[0];
    } else if (WatchMatchFormat(line, kTraceProbePerformFailed, v, 4, text, sizeof text) == 1) {
        /* Only the first failure is kept, and its code and text are stored together so that they
           describe the same transfer. */
        if (r->probeCode < 0) {
            r->probeCode = (int)v[0];
            CopyText(r->probeText, text);
        }
    } else if (WatchMatchFormat(line, kTraceWorkerEnter, v, 4, NULL, 0) == 1) {
        r->rangesRunning++;
    } else if (WatchMatchFormat(line, kTraceWorkerExit, v, 4, NULL, 0) == 4) {
        /* An exit can arrive without a counted start, for instance when WatchReset came in
           between; the count stays at 0 then. */
        if (r->rangesRunning > 0) r->rangesRunning--;
    } else if (WatchMatchFormat(line, kTraceWorkerFailed, v, 4, text, sizeof text) == 1) {
        if (r->performCode < 0) {
            r->performCode = (int)v[0];
            CopyText(r->performText, text);
        }
    } else if (WatchMatchFormat(line, kTraceRangeIncomplete, v, 4, NULL, 0) == 4) {
        r->rangeShort = 1;
    } else if (WatchMatchFormat(line, kTraceRangeLengthWrong, v, 4, NULL, 0) == 4) {
        /* rangeLength 0 marks the pair as unset. v[0] and v[1] are the range's bounds, v[2] the
           announced length, v[3] the expected one. */
        if (r->rangeLength == 0) {
            r->answerLength = v[2];
            r->rangeLength = v[3];
        }
    } else if (strcmp(line, kTraceNoLength) == 0) {
        r->noLength = 1;
    } else if (StartsWith(line, kTraceTargetHeld)) {
        r->targetHeld = 1;
    } else if (StartsWith(line, kTraceCreateFileFailed)) {
        CopyText(r->createText, ReasonOf(line));
    } else if (strstr(line, kTraceFileWriteFailed) != NULL) {
        CopyText(r->writeText, ReasonOf(line));
    } else if (StartsWith(line, kTraceSizePerformFailed)) {
        CopyText(r->queryText, line + strlen(kTraceSizePerformFailed));
    } else if (StartsWith(line, kTraceHeadPerformFailed)) {
        CopyText(r->queryText, line + strlen(kTraceHeadPerformFailed));
    } else if (StartsWith(line, kTracePerformFailed)) {
        CopyText(r->queryText, line + strlen(kTracePerformFailed));
    } else if (strstr(line, kTraceFailedWord) != NULL && strstr(line, kTraceReasonMark) != NULL) {
        /* This stays last because lines such as kTraceWorkerFailed hold both words too and would
           end up here. */
        CopyText(r->otherText, line);
    }
    /* Outside the chain, because the words can stand in a line that was already sorted above. */
    if (strstr(line, "No space left") != NULL) r->diskFull = 1;
}

static void DRAVOK_CALL OnTrace(const char* line, void* context) {
    (void)context;
    void (*onHttpError)(int) = NULL;
    int status = 0;
    WatchLock();
    /* Comparing with the earlier status reports a change once: 0 to 404 calls back, a second line
       with 404 does not. */
    int before = g_report.responseCode;
    Examine(line);
    if (g_report.responseCode != before && g_report.responseCode >= 400) {
        onHttpError = g_onHttpError;
        status = g_report.responseCode;
    }
    if (g_verbose) {
        /* Returns to the line's start and erases the progress line before the trace takes its
           place. */
        if (g_barActive) fputs("\r\033[K", stderr);
        fprintf(stderr, "trace: %s\n", line);
    }
    WatchUnlock();
    /* Called after the unlock, so that the callback may itself use functions that take the lock. */
    if (onHttpError) onHttpError(status);
}

void WatchReset(void) {
    WatchLock();
    memset(&g_report, 0, sizeof g_report);
    /* 0 is libcurl's success code, so -1 stands for no failure. Examine stores a code only while
       the field is negative. */
    g_report.performCode = -1;
    g_report.probeCode = -1;
    g_afterProbeEnter = 0;
    free(g_probeHeaders);
    g_probeHeaders = NULL;
    WatchUnlock();
}

void WatchInstall(int verbose, void (*onHttpError)(int status)) {
    /* Must come before the handler is set: with the zeros of static storage in the code fields,
       the first failures would be ignored. */
    WatchReset();
    g_verbose = verbose;
    g_onHttpError = onHttpError;
    CURL_SetTraceHandler(OnTrace, NULL);
}

void WatchSnapshot(WatchReport* out) {
    WatchLock();
    *out = g_report;
    WatchUnlock();
}

char* WatchProbeHeaders(void) {
    WatchLock();
    /* Copied under the lock, since the next probe's trace may free the original. */
    char* copy = g_probeHeaders ? TextCopy(g_probeHeaders) : NULL;
    WatchUnlock();
    return copy;
}

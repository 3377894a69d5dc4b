#include "trace_watch.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dravok.h"

/* The library's trace texts that carry a reason or a fact the tool reports. */
static const char kProbeEnter[] = "进入获取重定向";
static const char kProbeResponseCode[] = "获取重定向地址中 获取到CURLINFO_RESPONSE_CODE：%d";
static const char kProbePerformFailed[] =
    "获取重定向地址中 curl_easy_perform失败，错误码：%d, 错误信息：%s";
static const char kWorkerFailed[] = "线程下载 curl_easy_perform 失败！错误码：%d, 错误信息：%s";
static const char kRangeIncomplete[] =
    "下载范围 %lld - %lld 不完整，范围长度：%lld, 已经下载的大小: %lld";
static const char kNoLength[] = "获取文件长度失败";
static const char kCreateFileFailed[] = "创建文件失败,";
static const char kQueryFailedPrefixes[][64] = {
    "获取文件大小中curl_easy_perform失败，错误信息：",
    "获取头信息中curl_easy_perform失败，错误信息：",
    "curl_easy_perform失败！错误信息：",
};
static const char kReasonMark[] = "错误信息：";
static const char kWriteFailed[] = "写入文件失败";

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static WatchReport g_report;
static int g_verbose;
static int g_barActive;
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

static void CopyText(char* out, const char* text) {
    if (out[0] == '\0') snprintf(out, WATCH_TEXT, "%s", text);
}

/* The system's or libcurl's reason at the end of a failure line, after its last mark. */
static const char* ReasonOf(const char* line) {
    const char* reason = NULL;
    for (const char* p = strstr(line, kReasonMark); p; p = strstr(p + 1, kReasonMark)) reason = p;
    return reason ? reason + strlen(kReasonMark) : line;
}

static int ContainsNoCase(const char* text, const char* word) {
    size_t n = strlen(word);
    for (const char* p = text; *p; ++p)
        if (strncasecmp(p, word, n) == 0) return (int)(p - text) + 1;
    return 0;
}

/* Matches a line against one of the library's format strings, byte for byte (the C library's
 * scanf reads its format as multibyte text of the locale, which these texts defeat). Knows %d
 * and %lld (stored into the next long long of values) and %s (the rest of the line, stored into
 * text). Returns the number of values stored, or -1 when the line does not match. */
static int MatchFormat(const char* line, const char* format, long long* values, int maxValues,
                       char* text, size_t textSize) {
    int stored = 0;
    const char* l = line;
    for (const char* f = format; *f;) {
        if (f[0] == '%' && (f[1] == 'd' || strncmp(f + 1, "lld", 3) == 0)) {
            char* end = NULL;
            long long v = strtoll(l, &end, 10);
            if (end == l) return -1;
            if (stored < maxValues) values[stored] = v;
            ++stored;
            l = end;
            f += f[1] == 'd' ? 2 : 4;
        } else if (f[0] == '%' && f[1] == 's') {
            if (text) snprintf(text, textSize, "%s", l);
            return stored;
        } else {
            if (*l != *f) return -1;
            ++l;
            ++f;
        }
    }
    return *l == '\0' ? stored : -1;
}

static void Examine(const char* line) {
    WatchReport* r = &g_report;
    long long v[4] = {0, 0, 0, 0};
    char text[WATCH_TEXT] = "";

    if (g_afterProbeEnter) {
        /* The probe traces its response headers as the line right after its entry line. */
        g_afterProbeEnter = 0;
        r->headersSeen = 1;
        /* The library's rule: the word anywhere past the first byte. */
        r->headersMentionRanges = ContainsNoCase(line, "accept-ranges") > 1;
    }
    if (strcmp(line, kProbeEnter) == 0) {
        g_afterProbeEnter = 1;
    } else if (MatchFormat(line, kProbeResponseCode, v, 4, NULL, 0) == 1) {
        r->responseCode = (int)v[0];
    } else if (MatchFormat(line, kProbePerformFailed, v, 4, text, sizeof text) == 1) {
        if (r->probeCode < 0) {
            r->probeCode = (int)v[0];
            CopyText(r->probeText, text);
        }
    } else if (MatchFormat(line, kWorkerFailed, v, 4, text, sizeof text) == 1) {
        if (r->performCode < 0) {
            r->performCode = (int)v[0];
            CopyText(r->performText, text);
        }
    } else if (MatchFormat(line, kRangeIncomplete, v, 4, NULL, 0) == 4) {
        r->rangeShort = 1;
    } else if (strcmp(line, kNoLength) == 0) {
        r->noLength = 1;
    } else if (strncmp(line, kCreateFileFailed, strlen(kCreateFileFailed)) == 0) {
        CopyText(r->createText, ReasonOf(line));
    } else if (strstr(line, kWriteFailed) != NULL) {
        CopyText(r->writeText, ReasonOf(line));
    } else {
        int query = 0;
        for (size_t i = 0; i < sizeof kQueryFailedPrefixes / sizeof kQueryFailedPrefixes[0]; ++i)
            if (strncmp(line, kQueryFailedPrefixes[i], strlen(kQueryFailedPrefixes[i])) == 0) {
                CopyText(r->queryText, line + strlen(kQueryFailedPrefixes[i]));
                query = 1;
            }
        if (!query && strstr(line, "失败") != NULL && strstr(line, kReasonMark) != NULL)
            CopyText(r->otherText, line);
    }
    if (strstr(line, "No space left") != NULL) r->diskFull = 1;
}

static void DRAVOK_CALL OnTrace(const char* line, void* context) {
    (void)context;
    void (*onHttpError)(int) = NULL;
    int status = 0;
    WatchLock();
    int before = g_report.responseCode;
    Examine(line);
    if (g_report.responseCode != before && g_report.responseCode >= 400) {
        onHttpError = g_onHttpError;
        status = g_report.responseCode;
    }
    if (g_verbose) {
        if (g_barActive) fputs("\r\033[K", stderr);
        fprintf(stderr, "trace: %s\n", line);
    }
    WatchUnlock();
    if (onHttpError) onHttpError(status);
}

void WatchInstall(int verbose, void (*onHttpError)(int status)) {
    memset(&g_report, 0, sizeof g_report);
    g_report.performCode = -1;
    g_report.probeCode = -1;
    g_verbose = verbose;
    g_onHttpError = onHttpError;
    CURL_SetTraceHandler(OnTrace, NULL);
}

void WatchSnapshot(WatchReport* out) {
    WatchLock();
    *out = g_report;
    WatchUnlock();
}

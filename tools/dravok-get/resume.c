#include "resume.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "headers.h"
#include "paths.h"
#include "progress.h"
#include "text.h"
#include "units.h"

/* ---- The record beside the target ------------------------------------------------------------ */

/* The library's names: the record, and the new record it writes before renaming it over the old
 * one (a random part of 16 hex digits in the middle), which is the longer of the two. */
static const char kStateSuffix[] = ".dravok";
static const char kStateNewSuffix[] = ".dravok.0123456789abcdef.tmp";
static const char kStateMagic[] = "DRAVOK-STATE ";
/* A record is small; anything larger is not the library's. */
enum { kStateMaxBytes = 256 * 1024 };

void ReadStateFacts(const char* target, StateFacts* out) {
    memset(out, 0, sizeof *out);
    char* path = TextFormat("%s%s", target, kStateSuffix);
    FileFacts facts;
    PlatformFileFacts(path, &facts);
    out->exists = facts.exists;
    /* A link is never the library's record, whatever it leads to: the library leaves it alone
     * and keeps no record there. */
    if (PlatformIsLink(path)) {
        out->exists = 1;
        free(path);
        return;
    }
    FILE* f =
        facts.exists && facts.isRegular && facts.size <= kStateMaxBytes ? fopen(path, "rb") : NULL;
    free(path);
    if (f == NULL) return;
    char head[sizeof kStateMagic] = "";
    size_t n = fread(head, 1, sizeof kStateMagic - 1, f);
    /* What is left of a record cut short, even to nothing, is still the library's. */
    out->ours = memcmp(head, kStateMagic, n) == 0;
    char line[64];
    int lineStart = 1;
    while (out->ours && fgets(line, sizeof line, f) != NULL) {
        /* A long line comes in pieces: only a line's first piece names it. */
        if (lineStart && strcmp(line, "kept 1\n") == 0) out->kept = 1;
        /* A weak ETag ("W/...") vouches for no bytes; a date does. */
        if (lineStart && strncmp(line, "etag ", 5) == 0 && line[5] != '\n' &&
            strncmp(line + 5, "W/", 2) != 0 && strncmp(line + 5, "w/", 2) != 0)
            out->vouched = 1;
        if (lineStart && strncmp(line, "last-modified ", 14) == 0 && line[14] != '\n')
            out->vouched = 1;
        lineStart = strchr(line, '\n') != NULL;
    }
    fclose(f);
}

int StatePlaceUsable(const DownloadOptions* o, const StateFacts* state) {
    char* path = TextFormat("%s%s", o->output, kStateSuffix);
    char* longest = TextFormat("%s%s", o->output, kStateNewSuffix);
    char* folder = FolderOf(o->output);
    int usable = 1;
    if (state->exists && !state->ours) {
        Say("dravok-get: %s is in the way: it is not the record this tool keeps beside a file "
            "downloaded in several ranges",
            path);
        Say("  move it away, or download in one range with -j 1");
        usable = 0;
    } else if (!PlatformNameFits(longest)) {
        Say("dravok-get: cannot keep %s beside the file, which records what a download in "
            "several ranges has written: the name is too long for the file system",
            path);
        Say("  choose a shorter name with -o, or download in one range with -j 1");
        usable = 0;
    } else if (!PlatformFolderWritable(folder)) {
        char* real = PlatformAbsolutePath(folder);
        Say("dravok-get: cannot keep %s beside the file, which records what a download in "
            "several ranges has written: the folder %s is not writable",
            path, real);
        Say("  choose another folder with -o, or download in one range with -j 1");
        free(real);
        usable = 0;
    }
    free(folder);
    free(longest);
    free(path);
    return usable;
}

static const char kOldMarkerSuffix[] = ".dravok-ranges";

int OldMarkerFound(const DownloadOptions* o) {
    char* marker = TextFormat("%s%s", o->output, kOldMarkerSuffix);
    FileFacts facts;
    PlatformFileFacts(marker, &facts);
    free(marker);
    return facts.exists && facts.isRegular;
}

static int Unchanged(const FileFacts* before, const FileFacts* after);

void OldMarkerDone(const DownloadOptions* o, const FileFacts* before) {
    FileFacts after;
    PlatformFileFacts(o->output, &after);
    if (Unchanged(before, &after)) return;
    char* marker = TextFormat("%s%s", o->output, kOldMarkerSuffix);
    remove(marker);
    free(marker);
}

/* ---- Continuing -------------------------------------------------------------------------------
 */

char* ResumeHint(const DownloadOptions* o) {
    char* path = ShellQuote(o->output);
    char* url = ShellQuote(o->shownUrl);
    char* hint = TextFormat("dravok-get -c -o %s %s", path, url);
    free(path);
    free(url);
    return hint;
}

int CheckResumable(const DownloadOptions* o, int64_t existing, int withState) {
    int length = 0;
    char* headers = CURL_GetWebHeadInfo(o->url, &length);
    if (headers == NULL) {
        WatchReport report;
        WatchSnapshot(&report);
        Say("dravok-get: cannot reach the server to continue %s%s%s", o->output,
            report.queryText[0] ? ": " : "", report.queryText);
        return 0;
    }
    int status = HeadersStatus(headers);
    char* accept = HeadersValue(headers, "Accept-Ranges");
    int ranges = accept != NULL && !TextEqualNoCase(accept, "none");
    free(accept);
    char* lengthText = HeadersValue(headers, "Content-Length");
    int64_t total = lengthText ? atoll(lengthText) : -1;
    free(lengthText);
    CURL_FreeBuffer(headers);

    if (status >= 400) {
        Say("dravok-get: the server answered HTTP %d for this URL", status);
        Say("  check the URL; %s is left as it is", o->output);
        return 0;
    }
    if (!withState && total >= 0 && existing > total) {
        char have[32], want[32];
        FormatBytes(existing, have, sizeof have);
        FormatBytes(total, want, sizeof want);
        Say("dravok-get: %s (%s) is larger than the file on the server (%s), so it is not a part "
            "of it",
            o->output, have, want);
        Say("  remove it, or download without -c to replace it");
        return 0;
    }
    /* A file the record vouches for may be of full length with gaps: only ranges fill them. */
    if (!ranges && (withState || existing != total)) {
        Say("dravok-get: the server does not accept ranges, so %s cannot be continued", o->output);
        Say("  download it again without -c");
        return 0;
    }
    return 1;
}

/* ---- What the library says of the record ------------------------------------------------------
 */

static pthread_mutex_t g_noticeLock = PTHREAD_MUTEX_INITIALIZER;
static const DownloadOptions* g_noticeFor;
static int g_resumeShown, g_mismatchShown, g_corruptShown;

void ResumeNoticesBegin(const DownloadOptions* o) {
    pthread_mutex_lock(&g_noticeLock);
    g_noticeFor = o;
    g_resumeShown = g_mismatchShown = g_corruptShown = 0;
    pthread_mutex_unlock(&g_noticeLock);
}

/* What the library names as not matching, in the user's words. */
static const struct {
    const char* what;
    const char* says; /* %s: the file */
} kMismatches[] = {
    {"URL", "%s was started from another URL"},
    {"size", "the file on the server has another size than when %s was started"},
    {"ETag", "the file on the server has changed since %s was started (another ETag)"},
    {"Last-Modified",
     "the file on the server has changed since %s was started (another modification date)"},
    {"target shorter than its state", "%s is shorter than the record of what was downloaded"},
    {"file data", "%s no longer holds what the record says was downloaded"},
};

static void SayMismatch(const char* file, const char* what) {
    for (size_t i = 0; i < sizeof kMismatches / sizeof kMismatches[0]; ++i) {
        if (strcmp(what, kMismatches[i].what) != 0) continue;
        char* says = TextFormat(kMismatches[i].says, file);
        Say("dravok-get: %s: downloading it afresh", says);
        free(says);
        return;
    }
    Say("dravok-get: %s does not match the record of what was downloaded (%s): downloading it "
        "afresh",
        file, what);
}

void ResumeNotices(void) {
    WatchReport r;
    WatchSnapshot(&r);
    pthread_mutex_lock(&g_noticeLock);
    const DownloadOptions* o = g_noticeFor;
    if (o != NULL && r.stateResumed > 0 && !g_resumeShown) {
        g_resumeShown = 1;
        char kept[32];
        FormatBytes(r.stateKeptBytes, kept, sizeof kept);
        Inform("  %d range%s continued where %s stopped, with %s already there", r.stateResumed,
               r.stateResumed > 1 ? "s" : "", r.stateResumed > 1 ? "they" : "it", kept);
        ProgressSetBase(r.stateKeptBytes);
    }
    if (o != NULL && r.stateMismatch[0] && !g_mismatchShown) {
        g_mismatchShown = 1;
        SayMismatch(o->output, r.stateMismatch);
        ProgressSetBase(0);
    }
    if (o != NULL && r.stateCorrupt[0] && !g_corruptShown) {
        g_corruptShown = 1;
        Say("dravok-get: the record %s%s is damaged (%s): downloading %s afresh", o->output,
            kStateSuffix, r.stateCorrupt, o->output);
        ProgressSetBase(0);
    }
    pthread_mutex_unlock(&g_noticeLock);
}

int ExplainResourceChanged(const DownloadOptions* o, const WatchReport* r) {
    if (!r->resourceChanged) return 0;
    Say("dravok-get: the file on the server changed while %s was being continued, so the part "
        "downloaded before was thrown away",
        o->output);
    Say("  run the command again to download it afresh");
    return 1;
}

/* ---- What a run leaves ------------------------------------------------------------------------
 */

static int Unchanged(const FileFacts* before, const FileFacts* after) {
    return before->exists && after->exists && before->device == after->device &&
           before->inode == after->inode && before->size == after->size &&
           before->modified == after->modified;
}

void KeepPartialFile(const DownloadOptions* o, const WatchReport* r, const FileFacts* before,
                     int64_t kept) {
    if (OutputIsStdout(o)) return;
    FileFacts after;
    PlatformFileFacts(o->output, &after);
    if (!after.exists || !after.isRegular || after.size <= 0) return;
    if (Unchanged(before, &after)) {
        Say("  %s is left as it was", o->output);
        return;
    }
    if (r->headersSeen && !r->headersMentionRanges) {
        Say("  the partial file %s is kept, but this server does not accept ranges, so it cannot "
            "be continued",
            o->output);
        return;
    }
    char size[32];
    FormatBytes(kept >= 0 ? kept : after.size, size, sizeof size);
    char* hint = ResumeHint(o);
    Say("  the partial file %s is kept (%s); continue it with: %s", o->output, size, hint);
    free(hint);
}

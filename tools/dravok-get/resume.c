/*
 * Judges whether a partly downloaded file can be continued and words what the user hears about it.
 * Before a run, the library is asked about its record beside the target, and the place for that
 * record is checked. While the run goes on, ResumeNotices reports continued or dropped records
 * once each and moves the progress base to match; ResumeNoticesBegin must have set it up.
 * Afterwards the outcome is explained, and file facts taken before the run are compared with fresh
 * ones to tell whether the run touched the file.
 */
#include "resume.h"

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

void ReadStateFacts(const char* url, const char* target, StateFacts* out) {
    memset(out, 0, sizeof *out);
    /* The library reads its own record; a task that never runs asks it. */
    CURLDownloadParams params = {url, target, 1};
    CURLDownload* task = CURLDownload_Create(&params, NULL);
    CURLDownloadStateInfo info;
    /* Gives the fields defined values for the case that the query fails and only place is set. */
    memset(&info, 0, sizeof info);
    if (task == NULL || !CURLDownload_GetStateInfo(task, &info)) {
        /* Nothing could be asked: the place counts as taken, never as the library's. */
        info.place = DRAVOK_STATE_FOREIGN;
    }
    CURLDownload_Close(task);
    /* A name the file system cannot even look up (too long) holds nothing. */
    if (info.place == DRAVOK_STATE_FOREIGN) {
        char* path = TextFormat("%s%s", target, kStateSuffix);
        FileFacts facts;
        PlatformFileFacts(path, &facts);
        /* The link test keeps a link whose target is missing from passing for an empty place:
           something does lie there. */
        if (!facts.exists && !PlatformIsLink(path)) info.place = DRAVOK_STATE_ABSENT;
        free(path);
    }
    out->exists = info.place != DRAVOK_STATE_ABSENT;
    /* A damaged record is still the library's own, so it is not in the way, but the two lines
       below trust nothing it says. */
    out->ours = info.place == DRAVOK_STATE_VALID || info.place == DRAVOK_STATE_DAMAGED;
    out->kept = info.place == DRAVOK_STATE_VALID && info.keptSegments;
    out->vouched = info.place == DRAVOK_STATE_VALID && info.validated;
}

int StatePlaceUsable(const DownloadOptions* o, const StateFacts* state) {
    char* path = TextFormat("%s%s", o->output, kStateSuffix);
    /* The temporary name is what must fit: its suffix has 28 characters against 7, so with a limit
       of 255 a target name of 227 passes and one of 228 does not. */
    char* longest = TextFormat("%s%s", o->output, kStateNewSuffix);
    char* folder = FolderOf(o->output);
    int usable = 1;
    /* The checks run in this order and only the first failure is reported, each with its own way
       out. */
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
        /* The output may be a relative path, so the message names the folder in full. */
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
    /* A folder or a device of that name is not taken for the marker. */
    return facts.exists && facts.isRegular;
}

static int Unchanged(const FileFacts* before, const FileFacts* after);

void OldMarkerDone(const DownloadOptions* o, const FileFacts* before) {
    FileFacts after;
    PlatformFileFacts(o->output, &after);
    /* The same file is still there, possibly with its gaps, so the marker must stay. If no file
       existed before, this is false and the marker goes. */
    if (Unchanged(before, &after)) return;
    char* marker = TextFormat("%s%s", o->output, kOldMarkerSuffix);
    remove(marker);
    free(marker);
}

/* ---- Continuing -------------------------------------------------------------------------------
 */

char* ResumeHint(const DownloadOptions* o) {
    /* Both are quoted so that the command can be pasted into a shell even with spaces or '&' in
       them. The address is the shown form, as the hint is printed. The caller frees the result. */
    char* path = ShellQuote(o->output);
    char* url = ShellQuote(o->shownUrl);
    char* hint = TextFormat("dravok-get -c -o %s %s", path, url);
    free(path);
    free(url);
    return hint;
}

/* existing is the length of the local file, used only for the message. A result of 0 means nothing
   was printed and the caller still has to report the outcome. */
int ExplainResumeRefused(const DownloadOptions* o, const Outcome* out, int64_t existing) {
    switch (out->why.reason) {
        case DRAVOK_REASON_TARGET_LONGER: {
            char have[32], want[32];
            FormatBytes(existing, have, sizeof have);
            FormatBytes(out->total, want, sizeof want);
            Say("dravok-get: %s (%s) is larger than the file on the server (%s), so it is not a "
                "part of it",
                o->output, have, want);
            Say("  remove it, or download without -c to replace it");
            return 1;
        }
        case DRAVOK_REASON_NO_RANGES:
            Say("dravok-get: the server does not accept ranges, so %s cannot be continued",
                o->output);
            Say("  download it again without -c");
            return 1;
        default:
            return 0;
    }
}

/* ---- What the library says of the record ------------------------------------------------------
 */

static PlatformLock g_noticeLock = PLATFORM_LOCK_INIT;
/* Borrowed, not copied: the options must stay alive for as long as ResumeNotices can be called.
   While it is NULL no notice is given. */
static const DownloadOptions* g_noticeFor;
static int g_resumeShown, g_droppedShown;

void ResumeNoticesBegin(const DownloadOptions* o) {
    PlatformLockTake(&g_noticeLock);
    g_noticeFor = o;
    /* Both flags are cleared for each run, so a later download gets its own notices. */
    g_resumeShown = g_droppedShown = 0;
    PlatformLockRelease(&g_noticeLock);
}

/* Why the library did not use the record, in the user's words. */
static const struct {
    int code;
    const char* says; /* %s: the file */
} kDropped[] = {
    {DRAVOK_DROPPED_URL, "%s was started from another URL"},
    {DRAVOK_DROPPED_SIZE, "the file on the server has another size than when %s was started"},
    {DRAVOK_DROPPED_ETAG, "the file on the server has changed since %s was started (another ETag)"},
    {DRAVOK_DROPPED_LAST_MODIFIED,
     "the file on the server has changed since %s was started (another modification date)"},
    {DRAVOK_DROPPED_TARGET_SHORTER, "%s is shorter than the record of what was downloaded"},
    {DRAVOK_DROPPED_TARGET_CHANGED, "%s no longer holds what the record says was downloaded"},
    {DRAVOK_DROPPED_DAMAGED, "the record %s.dravok is damaged"},
    {DRAVOK_DROPPED_NO_ANSWER,
     "%s does not match the record of what was downloaded (the server gave no answer to hold "
     "it against)"},
    {DRAVOK_DROPPED_UNVALIDATED,
     "%s does not match the record of what was downloaded (no validator)"},
};

static void SayDropped(const char* file, int code) {
    /* The wording for a code that the table does not list. */
    const char* says = "%s does not match the record of what was downloaded";
    for (size_t i = 0; i < sizeof kDropped / sizeof kDropped[0]; ++i)
        if (kDropped[i].code == code) says = kDropped[i].says;
    /* The chosen text is itself the format, so each entry needs exactly one %s. The result is then
       passed on as an argument, so a '%' in the file name is not read as a format. */
    char* text = TextFormat(says, file);
    Say("dravok-get: %s: downloading it afresh", text);
    free(text);
}

void ResumeNotices(CURLDownload* task) {
    CURLDownloadRunInfo run;
    if (task == NULL || !CURLDownload_GetRunInfo(task, &run)) return;
    PlatformLockTake(&g_noticeLock);
    const DownloadOptions* o = g_noticeFor;
    if (o != NULL && run.continuedRanges > 0 && !g_resumeShown) {
        /* Set under the lock, so that of several threads arriving together only one prints. */
        g_resumeShown = 1;
        char kept[32];
        FormatBytes(run.keptBytes, kept, sizeof kept);
        /* One range reads "1 range continued where it stopped", three read "3 ranges continued
           where they stopped". */
        Inform("  %d range%s continued where %s stopped, with %s already there",
               run.continuedRanges, run.continuedRanges > 1 ? "s" : "",
               run.continuedRanges > 1 ? "they" : "it", kept);
        /* Without this the kept bytes would count as speed. It takes the console lock while the
           notice lock is held, so code that holds the console lock must not call ResumeNotices. */
        ProgressSetBase(run.keptBytes);
    }
    if (o != NULL && run.stateDropped != DRAVOK_DROPPED_NONE && !g_droppedShown) {
        g_droppedShown = 1;
        SayDropped(o->output, run.stateDropped);
        /* Nothing of the old file counts any more, so the speed is measured from zero. */
        ProgressSetBase(0);
    }
    PlatformLockRelease(&g_noticeLock);
}

int ExplainResourceChanged(const DownloadOptions* o, const Outcome* out) {
    if (out->why.reason != DRAVOK_REASON_RESOURCE_CHANGED) return 0;
    Say("dravok-get: the file on the server changed while %s was being continued, so the part "
        "downloaded before was thrown away",
        o->output);
    Say("  run the command again to download it afresh");
    return 1;
}

/* ---- What a run leaves ------------------------------------------------------------------------
 */

static int Unchanged(const FileFacts* before, const FileFacts* after) {
    /* A file replaced by another of equal size and time still differs in inode. One that is
       missing before or after is never unchanged, even if it is missing both times. */
    return before->exists && after->exists && before->device == after->device &&
           before->inode == after->inode && before->size == after->size &&
           before->modified == after->modified;
}

void KeepPartialFile(const DownloadOptions* o, const FileFacts* before, int64_t kept,
                     int serverRanges) {
    if (OutputIsStdout(o)) return;
    FileFacts after;
    PlatformFileFacts(o->output, &after);
    /* A missing, empty or special file leaves nothing to continue, so nothing is said. */
    if (!after.exists || !after.isRegular || after.size <= 0) return;
    /* Tested before the ranges, so that a file the run never wrote is not called its partial file. */
    if (Unchanged(before, &after)) {
        Say("  %s is left as it was", o->output);
        return;
    }
    if (serverRanges == DRAVOK_RANGES_NONE) {
        Say("  the partial file %s is kept, but this server does not accept ranges, so it cannot "
            "be continued",
            o->output);
        return;
    }
    char size[32];
    /* 0 is a real count and is shown as such; only a negative kept falls back to the length. With
       kept 400 and a file of 1000 bytes, 400 is shown. */
    FormatBytes(kept >= 0 ? kept : after.size, size, sizeof size);
    char* hint = ResumeHint(o);
    Say("  the partial file %s is kept (%s); continue it with: %s", o->output, size, hint);
    free(hint);
}

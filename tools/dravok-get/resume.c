#include "resume.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "headers.h"
#include "paths.h"
#include "progress.h"
#include "text.h"
#include "units.h"

char* ResumeHint(const DownloadOptions* o) {
    char* path = ShellQuote(o->output);
    char* url = ShellQuote(o->shownUrl);
    char* hint = TextFormat("dravok-get -c -o %s %s", path, url);
    free(path);
    free(url);
    return hint;
}

int CheckResumable(const DownloadOptions* o, int64_t existing) {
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
    if (total >= 0 && existing > total) {
        char have[32], want[32];
        FormatBytes(existing, have, sizeof have);
        FormatBytes(total, want, sizeof want);
        Say("dravok-get: %s (%s) is larger than the file on the server (%s), so it is not a part "
            "of it",
            o->output, have, want);
        Say("  remove it, or download without -c to replace it");
        return 0;
    }
    if (!ranges && existing != total) {
        Say("dravok-get: the server does not accept ranges, so %s cannot be continued", o->output);
        Say("  download it again without -c");
        return 0;
    }
    return 1;
}

int CreateMarker(const DownloadOptions* o, int ranges) {
    char* marker = MarkerPath(o->output);
    FILE* f = fopen(marker, "w");
    int ok = f != NULL;
    if (f) {
        ok = fprintf(f,
                     "%s is being downloaded in %d ranges at once: until this file is gone, "
                     "its length does not tell how much of it is there.\n",
                     o->output, ranges) > 0;
        ok = fclose(f) == 0 && ok;
    }
    if (!ok) {
        /* Without the marker, an interrupted run would leave gaps that -c cannot see. */
        int error = errno;
        Say("dravok-get: cannot create %s, which marks a file written in several ranges at once: "
            "%s",
            marker, strerror(error));
        if (error == ENAMETOOLONG)
            Say("  choose a shorter name with -o, or download in one range with -j 1");
        else
            Say("  choose another folder with -o, or download in one range with -j 1");
        remove(marker);
    }
    free(marker);
    return ok;
}

void RemoveMarker(const DownloadOptions* o) {
    char* marker = MarkerPath(o->output);
    remove(marker);
    free(marker);
}

int MarkerExists(const DownloadOptions* o) {
    char* marker = MarkerPath(o->output);
    FileFacts facts;
    PlatformFileFacts(marker, &facts);
    free(marker);
    return facts.exists;
}

static int Unchanged(const FileFacts* before, const FileFacts* after) {
    return before->exists && after->exists && before->device == after->device &&
           before->inode == after->inode && before->size == after->size &&
           before->modified == after->modified;
}

void KeepPartialFile(const DownloadOptions* o, const WatchReport* r, const FileFacts* before) {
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
    char kept[32];
    FormatBytes(after.size, kept, sizeof kept);
    char* hint = ResumeHint(o);
    Say("  the partial file %s is kept (%s); continue it with: %s", o->output, kept, hint);
    free(hint);
}

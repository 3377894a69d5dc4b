/* Partial files: the library's record of a segmented run beside its target, whether a file can
 * be continued, what the library said of the record while it ran, and what the user is told
 * about a file that a run left behind. */
#ifndef DRAVOK_GET_RESUME_H
#define DRAVOK_GET_RESUME_H

#include "options.h"
#include "platform.h"

/* What lies where the library keeps the record of a segmented run (PATH.dravok). */
typedef struct StateFacts {
    int exists;  /* something is there */
    int ours;    /* ... and it is the library's record, whole or what is left of one */
    int kept;    /* ... of a run that kept every range's bytes, so -c continues each range */
    int vouched; /* ... with a strong ETag or a Last-Modified, under which ranges are joined */
} StateFacts;

/* What the library says lies in the place of target's record (url: the download's). */
void ReadStateFacts(const char* url, const char* target, StateFacts* out);

/* Before a run whose ranges are written side by side: the record must be writable beside the
 * target, since without it a process ended at once leaves gaps that nothing tells of. 1 to go
 * on, 0 after a message. */
int StatePlaceUsable(const DownloadOptions* o, const StateFacts* state);

/* The marker that tools of version 1.0 kept beside a file while its ranges were written: a
 * file it still lies beside may have gaps that nothing records, and is downloaded afresh. */
int OldMarkerFound(const DownloadOptions* o);
/* Removes it once a run has replaced the file that before describes. */
void OldMarkerDone(const DownloadOptions* o, const FileFacts* before);

/* After a run that continued a partial file under the library's strict resume: when the
 * library refused to continue it (the server takes no ranges, the file is longer than the
 * server's), says so and returns 1; the file is as it was. 0 for any other outcome. */
int ExplainResumeRefused(const DownloadOptions* o, const Outcome* out, int64_t existing);

/* The command that continues the file. */
char* ResumeHint(const DownloadOptions* o);

/* What the library says of the record as the task's run goes (continued ranges, a record that
 * no longer matches the server or the file): each said once, from any thread, before the
 * progress it concerns. */
void ResumeNoticesBegin(const DownloadOptions* o);
void ResumeNotices(CURLDownload* task);

/* The resource changed on the server while the file was continued (the library emptied the file
 * and removed the record): 1 after saying so. */
int ExplainResourceChanged(const DownloadOptions* o, const Outcome* out);

/* After a run that did not finish: what of the file can be continued, and how. before: what the
 * target path named before the run; nothing is said of a file this run did not write. kept: the
 * bytes of the file that count (-1: its length). serverRanges: what the run's probe found of
 * ranges (DRAVOK_RANGES_*), so that no request of the tool's own asks again. */
void KeepPartialFile(const DownloadOptions* o, const FileFacts* before, int64_t kept,
                     int serverRanges);

#endif

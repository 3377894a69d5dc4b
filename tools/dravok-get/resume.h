/* Partial files: whether one can be continued, the marker of a file written in several ranges,
 * and what the user is told about a file that a run left behind. */
#ifndef DRAVOK_GET_RESUME_H
#define DRAVOK_GET_RESUME_H

#include "download.h"
#include "trace_watch.h"

/* Before a partial file is continued: the server must take ranges, and the file must be a part
 * of what it serves. 1 to go on, 0 after a message (failed). */
int CheckResumable(const DownloadOptions* o, int64_t existing);

/* The command that continues the file. */
char* ResumeHint(const DownloadOptions* o);

/* Creates the marker beside the target; 0 after a message when it cannot be made. */
int CreateMarker(const DownloadOptions* o, int ranges);
void RemoveMarker(const DownloadOptions* o);
int MarkerExists(const DownloadOptions* o);

/* After a run that did not finish: what of the file can be continued, and how. before: what the
 * target path named before the run; nothing is said of a file this run did not write. */
void KeepPartialFile(const DownloadOptions* o, const WatchReport* r, const FileFacts* before);

#endif

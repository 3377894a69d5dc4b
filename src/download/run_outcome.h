// Why a task's run ended, for CURLDownload_GetOutcome: the run's steps note
// what failed (the first note of a run is kept), its end settles the
// record, and a refused start writes one of its own. The locking rules are
// beside the fields in task.h.
#pragma once

#include <string_view>

#include "download/task.h"

namespace dravok {

// A run begins (on the thread that claimed `running`): nothing noted, no
// outcome readable until it ends.
void BeginRunOutcome(CURLDownload* task);

// A failure of the running run; only the run's first is kept. httpStatus:
// of the request that failed (0: none, the probe's is taken).
void NoteRunFailure(CURLDownload* task, int reason, int curlCode, long httpStatus,
                    std::string_view text);

// The same for libcurl's failure `code`, in the words of its error buffer.
void NoteRunCurlFailure(CURLDownload* task, int code, long httpStatus,
                        std::string_view errorBuffer);

// The state file beside the target could not be removed or written: with
// the system's words for the last failure.
void NoteStateUnwritable(CURLDownload* task);

// A local file step failed (what: "create", "write", ...), with the
// system's words for the last failure; curlCode: what the run records in
// info.errorCode for it, if anything.
void NoteFileFailure(CURLDownload* task, const char* what, int curlCode = 0);

// The status of the running run's probe, and its header lines (a
// success's; empty otherwise).
void NoteProbeStatus(CURLDownload* task, long httpStatus, const std::string& headers);

// Settles the run's outcome: stopped (by the host), failed (what was noted,
// else libcurl's `curlCode`), or finished.
void EndRunOutcome(CURLDownload* task, bool stopped, bool failed, int curlCode);

// A start that was refused: its outcome is NOT_STARTED with text.
void RefuseRun(CURLDownload* task, std::string_view text);

// A copy of the last run's outcome; false (out zeroed) while none ended.
bool ReadRunOutcome(CURLDownload* task, CURLOutcome* out);

}  // namespace dravok

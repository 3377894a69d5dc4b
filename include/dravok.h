/*
 * dravok.h - the exported interface of the DRAVOK HTTP helper library.
 *
 * A flat C interface: every function runs on the caller's thread and tells
 * success or failure by its result (1 or 0, a pointer or null). Why a
 * call or a download failed is data beside the result: CURL_GetLastOutcome
 * (this thread's last one-shot call) and CURLDownload_GetOutcome (a task's
 * last run); the trace lines (see CURL_SetTraceHandler) are worded for
 * people. The library loads libcurl at run time: call
 * CURL_Init before anything that transfers data and CURL_Free at the end.
 *
 * Text: narrow strings are in the process's narrow character set (the
 * LC_CTYPE locale on POSIX systems, where the C locale counts as UTF-8; the
 * ANSI code page on Windows). Wide strings (the exports ending in W) are
 * UTF-16.
 *
 * Ownership, at a glance:
 *   result buffers   CURL_GetWebContent, CURL_GetWebHeadInfo, CURL_Post,
 *                    CURL_PostData, CURL_PostDataWithHeader,
 *                    CURLDownload_GetProbeHeaders            -> CURL_FreeBuffer
 *   CURLPostForm     CURL_CreatePostForm                     -> CURL_FreeForm
 *   CURLDownload     CURLDownload_Create, CURLDownload_CreateW -> CURLDownload_Close
 *   CURLDownloadInfo the host's own memory
 */
#ifndef DRAVOK_H
#define DRAVOK_H

/* Version of this interface. DRAVOK_VERSION grows with every release, for
 * compile-time checks such as #if DRAVOK_VERSION >= 10100 (1.1.0). The build
 * refuses to configure when these differ from the project's version. */
#define DRAVOK_VERSION_MAJOR 1
#define DRAVOK_VERSION_MINOR 1
#define DRAVOK_VERSION_PATCH 0
#define DRAVOK_VERSION \
    (DRAVOK_VERSION_MAJOR * 10000 + DRAVOK_VERSION_MINOR * 100 + DRAVOK_VERSION_PATCH)

#include <stddef.h>
#include <stdint.h>

/* C has no built-in wchar_t or char16_t: they come from these headers. */
#if !defined(__cplusplus)
#if defined(_WIN32)
#include <stddef.h>
#else
#include <uchar.h>
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Calling convention of the exports and of the callbacks: the C default,
 * spelled out on 32-bit Windows where hosts may default to another one. */
#if defined(_WIN32) && !defined(_WIN64)
#define DRAVOK_CALL __cdecl
#else
#define DRAVOK_CALL
#endif

#if defined(_WIN32)
#if defined(DRAVOK_BUILDING)
#define DRAVOK_API __declspec(dllexport)
#else
#define DRAVOK_API __declspec(dllimport)
#endif
#else
#define DRAVOK_API __attribute__((visibility("default")))
#endif

/* UTF-16 code unit of the wide exports. */
#if defined(_WIN32)
typedef wchar_t DRAVOK_WCHAR;
#else
typedef char16_t DRAVOK_WCHAR;
#endif

#if defined(__cplusplus)
#define DRAVOK_ALIGN8 alignas(8)
#else
#define DRAVOK_ALIGN8 _Alignas(8)
#endif

/* The most ranges a segmented run fetches at once; the thread count is clamped to it. */
#define DRAVOK_MAX_CONNECTIONS 5

/* Opaque handles. */
typedef struct CURLPostForm CURLPostForm;
typedef struct CURLDownload CURLDownload;

/* Creation records of a download task. They and their texts are read only
 * during the create call; the task keeps its own copies. */
typedef struct CURLDownloadParams {
    const char* url;      /* narrow text */
    const char* savePath; /* narrow text */
    int32_t threadCount;  /* ranges of a segmented download, clamped to 1..DRAVOK_MAX_CONNECTIONS */
} CURLDownloadParams;

typedef struct CURLDownloadParamsW {
    const DRAVOK_WCHAR* url;      /* UTF-16 */
    const DRAVOK_WCHAR* savePath; /* UTF-16 */
    int32_t threadCount;
} CURLDownloadParamsW;

/* Progress record of a task: 48 bytes on 32-bit targets, 56 on x86_64. Read it through
 * CURLDownload_GetDownloadInfo (a copy) or in the callback (the task's own
 * record, valid only during the call). */
typedef struct CURLDownloadInfo {
    DRAVOK_ALIGN8 CURLDownload* task; /* the task that owns the record */
    int32_t status;     /* latest segmented run: 0 none, 1 finished, 2 failed, 3 stopped */
    int32_t errorCode;  /* libcurl code of the first failed range transfer, else 0 */
    int32_t reserved;   /* always 0 */
    double percent;     /* progress in percent */
    int64_t speed;      /* bytes since the previous sample; bytes/s after a finished run */
    int64_t downloaded; /* bytes received */
    int64_t total;      /* size of the file in bytes */
} CURLDownloadInfo;

/* Values of CURLDownloadInfo.status: the outcome of the task's latest
 * segmented run. */
#define DRAVOK_STATUS_NONE 0     /* no run has ended yet */
#define DRAVOK_STATUS_FINISHED 1 /* every range arrived */
#define DRAVOK_STATUS_FAILED 2   /* a transfer failed; errorCode tells which */
#define DRAVOK_STATUS_STOPPED 3  /* CURLDownload_Stop or CURLDownload_Close ended it */

/* Progress callback of a segmented download, called on the download's
 * controller thread with the task's own record. */
typedef void(DRAVOK_CALL* CURLDownloadCallback)(CURLDownloadInfo* info);

/* Receives every trace line, whole and without a line terminator. The line
 * is valid only during the call. May be called on any thread. */
typedef void(DRAVOK_CALL* CURLTraceHandler)(const char* line, void* context);

/* ---- Why a call or a run ended ------------------------------------------ */

/* Why a call or a download run ended as it did. Stable from 1.1.0: codes are
 * only ever added, never renumbered; a host treats an unknown code as
 * DRAVOK_REASON_TRANSFER. */
/* clang-format off */
#define DRAVOK_REASON_NONE 0              /* success, or no call/run yet */
#define DRAVOK_REASON_BAD_ARGUMENT 1      /* a null or invalid argument */
#define DRAVOK_REASON_NOT_INITIALISED 2   /* CURL_Init not called or libcurl not loaded */
#define DRAVOK_REASON_URL 3               /* malformed URL or a scheme other than http/https */
#define DRAVOK_REASON_NETWORK 4           /* DNS, refused or reset connection, proxy */
#define DRAVOK_REASON_TLS 5               /* TLS handshake or certificate verification */
#define DRAVOK_REASON_TIMEOUT 6           /* a time or stall limit ended the transfer */
#define DRAVOK_REASON_HTTP_STATUS 7       /* the server answered with an error status (>= 400) */
#define DRAVOK_REASON_SHORT_BODY 8        /* fewer bytes than announced */
#define DRAVOK_REASON_TOO_LARGE 9         /* a body past the library's length cap */
#define DRAVOK_REASON_LOCAL_FILE 10       /* a local file could not be created, read or written */
#define DRAVOK_REASON_SIZE_UNKNOWN 11     /* the download's size could not be learned */
#define DRAVOK_REASON_RANGE_REFUSED 12    /* an answer that is not the range asked for */
#define DRAVOK_REASON_RESOURCE_CHANGED 13 /* the server's file changed during the run/resume */
#define DRAVOK_REASON_TARGET_REPLACED 14  /* the target was replaced, emptied or changed in length */
#define DRAVOK_REASON_TARGET_HELD 15      /* another run holds the target */
#define DRAVOK_REASON_STATE_UNWRITABLE 16 /* the state file could not be removed or written */
#define DRAVOK_REASON_STOPPED 17          /* CURLDownload_Stop / CURLDownload_Close ended it */
#define DRAVOK_REASON_NOT_STARTED 18      /* the run did not start (already running, no thread...) */
#define DRAVOK_REASON_OUT_OF_MEMORY 19
#define DRAVOK_REASON_TRANSFER 20         /* any other libcurl failure: see curlCode */
#define DRAVOK_REASON_ANSWER_LENGTH 21    /* a range's answer of another length than the range */
#define DRAVOK_REASON_NO_RANGES 22        /* strict resume: the server takes no ranges; target kept */
#define DRAVOK_REASON_TARGET_LONGER 23    /* strict resume: target longer than the resource; kept */
/* clang-format on */

#define DRAVOK_OUTCOME_TEXT_BYTES 256

/* Why a call or a run ended: the host's own memory, filled by the readers
 * below. Same size and layout on every target (268 bytes). */
typedef struct CURLOutcome {
    int reason;                           /* DRAVOK_REASON_* */
    int curlCode;                         /* libcurl's CURLcode; 0 when libcurl reported none */
    int httpStatus;                       /* the final HTTP status; 0 when no answer came */
    char text[DRAVOK_OUTCOME_TEXT_BYTES]; /* UTF-8 English, NUL-terminated; "" on success */
} CURLOutcome;

/* What lies in the place of a task's state file (PATH.dravok beside the
 * target), as CURLDownload_GetStateInfo reads it. 40 bytes on every target. */
typedef struct CURLDownloadStateInfo {
    DRAVOK_ALIGN8 int64_t total; /* size of the resource the state describes; 0 none */
    int64_t keptBytes;           /* bytes of the target the state vouches for */
    int32_t place;               /* DRAVOK_STATE_* */
    int32_t keptSegments;        /* 1: a run kept every range's bytes (a resume continues each) */
    int32_t validated;           /* 1: it carries a strong ETag or a Last-Modified */
    int32_t ranges;              /* its ranges, 1..DRAVOK_MAX_CONNECTIONS; 0 none */
    int32_t matchesTarget;       /* 1: the target still holds what the state says was written */
    int32_t reserved;            /* always 0 */
} CURLDownloadStateInfo;

/* Values of CURLDownloadStateInfo.place. */
#define DRAVOK_STATE_ABSENT 0  /* nothing there */
#define DRAVOK_STATE_VALID 1   /* the library's state, readable */
#define DRAVOK_STATE_DAMAGED 2 /* the library's, cut short or corrupt: vouches for nothing */
#define DRAVOK_STATE_FOREIGN 3 /* something else (a file, a folder, a link): never touched */

/* How a task's current or last segmented run started, and its ranges under
 * way, as CURLDownload_GetRunInfo reads it. 24 bytes on every target. */
typedef struct CURLDownloadRunInfo {
    DRAVOK_ALIGN8 int64_t keptBytes; /* bytes of the target the run continues from; 0 afresh */
    int32_t continuedRanges;         /* ranges continued from the state file; 0 none */
    int32_t stateDropped;            /* DRAVOK_DROPPED_*: why a state file was not used */
    int32_t rangesRunning;           /* range transfers under way now */
    int32_t serverRanges;            /* DRAVOK_RANGES_*: what the last probe said of ranges */
} CURLDownloadRunInfo;

/* Values of CURLDownloadRunInfo.serverRanges: whether the server takes
 * ranges, as the probe of the task's current or last download (either kind)
 * found it. */
#define DRAVOK_RANGES_UNKNOWN 0 /* no probe yet, or it got no 2xx answer */
#define DRAVOK_RANGES_TAKEN 1   /* the answer offers ranges */
#define DRAVOK_RANGES_NONE 2    /* the answer offers none ("Accept-Ranges: none" or no word) */

/* Values of CURLDownloadRunInfo.stateDropped: why a resumed run started afresh
 * although a state file lay beside the target. Codes are only ever added. */
#define DRAVOK_DROPPED_NONE 0           /* the state was used, or there was none to judge */
#define DRAVOK_DROPPED_URL 1            /* started from another URL (and no validator) */
#define DRAVOK_DROPPED_SIZE 2           /* the server's file has another size */
#define DRAVOK_DROPPED_ETAG 3           /* ... another ETag */
#define DRAVOK_DROPPED_LAST_MODIFIED 4  /* ... another Last-Modified */
#define DRAVOK_DROPPED_TARGET_SHORTER 5 /* the target is shorter than the state says */
#define DRAVOK_DROPPED_TARGET_CHANGED 6 /* the target no longer holds the bytes written */
#define DRAVOK_DROPPED_DAMAGED 7        /* the state is cut short or corrupt */
#define DRAVOK_DROPPED_NO_ANSWER 8      /* no 2xx answer to hold it against */
#define DRAVOK_DROPPED_UNVALIDATED 9    /* kept ranges without a validator to join them */

/* ---- Library lifecycle -------------------------------------------------- */

/* Loads libcurl, binds it and initialises it. 1 when ready, 0 when not.
 * Not to be called while any other call of the library runs. */
DRAVOK_API int DRAVOK_CALL CURL_Init(void);

/* Cleans libcurl up and unloads it. Free every form first. */
DRAVOK_API void DRAVOK_CALL CURL_Free(void);

/* Returns a result buffer to the library. Null is accepted. */
DRAVOK_API void DRAVOK_CALL CURL_FreeBuffer(void* buffer);

/* Sends trace lines to handler (with context) instead of the default
 * destination; a null handler detaches it. Set it while no other call runs.
 * Without a handler, lines go nowhere unless the environment variable
 * DRAVOK_TRACE=stderr sends them to standard error. */
DRAVOK_API void DRAVOK_CALL CURL_SetTraceHandler(CURLTraceHandler handler, void* context);

/* ---- One-shot retrieval ------------------------------------------------- */

/* GETs url (sent unchanged). Returns the body in a new result buffer with
 * one zero byte after it, its length in *length; null on failure or for an
 * empty body. An HTTP error status is no failure. */
DRAVOK_API char* DRAVOK_CALL CURL_GetWebContent(const char* url, int* length);

/* GETs url (converted to UTF-8) into the file at path, created or emptied.
 * 1 when the transfer was run (even if it failed), 0 when not started. */
DRAVOK_API int DRAVOK_CALL CURL_GetWebFile(const char* url, const char* path);
DRAVOK_API int DRAVOK_CALL CURL_GetWebFileW(const DRAVOK_WCHAR* url, const DRAVOK_WCHAR* path);

/* Size of the resource at url: bytes; 0 none obtained; -1 no length given. */
DRAVOK_API int64_t DRAVOK_CALL CURL_GetFileSize(const char* url);

/* Response headers of url (every block after redirects) in a new result
 * buffer, their length in *length; null on failure. */
DRAVOK_API char* DRAVOK_CALL CURL_GetWebHeadInfo(const char* url, int* length);

/* ---- Posting ------------------------------------------------------------ */

/* A new empty multipart form, owned by the host until CURL_FreeForm. */
DRAVOK_API CURLPostForm* DRAVOK_CALL CURL_CreatePostForm(void);

/* Adds a text field (content converted to UTF-8; name sent as given). */
DRAVOK_API int DRAVOK_CALL CURL_AddPostForm(CURLPostForm* form, const char* name,
                                            const char* content);

/* Adds a file field; the file at path is read at each post. */
DRAVOK_API int DRAVOK_CALL CURL_AddPostFile(CURLPostForm* form, const char* name, const char* path);

/* Releases a form and its parts. Null is accepted. */
DRAVOK_API void DRAVOK_CALL CURL_FreeForm(CURLPostForm* form);

/* Posts form (null: a plain GET) to url; the response body in a new result
 * buffer (one zero byte for an empty body), null on failure. */
DRAVOK_API char* DRAVOK_CALL CURL_Post(const char* url, CURLPostForm* form, int* length);

/* Posts body (converted to UTF-8) as JSON; the response in a new result
 * buffer, null on failure (then *length is 0 after a failed transfer). */
DRAVOK_API char* DRAVOK_CALL CURL_PostData(const char* url, const char* body, int* length);

/* As CURL_PostData, with one extra header line of the host's (may be null). */
DRAVOK_API char* DRAVOK_CALL CURL_PostDataWithHeader(const char* url, const char* header,
                                                     const char* body, int* length);

/* ---- Download tasks ----------------------------------------------------- */

/* A new task, owned by the host until CURLDownload_Close; null on bad input.
 * callback may be null. */
DRAVOK_API CURLDownload* DRAVOK_CALL CURLDownload_Create(const CURLDownloadParams* params,
                                                         CURLDownloadCallback callback);
DRAVOK_API CURLDownload* DRAVOK_CALL CURLDownload_CreateW(const CURLDownloadParamsW* params,
                                                          CURLDownloadCallback callback);

/* Downloads the task's file in one stream on the caller's thread. Returns
 * libcurl's result code of the transfer (0 success, 23 stopped), or 1 when
 * the download could not start. */
DRAVOK_API int DRAVOK_CALL CURLDownload_Download(CURLDownload* task);

/* Starts a segmented download on a thread of its own and returns at once:
 * 1 started, 0 not. The outcome arrives in the task's CURLDownloadInfo. */
DRAVOK_API int DRAVOK_CALL CURLDownload_StartDownloadMTR(CURLDownload* task);

/* Copies the task's progress record into *info. */
DRAVOK_API void DRAVOK_CALL CURLDownload_GetDownloadInfo(CURLDownload* task,
                                                         CURLDownloadInfo* info);

/* Bytes received in percent of the file's size; 0.0 while the size is unknown. */
DRAVOK_API double DRAVOK_CALL CURLDownload_GetDownloadPercent(CURLDownload* task);

/* Non-zero: a single-range segmented download continues a partial file. */
DRAVOK_API void DRAVOK_CALL CURLDownload_SetUseBreakpoint(CURLDownload* task, int flag);

/* Non-zero: a segmented run that is stopped, fails or is cut short (even by
 * the end of the process) keeps every range's bytes, and marks the state
 * file beside the target (PATH.dravok) as kept, so that the next segmented
 * run on that target with the resume flag continues every range where it
 * ended. Zero (the default): such a run keeps only the gap-free start of the
 * file. A null task is ignored. */
DRAVOK_API void DRAVOK_CALL CURLDownload_SetKeepSegments(CURLDownload* task, int flag);

/* Non-zero: a segmented run with the resume flag continues the bytes its
 * target holds or changes nothing. It fails before it writes, cuts or
 * empties the target or its state file when the probe answers with an
 * error status (DRAVOK_REASON_HTTP_STATUS, no size query follows; 405 and
 * 501 still go on to it), when the server takes no ranges and the target
 * is not already whole (DRAVOK_REASON_NO_RANGES), or when the target is
 * longer than the resource and no state file vouches for it
 * (DRAVOK_REASON_TARGET_LONGER). Kept bytes are continued in one range
 * where several fresh ranges would have replaced them. A state file found
 * stale (stateDropped of CURLDownload_GetRunInfo) still starts afresh.
 * Zero (the default): such runs start afresh. A null task is ignored. */
DRAVOK_API void DRAVOK_CALL CURLDownload_SetStrictResume(CURLDownload* task, int flag);

/* Non-zero: the task's segmented runs adapt their ranges to the link. A
 * file too small to gain from ranges (under 1 MiB) goes in one range, on the
 * run's own thread; in a larger one, whenever a connection is free the range
 * with the most time to go gives its back part to a new range on that
 * connection, and a range far slower than the others gives up its
 * remainder, so that no range is left running alone at the end; the last
 * bytes of the slowest range may also be raced on a free connection (at
 * most 1 MiB per run; the copy whole first is written). Still at
 * most the task's thread count of connections at a time. A run with nothing
 * it could continue (no resume flag, or neither target nor state file
 * there) then makes no HEAD probe: its first request is a GET of the whole
 * file with the probe's header lines, whose answer's headers stand for the
 * probe's (CURLDownload_GetProbeHeaders, serverRanges); a run of one fresh
 * range takes that same transfer, so a small file costs one request, and a
 * larger one ends it at the headers. Zero (the default): the file is
 * divided once, into the thread count's equal ranges, after a HEAD probe.
 * A null task is ignored. */
DRAVOK_API void DRAVOK_CALL CURLDownload_SetAdaptiveRanges(CURLDownload* task, int flag);

/* Adds a request header line "Name: value" (narrow text, sent as UTF-8) to
 * every request of the task's downloads: the probe, every range, the single
 * stream and the size query. A User-Agent line replaces the probe's own.
 * Lines named Authorization and Cookie go to the URL's host only, never to
 * another host a redirect leads to. Refused (0, traced): a null task, a line
 * without a name and a colon, one holding CR, LF or a control character,
 * and the names the library sets itself (Range, If-Range, Host,
 * Content-Length); also while a download of the task runs. A null line
 * removes every line added so far (1). 1 when added. */
DRAVOK_API int DRAVOK_CALL CURLDownload_AddHeader(CURLDownload* task, const char* line);

/* The most bytes per second the task's downloads receive, summed over all
 * of a segmented run's ranges (what one range leaves unused, the others
 * take, also once it has ended), and for the single stream. 0 (the
 * default) or below: no limit. Takes effect at the next download's start.
 * A limited download's connections are closed when its transfers end,
 * never kept for a later request: their receive buffers are sized for the
 * limit. A null task is ignored. */
DRAVOK_API void DRAVOK_CALL CURLDownload_SetSpeedLimit(CURLDownload* task, int64_t bytesPerSecond);

/* Receives the body of a single-stream download chunk by chunk, in order,
 * on the thread that runs CURLDownload_Download. Returns 0 to go on;
 * anything else ends the transfer (CURLDownload_Download then returns 23).
 * data is valid only during the call. */
typedef int(DRAVOK_CALL* CURLDownloadSink)(const void* data, size_t length, void* context);

/* With a non-null sink, CURLDownload_Download hands the body to sink (with
 * context) instead of writing the task's file: no file is created, opened or
 * claimed, no state file is looked at, and a resource of unknown size (no
 * length stated, a chunked body) is downloaded too. A null sink goes back to
 * the file. Segmented downloads always write the file. Refused (0, traced)
 * while a download of the task runs; 1 when set. */
DRAVOK_API int DRAVOK_CALL CURLDownload_SetSink(CURLDownload* task, CURLDownloadSink sink,
                                                void* context);

/* The longest a single-stream download's transfer may take, in seconds:
 * 60 by default; 0 lifts the limit, and a transfer that receives less than
 * one byte a second for 60 seconds then fails (28), as a range does.
 * Below 0: the default again. Takes effect at the next download's start.
 * A null task is ignored. */
DRAVOK_API void DRAVOK_CALL CURLDownload_SetTimeLimit(CURLDownload* task, int32_t seconds);

/* Tasks cannot be paused; always returns 1. */
DRAVOK_API int DRAVOK_CALL CURLDownload_Pause(CURLDownload* task);

/* Asks a running download to stop; ignored while none runs. */
DRAVOK_API void DRAVOK_CALL CURLDownload_Stop(CURLDownload* task);

/* Stops and waits for a running download, then releases the task. */
DRAVOK_API void DRAVOK_CALL CURLDownload_Close(CURLDownload* task);

/* ---- Outcomes -------------------------------------------------------------- */

/* The outcome of this thread's last one-shot call (CURL_GetWebContent,
 * CURL_GetWebFile(W), CURL_GetFileSize, CURL_GetWebHeadInfo, CURL_Post,
 * CURL_PostData, CURL_PostDataWithHeader). Returns 1 and fills *out when
 * the thread made one, else 0 with *out zeroed (reason NONE); a null out
 * returns 0. An HTTP error status that the call still returns a body for
 * reads as DRAVOK_REASON_HTTP_STATUS. For a libcurl failure the text is its
 * error buffer, after libcurl's text for the code where the buffer does not
 * already say it. The record is the calling thread's
 * own (any thread may call; no other thread's calls change it) and is kept
 * until that thread's next one-shot call: CURL_FreeBuffer, the task calls
 * and these readers do not reset it. It is a fixed-size record without a
 * destructor, so the library may be unloaded and loaded again while threads
 * that made calls live on (a reload starts with no call made). */
DRAVOK_API int DRAVOK_CALL CURL_GetLastOutcome(CURLOutcome* out);

/* The outcome of the task's last run (CURLDownload_Download or
 * CURLDownload_StartDownloadMTR), readable from any thread at any time
 * after the run ended, and from the run's final callback. Returns 1 when a
 * run has ended (a success fills reason NONE), else 0 with *out zeroed: no
 * run yet, or one is under way. A start that was refused (reason
 * NOT_STARTED) counts as a run that ended. httpStatus is the status of the
 * range or request that failed, else the probe's. A null task or out
 * returns 0. */
DRAVOK_API int DRAVOK_CALL CURLDownload_GetOutcome(CURLDownload* task, CURLOutcome* out);

/* Reads what lies in the place of the task's state file (PATH.dravok beside
 * its target) into *out, without the network and without changing
 * anything: whether it is the library's state, how many bytes it vouches
 * for, and whether the target still holds them. Returns 1 when *out was
 * filled (DRAVOK_STATE_ABSENT included), 0 for a null task or out. Any
 * thread, at any time; during a run it sees the state as last written. */
DRAVOK_API int DRAVOK_CALL CURLDownload_GetStateInfo(CURLDownload* task,
                                                     CURLDownloadStateInfo* out);

/* How the task's current or last segmented run started (the ranges and
 * bytes it continues, or why it dropped a state file beside the target) and
 * how many of its range transfers are under way, into *out. Settled before
 * the run's first progress callback; all zero before a segmented run.
 * Returns 1 when *out was filled, 0 for a null task or out. Any thread, at
 * any time, the task's callback included. */
DRAVOK_API int DRAVOK_CALL CURLDownload_GetRunInfo(CURLDownload* task, CURLDownloadRunInfo* out);

/* The header blocks that answered the probe (the header request every
 * download of the task begins with) of its current or last run, as
 * received (one per redirect followed, as CURL_GetWebHeadInfo gives them),
 * in a result buffer for CURL_FreeBuffer; *length, when length is not null,
 * gets their length. Null (and 0) for a null task, before a run's probe was
 * answered, and when the last answer was no success (2xx): an error's
 * headers are not the resource's. Any thread, at any time. */
DRAVOK_API char* DRAVOK_CALL CURLDownload_GetProbeHeaders(CURLDownload* task, int* length);

#ifdef __cplusplus
}
#endif

#endif /* DRAVOK_H */

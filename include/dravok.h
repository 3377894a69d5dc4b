/*
 * dravok.h - the exported interface of the DRAVOK HTTP helper library.
 *
 * A flat C interface: every function runs on the caller's thread and tells
 * success or failure by its result alone (1 or 0, a pointer or null); the
 * reason of a failure is reported only as a trace line (see
 * CURL_SetTraceHandler). The library loads libcurl at run time: call
 * CURL_Init before anything that transfers data and CURL_Free at the end.
 *
 * Text: narrow strings are in the process's narrow character set (the
 * LC_CTYPE locale on POSIX systems, where the C locale counts as UTF-8; the
 * ANSI code page on Windows). Wide strings (the exports ending in W) are
 * UTF-16.
 *
 * Ownership, at a glance:
 *   result buffers   CURL_GetWebContent, CURL_GetWebHeadInfo, CURL_Post,
 *                    CURL_PostData, CURL_PostDataWithHeader  -> CURL_FreeBuffer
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

/* Opaque handles. */
typedef struct CURLPostForm CURLPostForm;
typedef struct CURLDownload CURLDownload;

/* Creation records of a download task. They and their texts are read only
 * during the create call; the task keeps its own copies. */
typedef struct CURLDownloadParams {
    const char* url;      /* narrow text */
    const char* savePath; /* narrow text */
    int32_t threadCount;  /* ranges of a segmented download, clamped to 1..5 */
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
 * A null task is ignored. */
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

#ifdef __cplusplus
}
#endif

#endif /* DRAVOK_H */

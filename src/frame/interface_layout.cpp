// The progress record is part of the interface: hosts built against the
// 32-bit layout read fields at fixed offsets.
#include <cstddef>

#include "dravok.h"

static_assert(alignof(CURLDownloadInfo) == 8);
static_assert(offsetof(CURLDownloadInfo, task) == 0);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(CURLDownloadInfo) == 48);
static_assert(offsetof(CURLDownloadInfo, status) == 4);
static_assert(offsetof(CURLDownloadInfo, errorCode) == 8);
static_assert(offsetof(CURLDownloadInfo, reserved) == 12);
static_assert(offsetof(CURLDownloadInfo, percent) == 16);
static_assert(offsetof(CURLDownloadInfo, speed) == 24);
static_assert(offsetof(CURLDownloadInfo, downloaded) == 32);
static_assert(offsetof(CURLDownloadInfo, total) == 40);
#else
// The task pointer widens; the rest follows at its natural alignment.
static_assert(sizeof(CURLDownloadInfo) == 56);
static_assert(offsetof(CURLDownloadInfo, status) == 8);
static_assert(offsetof(CURLDownloadInfo, percent) == 24);
static_assert(offsetof(CURLDownloadInfo, total) == 48);
#endif
static_assert(sizeof(DRAVOK_WCHAR) == 2);

// The outcome and state records have one layout on every target.
static_assert(sizeof(CURLOutcome) == 268);
static_assert(offsetof(CURLOutcome, curlCode) == 4);
static_assert(offsetof(CURLOutcome, httpStatus) == 8);
static_assert(offsetof(CURLOutcome, text) == 12);
static_assert(sizeof(CURLDownloadStateInfo) == 40);
static_assert(alignof(CURLDownloadStateInfo) == 8);
static_assert(offsetof(CURLDownloadStateInfo, keptBytes) == 8);
static_assert(offsetof(CURLDownloadStateInfo, place) == 16);
static_assert(offsetof(CURLDownloadStateInfo, matchesTarget) == 32);
static_assert(sizeof(CURLDownloadRunInfo) == 24);
static_assert(offsetof(CURLDownloadRunInfo, continuedRanges) == 8);
static_assert(offsetof(CURLDownloadRunInfo, rangesRunning) == 16);
static_assert(offsetof(CURLDownloadRunInfo, serverRanges) == 20);

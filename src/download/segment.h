// One byte range of a segmented run: the record the controller prepares,
// its worker fetches into, and the monitor loop reads.
//
// done and received are written by the worker (received also by the
// controller before the worker starts) and read by the monitor loop while
// the worker runs: both atomic. Everything else belongs to one thread at a
// time: the controller until it starts the worker, the worker until it ends,
// then the controller again after joining it (completion), then
// CURLDownload_Close or the next run's reset.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "download/task.h"
#include "frame/curl_headers.h"
#include "platform/platform.h"

namespace dravok {

struct CURLDownloadSegment {
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> received{0};
    CURLDownload* task = nullptr;
    platform::File file;  // the worker's own handle, positioned at rangeStart
    std::int64_t rangeStart = 0;
    std::int64_t rangeEnd = 0;  // inclusive
    CURL* easy = nullptr;
    platform::Thread* thread = nullptr;
    std::string rangeText;

    // Bytes of this range written in this run, from rangeStart on.
    std::int64_t written = 0;
    // The response now arriving, as its header lines tell it.
    int status = 0;
    bool contentRangeSeen = false;
    std::int64_t contentFirst = -1, contentLast = -1, contentTotal = -1;
    std::int64_t contentLength = -1;  // -1: none stated
    std::string contentEncoding;      // empty: none stated
    bool responseChecked = false;     // the first body block validated the response
    bool refused = false;             // the response was not this range
    bool full = false;                // the range holds all its bytes; more were cut off
    bool writeFailed = false;

    std::int64_t Length() const { return rangeEnd - rangeStart + 1; }
};

// Worker thread body; the argument is the record.
void SegmentThread(void* record);

// libcurl callbacks of every segment handle; their user data is the record.
std::size_t SegmentWrite(char* data, std::size_t size, std::size_t count, void* record);
std::size_t SegmentHeader(char* data, std::size_t size, std::size_t count, void* record);
int SegmentProgress(void* record, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                    curl_off_t ulnow);

}  // namespace dravok

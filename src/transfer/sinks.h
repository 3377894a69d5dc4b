// The libcurl callbacks shared by the requests: where received data goes.
#pragma once

#include <cstddef>
#include <string>

#include "frame/curl_headers.h"
#include "transfer/result_buffer.h"

namespace dravok {

// Write and header callback: appends every byte of the chunk to the
// std::string behind user (null discards). A text that cannot grow ends the
// transfer with libcurl's write error rather than unwinding through libcurl.
std::size_t WriteToString(char* data, std::size_t size, std::size_t count, void* user);

// A body collected for a result buffer, up to a largest length.
struct ResultText {
    explicit ResultText(std::size_t maxBytes) : bytes(maxBytes), limit(maxBytes) {}
    ResultBlock bytes;
    std::size_t limit;
    // The transfer's handle, whose announced length (Content-Length) the
    // first chunk reserves room for; null: none is asked.
    CURL* handle = nullptr;
    // Set when the body passed the limit or memory ran out: the transfer was
    // ended there, and reached is the length the body would have had.
    bool cutOff = false;
    std::size_t reached = 0;
};

// Write callback: appends the chunk to the ResultText behind user, having
// reserved room for the announced length (up to a bound) before the first.
// A chunk that would take the body past its limit, or that cannot be
// stored, ends the transfer with libcurl's write error and marks the text
// cut off.
std::size_t WriteToResult(char* data, std::size_t size, std::size_t count, void* user);

// Write callback: writes the chunk at the current position of the
// platform::File behind user (null discards). A failed write (a full disk)
// is traced and ends the transfer with libcurl's write error.
std::size_t WriteToFile(char* data, std::size_t size, std::size_t count, void* user);

// Progress callback that never interrupts a transfer.
int IgnoreProgress(void* user, double dltotal, double dlnow, double ultotal, double ulnow);

}  // namespace dravok

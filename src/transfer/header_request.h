// The request that the size and header queries share: a GET that stops
// after the headers, with short limits and up to four repeats after a
// time-out.
#pragma once

#include <string>

#include "frame/curl_headers.h"

namespace dravok {

// Sets the shared options on handle; the texts collect the write and header
// callbacks' data and must outlive the transfer.
void SetHeaderRequestOptions(CURL* handle, const char* url, std::string* response,
                             std::string* headers);

// Performs, repeating after each time-out (libcurl's 28) up to four times
// with retryLine traced with the repeat number; returns the last result.
CURLcode PerformWithTimeoutRepeats(CURL* handle, const char* retryLine);

}  // namespace dravok

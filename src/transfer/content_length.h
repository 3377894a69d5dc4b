// The resource's length as the headers of its last response give it, and
// that response's status: what the size export and the downloads ask.
#pragma once

#include <cstdint>
#include <string>

#include "frame/curl_headers.h"

namespace dravok {

struct ContentLength {
    // libcurl's content length, truncated toward zero: -1 when the response
    // gave none, 0 when none was learned (a failed transfer included).
    std::int64_t length = 0;
    // HTTP status of the last response; 0 when no response arrived.
    long status = 0;
    // The header lines of the exchange as received (every response's, a
    // redirect's included); empty when the transfer failed.
    std::string headers;
    // libcurl's failure (0: none) and its words, for the outcome records.
    int curlCode = 0;
    std::string failureText;
};

// One header-only GET (see header_request.h) with the size query's trace
// lines. The caller has checked the binding.
// requestHeaders: extra request header lines (none when null), owned by the
// caller.
ContentLength QueryContentLength(const char* url, curl_slist* requestHeaders = nullptr);

}  // namespace dravok

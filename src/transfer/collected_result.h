// The end that the requests returning a body share: perform, trace the
// failure or the body, hand the body over in a result buffer.
#pragma once

#include <string>

#include "frame/curl_headers.h"

namespace dravok {

// Where the requests differ.
struct ResultRules {
    bool emptyBodyIsNull = false;      // an empty body gives null (length 0), not a buffer
    bool failureZeroesLength = false;  // a failed transfer or buffer writes 0 into length
};

// Performs the transfer set up on handle, whose write callback collects the
// body into response. A failed transfer is traced and gives null; otherwise
// the body is traced as one line and returned in a result buffer, its length
// in *length (when length is not null).
char* PerformIntoResult(CURL* handle, const std::string& response, int* length, ResultRules rules);

}  // namespace dravok

// The end that the requests returning a body share: perform, trace the
// failure or the body, hand the body over in a result buffer.
#pragma once

#include "frame/curl_headers.h"
#include "transfer/sinks.h"

namespace dravok {

// Where the requests differ.
struct ResultRules {
    bool emptyBodyIsNull = false;      // an empty body gives null (length 0), not a buffer
    bool failureZeroesLength = false;  // a failed transfer or buffer writes 0 into length
};

// Performs the transfer set up on handle, whose write callback is
// WriteToResult into text. A failed transfer is traced (with libcurl's
// detail) and gives null; a body cut off at its limit gives null with the
// allocation line. Otherwise the body is traced as one line and returned in
// a result buffer, its length in *length (when length is not null).
char* PerformIntoResult(CURL* handle, ResultText& text, int* length, ResultRules rules);

}  // namespace dravok

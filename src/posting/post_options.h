// The options that the form post and the body posts share, in their order.
#pragma once

#include <string>

#include "frame/curl_headers.h"
#include "transfer/sinks.h"

namespace dravok {

// URL unchanged, no headers in the collected body, the response into
// response, verification, a 10-second connection limit, redirects followed
// (a bounded number), and an end to a transfer that stalls for minutes.
void SetPostOptions(CURL* handle, const char* url, ResultText* response);

}  // namespace dravok

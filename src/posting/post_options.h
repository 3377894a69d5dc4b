// The options that the form post and the body posts share, in their order.
#pragma once

#include <string>

#include "frame/curl_headers.h"
#include "transfer/sinks.h"

namespace dravok {

// URL unchanged, no headers in the collected body, the response into
// response, and the posts' transport (options.h): no limit on how long the
// server takes, keep-alive probes for a peer that vanished.
void SetPostOptions(CURL* handle, const char* url, ResultText* response);

}  // namespace dravok

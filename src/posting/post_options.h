// The options that the form post and the body posts share, in their order.
#pragma once

#include <string>

#include "frame/curl_headers.h"

namespace dravok {

// URL unchanged, no headers in the collected body, the response into
// response, verification, a 10-second connection limit, redirects followed.
void SetPostOptions(CURL* handle, const char* url, std::string* response);

}  // namespace dravok

// What the two file fetches share once the target file is open.
#pragma once

#include <string>

#include "frame/curl_headers.h"
#include "platform/platform.h"

namespace dravok {

// Sets the file fetch's options on handle, writing into file, and performs
// the transfer once. A failed transfer (a full disk included) is traced; the
// file keeps what was received before it.
void FetchIntoFile(CURL* handle, const std::string& utf8Url, platform::File& file);

// Closes the target file, tracing a close that loses data.
void CloseTargetFile(platform::File& file);

}  // namespace dravok

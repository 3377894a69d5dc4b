// Buffers handed to the host: the collected bytes followed by one zero byte,
// from the library's own heap, returned through CURL_FreeBuffer.
#pragma once

#include <string>

namespace dravok {

// A new buffer of text.size() + 1 bytes, or null (traced) when it cannot be
// had or its length does not fit the host's 32-bit length.
char* MakeResultBuffer(const std::string& text);

}  // namespace dravok

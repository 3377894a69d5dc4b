// Copies of texts for the trace with their secrets masked. The trace may go
// to standard error or a host's log, so credentials never reach it in the
// clear; what the host itself receives is never masked.
#pragma once

#include <string>
#include <string_view>

namespace dravok {

inline constexpr char kMask[] = "***";

// The password of every URL user-info in text ("scheme://user:pass@host")
// becomes kMask.
std::string RedactUrls(std::string_view text);

// Header text: the values of Set-Cookie, Cookie, Authorization and
// Proxy-Authorization lines become kMask, and URLs are redacted as above.
std::string RedactHeaders(std::string_view text);

}  // namespace dravok

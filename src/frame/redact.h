// Copies of texts for the trace with their secrets masked. The trace may go
// to standard error or a host's log, so credentials never reach it in the
// clear; what the host itself receives is never masked.
#pragma once

#include <string>
#include <string_view>

namespace dravok {

inline constexpr char kMask[] = "***";

// The password of every user-info in text becomes kMask: in URLs
// ("scheme://user:pass@host"), in addresses without a scheme
// ("user:pass@host/path", which libcurl sends as Basic credentials), and in
// an address that follows another after ',', ';', '|' or '\'.
std::string RedactUrls(std::string_view text);

// Header text: the values of Set-Cookie, Cookie, Authorization and
// Proxy-Authorization lines, and of the folded lines that continue them,
// become kMask; user-info elsewhere is redacted as above.
std::string RedactHeaders(std::string_view text);

}  // namespace dravok

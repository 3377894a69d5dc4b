// Conversions of host text to the UTF-8 that libcurl is given.
#pragma once

#include <string>

namespace dravok {

// UTF-16 to UTF-8. A null input gives an empty text.
std::string WideToUtf8(const char16_t* text);

// Text in the process's narrow character set to UTF-8, through UTF-16.
// Invalid input sequences become U+FFFD; a null input gives an empty text.
std::string AnsiToUtf8(const char* text);

}  // namespace dravok

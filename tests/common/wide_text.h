// Wide texts in the interface's wide type (char16_t on Linux, wchar_t on Windows).
#pragma once

#include <string>
#include <string_view>

#include "dravok.h"

namespace dravok::test {

using WString = std::basic_string<DRAVOK_WCHAR>;

// A UTF-16 literal as the interface's wide type.
inline WString W(std::u16string_view s) {
    return WString(s.begin(), s.end());
}

}  // namespace dravok::test

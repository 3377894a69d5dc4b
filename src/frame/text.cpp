#include "frame/text.h"

#include "platform/platform.h"

namespace dravok {

std::string WideToUtf8(const char16_t* text) {
    return platform::WideToUtf8(text);
}

std::string AnsiToUtf8(const char* text) {
    if (text == nullptr) return {};
    std::u16string wide = platform::NarrowToWide(text);
    return platform::WideToUtf8(wide.c_str());
}

}  // namespace dravok

// The narrow character set is the system's ANSI code page (CP_ACP), as the
// narrow exports' callers hold their text in it.
#include <windows.h>

#include <string>
#include <utility>

#include "platform/platform.h"

namespace dravok::platform {
namespace {

// The casts between char16_t and wchar_t buffers below rely on equal unit sizes.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

const wchar_t* AsWide(const char16_t* text) {
    return reinterpret_cast<const wchar_t*>(text);
}

std::u16string ToWide(UINT codePage, const char* text) {
    if (text == nullptr) return {};
    // With length -1 the count includes the terminator: "abc" gives n = 4, and the resize to m - 1
    // leaves 3 units. Null text and a failed conversion both come back as an empty string.
    int n = MultiByteToWideChar(codePage, 0, text, -1, nullptr, 0);
    if (n <= 0) return {};
    std::u16string out(static_cast<std::size_t>(n), u'\0');
    int m = MultiByteToWideChar(codePage, 0, text, -1, reinterpret_cast<wchar_t*>(out.data()), n);
    out.resize(m > 0 ? static_cast<std::size_t>(m - 1) : 0);
    return out;
}

std::string FromWide(UINT codePage, const char16_t* text) {
    if (text == nullptr) return {};
    // No flags and no default-character report: a character the code page lacks is replaced
    // silently. WideToNarrowExact is the variant that detects this.
    int n = WideCharToMultiByte(codePage, 0, AsWide(text), -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    int m = WideCharToMultiByte(codePage, 0, AsWide(text), -1, out.data(), n, nullptr, nullptr);
    out.resize(m > 0 ? static_cast<std::size_t>(m - 1) : 0);
    return out;
}

}  // namespace

std::u16string NarrowToWide(const char* text) {
    return ToWide(CP_ACP, text);
}

std::string WideToNarrow(const char16_t* text) {
    return FromWide(CP_ACP, text);
}

// Succeeds only if every character exists in the ANSI code page; on failure *out keeps its old
// value. Null text counts as empty and succeeds.
bool WideToNarrowExact(const char16_t* text, std::string* out) {
    if (text == nullptr) {
        out->clear();
        return true;
    }
    BOOL usedDefault = FALSE;
    // Without WC_NO_BEST_FIT_CHARS a look-alike could be substituted while usedDefault stayed
    // FALSE.
    int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, AsWide(text), -1, nullptr, 0, nullptr,
                                &usedDefault);
    if (n <= 0 || usedDefault) return false;
    std::string converted(static_cast<std::size_t>(n), '\0');
    int m = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, AsWide(text), -1, converted.data(), n,
                                nullptr, &usedDefault);
    if (m <= 0 || usedDefault) return false;
    converted.resize(static_cast<std::size_t>(m - 1));
    *out = std::move(converted);
    return true;
}

std::string WideToUtf8(const char16_t* text) {
    // CP_UTF8 requires the default-character arguments to be null, as FromWide passes them.
    return FromWide(CP_UTF8, text);
}

}  // namespace dravok::platform

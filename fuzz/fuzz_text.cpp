// The conversions of host text to UTF-8: UTF-16 of any units, and narrow
// text of any bytes in the C locale (read as UTF-8) and in GBK. The result
// must always be well-formed UTF-8 and say what the input said.
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "frame/text.h"

namespace {

locale_t g_gbk = nullptr;

// Decodes well-formed UTF-8 (shortest forms, no surrogates) into *out;
// false for anything else.
bool Decode(std::string_view s, std::u32string* out) {
    out->clear();
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const int extra = b < 0x80   ? 0
                          : b < 0xC0 ? -1
                          : b < 0xE0 ? 1
                          : b < 0xF0 ? 2
                          : b < 0xF8 ? 3
                                     : -1;
        if (extra < 0 || s.size() - i <= static_cast<std::size_t>(extra)) return false;
        char32_t cp = extra == 0 ? b : (b & (0x3F >> extra));
        for (int k = 1; k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out->push_back(cp);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

// What UTF-16 units mean: pairs joined, a lone surrogate as U+FFFD.
std::u32string CodePoints(const std::u16string& units) {
    std::u32string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            out.push_back(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else {
            out.push_back(u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Without the GBK locale only the UTF-8 reading of narrow text is fuzzed.
    g_gbk = newlocale(LC_CTYPE_MASK, "zh_CN.GBK", nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // UTF-16: the bytes as little-endian units, up to the first zero unit.
    std::u16string units;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const auto u = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (u == 0) break;
        units.push_back(u);
    }
    std::u32string read;
    if (!Decode(dravok::WideToUtf8(units.c_str()), &read) || read != CodePoints(units))
        std::abort();

    // Narrow text: the bytes up to the first zero byte.
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string narrow(bytes.substr(0, bytes.find('\0')));
    std::u32string asGiven;
    const bool wellFormed = Decode(narrow, &asGiven);
    const std::string utf8 = dravok::AnsiToUtf8(narrow.c_str());
    // Well-formed UTF-8 comes through unchanged; otherwise each byte gives
    // at most one character.
    if (wellFormed ? utf8 != narrow : !Decode(utf8, &read) || read.size() > narrow.size())
        std::abort();

    if (g_gbk != nullptr) {
        const locale_t previous = uselocale(g_gbk);
        const std::string fromGbk = dravok::AnsiToUtf8(narrow.c_str());
        uselocale(previous);
        // A GBK character takes one byte or more: never more characters out
        // than bytes in.
        if (!Decode(fromGbk, &read) || read.size() > narrow.size()) std::abort();
    }
    return 0;
}

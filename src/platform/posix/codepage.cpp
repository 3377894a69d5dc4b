// The narrow character set of a POSIX process is that of its LC_CTYPE
// locale; the C/POSIX locale counts as UTF-8, as file names on Linux are.
#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/platform.h"

namespace dravok::platform {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Both callers and outcomes get the name through codeset, and a false result means it goes to
// iconv. The match is exact, so another spelling of UTF-8 takes the iconv path. The pointer
// belongs to the C library and must be used before the locale changes.
bool NarrowIsUtf8(const char** codeset) {
    const char* name = nl_langinfo(CODESET);
    *codeset = name;
    return name == nullptr || std::strcmp(name, "UTF-8") == 0 || std::strcmp(name, "utf8") == 0 ||
           std::strcmp(name, "ANSI_X3.4-1968") == 0 || std::strcmp(name, "ASCII") == 0;
}

// Expects a code point DecodeUtf8 has checked: at most 0x10FFFF and no surrogate. U+1F600 less
// 0x10000 is 0xF600, whose upper bits 0x3D give 0xD83D and lower ten bits 0x200 give 0xDE00.
void AppendCodePoint(std::u16string& out, char32_t cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

// Decodes UTF-8; each byte of an invalid or truncated sequence becomes U+FFFD.
std::u16string DecodeUtf8(const unsigned char* s) {
    std::u16string out;
    while (*s != 0) {
        unsigned char b = *s;
        int extra = b < 0x80           ? 0
                    : (b >> 5) == 0x6  ? 1
                    : (b >> 4) == 0xE  ? 2
                    : (b >> 3) == 0x1E ? 3
                                       : -1;
        if (extra < 0) {
            out.push_back(kReplacement);
            ++s;
            continue;
        }
        // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three further
        // bytes. E2 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
        char32_t cp = extra == 0 ? b : (b & (0x3F >> extra));
        int i = 1;
        for (; i <= extra; ++i) {
            // The terminating zero fails this test too, so a sequence cut off by the end of the
            // text is never read past it.
            if ((s[i] & 0xC0) != 0x80) break;
            cp = (cp << 6) | (s[i] & 0x3F);
        }
        // Smallest code point that needs each length. C0 80 decodes to 0, below 0x80, so the
        // overlong form is refused.
        static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (i <= extra || cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(kReplacement);
            // Only the first byte is given up, so a good character behind a broken lead survives:
            // E2 41 gives U+FFFD and then 'A'.
            ++s;
            continue;
        }
        AppendCodePoint(out, cp);
        s += extra + 1;
    }
    return out;
}

// Runs iconv over the whole input; an input unit it cannot convert is
// skipped (unitSize bytes) and `replacement` is emitted in its place. With
// `exact` given, such a unit ends the conversion instead and *exact is false.
std::string Convert(const char* to, const char* from, const char* in, std::size_t inLen,
                    std::size_t unitSize, const std::string& replacement, bool* exact = nullptr) {
    std::string out;
    if (exact != nullptr) *exact = true;
    iconv_t cd = iconv_open(to, from);
    // Without a converter for this pair the result is empty, and only exact tells that from an
    // empty input.
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        if (exact != nullptr) *exact = false;
        return out;
    }
    char buffer[1024];
    char* src = const_cast<char*>(in);
    std::size_t left = inLen;
    while (left > 0) {
        char* dst = buffer;
        std::size_t room = sizeof buffer;
        // iconv moves src, left and dst past what it handled even when it stops with an error, so
        // the output is saved before rc is looked at. A full buffer (E2BIG) just starts another
        // round with an empty one.
        std::size_t rc = iconv(cd, &src, &left, &dst, &room);
        out.append(buffer, static_cast<std::size_t>(dst - buffer));
        // A count above 0 tells of characters converted to something else.
        if (exact != nullptr && rc != static_cast<std::size_t>(-1) && rc > 0) *exact = false;
        if (rc == static_cast<std::size_t>(-1)) {
            if (errno == E2BIG) continue;
            if (exact != nullptr) {
                *exact = false;
                break;
            }
            // EILSEQ or EINVAL (truncated input): replace one unit and go on.
            std::size_t skip = left < unitSize ? left : unitSize;
            // One unit is not always one character: a surrogate pair that the target lacks is
            // skipped half by half and can yield two replacements.
            src += skip;
            left -= skip;
            out += replacement;
        }
    }
    // The call without input writes the bytes that bring a stateful character set, such as
    // ISO-2022-JP, back to its starting state.
    char* dst = buffer;
    std::size_t room = sizeof buffer;
    iconv(cd, nullptr, nullptr, &dst, &room);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    iconv_close(cd);
    return out;
}

std::size_t WideLength(const char16_t* text) {
    std::size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

}  // namespace

std::u16string NarrowToWide(const char* text) {
    if (text == nullptr) return {};
    const char* codeset = nullptr;
    if (NarrowIsUtf8(&codeset)) return DecodeUtf8(reinterpret_cast<const unsigned char*>(text));
    // Convert appends the replacement as it is, so it must already be U+FFFD in UTF-16LE bytes.
    static const std::string kReplacementLe("\xFD\xFF", 2);
    // Naming the byte order keeps iconv from putting a byte order mark in front.
    std::string bytes = Convert("UTF-16LE", codeset, text, std::strlen(text), 1, kReplacementLe);
    std::u16string out;
    out.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return out;
}

std::string WideToUtf8(const char16_t* text) {
    std::string out;
    if (text == nullptr) return out;
    for (std::size_t i = 0; text[i] != 0; ++i) {
        char32_t cp = text[i];
        // Reading the next unit stays within the text, since this one is not the terminator.
        // 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

namespace {

std::string LittleEndianBytes(const char16_t* text) {
    std::string le;
    std::size_t n = WideLength(text);
    le.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        le.push_back(static_cast<char>(text[i] & 0xFF));
        le.push_back(static_cast<char>(text[i] >> 8));
    }
    return le;
}

// The pairing test must stay the same as in WideToUtf8: text that passes here then never reaches
// that function's U+FFFD branch.
bool HasUnpairedSurrogate(const char16_t* text) {
    for (std::size_t i = 0; text[i] != 0; ++i) {
        if (text[i] >= 0xD800 && text[i] <= 0xDBFF && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            ++i;
        } else if (text[i] >= 0xD800 && text[i] <= 0xDFFF) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string WideToNarrow(const char16_t* text) {
    if (text == nullptr) return {};
    const char* codeset = nullptr;
    if (NarrowIsUtf8(&codeset)) return WideToUtf8(text);
    const std::string le = LittleEndianBytes(text);
    return Convert(codeset, "UTF-16LE", le.data(), le.size(), 2, "?");
}

bool WideToNarrowExact(const char16_t* text, std::string* out) {
    if (text == nullptr) {
        out->clear();
        return true;
    }
    // UTF-8 holds every character, but not half of one.
    if (HasUnpairedSurrogate(text)) return false;
    const char* codeset = nullptr;
    if (NarrowIsUtf8(&codeset)) {
        *out = WideToUtf8(text);
        return true;
    }
    const std::string le = LittleEndianBytes(text);
    bool exact = false;
    // The result stays local until exact is known, so out keeps its old value on failure, a
    // missing converter included.
    std::string converted = Convert(codeset, "UTF-16LE", le.data(), le.size(), 2, "", &exact);
    if (!exact) return false;
    *out = std::move(converted);
    return true;
}

}  // namespace dravok::platform

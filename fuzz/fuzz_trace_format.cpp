// The trace formatter over any format text with any values: a format is
// the input's first line, the values come from the rest. The formatter must
// give each literal byte and each conversion as the C library would
// (%p: zero-padded upper-case digits, no "0x"; %s of null: "(null)"), and
// keep what is not one of its conversions as written.
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "frame/trace.h"

namespace {

// Values are drawn from the input in this many conversions at most: each
// call passes exactly what its format asks for.
constexpr std::size_t kMaxConversions = 4;

enum class Kind { kText, kInt, kLongLong, kDouble, kPointer };

struct Values {
    std::vector<std::string> texts;  // kept alive for the call
    std::size_t nextText = 0;
    std::string_view bytes;  // numbers, taken from the front
    std::size_t nextByte = 0;

    const std::string& Text() { return texts[nextText++]; }
    std::uint64_t Take(std::size_t n) {
        std::uint64_t v = 0;
        for (std::size_t k = 0; k < n; ++k, ++nextByte)
            v = (v << 8) |
                (nextByte < bytes.size() ? static_cast<std::uint8_t>(bytes[nextByte]) : 0u);
        return v;
    }
};

// The conversions of format in order, as the formatter reads them.
std::vector<Kind> Conversions(const std::string& format) {
    std::vector<Kind> out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        const std::string_view rest = std::string_view(format).substr(i + 1);
        if (rest.starts_with("%")) {
            ++i;
        } else if (rest.starts_with("s")) {
            out.push_back(Kind::kText);
            ++i;
        } else if (rest.starts_with("d")) {
            out.push_back(Kind::kInt);
            ++i;
        } else if (rest.starts_with("lld")) {
            out.push_back(Kind::kLongLong);
            i += 3;
        } else if (rest.starts_with("lf")) {
            out.push_back(Kind::kDouble);
            i += 2;
        } else if (rest.starts_with("p")) {
            out.push_back(Kind::kPointer);
            ++i;
        }
    }
    return out;
}

std::string Printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printed(const char* format, ...) {
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, again);
    out.resize(out.size() - 1);
    va_end(again);
    va_end(args);
    return out;
}

// The expected line, piece by piece through the C library.
std::string Expected(const std::string& format, Values values) {
    std::string out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        const std::string_view rest = std::string_view(format).substr(i + 1);
        if (format[i] != '%') {
            out.push_back(format[i]);
        } else if (rest.starts_with("%")) {
            out.push_back('%');
            ++i;
        } else if (rest.starts_with("s")) {
            const std::string& text = values.Text();
            out += text == "\x01null" ? "(null)" : text;
            ++i;
        } else if (rest.starts_with("d")) {
            out += Printed("%d", static_cast<int>(values.Take(4)));
            ++i;
        } else if (rest.starts_with("lld")) {
            out += Printed("%lld", static_cast<long long>(values.Take(8)));
            i += 3;
        } else if (rest.starts_with("lf")) {
            const std::uint64_t raw = values.Take(8);
            double d;
            std::memcpy(&d, &raw, sizeof d);
            out += Printed("%f", d);
            i += 2;
        } else if (rest.starts_with("p")) {
            out += Printed("%0*" PRIXPTR, static_cast<int>(sizeof(void*) * 2),
                           static_cast<std::uintptr_t>(values.Take(sizeof(void*))));
            ++i;
        } else {
            out.push_back('%');
        }
    }
    return out;
}

// Calls the formatter with one argument of the right type per conversion.
template <class... Args>
std::string Call(const std::string& format, const std::vector<Kind>& kinds, Values& values,
                 Args... args) {
    if constexpr (sizeof...(Args) < kMaxConversions) {
        if (sizeof...(Args) < kinds.size()) {
            switch (kinds[sizeof...(Args)]) {
                case Kind::kText: {
                    const std::string& text = values.Text();
                    return Call(
                        format, kinds, values, args...,
                        text == "\x01null" ? static_cast<const char*>(nullptr) : text.c_str());
                }
                case Kind::kInt:
                    return Call(format, kinds, values, args..., static_cast<int>(values.Take(4)));
                case Kind::kLongLong:
                    return Call(format, kinds, values, args...,
                                static_cast<long long>(values.Take(8)));
                case Kind::kDouble: {
                    const std::uint64_t raw = values.Take(8);
                    double d;
                    std::memcpy(&d, &raw, sizeof d);
                    return Call(format, kinds, values, args..., d);
                }
                case Kind::kPointer:
                    return Call(format, kinds, values, args...,
                                reinterpret_cast<void*>(
                                    static_cast<std::uintptr_t>(values.Take(sizeof(void*)))));
            }
        }
    }
    return dravok::Format(format.c_str(), args...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t eol = input.find('\n');
    std::string format(input.substr(0, eol));
    format = format.substr(0, format.find('\0'));
    const std::string_view rest = eol == std::string_view::npos ? "" : input.substr(eol + 1);

    std::vector<Kind> kinds = Conversions(format);
    if (kinds.size() > kMaxConversions) return -1;  // not a call the library could make

    // %s values: zero-separated texts at the front of the rest ("\x01null"
    // stands for a null pointer); numbers from the bytes after them.
    Values values;
    std::size_t at = 0;
    for (Kind k : kinds) {
        if (k != Kind::kText) continue;
        const std::size_t end = std::min(rest.find('\0', at), rest.size());
        values.texts.emplace_back(
            rest.substr(std::min(at, rest.size()), end - std::min(at, rest.size())));
        at = end + 1;
    }
    values.bytes = rest.substr(std::min(at, rest.size()));

    Values forCall = values;
    const std::string got = Call(format, kinds, forCall);
    if (got != Expected(format, values)) std::abort();
    return 0;
}

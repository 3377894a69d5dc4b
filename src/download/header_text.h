// Reading response header lines, shared by the probe and the range sink.
// Case is folded as ASCII only: the names and words looked for are ASCII,
// and no byte of a multi-byte character may turn into one of their letters.
#pragma once

#include <string>
#include <string_view>

namespace dravok {

inline char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether text starts with lowerPrefix (given in lower case), in any case.
inline bool StartsWithNoCase(std::string_view text, std::string_view lowerPrefix) {
    if (text.size() < lowerPrefix.size()) return false;
    for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
        if (LowerAscii(text[i]) != lowerPrefix[i]) return false;
    }
    return true;
}

inline bool EqualsNoCase(std::string_view a, std::string_view lowerB) {
    return a.size() == lowerB.size() && StartsWithNoCase(a, lowerB);
}

inline std::string_view TrimLeft(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// Blanks and the line's end (CR, LF) off the back.
inline std::string_view TrimRight(std::string_view s) {
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

inline std::string_view Trim(std::string_view s) {
    return TrimRight(TrimLeft(s));
}

// The value of a "name: value" line when its name is lowerName, in any case.
inline bool HeaderValue(std::string_view line, std::string_view lowerName,
                        std::string_view* value) {
    if (line.size() <= lowerName.size() || line[lowerName.size()] != ':' ||
        !StartsWithNoCase(line, lowerName)) {
        return false;
    }
    *value = Trim(line.substr(lowerName.size() + 1));
    return true;
}

// Calls fn(line, offset) with each line of text (without its '\n') and
// where it starts, until fn returns true; whether one did.
template <class Fn>
bool FindLine(std::string_view text, Fn fn) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (fn(text.substr(start, end - start), start)) return true;
        start = end + 1;
    }
    return false;
}

// The ETag and Last-Modified of the last response in headers, as sent (a
// redirect's own are dropped); empty when that response has none.
inline void LastValidators(std::string_view headers, std::string* etag, std::string* lastModified) {
    etag->clear();
    lastModified->clear();
    FindLine(headers, [&](std::string_view line, std::size_t) {
        std::string_view value;
        if (StartsWithNoCase(line, "http/")) {
            etag->clear();
            lastModified->clear();
        } else if (HeaderValue(line, "etag", &value)) {
            etag->assign(value);
        } else if (HeaderValue(line, "last-modified", &value)) {
            lastModified->assign(value);
        }
        return false;
    });
}

}  // namespace dravok

#include "frame/redact.h"

#include <cctype>
#include <cstring>

namespace dravok {
namespace {

bool IsAuthorityEnd(char c) {
    return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
           c == '"' || c == '\'' || c == '<' || c == '>';
}

bool NameIs(std::string_view line, const char* name) {
    std::size_t n = std::strlen(name);
    if (line.size() <= n || line[n] != ':') return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
    }
    return true;
}

}  // namespace

std::string RedactUrls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        std::size_t scheme = text.find("://", pos);
        if (scheme == std::string_view::npos) break;
        std::size_t start = scheme + 3;
        std::size_t end = start;
        while (end < text.size() && !IsAuthorityEnd(text[end])) ++end;
        std::string_view authority = text.substr(start, end - start);
        std::size_t at = authority.rfind('@');
        std::size_t colon = at == std::string_view::npos ? at : authority.find(':');
        out.append(text.substr(pos, start - pos));
        if (colon != std::string_view::npos && colon < at) {
            out.append(authority.substr(0, colon + 1));
            out.append(kMask);
            out.append(authority.substr(at));
        } else {
            out.append(authority);
        }
        pos = end;
    }
    out.append(text.substr(pos));
    return out;
}

std::string RedactHeaders(std::string_view text) {
    static constexpr const char* kSecretHeaders[] = {"set-cookie", "cookie", "authorization",
                                                     "proxy-authorization"};
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        std::size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
        std::string_view line = text.substr(pos, next - pos);
        bool secret = false;
        for (const char* name : kSecretHeaders) secret = secret || NameIs(line, name);
        if (secret) {
            std::size_t colon = line.find(':');
            std::size_t tail = line.size();
            while (tail > colon + 1 && (line[tail - 1] == '\n' || line[tail - 1] == '\r')) --tail;
            out.append(line.substr(0, colon + 1));
            out.append(" ");
            out.append(kMask);
            out.append(line.substr(tail));
        } else {
            out.append(RedactUrls(line));
        }
        pos = next;
    }
    return out;
}

}  // namespace dravok

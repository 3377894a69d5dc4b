#include "frame/redact.h"

#include <cctype>
#include <cstring>
#include <utility>
#include <vector>

namespace dravok {
namespace {

// Ends an authority, and anything that could be one: where user-info cannot
// continue. A '/' also ends a scheme's "//", so that what follows it starts
// afresh, with or without a scheme.
bool EndsAuthority(char c) {
    return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
           c == '"' || c == '\'' || c == '<' || c == '>';
}

// Where one address may follow another inside an authority-like run: a
// list of hosts, or a path separator of the other platform.
bool SeparatesAddresses(char c) {
    return c == ',' || c == ';' || c == '|' || c == '\\';
}

// For each position of run: whether every piece between the last '@' before
// it (or the run's start) and it, cut at the address separators, reads as a
// host with or without a port ("a.example", "a.example:8080"). Only then
// does a separator part two addresses: any other ':' belongs to the
// user-info that ends at the next '@' ("alice:se;cr:et@h", whose password
// libcurl reads from the first ':'), which is then masked from there.
// One pass, so that a run of many separators costs no more than its length.
std::vector<bool> HostsBefore(std::string_view run) {
    std::vector<bool> out(run.size() + 1);
    bool hosts = true;                 // the pieces before the current one
    bool piece = true;                 // the current piece so far
    bool colon = false, port = false;  // it has a ':'; digits after it, and only those
    for (std::size_t k = 0;; ++k) {
        out[k] = hosts && piece && (!colon || port);
        if (k == run.size()) break;
        const char c = run[k];
        if (c == '@' || SeparatesAddresses(c)) {
            hosts = c == '@' || out[k];
            piece = true;
            colon = port = false;
        } else if (c == ':') {
            piece = piece && !colon;
            colon = true;
            port = false;
        } else if (colon) {
            if (c >= '0' && c <= '9')
                port = true;
            else
                piece = false;
        }
    }
    return out;
}

// The run of text between two authority ends, with its secrets masked: a
// user-info ends at the last '@' (as libcurl reads it), and begins in the
// last piece before it that holds a ':', where only a separator after hosts
// (HostsBefore) ends a piece. The password runs from that ':' to the '@';
// what comes before the piece may hold another. One pass from the right, so
// that no text costs more than its length.
void AppendRun(std::string& out, std::string_view run) {
    const std::vector<bool> hosts = HostsBefore(run);
    std::vector<std::pair<std::size_t, std::size_t>> masked;  // [first, last), right to left
    std::size_t end = run.size();                             // what is left to examine
    while (end > 0) {
        std::size_t at = run.substr(0, end).rfind('@');
        if (at == std::string_view::npos) break;
        std::size_t i = at;
        std::size_t colon = std::string_view::npos;  // the leftmost of the piece
        while (i > 0) {
            const char c = run[i - 1];
            if (SeparatesAddresses(c) && colon != std::string_view::npos && hosts[i - 1]) break;
            if (c == ':') colon = i - 1;
            --i;
        }
        if (colon == std::string_view::npos) break;  // no ':' before this '@' at all
        masked.emplace_back(colon + 1, at);
        end = i;
    }
    std::size_t pos = 0;
    for (auto span = masked.rbegin(); span != masked.rend(); ++span) {
        out.append(run.substr(pos, span->first - pos));
        out.append(kMask);
        pos = span->second;
    }
    out.append(run.substr(pos));
}

bool NameIs(std::string_view line, const char* name) {
    std::size_t n = std::strlen(name);
    if (line.size() <= n || line[n] != ':') return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
    }
    return true;
}

// The line's ending (CR, LF or both), kept as it came.
std::size_t ContentEnd(std::string_view line, std::size_t from) {
    std::size_t tail = line.size();
    while (tail > from && (line[tail - 1] == '\n' || line[tail - 1] == '\r')) --tail;
    return tail;
}

}  // namespace

std::string RedactUrls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = pos;
        while (end < text.size() && !EndsAuthority(text[end])) ++end;
        AppendRun(out, text.substr(pos, end - pos));
        if (end < text.size()) out.push_back(text[end++]);
        pos = end;
    }
    return out;
}

std::string RedactHeaders(std::string_view text) {
    static constexpr const char* kSecretHeaders[] = {"set-cookie", "cookie", "authorization",
                                                     "proxy-authorization"};
    std::string out;
    out.reserve(text.size());
    bool inSecret = false;  // the header now continuing is a secret one
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        std::size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
        std::string_view line = text.substr(pos, next - pos);
        pos = next;
        // A folded line (starting with a blank) continues the header before
        // it, and is as secret as that header.
        const bool folded = !line.empty() && (line[0] == ' ' || line[0] == '\t');
        if (!folded) {
            inSecret = false;
            for (const char* name : kSecretHeaders) inSecret = inSecret || NameIs(line, name);
        }
        if (!inSecret) {
            out.append(RedactUrls(line));
        } else if (folded) {
            std::size_t blanks = line.find_first_not_of(" \t");
            if (blanks == std::string_view::npos) blanks = line.size();
            std::size_t tail = ContentEnd(line, blanks);
            out.append(line.substr(0, blanks));
            if (tail > blanks) out.append(kMask);
            out.append(line.substr(tail));
        } else {
            std::size_t colon = line.find(':');
            out.append(line.substr(0, colon + 1));
            out.append(" ");
            out.append(kMask);
            out.append(line.substr(ContentEnd(line, colon + 1)));
        }
    }
    return out;
}

}  // namespace dravok

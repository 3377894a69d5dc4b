// The masking of secrets in trace texts, over any text and over texts built
// around a known secret. Any text: both redactions end, and a header line
// that carries a secret by its name keeps nothing of its value. A URL with
// user information at a known place: its password is masked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "frame/redact.h"

namespace {

bool SecretName(std::string_view line) {
    static constexpr std::string_view kNames[] = {"set-cookie", "cookie", "authorization",
                                                  "proxy-authorization"};
    for (std::string_view name : kNames) {
        if (line.size() <= name.size() || line[name.size()] != ':') continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) {
            char c = line[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == name[i];
        }
        if (same) return true;
    }
    return false;
}

// No byte that ends a URL's authority, nor any of also (which would move the
// part's bounds).
bool Plain(std::string_view s, std::string_view also) {
    return s.find_first_of("/?# \t\r\n\"'<>") == std::string_view::npos &&
           s.find_first_of(also) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    dravok::RedactUrls(text);

    // Every secret header line of the input comes out as its name and the mask.
    const std::string headers = dravok::RedactHeaders(text);
    std::size_t in = 0, out = 0;
    while (in < text.size()) {
        const std::size_t inEnd = std::min(text.find('\n', in), text.size() - 1) + 1;
        const std::string_view line = text.substr(in, inEnd - in);
        if (SecretName(line)) {
            const std::size_t colon = line.find(':');
            std::size_t tail = line.size();
            while (tail > colon + 1 && (line[tail - 1] == '\n' || line[tail - 1] == '\r')) --tail;
            const std::string want = std::string(line.substr(0, colon + 1)) + " " + dravok::kMask +
                                     std::string(line.substr(tail));
            if (headers.compare(out, want.size(), want) != 0) std::abort();
            out += want.size();
        } else {
            // Other lines keep their count of line ends.
            const std::size_t outEnd = headers.find('\n', out);
            if ((outEnd == std::string::npos) != (line.back() != '\n')) std::abort();
            out = outEnd == std::string::npos ? headers.size() : outEnd + 1;
        }
        in = inEnd;
    }
    if (out != headers.size()) std::abort();

    // "PREFIX http://USER:PASS@HOST/SUFFIX" from four parts of the input.
    std::string_view parts[4];
    std::string_view rest = text;
    for (auto& part : parts) {
        const std::size_t cut = rest.find('\x01');
        part = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
    const auto& [prefix, user, password, host] = parts;
    // The user ends at the first colon, the password at the '@'; a prefix
    // without either holds no user information of its own. Left out as
    // ambiguous: an '@' in the password ("u:a@h;v:w@k" may be two
    // addresses), and a password of digits and then an address separator
    // ("u:8080;v:w@h" reads as a host and port in a list of addresses).
    const std::size_t digits = password.find_first_not_of("0123456789");
    if (prefix.find_first_of("@:") != std::string_view::npos || !Plain(user, ":@") ||
        !Plain(password, "@") || !Plain(host, "@") || password.empty() ||
        (digits != std::string_view::npos &&
         std::string_view(",;|\\").find(password[digits]) != std::string_view::npos))
        return 0;
    const std::string url = std::string(prefix) + " http://" + std::string(user) + ":" +
                            std::string(password) + "@" + std::string(host) + "/" +
                            std::string(rest);
    const std::string want = std::string(prefix) + " http://" + std::string(user) + ":" +
                             dravok::kMask + "@" + std::string(host) + "/";
    if (dravok::RedactUrls(url).compare(0, want.size(), want) != 0) std::abort();
    return 0;
}

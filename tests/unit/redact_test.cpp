#include <gtest/gtest.h>

#include "frame/redact.h"

namespace {

TEST(RedactUrls, Cases) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://127.0.0.1/a", "http://127.0.0.1/a"},
        {"http://user:secret@127.0.0.1:80/a?b=c", "http://user:***@127.0.0.1:80/a?b=c"},
        {"https://user@host/x", "https://user@host/x"},  // no password to hide
        {"ftp://u:p@h", "ftp://u:***@h"},
        {"a http://u:p:q@h/ b https://x:y@z", "a http://u:***@h/ b https://x:***@z"},
        {"http://u:pa@ss@host/", "http://u:***@host/"},  // the last '@' ends the user-info
        {"no url here: a@b", "no url here: a@b"},
        {"http://host/path@x:y", "http://host/path@x:y"},  // '@' after the authority
    };
    for (const auto& c : cases) EXPECT_EQ(dravok::RedactUrls(c.in), c.out) << c.in;
}

TEST(RedactHeaders, MasksCredentialLinesWhateverTheirCase) {
    std::string headers =
        "HTTP/1.1 302 Found\r\n"
        "Set-Cookie: session=abc123; Path=/\r\n"
        "set-cookie: other=1\r\n"
        "COOKIE: a=b\r\n"
        "Authorization: Basic dXNlcjpwYXNz\r\n"
        "Proxy-Authorization: Bearer t0k3n\r\n"
        "Location: http://user:pw@127.0.0.1/next\r\n"
        "X-Cookie-Note: kept\r\n"
        "\r\n";
    std::string expected =
        "HTTP/1.1 302 Found\r\n"
        "Set-Cookie: ***\r\n"
        "set-cookie: ***\r\n"
        "COOKIE: ***\r\n"
        "Authorization: ***\r\n"
        "Proxy-Authorization: ***\r\n"
        "Location: http://user:***@127.0.0.1/next\r\n"
        "X-Cookie-Note: kept\r\n"
        "\r\n";
    EXPECT_EQ(dravok::RedactHeaders(headers), expected);
    EXPECT_EQ(dravok::RedactHeaders(""), "");
    EXPECT_EQ(dravok::RedactHeaders("Cookie: x"), "Cookie: ***");
}

}  // namespace

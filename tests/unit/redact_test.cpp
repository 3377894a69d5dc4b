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
        // Without a scheme, as libcurl still reads them.
        {"alice:secret@127.0.0.1/file", "alice:***@127.0.0.1/file"},
        {"alice:secret@host", "alice:***@host"},
        {"get alice:secret@host:8080/x now", "get alice:***@host:8080/x now"},
        {"\"a:b@h\"", "\"a:***@h\""},
        {"mail alice@host.example", "mail alice@host.example"},  // no password
        {"alice@host:8080/x", "alice@host:8080/x"},              // ':' after the '@'
        // One address after another.
        {"http://a.example,http://u:p@b/x", "http://a.example,http://u:***@b/x"},
        {"http://a.example,u:p@b/x", "http://a.example,u:***@b/x"},
        {"http://a.example;u:p@b", "http://a.example;u:***@b"},
        {"http://a.example|u:p@b", "http://a.example|u:***@b"},
        {"http://a.example\\u:p@b", "http://a.example\\u:***@b"},
        {"http://a.example:8080;u:p@b", "http://a.example:8080;u:***@b"},
        {"u1:p1@a,u2:p2@b", "u1:***@a,u2:***@b"},
        {"http://u1:p1@a;http://u2:p2@b/", "http://u1:***@a;http://u2:***@b/"},
        {"u1:p1@a,u2@b", "u1:***@b"},  // unsure where one ends: more is masked
        // A password holding a separator is masked whole.
        {"http://u:p;q@host/", "http://u:***@host/"},
        {"http://u:p,q|r@host/", "http://u:***@host/"},
        {"alice:se;cr:et@host", "alice:***@host"},  // a ':' after the separator too
        {"http://a.example:8080,b.example;u:p;q:r@c", "http://a.example:8080,b.example;u:***@c"},
        {"", ""},
        {"@", "@"},
        {":@", ":***@"},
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

TEST(RedactHeaders, FoldedLinesAreAsSecretAsTheirHeader) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Set-Cookie: a=1;\r\n Path=/; token=abc\r\nX: y\r\n",
         "Set-Cookie: ***\r\n ***\r\nX: y\r\n"},
        {"Authorization: Basic\r\n\tdXNlcjpwYXNz\r\n\t more\r\n",
         "Authorization: ***\r\n\t***\r\n\t ***\r\n"},
        // The fold ends with the next header; a folded line of another
        // header is redacted as any text.
        {"Cookie: a\r\nX-Note: see\r\n http://u:p@h/\r\n",
         "Cookie: ***\r\nX-Note: see\r\n http://u:***@h/\r\n"},
        {"Set-Cookie: a\n \n", "Set-Cookie: ***\n \n"},  // a blank fold holds nothing
        {" leading fold\r\n", " leading fold\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(dravok::RedactHeaders(c.in), c.out) << c.in;
}

}  // namespace

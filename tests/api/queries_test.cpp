// CURL_GetFileSize and CURL_GetWebHeadInfo against the loopback server.
#include <cstring>

#include "request_support.h"

namespace dravok::test {
namespace {

// These texts are matched byte for byte, either as a whole line or as the start of one. The size
// query and the header query have different wording, so one capture can count the lines of each
// separately.
constexpr char kSizeEnter[] = "进入获取文件大小";
constexpr char kSizeExit[] = "退出获取文件大小,获取的文件大小为：";
constexpr char kSizeFailed[] = "获取文件大小中curl_easy_perform失败，错误信息：";
constexpr char kSizeHeaders[] = "获取文件大小中获取的头信息：";
constexpr char kHeadEnter[] = "进入获取头信息";
constexpr char kHeadFailed[] = "获取头信息中curl_easy_perform失败，错误信息：";
constexpr char kHeadHeaders[] = "获取头信息中获取的头信息：";

// Counts occurrences by resuming the search one character after each hit, so overlapping matches
// count too: "aa" is found twice in "aaa". The needle used below, "HTTP/1.1 ", cannot overlap
// itself.
std::size_t CountOf(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

// ---- Size query -----------------------------------------------------------

struct SizeCase {
    // Also becomes the last part of the test's name, so it must be unique and hold only letters,
    // digits and underscores.
    const char* name;
    const char* query;  // under /r/size
    // 64 bits wide because one case exceeds 2147483647; -1 stands for a response that states no
    // length.
    int64_t size;
    const char* exitValue;  // as the exit line prints it
    bool fails;             // the transfer fails (no header line)
};

// GoogleTest finds this by argument-dependent lookup and prints the case name for a parameter
// instead of its raw bytes.
void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.name;
}

// Zero is ambiguous as a result: an empty body and a sixth redirect both return 0, and only the
// trace tells them apart. The redirect rows mark the limit, where five are followed and the sixth
// fails. The 404 row shows that an HTTP error status is not a failed transfer.
const SizeCase kSizeCases[] = {
    {"StatedLength", "size=12345", 12345, "12345.000000", false},
    {"ZeroLength", "body=", 0, "0.000000", false},
    {"BeyondFourGigabytesHalf", "size=3000000000", 3000000000LL, "3000000000.000000", false},
    {"Chunked", "size=100&nolength=1", -1, "-1.000000", false},
    {"FiveRedirects", "redirect=5&size=777", 777, "777.000000", false},
    {"SixRedirects", "redirect=6&size=777", 0, "0.000000", true},
    {"ErrorStatusStillHasItsLength", "status=404&size=42", 42, "42.000000", false},
};

// LibraryTest is already a fixture, so only the parameter interface is added; TestWithParam would
// bring in a second testing::Test base.
class SizeQuery : public LibraryTest, public testing::WithParamInterface<SizeCase> {};

TEST_P(SizeQuery, ReturnsTheLastResponsesLength) {
    const SizeCase& c = GetParam();
    EXPECT_EQ(CURL_GetFileSize(Server().Url(std::string("/r/size?") + c.query).c_str()), c.size);
    const std::vector<std::string> lines = trace_.Lines();
    // Must stop the test here, since front() and back() on an empty vector are undefined.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), kSizeEnter);
    EXPECT_EQ(lines.back(), std::string(kSizeExit) + c.exitValue);
    // A run traces either one failure line or one header line, not both.
    EXPECT_EQ(trace_.Count(kSizeFailed), c.fails ? 1u : 0u);
    EXPECT_EQ(trace_.Count(kSizeHeaders), c.fails ? 0u : 1u);
    EXPECT_EQ(trace_.Count("次重试"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SizeQuery, testing::ValuesIn(kSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

using SizeQueryFailure = LibraryTest;

TEST_F(SizeQueryFailure, TooManyRedirectsIsTheFailureLine) {
    // The final response would state a length of 1, so a 0 shows that the redirects were not
    // followed to their end.
    EXPECT_EQ(CURL_GetFileSize(Server().Url("/r/size?redirect=6&size=1").c_str()), 0);
    EXPECT_TRUE(
        trace_.Contains(std::string(kSizeFailed) + "Number of redirects hit maximum amount"));
}

TEST_F(SizeQueryFailure, RefusedConnectionIsNotRepeated) {
    EXPECT_EQ(CURL_GetFileSize(RefusedUrl().c_str()), 0);
    // A refused connection fails on the first attempt. Only the stalled server further down
    // produces retry lines.
    EXPECT_EQ(trace_.Count(kSizeFailed), 1u);
    EXPECT_EQ(trace_.Count("次重试"), 0u);
    EXPECT_EQ(trace_.Lines().back(), std::string(kSizeExit) + "0.000000");
}

TEST_F(SizeQueryFailure, SendsAGetThatStopsAfterTheHeaders) {
    // The id in the URL is what lets OnlyRequest pick this request out of the server's log.
    EXPECT_EQ(CURL_GetFileSize(Server().Url("/r/size?size=5000000&id=size-method").c_str()),
              5000000);
    nlohmann::json request = OnlyRequest(Server(), "size-method");
    EXPECT_EQ(request.value("method", ""), "GET");
    // An empty list means the header was absent: libcurl sends no User-Agent unless it is given
    // one.
    EXPECT_EQ(HeaderValues(request, "User-Agent"), std::vector<std::string>{});
}

TEST_F(SizeQueryFailure, HeaderLineMasksCredentials) {
    // %3D keeps the equals sign inside the h parameter, so the server answers with the cookie
    // sid=secret-cookie.
    EXPECT_EQ(
        CURL_GetFileSize(Server().Url("/r/size?size=3&h=Set-Cookie:sid%3Dsecret-cookie").c_str()),
        3);
    EXPECT_TRUE(trace_.Contains("Set-Cookie"));
    EXPECT_FALSE(trace_.Contains("secret-cookie"));
}

TEST_F(SizeQueryFailure, NullUrlIsAFailedTransfer) {
    EXPECT_EQ(CURL_GetFileSize(nullptr), 0);
    EXPECT_EQ(trace_.Count(kSizeFailed), 1u);
    // Starts nonzero so that the 0 expected below proves the call wrote it.
    int length = 3;
    EXPECT_EQ(CURL_GetWebHeadInfo(nullptr, &length), nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(trace_.Count(kHeadFailed), 1u);
}

// A plain TEST without the LibraryTest fixture, so it makes its own capture, which has to exist
// before the call. The single expected line shows that the load check comes before the enter line,
// and that no exit line follows.
TEST(SizeQueryUnbound, BeforeInitTracesTheCheckAndReturnsZero) {
    TraceCapture trace;
    EXPECT_EQ(CURL_GetFileSize("http://127.0.0.1:1/r/size?size=1"), 0);
    EXPECT_EQ(trace.Lines(), std::vector<std::string>{kNotLoaded});
}

// A server that accepts and never answers: five attempts of five seconds.
// Each of these runs about 25 s; ctest runs them beside the rest.
TEST_F(SizeQueryFailure, StalledServerIsAskedFiveTimes) {
    SilentListener silent(SilentListener::kAcceptAndHold);
    const std::string url = "http://127.0.0.1:" + std::to_string(silent.Port()) + "/r/stall";
    EXPECT_EQ(CURL_GetFileSize(url.c_str()), 0);
    const std::vector<std::string> expected = {
        kSizeEnter,
        "获取文件大小中第 1 次重试 curl_easy_perform",
        "获取文件大小中第 2 次重试 curl_easy_perform",
        "获取文件大小中第 3 次重试 curl_easy_perform",
        "获取文件大小中第 4 次重试 curl_easy_perform",
    };
    const std::vector<std::string> lines = trace_.Lines();
    // Eight lines: enter, four retry notices, failure, error detail and exit. Five attempts give
    // four notices because the first attempt is not a retry.
    ASSERT_EQ(lines.size(), 8u) << testing::PrintToString(lines);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), expected);
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // rest of the line free.
    EXPECT_EQ(lines[5].rfind(std::string(kSizeFailed) + "Timeout was reached", 0), 0u) << lines[5];
    // libcurl's own account of the last attempt follows the failure line.
    EXPECT_EQ(lines[6].rfind(std::string(kErrorDetailPrefix) + "Operation timed out", 0), 0u)
        << lines[6];
    EXPECT_EQ(lines[7], std::string(kSizeExit) + "0.000000");
    EXPECT_EQ(silent.Accepted(), 5);
}

// ---- Header query ---------------------------------------------------------

class HeaderQuery : public LibraryTest {};

TEST_F(HeaderQuery, OneBlockWithItsLength) {
    int length = -7;
    char* headers =
        CURL_GetWebHeadInfo(Server().Url("/r/head?size=10&h=X-Probe:one").c_str(), &length);
    ASSERT_NE(headers, nullptr);
    // Built from the reported length, not from the terminator, so a wrong length shows up in the
    // checks below.
    const std::string text(headers, static_cast<std::size_t>(length));
    EXPECT_EQ(headers[length], '\0');
    // Equal lengths rule out a zero byte inside the text.
    EXPECT_EQ(std::strlen(headers), static_cast<std::size_t>(length));
    EXPECT_EQ(text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("X-Probe: one\r\n"), std::string::npos);
    EXPECT_NE(text.find("Content-Length: 10\r\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
    EXPECT_EQ(CountOf(text, "HTTP/1.1 "), 1u);
    // The header query traces no exit line, unlike the size query, so a success is exactly two
    // lines.
    EXPECT_EQ(trace_.Lines(), (std::vector<std::string>{kHeadEnter, kHeadHeaders + text}));
    // The caller owns the returned buffer and releases it here; text is a copy.
    CURL_FreeBuffer(headers);
}

TEST_F(HeaderQuery, RedirectGivesBothBlocksInOrder) {
    int length = 0;
    char* headers =
        CURL_GetWebHeadInfo(Server().Url("/r/head?redirect=1&size=10").c_str(), &length);
    ASSERT_NE(headers, nullptr);
    const std::string text(headers, static_cast<std::size_t>(length));
    EXPECT_EQ(std::strlen(headers), static_cast<std::size_t>(length))
        << "one zero byte, at the end";
    const auto second = text.find("HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(text.rfind("HTTP/1.1 302", 0), 0u) << text;
    ASSERT_NE(second, std::string::npos) << text;
    // The four characters just before the second status line must be the first block's last line
    // end plus its empty line.
    EXPECT_EQ(text.substr(second - 4, 4), "\r\n\r\n") << "the first block ends with its empty line";
    EXPECT_NE(text.find("Location: "), std::string::npos);
    EXPECT_LT(text.find("Location: "), second);
    EXPECT_EQ(CountOf(text, "HTTP/1.1 "), 2u);
    CURL_FreeBuffer(headers);
}

TEST_F(HeaderQuery, CredentialsAreMaskedInTheTraceOnly) {
    const std::string target = Server().Url("/r/head?size=1");
    // Puts a user name and password into the server's own URL by cutting off the scheme and
    // rebuilding it in front.
    const std::string location = "http://user:url-secret@" + target.substr(std::strlen("http://"));
    // The redirect target has its own ? and &, so it must be encoded or the outer query would be
    // split at them.
    const std::string url = Server().Url("/r/head?redirect=1&loc=" + UrlEncode(location) +
                                         "&h=Set-Cookie:sid%3Dcookie-secret"
                                         "&h=Proxy-Authorization:Basic%20proxy-secret");
    int length = 0;
    char* headers = CURL_GetWebHeadInfo(url.c_str(), &length);
    ASSERT_NE(headers, nullptr);
    const std::string text(headers, static_cast<std::size_t>(length));
    for (const char* secret : {"url-secret", "cookie-secret", "proxy-secret"}) {
        EXPECT_NE(text.find(secret), std::string::npos)
            << "the host gets the headers whole: " << secret;
        EXPECT_FALSE(trace_.Contains(secret)) << secret;
    }
    EXPECT_TRUE(trace_.Contains("Set-Cookie"));
    // Only the password is masked in a URL; the user name stays readable.
    EXPECT_TRUE(trace_.Contains("http://user:"));
    CURL_FreeBuffer(headers);
}

TEST_F(HeaderQuery, FailedTransferGivesNullAndLengthZero) {
    int length = 99;
    EXPECT_EQ(CURL_GetWebHeadInfo(RefusedUrl().c_str(), &length), nullptr);
    EXPECT_EQ(length, 0);
    const std::vector<std::string> lines = trace_.Lines();
    // Enter, failure and error detail, with no retry notice for a refused connection.
    ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], kHeadEnter);
    EXPECT_EQ(lines[1].rfind(kHeadFailed, 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind(kErrorDetailPrefix, 0), 0u) << lines[2];
}

TEST_F(HeaderQuery, NullLengthIsAccepted) {
    char* headers = CURL_GetWebHeadInfo(Server().Url("/r/head?size=1").c_str(), nullptr);
    EXPECT_NE(headers, nullptr);
    CURL_FreeBuffer(headers);
}

TEST_F(HeaderQuery, StalledServerIsAskedFiveTimes) {
    SilentListener silent(SilentListener::kAcceptAndHold);
    const std::string url = "http://127.0.0.1:" + std::to_string(silent.Port()) + "/r/stall";
    int length = 5;
    EXPECT_EQ(CURL_GetWebHeadInfo(url.c_str(), &length), nullptr);
    EXPECT_EQ(length, 0);
    const std::vector<std::string> lines = trace_.Lines();
    // One line fewer than the size query's eight, as there is no exit line.
    ASSERT_EQ(lines.size(), 7u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], kHeadEnter);
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(lines[static_cast<std::size_t>(i)],
                  "获取头信息中第 " + std::to_string(i) + " 次重试 curl_easy_perform");
    }
    EXPECT_EQ(lines[5].rfind(std::string(kHeadFailed) + "Timeout was reached", 0), 0u) << lines[5];
    EXPECT_EQ(lines[6].rfind(std::string(kErrorDetailPrefix) + "Operation timed out", 0), 0u)
        << lines[6];
    EXPECT_EQ(silent.Accepted(), 5);
}

TEST(HeaderQueryUnbound, BeforeInitLeavesTheLengthAlone) {
    TraceCapture trace;
    int length = 1234;
    EXPECT_EQ(CURL_GetWebHeadInfo("http://127.0.0.1:1/r/head", &length), nullptr);
    // Unlike a failed transfer, which sets the length to 0, a call before initialisation returns
    // without touching it. A caller cannot rely on the length being written whenever the result is
    // null.
    EXPECT_EQ(length, 1234);
    EXPECT_EQ(trace.Lines(), std::vector<std::string>{kNotLoaded});
}

}  // namespace
}  // namespace dravok::test

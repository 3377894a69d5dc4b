// The limits the requests set where libcurl sets none: redirects, a stalled
// post, a body longer than a result buffer can hand back. Linked to the
// static library, so that a test can lower a limit no test could wait out.
#include <cstring>
#include <functional>

#include "request_support.h"
#include "transfer/limits.h"

namespace dravok::test {
namespace {

constexpr char kTooManyRedirects[] =
    "curl_easy_perform失败！错误信息：Number of redirects hit maximum amount";
constexpr char kResultBufferFailed[] = "分配结果缓冲区失败，长度：";

// The limits in force for one test; the defaults come back after it.
class LimitsScope {
  public:
    explicit LimitsScope(const TransferLimits& limits) { SetLimitsForTesting(&limits); }
    ~LimitsScope() { SetLimitsForTesting(nullptr); }
    LimitsScope(const LimitsScope&) = delete;
    LimitsScope& operator=(const LimitsScope&) = delete;
};

// One of the requests that collect a body: called with a URL, it gives
// whether a buffer came back and the length it wrote.
struct BodyRequest {
    const char* name;
    std::function<bool(const std::string& url, int* length)> call;
};

bool Returned(char* buffer) {
    CURL_FreeBuffer(buffer);
    return buffer != nullptr;
}

const BodyRequest kBodyRequests[] = {
    {"page fetch", [](const std::string& url,
                      int* length) { return Returned(CURL_GetWebContent(url.c_str(), length)); }},
    {"form post",
     [](const std::string& url, int* length) {
         CURLPostForm* form = CURL_CreatePostForm();
         CURL_AddPostForm(form, "field", "value");
         const bool got = Returned(CURL_Post(url.c_str(), form, length));
         CURL_FreeForm(form);
         return got;
     }},
    {"body post", [](const std::string& url,
                     int* length) { return Returned(CURL_PostData(url.c_str(), "{}", length)); }},
    {"body post with a header",
     [](const std::string& url, int* length) {
         return Returned(CURL_PostDataWithHeader(url.c_str(), "X-Extra: 1", "{}", length));
     }},
};

class TransferLimitsTest : public LibraryTest {};

// A server that redirects to itself without end: 30 redirects are followed,
// so the server sees 31 requests, and the request fails.
TEST_F(TransferLimitsTest, RedirectsEndAfterThirty) {
    for (const BodyRequest& request : kBodyRequests) {
        SCOPED_TRACE(request.name);
        trace_.Clear();
        const std::string id = std::string("loop-") + std::to_string(&request - kBodyRequests);
        int length = 7;
        EXPECT_FALSE(request.call(Server().Url("/r/loop?redirect=100000&id=" + id), &length));
        EXPECT_EQ(Server().Log(id).size(), 31u);
        EXPECT_EQ(trace_.Count(kTooManyRedirects), 1u);
    }
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "wide file fetch" : "file fetch");
        trace_.Clear();
        TempDir dir;
        const std::string id = std::string("loop-file-") + (wide ? "w" : "n");
        const std::string url = Server().Url("/r/loop?redirect=100000&id=" + id);
        const std::string path = dir.Path("loop.bin");
        EXPECT_EQ(wide ? CURL_GetWebFileW(Utf16(url).c_str(), Utf16(path).c_str())
                       : CURL_GetWebFile(url.c_str(), path.c_str()),
                  1);
        EXPECT_EQ(Server().Log(id).size(), 31u);
        EXPECT_EQ(trace_.Count(kTooManyRedirects), 1u);
    }
}

// Thirty redirects are still followed to the end.
TEST_F(TransferLimitsTest, ThirtyRedirectsAreFollowed) {
    int length = 0;
    char* body =
        CURL_GetWebContent(Server().Url("/r/hops?redirect=30&body=there").c_str(), &length);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(std::string(body, static_cast<std::size_t>(length)), "there");
    CURL_FreeBuffer(body);
}

// A post whose server sends its headers and then nothing: the low-speed
// limit (300 s in use, 1 s here) ends it with libcurl's time-out.
TEST_F(TransferLimitsTest, StalledPostEndsWithTheTimeOut) {
    TransferLimits limits;
    limits.postLowSpeedSeconds = 1;
    LimitsScope scope(limits);
    for (const BodyRequest& request : kBodyRequests) {
        if (std::string(request.name) == "page fetch") continue;  // a GET has its 60 s
        SCOPED_TRACE(request.name);
        trace_.Clear();
        int length = 7;
        EXPECT_FALSE(request.call(Server().Url("/r/silent?size=1000&after=0&then=stall"), &length));
        EXPECT_TRUE(trace_.Contains("curl_easy_perform失败！错误信息：Timeout was reached"))
            << testing::PrintToString(trace_.Lines());
        EXPECT_TRUE(trace_.Contains(std::string(kErrorDetailPrefix) + "Operation too slow"))
            << testing::PrintToString(trace_.Lines());
    }
}

// A body longer than a result buffer can hold (2 GiB less a byte in use,
// 1000 bytes here) ends the transfer as soon as it passes the limit: null,
// length 0 where the request writes one, and the allocation line with the
// length the body had reached.
TEST_F(TransferLimitsTest, EndlessBodyIsCutOffAtTheLimit) {
    TransferLimits limits;
    limits.resultBytes = 1000;
    LimitsScope scope(limits);
    for (const BodyRequest& request : kBodyRequests) {
        SCOPED_TRACE(request.name);
        trace_.Clear();
        int length = 7;
        // A terabyte, which would take the test for ever if it were read.
        EXPECT_FALSE(request.call(Server().Url("/r/endless?size=1000000000000"), &length));
        if (std::string(request.name) != "form post") {
            EXPECT_EQ(length, 0);
        }
        const std::vector<std::string> lines = trace_.Lines();
        ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
        ASSERT_EQ(lines[0].rfind(kResultBufferFailed, 0), 0u) << lines[0];
        // Stopped at the first block past the limit: libcurl hands at most
        // 16 KiB to a write callback.
        const long long reached = std::stoll(lines[0].substr(std::strlen(kResultBufferFailed)));
        EXPECT_GT(reached, 1000);
        EXPECT_LE(reached, 1000 + 16384);
    }
}

// A body of exactly the limit still comes back whole.
TEST_F(TransferLimitsTest, BodyOfTheLimitComesBack) {
    TransferLimits limits;
    limits.resultBytes = 1000;
    LimitsScope scope(limits);
    for (const BodyRequest& request : kBodyRequests) {
        SCOPED_TRACE(request.name);
        int length = 7;
        EXPECT_TRUE(request.call(Server().Url("/r/full?size=1000"), &length));
        EXPECT_EQ(length, 1000);
    }
}

}  // namespace
}  // namespace dravok::test

// The limits the requests set where libcurl sets none: redirects, a post's
// end when its peer vanished, a body longer than a result buffer can hand
// back. Linked to the
// static library, so that a test can lower a limit no test could wait out.
#include <cstring>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "download_common.h"
#include "own_network.h"
#include "request_support.h"
#include "small_disk.h"
#include "transfer/limits.h"
#include "waits.h"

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

// A download's probe (a HEAD) follows at most 30 redirects too, where
// libcurl would follow without end; the size query after it gives up
// after 5. Nothing is downloaded.
TEST_F(TransferLimitsTest, ProbeRedirectsEndAfterThirty) {
    TempDir dir;
    const std::string path = dir.Path("loop.bin");
    TaskPtr task = MakeTask(Server().Url("/r/loop?redirect=100000&id=probe-loop"), path);
    ASSERT_TRUE(task);
    EXPECT_EQ(CURLDownload_Download(task.get()), 1);
    std::size_t heads = 0;
    std::size_t gets = 0;
    for (const auto& entry : Server().Log("probe-loop")) {
        heads += entry["method"] == "HEAD";
        gets += entry["method"] == "GET";
    }
    EXPECT_EQ(heads, 31u);
    EXPECT_EQ(gets, 6u);
    EXPECT_TRUE(trace_.Contains("Number of redirects hit maximum amount"))
        << testing::PrintToString(trace_.Lines());
    EXPECT_FALSE(ReadFile(path).has_value());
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

// The posts: a post lasts as long as its server keeps it going. Keep-alive
// probes (after 120 s idle, every 60 s in use; 1 s here, so that a test
// sees many of them) are answered by a live server's system however long
// the server computes, so a server silent for several seconds, far past
// the first probes, still gets its answer through.
TEST_F(TransferLimitsTest, SilentLiveServerKeepsThePost) {
    TransferLimits limits;
    limits.keepAliveIdleSeconds = 1;
    limits.keepAliveIntervalSeconds = 1;
    LimitsScope scope(limits);
    std::vector<std::thread> posts;
    std::vector<int> lengths(std::size(kBodyRequests), 0);
    std::vector<char> got(std::size(kBodyRequests), 0);
    for (std::size_t i = 0; i < std::size(kBodyRequests); ++i) {
        if (std::string(kBodyRequests[i].name) == "page fetch") continue;  // a GET has its 60 s
        posts.emplace_back([&, i] {
            got[i] = kBodyRequests[i].call(Server().Url("/r/thinks?delay_ms=5000&body=answer"),
                                           &lengths[i]);
        });
    }
    for (std::thread& post : posts) post.join();
    for (std::size_t i = 0; i < std::size(kBodyRequests); ++i) {
        if (std::string(kBodyRequests[i].name) == "page fetch") continue;
        SCOPED_TRACE(kBodyRequests[i].name);
        EXPECT_TRUE(got[i]);
        EXPECT_EQ(lengths[i], 6);
    }
    EXPECT_EQ(trace_.Count(kPerformFailedPrefix), 0u) << testing::PrintToString(trace_.Lines());
}

#ifndef _WIN32
// A post whose server vanished (its packets dropped without a FIN, in a
// network of the test's own) fails once the keep-alive probes go
// unanswered: 1 s idle and 1 s between probes here, so about 10 s with
// Linux's 9 probes. Without the probes the post would wait for ever.
TEST(VanishedPeerTest, PostFailsOnceTheProbesGoUnanswered) {
    CURL_Free();
    const ChildRun run = RunInChild([] {
        const std::string why = EnterOwnNetwork();
        if (!why.empty()) return "skip=" + why + "\n";
        std::ostringstream out;
        Watchdog watchdog("a post to a vanished peer", std::chrono::seconds(90));
        TestServer server;  // inside the new network
        TransferLimits limits;
        limits.keepAliveIdleSeconds = 1;
        limits.keepAliveIntervalSeconds = 1;
        SetLimitsForTesting(&limits);
        if (CURL_Init() != 1) return std::string("init failed\n");
        TraceCapture trace;
        std::vector<std::thread> posts;
        std::vector<char> got(std::size(kBodyRequests), 0);
        std::size_t sent = 0;
        for (std::size_t i = 0; i < std::size(kBodyRequests); ++i) {
            if (std::string(kBodyRequests[i].name) == "page fetch") continue;
            ++sent;
            posts.emplace_back([&, i] {
                int length = 7;
                got[i] = kBodyRequests[i].call(
                    server.Url("/r/gone?delay_ms=110000&id=post-" + std::to_string(i)), &length);
            });
        }
        // Every post has reached the server before it vanishes.
        const bool arrived = WaitFor([&] { return server.Log().size() == sent; });
        out << "arrived=" << arrived << "\n";
        out << "dropped=" << DropTcpPort(server.Port()) << "\n";
        for (std::thread& post : posts) post.join();
        for (std::size_t i = 0; i < std::size(kBodyRequests); ++i) {
            if (std::string(kBodyRequests[i].name) == "page fetch") continue;
            out << kBodyRequests[i].name << "=" << (got[i] ? "answer" : "null") << "\n";
        }
        out << "failures=" << trace.Count(kPerformFailedPrefix) << "\n";
        for (const std::string& line : trace.Lines()) out << "trace=" << line << "\n";
        CURL_Free();
        SetLimitsForTesting(nullptr);
        return out.str();
    });
    ASSERT_EQ(CURL_Init(), 1);
    if (run.report.rfind("skip=", 0) == 0) GTEST_SKIP() << run.report.substr(5);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.report;
    EXPECT_NE(run.report.find("arrived=1\n"), std::string::npos) << run.report;
    EXPECT_NE(run.report.find("dropped=1\n"), std::string::npos) << run.report;
    for (const char* name : {"form post", "body post", "body post with a header"}) {
        EXPECT_NE(run.report.find(std::string(name) + "=null\n"), std::string::npos) << name << "\n"
                                                                                     << run.report;
    }
    EXPECT_NE(run.report.find("failures=3\n"), std::string::npos) << run.report;
    // The system's own verdict on the unanswered probes.
    std::size_t timedOut = 0;
    const std::string detail =
        std::string(kErrorDetailPrefix) + "Recv failure: Connection timed out";
    for (std::size_t at = run.report.find(detail); at != std::string::npos;
         at = run.report.find(detail, at + 1)) {
        ++timedOut;
    }
    EXPECT_EQ(timedOut, 3u) << run.report;
}
#endif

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

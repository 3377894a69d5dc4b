// CURL_GetWebContent against the real libcurl and the loopback test server.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "dravok.h"
#include "library_test.h"
#include "small_disk.h"
#include "test_server.h"
#include "test_util.h"
#include "trace_capture.h"

// The sanitizers' allocators copy on every realloc and keep freed blocks
// for a while: there a process's memory says nothing of the library's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DRAVOK_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DRAVOK_SANITIZED_HEAP 1
#endif
#endif

namespace {

using dravok::test::TestServer;
using dravok::test::TraceCapture;

constexpr char kErrorDetail[] = "libcurl错误详情：";
constexpr char kPageAgent[] =
    "Mozilla/5.0 (X11; U; Linux i686; en-US; rv:1.9.1a2pre) Gecko/2008073000 "
    "Shredder/3.0a2pre ThunderBrowse/3.2.1.8";

class PageFetch : public dravok::test::LibraryTest {
  protected:
    // Fetches url; returns the body as a string (empty for null) and keeps
    // the raw result for checks of its own.
    std::string Fetch(const std::string& url) {
        length_ = -12345;
        char* body = CURL_GetWebContent(url.c_str(), &length_);
        got_buffer_ = body != nullptr;
        std::string text;
        if (body != nullptr) {
            text.assign(body, static_cast<std::size_t>(length_));
            terminated_ = body[length_] == '\0';
            CURL_FreeBuffer(body);
        }
        return text;
    }

    int length_ = 0;
    bool got_buffer_ = false;
    bool terminated_ = false;
};

TEST_F(PageFetch, BodyComesBackWithItsLengthAndATerminator) {
    std::string body = Fetch(TestServer::Shared().Url("/r/page?body=hello%20world"));
    EXPECT_TRUE(got_buffer_);
    EXPECT_EQ(body, "hello world");
    EXPECT_EQ(length_, 11);
    EXPECT_TRUE(terminated_);
    EXPECT_TRUE(trace_.Contains("hello world")) << "the body is traced as one line";
}

TEST_F(PageFetch, ErrorStatusBodyIsReturned) {
    EXPECT_EQ(Fetch(TestServer::Shared().Url("/r/missing?status=404&body=not%20here")), "not here");
    EXPECT_TRUE(got_buffer_);
    EXPECT_EQ(Fetch(TestServer::Shared().Url("/r/broken?status=500&body=oops")), "oops");
}

TEST_F(PageFetch, EmptyBodyGivesNullAndZeroLength) {
    Fetch(TestServer::Shared().Url("/r/empty"));
    EXPECT_FALSE(got_buffer_);
    EXPECT_EQ(length_, 0);
    auto lines = trace_.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "") << "the empty body is traced as an empty line";
}

TEST_F(PageFetch, BinaryBodyWithZeroBytesIsWhole) {
    // Zero bytes at chunk edges and inside chunks; delivered in 3-byte pieces.
    const std::string hex = "4142004344000000ff00454600";
    std::string expected = dravok::test::FromHex(hex);
    std::string body = Fetch(TestServer::Shared().Url("/r/bin?chunk=3&bodyhex=" + hex));
    EXPECT_EQ(dravok::test::Hex(body), hex);
    EXPECT_EQ(length_, static_cast<int>(expected.size()));
    // Only the traced copy stops at the first zero byte.
    EXPECT_TRUE(trace_.Contains("AB"));
}

TEST_F(PageFetch, LargeBodyMatchesPattern) {
    std::string body = Fetch(TestServer::Shared().Url("/r/big?size=3000000&chunk=65536"));
    EXPECT_EQ(length_, 3000000);
    EXPECT_TRUE(body == dravok::test::PatternBody(0, 3000000));
}

TEST_F(PageFetch, RedirectsAreFollowed) {
    EXPECT_EQ(Fetch(TestServer::Shared().Url("/r/hop?redirect=2&body=arrived")), "arrived");
}

TEST_F(PageFetch, SendsItsUserAgentAndTheUrlBytesUnchanged) {
    // GBK bytes in the path: a page fetch passes the host's bytes as they are.
    Fetch(TestServer::Shared().Url("/r/\xD6\xD0?id=agent&body=x"));
    auto log = TestServer::Shared().Log("agent");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["path_hex"].get<std::string>(), dravok::test::Hex("/r/\xD6\xD0"));
    std::string agent;
    for (const auto& h : log[0]["headers"]) {
        if (h[0].get<std::string>() == "User-Agent") agent = h[1].get<std::string>();
    }
    EXPECT_EQ(agent, kPageAgent);
}

// One call after another to a server takes the connection the call before
// left, whatever the kind of call. The header query's GET reads no body, so
// its connection is closed after it (the body would be the next answer's
// start): the calls before it share one connection, those after it another.
TEST_F(PageFetch, CallsOneAfterAnotherToAServerShareOneConnection) {
    const std::string base = TestServer::Shared().Url("/r/shared?id=shared-calls&body=x");
    const dravok::test::TempDir dir;
    const std::string file = dir.Path("shared.bin");
    int length = 0;
    EXPECT_EQ(Fetch(base), "x");
    char* head = CURL_GetWebHeadInfo(base.c_str(), &length);
    EXPECT_NE(head, nullptr);
    CURL_FreeBuffer(head);
    EXPECT_EQ(CURL_GetWebFile(base.c_str(), file.c_str()), 1);
    char* posted = CURL_PostData(base.c_str(), "a=1", &length);
    EXPECT_NE(posted, nullptr);
    CURL_FreeBuffer(posted);
    EXPECT_EQ(Fetch(base), "x");
    const auto log = TestServer::Shared().Log("shared-calls");
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[1]["remote_port"], log[0]["remote_port"]) << "the header query's own";
    for (std::size_t i = 3; i < log.size(); ++i) {
        EXPECT_EQ(log[i]["remote_port"], log[2]["remote_port"])
            << log[i]["method"].get<std::string>() << " came on another connection";
    }
    EXPECT_NE(log[2]["remote_port"], log[1]["remote_port"]) << "after the header query";
}

// The failure line, then libcurl's own account of the failure.
void ExpectFailureThenDetail(const std::vector<std::string>& lines, const std::string& failure,
                             const std::string& detailWords) {
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], failure);
    EXPECT_EQ(lines[1].rfind(kErrorDetail, 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(detailWords), std::string::npos) << lines[1];
}

TEST_F(PageFetch, RefusedConnectionIsTracedWithLibcurlsText) {
    const std::string port = std::to_string(dravok::test::ClosedLoopbackPort());
    Fetch("http://127.0.0.1:" + port + "/");
    EXPECT_FALSE(got_buffer_);
    EXPECT_EQ(length_, 0);
    ExpectFailureThenDetail(trace_.Lines(),
                            "curl_easy_perform失败！错误信息：Couldn't connect to server",
                            "127.0.0.1 port " + port);
}

TEST_F(PageFetch, UntrustedCertificateFails) {
    if (dravok::test::RunningUnderWine()) {
        // Windows' Schannel checks the server's certificate by itself; wine's
        // does not, so there the transfer goes through whatever libcurl is told.
        GTEST_SKIP() << "wine's Schannel does not check server certificates";
    }
    Fetch(TestServer::SharedTls().Url("/r/tls?body=secret"));
    EXPECT_FALSE(got_buffer_);
    EXPECT_EQ(length_, 0);
    // The code's text stays general; the detail names the reason.
    ExpectFailureThenDetail(trace_.Lines(),
                            "curl_easy_perform失败！错误信息：SSL peer certificate or SSH "
                            "remote key was not OK",
                            "self-signed certificate");
}

TEST(PageFetchBeforeInit, ReturnsNullAndLeavesLengthAlone) {
    TraceCapture trace;
    int length = 77;
    EXPECT_EQ(CURL_GetWebContent("http://127.0.0.1:1/", &length), nullptr);
    EXPECT_EQ(length, 77);
    EXPECT_EQ(trace.Lines(), std::vector<std::string>{"未初始化CURL DLL"});
    CURL_FreeBuffer(nullptr);  // accepted, does nothing
}

TEST(PageFetchBadInput, NullUrlAndNullLengthDoNotCrash) {
    ASSERT_EQ(CURL_Init(), 1);
    TraceCapture trace;
    int length = 5;
    EXPECT_EQ(CURL_GetWebContent(nullptr, &length), nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(trace.Count("curl_easy_perform失败！"), 1u);
    CURL_Free();
}

#ifndef _WIN32
// A field of /proc/self/status in KiB (VmRSS: resident now, VmHWM: the
// most resident so far); -1 when it cannot be read.
long StatusKiB(const char* field) {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long value = -1;
    const std::string prefix = std::string(field) + ":";
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::string(line).rfind(prefix, 0) == 0) {
            value = std::strtol(line + prefix.size(), nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return value;
}

struct MemoryCase {
    const char* name;
    const char* query;  // under /r/big, for a body of kBodyBytes
    std::function<char*(const std::string& url, int* length)> call;
};

constexpr long kBodyBytes = 256L << 20;

const MemoryCase kMemoryCases[] = {
    {"page with its length", "",
     [](const std::string& url, int* length) { return CURL_GetWebContent(url.c_str(), length); }},
    {"page without a length", "&nolength=1",
     [](const std::string& url, int* length) { return CURL_GetWebContent(url.c_str(), length); }},
    {"body post", "",
     [](const std::string& url, int* length) { return CURL_PostData(url.c_str(), "{}", length); }},
};

// A large body is collected in the buffer the host receives: the process's
// peak is about the body, not the two or three bodies of a buffer grown by
// copies and then copied once more. Measured in a child, whose memory holds
// nothing but this fetch.
TEST(PageFetchMemory, PeakIsAboutTheBody) {
#ifdef DRAVOK_SANITIZED_HEAP
    GTEST_SKIP() << "a sanitizer's allocator copies at every realloc and keeps freed blocks: "
                    "the process's memory says nothing of the library's here";
#endif
    const std::string url = TestServer::Shared().Url("/r/big?size=" + std::to_string(kBodyBytes));
    CURL_Free();
    for (const MemoryCase& c : kMemoryCases) {
        SCOPED_TRACE(c.name);
        const dravok::test::ChildRun run = dravok::test::RunInChild([&] {
            if (CURL_Init() != 1) return std::string("init failed");
            const long before = StatusKiB("VmRSS");
            int length = 0;
            char* body = c.call(url + c.query, &length);
            const long peak = StatusKiB("VmHWM");
            const bool whole = body != nullptr && length == kBodyBytes &&
                               dravok::test::PatternMismatch(
                                   0, std::string_view(body, static_cast<std::size_t>(length))) ==
                                   std::string_view::npos;
            CURL_FreeBuffer(body);
            CURL_Free();
            return "whole=" + std::to_string(whole) +
                   " grown=" + std::to_string(before >= 0 && peak >= 0 ? peak - before : -1);
        });
        ASSERT_EQ(run.report.rfind("whole=1 grown=", 0), 0u) << run.report;
        const long grownKiB = std::stol(run.report.substr(14));
        // The body, and a little for libcurl and the connection.
        EXPECT_GE(grownKiB, kBodyBytes / 1024) << run.report;
        EXPECT_LT(grownKiB, kBodyBytes / 1024 * 5 / 4) << run.report;
    }
    ASSERT_EQ(CURL_Init(), 1);
}
#endif

}  // namespace

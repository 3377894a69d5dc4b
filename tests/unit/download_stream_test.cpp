// The single stream against bodies that are not the probed size, and a
// stop or close while it probes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "download/task.h"
#include "dravok.h"
#include "frame/curl_headers.h"
#include "test_server.h"
#include "trace_capture.h"

namespace {

using dravok::test::PatternBody;
using dravok::test::ReadFile;
using dravok::test::TempDir;
using dravok::test::TestServer;
using dravok::test::TraceCapture;

struct TaskCloser {
    void operator()(CURLDownload* task) const { CURLDownload_Close(task); }
};
using TaskPtr = std::unique_ptr<CURLDownload, TaskCloser>;

std::string Url(const std::string& pathAndQuery) {
    return TestServer::Shared().Url(pathAndQuery);
}

TaskPtr Make(const std::string& url, const std::string& path) {
    CURLDownloadParams p{url.c_str(), path.c_str(), 1};
    return TaskPtr(CURLDownload_Create(&p, nullptr));
}

class SingleStreamChecks : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(CURL_Init(), 1);
        TestServer::Shared().Reset();
        trace_.Clear();
    }
    void TearDown() override { CURL_Free(); }

    TempDir dir_;
    TraceCapture trace_;
};

TEST_F(SingleStreamChecks, BodyOfAnotherLengthThanProbedFails) {
    // Without a stated length on the GET (chunked), libcurl itself sees
    // nothing wrong with a body that ends early or runs long.
    const struct {
        const char* query;
        int written;
        const char* line;
    } cases[] = {
        {"/r/short?size=500&head_length=1000&nolength=1", 500,
         "下载不完整，文件大小：1000, 已经下载的大小: 500"},
        {"/r/long?size=1000&head_length=500&nolength=1", 1000,
         "下载不完整，文件大小：500, 已经下载的大小: 1000"},
    };
    for (const auto& c : cases) {
        TaskPtr task = Make(Url(c.query), dir_.Path("f"));
        EXPECT_EQ(CURLDownload_Download(task.get()), CURLE_PARTIAL_FILE) << c.query;
        EXPECT_TRUE(trace_.Contains(c.line)) << c.query;
        EXPECT_EQ(ReadFile(dir_.Path("f")), PatternBody(0, c.written)) << c.query;
    }
}

TEST_F(SingleStreamChecks, BodyOfTheProbedLengthSucceeds) {
    TaskPtr task = Make(Url("/r/exact?size=1000&head_length=1000&nolength=1"), dir_.Path("f"));
    EXPECT_EQ(CURLDownload_Download(task.get()), CURLE_OK);
    EXPECT_EQ(ReadFile(dir_.Path("f")), PatternBody(0, 1000));
}

}  // namespace

// The single stream against bodies that are not the probed size, and a
// stop or close while it probes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "download/task.h"
#include "download_common.h"
#include "dravok.h"
#include "frame/curl_headers.h"
#include "library_test.h"
#include "server_waits.h"
#include "test_server.h"
#include "trace_capture.h"

namespace {

using dravok::test::PatternBody;
using dravok::test::ReadFile;
using dravok::test::TempDir;
using dravok::test::TestServer;
using dravok::test::TraceCapture;

using dravok::test::MakeTask;
using dravok::test::TaskPtr;

std::string Url(const std::string& pathAndQuery) {
    return TestServer::Shared().Url(pathAndQuery);
}

class SingleStreamChecks : public dravok::test::LibraryTest {
  protected:
    TempDir dir_;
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
        TaskPtr task = MakeTask(Url(c.query), dir_.Path("f"));
        EXPECT_EQ(CURLDownload_Download(task.get()), CURLE_PARTIAL_FILE) << c.query;
        EXPECT_TRUE(trace_.Contains(c.line)) << c.query;
        EXPECT_EQ(ReadFile(dir_.Path("f")), PatternBody(0, c.written)) << c.query;
    }
}

TEST_F(SingleStreamChecks, BodyOfTheProbedLengthSucceeds) {
    TaskPtr task = MakeTask(Url("/r/exact?size=1000&head_length=1000&nolength=1"), dir_.Path("f"));
    EXPECT_EQ(CURLDownload_Download(task.get()), CURLE_OK);
    EXPECT_EQ(ReadFile(dir_.Path("f")), PatternBody(0, 1000));
}

// Waits until the server has logged a request of `method` under `id`: the
// request has reached the server, and waits there as its query says.
bool ServerGot(const std::string& id, const std::string& method) {
    return dravok::test::WaitForRequest(TestServer::Shared(), id, method);
}

std::size_t Gets(const std::string& id) {
    std::size_t n = 0;
    for (const auto& entry : TestServer::Shared().Log(id)) n += entry["method"] == "GET";
    return n;
}

TEST_F(SingleStreamChecks, StopOrCloseDuringTheProbeEndsItBeforeTheTransfer) {
    // The probe's answer is held back (within the probe's time limit): the
    // stop or close lands while it waits.
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "close" : "stop");
        const std::string id = close ? "probe-close" : "probe-stop";
        const std::string path = dir_.Path(id);
        dravok::test::WriteFile(path, "untouched");
        CURLDownload* task =
            MakeTask(Url("/r/p?id=" + id + "&size=1000&delay_ms=4000"), path).release();
        std::atomic<int> result{-1};
        std::thread downloader([&] { result = CURLDownload_Download(task); });
        ASSERT_TRUE(ServerGot(id, "HEAD"));
        if (close) {
            CURLDownload_Close(task);
            downloader.join();
        } else {
            CURLDownload_Stop(task);
            downloader.join();
            CURLDownload_Close(task);
        }
        EXPECT_EQ(result.load(), CURLE_WRITE_ERROR);
        EXPECT_EQ(ReadFile(path), "untouched");
        EXPECT_EQ(Gets(id), 0u) << "no transfer after the stop";
    }
}

TEST_F(SingleStreamChecks, StopBeforeTheDownloadIsIgnored) {
    TaskPtr task = MakeTask(Url("/r/idle?size=100"), dir_.Path("f"));
    CURLDownload_Stop(task.get());
    EXPECT_EQ(CURLDownload_Download(task.get()), CURLE_OK);
    EXPECT_EQ(ReadFile(dir_.Path("f")), PatternBody(0, 100));
}

}  // namespace

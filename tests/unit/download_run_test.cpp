// What one segmented run of a task leaves for the next, seen from inside:
// the runs are awaited by joining their controller, and the task's URL is
// changed between runs to stand for a resource that changed.
#include <gtest/gtest.h>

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

using dravok::test::TaskPtr;

std::string Url(const std::string& pathAndQuery) {
    return TestServer::Shared().Url(pathAndQuery);
}

class DownloadRuns : public dravok::test::LibraryTest {
  protected:
    TaskPtr Make(const std::string& url, int threads) {
        return dravok::test::MakeTask(url, path_, threads);
    }
    // Runs the task's URL (as it is now) to its outcome.
    static CURLDownloadInfo RunToEnd(CURLDownload* task, const std::string& url) {
        task->url = url;
        EXPECT_EQ(CURLDownload_StartDownloadMTR(task), 1);
        dravok::platform::JoinThread(task->controllerThread);
        CURLDownloadInfo info{};
        CURLDownload_GetDownloadInfo(task, &info);
        return info;
    }

    TempDir dir_;
    std::string path_ = dir_.Path("f");
};

TEST_F(DownloadRuns, FinishedRunClearsAnEarlierErrorCode) {
    // The first run's server claims ranges and sends the whole file for each.
    TaskPtr task = Make("unused", 2);
    CURLDownloadInfo first = RunToEnd(task.get(), Url("/r/a?size=1000&ranges=whole"));
    ASSERT_EQ(first.status, DRAVOK_STATUS_FAILED);
    ASSERT_EQ(first.errorCode, CURLE_RANGE_ERROR);
    CURLDownloadInfo second = RunToEnd(task.get(), Url("/r/a?size=1000&ranges=1"));
    EXPECT_EQ(second.status, DRAVOK_STATUS_FINISHED);
    EXPECT_EQ(second.errorCode, 0) << "a finished run shows no failure";
    EXPECT_EQ(ReadFile(path_), PatternBody(0, 1000));
}

TEST_F(DownloadRuns, FailedRunKeepsItsOwnCode) {
    TaskPtr task = Make("unused", 2);
    ASSERT_EQ(RunToEnd(task.get(), Url("/r/a?size=1000&ranges=whole")).errorCode,
              CURLE_RANGE_ERROR);
    CURLDownloadInfo second = RunToEnd(task.get(), Url("/r/a?size=1000&status=500"));
    EXPECT_EQ(second.status, DRAVOK_STATUS_FAILED);
    EXPECT_EQ(second.errorCode, CURLE_HTTP_RETURNED_ERROR);
}

TEST_F(DownloadRuns, EachRunLearnsTheSizeAfresh) {
    // The resource lost its length after a first run: the second run does
    // not take the first run's size for it.
    TaskPtr task = Make("unused", 1);
    ASSERT_EQ(RunToEnd(task.get(), Url("/r/a?size=2000&ranges=1")).status, DRAVOK_STATUS_FINISHED);
    CURLDownloadInfo second = RunToEnd(task.get(), Url("/r/a?size=1000&ranges=1&nolength=1"));
    EXPECT_EQ(second.status, DRAVOK_STATUS_FAILED);
    EXPECT_EQ(task->totalSize, 0);
    EXPECT_TRUE(trace_.Contains("获取文件长度失败"));
    EXPECT_EQ(ReadFile(path_), PatternBody(0, 2000)) << "the first run's file is untouched";
}

TEST_F(DownloadRuns, ErrorStatusLeavesAnExistingFileAlone) {
    // A valid prefix to resume, or an earlier file, and a server that now
    // answers with an error page: the page's length is not the file's size.
    const struct {
        const char* status;
        bool resume;
        int threads;
    } cases[] = {{"404", true, 1}, {"500", true, 1}, {"404", false, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + (c.resume ? " resume" : " fresh"));
        dravok::test::WriteFile(path_, PatternBody(0, 4000));
        TestServer::Shared().Reset();
        TaskPtr task = Make("unused", c.threads);
        CURLDownload_SetUseBreakpoint(task.get(), c.resume ? 1 : 0);
        CURLDownloadInfo info = RunToEnd(
            task.get(), Url(std::string("/r/gone?id=gone&size=555&ranges=1&status=") + c.status));
        EXPECT_EQ(info.status, DRAVOK_STATUS_FAILED);
        EXPECT_EQ(info.errorCode, CURLE_HTTP_RETURNED_ERROR);
        EXPECT_TRUE(trace_.Contains(std::string("获取文件大小失败，HTTP 状态码：") + c.status));
        EXPECT_EQ(ReadFile(path_), PatternBody(0, 4000));
        for (const auto& entry : TestServer::Shared().Log("gone")) {
            for (const auto& h : entry["headers"]) EXPECT_NE(h[0], "Range") << "no range asked";
        }
    }
}

TEST_F(DownloadRuns, StopEndsThePauseBeforeARetry) {
    // The range's answer is empty (the probe states a length, the GET sends
    // none): its worker pauses before trying again, and a stop ends the
    // pause instead of letting it run out into a retry.
    // The pause lasts two seconds: a run that ends well within that after the
    // stop did not sit it out. (A stop that lands before the pause begins
    // ends the run at once too; the empty answer has gone out by the time the
    // log shows its request, so that is rare.)
    TestServer::Shared().Reset();
    TaskPtr task = Make(Url("/r/empty?id=pause&size=0&head_length=1000"), 1);
    ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
    ASSERT_TRUE(dravok::test::WaitForRequest(TestServer::Shared(), "pause", "GET"));
    const auto stopped = std::chrono::steady_clock::now();
    CURLDownload_Stop(task.get());
    dravok::platform::JoinThread(task->controllerThread);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(1500))
        << "the stop did not end the pause";
    EXPECT_EQ(task->info.status, DRAVOK_STATUS_STOPPED);
    EXPECT_FALSE(trace_.Contains("次重试 curl_easy_perform")) << "no retry after the stop";
    EXPECT_EQ(TestServer::Shared().Log("pause").size(), 2u) << "the probe and one GET";
}

}  // namespace

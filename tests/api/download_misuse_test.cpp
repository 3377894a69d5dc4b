// Download tasks used the wrong way: starts while a download runs, and a
// close or a start from the run's own final callback. Nothing may crash,
// hang or change the download that runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "download_common.h"
#include "dravok.h"
#include "library_test.h"
#include "test_server.h"
#include "trace_capture.h"

namespace {

using dravok::test::InfoOf;
using dravok::test::MakeTask;
using dravok::test::PatternBody;
using dravok::test::PatternMismatch;
using dravok::test::ReadFile;
using dravok::test::TaskPtr;
using dravok::test::TempDir;
using dravok::test::TestServer;
using dravok::test::TraceCapture;
using dravok::test::WaitFor;

constexpr char kRefused[] = "下载任务正在下载中，不能再开始下载";
constexpr char kCloseRefused[] = "不能在下载任务自己的线程上关闭任务";

std::string Url(const std::string& pathAndQuery) {
    return TestServer::Shared().Url(pathAndQuery);
}

// What the final callbacks did from the controller thread, and a signal
// for the host waiting on them.
std::mutex g_lock;
std::condition_variable g_changed;
int g_finalCalls = 0;
int g_startResults = 0;  // sum of what the starts from the callback returned

void DRAVOK_CALL CloseAndStartFromTheCallback(CURLDownloadInfo* info) {
    if (info->status == DRAVOK_STATUS_NONE) return;  // a monitor pass, not the outcome
    const int started = CURLDownload_StartDownloadMTR(info->task);
    CURLDownload_Close(info->task);
    std::lock_guard<std::mutex> guard(g_lock);
    ++g_finalCalls;
    g_startResults += started;
    g_changed.notify_all();
}

TEST(DownloadMisuse, CloseAndStartFromTheCallbackOfARunThatEndsAtOnce) {
    // Before CURL_Init a run ends at its first step: its final callback can
    // run before the starting thread has even stored the thread's handle.
    TraceCapture trace;
    TempDir dir;
    // The window is short: it takes this many runs for a check that races
    // it to fail under ASan every time.
    constexpr int kRuns = 2000;
    for (int run = 0; run < kRuns; ++run) {
        CURLDownload* task = MakeTask("http://127.0.0.1:1/x", dir.Path("f"), 1 + run % 5,
                                      &CloseAndStartFromTheCallback)
                                 .release();
        ASSERT_EQ(CURLDownload_StartDownloadMTR(task), 1);
        {
            std::unique_lock<std::mutex> guard(g_lock);
            ASSERT_TRUE(g_changed.wait_for(guard, std::chrono::seconds(20),
                                           [run] { return g_finalCalls == run + 1; }));
        }
        // The task survived its callback's close: the host's own close ends it.
        EXPECT_EQ(InfoOf(task).status, DRAVOK_STATUS_FAILED);
        CURLDownload_Close(task);
    }
    EXPECT_EQ(g_startResults, 0) << "no start from the run's own thread";
    EXPECT_EQ(trace.Count(kCloseRefused), static_cast<std::size_t>(kRuns));
}

class DownloadMisuseRunning : public dravok::test::LibraryTest {
  protected:
    // Both kinds of start on a task whose download runs: each must be
    // refused at once. Made on a thread of their own, so that a start that
    // blocks fails the test instead of hanging it.
    void ExpectBothStartsRefused(CURLDownload* task) {
        auto starts = std::async(std::launch::async, [task] {
            return std::make_pair(CURLDownload_Download(task), CURLDownload_StartDownloadMTR(task));
        });
        ASSERT_EQ(starts.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << "a refused start waited for the running download";
        auto [single, segmented] = starts.get();
        EXPECT_EQ(single, 1);
        EXPECT_EQ(segmented, 0);
        EXPECT_EQ(trace_.Count(kRefused), 2u);
    }

    TempDir dir_;
};

TEST_F(DownloadMisuseRunning, StartsDuringASegmentedRunAreRefused) {
    // The range sends 100 bytes, then goes silent until stopped.
    TaskPtr task =
        MakeTask(Url("/r/stall?size=10000&ranges=1&after=100&then=stall"), dir_.Path("seg"), 2);
    ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
    ExpectBothStartsRefused(task.get());
    ASSERT_TRUE(WaitFor([&] { return InfoOf(task.get()).downloaded >= 100; }));
    CURLDownload_Stop(task.get());
    ASSERT_TRUE(WaitFor([&] { return InfoOf(task.get()).status != DRAVOK_STATUS_NONE; }));
    task.reset();  // waits for the run's end
    EXPECT_EQ(ReadFile(dir_.Path("seg")), PatternBody(0, 100))
        << "the running download kept its file";
}

TEST_F(DownloadMisuseRunning, StartsDuringASingleStreamAreRefused) {
    CURLDownload* task =
        MakeTask(Url("/r/slow?size=2000000&chunk=8192&gap_ms=20"), dir_.Path("one")).release();
    std::atomic<int> result{-1};
    std::thread downloader([&] { result = CURLDownload_Download(task); });
    ASSERT_TRUE(WaitFor([&] { return InfoOf(task).downloaded > 0; }));
    ExpectBothStartsRefused(task);
    CURLDownload_Stop(task);
    downloader.join();
    EXPECT_EQ(result.load(), 23);
    const std::int64_t downloaded = InfoOf(task).downloaded;
    CURLDownload_Close(task);
    auto data = ReadFile(dir_.Path("one"));
    ASSERT_TRUE(data);
    EXPECT_EQ(static_cast<std::int64_t>(data->size()), downloaded);
    EXPECT_EQ(PatternMismatch(0, *data), std::string::npos);
}

}  // namespace

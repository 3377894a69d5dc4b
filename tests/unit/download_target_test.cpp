// The check before a download reports success: the save path still names
// the file the download wrote, and that file still has the length written.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "download/target.h"
#include "download/task.h"
#include "download_common.h"
#include "dravok.h"
#include "frame/curl_headers.h"
#include "library_test.h"
#include "test_server.h"
#include "trace_capture.h"
#include "waits.h"

namespace {

using dravok::platform::File;
using dravok::platform::OpenMode;
using dravok::test::TempDir;
using dravok::test::TestServer;
using dravok::test::TraceCapture;

using dravok::test::TaskPtr;

TaskPtr Make(const std::string& url, const std::string& path, int threads = 1) {
    CURLDownloadParams p{url.c_str(), path.c_str(), threads};
    return TaskPtr(CURLDownload_Create(&p, nullptr));
}

enum class Interference { kNone, kEmptied, kReplaced, kDeleted };

TEST(DownloadTarget, PathMustStillNameTheWrittenFile) {
    const struct {
        Interference what;
        bool holds;
        const char* line;
    } cases[] = {
        {Interference::kNone, true, nullptr},
        {Interference::kEmptied, false, "下载的文件长度 0 不是写入的长度 10,"},
#ifndef _WIN32  // an open file can be neither replaced nor deleted there
        {Interference::kReplaced, false, "保存路径已不是下载的文件,"},
        {Interference::kDeleted, false, "保存路径已不是下载的文件,"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.what));
        TempDir dir;
        const std::string path = dir.Path("f");
        TaskPtr task = Make("http://127.0.0.1/x", path);
        File written;
        ASSERT_TRUE(written.Open(path.c_str(), OpenMode::kCreateAlways));
        ASSERT_TRUE(written.Write("0123456789", 10));
        if (c.what == Interference::kEmptied) {
            File other;
            ASSERT_TRUE(other.Open(path.c_str(), OpenMode::kReadWriteExisting));
            ASSERT_TRUE(other.Truncate(0));
        } else if (c.what == Interference::kReplaced) {
            dravok::test::WriteFile(dir.Path("other"), "0123456789");
            ASSERT_EQ(std::rename(dir.Path("other").c_str(), path.c_str()), 0);
        } else if (c.what == Interference::kDeleted) {
            ASSERT_EQ(std::remove(path.c_str()), 0);
        }
        TraceCapture trace;
        EXPECT_EQ(dravok::TargetStillHolds(task.get(), written, 10), c.holds);
        if (c.line != nullptr) {
            EXPECT_TRUE(trace.Contains(c.line));
        }
    }
}

#ifndef _WIN32
// A download whose target is deleted while it runs: both modes fail
// instead of reporting a file that is no longer there.
class DownloadTargetDeleted : public dravok::test::LibraryTest {
  protected:
    // About 2.5 s: the segmented run's progress shows once a second.
    static std::string SlowUrl() {
        return TestServer::Shared().Url("/r/slow?size=1000000&ranges=1&chunk=8192&gap_ms=20");
    }
    // Waits until the download has written its first bytes.
    static bool Started(CURLDownload* task) {
        return dravok::test::WaitFor([task] {
            CURLDownloadInfo info{};
            CURLDownload_GetDownloadInfo(task, &info);
            return info.downloaded > 0;
        });
    }

    TempDir dir_;
    std::string path_ = dir_.Path("f");
};

TEST_F(DownloadTargetDeleted, SingleStreamFails) {
    TaskPtr task = Make(SlowUrl(), path_);
    int result = -1;
    std::thread downloader([&] { result = CURLDownload_Download(task.get()); });
    ASSERT_TRUE(Started(task.get()));
    ASSERT_EQ(std::remove(path_.c_str()), 0);
    downloader.join();
    EXPECT_EQ(result, CURLE_WRITE_ERROR);
    EXPECT_TRUE(trace_.Contains("保存路径已不是下载的文件,"));
}

TEST_F(DownloadTargetDeleted, SegmentedRunFails) {
    TaskPtr task = Make(SlowUrl(), path_, 1);
    ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
    ASSERT_TRUE(Started(task.get()));
    ASSERT_EQ(std::remove(path_.c_str()), 0);
    dravok::platform::JoinThread(task->controllerThread);
    EXPECT_EQ(task->info.status, DRAVOK_STATUS_FAILED);
    EXPECT_EQ(task->info.errorCode, CURLE_WRITE_ERROR);
    EXPECT_TRUE(trace_.Contains("保存路径已不是下载的文件,"));
    EXPECT_TRUE(trace_.Contains(" 下载失败,保存路径： "));
}
#endif

}  // namespace

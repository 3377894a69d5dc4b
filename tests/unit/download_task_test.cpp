// The download task's own fields as creation and the small exports leave
// them, and the probe's findings, seen from inside.
#include <gtest/gtest.h>

#include <cinttypes>
#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "download/prepare.h"
#include "download/task.h"
#include "download_common.h"
#include "dravok.h"
#include "library_test.h"
#include "locale_scope.h"
#include "silent_listener.h"
#include "test_server.h"
#include "trace_capture.h"
#include "wide_text.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using dravok::test::SilentListener;
using dravok::test::TestServer;
using dravok::test::TraceCapture;

using dravok::test::TaskPtr;

TaskPtr Narrow(const char* url, const char* path, int threads = 1) {
    CURLDownloadParams p{url, path, threads};
    return TaskPtr(CURLDownload_Create(&p, nullptr));
}

TaskPtr Wide(const char16_t* url, const char16_t* path, int threads = 1) {
    const dravok::test::WString wideUrl = dravok::test::W(url), widePath = dravok::test::W(path);
    CURLDownloadParamsW p{wideUrl.c_str(), widePath.c_str(), threads};
    return TaskPtr(CURLDownload_CreateW(&p, nullptr));
}

TEST(DownloadTaskCreate, ThreadCountIsClamped) {
    const struct {
        int given, kept;
    } cases[] = {{-3, 1}, {0, 1}, {1, 1}, {2, 2}, {5, 5}, {6, 5}, {100, 5}};
    for (const auto& c : cases) {
        TaskPtr n = Narrow("http://127.0.0.1/x", "/tmp/x", c.given);
        TaskPtr w = Wide(u"http://127.0.0.1/x", u"/tmp/x", c.given);
        ASSERT_TRUE(n && w);
        EXPECT_EQ(n->threadCount, c.kept) << c.given;
        EXPECT_EQ(w->threadCount, c.kept) << c.given;
    }
}

TEST(DownloadTaskCreate, NarrowAndWideGiveTheSameTexts) {
    // UTF-8 locale (the C locale counts as one) and GBK: the same names give
    // the same URL (UTF-8) and the same file-system path.
    const struct {
        const char* locale;
        const char* url;
        const char* path;
        const char16_t* wideUrl;
        const char16_t* widePath;
        const char* utf8Url;
    } cases[] = {
        {"C", "http://127.0.0.1/\xE4\xB8\xAD", "/tmp/\xE4\xB8\x8B\xE8\xBD\xBD.bin",
         u"http://127.0.0.1/中", u"/tmp/下载.bin", "http://127.0.0.1/\xE4\xB8\xAD"},
        {"zh_CN.GBK", "http://127.0.0.1/\xD6\xD0", "/tmp/\xCF\xC2\xD4\xD8.bin",
         u"http://127.0.0.1/中", u"/tmp/下载.bin", "http://127.0.0.1/\xE4\xB8\xAD"},
    };
    for (const auto& c : cases) {
#ifdef _WIN32
        // The narrow set is the process's code page, and no Windows code page
        // reads narrow texts as UTF-8 the way the C locale does: GBK only.
        if (std::string(c.locale) == "C") continue;
        if (::GetACP() != 936) GTEST_SKIP() << "needs code page 936 (under wine: LC_ALL=zh_CN.GBK)";
        // File calls take UTF-16 there: the wide path is the native one.
        const dravok::platform::NativePath expectedPath = c.widePath;
#else
        dravok::test::LocaleScope scope(c.locale);
        ASSERT_TRUE(scope.ok()) << c.locale;
        const dravok::platform::NativePath expectedPath = c.path;
#endif
        TaskPtr n = Narrow(c.url, c.path);
        TaskPtr w = Wide(c.wideUrl, c.widePath);
        ASSERT_TRUE(n && w);
        EXPECT_EQ(n->url, c.utf8Url) << c.locale;
        EXPECT_EQ(w->url, c.utf8Url) << c.locale;
        EXPECT_TRUE(n->savePath == expectedPath)
            << c.locale << ": the narrow path names the same file";
        EXPECT_TRUE(w->savePath == expectedPath)
            << c.locale << ": the wide path names the same file";
        EXPECT_EQ(n->savePathText, w->savePathText);
    }
}

TEST(DownloadTaskCreate, LongPathIsKeptWhole) {
    std::string path = "/tmp/" + std::string(3000, 'p');
    TaskPtr task = Narrow("http://127.0.0.1/x", path.c_str());
    ASSERT_TRUE(task);
    EXPECT_TRUE(task->savePath == dravok::platform::NativePath(path.begin(), path.end()));  // ASCII
}

TEST(DownloadTaskExports, PercentDividesByTotalSizeWithoutClamping) {
    TaskPtr task = Narrow("http://127.0.0.1/x", "/tmp/x");
    ASSERT_TRUE(task);
    const struct {
        std::int64_t downloaded, totalSize;
        double percent;
    } cases[] = {
        {0, 0, 0.0}, {512, 0, 0.0}, {512, 1024, 50.0}, {1536, 1024, 150.0}, {1024, 1024, 100.0}};
    for (const auto& c : cases) {
        task->info.downloaded = c.downloaded;
        task->totalSize = c.totalSize;
        EXPECT_DOUBLE_EQ(CURLDownload_GetDownloadPercent(task.get()), c.percent)
            << c.downloaded << "/" << c.totalSize;
    }
}

// ---- What runs do with the flags ------------------------------------------

class DownloadTaskFlags : public dravok::test::LibraryTest {
  protected:
    // Runs the task to its outcome.
    static CURLDownloadInfo RunToEnd(CURLDownload* task) {
        EXPECT_EQ(CURLDownload_StartDownloadMTR(task), 1);
        dravok::platform::JoinThread(task->controllerThread);
        return dravok::test::InfoOf(task);
    }
    // Runs the task (made with the progress record's callback) against a
    // server that sends each range's first 100 bytes and then nothing, and
    // stops it once a pass of this run has counted them.
    static CURLDownloadInfo RunAndStop(CURLDownload* task) {
        auto& record = dravok::test::ProgressRecord::Shared();
        const std::size_t mark = record.Mark();
        EXPECT_EQ(CURLDownload_StartDownloadMTR(task), 1);
        EXPECT_TRUE(record.WaitUntil([&](const std::vector<dravok::test::ProgressCall>& calls) {
            for (std::size_t i = mark; i < calls.size(); ++i)
                if (calls[i].task == task && calls[i].downloaded >= 200) return true;
            return false;
        }));
        CURLDownload_Stop(task);
        dravok::platform::JoinThread(task->controllerThread);
        return dravok::test::InfoOf(task);
    }
    // The Range of the last GET tagged id.
    static std::string LastRange(const std::string& id) {
        std::string range;
        for (const auto& entry : TestServer::Shared().Log(id)) {
            if (entry["method"] != "GET") continue;
            range = "(none)";
            for (const auto& h : entry["headers"])
                if (h[0] == "Range") range = h[1];
        }
        return range;
    }
    // Whether the state beside the target says the run kept every range.
    bool StateKept() const {
        auto text = dravok::test::ReadFile(path_ + ".dravok");
        return text && text->find("\nkept 1\n") != std::string::npos;
    }
    std::string Url(const std::string& pathAndQuery) const {
        return TestServer::Shared().Url(pathAndQuery);
    }

    dravok::test::TempDir dir_;
    std::string path_ = dir_.Path("f");
};

TEST_F(DownloadTaskFlags, AFreshTaskNeitherResumesNorKeepsRanges) {
    // Created and run: the partial file there is not continued, the callback
    // gets the task's own record, and a stopped run keeps only the gap-free
    // start.
    dravok::test::WriteFile(path_, dravok::test::PatternBody(0, 400));
    TaskPtr task = dravok::test::MakeTask(Url("/r/f?id=fresh&size=1000&ranges=1"), path_, 1,
                                          &dravok::test::ProgressRecord::Callback);
    EXPECT_EQ(RunToEnd(task.get()).status, DRAVOK_STATUS_FINISHED);
    EXPECT_EQ(LastRange("fresh"), "bytes=0-999");
    EXPECT_EQ(dravok::test::ReadFile(path_), dravok::test::PatternBody(0, 1000));
    EXPECT_FALSE(dravok::test::ProgressRecord::Shared().CallsOf(task.get(), 0).empty())
        << "the callback's record names its task";

    TaskPtr stalled =
        dravok::test::MakeTask(Url("/r/f?id=fresh-stop&size=100000&ranges=1&after=100&then=stall"),
                               path_, 2, &dravok::test::ProgressRecord::Callback);
    EXPECT_EQ(RunAndStop(stalled.get()).status, DRAVOK_STATUS_STOPPED);
    EXPECT_FALSE(StateKept());
    EXPECT_EQ(dravok::test::ReadFile(path_), dravok::test::PatternBody(0, 100))
        << "the second range's bytes are not kept";
}

TEST_F(DownloadTaskFlags, EachFlagHoldsForTheRunsAfterItIsSet) {
    const struct {
        int breakpoint;
        const char* range;  // asked with a 400-byte file there
    } resumes[] = {{7, "bytes=400-999"}, {0, "bytes=0-999"}, {-1, "bytes=400-999"}};
    TaskPtr task = dravok::test::MakeTask(Url("/r/f?id=flag&size=1000&ranges=1"), path_, 1);
    for (const auto& c : resumes) {
        SCOPED_TRACE(c.breakpoint);
        dravok::test::WriteFile(path_, dravok::test::PatternBody(0, 400));
        CURLDownload_SetUseBreakpoint(task.get(), c.breakpoint);
        EXPECT_EQ(RunToEnd(task.get()).status, DRAVOK_STATUS_FINISHED);
        EXPECT_EQ(LastRange("flag"), c.range);
        EXPECT_EQ(dravok::test::ReadFile(path_), dravok::test::PatternBody(0, 1000));
    }

    const struct {
        int keep;
        bool kept;
    } keeps[] = {{-2, true}, {0, false}, {1, true}};
    TaskPtr stalled =
        dravok::test::MakeTask(Url("/r/f?id=flag-stop&size=100000&ranges=1&after=100&then=stall"),
                               path_, 2, &dravok::test::ProgressRecord::Callback);
    for (const auto& c : keeps) {
        SCOPED_TRACE(c.keep);
        CURLDownload_SetKeepSegments(stalled.get(), c.keep);
        EXPECT_EQ(RunAndStop(stalled.get()).status, DRAVOK_STATUS_STOPPED);
        EXPECT_EQ(StateKept(), c.kept);
    }

    // A stop asked while nothing runs reaches no later run.
    CURLDownload_Stop(task.get());
    CURLDownload_SetUseBreakpoint(task.get(), 0);
    EXPECT_EQ(RunToEnd(task.get()).status, DRAVOK_STATUS_FINISHED);
}

// ---- The probe ------------------------------------------------------------

class Probe : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(CURL_Init(), 1);
        task_ = Narrow("http://127.0.0.1/unused", "/tmp/unused");
        ASSERT_TRUE(task_);
        trace_.Clear();
    }
    void TearDown() override {
        task_.reset();
        CURL_Free();
    }
    dravok::ProbeResult Run(const std::string& url) { return dravok::GetRedirectUrl(url); }
    std::string Url(const std::string& pathAndQuery) {
        return TestServer::Shared().Url(pathAndQuery);
    }

    TaskPtr task_;
    TraceCapture trace_;
};

TEST_F(Probe, RangesMentionedAnywhereInAnyCaseButNotAsNone) {
    const struct {
        const char* query;
        bool accepted;
    } cases[] = {
        {"h=Accept-Ranges:bytes", true},
        {"h=X-Note:we%20Accept-Ranges%20here", true},
        {"h=X-Other:bytes", false},
        {"", false},
        // "none" is no range support at all, in any case and spacing.
        {"h=ACCEPT-RANGES:none", false},
        {"h=Accept-Ranges:%20None%20", false},
        {"h=Accept-Ranges:none&h=X-Note:accept-ranges%20elsewhere", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Run(Url(std::string("/r/ranges?size=10&") + c.query)).rangesAccepted, c.accepted)
            << c.query;
    }
}

TEST_F(Probe, ErrorStatusTeachesNothing) {
    for (const char* status : {"404", "500"}) {
        dravok::ProbeResult r = Run(Url(std::string("/r/gone?size=555&status=") + status +
                                        "&h=Accept-Ranges:bytes&h=ETag:%22e1%22"));
        EXPECT_EQ(r.httpStatus, std::stol(status));
        EXPECT_EQ(r.size, 0) << "an error page's length is not the resource's";
        EXPECT_FALSE(r.rangesAccepted) << status;
        EXPECT_EQ(r.etag, "") << status;
    }
}

TEST_F(Probe, ValidatorsOfTheLastAnswerAsSent) {
    dravok::ProbeResult r = Run(
        Url("/r/v?size=10&h=ETag:%20W/%22x%201%22&h=Last-Modified:Tue,%2015%20Nov%201994%2012:45:26"
            "%20GMT"));
    EXPECT_EQ(r.httpStatus, 200);
    EXPECT_EQ(r.etag, "W/\"x 1\"");
    EXPECT_EQ(r.lastModified, "Tue, 15 Nov 1994 12:45:26 GMT");
    EXPECT_EQ(Run(Url("/r/none?size=10")).etag, "");
}

TEST_F(Probe, StatedLengthIsTheSizeAndTheTraceIsExact) {
    std::string url = Url("/r/sized?size=1048576&h=Accept-Ranges:bytes");
    dravok::ProbeResult r = Run(url);
    EXPECT_EQ(r.address, url);
    EXPECT_EQ(r.size, 1048576);
    EXPECT_TRUE(r.rangesAccepted);
    auto lines = trace_.Lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "进入获取重定向");
    EXPECT_EQ(lines[1].rfind("HTTP/1.1 200", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("Content-Length: 1048576"), std::string::npos);
    EXPECT_EQ(lines[2], "获取重定向地址中 获取到CURLINFO_RESPONSE_CODE：200");
    EXPECT_EQ(lines[3], "获取重定向地址中获取文件大小 1048576.000000");
    EXPECT_EQ(lines[4], "退出获取重定向");
    auto log = TestServer::Shared().Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back()["method"], "HEAD");
}

TEST_F(Probe, NoLengthIsNoSize) {
    EXPECT_EQ(Run(Url("/r/chunked?size=10&nolength=1")).size, 0);
    EXPECT_TRUE(trace_.Contains("获取重定向地址中获取文件大小 -1.000000"));
}

TEST_F(Probe, RedirectFollowedToTheFinalAnswer) {
    std::string url = Url("/r/moved?redirect=1&size=300");
    dravok::ProbeResult r = Run(url);
    EXPECT_EQ(r.address, url) << "the final answer's own URL is the one downloaded";
    EXPECT_EQ(r.size, 300);
    EXPECT_TRUE(trace_.Contains("获取重定向地址中 获取到CURLINFO_RESPONSE_CODE：200"));
    EXPECT_FALSE(trace_.Contains("获取到重定向的下载地址"));
}

TEST_F(Probe, RedirectWithoutLocationFallsBackToTheUrl) {
    std::string url = Url("/r/nowhere?noloc=1");
    dravok::ProbeResult r = Run(url);
    EXPECT_EQ(r.address, url);
    EXPECT_EQ(r.httpStatus, 302);
    auto lines = trace_.Lines();
    EXPECT_TRUE(trace_.Contains("获取重定向地址中 获取到CURLINFO_RESPONSE_CODE：302"));
    bool empty_target = false;
    for (const auto& line : lines) empty_target |= line == "获取到重定向的下载地址：";
    EXPECT_TRUE(empty_target);
    EXPECT_EQ(r.size, 0);
}

TEST_F(Probe, HeaderTraceMasksCredentials) {
    Run(Url("/r/secret?size=1&h=Set-Cookie:session%3Dtopsecret"));
    EXPECT_FALSE(trace_.Contains("topsecret"));
    TaskPtr task = Narrow("http://user:hunter2@127.0.0.1/x", "/tmp/x");
    EXPECT_FALSE(trace_.Contains("hunter2"));
}

TEST_F(Probe, SilentServerEndsAfterTheTimeLimit) {
    SilentListener silent(SilentListener::kAcceptAndHold);
    std::string url = "http://127.0.0.1:" + std::to_string(silent.Port()) + "/x";
    dravok::ProbeResult r = Run(url);
    EXPECT_EQ(r.address, url);
    EXPECT_EQ(r.size, 0);
    EXPECT_EQ(r.httpStatus, 0);
    EXPECT_TRUE(trace_.Contains("获取重定向地址中 curl_easy_perform失败，错误码：28, 错误信息："));
    EXPECT_EQ(trace_.Lines().back(), "退出获取重定向");
}

// ---- The single stream's use of the task ----------------------------------

TEST_F(Probe, DownloadWithoutAnyLengthSetsFailed) {
    dravok::test::TempDir dir;
    TaskPtr task = Narrow(Url("/r/nolen?size=10&nolength=1").c_str(), dir.Path("f").c_str());
    EXPECT_EQ(CURLDownload_Download(task.get()), 1);
    EXPECT_TRUE(task->failed);
    EXPECT_FALSE(task->running);
}

TEST_F(Probe, EachRunLearnsTheSizeAfresh) {
    // A size an earlier run learned does not hold for a resource that has
    // lost its length since: the run asks again and fails.
    dravok::test::TempDir dir;
    TestServer::Shared().Reset();
    TaskPtr task =
        Narrow(Url("/r/nolen?size=10&nolength=1&id=keep").c_str(), dir.Path("f").c_str());
    task->totalSize = 10;
    EXPECT_EQ(CURLDownload_Download(task.get()), 1);
    EXPECT_EQ(task->totalSize, 0);
    EXPECT_TRUE(trace_.Contains("进入获取文件大小"));
    EXPECT_TRUE(trace_.Contains("获取文件长度失败"));
    EXPECT_EQ(TestServer::Shared().Log("keep").size(), 2u)
        << "the probe and the size query, no transfer without a size";
}

TEST_F(Probe, RunWithoutRangesLeavesOneThread) {
    // The server answers every Range with the whole file: five ranges would
    // all be refused, one range works.
    for (const char* query : {"/r/noranges?size=1000", "/r/none?size=1000&h=Accept-Ranges:none"}) {
        dravok::test::TempDir dir;
        TaskPtr task = Narrow(Url(query).c_str(), dir.Path("f").c_str(), 5);
        ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
        dravok::platform::JoinThread(task->controllerThread);
        EXPECT_EQ(task->info.status, DRAVOK_STATUS_FINISHED) << query;
        EXPECT_EQ(task->threadCount, 1) << query << ": kept for the task's later runs";
        EXPECT_FALSE(task->running);
    }
}

}  // namespace

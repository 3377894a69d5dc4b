// The segmented download through the interface: nginx for real ranges, the
// project's test server for misbehaviour, and storms of stops and closes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "download_common.h"
#include "dravok.h"
#include "library_test.h"
#include "nginx_server.h"
#include "server_waits.h"
#include "small_disk.h"
#include "test_server.h"
#include "trace_capture.h"

namespace {

#ifndef _WIN32
using dravok::test::ChildRun;
using dravok::test::RunOnSmallDisk;
#endif
using dravok::test::InfoOf;
using dravok::test::MakeTask;
using dravok::test::NginxServer;
using dravok::test::PatternBody;
using dravok::test::PatternMismatch;
using dravok::test::ReadFile;
using dravok::test::TaskPtr;
using dravok::test::TempDir;
using dravok::test::TestServer;
using dravok::test::TraceCapture;
using dravok::test::WaitFor;
using dravok::test::WaitForRequest;
using dravok::test::Watchdog;
using dravok::test::WriteFile;

using dravok::test::ProgressCall;
using dravok::test::ProgressRecord;

constexpr CURLDownloadCallback Record = &ProgressRecord::Callback;

std::vector<ProgressCall> Calls() {
    return ProgressRecord::Shared().Calls();
}

std::string Url(const std::string& pathAndQuery) {
    return TestServer::Shared().Url(pathAndQuery);
}

// The Range headers of the logged GETs, in arrival order.
std::multiset<std::string> RangesAsked(const std::string& id) {
    std::multiset<std::string> out;
    for (const auto& entry : TestServer::Shared().Log(id)) {
        if (entry["method"] != "GET") continue;
        std::string range = "(none)";
        for (const auto& h : entry["headers"]) {
            if (h[0] == "Range") range = h[1];
        }
        out.insert(range);
    }
    return out;
}

std::size_t Gets(const std::string& id) {
    std::size_t n = 0;
    for (const auto& entry : TestServer::Shared().Log(id)) n += entry["method"] == "GET";
    return n;
}

// Cases of several ranges in a file under 1 MiB, which the adaptive switch
// fetches in one (the small-file rule has its own test).
#define SKIP_WHEN_SMALL_FILES_GO_IN_ONE_RANGE()                                           \
    do {                                                                                  \
        if (dravok::test::AdaptiveRangesRun())                                            \
            GTEST_SKIP() << "several ranges of a small file: the fixed division's cases"; \
    } while (false)

class Segmented : public dravok::test::LibraryTest {
  protected:
    // Runs the task to its outcome and returns the final record.
    CURLDownloadInfo Run(CURLDownload* task) {
        const std::size_t mark = ProgressRecord::Shared().Mark();
        EXPECT_EQ(CURLDownload_StartDownloadMTR(task), 1);
        return Finish(task, mark);
    }
    // Waits for the callback, from call number since on, that carries the
    // run's outcome.
    CURLDownloadInfo Finish(CURLDownload* task, std::size_t since = 0) {
        EXPECT_TRUE(ProgressRecord::Shared().WaitForOutcome(task, since)) << "the run did not end";
        return InfoOf(task);
    }

    TempDir dir_;
};

// ---- Real ranges from nginx ---------------------------------------------

TEST_F(Segmented, FiveRangesFromNginxGiveTheFileWhole) {
    ASSERT_TRUE(NginxServer::Available()) << "install nginx-light (Windows: DRAVOK_WITH_NGINX=1)";
    NginxServer nginx;
    const std::uint64_t size = 50u << 20;
    WriteFile(nginx.Root() + "/big.bin", PatternBody(0, size));
#ifndef _WIN32
    ::chmod((nginx.Root() + "/big.bin").c_str(), 0644);
#endif

    TaskPtr task = MakeTask(nginx.Url("/big.bin"), dir_.Path("big.bin"), 5, Record);
    CURLDownloadInfo info = Run(task.get());
    CURLDownload* raw = task.release();
    CURLDownload_Close(raw);  // waits for the controller: every call is in

    EXPECT_EQ(info.status, 1);
    EXPECT_DOUBLE_EQ(info.percent, 100.0);
    EXPECT_EQ(info.downloaded, static_cast<std::int64_t>(size));
    EXPECT_EQ(info.total, static_cast<std::int64_t>(size));
    EXPECT_EQ(info.errorCode, 0);
    auto data = ReadFile(dir_.Path("big.bin"));
    ASSERT_TRUE(data);
    ASSERT_EQ(data->size(), size);
    EXPECT_EQ(PatternMismatch(0, *data), std::string::npos);

    auto calls = Calls();
    ASSERT_GE(calls.size(), 1u);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].thread, calls[0].thread) << "one controller thread";
        EXPECT_NE(calls[i].thread, std::this_thread::get_id());
        EXPECT_EQ(calls[i].status, i + 1 == calls.size() ? 1 : 0)
            << "status is set before the last call";
    }
    const std::string log = nginx.AccessLog();
    const std::int64_t part = static_cast<std::int64_t>(size / 5);
    for (int i = 0; i < 5; ++i) {
        std::string range =
            "GET 206 bytes=" + std::to_string(i * part) + "-" +
            std::to_string(i == 4 ? static_cast<std::int64_t>(size) - 1 : (i + 1) * part - 1);
        EXPECT_NE(log.find(range), std::string::npos) << range << "\n" << log;
    }
}

// ---- Division, tiny files and resume --------------------------------------

TEST_F(Segmented, DivisionIntoRanges) {
    SKIP_WHEN_SMALL_FILES_GO_IN_ONE_RANGE();
    const struct {
        int size, threads;
        bool ranges;
        std::multiset<std::string> asked;
    } cases[] = {
        {1000,
         5,
         true,
         {"bytes=0-199", "bytes=200-399", "bytes=400-599", "bytes=600-799", "bytes=800-999"}},
        {10, 3, true, {"bytes=0-2", "bytes=3-5", "bytes=6-9"}},
        {1001, 2, true, {"bytes=0-499", "bytes=500-1000"}},
        {1000, 5, false, {"bytes=0-999"}},
        {3, 5, true, {"bytes=0-0", "bytes=1-1", "bytes=2-2"}},
        {1, 4, true, {"bytes=0-0"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "div" + std::to_string(n++);
        std::string query =
            "/r/d?id=" + id + "&size=" + std::to_string(c.size) + (c.ranges ? "&ranges=1" : "");
        TaskPtr task = MakeTask(Url(query), dir_.Path(id), c.threads, Record);
        CURLDownloadInfo info = Run(task.get());
        EXPECT_EQ(info.status, 1) << id;
        EXPECT_EQ(info.downloaded, c.size) << id;
        EXPECT_GT(info.speed, 0) << id;
        EXPECT_TRUE(ReadFile(dir_.Path(id)) == PatternBody(0, static_cast<std::uint64_t>(c.size)))
            << id;
        task.reset();
        EXPECT_EQ(RangesAsked(id), c.asked) << id;
    }
}

TEST_F(Segmented, Resume) {
    // Each case resumes a 1000-byte resource over a file already there. The
    // GETs wait on a gate that opens once the first pass has been reported,
    // so that pass sees only the bytes that were there before.
    const struct {
        const char* name;
        std::string existing;  // the target file before the run
        int threads;
        std::multiset<std::string> asked;  // Range headers of the GETs; none: no GET at all
        std::int64_t firstPass;            // downloaded and speed of the first call; -1: any
        bool speedIsTheSize;               // the complete-file case reports totalSize as speed
    } cases[] = {
        // A valid prefix with one range: only the rest is asked for.
        {"prefix", PatternBody(0, 400), 1, {"bytes=400-999"}, 400, false},
        // The whole file: nothing is transferred.
        {"whole", PatternBody(0, 1000), 1, {}, -1, true},
        // Several ranges do not resume: the file starts afresh (with the
        // adaptive switch, in the one range of a small file).
        {"ranges3", std::string(400, 'x'), 3,
         dravok::test::AdaptiveRangesRun()
             ? std::multiset<std::string>{"bytes=0-999"}
             : std::multiset<std::string>{"bytes=0-332", "bytes=333-665", "bytes=666-999"},
         -1, false},
        // A file longer than the resource is not a prefix of it.
        {"longer", std::string(1500, 'x'), 1, {"bytes=0-999"}, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        trace_.Clear();
        const std::string path = dir_.Path(c.name);
        WriteFile(path, c.existing);
        TaskPtr task = MakeTask(
            Url(std::string("/r/resume?id=") + c.name + "&size=1000&ranges=1&gate=" + c.name), path,
            c.threads, Record);
        CURLDownload_SetUseBreakpoint(task.get(), 1);
        const std::size_t mark = ProgressRecord::Shared().Mark();
        ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
        if (c.firstPass >= 0) {
            ASSERT_TRUE(ProgressRecord::Shared().WaitForCalls(task.get(), 1, mark));
        }
        TestServer::Shared().OpenGate(c.name);
        CURLDownloadInfo info = Finish(task.get(), mark);
        const auto calls = ProgressRecord::Shared().CallsOf(task.get(), mark);

        EXPECT_EQ(info.status, 1);
        EXPECT_EQ(info.errorCode, 0);
        EXPECT_DOUBLE_EQ(info.percent, 100.0);
        EXPECT_EQ(info.downloaded, 1000);
        EXPECT_EQ(info.total, 1000);
        if (c.speedIsTheSize) {
            EXPECT_EQ(info.speed, 1000);
        }
        EXPECT_TRUE(ReadFile(path) == PatternBody(0, 1000));
        EXPECT_TRUE(trace_.Contains(" 下载完成,保存路径： "));
        task.reset();
        EXPECT_EQ(RangesAsked(c.name), c.asked);
        if (c.firstPass >= 0) {
            ASSERT_GE(calls.size(), 2u);
            EXPECT_EQ(calls[0].downloaded, c.firstPass);
            EXPECT_EQ(calls[0].speed, c.firstPass);
        }
    }
}

// ---- The range buffer --------------------------------------------------------

TEST_F(Segmented, FilesAroundTheBufferSizeArriveWhole) {
    const struct {
        std::uint64_t size;
        int threads;
        const char* pieces;  // how the server cuts the body
    } cases[] = {
        {300000, 1, ""},                     // one range, shorter than the buffer
        {1u << 20, 1, ""},                   // exactly one buffer
        {(1u << 20) + 1, 1, ""},             // a buffer and one byte
        {(3u << 20) + 7, 2, "&chunk=1000"},  // odd blocks that never fill it evenly
        {(5u << 20) + 1000, 5, ""},          // five ranges a little longer than it
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "around" + std::to_string(n++);
        TaskPtr task = MakeTask(Url("/r/a?size=" + std::to_string(c.size) + "&ranges=1" + c.pieces),
                                dir_.Path(id), c.threads, Record);
        CURLDownloadInfo info = Run(task.get());
        EXPECT_EQ(info.status, 1) << id;
        EXPECT_EQ(info.downloaded, static_cast<std::int64_t>(c.size)) << id;
        auto data = ReadFile(dir_.Path(id));
        ASSERT_TRUE(data) << id;
        EXPECT_EQ(data->size(), c.size) << id;
        EXPECT_EQ(PatternMismatch(0, *data), std::string::npos) << id;
    }
}

TEST_F(Segmented, AFailureDuringASlowRangeKeepsEveryByteItTook) {
    // Pieces 2 ms apart, then the server hangs up: the range holds the last
    // of them when its transfer fails, and must write them before it ends.
    TaskPtr task =
        MakeTask(Url("/r/drip?size=2000000&ranges=1&chunk=4096&gap_ms=2&after=300000&then=close"),
                 dir_.Path("drip"), 1, Record);
    CURLDownloadInfo info = Run(task.get());
    EXPECT_EQ(info.status, 2);
    EXPECT_TRUE(ReadFile(dir_.Path("drip")) == PatternBody(0, 300000));
}

#ifndef _WIN32
using dravok::test::UnreadFrom;

TEST_F(Segmented, StopDuringASlowRangeKeepsEveryByteItTook) {
    // Pieces 2 ms apart, then silence. Once they are all read the range holds
    // the last 100 ms of them, until its transfer-info hook writes them (at
    // the next idle call, up to a second later) or a stop ends the worker.
    constexpr std::uint64_t kSent = 300000;
    TaskPtr task = MakeTask(
        Url("/r/drip?id=drip&size=2000000&ranges=1&chunk=4096&gap_ms=2&after=300000&then=stall"),
        dir_.Path("drip"), 1, Record);
    ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
    ASSERT_TRUE(WaitFor([&] {
        for (const auto& entry : TestServer::Shared().Log("drip")) {
            if (entry["method"] == "GET" && entry["body_sent"] == kSent) return true;
        }
        return false;
    }));
    ASSERT_TRUE(WaitFor([] { return UnreadFrom(TestServer::Shared().Port()) == 0; }));
    CURLDownload_Stop(task.get());
    CURLDownloadInfo info = Finish(task.get());
    EXPECT_EQ(info.status, 3);
    EXPECT_TRUE(ReadFile(dir_.Path("drip")) == PatternBody(0, kSent))
        << "bytes the range took were lost";
}

// Bytes of the file's blocks, reserved ones past its end included.
std::uint64_t AllocatedBytes(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
}

TEST_F(Segmented, AnUnfinishedRunGivesBackTheBlocksReservedPastItsEnd) {
    // The file's blocks are reserved for 8 MiB; the run ends with 300000
    // bytes, the length the file already has, and must still cut there.
    constexpr std::uint64_t kSize = 8u << 20, kKept = 300000;
    const struct {
        const char* name;
        const char* then;
    } cases[] = {{"stopped", "stall"}, {"failed", "close"}};
    for (const auto& c : cases) {
        const std::size_t mark = ProgressRecord::Shared().Mark();
        const std::string path = dir_.Path(c.name);
        TaskPtr task = MakeTask(Url("/r/res?size=" + std::to_string(kSize) +
                                    "&ranges=1&after=" + std::to_string(kKept) + "&then=" + c.then),
                                path, 1, Record);
        ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
        if (std::string(c.then) == "stall") {
            ASSERT_TRUE(WaitFor(
                [&] { return InfoOf(task.get()).downloaded == static_cast<std::int64_t>(kKept); }));
            if (AllocatedBytes(path) < kSize) {
                CURLDownload_Stop(task.get());
                Finish(task.get(), mark);
                GTEST_SKIP() << "this file system reserves no blocks (memory-backed or no call)";
            }
            CURLDownload_Stop(task.get());
        }
        CURLDownloadInfo info = Finish(task.get(), mark);
        EXPECT_EQ(info.status, std::string(c.then) == "stall" ? 3 : 2) << c.name;
        EXPECT_TRUE(ReadFile(path) == PatternBody(0, kKept)) << c.name;
        EXPECT_LT(AllocatedBytes(path), kKept + (1u << 20)) << c.name << ": reserved blocks kept";
    }
}

// Where the valid bytes end, from the workers' exit lines ("range: START -
// END, downloaded: RECEIVED"): the ranges in order, up to the first one that
// is not whole.
std::uint64_t ValidPrefixFromExitLines(const std::vector<std::string>& lines) {
    std::map<long long, std::pair<long long, long long>> ranges;  // start: end, received
    const std::string marker = "子线程的下载范围：";
    for (const auto& line : lines) {
        const auto at = line.find(marker);
        if (at == std::string::npos) continue;
        long long start = 0, end = 0, received = 0;
        const std::string rest = line.substr(at + marker.size());
        const auto comma = rest.find(": ");
        if (std::sscanf(rest.c_str(), "%lld - %lld", &start, &end) != 2 ||
            comma == std::string::npos ||
            std::sscanf(rest.c_str() + comma + 2, "%lld", &received) != 1)
            continue;
        ranges[start] = {end, received};
    }
    std::uint64_t prefix = 0;
    for (const auto& [start, r] : ranges) {
        prefix = static_cast<std::uint64_t>(start + r.second);
        if (r.second != r.first - start + 1) break;
    }
    return prefix;
}

// A file-size limit on this process for one test: writes past it fail with
// EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool Ok() const { return ok_; }

  private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
    bool ok_ = false;
};

TEST_F(Segmented, AFailingFinalWriteFailsTheRunAndKeepsAnExactPrefix) {
    // Five ranges a little longer than the buffer: the last one's final
    // write is the only one that meets the limit.
    const std::uint64_t size = (5u << 20) + 1000;
    const std::uint64_t limit = size - 100;
    TaskPtr task = MakeTask(Url("/r/fsize?size=" + std::to_string(size) + "&ranges=1"),
                            dir_.Path("fsize"), 5, Record);
    CURLDownloadInfo info;
    {
        FileSizeLimit guard(limit);
        ASSERT_TRUE(guard.Ok());
        info = Run(task.get());
    }
    EXPECT_EQ(info.status, 2);
    EXPECT_EQ(info.errorCode, 23);
    EXPECT_TRUE(trace_.Contains("写入文件失败，错误信息："));
    EXPECT_FALSE(trace_.Contains(" 下载完成,保存路径： "));
    auto data = ReadFile(dir_.Path("fsize"));
    ASSERT_TRUE(data);
    EXPECT_LT(data->size(), limit);
    EXPECT_EQ(PatternMismatch(0, *data), std::string::npos);
    // The file ends where the bytes the workers counted stop being whole:
    // nothing of the failed write is kept, not even what went in before the
    // limit.
    EXPECT_EQ(data->size(), ValidPrefixFromExitLines(trace_.Lines()));
}
#endif

// ---- Misbehaving servers ----------------------------------------------------

TEST_F(Segmented, AnswersThatAreNotTheRangeAreNeverWrittenThere) {
    SKIP_WHEN_SMALL_FILES_GO_IN_ONE_RANGE();
    const struct {
        const char* name;
        const char* query;
        int threads;
        int status, errorCode;
        const char* line;  // the refusal's trace
    } cases[] = {
        // A whole body to a request for part of the file.
        {"whole5", "size=1000&ranges=whole", 5, 2, 33, "的响应不是该范围"},
        // A whole body to the one range that is the whole file: fine.
        {"whole1", "size=1000&ranges=whole", 1, 1, 0, nullptr},
        // A 206 whose Content-Range is not the range asked for.
        {"badcr", "size=1000&ranges=whole&status=206&h=Content-Range:bytes%200-999/1000", 5, 2, 33,
         "的响应不是该范围"},
        // Right ranges, but compressed on the way: not the file's bytes.
        {"gzip", "size=1000&ranges=1&h=Content-Encoding:gzip", 5, 2, 33,
         "的响应经过编码（Content-Encoding：gzip），不是该范围的原始字节"},
        {"gzip1", "size=1000&ranges=1&h=Content-Encoding:%20GZIP", 1, 2, 33,
         "的响应经过编码（Content-Encoding：GZIP）"},
        {"identity", "size=1000&ranges=1&h=Content-Encoding:identity", 5, 1, 0, nullptr},
        // A right Content-Range over a body of another length (the HEAD
        // answer still states the true size).
        {"shortlen", "size=1000&ranges=1&length=150&head_length=1000", 5, 2, 33,
         "的响应长度 150 与范围长度 200 不符"},
        {"longlen", "size=1000&ranges=1&length=1001&head_length=1000", 1, 2, 33,
         "下载范围 0 - 999 的响应长度 1001 与范围长度 1000 不符"},
    };
    for (const auto& c : cases) {
        trace_.Clear();
        TaskPtr task =
            MakeTask(Url(std::string("/r/m?") + c.query), dir_.Path(c.name), c.threads, Record);
        CURLDownloadInfo info = Run(task.get());
        EXPECT_EQ(info.status, c.status) << c.name;
        EXPECT_EQ(info.errorCode, c.errorCode) << c.name;
        auto data = ReadFile(dir_.Path(c.name));
        ASSERT_TRUE(data) << c.name;
        EXPECT_EQ(PatternMismatch(0, *data), std::string::npos)
            << c.name << ": a byte landed at the wrong offset";
        if (c.status == 2) {
            EXPECT_TRUE(trace_.Contains(c.line)) << c.name;
            EXPECT_LE(data->size(), 200u) << c.name << ": nothing of the refused answers stays";
            EXPECT_EQ(trace_.Count("线程下载 curl_easy_perform 失败！"), 1u) << c.name;
        } else {
            EXPECT_EQ(data->size(), 1000u) << c.name;
        }
    }
}

TEST_F(Segmented, BytesBeyondTheRangeAreCutOffOrRefused) {
    SKIP_WHEN_SMALL_FILES_GO_IN_ONE_RANGE();
    // Sent chunked, with no length stated: the range's bytes are kept and
    // the rest is cut off.
    TaskPtr task =
        MakeTask(Url("/r/extra?size=1000&ranges=extra&extra=100&nolength=1&head_length=1000"),
                 dir_.Path("extra"), 5, Record);
    CURLDownloadInfo info = Run(task.get());
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.errorCode, 0);
    EXPECT_EQ(info.downloaded, 1000);
    EXPECT_TRUE(ReadFile(dir_.Path("extra")) == PatternBody(0, 1000));
    EXPECT_FALSE(trace_.Contains("线程下载 curl_easy_perform 失败！"));

    // A Content-Length that covers the extra bytes says the body is not the
    // range: refused.
    trace_.Clear();
    TaskPtr framed =
        MakeTask(Url("/r/extra?size=1000&ranges=extra&extra=100"), dir_.Path("framed"), 5, Record);
    info = Run(framed.get());
    EXPECT_EQ(info.status, 2);
    EXPECT_EQ(info.errorCode, 33);
    EXPECT_TRUE(trace_.Contains("的响应长度 300 与范围长度 200 不符"));
}

TEST_F(Segmented, ConnectionClosedMidwayFailsAndKeepsTheValidPrefix) {
    TaskPtr task =
        MakeTask(Url("/r/cut?size=10000&ranges=1&after=700"), dir_.Path("cut"), 5, Record);
    CURLDownloadInfo info = Run(task.get());
    EXPECT_EQ(info.status, 2);
    EXPECT_NE(info.errorCode, 0);
    EXPECT_DOUBLE_EQ(info.percent, 0.0);
    EXPECT_EQ(trace_.Count("线程下载 curl_easy_perform 失败！"), 1u)
        << "only the first failure is traced";
    EXPECT_EQ(trace_.Count(" 下载失败,保存路径： "), 1u);
    // The first failure stops the other ranges, possibly before range 0 got
    // its 700 bytes; whatever it got is all the file keeps.
    auto data = ReadFile(dir_.Path("cut"));
    ASSERT_TRUE(data);
    EXPECT_LE(data->size(), 700u) << "the file ends where its valid bytes end";
    EXPECT_EQ(PatternMismatch(0, *data), std::string::npos);
}

TEST_F(Segmented, ErrorStatusOnARangeFails) {
    TaskPtr task = MakeTask(Url("/r/gone?size=1000&h=Accept-Ranges:bytes&status=404"),
                            dir_.Path("gone"), 2, Record);
    CURLDownloadInfo info = Run(task.get());
    EXPECT_EQ(info.status, 2);
    EXPECT_EQ(info.errorCode, 22);
    EXPECT_FALSE(ReadFile(dir_.Path("gone"))) << "failed before the target was touched";
}

TEST_F(Segmented, EmptyAnswerIsRetriedThreeTimes) {
    TaskPtr task =
        MakeTask(Url("/r/empty?id=empty&size=0&head_length=1000"), dir_.Path("empty"), 1, Record);
    if (dravok::test::AdaptiveRangesRun()) {
        // A GET in the probe's place would learn the empty body's true length; a target
        // to look at makes the run take the HEAD probe, whose length is the lie here.
        WriteFile(dir_.Path("empty"), "");
        CURLDownload_SetUseBreakpoint(task.get(), 1);
    }
    CURLDownloadInfo info = Run(task.get());
    for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(trace_.Contains(",第 " + std::to_string(i) + " 次重试 curl_easy_perform")) << i;
    }
    EXPECT_FALSE(trace_.Contains("线程下载 curl_easy_perform 失败！"));
    auto log = TestServer::Shared().Log("empty");
    std::vector<std::int64_t> at;
    for (const auto& e : log)
        if (e["method"] == "GET") at.push_back(e["t_ms"].get<std::int64_t>());
    ASSERT_EQ(at.size(), 4u);
    for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 1900) << i;
    // Nothing arrived, so the file is not whole: failed, not finished.
    EXPECT_EQ(info.status, 2);
    EXPECT_EQ(info.errorCode, 18);
    EXPECT_TRUE(trace_.Contains("下载范围 0 - 999 不完整，范围长度：1000, 已经下载的大小: 0"));
}

TEST_F(Segmented, FullDiskFails) {
    // One range: a device cannot be positioned past 0, which would fail the
    // run before any write.
    TaskPtr task = MakeTask(Url("/r/full?size=100000&ranges=1"), "/dev/full", 1, Record);
    CURLDownloadInfo info = Run(task.get());
    EXPECT_EQ(info.status, 2);
    EXPECT_EQ(info.errorCode, 23);
    EXPECT_TRUE(trace_.Contains("写入文件失败，错误信息："));
}

#ifndef _WIN32
TEST_F(Segmented, AFullDiskFailsTheRunAndLeavesOnlyWhatIsValid) {
    // 1 MiB in five ranges into 64 KiB. Where the file's blocks can be
    // reserved (a small tmpfs), the disk is found full before any byte is
    // written and the file stays empty; under a file-size limit instead, the
    // writes past it fail and the file is cut to the first range's prefix.
    const std::string url = Url("/r/full?id=full&size=1048576&chunk=16384");
    const std::string dir = dir_.Dir();
    const std::string path = dir + "/full.bin";
    ChildRun run = RunOnSmallDisk(dir, path, [&](std::ostream& out) {
        TaskPtr task = MakeTask(url, path, 5, Record);
        const std::size_t mark = ProgressRecord::Shared().Mark();
        if (CURLDownload_StartDownloadMTR(task.get()) != 1) {
            out << "no start\n";
            return;
        }
        out << "ended=" << ProgressRecord::Shared().WaitForOutcome(task.get(), mark) << "\n";
        const CURLDownloadInfo info = InfoOf(task.get());
        out << "status=" << info.status << "\nerror=" << info.errorCode << "\n";
    });
    ASSERT_TRUE(WIFEXITED(run.status)) << "the child crashed: " << run.report;
    const std::string& r = run.report;
    SCOPED_TRACE(r);
    EXPECT_NE(r.find("ended=1\n"), std::string::npos);
    EXPECT_NE(r.find("status=2\n"), std::string::npos);
    EXPECT_NE(r.find("error=23\n"), std::string::npos);
    EXPECT_NE(r.find("trace=写入文件失败，错误信息："), std::string::npos);
    EXPECT_NE(r.find("pattern=1\n"), std::string::npos) << "what stays must be the body's start";
    if (r.find("disk=tmpfs\n") != std::string::npos) {
        EXPECT_NE(r.find("size=0\n"), std::string::npos) << "no byte may reach a full disk";
    } else {
        EXPECT_EQ(r.find("size=1048576\n"), std::string::npos);
    }
}
#endif

TEST_F(Segmented, NoSizeFailsWithoutTouchingTheFile) {
    WriteFile(dir_.Path("keep"), "keep");
    TaskPtr task = MakeTask(Url("/r/nolen?size=10&nolength=1"), dir_.Path("keep"), 2, Record);
    EXPECT_EQ(Run(task.get()).status, 2);
    EXPECT_TRUE(trace_.Contains("获取文件长度失败"));
    EXPECT_EQ(ReadFile(dir_.Path("keep")), "keep");
}

TEST_F(Segmented, MissingFolderFails) {
    TaskPtr task = MakeTask(Url("/r/x?size=10&ranges=1"), dir_.Path("no/such/dir/f"), 2, Record);
    EXPECT_EQ(Run(task.get()).status, 2);
    EXPECT_TRUE(trace_.Contains("创建文件失败,"));
}

// ---- Stops ----------------------------------------------------------------

TEST_F(Segmented, StopDuringTheProbeLeavesTheFileAlone) {
    WriteFile(dir_.Path("probe"), "untouched");
    // The probe's answer waits until the stop was made; with the adaptive switch the probe
    // is the first GET, of the whole file.
    const bool adaptive = dravok::test::AdaptiveRangesRun();
    TaskPtr task = MakeTask(Url("/r/p?id=probe&size=1000&ranges=1&head_gate=probe&gate=probe"),
                            dir_.Path("probe"), 5, Record);
    ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
    ASSERT_TRUE(WaitForRequest(TestServer::Shared(), "probe", adaptive ? "GET" : "HEAD"));
    CURLDownload_Stop(task.get());
    TestServer::Shared().OpenGate("probe");
    CURLDownloadInfo info = Finish(task.get());
    EXPECT_EQ(info.status, 3);
    EXPECT_EQ(ReadFile(dir_.Path("probe")), "untouched");
    EXPECT_EQ(Gets("probe"), adaptive ? 1u : 0u) << "no request past the probe";
    EXPECT_TRUE(trace_.Contains(" 被停止下载,保存路径： "));
}

TEST_F(Segmented, StopDuringTheTransferWinsOverTheFailureItCauses) {
    TaskPtr task = MakeTask(Url("/r/slow?size=2000000&ranges=1&chunk=4096&gap_ms=20"),
                            dir_.Path("slow"), 5, Record);
    ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
    ASSERT_TRUE(WaitFor([&] { return InfoOf(task.get()).downloaded > 0; }));
    CURLDownload_Stop(task.get());
    CURLDownloadInfo info = Finish(task.get());
    EXPECT_EQ(info.status, 3);
    EXPECT_EQ(info.errorCode, 23);
    EXPECT_DOUBLE_EQ(info.percent, 0.0);
    EXPECT_GT(info.downloaded, 0);
    auto data = ReadFile(dir_.Path("slow"));
    ASSERT_TRUE(data);
    EXPECT_LT(data->size(), 400000u) << "only the first range's prefix is valid";
    EXPECT_EQ(PatternMismatch(0, *data), std::string::npos);
}

TEST_F(Segmented, StopReachesAStalledRange) {
    TaskPtr task = MakeTask(Url("/r/stall?size=10000&ranges=1&after=100&then=stall"),
                            dir_.Path("stall"), 2, Record);
    ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
    // Two ranges of 100 bytes each; with the adaptive switch one range, on
    // the controller's thread.
    const std::int64_t held = dravok::test::AdaptiveRangesRun() ? 100 : 200;
    ASSERT_TRUE(WaitFor([&] { return InfoOf(task.get()).downloaded >= held; }));
    CURLDownload_Stop(task.get());
    CURLDownloadInfo info = Finish(task.get());
    EXPECT_EQ(info.status, 3);
    EXPECT_EQ(info.errorCode, 23)
        << "a stop through the progress callback reads as one through the sink";
    EXPECT_TRUE(ReadFile(dir_.Path("stall")) == PatternBody(0, 100));
}

// ---- Storms ----------------------------------------------------------------

// When a storm's host thread acts on its task.
enum class Moment {
    kAtOnce,       // right after the start (a single stream: once its probe is in)
    kProbeLogged,  // once the server has seen the probe
    kBytesIn,      // once a random number of bytes has arrived
    kGetsLogged,   // once the server has seen a random number of the run's GETs
    kAfterEnd,     // once the run has ended
};
constexpr const char* kMomentNames[] = {"at once", "probe logged", "bytes in", "GETs logged",
                                        "after the end"};

struct StormTask {
    std::string id, path;
    bool segmented = true;
    int threads = 1;
    Moment stopAt = Moment::kAtOnce, closeAt = Moment::kAtOnce;
    bool stop = false;     // a stop before the close
    std::size_t gets = 1;  // for kGetsLogged
    std::int64_t bytes = 1;
    CURLDownload* task = nullptr;
    std::atomic<bool> returned{false};  // a single stream's CURLDownload_Download came back
    std::atomic<int> result{-1};        // ... with this

    std::string Plan() const {
        return id + (segmented ? " segmented x" + std::to_string(threads) : " single stream") +
               (stop ? std::string(", stop ") + kMomentNames[static_cast<int>(stopAt)] : "") +
               ", close " + kMomentNames[static_cast<int>(closeAt)] + " (GETs " +
               std::to_string(gets) + ", bytes " + std::to_string(bytes) + ")";
    }
};

// Host threads stop and close tasks at random moments while runs of both
// kinds go on; every run must still end once, cleanly: one outcome, the
// last call, no call after the close, and a file that is whole or a valid
// prefix of a run that was stopped.
TEST_F(Segmented, StormOfStopsAndClosesWhileRunsGoOn) {
    constexpr int kRounds = 4;
    constexpr int kTasksPerRound = 8;
    constexpr std::uint64_t kSize = 1u << 20;
    Watchdog watchdog("the storm", std::chrono::seconds(240));
    ProgressRecord& record = ProgressRecord::Shared();
    TestServer& server = TestServer::Shared();
    int callsAfterClose = 0;

    for (int round = 0; round < kRounds; ++round) {
        std::mt19937 random(12345u + static_cast<unsigned>(round));
        auto pick = [&random](int n) {
            return std::uniform_int_distribution<int>(0, n - 1)(random);
        };
        std::vector<std::unique_ptr<StormTask>> tasks;
        for (int k = 0; k < kTasksPerRound; ++k) {
            auto t = std::make_unique<StormTask>();
            t->id = "storm" + std::to_string(round) + "_" + std::to_string(k);
            t->path = dir_.Path(t->id);
            t->segmented = k % 4 != 3;
            t->threads = 1 + k % 5;
            t->stop = pick(2) == 0;
            t->stopAt = static_cast<Moment>(pick(4));  // a stop after the end does nothing
            t->closeAt = static_cast<Moment>(pick(5));
            // The ranges start one after another: any number of them may be out.
            t->gets = static_cast<std::size_t>(1 + (t->segmented ? pick(t->threads) : 0));
            t->bytes = 1 + pick(static_cast<int>(kSize));
            t->task = MakeTask(Url("/r/storm?id=" + t->id + "&size=" + std::to_string(kSize) +
                                   "&ranges=1&chunk=8192&gap_ms=5"),
                               t->path, t->threads, Record)
                          .release();
            ASSERT_NE(t->task, nullptr);
            record.Opened(t->task);
            tasks.push_back(std::move(t));
        }

        auto ended = [&record](StormTask& t) {
            if (!t.segmented) return t.returned.load();
            const auto calls = record.CallsOf(t.task);
            return !calls.empty() && calls.back().status != 0;
        };
        // Waits for the moment; false when it did not come (the test then
        // fails, and the close waits for the end, never racing the start).
        auto reach = [&ended, &record, &server](StormTask& t, Moment m) {
            switch (m) {
                case Moment::kAtOnce:
                    if (t.segmented) return true;
                    [[fallthrough]];
                case Moment::kProbeLogged:
                    return WaitForRequest(server, t.id, "HEAD") || ended(t);
                case Moment::kBytesIn:
                    // A segmented run counts its bytes once a second: the
                    // file's growth tells sooner.
                    return WaitFor([&] {
                        // Readers of the record race its writers on purpose.
                        CURLDownload_GetDownloadPercent(t.task);
                        struct stat st {};
                        return InfoOf(t.task).downloaded >= t.bytes ||
                               (t.segmented && ::stat(t.path.c_str(), &st) == 0 &&
                                st.st_size >= t.bytes) ||
                               ended(t);
                    });
                case Moment::kGetsLogged:
                    return WaitFor([&] { return Gets(t.id) >= t.gets || ended(t); });
                case Moment::kAfterEnd:
                    return t.segmented ? record.WaitForOutcome(t.task)
                                       : WaitFor([&] { return t.returned.load(); });
            }
            return false;
        };

        std::vector<std::thread> threads;
        for (auto& owned : tasks) {
            StormTask& t = *owned;
            if (t.segmented) {
                // The host threads are running: a failure here must not leave
                // the test before they are joined.
                EXPECT_EQ(CURLDownload_StartDownloadMTR(t.task), 1) << t.Plan();
            } else {
                threads.emplace_back([&t] {
                    t.result = CURLDownload_Download(t.task);
                    t.returned = true;
                });
            }
            threads.emplace_back([&t, &reach, &record] {
                // A single stream must be inside its download before a close
                // may free the task: its probe shows it is.
                bool safe = t.segmented || reach(t, Moment::kProbeLogged);
                if (safe && t.stop) {
                    safe = reach(t, t.stopAt);
                    if (safe) CURLDownload_Stop(t.task);
                }
                if (safe) safe = reach(t, t.closeAt);
                EXPECT_TRUE(safe) << t.Plan() << ": the moment never came";
                if (!safe && !t.segmented) WaitFor([&t] { return t.returned.load(); });
                CURLDownload_Close(t.task);
                record.Closed(t.task);
            });
        }
        for (auto& th : threads) th.join();

        for (const auto& t : tasks) {
            SCOPED_TRACE(t->Plan());
            const auto calls = record.CallsOf(t->task);
            auto data = ReadFile(t->path);
            if (data) {
                EXPECT_EQ(PatternMismatch(0, *data), std::string::npos) << "a wrong byte";
            }
            if (!t->segmented) {
                EXPECT_TRUE(calls.empty()) << "the single stream calls no callback";
                const int rc = t->result.load();
                if (rc == 0) {
                    EXPECT_TRUE(data && data->size() == kSize) << "finished, but not whole";
                } else {
                    EXPECT_EQ(rc, 23);
                    EXPECT_FALSE(!t->stop && t->closeAt == Moment::kAfterEnd)
                        << "stopped, though nothing stopped it";
                }
                continue;
            }
            ASSERT_FALSE(calls.empty()) << "the run never reported its outcome";
            for (std::size_t i = 0; i + 1 < calls.size(); ++i)
                EXPECT_EQ(calls[i].status, 0) << "an outcome before the last call " << i;
            const ProgressCall& outcome = calls.back();
            EXPECT_NE(calls[0].thread, std::this_thread::get_id());
            for (const auto& c : calls) EXPECT_EQ(c.thread, calls[0].thread) << "one controller";
            if (outcome.status == 1) {
                EXPECT_EQ(outcome.errorCode, 0);
                EXPECT_EQ(outcome.downloaded, static_cast<std::int64_t>(kSize));
                EXPECT_TRUE(data && data->size() == kSize) << "finished, but not whole";
            } else {
                EXPECT_EQ(outcome.status, 3) << "only a stop may end a run of a sound server";
                EXPECT_TRUE(outcome.errorCode == 0 || outcome.errorCode == 23) << outcome.errorCode;
                EXPECT_FALSE(!t->stop && t->closeAt == Moment::kAfterEnd)
                    << "stopped, though nothing stopped it";
            }
        }
        callsAfterClose += record.CallsAfterClose();
        record.Clear();
        server.Reset();
    }
    EXPECT_EQ(callsAfterClose, 0) << "a callback came after its task's close";
}

TEST_F(Segmented, CloseRightAfterStartReachesTheRun) {
    // The ranges' server answers the headers and then goes silent: only a
    // stop that reaches the run lets Close return. The calls follow each
    // other at once, before the run's thread is likely to have been scheduled.
    Watchdog watchdog("CURLDownload_Close right after the start", std::chrono::seconds(60));
    for (int run = 0; run < 8; ++run) {
        CURLDownload* task =
            MakeTask(Url("/r/silent?size=100000&ranges=1&after=0&then=stall"),
                     dir_.Path("silent" + std::to_string(run)), 1 + run % 5, Record)
                .release();
        ASSERT_EQ(CURLDownload_StartDownloadMTR(task), 1);
        if (run % 2 == 1) CURLDownload_Stop(task);
        CURLDownload_Close(task);
    }
}

}  // namespace

// What a host sets on a download task besides its URL and path: header lines
// for every request, a speed limit, a sink instead of the file, and the
// single stream's time limit. Against the real libcurl and the loopback test
// server, whose request log shows what each request carried and when its
// bytes went. Linked to the static library, so that a test can lower the
// time limits no test could wait out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "download_common.h"
#include "dravok.h"
#include "library_test.h"
#include "server_waits.h"
#include "test_server.h"
#include "test_util.h"
#include "trace_capture.h"
#include "transfer/limits.h"
#include "waits.h"

namespace dravok::test {
namespace {

bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The values of every header called name that a logged request carried.
std::vector<std::string> HeaderValues(const nlohmann::json& entry, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& h : entry.at("headers")) {
        if (SameName(h.at(0).get<std::string>(), name)) out.push_back(h.at(1).get<std::string>());
    }
    return out;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
}

// The limits in force for one test; the defaults come back after it.
class LimitsScope {
  public:
    explicit LimitsScope(const TransferLimits& limits) { SetLimitsForTesting(&limits); }
    ~LimitsScope() { SetLimitsForTesting(nullptr); }
    LimitsScope(const LimitsScope&) = delete;
    LimitsScope& operator=(const LimitsScope&) = delete;
};

// What a sink received, in order.
struct Received {
    std::mutex mu;
    std::string bytes;
    int failAfter = -1;  // calls before the sink returns an error; -1 never
    int calls = 0;

    std::size_t Size() {
        std::lock_guard lock(mu);
        return bytes.size();
    }
    static int DRAVOK_CALL Sink(const void* data, size_t length, void* context) {
        auto* self = static_cast<Received*>(context);
        std::lock_guard lock(self->mu);
        if (self->failAfter >= 0 && self->calls >= self->failAfter) return 7;
        ++self->calls;
        self->bytes.append(static_cast<const char*>(data), length);
        return 0;
    }
};

class RequestOptions : public LibraryTest {
  protected:
    TempDir dir_;
};

// ---- Header lines ----------------------------------------------------------------------------

constexpr char kSecret[] = "s3cret-token";

void AddSecretLines(CURLDownload* task) {
    ASSERT_EQ(CURLDownload_AddHeader(task, "X-Extra: one two"), 1);
    ASSERT_EQ(
        CURLDownload_AddHeader(task, (std::string("Authorization: Bearer ") + kSecret).c_str()), 1);
    ASSERT_EQ(CURLDownload_AddHeader(task, (std::string("Cookie: session=") + kSecret).c_str()), 1);
}

// Which requests of a download carry the host's lines: every one, of either kind, the size
// query included; the trace shows them masked; the state file never holds them.
TEST_F(RequestOptions, EveryRequestOfADownloadCarriesTheLines) {
    struct Row {
        const char* name;
        const char* query;  // the resource's answer
        int ranges;         // 0: the single stream
        // Methods of the requests in order, as the log must show them.
        std::vector<std::string> methods;
    } rows[] = {
        {"five ranges", "size=200000&ranges=1", 5, {"HEAD", "GET", "GET", "GET", "GET", "GET"}},
        {"single stream", "size=200000", 0, {"HEAD", "GET"}},
        // A server that refuses HEAD: the size query's GET, then the download's.
        {"size query", "size=200000&head_status=405", 0, {"HEAD", "GET", "GET"}},
        {"one range after the size query",
         "size=200000&head_status=405",
         1,
         {"HEAD", "GET", "GET"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Server().Reset();
        trace_.Clear();
        const std::string id = std::string("hdr-") + std::to_string(&row - rows);
        const std::string path = dir_.Path(id + ".bin");
        const std::string url = Server().Url("/r/f.bin?id=" + id + "&" + row.query);
        TaskPtr task =
            MakeTask(url, path, row.ranges == 0 ? 1 : row.ranges, &ProgressRecord::Callback);
        AddSecretLines(task.get());
        if (row.ranges == 0) {
            EXPECT_EQ(CURLDownload_Download(task.get()), 0);
        } else {
            const std::size_t mark = ProgressRecord::Shared().Mark();
            ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
            ASSERT_TRUE(ProgressRecord::Shared().WaitForOutcome(task.get(), mark));
            EXPECT_EQ(InfoOf(task.get()).status, DRAVOK_STATUS_FINISHED);
        }
        EXPECT_EQ(ReadFile(path).value_or(""), PatternBody(0, 200000));
        const auto log = Server().Log(id);
        std::vector<std::string> methods;
        for (const auto& e : log) {
            methods.push_back(e.at("method"));
            EXPECT_EQ(HeaderValues(e, "X-Extra"), std::vector<std::string>{"one two"});
            EXPECT_EQ(HeaderValues(e, "Authorization"),
                      std::vector<std::string>{std::string("Bearer ") + kSecret});
            EXPECT_EQ(HeaderValues(e, "Cookie"),
                      std::vector<std::string>{std::string("session=") + kSecret});
            // One of each the library sets itself.
            EXPECT_LE(HeaderValues(e, "Range").size(), 1u);
            EXPECT_EQ(HeaderValues(e, "Host").size(), 1u);
        }
        std::sort(methods.begin(), methods.end());
        std::vector<std::string> want = row.methods;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(methods, want);
        const std::string traced = Joined(trace_.Lines());
        EXPECT_EQ(traced.find(kSecret), std::string::npos) << traced;
        EXPECT_TRUE(trace_.Contains("下载请求头：X-Extra: one two\r\nAuthorization: ***"));
    }
}

TEST_F(RequestOptions, AStoppedRunsStateHoldsNoneOfTheLines) {
    const std::string path = dir_.Path("kept.bin");
    const std::string url =
        Server().Url("/r/kept.bin?id=kept&size=300000&ranges=1&hold_at=1000&hold_gate=kept");
    TaskPtr task = MakeTask(url, path, 3, &ProgressRecord::Callback);
    AddSecretLines(task.get());
    CURLDownload_SetKeepSegments(task.get(), 1);
    const std::size_t mark = ProgressRecord::Shared().Mark();
    ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
    ASSERT_TRUE(WaitForLog(Server(), "kept", [](const nlohmann::json& log) {
        int held = 0;
        for (const auto& e : log) held += e.at("body_sent").get<std::uint64_t>() >= 1000;
        return held == 3;
    }));
    ASSERT_TRUE(WaitFor([&] { return InfoOf(task.get()).downloaded >= 3000; }));
    CURLDownload_Stop(task.get());
    ASSERT_TRUE(ProgressRecord::Shared().WaitForOutcome(task.get(), mark));
    const auto state = ReadFile(path + ".dravok");
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->find(kSecret), std::string::npos);
    EXPECT_EQ(state->find("X-Extra"), std::string::npos);
}

// Runs task to its end: a single stream when threads is 0, else a segmented run; both finish.
void RunToTheEnd(CURLDownload* task, int threads) {
    if (threads == 0) {
        EXPECT_EQ(CURLDownload_Download(task), 0);
        return;
    }
    const std::size_t mark = ProgressRecord::Shared().Mark();
    ASSERT_EQ(CURLDownload_StartDownloadMTR(task), 1);
    ASSERT_TRUE(ProgressRecord::Shared().WaitForOutcome(task, mark));
    EXPECT_EQ(InfoOf(task).status, DRAVOK_STATUS_FINISHED);
}

// The download handles are kept between transfers: a run after one with header lines, an
// If-Range and a range of its own asks with none of them, whichever way it runs.
TEST_F(RequestOptions, ALaterDownloadCarriesNothingOfAnEarliersRequests) {
    const struct {
        const char* name;
        int threads;  // 0: the single stream
        bool adaptive;
    } rows[] = {
        {"five ranges", 5, false},
        {"one range on the controller's thread", 5, true},
        {"single stream", 0, false},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string first = "kept-first" + std::to_string(n);
        const std::string later = "kept-later" + std::to_string(n++);
        // A resumed run with lines of the host's: every request carries them.
        const std::string firstPath = dir_.Path(first + ".bin");
        WriteFile(firstPath, PatternBody(0, 1000));
        TaskPtr task =
            MakeTask(Server().Url("/r/f.bin?id=" + first + "&size=20000&ranges=1&h=ETag:%22v1%22"),
                     firstPath, 1, &ProgressRecord::Callback);
        AddSecretLines(task.get());
        CURLDownload_SetUseBreakpoint(task.get(), 1);
        std::size_t mark = ProgressRecord::Shared().Mark();
        ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
        ASSERT_TRUE(ProgressRecord::Shared().WaitForOutcome(task.get(), mark));
        ASSERT_EQ(InfoOf(task.get()).status, DRAVOK_STATUS_FINISHED);
        bool ifRange = false;
        for (const auto& e : Server().Log(first)) ifRange |= !HeaderValues(e, "If-Range").empty();
        ASSERT_TRUE(ifRange) << "the first run did not continue its file";

        const std::string path = dir_.Path(later + ".bin");
        TaskPtr plain =
            MakeTask(Server().Url("/r/f.bin?id=" + later + "&size=20000&ranges=1"), path,
                     row.threads == 0 ? 1 : row.threads, &ProgressRecord::Callback);
        CURLDownload_SetAdaptiveRanges(plain.get(), row.adaptive ? 1 : 0);
        RunToTheEnd(plain.get(), row.threads);
        EXPECT_EQ(ReadFile(path).value_or(""), PatternBody(0, 20000));
        const auto log = Server().Log(later);
        ASSERT_FALSE(log.empty());
        for (const auto& e : log) {
            for (const char* name : {"X-Extra", "Authorization", "Cookie", "If-Range"})
                EXPECT_TRUE(HeaderValues(e, name).empty()) << name << " in " << e.dump();
        }
    }
}

TEST_F(RequestOptions, TheHostsUserAgentAndAcceptReplaceTheProbesOwn) {
    const std::string url = Server().Url("/r/ua.bin?id=ua&size=1000");
    TaskPtr task = MakeTask(url, dir_.Path("ua.bin"));
    ASSERT_EQ(CURLDownload_AddHeader(task.get(), "User-Agent: fetcher/2"), 1);
    ASSERT_EQ(CURLDownload_Download(task.get()), 0);
    const auto log = Server().Log("ua");
    ASSERT_EQ(log.size(), 2u);
    for (const auto& e : log) {
        EXPECT_EQ(HeaderValues(e, "User-Agent"), std::vector<std::string>{"fetcher/2"});
    }
    // Without one, the probe's stays, and only on the probe.
    Server().Reset();
    TaskPtr plain = MakeTask(Server().Url("/r/ua.bin?id=ua2&size=1000"), dir_.Path("ua2.bin"));
    ASSERT_EQ(CURLDownload_Download(plain.get()), 0);
    const auto log2 = Server().Log("ua2");
    ASSERT_EQ(log2.size(), 2u);
    ASSERT_EQ(HeaderValues(log2[0], "User-Agent").size(), 1u);
    EXPECT_NE(HeaderValues(log2[0], "User-Agent")[0].find("Mozilla/5.0"), std::string::npos);
    EXPECT_TRUE(HeaderValues(log2[1], "User-Agent").empty());
}

TEST_F(RequestOptions, TheSetterRefusesWhatTheLibrarySetsAndWhatIsNoLine) {
    struct Row {
        const char* line;
        const char* trace;  // the refusal's line; null: taken
    } rows[] = {
        {"Range: bytes=0-1", "请求头 Range 由本库设置，不能添加"},
        {"if-range: \"x\"", "请求头 if-range 由本库设置，不能添加"},
        {"HOST: elsewhere", "请求头 HOST 由本库设置，不能添加"},
        {"Content-Length: 5", "请求头 Content-Length 由本库设置，不能添加"},
        {"NoColon", "请求头格式无效"},
        {": no name", "请求头格式无效"},
        {"Bad Name: x", "请求头格式无效"},
        {"X-Split: a\r\nX-Injected: b", "请求头格式无效"},
        {"X-Split: a\nb", "请求头格式无效"},
        {"X-Bell: \x07", "请求头格式无效"},
        {"X-Ranged: bytes", nullptr},
        {"X-Empty:", nullptr},
        {"X-Tab: a\tb", nullptr},
    };
    const std::string url = Server().Url("/r/refused.bin?id=refused&size=100");
    TaskPtr task = MakeTask(url, dir_.Path("refused.bin"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        trace_.Clear();
        EXPECT_EQ(CURLDownload_AddHeader(task.get(), row.line), row.trace ? 0 : 1);
        if (row.trace) {
            EXPECT_TRUE(trace_.Contains(row.trace));
        }
    }
    EXPECT_EQ(CURLDownload_AddHeader(nullptr, "X-A: b"), 0);
    ASSERT_EQ(CURLDownload_Download(task.get()), 0);
    const auto log = Server().Log("refused");
    ASSERT_FALSE(log.empty());
    for (const auto& e : log) {
        EXPECT_EQ(HeaderValues(e, "X-Ranged"), std::vector<std::string>{"bytes"});
        EXPECT_TRUE(HeaderValues(e, "X-Injected").empty());
        EXPECT_EQ(HeaderValues(e, "Host").size(), 1u);
    }
    // A null line takes every line away again.
    Server().Reset();
    EXPECT_EQ(CURLDownload_AddHeader(task.get(), nullptr), 1);
    ASSERT_EQ(CURLDownload_Download(task.get()), 0);
    for (const auto& e : Server().Log("refused")) EXPECT_TRUE(HeaderValues(e, "X-Ranged").empty());
}

// A redirect to another host (here: by name instead of address) gets the other lines, never the
// credentials of the URL's host, on the probe, on every range and on the single stream.
TEST_F(RequestOptions, ARedirectToAnotherHostCarriesNoCredentials) {
    for (int ranges : {0, 3}) {
        SCOPED_TRACE(ranges);
        Server().Reset();
        const std::string there = "http://localhost:" + std::to_string(Server().Port()) +
                                  "/r/there.bin?id=there&size=100000&ranges=1";
        const std::string url =
            Server().Url("/r/here.bin?id=here&redirect=1&loc=" + UrlEncode(there));
        const std::string path = dir_.Path("there" + std::to_string(ranges) + ".bin");
        TaskPtr task = MakeTask(url, path, ranges == 0 ? 1 : ranges, &ProgressRecord::Callback);
        AddSecretLines(task.get());
        if (ranges == 0) {
            ASSERT_EQ(CURLDownload_Download(task.get()), 0);
        } else {
            const std::size_t mark = ProgressRecord::Shared().Mark();
            ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
            ASSERT_TRUE(ProgressRecord::Shared().WaitForOutcome(task.get(), mark));
            EXPECT_EQ(InfoOf(task.get()).status, DRAVOK_STATUS_FINISHED);
        }
        EXPECT_EQ(ReadFile(path).value_or(""), PatternBody(0, 100000));
        const auto here = Server().Log("here");
        const auto log = Server().Log("there");
        ASSERT_FALSE(here.empty());
        ASSERT_EQ(log.size(), static_cast<std::size_t>(ranges == 0 ? 2 : ranges + 1));
        for (const auto& e : here) EXPECT_EQ(HeaderValues(e, "Cookie").size(), 1u);
        for (const auto& e : log) {
            EXPECT_EQ(HeaderValues(e, "Host")[0].rfind("localhost:", 0), 0u);
            EXPECT_EQ(HeaderValues(e, "X-Extra"), std::vector<std::string>{"one two"});
            EXPECT_TRUE(HeaderValues(e, "Authorization").empty());
            EXPECT_TRUE(HeaderValues(e, "Cookie").empty());
        }
    }
}

TEST_F(RequestOptions, SettersAreRefusedWhileADownloadRuns) {
    const std::string url =
        Server().Url("/r/busy.bin?id=busy&size=5000&ranges=1&hold_at=100&hold_gate=busy");
    TaskPtr task = MakeTask(url, dir_.Path("busy.bin"), 1, &ProgressRecord::Callback);
    const std::size_t mark = ProgressRecord::Shared().Mark();
    ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
    ASSERT_TRUE(WaitForRequest(Server(), "busy", "GET"));
    Received sink;
    EXPECT_EQ(CURLDownload_AddHeader(task.get(), "X-Late: 1"), 0);
    EXPECT_EQ(CURLDownload_SetSink(task.get(), &Received::Sink, &sink), 0);
    EXPECT_EQ(trace_.Count("下载任务正在下载中，不能更改请求头或数据回调"), 2);
    Server().OpenGate("busy");
    ASSERT_TRUE(ProgressRecord::Shared().WaitForOutcome(task.get(), mark));
    // The run ends as its last callback returns: from then on a setter is taken.
    EXPECT_TRUE(WaitFor([&] { return CURLDownload_AddHeader(task.get(), "X-Late: 1") == 1; }));
}

// ---- The speed limit, measured where the bytes leave the server --------------------------------

// When the first logged GET began to send, in the server's milliseconds; -1 before.
std::int64_t FirstSent(const nlohmann::json& log) {
    std::int64_t first = -1;
    for (const auto& e : log) {
        if (e.at("method") != "GET" || e.at("sent_at").empty()) continue;
        const std::int64_t t = e.at("sent_at").front().at(0).get<std::int64_t>();
        if (first < 0 || t < first) first = t;
    }
    return first;
}

// The latest time the server logged a sample of any GET.
std::int64_t LastSample(const nlohmann::json& log) {
    std::int64_t last = -1;
    for (const auto& e : log) {
        if (e.at("method") == "GET" && !e.at("sent_at").empty())
            last = std::max(last, e.at("sent_at").back().at(0).get<std::int64_t>());
    }
    return last;
}

// Bytes per second the server sent for the logged GETs, summed, between from and to (server
// milliseconds). Once the socket buffers are full, each byte the server sends is one the client
// took, so a window that starts seconds into the transfer measures the client's pace. The rate is
// the least-squares slope of the bytes sent, sampled every 100 ms: what the buffers hold swings by
// a good part of a megabyte under load, which two end points alone would read as rate.
double ServerRate(const nlohmann::json& log, std::int64_t from, std::int64_t to) {
    // The bytes of one connection sent by time t (its last sample at or before t).
    auto sentBy = [](const nlohmann::json& samples, std::int64_t t) {
        std::uint64_t bytes = 0;
        for (const auto& s : samples) {
            if (s.at(0).get<std::int64_t>() > t) break;
            bytes = s.at(1).get<std::uint64_t>();
        }
        return bytes;
    };
    double n = 0, sumT = 0, sumB = 0, sumTT = 0, sumTB = 0;
    for (std::int64_t t = from; t <= to; t += 100) {
        std::uint64_t sent = 0;
        for (const auto& e : log) {
            if (e.at("method") == "GET") sent += sentBy(e.at("sent_at"), t);
        }
        const double x = static_cast<double>(t - from) / 1000.0;
        const double y = static_cast<double>(sent);
        n += 1;
        sumT += x;
        sumB += y;
        sumTT += x * x;
        sumTB += x * y;
    }
    const double spread = n * sumTT - sumT * sumT;
    return spread > 0 ? (n * sumTB - sumT * sumB) / spread : 0.0;
}

constexpr std::int64_t kLimit = 2'000'000;
// The window of the measure, from the first byte the server sent: its start lies well after
// the socket buffers filled, its length is several seconds.
constexpr std::int64_t kWindowFromMs = 2000;
constexpr std::int64_t kWindowToMs = 10000;
// Far more than the window takes at the limit: the transfers still run when it ends.
constexpr int kLongSize = 100'000'000;

// Runs a download of url under the limit until the window has passed on the server's side,
// stops it, and gives the server's rate in the window.
double RateInWindow(const std::string& id, const std::string& url, int ranges,
                    const std::string& path) {
    TaskPtr task = MakeTask(url, path, std::max(ranges, 1), &ProgressRecord::Callback);
    CURLDownload_SetSpeedLimit(task.get(), kLimit);
    std::future<int> single;
    const std::size_t mark = ProgressRecord::Shared().Mark();
    if (ranges == 0) {
        single = std::async(std::launch::async, [&] { return CURLDownload_Download(task.get()); });
    } else {
        EXPECT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
    }
    std::int64_t first = -1;
    const bool passed = WaitFor(
        [&] {
            const auto log = TestServer::Shared().Log(id);
            if (first < 0) first = FirstSent(log);
            return first >= 0 && LastSample(log) >= first + kWindowToMs;
        },
        std::chrono::seconds(30));
    CURLDownload_Stop(task.get());
    if (ranges == 0) {
        EXPECT_EQ(single.get(), 23);
    } else {
        EXPECT_TRUE(ProgressRecord::Shared().WaitForOutcome(task.get(), mark));
        EXPECT_EQ(InfoOf(task.get()).status, DRAVOK_STATUS_STOPPED);
    }
    EXPECT_TRUE(passed);
    const auto log = TestServer::Shared().Log(id);
    // Every range was running during the window.
    int gets = 0;
    for (const auto& e : log) gets += e.at("method") == "GET";
    EXPECT_EQ(gets, std::max(ranges, 1));
    return ServerRate(log, first + kWindowFromMs, first + kWindowToMs);
}

TEST_F(RequestOptions, ASpeedLimitHoldsForTheSumOfTheRangesAndTheSingleStream) {
    struct Row {
        const char* name;
        int ranges;  // 0: the single stream
    } rows[] = {{"one range", 1}, {"five ranges", 5}, {"single stream", 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Server().Reset();
        const std::string id = std::string("rate") + std::to_string(row.ranges);
        const std::string url = Server().Url(
            "/r/r.bin?id=" + id + "&size=" + std::to_string(kLongSize) + "&ranges=1&chunk=16384");
        const double rate = RateInWindow(id, url, row.ranges, dir_.Path(id + ".bin"));
        EXPECT_NEAR(rate, static_cast<double>(kLimit), kLimit * 0.10);
    }
}

// The server holds the range at the file's start to a quarter of the limit: the others take
// what it leaves, so the sum stays at the limit.
TEST_F(RequestOptions, WhatOneRangeLeavesTheOthersTake) {
    const std::string url = Server().Url(
        "/r/share.bin?id=share&ranges=1&chunk=16384&size=" + std::to_string(kLongSize) +
        "&rate_first=" + std::to_string(kLimit / 4));
    const double rate = RateInWindow("share", url, 3, dir_.Path("share.bin"));
    EXPECT_NEAR(rate, static_cast<double>(kLimit), kLimit * 0.10);
    // The first range went at the server's pace.
    const auto log = Server().Log("share");
    int checked = 0;
    for (const auto& e : log) {
        if (e.at("method") != "GET" || HeaderValues(e, "Range").at(0) != "bytes=0-33333332")
            continue;
        const std::int64_t first = e.at("sent_at").front().at(0).get<std::int64_t>();
        nlohmann::json one = nlohmann::json::array({e});
        EXPECT_NEAR(ServerRate(one, first + kWindowFromMs, first + kWindowToMs),
                    static_cast<double>(kLimit / 4), kLimit * 0.04);
        ++checked;
    }
    EXPECT_EQ(checked, 1);
}

// The ports a logged request came from.
std::set<int> PortsOf(const nlohmann::json& log) {
    std::set<int> ports;
    for (const auto& e : log) ports.insert(e.at("remote_port").get<int>());
    return ports;
}

// A paced download's sockets get a receive buffer sized for its pace (what
// holds the server back), which a later download on the same connection
// would keep: at a long round trip that buffer caps its rate. So a paced
// transfer's connection serves no later one, while two unpaced downloads in
// a row share theirs (which shows the check can see a shared one at all).
TEST_F(RequestOptions, APacedDownloadsConnectionServesNoLaterDownload) {
    const struct {
        const char* name;
        int threads;  // 0: the single stream
        bool paced;
    } rows[] = {
        {"one range, paced", 1, true},
        {"single stream, paced", 0, true},
        {"one range, unpaced", 1, false},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Server().Reset();
        auto download = [&](const std::string& id, bool paced) {
            const std::string path = dir_.Path(id + ".bin");
            TaskPtr task = MakeTask(Server().Url("/r/p.bin?id=" + id + "&size=200000&ranges=1"),
                                    path, std::max(row.threads, 1), &ProgressRecord::Callback);
            if (paced) CURLDownload_SetSpeedLimit(task.get(), kLimit);
            RunToTheEnd(task.get(), row.threads);
            EXPECT_EQ(ReadFile(path).value_or(""), PatternBody(0, 200000));
        };
        const std::string first = "paced-first" + std::to_string(n);
        const std::string later = "paced-later" + std::to_string(n++);
        download(first, row.paced);
        download(later, false);
        const std::set<int> before = PortsOf(Server().Log(first));
        const std::set<int> after = PortsOf(Server().Log(later));
        ASSERT_FALSE(before.empty());
        ASSERT_FALSE(after.empty());
        std::vector<int> shared;
        std::set_intersection(before.begin(), before.end(), after.begin(), after.end(),
                              std::back_inserter(shared));
        if (row.paced) {
            EXPECT_TRUE(shared.empty()) << "a paced connection served the later download";
        } else {
            EXPECT_FALSE(shared.empty()) << "unpaced downloads in a row shared no connection";
        }
    }
}

// ---- The sink and the single stream's time limit ------------------------------------------------

TEST_F(RequestOptions, ASinkGetsAChunkedBodyOfUnknownSizeInOrderAndNoFileIsMade) {
    const std::string url = Server().Url("/r/c.bin?id=chunked&size=300000&nolength=1&chunk=999");
    const std::string path = dir_.Path("never.bin");
    TaskPtr task = MakeTask(url, path);
    // Without a sink, a resource of unknown size is not downloaded.
    EXPECT_EQ(CURLDownload_Download(task.get()), 1);
    Received sink;
    ASSERT_EQ(CURLDownload_SetSink(task.get(), &Received::Sink, &sink), 1);
    EXPECT_EQ(CURLDownload_Download(task.get()), 0);
    EXPECT_EQ(sink.bytes, PatternBody(0, 300000));
    EXPECT_EQ(InfoOf(task.get()).downloaded, 300000);
    EXPECT_TRUE(Names(dir_.Dir()).empty());
    // A null sink goes back to the file.
    ASSERT_EQ(CURLDownload_SetSink(task.get(), nullptr, nullptr), 1);
    Server().Reset();
    TaskPtr sized = MakeTask(Server().Url("/r/s.bin?id=sized&size=5000"), path);
    ASSERT_EQ(CURLDownload_SetSink(sized.get(), &Received::Sink, &sink), 1);
    ASSERT_EQ(CURLDownload_SetSink(sized.get(), nullptr, nullptr), 1);
    EXPECT_EQ(CURLDownload_Download(sized.get()), 0);
    EXPECT_EQ(ReadFile(path).value_or(""), PatternBody(0, 5000));
}

TEST_F(RequestOptions, ASinkThatFailsEndsTheTransferWith23) {
    const std::string url = Server().Url("/r/f.bin?id=fail&size=400000&chunk=1000&gap_ms=1");
    TaskPtr task = MakeTask(url, dir_.Path("fail.bin"));
    Received sink;
    sink.failAfter = 3;
    ASSERT_EQ(CURLDownload_SetSink(task.get(), &Received::Sink, &sink), 1);
    EXPECT_EQ(CURLDownload_Download(task.get()), 23);
    EXPECT_TRUE(trace_.Contains("接收数据的回调返回错误：7，下载结束"));
    EXPECT_EQ(sink.bytes, PatternBody(0, sink.bytes.size()));
    EXPECT_LT(sink.bytes.size(), 400000u);
    EXPECT_TRUE(Names(dir_.Dir()).empty());
}

// The default limit of the whole transfer (lowered here from 60 s to 2 s) ends a slow body;
// lifted, the body arrives whole, into the sink and into the file.
TEST_F(RequestOptions, ALiftedTimeLimitLetsASlowBodyFinish) {
    TransferLimits limits;
    limits.singleStreamSeconds = 2;
    LimitsScope scope(limits);
    // About 4 s: 200 KB at 50 KB/s.
    const std::string url = Server().Url("/r/slow.bin?id=slow&size=200000&rate=50000");
    {
        TaskPtr task = MakeTask(url, dir_.Path("slow.bin"));
        Received sink;
        ASSERT_EQ(CURLDownload_SetSink(task.get(), &Received::Sink, &sink), 1);
        EXPECT_EQ(CURLDownload_Download(task.get()), 28);
        CURLDownload_SetTimeLimit(task.get(), 0);
        sink.bytes.clear();
        EXPECT_EQ(CURLDownload_Download(task.get()), 0);
        EXPECT_EQ(sink.bytes, PatternBody(0, 200000));
        // Below 0: the default again.
        CURLDownload_SetTimeLimit(task.get(), -5);
        EXPECT_EQ(CURLDownload_Download(task.get()), 28);
    }
    TaskPtr file = MakeTask(url, dir_.Path("slow.bin"));
    CURLDownload_SetTimeLimit(file.get(), 0);
    EXPECT_EQ(CURLDownload_Download(file.get()), 0);
    EXPECT_EQ(ReadFile(dir_.Path("slow.bin")).value_or(""), PatternBody(0, 200000));
}

// With the limit lifted, a stream whose server goes silent ends by a stop at once, and by the
// stall limit (lowered here from 60 s to 2 s) without one.
TEST_F(RequestOptions, ASilentStreamWithoutATimeLimitEndsByAStopOrTheStallLimit) {
    TransferLimits limits;
    limits.stallSeconds = 2;
    LimitsScope scope(limits);
    const std::string url = Server().Url("/r/quiet.bin?id=quiet&size=100000&after=1000&then=stall");
    TaskPtr task = MakeTask(url, dir_.Path("quiet.bin"));
    CURLDownload_SetTimeLimit(task.get(), 0);
    Received sink;
    ASSERT_EQ(CURLDownload_SetSink(task.get(), &Received::Sink, &sink), 1);
    EXPECT_EQ(CURLDownload_Download(task.get()), 28);
    EXPECT_EQ(sink.bytes, PatternBody(0, 1000));

    limits.stallSeconds = 60;
    LimitsScope longer(limits);
    sink.bytes.clear();
    auto done = std::async(std::launch::async, [&] { return CURLDownload_Download(task.get()); });
    ASSERT_TRUE(WaitFor([&] { return sink.Size() == 1000; }));
    CURLDownload_Stop(task.get());
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(done.get(), 23);
}

}  // namespace
}  // namespace dravok::test

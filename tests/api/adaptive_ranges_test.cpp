// CURLDownload_SetAdaptiveRanges: ranges split while their workers run, as
// the test server's paced connections make them (rate=, rate_first=), and the
// small-file rule; every byte asked for once, the file exact, and the state
// of a split run resumed exactly after a stop and after a kill.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "download_common.h"
#include "dravok.h"
#include "library_test.h"
#include "server_waits.h"
#include "silent_listener.h"
#include "test_server.h"
#include "trace_capture.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace {

using dravok::test::InfoOf;
using dravok::test::PatternBody;
using dravok::test::PatternMismatch;
using dravok::test::ProgressRecord;
using dravok::test::ReadFile;
using dravok::test::TaskPtr;
using dravok::test::TempDir;
using dravok::test::TestServer;
using dravok::test::WaitFor;
using dravok::test::WaitForRequest;
using dravok::test::WriteFile;

constexpr std::int64_t kMiB = 1 << 20;

std::string Url(const std::string& pathAndQuery) {
    return TestServer::Shared().Url(pathAndQuery);
}

// One GET of the log: the range it asked for and what the server sent of it.
struct Asked {
    std::int64_t first = 0, last = 0;  // inclusive
    std::int64_t sent = 0;
    bool whole = false;  // the server sent every byte asked for
    int port = 0;
    bool openEnded = false;  // "bytes=N-"
};

// The GETs of the run's ranges. A run with nothing to continue begins with a GET of the whole
// file, open-ended, in the probe's place; a run that splits the file ends it at its headers
// (whatever the server had already sent into the socket), so it is no range of the run and is
// left out here.
std::vector<Asked> GetsOf(const std::string& id, std::int64_t total) {
    std::vector<Asked> out;
    for (const auto& entry : TestServer::Shared().Log(id)) {
        if (entry["method"] != "GET") continue;
        Asked a;
        a.last = total - 1;
        for (const auto& h : entry["headers"]) {
            if (h[0] != "Range") continue;
            const std::string v = h[1];
            const std::size_t dash = v.find('-');
            a.first = std::stoll(v.substr(6, dash - 6));
            if (dash + 1 < v.size()) a.last = std::stoll(v.substr(dash + 1));
            a.openEnded = dash + 1 == v.size();
        }
        a.sent = entry["body_sent"].get<std::int64_t>();
        a.whole = a.sent == a.last - a.first + 1;
        a.port = entry["remote_port"].get<int>();
        out.push_back(a);
    }
    if (out.size() > 1 && out[0].openEnded && out[0].first == 0) out.erase(out.begin());
    return out;
}

// The answer to the range from the file's first byte (the slow one where a
// test slows it); nullptr when none was asked for.
const Asked* FromByteZero(const std::vector<Asked>& gets) {
    const auto it =
        std::find_if(gets.begin(), gets.end(), [](const Asked& a) { return a.first == 0; });
    return it == gets.end() ? nullptr : &*it;
}

// The most bytes a run's tail race asks for a second time.
constexpr std::int64_t kRaceBound = kMiB;

// How often the bytes of the spans (inclusive) are covered: the bytes covered
// twice or more, and the most spans over one byte.
struct Coverage {
    std::int64_t twice = 0;
    int most = 0;
};
Coverage CoverageOf(const std::vector<std::pair<std::int64_t, std::int64_t>>& spans) {
    std::vector<std::pair<std::int64_t, int>> edges;
    for (const auto& [first, last] : spans) {
        edges.emplace_back(first, 1);
        edges.emplace_back(last + 1, -1);
    }
    std::sort(edges.begin(), edges.end());
    Coverage c;
    int depth = 0;
    std::int64_t at = 0;
    for (const auto& [where, step] : edges) {
        if (depth >= 2) c.twice += where - at;
        depth += step;
        at = where;
        c.most = std::max(c.most, depth);
    }
    return c;
}

// Every byte of the file is asked for once: answers that ran to their end
// never overlap (beyond the bytes a tail race may ask a second time,
// `raced` at most, none three times), and together with what the answers
// that were cut off had sent they cover the file. So a byte comes twice
// only where a cut-off answer had already sent it past the cut, or where it
// was raced. Empty when it holds, else what breaks it.
std::string EachByteAskedOnce(const std::vector<Asked>& gets, std::int64_t total,
                              std::int64_t raced = kRaceBound) {
    std::vector<std::pair<std::int64_t, std::int64_t>> whole, delivered;
    for (const Asked& a : gets) {
        if (a.whole) whole.emplace_back(a.first, a.last);
        const std::int64_t last = a.whole ? a.last : a.first + a.sent - 1;
        if (last >= a.first) delivered.emplace_back(a.first, last);
    }
    const Coverage overlap = CoverageOf(whole);
    if (overlap.most > 2) return "three whole answers hold one byte";
    if (overlap.twice > raced)
        return "whole answers overlap by " + std::to_string(overlap.twice) + " bytes";
    std::sort(delivered.begin(), delivered.end());
    std::int64_t next = 0;
    for (const auto& [first, last] : delivered) {
        if (first > next) return "bytes from " + std::to_string(next) + " come from no answer";
        next = std::max(next, last + 1);
    }
    if (next < total) return "bytes from " + std::to_string(next) + " come from no answer";
    return {};
}

// The range lines of the state beside path: first, last, written.
struct StateLine {
    std::int64_t first, last, written;
};
std::vector<StateLine> StateRanges(const std::string& path, int* version = nullptr) {
    std::vector<StateLine> out;
    auto text = ReadFile(path + ".dravok");
    if (!text) return out;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("DRAVOK-STATE ", 0) == 0 && version != nullptr)
            *version = std::stoi(line.substr(13));
        if (line.rfind("range ", 0) != 0) continue;
        std::istringstream fields(line.substr(6));
        StateLine r{};
        fields >> r.first >> r.last >> r.written;
        out.push_back(r);
    }
    return out;
}

#ifndef _WIN32
// How a download host process, killed once a condition held, ended.
struct KilledHost {
    bool reached = false;    // the condition held before the kill
    bool signalled = false;  // the kill, not its own end, stopped it
};

// Runs the download host on url into path (threads ranges, keep-segments and
// adaptive ranges on, no resume) and kills it once reached() holds, or once
// waiting for that gives up.
template <typename Reached>
KilledHost KillHostWhen(const std::string& url, const std::string& path, const char* threads,
                        Reached reached) {
    // download_host URL PATH THREADS RESUME KEEP ADAPTIVE
    const char* argv[] = {
        DRAVOK_DOWNLOAD_HOST, url.c_str(), path.c_str(), threads, "0", "1", "1", nullptr};
    pid_t pid = 0;
    KilledHost out;
    if (::posix_spawn(&pid, DRAVOK_DOWNLOAD_HOST, nullptr, nullptr, const_cast<char* const*>(argv),
                      environ) != 0) {
        ADD_FAILURE() << "cannot start " << DRAVOK_DOWNLOAD_HOST;
        return out;
    }
    out.reached = reached();
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    out.signalled = WIFSIGNALED(status);
    return out;
}
#endif

int OsThreadId() {
#ifdef _WIN32
    return static_cast<int>(GetCurrentThreadId());
#else
    return static_cast<int>(::syscall(SYS_gettid));
#endif
}

std::atomic<int> g_controllerThread{0};
void DRAVOK_CALL NoteThread(CURLDownloadInfo* info) {
    g_controllerThread.store(OsThreadId());
    ProgressRecord::Callback(info);
}

// The most range transfers under way at once while the task's run goes on,
// as CURLDownload_GetRunInfo tells them, looked at until the run's outcome.
int MostRunningUntilTheEnd(CURLDownload* task, std::size_t mark) {
    int most = 0;
    WaitFor(
        [&] {
            CURLDownloadRunInfo info{};
            CURLDownload_GetRunInfo(task, &info);
            most = std::max(most, static_cast<int>(info.rangesRunning));
            return ProgressRecord::Shared().WaitForOutcome(task, mark,
                                                           std::chrono::milliseconds(0));
        },
        std::chrono::seconds(60), std::chrono::milliseconds(1));
    return most;
}

class AdaptiveRanges : public dravok::test::LibraryTest {
  protected:
    TaskPtr Task(const std::string& url, const std::string& path, int threads, bool adaptive = true,
                 bool keep = false) {
        CURLDownloadParams p{url.c_str(), path.c_str(), threads};
        TaskPtr task(CURLDownload_Create(&p, &NoteThread));
        CURLDownload_SetAdaptiveRanges(task.get(), adaptive ? 1 : 0);
        CURLDownload_SetKeepSegments(task.get(), keep ? 1 : 0);
        return task;
    }
    CURLDownloadInfo Run(CURLDownload* task) {
        const std::size_t mark = ProgressRecord::Shared().Mark();
        EXPECT_EQ(CURLDownload_StartDownloadMTR(task), 1);
        EXPECT_TRUE(ProgressRecord::Shared().WaitForOutcome(task, mark)) << "the run did not end";
        return InfoOf(task);
    }
    // The IDs of the threads that fetched ranges ("进入子线程 ID=%d").
    std::set<int> WorkerThreads() const {
        std::set<int> ids;
        for (const std::string& line : trace_.Lines()) {
            const std::size_t at = line.find("进入子线程 ID=");
            if (at == std::string::npos) continue;
            ids.insert(std::stoi(line.substr(at + std::string("进入子线程 ID=").size())));
        }
        return ids;
    }
    void ExpectExact(const std::string& path, std::int64_t size) {
        auto data = ReadFile(path);
        ASSERT_TRUE(data);
        ASSERT_EQ(static_cast<std::int64_t>(data->size()), size);
        EXPECT_EQ(PatternMismatch(0, *data), std::string::npos);
    }

    TempDir dir_;
};

// ---- Splitting ----------------------------------------------------------------

TEST_F(AdaptiveRanges, ASlowConnectionsRangeIsSplitAndEveryByteIsAskedOnce) {
    // The answer that starts at byte 0 goes at 256 KiB/s (its 1.6 MiB would
    // take over six seconds); the others at once. The four free connections
    // take over what it has left.
    const std::int64_t size = 8 * kMiB;
    const std::string id = "split-slow";
    const std::string path = dir_.Path("slow.bin");
    TaskPtr task =
        Task(Url("/r/s?id=" + id + "&size=" + std::to_string(size) + "&ranges=1&rate_first=262144"),
             path, 5);
    const std::size_t mark = ProgressRecord::Shared().Mark();
    ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
    const int most = MostRunningUntilTheEnd(task.get(), mark);
    EXPECT_LE(most, 5) << "at most five connections at once";
    EXPECT_GE(most, 1) << "the ranges were seen running";
    ASSERT_TRUE(ProgressRecord::Shared().WaitForOutcome(task.get(), mark));
    CURLDownloadInfo info = InfoOf(task.get());
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.errorCode, 0);
    EXPECT_EQ(info.downloaded, size);
    ExpectExact(path, size);

    const std::vector<Asked> gets = GetsOf(id, size);
    EXPECT_GT(gets.size(), 5u) << "the slow range was split";
    EXPECT_EQ(EachByteAskedOnce(gets, size), "");
    // The slow answer was cut off long before its end.
    const Asked* slow = FromByteZero(gets);
    ASSERT_NE(slow, nullptr);
    EXPECT_FALSE(slow->whole);
    EXPECT_LT(slow->sent, (slow->last + 1) / 2);
    EXPECT_FALSE(dravok::test::ReadFile(path + ".dravok")) << "a finished run keeps no state";
}

TEST_F(AdaptiveRanges, WithTheSwitchOffTheSlowRangeRunsAlone) {
    // The fixed division: five ranges, the slow one to its end.
    const std::int64_t size = 3 * kMiB;
    const std::string id = "split-off";
    const std::string path = dir_.Path("off.bin");
    TaskPtr task = Task(
        Url("/r/s?id=" + id + "&size=" + std::to_string(size) + "&ranges=1&rate_first=1048576"),
        path, 5, /*adaptive=*/false);
    CURLDownloadInfo info = Run(task.get());
    EXPECT_EQ(info.status, 1);
    ExpectExact(path, size);
    const std::vector<Asked> gets = GetsOf(id, size);
    EXPECT_EQ(gets.size(), 5u);
    for (const Asked& a : gets) EXPECT_TRUE(a.whole) << a.first;
}

TEST_F(AdaptiveRanges, AFarSlowerRangeGivesUpItsRemainderOnceWhenNoConnectionIsFree) {
    // Two connections, every answer at 1 MiB/s but the one from byte 0 at
    // 64 KiB/s: both stay busy for a second and a half, and the slow range
    // gives up its remainder before the other ends. In the second case the
    // answers that start in the file's first 96 KiB are as slow, so the
    // request that takes the remainder (a few KB on) is far slower too.
    // Given up again, each taker would hand it to another as slow, every few
    // hundred ms while the other range runs; it is kept until a connection
    // frees and splits it past the slow start.
    const std::int64_t size = 4 * kMiB;
    const struct {
        const char* id;
        const char* words;
    } cases[] = {{"giveup", ""}, {"giveup-once", "&rate_within=1-98303"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string path = dir_.Path(std::string(c.id) + ".bin");
        TaskPtr task = Task(Url(std::string("/r/s?id=") + c.id + "&size=" + std::to_string(size) +
                                "&ranges=1&rate=1048576&rate_first=65536" + c.words),
                            path, 2);
        CURLDownloadInfo info = Run(task.get());
        EXPECT_EQ(info.status, 1);
        ExpectExact(path, size);
        const std::vector<Asked> gets = GetsOf(c.id, size);
        EXPECT_EQ(EachByteAskedOnce(gets, size), "");
        const Asked* slow = FromByteZero(gets);
        ASSERT_NE(slow, nullptr);
        EXPECT_FALSE(slow->whole);
        // Given up while the other range still ran: its remainder's request
        // came before the second range's answer ended.
        EXPECT_LT(slow->sent, 256 * 1024) << "at 64 KiB/s, given up within a few seconds";
        const auto takers = std::count_if(gets.begin(), gets.end(), [](const Asked& a) {
            return a.first > 0 && a.first < 96 * 1024;
        });
        EXPECT_EQ(takers, 1) << "one request took the remainder, and kept it";
    }
}

TEST_F(AdaptiveRanges, AtSlowConnectionsTheLastRangeIsSplitIntoPiecesUnder256KiB) {
    // Every answer at 128 KiB/s, the one from byte 0 at 48 KiB/s (not far
    // slower): when the other four end it still has about 256 KiB to go,
    // over five seconds, and a cut where both parts end together leaves a
    // back part of under 256 KiB. At these rates that is seconds of a
    // connection: the free connections split it (the pieces the switch
    // off, five ranges, never makes).
    const std::int64_t size = 2 * kMiB;
    const struct { bool adaptive; } cases[] = {{true}, {false}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "split-small" + std::to_string(n++);
        SCOPED_TRACE(id + (c.adaptive ? " on" : " off"));
        trace_.Clear();
        const std::string path = dir_.Path(id);
        TaskPtr task = Task(Url("/r/s?id=" + id + "&size=" + std::to_string(size) +
                                "&ranges=1&rate=131072&rate_first=49152"),
                            path, 5, c.adaptive);
        const std::size_t mark = ProgressRecord::Shared().Mark();
        ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
        EXPECT_LE(MostRunningUntilTheEnd(task.get(), mark), 5) << "at most five at once";
        ASSERT_TRUE(ProgressRecord::Shared().WaitForOutcome(task.get(), mark));
        CURLDownloadInfo info = InfoOf(task.get());
        EXPECT_EQ(info.status, 1);
        EXPECT_EQ(info.downloaded, size);
        ExpectExact(path, size);
        const std::vector<Asked> gets = GetsOf(id, size);
        EXPECT_EQ(EachByteAskedOnce(gets, size, c.adaptive ? kRaceBound : 0), "");
        // Pieces asked for past the first five ranges, shorter than 256
        // KiB; a racer's copy is one such GET a race, whether it came whole
        // or was cut off once the other copy won.
        const auto small = static_cast<std::size_t>(
            std::count_if(gets.begin(), gets.end(), [size](const Asked& a) {
                return a.first % (size / 5) != 0 && a.last - a.first + 1 < 256 * 1024;
            }));
        const std::size_t races = trace_.Count("同时在另一个连接上下载");
        if (c.adaptive) {
            EXPECT_GT(small, races) << "a split left a piece under 256 KiB";
        } else {
            EXPECT_EQ(gets.size(), 5u);
            EXPECT_EQ(small, 0u);
        }
        EXPECT_FALSE(ReadFile(path + ".dravok")) << "a finished run keeps no state";
    }
}

TEST_F(AdaptiveRanges, ALongWaitForTheFirstByteStillLetsASlowRangeBeSplit) {
    // Every answer waits 0.4 s before its headers, as at a long round trip:
    // the monitor's times stretch with that wait, and a range that just got
    // its first bytes is judged as a new request would go. The one from
    // byte 0 at 64 KiB/s (800 KiB: over twelve seconds) must still be split
    // once it has been slow for longer than that.
    const std::int64_t size = 4 * kMiB;
    const std::string id = "split-long-wait";
    const std::string path = dir_.Path("long-wait.bin");
    TaskPtr task = Task(Url("/r/s?id=" + id + "&size=" + std::to_string(size) +
                            "&ranges=1&delay_ms=400&rate_first=65536"),
                        path, 5);
    CURLDownloadInfo info = Run(task.get());
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.downloaded, size);
    ExpectExact(path, size);
    const std::vector<Asked> gets = GetsOf(id, size);
    EXPECT_GT(gets.size(), 5u) << "the slow range was split";
    EXPECT_EQ(EachByteAskedOnce(gets, size), "");
    const Asked* slow = FromByteZero(gets);
    ASSERT_NE(slow, nullptr);
    EXPECT_FALSE(slow->whole);
    EXPECT_LT(slow->sent, (slow->last + 1) / 2);
}

// ---- Stop, kill and resume -------------------------------------------------------

// Every answer at 1 MiB/s, the one from byte 0 at 64 KiB/s, 16 MiB: the
// slow range gives up its remainder within a second, and the remainder runs
// at 1 MiB/s for about three seconds, while the four others also still run.
// A strong ETag lets a resume join the ranges on a fast URL.
constexpr std::int64_t kSplitSize = 16 * kMiB;
std::string SplitUrl(const std::string& id, std::int64_t size, bool paced) {
    return Url("/r/s?id=" + id + "&size=" + std::to_string(size) + "&ranges=1&h=ETag:%22v1%22" +
               (paced ? "&rate=1048576&rate_first=65536" : ""));
}

// Waits until the state records a range that a split made, with some of its
// bytes in the file but not all.
bool SplitRecorded(const std::string& path) {
    return WaitFor(
        [&] {
            const auto ranges = StateRanges(path);
            return ranges.size() > 5 &&
                   std::any_of(ranges.begin() + 1, ranges.end(), [&](const StateLine& r) {
                       return r.first != ranges[0].first && r.written > 0 &&
                              r.written < r.last - r.first + 1 && r.first % (kSplitSize / 5) != 0;
                   });
        },
        std::chrono::seconds(30));
}

// Resumes path from its state on a fast URL: exact, and no byte the state
// holds is asked for again.
void ResumeExactly(const std::string& path, std::int64_t size, const std::string& id,
                   CURLDownload* task, const std::vector<StateLine>& state) {
    CURLDownload_SetUseBreakpoint(task, 1);
    const std::size_t mark = ProgressRecord::Shared().Mark();
    ASSERT_EQ(CURLDownload_StartDownloadMTR(task), 1);
    // More ranges than connections: never more than five at once.
    const int most = MostRunningUntilTheEnd(task, mark);
    EXPECT_LE(most, 5);
    EXPECT_GE(most, 1);
    ASSERT_TRUE(ProgressRecord::Shared().WaitForOutcome(task, mark));
    const CURLDownloadInfo info = InfoOf(task);
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.downloaded, size);
    auto data = ReadFile(path);
    ASSERT_TRUE(data);
    ASSERT_EQ(static_cast<std::int64_t>(data->size()), size);
    EXPECT_EQ(PatternMismatch(0, *data), std::string::npos);
    // A count vouches for bytes only once it covers the range's check block (its first
    // 4096 bytes): below that the range starts over.
    constexpr std::int64_t kCheckBlock = 4096;
    for (const Asked& a : GetsOf(id, size)) {
        for (const StateLine& r : state) {
            const std::int64_t kept =
                r.written >= std::min(kCheckBlock, r.last - r.first + 1) ? r.written : 0;
            if (a.first >= r.first && a.first <= r.last) {
                EXPECT_GE(a.first, r.first + kept) << "asked again for kept bytes";
            }
        }
    }
}

// A run that met a replaced resource: failed as changed, its target emptied
// and no state kept (no byte of the old version stays beside the new).
void ExpectFailedAsChanged(CURLDownload* task, const std::string& path) {
    const CURLDownloadInfo info = InfoOf(task);
    ASSERT_NE(info.status, 1) << "a file of two versions reported finished";
    EXPECT_EQ(info.status, 2);
    CURLOutcome out{};
    ASSERT_EQ(CURLDownload_GetOutcome(task, &out), 1);
    EXPECT_EQ(out.reason, DRAVOK_REASON_RESOURCE_CHANGED);
    auto data = ReadFile(path);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->size(), 0u) << "no byte of the old version is kept";
    EXPECT_FALSE(ReadFile(path + ".dravok"));
}

TEST_F(AdaptiveRanges, AResourceReplacedDuringASplitRunIsNotJoinedToTheOldOne) {
    // The run's five ranges have begun on the resource as the first request found it; then it
    // is replaced (alt=: other bytes, same length). The ranges a split starts later ask with
    // the run's ETag in If-Range, which the replaced resource answers with all of itself and
    // another ETag: the run fails as for a resource that changed, and keeps none of its bytes.
    // Without it, they would get the new version's bytes beside the old one's, and the run
    // would report a file that is neither as finished.
    const std::int64_t size = kSplitSize;
    const std::string id = "split-replaced";
    const std::string path = dir_.Path("replaced.bin");
    TaskPtr task = Task(Url("/r/s?id=" + id + "&size=" + std::to_string(size) +
                            "&ranges=changed&h=ETag:%22v1%22&ifrange_h=ETag:%22v2%22&rate=1048576"
                            "&rate_first=65536&alt=" +
                            id + "-alt"),
                        path, 5);
    const std::size_t mark = ProgressRecord::Shared().Mark();
    ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
    ASSERT_TRUE(WaitFor([&] { return GetsOf(id, size).size() >= 5; }));
    TestServer::Shared().OpenGate(id + "-alt");
    ASSERT_TRUE(ProgressRecord::Shared().WaitForOutcome(task.get(), mark));
    ASSERT_GT(GetsOf(id, size).size(), 5u) << "no range was split";
    ExpectFailedAsChanged(task.get(), path);
}

TEST_F(AdaptiveRanges, AStopAfterASplitKeepsEveryRangeAndTheResumeIsExact) {
    const std::int64_t size = kSplitSize;
    const std::string path = dir_.Path("stop.bin");
    TaskPtr task = Task(SplitUrl("split-stop", size, true), path, 5, true, /*keep=*/true);
    const std::size_t mark = ProgressRecord::Shared().Mark();
    ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
    ASSERT_TRUE(SplitRecorded(path));
    CURLDownload_Stop(task.get());
    ASSERT_TRUE(ProgressRecord::Shared().WaitForOutcome(task.get(), mark));
    EXPECT_EQ(InfoOf(task.get()).status, 3);

    int version = 0;
    const std::vector<StateLine> state = StateRanges(path, &version);
    EXPECT_EQ(version, 3);
    ASSERT_GT(state.size(), 5u);
    std::int64_t kept = 0;
    for (const StateLine& r : state) kept += r.written;
    EXPECT_GT(kept, 0);

    // Resumed by another task, on the same URL without pacing: more ranges
    // than connections, the last waiting for the first to end.
    TaskPtr again = Task(SplitUrl("split-stop-again", size, false), path, 5, true, true);
    ResumeExactly(path, size, "split-stop-again", again.get(), state);
}

#ifndef _WIN32
TEST_F(AdaptiveRanges, AKillAfterASplitLeavesAStateTheResumeFinishesExactly) {
    const std::int64_t size = kSplitSize;
    const std::string path = dir_.Path("kill.bin");
    const std::string url = SplitUrl("split-kill", size, true);
    const KilledHost host = KillHostWhen(url, path, "5", [&] { return SplitRecorded(path); });
    ASSERT_TRUE(host.reached);
    ASSERT_TRUE(host.signalled);

    const std::vector<StateLine> state = StateRanges(path);
    ASSERT_GT(state.size(), 5u);
    // The state claims no byte the file does not hold.
    auto data = ReadFile(path);
    ASSERT_TRUE(data);
    for (const StateLine& r : state) {
        if (r.written == 0) continue;
        ASSERT_GE(static_cast<std::int64_t>(data->size()), r.first + r.written);
        EXPECT_EQ(PatternMismatch(r.first, data->substr(static_cast<std::size_t>(r.first),
                                                        static_cast<std::size_t>(r.written))),
                  std::string::npos)
            << r.first;
    }
    TaskPtr again = Task(SplitUrl("split-kill-again", size, false), path, 5, true, true);
    ResumeExactly(path, size, "split-kill-again", again.get(), state);
}
#endif

// ---- The tail race ---------------------------------------------------------------

// 1 MiB in five ranges of 200 KiB, too short to split: the answer from byte
// 0 goes at `first` bytes a second, the others at `rest` (0: at once).
std::string RaceUrl(const std::string& id, std::int64_t first, std::int64_t rest) {
    return Url("/r/s?id=" + id + "&size=" + std::to_string(kMiB) + "&ranges=1&h=ETag:%22r1%22" +
               "&rate_first=" + std::to_string(first) +
               (rest > 0 ? "&rate=" + std::to_string(rest) : ""));
}
constexpr std::int64_t kRangeLength = kMiB / 5;

// A GET past the five ranges' own: the racer's.
bool RaceAsked(const std::vector<Asked>& gets) {
    return std::any_of(gets.begin(), gets.end(),
                       [](const Asked& a) { return a.first % kRangeLength != 0; });
}

std::vector<std::pair<std::int64_t, std::int64_t>> AskedSpans(const std::vector<Asked>& gets) {
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    for (const Asked& a : gets) spans.emplace_back(a.first, a.last);
    return spans;
}

TEST_F(AdaptiveRanges, ASlowLastRangeIsRacedAndEachByteWrittenOnce) {
    // The range from byte 0 at 64 KiB/s would take three seconds; the four
    // others end at once, and it is too short to split.
    const struct {
        bool adaptive;
        bool raced;
    } cases[] = {{true, true}, {false, false}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "race" + std::to_string(n++);
        SCOPED_TRACE(id + (c.adaptive ? " on" : " off"));
        trace_.Clear();
        const std::string path = dir_.Path(id);
        TaskPtr task = Task(RaceUrl(id, 65536, 0), path, 5, c.adaptive);
        CURLDownloadInfo info = Run(task.get());
        EXPECT_EQ(info.status, 1);
        EXPECT_EQ(info.downloaded, kMiB);
        ExpectExact(path, kMiB);
        const std::vector<Asked> gets = GetsOf(id, kMiB);
        EXPECT_EQ(RaceAsked(gets), c.raced);
        EXPECT_EQ(trace_.Count("同时在另一个连接上下载"), c.raced ? 1u : 0u);
        EXPECT_EQ(EachByteAskedOnce(gets, kMiB, c.raced ? kRaceBound : 0), "");
        const Coverage asked = CoverageOf(AskedSpans(gets));
        EXPECT_LE(asked.most, c.raced ? 2 : 1) << "a raced byte is asked for twice at most";
        EXPECT_LE(asked.twice, c.raced ? kRangeLength : 0);
        const Asked* slow = FromByteZero(gets);
        ASSERT_NE(slow, nullptr);
        if (c.raced) {
            // The racer's copy came first: the slow answer was ended there.
            EXPECT_FALSE(slow->whole);
            EXPECT_LT(slow->sent, kRangeLength / 2);
            EXPECT_EQ(trace_.Count("由另一个连接先下载完成"), 1u);
        } else {
            EXPECT_EQ(gets.size(), 5u);
            EXPECT_TRUE(slow->whole);
        }
        EXPECT_FALSE(ReadFile(path + ".dravok")) << "a finished run keeps no state";
    }
}

TEST_F(AdaptiveRanges, RangesThatEndTogetherAtOnePaceAreNotRaced) {
    // Five ranges at 256 KiB/s each: when the first ends the others have
    // moments to go, which a second copy at the same pace would bring later.
    const std::string id = "race-none";
    const std::string path = dir_.Path(id);
    TaskPtr task = Task(RaceUrl(id, 262144, 262144), path, 5);
    CURLDownloadInfo info = Run(task.get());
    EXPECT_EQ(info.status, 1);
    ExpectExact(path, kMiB);
    const std::vector<Asked> gets = GetsOf(id, kMiB);
    EXPECT_EQ(gets.size(), 5u);
    EXPECT_EQ(EachByteAskedOnce(gets, kMiB, 0), "");
    EXPECT_EQ(trace_.Count("同时在另一个连接上下载"), 0u);
}

TEST_F(AdaptiveRanges, ARacerThatComesSecondIsDroppedAndTheSlowAnswerIsKept) {
    // As in the race above, but the racer's answer waits at a gate that never
    // opens: the slow range ends first, the racer is ended, and nothing of it
    // reaches the file.
    const std::string id = "race-lost";
    const std::string path = dir_.Path(id);
    const std::string url = RaceUrl(id, 65536, 0) + "&gate=" + id + "&gate_within=1-" +
                            std::to_string(kRangeLength - 1);
    TaskPtr task = Task(url, path, 5);
    CURLDownloadInfo info = Run(task.get());
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.downloaded, kMiB);
    ExpectExact(path, kMiB);
    const std::vector<Asked> gets = GetsOf(id, kMiB);
    EXPECT_TRUE(RaceAsked(gets));
    EXPECT_EQ(trace_.Count("同时在另一个连接上下载"), 1u);
    EXPECT_EQ(trace_.Count("在另一个连接上的下载已结束，未使用"), 1u);
    EXPECT_EQ(trace_.Count("由另一个连接先下载完成"), 0u);
    EXPECT_EQ(EachByteAskedOnce(gets, kMiB, kRaceBound), "");
    const Asked* slow = FromByteZero(gets);
    ASSERT_NE(slow, nullptr);
    EXPECT_TRUE(slow->whole) << "the raced range's own answer was ended";
    EXPECT_FALSE(ReadFile(path + ".dravok")) << "a finished run keeps no state";
}

// Waits until the server's log shows the racer's request.
bool RaceStarted(const std::string& id) {
    return WaitFor([&] { return RaceAsked(GetsOf(id, kMiB)); }, std::chrono::seconds(30));
}

// The state claims no byte the file does not hold, nor more than the file.
void ExpectStateTruthful(const std::string& path, const std::vector<StateLine>& state) {
    auto data = ReadFile(path);
    ASSERT_TRUE(data);
    std::int64_t next = 0;
    for (const StateLine& r : state) {
        EXPECT_EQ(r.first, next) << "the ranges cover the file in order";
        next = r.last + 1;
        if (r.written == 0) continue;
        ASSERT_GE(static_cast<std::int64_t>(data->size()), r.first + r.written);
        EXPECT_EQ(PatternMismatch(r.first, data->substr(static_cast<std::size_t>(r.first),
                                                        static_cast<std::size_t>(r.written))),
                  std::string::npos)
            << r.first;
    }
    EXPECT_EQ(next, kMiB);
}

TEST_F(AdaptiveRanges, AStopDuringARaceLeavesAStateTheResumeFinishesExactly) {
    // The others at 256 KiB/s end in under a second; the range from byte 0
    // at 16 KiB/s is then raced at 256 KiB/s, and stopped meanwhile.
    const std::string id = "race-stop";
    const std::string path = dir_.Path(id);
    TaskPtr task = Task(RaceUrl(id, 16384, 262144), path, 5, true, /*keep=*/true);
    const std::size_t mark = ProgressRecord::Shared().Mark();
    ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
    ASSERT_TRUE(RaceStarted(id));
    CURLDownload_Stop(task.get());
    ASSERT_TRUE(ProgressRecord::Shared().WaitForOutcome(task.get(), mark));
    EXPECT_EQ(InfoOf(task.get()).status, 3);
    int version = 0;
    const std::vector<StateLine> state = StateRanges(path, &version);
    EXPECT_EQ(version, 3);
    ASSERT_GE(state.size(), 5u);
    ExpectStateTruthful(path, state);
    TaskPtr again = Task(RaceUrl(id + "-again", 262144, 262144), path, 5, true, true);
    ResumeExactly(path, kMiB, id + "-again", again.get(), state);
}

#ifndef _WIN32
TEST_F(AdaptiveRanges, AKillDuringARaceLeavesAStateTheResumeFinishesExactly) {
    const std::string id = "race-kill";
    const std::string path = dir_.Path(id);
    const std::string url = RaceUrl(id, 16384, 262144);
    const KilledHost host = KillHostWhen(url, path, "5", [&] { return RaceStarted(id); });
    ASSERT_TRUE(host.reached);
    ASSERT_TRUE(host.signalled);
    const std::vector<StateLine> state = StateRanges(path);
    ASSERT_GE(state.size(), 5u);
    ExpectStateTruthful(path, state);
    TaskPtr again = Task(RaceUrl(id + "-again", 262144, 262144), path, 5, true, true);
    ResumeExactly(path, kMiB, id + "-again", again.get(), state);
}
#endif

// FNV-1a 64 of bytes, as the state writes it: 16 hex digits.
std::string Fnv1aHex(const std::string& bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return hex;
}

// A target and its kept state (of `format`, for `url`, validator "v1") as a
// run leaves `count` ranges of `piece` bytes each: the first `held` bytes of
// each in the file (at least the 4 KiB check block, which the state names),
// the rest zeros.
void WriteKeptRanges(const std::string& path, int format, const std::string& url, int count,
                     std::int64_t piece, std::int64_t held) {
    const std::int64_t size = count * piece;
    std::string file(static_cast<std::size_t>(size), '\0');
    std::string text = "DRAVOK-STATE " + std::to_string(format) + "\nurl " + url + "\ntotal " +
                       std::to_string(size) + "\netag \"v1\"\nlast-modified \nkept 1\n";
    for (int i = 0; i < count; ++i) {
        const std::int64_t first = i * piece;
        file.replace(static_cast<std::size_t>(first), static_cast<std::size_t>(held),
                     PatternBody(first, static_cast<std::size_t>(held)));
        text += "range " + std::to_string(first) + " " + std::to_string(first + piece - 1) + " " +
                std::to_string(held) + " " + Fnv1aHex(PatternBody(first, 4096)) + "\n";
    }
    WriteFile(path, file);
    WriteFile(path + ".dravok", text + "end " + Fnv1aHex(text) + "\n");
}

TEST_F(AdaptiveRanges, AStateOfFormatTwoStillResumes) {
    // Five ranges as a run of the last format left them: the first 5000
    // bytes of each in the file, with their check blocks.
    const std::int64_t size = 5 * 100000;
    const std::string path = dir_.Path("old.bin");
    WriteKeptRanges(path, 2, Url("/r/o"), 5, 100000, 5000);

    const std::string id = "split-old";
    TaskPtr task =
        Task(Url("/r/o?id=" + id + "&size=500000&ranges=1&h=ETag:%22v1%22"), path, 5, true, true);
    CURLDownload_SetUseBreakpoint(task.get(), 1);
    CURLDownloadInfo info = Run(task.get());
    EXPECT_EQ(info.status, 1);
    ExpectExact(path, size);
    std::multiset<std::int64_t> starts;
    for (const Asked& a : GetsOf(id, size)) starts.insert(a.first);
    EXPECT_EQ(starts, (std::multiset<std::int64_t>{5000, 105000, 205000, 305000, 405000}));
}

TEST_F(AdaptiveRanges, SplitsNeverGiveTheStateMoreRangesThanItCanHold) {
    // A kept state of 999 ranges, the most but one that a state holds: 998 whole ones of
    // 1 KiB, as a long split run can leave them, and a last one of 4 MiB, none of it there,
    // at a pace at which free connections split it. Whole ranges have no record in the run,
    // yet each is a line of the state: a state of more than 1000 could not be read again,
    // and a stop or a kill would lose every kept byte.
    constexpr int kWhole = 998;
    constexpr std::int64_t kPiece = 1024;
    const std::int64_t head = kWhole * kPiece;
    const std::int64_t size = head + 4 * kMiB;
    const std::string path = dir_.Path("many.bin");
    WriteFile(path, PatternBody(0, static_cast<std::size_t>(head)));
    std::string text = "DRAVOK-STATE 3\nurl " + Url("/r/many") + "\ntotal " + std::to_string(size) +
                       "\netag \"v1\"\nlast-modified \nkept 1\n";
    for (int i = 0; i < kWhole; ++i) {
        const std::int64_t first = i * kPiece;
        text += "range " + std::to_string(first) + " " + std::to_string(first + kPiece - 1) + " " +
                std::to_string(kPiece) + " " +
                Fnv1aHex(PatternBody(first, static_cast<std::size_t>(kPiece))) + "\n";
    }
    text += "range " + std::to_string(head) + " " + std::to_string(size - 1) + " 0 -\n";
    WriteFile(path + ".dravok", text + "end " + Fnv1aHex(text) + "\n");

    const std::string id = "many-ranges";
    TaskPtr task = Task(Url("/r/many?id=" + id + "&size=" + std::to_string(size) +
                            "&ranges=1&h=ETag:%22v1%22&rate=524288"),
                        path, 5, true, /*keep=*/true);
    CURLDownload_SetUseBreakpoint(task.get(), 1);
    const std::size_t mark = ProgressRecord::Shared().Mark();
    ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
    // Every state the run writes, looked at until its end.
    std::size_t most = 0;
    WaitFor(
        [&] {
            most = std::max(most, StateRanges(path).size());
            return ProgressRecord::Shared().WaitForOutcome(task.get(), mark,
                                                           std::chrono::milliseconds(0));
        },
        std::chrono::seconds(60), std::chrono::milliseconds(2));
    ASSERT_TRUE(ProgressRecord::Shared().WaitForOutcome(task.get(), mark));
    EXPECT_EQ(InfoOf(task.get()).status, 1);
    ExpectExact(path, size);
    EXPECT_GE(most, 1000u) << "the last range was split";
    EXPECT_LE(most, 1000u) << "a state of more ranges than a state can hold";
    CURLDownloadRunInfo run{};
    ASSERT_EQ(CURLDownload_GetRunInfo(task.get(), &run), 1);
    EXPECT_EQ(run.keptBytes, head);
    for (const Asked& a : GetsOf(id, size)) EXPECT_GE(a.first, head) << "a kept byte asked again";
}

// ---- Small files -----------------------------------------------------------------

// The requests of a run as the server logged them: method and Range ("HEAD", "GET bytes=0-").
std::vector<std::string> RequestsOf(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& entry : TestServer::Shared().Log(id)) {
        std::string line = entry["method"];
        for (const auto& h : entry["headers"]) {
            if (h[0] == "Range") line.append(1, ' ').append(h[1].get<std::string>());
        }
        out.push_back(line);
    }
    return out;
}

TEST_F(AdaptiveRanges, AFileUnderOneMiBGoesInOneRangeOnTheControllersThread) {
    // With the switch on, the first request is a GET of the whole file in the probe's place;
    // under 1 MiB it goes on as the one range, so the download is that one request.
    const std::string split = "GET bytes=0-";  // ended at its headers when the file splits
    const std::vector<std::string> fiveOf1MiB = {
        "GET bytes=0-209714", "GET bytes=209715-419429", "GET bytes=419430-629144",
        "GET bytes=629145-838859", "GET bytes=838860-1048575"};
    std::vector<std::string> onOf1MiB = {split};
    onOf1MiB.insert(onOf1MiB.end(), fiveOf1MiB.begin(), fiveOf1MiB.end());
    std::vector<std::string> offOf1MiB = {"HEAD"};
    offOf1MiB.insert(offOf1MiB.end(), fiveOf1MiB.begin(), fiveOf1MiB.end());
    const struct {
        std::int64_t size;
        bool adaptive;
        std::vector<std::string> requests;  // in the order the server saw them
        bool ownWorkers;                    // the ranges ran on worker threads of their own
    } cases[] = {
        {16 * 1024, true, {"GET bytes=0-"}, false},
        {kMiB - 1, true, {"GET bytes=0-"}, false},
        {kMiB, true, onOf1MiB, true},
        {16 * 1024, false, {}, true},
        {kMiB - 1, false, {}, true},
        {kMiB, false, offOf1MiB, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "small" + std::to_string(n++);
        SCOPED_TRACE(id + ": " + std::to_string(c.size) + (c.adaptive ? " on" : " off"));
        trace_.Clear();
        g_controllerThread.store(0);
        const std::string path = dir_.Path(id);
        TaskPtr task = Task(Url("/r/f?id=" + id + "&size=" + std::to_string(c.size) + "&ranges=1"),
                            path, 5, c.adaptive);
        CURLDownloadInfo info = Run(task.get());
        EXPECT_EQ(info.status, 1);
        ExpectExact(path, c.size);
        task.reset();
        std::vector<std::string> requests = RequestsOf(id);
        if (c.requests.empty()) {
            // Off: the HEAD probe, then five ranges of the fixed division.
            ASSERT_EQ(requests.size(), 6u);
            EXPECT_EQ(requests[0], "HEAD");
        } else {
            // The ranges in the order their threads asked.
            ASSERT_FALSE(requests.empty());
            std::sort(requests.begin() + 1, requests.end());
            EXPECT_EQ(requests, c.requests);
        }
        const std::size_t ranges = GetsOf(id, c.size).size();
        const std::set<int> workers = WorkerThreads();
        ASSERT_FALSE(workers.empty());
        if (c.ownWorkers) {
            EXPECT_EQ(ranges, 5u);
            // Beside the controller's, which made the first request when there was one.
            std::set<int> own = workers;
            own.erase(g_controllerThread.load());
            EXPECT_EQ(own.size(), 5u);
        } else {
            EXPECT_EQ(ranges, 1u);
            EXPECT_EQ(workers, std::set<int>{g_controllerThread.load()})
                << "no worker thread beside the controller";
            EXPECT_EQ(trace_.Count("首个请求继续下载，作为唯一的下载范围"), 1u);
        }
    }
}

// What a run's first request learns, and how the run goes on from it: the requests the server
// saw, the file, and the run's records, with the switch on; an error status gives the same
// records as the HEAD probe and the size query give with the switch off.
TEST_F(AdaptiveRanges, TheFirstRequestIsAGetThatCanBeTheWholeDownload) {
    constexpr std::int64_t big = 3 * kMiB;
    const std::string bigText = std::to_string(big);
    const struct {
        const char* name;
        std::string query;
        int threads;
        std::int64_t kept;  // > 0: the resume flag on and a target holding these bytes
        std::vector<std::string> requests;
        int status;
        std::int64_t size;  // of the finished file; 0: no file is left
        std::int32_t serverRanges;
    } cases[] = {
        {"one connection, a large file",
         "size=" + bigText + "&ranges=1",
         1,
         0,
         {"GET bytes=0-"},
         1,
         big,
         DRAVOK_RANGES_TAKEN},
        {"a server without ranges",
         "size=" + bigText,
         5,
         0,
         {"GET bytes=0-"},
         1,
         big,
         DRAVOK_RANGES_NONE},
        // It claims ranges, but its 200 to the first request shows it serves none: one range.
        {"a server that answers ranges with the whole file",
         "size=" + bigText + "&ranges=whole",
         5,
         0,
         {"GET bytes=0-"},
         1,
         big,
         DRAVOK_RANGES_NONE},
        {"not found",
         "size=1000&ranges=1&status=404",
         5,
         0,
         {"GET bytes=0-"},
         2,
         0,
         DRAVOK_RANGES_UNKNOWN},
        {"a server error",
         "size=1000&ranges=1&status=500",
         5,
         0,
         {"GET bytes=0-"},
         2,
         0,
         DRAVOK_RANGES_UNKNOWN},
        // A 416 to bytes=0- tells of a file without a byte 0: the HEAD probe and the size
        // query then decide, with the same records as without the first request.
        {"an empty file",
         "size=0&ranges=1",
         5,
         0,
         {"GET bytes=0-", "HEAD", "GET"},
         2,
         0,
         DRAVOK_RANGES_TAKEN},
        {"a redirect followed",
         "size=16384&ranges=1&redirect=1",
         5,
         0,
         {"GET bytes=0-", "GET bytes=0-"},
         1,
         16384,
         DRAVOK_RANGES_TAKEN},
        {"a target holding bytes, resumed: the HEAD probe",
         "size=16384&ranges=1&h=ETag:%22v1%22",
         1,
         1000,
         {"HEAD", "GET bytes=1000-16383"},
         1,
         16384,
         DRAVOK_RANGES_TAKEN},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "first" + std::to_string(n++);
        const std::string path = dir_.Path(id);
        if (c.kept > 0) WriteFile(path, PatternBody(0, static_cast<std::size_t>(c.kept)));
        trace_.Clear();
        TaskPtr task = Task(Url("/r/f?id=" + id + "&" + c.query), path, c.threads);
        if (c.kept > 0) CURLDownload_SetUseBreakpoint(task.get(), 1);
        CURLDownloadInfo info = Run(task.get());
        EXPECT_EQ(info.status, c.status);
        if (c.size > 0) {
            ExpectExact(path, c.size);
        } else {
            EXPECT_FALSE(ReadFile(path)) << "a run that failed before any byte leaves no file";
        }
        EXPECT_FALSE(ReadFile(path + ".dravok"));
        EXPECT_EQ(RequestsOf(id), c.requests);
        CURLDownloadRunInfo run{};
        ASSERT_EQ(CURLDownload_GetRunInfo(task.get(), &run), 1);
        EXPECT_EQ(run.serverRanges, c.serverRanges);
        int length = 0;
        char* headers = CURLDownload_GetProbeHeaders(task.get(), &length);
        if (c.status == 1) {
            // The headers of the answer that stood for the probe's, a redirect's block too.
            ASSERT_NE(headers, nullptr);
            const std::string text(headers, static_cast<std::size_t>(length));
            EXPECT_EQ(text.rfind("HTTP/1.1 ", 0), 0u) << text;
            if (c.query.find("redirect=") != std::string::npos) {
                EXPECT_NE(text.find("HTTP/1.1 302"), std::string::npos) << text;
            }
        }
        CURL_FreeBuffer(headers);
        if (c.status != 2 || c.size != 0) continue;

        // The same resource with the switch off: the same outcome records.
        CURLOutcome on{};
        ASSERT_EQ(CURLDownload_GetOutcome(task.get(), &on), 1);
        const std::string offId = id + "-off";
        TaskPtr off = Task(Url("/r/f?id=" + offId + "&" + c.query), dir_.Path(offId), c.threads,
                           /*adaptive=*/false);
        EXPECT_EQ(Run(off.get()).status, 2);
        CURLOutcome was{};
        ASSERT_EQ(CURLDownload_GetOutcome(off.get(), &was), 1);
        EXPECT_EQ(on.reason, was.reason);
        EXPECT_EQ(on.curlCode, was.curlCode);
        EXPECT_EQ(on.httpStatus, was.httpStatus);
        EXPECT_STREQ(on.text, was.text);
        EXPECT_EQ(RequestsOf(offId).front(), "HEAD");
    }
}

TEST_F(AdaptiveRanges, TheRunBeginsAtTheFirstAnswersHeadersBeforeItsBody) {
    // The answer's headers come, its body waits: the run has begun from them (its first
    // report), and the same transfer then brings the file.
    const std::string id = "first-headers";
    const std::string path = dir_.Path(id);
    TaskPtr task =
        Task(Url("/r/f?id=" + id + "&size=16384&ranges=1&hold_at=0&hold_gate=" + id), path, 5);
    const std::size_t mark = ProgressRecord::Shared().Mark();
    ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
    EXPECT_TRUE(ProgressRecord::Shared().WaitForCalls(task.get(), 1, mark));
    EXPECT_EQ(InfoOf(task.get()).total, 16384) << "the size, from the headers alone";
    EXPECT_EQ(InfoOf(task.get()).downloaded, 0);
    TestServer::Shared().OpenGate(id);
    ASSERT_TRUE(ProgressRecord::Shared().WaitForOutcome(task.get(), mark));
    EXPECT_EQ(InfoOf(task.get()).status, 1);
    ExpectExact(path, 16384);
    EXPECT_EQ(RequestsOf(id), std::vector<std::string>{"GET bytes=0-"});
}

TEST_F(AdaptiveRanges, NoRangeRunsWhileTheFirstRequestStandsForTheProbe) {
    // A file to be split: its first request is answered only once the gate opens. Until then
    // the host is told of no range running, as during a HEAD probe, and no range is traced.
    const std::int64_t size = 3 * kMiB;
    const std::string id = "first-no-range";
    const std::string path = dir_.Path(id);
    trace_.Clear();
    TaskPtr task = Task(
        Url("/r/f?id=" + id + "&size=" + std::to_string(size) + "&ranges=1&gate=" + id), path, 5);
    const std::size_t mark = ProgressRecord::Shared().Mark();
    ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
    ASSERT_TRUE(WaitForRequest(TestServer::Shared(), id, "GET"));
    CURLDownloadRunInfo run{};
    ASSERT_EQ(CURLDownload_GetRunInfo(task.get(), &run), 1);
    EXPECT_EQ(run.rangesRunning, 0);
    EXPECT_EQ(trace_.Count("进入子线程 ID="), 0u);
    TestServer::Shared().OpenGate(id);
    ASSERT_TRUE(ProgressRecord::Shared().WaitForOutcome(task.get(), mark));
    EXPECT_EQ(InfoOf(task.get()).status, 1);
    ExpectExact(path, size);
    // The five ranges, each traced as it began and ended; the first request as neither.
    EXPECT_EQ(GetsOf(id, size).size(), 5u);
    EXPECT_EQ(trace_.Count("进入子线程 ID="), 5u);
    EXPECT_EQ(trace_.Count("子线程的下载范围："), 5u);
}

TEST_F(AdaptiveRanges, ATargetHeldByAnotherRunIsFoundBeforeAnyRequest) {
    // The holder (the switch off) has claimed the target and written its state; its ranges
    // wait at the gate. A run with the switch on for the same file asks the server nothing.
    const std::int64_t size = 3 * kMiB;
    const std::string path = dir_.Path("held.bin");
    const std::string gate = "held-holder";
    TaskPtr holder = Task(
        Url("/r/held.bin?id=" + gate + "&size=" + std::to_string(size) + "&ranges=1&gate=" + gate),
        path, 5, /*adaptive=*/false, /*keep=*/true);
    const std::size_t mark = ProgressRecord::Shared().Mark();
    ASSERT_EQ(CURLDownload_StartDownloadMTR(holder.get()), 1);
    ASSERT_TRUE(ProgressRecord::Shared().WaitForCalls(holder.get(), 1, mark));
    const auto state = ReadFile(path + ".dravok");
    ASSERT_TRUE(state.has_value());

    const struct {
        const char* name;
        std::int64_t size;
    } cases[] = {
        {"a small file", 1000},
        {"a file to be split", size},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "held-second" + std::to_string(n++);
        TaskPtr second =
            Task(Url("/r/other.bin?id=" + id + "&size=" + std::to_string(c.size) + "&ranges=1"),
                 path, 5);
        EXPECT_EQ(Run(second.get()).status, 2);
        CURLOutcome out{};
        ASSERT_EQ(CURLDownload_GetOutcome(second.get(), &out), 1);
        EXPECT_EQ(out.reason, DRAVOK_REASON_TARGET_HELD);
        EXPECT_EQ(RequestsOf(id), std::vector<std::string>{}) << "nothing asked of the server";
        EXPECT_TRUE(ReadFile(path + ".dravok") == state) << "the holder's state as it was";
    }

    TestServer::Shared().OpenGate(gate);
    ASSERT_TRUE(ProgressRecord::Shared().WaitForOutcome(holder.get(), mark));
    EXPECT_EQ(InfoOf(holder.get()).status, 1);
    ExpectExact(path, size);
}

TEST_F(AdaptiveRanges, AServerThatNeverAnswersIsLeftToTheProbeAfterTheProbesTime) {
    // It takes every connection and never answers. The first request waits for an answer as
    // long as the probe would (5 s), not until a range's stall limit (60 s) ends it; the HEAD
    // probe and the size query then fail as they do without the switch (about 25 s).
    dravok::test::SilentListener silent(dravok::test::SilentListener::kAcceptAndHold);
    const std::string path = dir_.Path("silent.bin");
    trace_.Clear();
    TaskPtr task = Task("http://127.0.0.1:" + std::to_string(silent.Port()) + "/x", path, 5);
    const std::size_t mark = ProgressRecord::Shared().Mark();
    ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
    ASSERT_TRUE(ProgressRecord::Shared().WaitForOutcome(task.get(), mark, std::chrono::seconds(50)))
        << "the first request waited out the stall limit";
    EXPECT_EQ(InfoOf(task.get()).status, 2);
    EXPECT_EQ(trace_.Count("首个请求的回应（HTTP 状态码 0）不能代替探测，改为探测"), 1u);
    EXPECT_EQ(trace_.Count("进入获取重定向"), 1u) << "the HEAD probe after it";
    EXPECT_FALSE(ReadFile(path));
}

TEST_F(AdaptiveRanges, AStopDuringTheFirstRequestLeavesNothing) {
    // The first request's answer waits until the stop was made.
    const std::string path = dir_.Path("first-stop");
    TaskPtr task = Task(Url("/r/f?id=first-stop&size=16384&ranges=1&gate=first-stop"), path, 5);
    const std::size_t mark = ProgressRecord::Shared().Mark();
    ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
    ASSERT_TRUE(WaitForRequest(TestServer::Shared(), "first-stop", "GET"));
    CURLDownload_Stop(task.get());
    TestServer::Shared().OpenGate("first-stop");
    ASSERT_TRUE(ProgressRecord::Shared().WaitForOutcome(task.get(), mark));
    EXPECT_EQ(InfoOf(task.get()).status, 3);
    EXPECT_FALSE(ReadFile(path));
    EXPECT_FALSE(ReadFile(path + ".dravok"));
    EXPECT_EQ(RequestsOf("first-stop"), std::vector<std::string>{"GET bytes=0-"});
}

TEST_F(AdaptiveRanges, AStopReachesTheOneRangeOnTheControllersThread) {
    const std::string path = dir_.Path("inline-stop");
    TaskPtr task = Task(Url("/r/f?size=100000&ranges=1&after=1000&then=stall"), path, 5);
    const std::size_t mark = ProgressRecord::Shared().Mark();
    ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
    ASSERT_TRUE(WaitFor([&] { return InfoOf(task.get()).downloaded >= 1000; }));
    CURLDownload_Stop(task.get());
    ASSERT_TRUE(ProgressRecord::Shared().WaitForOutcome(task.get(), mark));
    EXPECT_EQ(InfoOf(task.get()).status, 3);
    EXPECT_TRUE(ReadFile(path) == PatternBody(0, 1000));
}

#ifndef _WIN32
// A small file's one range keeps a state from before its first byte: a kill
// leaves a file shorter than the resource and a state with the validator its
// bytes came under, so the next run continues it while the resource is the
// same and starts again once it changed (a length alone could not tell).
TEST_F(AdaptiveRanges, AKilledSmallRunLeavesAShortFileThatTheNextRunMakesExact) {
    constexpr std::int64_t size = 100000;
    const struct {
        const char* threads;
        const char* etagAfter;  // the resource's ETag when the next run comes
        bool changed;
    } cases[] = {{"5", "v1", false}, {"1", "v1", false}, {"5", "v2", true}, {"1", "v2", true}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "small-kill" + std::to_string(n++);
        SCOPED_TRACE(id + ": " + c.threads + " threads, then ETag " + c.etagAfter);
        const std::string path = dir_.Path(id);
        const std::string url = Url("/r/f?id=" + id + "&size=" + std::to_string(size) +
                                    "&ranges=1&h=ETag:%22v1%22&after=1000&then=stall");
        const KilledHost host = KillHostWhen(url, path, c.threads, [&] {
            return WaitFor([&] {
                auto data = ReadFile(path);
                return data && data->size() >= 1000;
            });
        });
        ASSERT_TRUE(host.reached);
        ASSERT_TRUE(host.signalled);
        EXPECT_TRUE(ReadFile(path + ".dravok").has_value()) << "no state for the kept bytes";
        auto data = ReadFile(path);
        ASSERT_TRUE(data);
        ASSERT_EQ(data->size(), 1000u) << "the length grows only with the bytes";
        EXPECT_EQ(PatternMismatch(0, *data), std::string::npos);

        const std::string againId = id + "-again";
        TaskPtr again = Task(Url("/r/f?id=" + againId + "&size=" + std::to_string(size) +
                                 "&ranges=1&h=ETag:%22" + c.etagAfter + "%22"),
                             path, std::stoi(c.threads), true, true);
        CURLDownload_SetUseBreakpoint(again.get(), 1);
        CURLDownloadInfo info = Run(again.get());
        EXPECT_EQ(info.status, 1);
        ExpectExact(path, size);
        EXPECT_FALSE(ReadFile(path + ".dravok").has_value());
        const std::vector<Asked> gets = GetsOf(againId, size);
        ASSERT_EQ(gets.size(), 1u);
        if (c.changed) {
            EXPECT_EQ(gets[0].first, 0) << "bytes of the old resource were kept";
        } else {
            // What the state vouches for: nothing before its first pass, the 1000 bytes after.
            EXPECT_TRUE(gets[0].first == 0 || gets[0].first == 1000) << gets[0].first;
        }
    }
}

// The GET of the requests tagged id has handed `sent` body bytes to its
// socket, and the client has read them all (none wait in a socket queue).
bool ReadByTheClient(const std::string& id, std::int64_t sent) {
    const bool handed = WaitFor([&] {
        for (const auto& entry : TestServer::Shared().Log(id)) {
            if (entry["method"] == "GET" && entry["body_sent"] == sent) return true;
        }
        return false;
    });
    return handed &&
           WaitFor([] { return dravok::test::UnreadFrom(TestServer::Shared().Port()) == 0; });
}

// Until its first report, a small file's one range holds the bytes it read:
// a kill then leaves the file as the claim made it, empty, and no state. The
// next run, resume on, takes the whole file from byte 0, the same resource
// or a changed one (nothing is there to join to it).
TEST_F(AdaptiveRanges, AKillWhileASmallFilesBytesAreHeldLeavesAnEmptyFileAndNoState) {
    constexpr std::int64_t size = 100000;
    const struct {
        const char* threads;
        const char* etagAfter;
    } cases[] = {{"5", "v1"}, {"1", "v1"}, {"5", "v2"}, {"1", "v2"}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "held-kill" + std::to_string(n++);
        SCOPED_TRACE(id + ": " + c.threads + " threads, then ETag " + c.etagAfter);
        const std::string path = dir_.Path(id);
        const std::string url = Url("/r/f?id=" + id + "&size=" + std::to_string(size) +
                                    "&ranges=1&h=ETag:%22v1%22&after=1000&then=stall");
        const KilledHost host =
            KillHostWhen(url, path, c.threads, [&] { return ReadByTheClient(id, 1000); });
        ASSERT_TRUE(host.reached);
        ASSERT_TRUE(host.signalled);
        // Killed while the bytes were held (the usual case: the run's first
        // report, a second after its start, ends the hold), the file is empty
        // and no state is there; a host that a busy machine let live past
        // that report must have written the state before the bytes. Either
        // way no byte is in the file without a state.
        auto data = ReadFile(path);
        if (!ReadFile(path + ".dravok").has_value()) {
            EXPECT_TRUE(!data || data->empty()) << "bytes reached the file before a state did";
        } else {
            ASSERT_TRUE(data);
            EXPECT_EQ(PatternMismatch(0, *data), std::string::npos);
        }

        const std::string againId = id + "-again";
        TaskPtr again = Task(Url("/r/f?id=" + againId + "&size=" + std::to_string(size) +
                                 "&ranges=1&h=ETag:%22" + c.etagAfter + "%22"),
                             path, std::stoi(c.threads), true, true);
        CURLDownload_SetUseBreakpoint(again.get(), 1);
        CURLDownloadInfo info = Run(again.get());
        EXPECT_EQ(info.status, 1);
        ExpectExact(path, size);
        EXPECT_FALSE(ReadFile(path + ".dravok").has_value());
        const std::vector<Asked> gets = GetsOf(againId, size);
        ASSERT_EQ(gets.size(), 1u);
        EXPECT_EQ(gets[0].first, 0);
    }
}

// A stop while the bytes are held writes the state first and then the
// bytes: the next run continues from them.
TEST_F(AdaptiveRanges, AStopWhileASmallFilesBytesAreHeldKeepsThemWithAState) {
    constexpr std::int64_t size = 100000;
    // Past the first check block, which a state needs whole to vouch for bytes.
    constexpr std::int64_t kept = 5000;
    const std::string id = "held-stop";
    const std::string path = dir_.Path(id);
    TaskPtr task = Task(Url("/r/f?id=" + id + "&size=" + std::to_string(size) +
                            "&ranges=1&h=ETag:%22v1%22&after=5000&then=stall"),
                        path, 5, true, true);
    const std::size_t mark = ProgressRecord::Shared().Mark();
    ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
    ASSERT_TRUE(ReadByTheClient(id, kept));
    CURLDownload_Stop(task.get());
    ASSERT_TRUE(ProgressRecord::Shared().WaitForOutcome(task.get(), mark));
    EXPECT_EQ(InfoOf(task.get()).status, 3);
    EXPECT_EQ(InfoOf(task.get()).downloaded, kept);
    EXPECT_TRUE(ReadFile(path) == PatternBody(0, kept));
    const std::vector<StateLine> state = StateRanges(path);
    ASSERT_EQ(state.size(), 1u);
    EXPECT_EQ(state[0].written, kept);

    const std::string againId = id + "-again";
    TaskPtr again = Task(
        Url("/r/f?id=" + againId + "&size=" + std::to_string(size) + "&ranges=1&h=ETag:%22v1%22"),
        path, 5, true, true);
    CURLDownload_SetUseBreakpoint(again.get(), 1);
    EXPECT_EQ(Run(again.get()).status, 1);
    ExpectExact(path, size);
    const std::vector<Asked> gets = GetsOf(againId, size);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].first, kept) << "the bytes the stop kept were fetched again";
}

// The names made, moved in or removed in a folder, as inotify tells them.
class FolderWatch {
  public:
    explicit FolderWatch(const std::string& dir)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
          watch_(::inotify_add_watch(fd_, dir.c_str(),
                                     IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM)) {}
    ~FolderWatch() { ::close(fd_); }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;
    bool Ready() const { return fd_ >= 0 && watch_ >= 0; }
    // Every event queued so far, as "made NAME" or "gone NAME", in order.
    std::vector<std::string> Events() {
        std::vector<std::string> out;
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0) return out;
            for (ssize_t at = 0; at < got;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                const bool made = (e->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
                if (e->len > 0) out.push_back((made ? "made " : "gone ") + std::string(e->name));
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }

  private:
    int fd_;
    int watch_;
};

// A small file that arrives whole before it has bytes to report goes to the
// file in one write and never has a state: no state file (nor its temporary
// name) is made beside it, in any of the ways such a run starts, nor when
// its answer comes only after reports that had nothing to tell.
TEST_F(AdaptiveRanges, AWholeSmallRunWritesNoStateFile) {
    const struct {
        const char* name;
        std::int64_t size;
        int threads;
        bool resume;
        bool emptyFileBefore;  // an empty target is there already
        bool staleState;       // with a state of another version beside it
        bool lateAnswer;       // the GET's body comes after the run's second report
    } cases[] = {
        {"fresh, five threads", 16384, 5, false, false, false, false},
        {"fresh, one thread, resume on", 16384, 1, true, false, false, false},
        {"an empty target, resume on", 16384, 5, true, true, false, false},
        {"another version's state beside the target, resume on", 16384, 5, true, true, true, false},
        // In many blocks: its first must not be written on its own.
        {"the answer after two reports of nothing", 500000, 5, false, false, false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t size = c.size;
        const std::string id = "no-state" + std::to_string(n++);
        TempDir dir;
        const std::string name = "small.bin";
        const std::string path = dir.Path(name);
        if (c.emptyFileBefore) WriteFile(path, "");
        if (c.staleState) {
            TaskPtr old = Task(Url("/r/f?id=" + id + "-old&size=" + std::to_string(size) +
                                   "&ranges=1&h=ETag:%22v0%22&after=1000&then=close"),
                               path, c.threads, true, true);
            EXPECT_EQ(Run(old.get()).status, 2);
            ASSERT_TRUE(ReadFile(path + ".dravok").has_value()) << "no state to be replaced";
        }
        FolderWatch watch(dir.Dir());
        ASSERT_TRUE(watch.Ready());
        TaskPtr task = Task(
            Url("/r/f?id=" + id + "&size=" + std::to_string(size) + "&ranges=1&h=ETag:%22v1%22" +
                (c.lateAnswer ? "&hold_at=0&hold_gate=" + id : "")),
            path, c.threads, true, true);
        CURLDownload_SetUseBreakpoint(task.get(), c.resume ? 1 : 0);
        const std::size_t mark = ProgressRecord::Shared().Mark();
        ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
        if (c.lateAnswer) {
            // The report before the transfer, and the first one a second in.
            EXPECT_TRUE(ProgressRecord::Shared().WaitUntil([&](const auto& calls) {
                std::size_t reports = 0;
                for (std::size_t i = mark; i < calls.size(); ++i)
                    reports += calls[i].task == task.get() ? 1 : 0;
                return reports >= 2;
            }));
            TestServer::Shared().OpenGate(id);
        }
        ASSERT_TRUE(ProgressRecord::Shared().WaitForOutcome(task.get(), mark));
        EXPECT_EQ(InfoOf(task.get()).status, 1);
        ExpectExact(path, size);
        std::vector<std::string> expected;
        if (c.staleState) expected.push_back("gone " + name + ".dravok");
        if (!c.emptyFileBefore) expected.push_back("made " + name);
        EXPECT_EQ(watch.Events(), expected);
        EXPECT_EQ(GetsOf(id, size).size(), 1u);
    }
}
#endif

// ---- Connections at a time, If-Range from the start, failed racers ----------------

// The most GETs of id the server was answering at once: each from its arrival to its last
// byte handed to the socket, which comes before the client has it, so this is never more
// than the client had open.
int MostOpenAtOnce(const std::string& id) {
    std::vector<std::pair<std::int64_t, int>> edges;
    for (const auto& entry : TestServer::Shared().Log(id)) {
        if (entry["method"] != "GET") continue;
        const std::int64_t from = entry["t_ms"].get<std::int64_t>();
        std::int64_t to = from;
        for (const auto& sample : entry["sent_at"]) to = sample[0].get<std::int64_t>();
        edges.emplace_back(from, 1);
        edges.emplace_back(to, -1);
    }
    // An answer that ended in the millisecond the next one came is not open beside it.
    std::sort(edges.begin(), edges.end());
    int open = 0, most = 0;
    for (const auto& edge : edges) {
        open += edge.second;
        most = std::max(most, open);
    }
    return most;
}

TEST_F(AdaptiveRanges, AResumedSplitStateRunsNoMoreRangesAtOnceThanTheThreadCount) {
    // Eight ranges of 256 KiB as a split run leaves them, 5000 bytes of each in the file, at
    // 1 MiB/s a connection. With the switch on the thread count is connections at a time on a
    // resume too; without it every kept range gets a worker, five at most.
    constexpr int kRanges = 8;
    constexpr std::int64_t kPiece = 256 * 1024;
    constexpr std::int64_t kHeld = 5000;
    const std::int64_t size = kRanges * kPiece;
    const struct {
        bool adaptive;
        int threads;
        int most;  // open at once, at most
    } cases[] = {{true, 2, 2}, {true, 3, 3}, {true, 1, 1}, {false, 2, 5}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "resume-conn" + std::to_string(n++);
        SCOPED_TRACE(id);
        const std::string path = dir_.Path(id);
        WriteKeptRanges(path, 3, Url("/r/c"), kRanges, kPiece, kHeld);

        TaskPtr task = Task(Url("/r/c?id=" + id + "&size=" + std::to_string(size) +
                                "&ranges=1&h=ETag:%22v1%22&rate=1048576"),
                            path, c.threads, c.adaptive, /*keep=*/true);
        CURLDownload_SetUseBreakpoint(task.get(), 1);
        const CURLDownloadInfo info = Run(task.get());
        EXPECT_EQ(info.status, 1);
        ExpectExact(path, size);
        std::multiset<std::int64_t> starts;
        for (const Asked& a : GetsOf(id, size)) starts.insert(a.first);
        std::multiset<std::int64_t> kept;
        for (int i = 0; i < kRanges; ++i) kept.insert(i * kPiece + kHeld);
        EXPECT_EQ(starts, kept) << "each kept range continued once, and nothing else asked";
        const int most = MostOpenAtOnce(id);
        EXPECT_LE(most, c.most);
        if (!c.adaptive) {
            EXPECT_GT(most, c.threads) << "without the switch, as before";
        }
    }
}

// The If-Range lines of id's GETs but the run's first (the open-ended one from byte 0 that
// stands for the probe), in the order they came; "" for a GET without one.
std::vector<std::string> IfRangesOf(const std::string& id) {
    std::vector<std::string> out;
    bool first = true;
    for (const auto& entry : TestServer::Shared().Log(id)) {
        if (entry["method"] != "GET") continue;
        std::string range, ifRange;
        for (const auto& h : entry["headers"]) {
            if (h[0] == "Range") range = h[1];
            if (h[0] == "If-Range") ifRange = h[1];
        }
        if (std::exchange(first, false) && range == "bytes=0-") continue;
        out.push_back(ifRange);
    }
    return out;
}

TEST_F(AdaptiveRanges, AResourceReplacedBeforeTheFirstRangesFailsTheRunAsChanged) {
    // The first request finds the resource; the ranges past byte 0 then wait at a gate, and the
    // resource is replaced (other bytes, same length) before it opens. With the switch on,
    // the first ranges ask with the first answer's validator (a strong ETag, else
    // Last-Modified): the replaced resource answers with all of itself and another
    // validator, and the run fails as for a changed resource, keeping nothing. Without it, the
    // ranges would take the new version's bytes beside the range from byte 0's.
    const std::int64_t size = 2 * kMiB;
    const std::string etag = "&h=ETag:%22v1%22&ifrange_h=ETag:%22v2%22";
    const std::string weakEtag = "&h=ETag:W/%22w1%22&ifrange_h=ETag:W/%22w2%22";
    const std::string dated =
        "&h=Last-Modified:Wed,%2021%20Oct%202015%2007:28:00%20GMT"
        "&ifrange_h=Last-Modified:Thu,%2022%20Oct%202015%2007:28:00%20GMT";
    const struct {
        bool adaptive;
        std::string validators;
        std::string ifRange;  // what each range sends ("": none)
    } cases[] = {
        {true, etag, "\"v1\""},
        {true, dated, "Wed, 21 Oct 2015 07:28:00 GMT"},
        {true, weakEtag + dated, "Wed, 21 Oct 2015 07:28:00 GMT"},
        {false, etag, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "first-replaced" + std::to_string(n++);
        SCOPED_TRACE(id);
        const std::string path = dir_.Path(id);
        TaskPtr task = Task(Url("/r/f?id=" + id + "&size=" + std::to_string(size) +
                                "&ranges=changed" + c.validators + "&alt=" + id + "&gate=" + id +
                                "&gate_within=1-" + std::to_string(size)),
                            path, 5, c.adaptive);
        const std::size_t mark = ProgressRecord::Shared().Mark();
        ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
        // Every range asked (a run that failed at once may not ask them all).
        WaitFor([&] {
            return GetsOf(id, size).size() >= 5 ||
                   ProgressRecord::Shared().WaitForOutcome(task.get(), mark,
                                                           std::chrono::milliseconds(0));
        });
        TestServer::Shared().OpenGate(id);
        ASSERT_TRUE(ProgressRecord::Shared().WaitForOutcome(task.get(), mark));
        const std::vector<std::string> sent = IfRangesOf(id);
        ASSERT_FALSE(sent.empty());
        for (const std::string& line : sent) EXPECT_EQ(line, c.ifRange);
        if (!c.adaptive) continue;
        ExpectFailedAsChanged(task.get(), path);
    }
}

TEST_F(AdaptiveRanges, ARangeWhoseRacerFailedIsRacedAgain) {
    // As in the race above (the range from byte 0 at 64 KiB/s, three seconds), but the
    // first request past byte 0 inside that range, the racer's, is answered 503. The range
    // is then a range as any other again: a second racer brings its last bytes, where it
    // was left to run alone to its end.
    const std::string id = "race-failed";
    const std::string path = dir_.Path(id);
    TaskPtr task = Task(RaceUrl(id, 65536, 0) + "&fail_once=" + id + "&fail_within=1-" +
                            std::to_string(kRangeLength - 1),
                        path, 5);
    const CURLDownloadInfo info = Run(task.get());
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.downloaded, kMiB);
    ExpectExact(path, kMiB);
    const std::vector<Asked> gets = GetsOf(id, kMiB);
    const auto inside = std::count_if(gets.begin(), gets.end(), [](const Asked& a) {
        return a.first > 0 && a.first < kRangeLength;
    });
    EXPECT_EQ(inside, 2) << "one racer that failed, one that brought the bytes";
    EXPECT_EQ(trace_.Count("同时在另一个连接上下载"), 2u);
    EXPECT_EQ(trace_.Count("由另一个连接先下载完成"), 1u);
    EXPECT_EQ(EachByteAskedOnce(gets, kMiB, kRaceBound), "");
    const Coverage asked = CoverageOf(AskedSpans(gets));
    EXPECT_LE(asked.most, 3) << "the failed racer's bytes, asked once more";
    const Asked* slow = FromByteZero(gets);
    ASSERT_NE(slow, nullptr);
    EXPECT_FALSE(slow->whole) << "the second racer's copy came first";
    EXPECT_FALSE(ReadFile(path + ".dravok")) << "a finished run keeps no state";
}

}  // namespace

// Resumed segmented downloads through the interface: the state file beside
// the target, its validation against the server, If-Range, and the ranges a
// run keeps with keep-segments. nginx serves real ranges and validators; the
// project's test server misbehaves on request.
#include <gtest/gtest.h>

#include <sys/stat.h>
#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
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
#include "test_server.h"
#include "trace_capture.h"

namespace {

// Where a link points; empty when the name is no link (any more).
[[maybe_unused]] std::string LinkTarget(const std::string& path) {
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(path, ec);
    return ec ? std::string() : target.string();
}

using dravok::test::InfoOf;
using dravok::test::MakeTask;
using dravok::test::NginxServer;
using dravok::test::PatternBody;
using dravok::test::ProgressCall;
using dravok::test::ProgressRecord;
using dravok::test::ReadFile;
using dravok::test::TaskPtr;
using dravok::test::TempDir;
using dravok::test::TestServer;
using dravok::test::TraceCapture;
using dravok::test::WriteFile;

constexpr CURLDownloadCallback Record = &ProgressRecord::Callback;

// The state file's ranges and kept flag, read as a host would see them.
struct SeenState {
    bool present = false;
    bool kept = false;
    struct Range {
        std::int64_t first, last, written;
    };
    std::vector<Range> ranges;
    std::int64_t Kept() const {
        std::int64_t n = 0;
        for (const Range& r : ranges) n += r.written;
        return n;
    }
};

SeenState StateOf(const std::string& target) {
    SeenState s;
    auto text = ReadFile(target + ".dravok");
    if (!text) return s;
    s.present = true;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line == "kept 1") s.kept = true;
        if (line.rfind("range ", 0) == 0) {
            SeenState::Range r{};
            std::istringstream(line.substr(6)) >> r.first >> r.last >> r.written;
            s.ranges.push_back(r);
        }
    }
    return s;
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The Range and If-Range headers of the logged GETs, in arrival order.
struct Asked {
    std::string range, ifRange;
};
std::vector<Asked> GetsOf(const std::string& id) {
    std::vector<Asked> out;
    for (const auto& entry : TestServer::Shared().Log(id)) {
        if (entry["method"] != "GET") continue;
        Asked a;
        for (const auto& h : entry["headers"]) {
            if (h[0] == "Range") a.range = h[1];
            if (h[0] == "If-Range") a.ifRange = h[1];
        }
        out.push_back(a);
    }
    return out;
}

// Requested ranges of nginx's log ("GET 206 bytes=a-b"), from line `from` on.
std::vector<std::string> NginxRanges(const NginxServer& nginx, std::size_t from = 0) {
    std::vector<std::string> out;
    std::istringstream lines(nginx.AccessLog());
    std::string line;
    for (std::size_t n = 0; std::getline(lines, line); ++n) {
        if (n < from || line.rfind("GET ", 0) != 0) continue;
        std::size_t at = line.find("bytes=");
        out.push_back(at == std::string::npos ? "(none)" : line.substr(at + 6));
    }
    return out;
}

std::size_t NginxLines(const NginxServer& nginx) {
    std::string log = nginx.AccessLog();
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
}

class SegmentedResume : public dravok::test::LibraryTest {
  protected:
    // Starts a run and waits for its outcome; the outcome's record.
    ProgressCall Run(CURLDownload* task) {
        const std::size_t mark = ProgressRecord::Shared().Mark();
        EXPECT_EQ(CURLDownload_StartDownloadMTR(task), 1);
        EXPECT_TRUE(ProgressRecord::Shared().WaitForOutcome(task, mark)) << "the run did not end";
        return ProgressRecord::Shared().CallsOf(task, mark).back();
    }
    // Starts a run, stops it once a pass has seen at least `bytes`, and
    // waits for its outcome.
    ProgressCall RunAndStopAt(CURLDownload* task, std::int64_t bytes) {
        const std::size_t mark = ProgressRecord::Shared().Mark();
        EXPECT_EQ(CURLDownload_StartDownloadMTR(task), 1);
        EXPECT_TRUE(ProgressRecord::Shared().WaitUntil([&](const std::vector<ProgressCall>& calls) {
            for (std::size_t i = mark; i < calls.size(); ++i)
                if (calls[i].task == task && (calls[i].downloaded >= bytes || calls[i].status != 0))
                    return true;
            return false;
        }));
        CURLDownload_Stop(task);
        EXPECT_TRUE(ProgressRecord::Shared().WaitForOutcome(task, mark));
        return ProgressRecord::Shared().CallsOf(task, mark).back();
    }
    // The first pass of the run that began at mark.
    ProgressCall FirstPass(CURLDownload* task, std::size_t mark) {
        return ProgressRecord::Shared().CallsOf(task, mark).front();
    }
    // Waits until a pass of the run that began at mark saw `bytes` in the
    // file (or the run ended).
    bool WaitForBytes(CURLDownload* task, std::size_t mark, std::int64_t bytes) {
        return ProgressRecord::Shared().WaitUntil([&](const std::vector<ProgressCall>& calls) {
            for (std::size_t i = mark; i < calls.size(); ++i)
                if (calls[i].task == task && (calls[i].downloaded >= bytes || calls[i].status != 0))
                    return true;
            return false;
        });
    }

    TempDir dir_;
};

// ---- The state file's life ------------------------------------------------

TEST_F(SegmentedResume, StopLeavesThePrefixAndItsStateThenTheResumeContinuesIt) {
    // No validators from this server: URL and size alone identify the file.
    const std::string url =
        TestServer::Shared().Url("/r/s?id=prefix&size=1000000&ranges=1&chunk=4096&gap_ms=40");
    const std::string path = dir_.Path("prefix.bin");
    TaskPtr first = MakeTask(url, path, 5, Record);
    EXPECT_EQ(RunAndStopAt(first.get(), 100000).status, DRAVOK_STATUS_STOPPED);
    first.reset();

    const SeenState state = StateOf(path);
    ASSERT_TRUE(state.present) << "a stopped run keeps its state";
    EXPECT_FALSE(state.kept);
    ASSERT_EQ(state.ranges.size(), 1u) << "rewritten to the prefix";
    const std::int64_t prefix = state.ranges[0].written;
    auto data = ReadFile(path);
    ASSERT_TRUE(data);
    EXPECT_EQ(static_cast<std::int64_t>(data->size()), prefix);
    EXPECT_TRUE(*data == PatternBody(0, data->size()));

    TestServer::Shared().Reset();
    TaskPtr again = MakeTask(url, path, 1, Record);
    CURLDownload_SetUseBreakpoint(again.get(), 1);
    const std::size_t mark = ProgressRecord::Shared().Mark();
    EXPECT_EQ(Run(again.get()).status, DRAVOK_STATUS_FINISHED);
    EXPECT_GE(FirstPass(again.get(), mark).downloaded, prefix);
    EXPECT_TRUE(ReadFile(path) == PatternBody(0, 1000000));
    EXPECT_FALSE(Exists(path + ".dravok")) << "a finished run removes its state";
    const auto gets = GetsOf("prefix");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].range, "bytes=" + std::to_string(prefix) + "-999999");
    EXPECT_EQ(gets[0].ifRange, "") << "no validator, no If-Range";
}

#ifndef _WIN32
TEST_F(SegmentedResume, AStalledRunWritesItsStateOnceNotAtEveryPass) {
    // 100 bytes, then nothing: after the pass that records them, later passes
    // have nothing new to say, and replacing the file would only cost a
    // write and a rename (seen as a new inode) each second.
    const std::string path = dir_.Path("stalled.bin");
    TaskPtr task = MakeTask(
        TestServer::Shared().Url("/r/s?id=stalled&size=10000&ranges=1&after=100&then=stall"), path,
        1, Record);
    const std::size_t mark = ProgressRecord::Shared().Mark();
    ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
    ASSERT_TRUE(ProgressRecord::Shared().WaitUntil([&](const std::vector<ProgressCall>& calls) {
        for (std::size_t i = mark; i < calls.size(); ++i)
            if (calls[i].task == task.get() && calls[i].downloaded == 100) return true;
        return false;
    }));
    // The pass that saw the bytes has saved them before the next one begins.
    const std::size_t seen = ProgressRecord::Shared().CallsOf(task.get(), mark).size();
    ASSERT_TRUE(ProgressRecord::Shared().WaitForCalls(task.get(), seen + 1, mark));
    auto inode = [&] {
        struct stat st {};
        return ::stat((path + ".dravok").c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    };
    const ino_t before = inode();
    ASSERT_NE(before, ino_t{0});
    ASSERT_TRUE(ProgressRecord::Shared().WaitForCalls(task.get(), seen + 3, mark));
    EXPECT_EQ(inode(), before) << "an unchanged state was written again";
    const SeenState state = StateOf(path);
    ASSERT_EQ(state.ranges.size(), 1u);
    EXPECT_EQ(state.ranges[0].written, 100);
    CURLDownload_Stop(task.get());
    EXPECT_TRUE(ProgressRecord::Shared().WaitForOutcome(task.get(), mark));
}
#endif

TEST_F(SegmentedResume, DamagedOrUnreadableStates) {
    const struct {
        const char* name;
        bool folder;           // the state's place is a folder
        const char* contents;  // else the state file's text
        const char* line;
        const char* range;  // the one GET's range
    } cases[] = {
        // What is left of a state of ours: the file is downloaded afresh.
        {"cut", false, "DRAVOK-STATE 1\nurl http://127.0.0.1/\ntotal 1000\n",
         "断点状态文件无效，已忽略,", "bytes=0-999"},
        // Not ours to read: the target's length, as without a state.
        {"folder", true, nullptr, "读取断点状态文件失败，未使用,", "bytes=400-999"},
        {"foreign", false, "notes\n", "断点状态文件不是本库所写，未使用,", "bytes=400-999"},
    };
    for (const auto& c : cases) {
        trace_.Clear();
        const std::string path = dir_.Path(c.name);
        WriteFile(path, PatternBody(0, 400));
        if (c.folder) {
            ASSERT_TRUE(std::filesystem::create_directory(path + ".dravok"));
        } else {
            WriteFile(path + ".dravok", c.contents);
        }
        const std::string id = std::string("damaged-") + c.name;
        TaskPtr task = MakeTask(TestServer::Shared().Url("/r/d?id=" + id + "&size=1000&ranges=1"),
                                path, 1, Record);
        CURLDownload_SetUseBreakpoint(task.get(), 1);
        EXPECT_EQ(Run(task.get()).status, DRAVOK_STATUS_FINISHED) << c.name;
        EXPECT_TRUE(trace_.Contains(c.line + path + ".dravok")) << c.name;
        EXPECT_TRUE(ReadFile(path) == PatternBody(0, 1000)) << c.name;
        const auto gets = GetsOf(id);
        ASSERT_EQ(gets.size(), 1u) << c.name;
        EXPECT_EQ(gets[0].range, c.range) << c.name;
        if (c.folder) {
            EXPECT_TRUE(Exists(path + ".dravok")) << c.name << ": not ours to remove";
        }
        if (c.contents != nullptr && std::string(c.name) == "foreign") {
            EXPECT_EQ(ReadFile(path + ".dravok"), "notes\n") << "someone else's file stays";
        }
    }
}

TEST_F(SegmentedResume, WithoutTheResumeFlagAStateGoesAndTheFileStartsAfresh) {
    const std::string url =
        TestServer::Shared().Url("/r/s?id=noflag&size=300000&ranges=1&chunk=4096&gap_ms=40");
    const std::string path = dir_.Path("noflag.bin");
    TaskPtr first = MakeTask(url, path, 1, Record);
    RunAndStopAt(first.get(), 50000);
    first.reset();
    ASSERT_TRUE(StateOf(path).present);
    TestServer::Shared().Reset();
    TaskPtr again = MakeTask(url, path, 1, Record);
    EXPECT_EQ(Run(again.get()).status, DRAVOK_STATUS_FINISHED);
    EXPECT_EQ(GetsOf("noflag")[0].range, "bytes=0-299999");
    EXPECT_FALSE(Exists(path + ".dravok"));
}

TEST_F(SegmentedResume, SingleStreamRemovesAStaleState) {
    const std::string path = dir_.Path("stream.bin");
    WriteFile(path, std::string(1000, 'x'));
    WriteFile(path + ".dravok", "DRAVOK-STATE 1\n");
    TaskPtr task = MakeTask(TestServer::Shared().Url("/r/f?size=700"), path);
    EXPECT_EQ(CURLDownload_Download(task.get()), 0);
    EXPECT_TRUE(ReadFile(path) == PatternBody(0, 700));
    EXPECT_FALSE(Exists(path + ".dravok"));
}

// ---- The state's place and its new name ------------------------------------

#ifndef _WIN32
// What another can put at PATH.dravok: a file of theirs, a folder, a link
// (even one to what reads as a state of ours). Whatever a run does and
// however it ends, that is left exactly as it was, and no new state is
// left beside it.
TEST_F(SegmentedResume, AStatePlaceThatIsNotOursIsUntouchedThroughEveryEnd) {
    enum class Taker { kForeignFile, kFolder, kLink };
    enum class End { kFinished, kStopped, kFailed };
    const struct {
        const char* name;
        Taker taker;
    } takers[] = {
        {"foreign", Taker::kForeignFile}, {"folder", Taker::kFolder}, {"link", Taker::kLink}};
    const struct {
        const char* name;
        End end;
        const char* query;  // what the server does to every range
        int status;
    } ends[] = {
        {"finished", End::kFinished, "", DRAVOK_STATUS_FINISHED},
        {"stopped", End::kStopped, "&hold_at=8192&hold_gate=never", DRAVOK_STATUS_STOPPED},
        {"failed", End::kFailed, "&after=8192", DRAVOK_STATUS_FAILED},
    };
    // What is left of a state of the library's: read through the link, it
    // would count as ours.
    const std::string oursText = "DRAVOK-STATE 1\nurl http://127.0.0.1/\ntotal 1000\n";
    int n = 0;
    for (const auto& taker : takers) {
        for (const auto& end : ends) {
            for (int threads : {1, 5}) {
                for (int keep : {0, 1}) {
                    const std::string name = std::string(taker.name) + "-" + end.name + "-" +
                                             std::to_string(threads) + "-" + std::to_string(keep);
                    SCOPED_TRACE(name);
                    TempDir dir;
                    const std::string path = dir.Path("t.bin");
                    const std::string place = path + ".dravok";
                    const std::string elsewhere = dir.Path("elsewhere");
                    WriteFile(elsewhere, oursText);
                    switch (taker.taker) {
                        case Taker::kForeignFile:
                            WriteFile(place, "notes\n");
                            break;
                        case Taker::kFolder:
                            ASSERT_TRUE(std::filesystem::create_directory(place));
                            break;
                        case Taker::kLink:
                            ASSERT_EQ(::symlink(elsewhere.c_str(), place.c_str()), 0);
                            break;
                    }
                    const std::string url =
                        TestServer::Shared().Url("/r/p?id=place" + std::to_string(n++) +
                                                 "&size=200000&ranges=1" + end.query);
                    TaskPtr task = MakeTask(url, path, threads, Record);
                    CURLDownload_SetKeepSegments(task.get(), keep);
                    const std::size_t mark = ProgressRecord::Shared().Mark();
                    ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
                    if (end.end == End::kStopped) {
                        ASSERT_TRUE(WaitForBytes(task.get(), mark, 8192 * threads));
                        CURLDownload_Stop(task.get());
                    }
                    ASSERT_TRUE(ProgressRecord::Shared().WaitForOutcome(task.get(), mark));
                    EXPECT_EQ(ProgressRecord::Shared().CallsOf(task.get(), mark).back().status,
                              end.status);
                    task.reset();
                    switch (taker.taker) {
                        case Taker::kForeignFile:
                            EXPECT_EQ(ReadFile(place), "notes\n");
                            break;
                        case Taker::kFolder:
                            EXPECT_TRUE(std::filesystem::is_directory(place));
                            EXPECT_TRUE(std::filesystem::is_empty(place));
                            break;
                        case Taker::kLink:
                            EXPECT_TRUE(std::filesystem::is_symlink(place));
                            EXPECT_EQ(LinkTarget(place), elsewhere);
                            break;
                    }
                    EXPECT_EQ(ReadFile(elsewhere), oursText) << "what the link leads to";
                    auto names = dravok::test::Names(dir.Dir());
                    std::sort(names.begin(), names.end());
                    EXPECT_EQ(names,
                              (std::vector<std::string>{"elsewhere", "t.bin", "t.bin.dravok"}))
                        << "nothing else is left beside the target";
                }
            }
        }
    }
}

// The name the new state used to be written at (PATH.dravok.tmp) holds a
// link planted by someone who can write in the folder: a run never writes
// through it, nor creates the file a dangling one points to.
TEST_F(SegmentedResume, ALinkAtTheOldTemporaryNameIsNeverFollowed) {
    const struct {
        const char* name;
        bool dangling;
        int threads;
        bool stop;  // stopped with a state written (else finished)
    } cases[] = {
        {"planted, finished", false, 5, false},
        {"planted, stopped", false, 1, true},
        {"dangling, finished", true, 5, false},
        {"dangling, stopped", true, 1, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.Path("t.bin");
        const std::string victim = dir.Path("victim");
        if (!c.dangling) WriteFile(victim, "the victim's bytes");
        ASSERT_EQ(::symlink(victim.c_str(), (path + ".dravok.tmp").c_str()), 0);
        const std::string url =
            TestServer::Shared().Url("/r/t?id=tmp" + std::to_string(n++) + "&size=200000&ranges=1" +
                                     (c.stop ? "&hold_at=8192&hold_gate=never" : ""));
        TaskPtr task = MakeTask(url, path, c.threads, Record);
        const std::size_t mark = ProgressRecord::Shared().Mark();
        ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
        if (c.stop) {
            ASSERT_TRUE(WaitForBytes(task.get(), mark, 8192));
            // The pass after the bytes arrived has written its state.
            const std::size_t seen = ProgressRecord::Shared().CallsOf(task.get(), mark).size();
            ASSERT_TRUE(ProgressRecord::Shared().WaitForCalls(task.get(), seen + 1, mark));
            CURLDownload_Stop(task.get());
        }
        ASSERT_TRUE(ProgressRecord::Shared().WaitForOutcome(task.get(), mark));
        task.reset();
        if (c.dangling) {
            EXPECT_FALSE(std::filesystem::exists(victim)) << "a file was made where it points";
        } else {
            EXPECT_EQ(ReadFile(victim), "the victim's bytes");
        }
        EXPECT_TRUE(std::filesystem::is_symlink(path + ".dravok.tmp"));
        EXPECT_EQ(StateOf(path).present, c.stop);
    }
}
#endif

// ---- A target changed under the run -----------------------------------------

// Every range's answer stops half-way until the test has acted on the
// target: moved another file over it, or emptied it in place (": > file").
// The run never ends finished with what is there then, leaves no state that
// vouches for it, and the resume that follows is exact.
TEST_F(SegmentedResume, ATargetReplacedOrEmptiedMidRunNeverEndsFinished) {
    enum class Act { kMovedOver, kEmptied, kEmptiedGrownStopped };
    const struct {
        const char* name;
        Act act;
        int threads;
        bool keep;
        const char* line;
    } cases[] = {
        // Stopped instead of let go on: the stop keeps no state for zeros.
        {"emptied, grown back, stopped, 5 ranges", Act::kEmptiedGrownStopped, 5, true,
         "下载的文件中已没有写入的数据（范围 "},
        {"emptied, grown back, stopped, 1 range", Act::kEmptiedGrownStopped, 1, false,
         "下载的文件中已没有写入的数据（范围 0 起"},
#ifndef _WIN32
        // Windows refuses to replace a file that others hold open without
        // sharing its deletion, as the run's handles do.
        {"moved over, 5 ranges", Act::kMovedOver, 5, true, "保存路径已不是下载的文件,"},
        {"moved over, 5 ranges, prefix", Act::kMovedOver, 5, false, "保存路径已不是下载的文件,"},
        {"moved over, 1 range", Act::kMovedOver, 1, true, "保存路径已不是下载的文件,"},
#endif
        {"emptied, 5 ranges", Act::kEmptied, 5, true, "下载的文件中已没有写入的数据（范围 "},
        {"emptied, 5 ranges, prefix", Act::kEmptied, 5, false,
         "下载的文件中已没有写入的数据（范围 "},
        {"emptied, 1 range", Act::kEmptied, 1, false, "下载的文件中已没有写入的数据（范围 0 起"},
    };
    const std::int64_t size = 1000000;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        trace_.Clear();
        const std::string id = "midrun" + std::to_string(n++);
        const std::string gate = id + "-go";
        const std::string url =
            TestServer::Shared().Url("/r/m?id=" + id + "&size=" + std::to_string(size) +
                                     "&ranges=1&hold_at=8192&hold_gate=" + gate);
        const std::string path = dir_.Path(id + ".bin");
        TaskPtr task = MakeTask(url, path, c.threads, Record);
        CURLDownload_SetKeepSegments(task.get(), c.keep);
        const std::size_t mark = ProgressRecord::Shared().Mark();
        ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
        ASSERT_TRUE(WaitForBytes(task.get(), mark, 8192 * c.threads));
        if (c.act == Act::kMovedOver) {
            // Shorter than the resource: without a state, a resume of one
            // range continues it from its length, of several starts afresh.
            WriteFile(path + ".other", std::string(5000, 'o'));
            std::filesystem::rename(path + ".other", path);
        } else {
            const auto length = std::filesystem::file_size(path);
            std::filesystem::resize_file(path, 0);
            if (c.act == Act::kEmptiedGrownStopped) std::filesystem::resize_file(path, length);
        }
        const bool stop = c.act == Act::kEmptiedGrownStopped;
        if (stop) {
            CURLDownload_Stop(task.get());
        } else {
            TestServer::Shared().OpenGate(gate);
        }
        ASSERT_TRUE(ProgressRecord::Shared().WaitForOutcome(task.get(), mark));
        const ProgressCall end = ProgressRecord::Shared().CallsOf(task.get(), mark).back();
        EXPECT_EQ(end.status, stop ? DRAVOK_STATUS_STOPPED : DRAVOK_STATUS_FAILED);
        if (!stop) {
            EXPECT_EQ(end.errorCode, 23);
        }
        EXPECT_TRUE(trace_.Contains(c.line)) << "the reason is traced";
        task.reset();
        EXPECT_FALSE(Exists(path + ".dravok")) << "no state vouches for the file there now";
        if (c.act != Act::kMovedOver) {
            EXPECT_EQ(ReadFile(path), "") << "bytes nothing can vouch for are not kept";
        } else {
            EXPECT_EQ(ReadFile(path), std::string(5000, 'o')) << "another's file is not touched";
        }
        if (c.act == Act::kMovedOver && c.threads == 1) continue;  // the length decides

        // The resume: never finished with nothing fetched, and exact.
        TestServer::Shared().OpenGate(gate);
        const std::size_t gets = GetsOf(id).size();
        TaskPtr again = MakeTask(url, path, c.threads, Record);
        CURLDownload_SetUseBreakpoint(again.get(), 1);
        CURLDownload_SetKeepSegments(again.get(), c.keep);
        EXPECT_EQ(Run(again.get()).status, DRAVOK_STATUS_FINISHED);
        EXPECT_TRUE(ReadFile(path) == PatternBody(0, size));
        EXPECT_GT(GetsOf(id).size(), gets) << "the resume fetched the file";
    }
}

#ifndef _WIN32
// The single stream, its answer held half-way while the file is emptied in
// place: it does not return 0 with zeros where its first bytes were.
TEST_F(SegmentedResume, SingleStreamOfAFileEmptiedInPlaceFails) {
    const std::string path = dir_.Path("stream-emptied.bin");
    TaskPtr task = MakeTask(
        TestServer::Shared().Url("/r/e?id=stream-emptied&size=300000&hold_at=65536&hold_gate=e"),
        path);
    int rc = -1;
    std::thread download([&] { rc = CURLDownload_Download(task.get()); });
    EXPECT_TRUE(dravok::test::WaitFor([&] {
        std::error_code ec;
        return std::filesystem::file_size(path, ec) >= 65536 && !ec;
    }));
    std::filesystem::resize_file(path, 0);
    TestServer::Shared().OpenGate("e");
    download.join();
    EXPECT_EQ(rc, 23);
    EXPECT_TRUE(trace_.Contains("下载的文件中已没有写入的数据（范围 0 起"));
}
#endif

// ---- The bytes a state vouches for ------------------------------------------

// A kept-segments run (under a strong ETag, so that its ranges may be joined)
// held and stopped with 8 KiB in every range; then the target (and its state)
// is changed, copied or moved. The resume trusts kept
// bytes only where the file still holds each range's first block.
TEST_F(SegmentedResume, AResumeTrustsOnlyBlocksItCanStillSee) {
    enum class Change { kBytesAltered, kEmptied, kCopied, kMoved };
    const struct {
        const char* name;
        Change change;
        bool afresh;
    } cases[] = {
        {"a range's first bytes altered", Change::kBytesAltered, true},
        {"emptied and grown back to its length", Change::kEmptied, true},
        {"copied with its state", Change::kCopied, false},
        {"moved with its state", Change::kMoved, false},
    };
    const std::int64_t size = 500000;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        trace_.Clear();
        const std::string id = "vouch" + std::to_string(n++);
        const std::string url =
            TestServer::Shared().Url("/r/v?id=" + id + "&size=" + std::to_string(size) +
                                     "&ranges=1&h=ETag:%22v1%22&hold_at=8192&hold_gate=" + id);
        const std::string first = dir_.Path(id + ".bin");
        TaskPtr task = MakeTask(url, first, 5, Record);
        CURLDownload_SetKeepSegments(task.get(), 1);
        const std::size_t mark = ProgressRecord::Shared().Mark();
        ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
        ASSERT_TRUE(WaitForBytes(task.get(), mark, 5 * 8192));
        CURLDownload_Stop(task.get());
        ASSERT_TRUE(ProgressRecord::Shared().WaitForOutcome(task.get(), mark));
        task.reset();
        ASSERT_TRUE(StateOf(first).kept);

        std::string path = first;
        switch (c.change) {
            case Change::kBytesAltered: {
                // Same length, other bytes where range 3 begins.
                std::string data = *ReadFile(first);
                data.replace(3 * 100000 + 100, 16, std::string(16, '#'));
                WriteFile(first, data);
                break;
            }
            case Change::kEmptied: {
                const auto length = std::filesystem::file_size(first);
                std::filesystem::resize_file(first, 0);
                std::filesystem::resize_file(first, length);
                break;
            }
            case Change::kCopied:
            case Change::kMoved:
                path = dir_.Path(id + "-elsewhere.bin");
                if (c.change == Change::kCopied) {
                    std::filesystem::copy_file(first, path);
                    std::filesystem::copy_file(first + ".dravok", path + ".dravok");
                } else {
                    std::filesystem::rename(first, path);
                    std::filesystem::rename(first + ".dravok", path + ".dravok");
                }
                break;
        }
        const SeenState state = StateOf(path);
        TestServer::Shared().OpenGate(id);
        const std::size_t before = GetsOf(id).size();
        TaskPtr again = MakeTask(url, path, 5, Record);
        CURLDownload_SetUseBreakpoint(again.get(), 1);
        EXPECT_EQ(Run(again.get()).status, DRAVOK_STATUS_FINISHED);
        EXPECT_TRUE(ReadFile(path) == PatternBody(0, size));
        EXPECT_EQ(trace_.Contains("文件中已没有断点状态所记的数据（范围 "), c.afresh);
        // Afresh: every range from its first byte; else each where it stopped.
        std::multiset<std::string> expected, asked;
        for (const auto& r : state.ranges) {
            const std::int64_t from = c.afresh ? r.first : r.first + r.written;
            expected.insert("bytes=" + std::to_string(from) + "-" + std::to_string(r.last));
        }
        const auto gets = GetsOf(id);
        for (std::size_t i = before; i < gets.size(); ++i) asked.insert(gets[i].range);
        EXPECT_EQ(asked, expected);
    }
}

// A state of the first format (range lines without checks) beside a prefix:
// resumed by its own rules, from what it says.
TEST_F(SegmentedResume, AVersionOneStateStillResumes) {
    const std::string url = TestServer::Shared().Url("/r/o?id=v1&size=1000&ranges=1");
    const std::string path = dir_.Path("v1.bin");
    WriteFile(path, PatternBody(0, 400));
    std::string text = "DRAVOK-STATE 1\nurl " + url +
                       "\ntotal 1000\netag \nlast-modified \nkept 0\nrange 0 999 400\n";
    std::uint64_t seal = 0xcbf29ce484222325ull;  // FNV-1a 64, as the format seals it
    for (unsigned char ch : text) seal = (seal ^ ch) * 0x100000001b3ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(seal));
    WriteFile(path + ".dravok", text + "end " + hex + "\n");
    TaskPtr task = MakeTask(url, path, 1, Record);
    CURLDownload_SetUseBreakpoint(task.get(), 1);
    EXPECT_EQ(Run(task.get()).status, DRAVOK_STATUS_FINISHED);
    EXPECT_TRUE(ReadFile(path) == PatternBody(0, 1000));
    const auto gets = GetsOf("v1");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].range, "bytes=400-999");
    EXPECT_FALSE(Exists(path + ".dravok"));
}

// ---- Validation and If-Range ------------------------------------------------

TEST_F(SegmentedResume, IfRangeCarriesAStrongEtagElseTheDate) {
    const struct {
        const char* name;
        const char* headers;  // the server's validators, as h= words
        const char* ifRange;
    } cases[] = {
        {"strong", "&h=ETag:%22v1%22&h=Last-Modified:Wed,%2021%20Oct%202015%2007:28:00%20GMT",
         "\"v1\""},
        {"weak", "&h=ETag:W/%22v1%22&h=Last-Modified:Wed,%2021%20Oct%202015%2007:28:00%20GMT",
         "Wed, 21 Oct 2015 07:28:00 GMT"},
        {"date", "&h=Last-Modified:Wed,%2021%20Oct%202015%2007:28:00%20GMT",
         "Wed, 21 Oct 2015 07:28:00 GMT"},
    };
    for (const auto& c : cases) {
        TestServer::Shared().Reset();
        const std::string id = std::string("ifrange-") + c.name;
        const std::string url = TestServer::Shared().Url(
            "/r/s?id=" + id + "&size=300000&ranges=1&chunk=4096&gap_ms=40" + c.headers);
        const std::string path = dir_.Path(id);
        TaskPtr first = MakeTask(url, path, 1, Record);
        RunAndStopAt(first.get(), 40000);
        first.reset();
        TaskPtr again = MakeTask(url, path, 1, Record);
        CURLDownload_SetUseBreakpoint(again.get(), 1);
        EXPECT_EQ(Run(again.get()).status, DRAVOK_STATUS_FINISHED) << c.name;
        EXPECT_TRUE(ReadFile(path) == PatternBody(0, 300000)) << c.name;
        const auto gets = GetsOf(id);
        ASSERT_EQ(gets.size(), 2u) << c.name;
        EXPECT_EQ(gets[0].ifRange, "") << c.name << ": a fresh range needs no guard";
        EXPECT_EQ(gets[1].ifRange, c.ifRange) << c.name;
    }
}

TEST_F(SegmentedResume, WholeFileAnswerToIfRangeEmptiesTheFileOnlyForAnotherVersion) {
    // A 200 to a resumed range fails the run with 33 either way. With the
    // validators the kept bytes rest on, it comes from a server that serves
    // no ranges, and the bytes stay; with others, the resource changed.
    constexpr char kV1[] = "&h=ETag:%22v1%22";
    constexpr char kDate[] = "&h=Last-Modified:Wed,%2021%20Oct%202015%2007:28:00%20GMT";
    constexpr char kNowV2[] = "&ifrange_h=ETag:%22v2%22";
    const struct {
        const char* name;
        std::string query;  // after size=
        bool fromState;     // a stopped run leaves a state; else a 400-byte file alone
        bool keeps;
        const char* ifRange;
    } cases[] = {
        {"changed under ranges, from a state", std::string("ranges=changed") + kV1 + kNowV2, true,
         false, "\"v1\""},
        {"no ranges, ETag unchanged, from a state", kV1, true, true, "\"v1\""},
        {"no ranges, ETag unchanged, from the length", kV1, false, true, "\"v1\""},
        {"no ranges, date unchanged, from the length", kDate, false, true,
         "Wed, 21 Oct 2015 07:28:00 GMT"},
        {"no ranges, ETag changed, from the length", std::string(kV1) + kNowV2, false, false,
         "\"v1\""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        trace_.Clear();
        const std::string id = "whole-" + std::to_string(n++);
        const std::string path = dir_.Path(id);
        std::string url;
        std::int64_t kept = 400;
        if (c.fromState) {
            url = TestServer::Shared().Url("/r/s?id=" + id + "&size=300000&chunk=4096&gap_ms=40&" +
                                           c.query);
            TaskPtr first = MakeTask(url, path, 1, Record);
            RunAndStopAt(first.get(), 40000);
            first.reset();
            const SeenState state = StateOf(path);
            ASSERT_EQ(state.ranges.size(), 1u);
            kept = state.ranges[0].written;
            ASSERT_GT(kept, 0);
        } else {
            url = TestServer::Shared().Url("/r/s?id=" + id + "&size=1000&" + c.query);
            WriteFile(path, PatternBody(0, 400));
        }
        TaskPtr again = MakeTask(url, path, 1, Record);
        CURLDownload_SetUseBreakpoint(again.get(), 1);
        const ProgressCall end = Run(again.get());
        EXPECT_EQ(end.status, DRAVOK_STATUS_FAILED);
        EXPECT_EQ(end.errorCode, 33);
        const auto gets = GetsOf(id);
        ASSERT_FALSE(gets.empty());
        EXPECT_EQ(gets.back().range, "bytes=" + std::to_string(kept) + "-" +
                                         std::to_string(c.fromState ? 299999 : 999));
        EXPECT_EQ(gets.back().ifRange, c.ifRange);
        const bool changedLine =
            trace_.Contains("服务器上的文件在续传时已改变，已清空文件并删除断点状态," + path);
        if (c.keeps) {
            EXPECT_TRUE(ReadFile(path) == PatternBody(0, static_cast<std::size_t>(kept)))
                << "the valid prefix stays";
            const SeenState state = StateOf(path);
            EXPECT_EQ(state.ranges.size(), 1u) << "a state vouches for it";
            if (!state.ranges.empty()) {
                EXPECT_EQ(state.ranges[0].written, kept);
            }
            EXPECT_FALSE(changedLine);
        } else {
            EXPECT_EQ(ReadFile(path), "") << "the old version's bytes are not kept";
            EXPECT_FALSE(Exists(path + ".dravok")) << "the next run must start afresh";
            EXPECT_TRUE(changedLine);
        }
    }
}

TEST_F(SegmentedResume, AnotherQueryOrARefusedHeadKeepsThePrefixTheValidatorsVouchFor) {
    // A signed URL changes its query at every request; a server that refuses
    // HEAD shows its validators in the size query's GET. Either way the same
    // size and ETag keep the state's bytes.
    const struct {
        const char* name;
        const char* first;   // the first run's words
        const char* second;  // the resume's
    } cases[] = {
        {"signed URL", "&sig=a1", "&sig=b2"},
        {"HEAD refused", "&head_status=405", "&head_status=405"},
        {"signed URL, HEAD refused, dated", "&sig=a1&head_status=405", "&sig=b2&head_status=405"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "query-" + std::to_string(n++);
        const bool dated = std::string(c.name).find("dated") != std::string::npos;
        const std::string base = "/r/s?id=" + id + "&size=300000&ranges=1&chunk=4096&gap_ms=40" +
                                 (dated ? "&h=Last-Modified:Wed,%2021%20Oct%202015%2007:28:00%20GMT"
                                        : "&h=ETag:%22v1%22");
        const std::string path = dir_.Path(id);
        TaskPtr first = MakeTask(TestServer::Shared().Url(base + c.first), path, 1, Record);
        RunAndStopAt(first.get(), 40000);
        first.reset();
        const SeenState state = StateOf(path);
        ASSERT_EQ(state.ranges.size(), 1u);
        const std::int64_t kept = state.ranges[0].written;
        ASSERT_GT(kept, 0);

        trace_.Clear();
        TaskPtr again = MakeTask(TestServer::Shared().Url(base + c.second), path, 1, Record);
        CURLDownload_SetUseBreakpoint(again.get(), 1);
        EXPECT_EQ(Run(again.get()).status, DRAVOK_STATUS_FINISHED);
        EXPECT_TRUE(ReadFile(path) == PatternBody(0, 300000));
        EXPECT_FALSE(trace_.Contains("断点状态与服务器上的文件不符"));
        const auto gets = GetsOf(id);
        ASSERT_FALSE(gets.empty());
        EXPECT_EQ(gets.back().range, "bytes=" + std::to_string(kept) + "-299999")
            << "continued from the kept bytes";
        EXPECT_EQ(gets.back().ifRange, dated ? "Wed, 21 Oct 2015 07:28:00 GMT" : "\"v1\"");
    }
}

TEST_F(SegmentedResume, KeptRangesWithoutAValidatorTheServerChecksAreNotJoined) {
    // The resource's bytes change between the stop and the resume while what
    // the server says of it stays: a weak ETag (which names a meaning, not
    // bytes), or nothing at all. No If-Range can guard kept ranges, so a
    // resume in several ranges starts afresh instead of joining two versions.
    const struct {
        const char* name;
        const char* headers;
    } cases[] = {
        {"weak ETag", "&h=ETag:W/%22v1%22"},
        {"no validator", ""},
    };
    const std::size_t size = 1000000;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        trace_.Clear();
        const std::string id = "unvouched-" + std::to_string(n++);
        const std::string url =
            TestServer::Shared().Url("/r/s?id=" + id + "&size=1000000&ranges=1&chunk=4096" +
                                     "&gap_ms=40&alt=" + id + "-v2" + c.headers);
        const std::string path = dir_.Path(id);
        TaskPtr first = MakeTask(url, path, 5, Record);
        CURLDownload_SetKeepSegments(first.get(), 1);
        RunAndStopAt(first.get(), 300000);
        first.reset();
        const SeenState state = StateOf(path);
        ASSERT_TRUE(state.kept);
        ASSERT_GT(state.Kept(), 0);

        TestServer::Shared().OpenGate(id + "-v2");  // new bytes, the same headers
        TaskPtr again = MakeTask(url, path, 5, Record);
        CURLDownload_SetUseBreakpoint(again.get(), 1);
        CURLDownload_SetKeepSegments(again.get(), 1);
        EXPECT_EQ(Run(again.get()).status, DRAVOK_STATUS_FINISHED);
        EXPECT_TRUE(ReadFile(path) == PatternBody(7, size)) << "nothing of the old version";
        EXPECT_TRUE(trace_.Contains("断点状态与服务器上的文件不符（no validator），重新下载," +
                                    path + ".dravok"));
    }
}

TEST_F(SegmentedResume, AFullLengthFileWithoutAStateIsFinishedWhateverTheThreadCount) {
    // Only a state marks a file with holes: without one, a file of the full
    // length is taken as it is.
    for (int threads : {1, 5}) {
        SCOPED_TRACE(threads);
        TestServer::Shared().Reset();
        const std::string path = dir_.Path("full" + std::to_string(threads));
        WriteFile(path, PatternBody(0, 1000));
        TaskPtr task = MakeTask(TestServer::Shared().Url("/r/full?id=full&size=1000&ranges=1"),
                                path, threads, Record);
        CURLDownload_SetUseBreakpoint(task.get(), 1);
        const ProgressCall end = Run(task.get());
        EXPECT_EQ(end.status, DRAVOK_STATUS_FINISHED);
        EXPECT_EQ(end.downloaded, 1000);
        EXPECT_TRUE(GetsOf("full").empty()) << "no transfer";
        EXPECT_TRUE(ReadFile(path) == PatternBody(0, 1000));
        EXPECT_FALSE(Exists(path + ".dravok"));
    }
}

// ---- The strict resume ----------------------------------------------------

struct StrictRefusal {
    const char* name;
    std::string query;
    std::uint64_t held;     // bytes of the pattern in the target
    const char* stateText;  // a state file beside it, or null
    int reason;             // of the run's outcome
    int httpStatus;         // of the outcome: the probe's where no request failed
    std::int32_t serverRanges;
};

TEST_F(SegmentedResume, AStrictResumeThatCannotContinueLeavesTheTargetAndAsksOnlyTheProbe) {
    const StrictRefusal cases[] = {
        {"no ranges", "size=2000", 500, nullptr, DRAVOK_REASON_NO_RANGES, 200, DRAVOK_RANGES_NONE},
        // Of full length, but a state (damaged) may stand for gaps only ranges fill.
        {"no ranges, a damaged state", "size=2000", 2000, "DRAVOK-STATE 1\nkept 1\n",
         DRAVOK_REASON_NO_RANGES, 200, DRAVOK_RANGES_NONE},
        {"longer than the resource", "size=2000&ranges=1", 3000, nullptr,
         DRAVOK_REASON_TARGET_LONGER, 200, DRAVOK_RANGES_TAKEN},
        {"not found", "size=2000&ranges=1&status=404", 500, nullptr, DRAVOK_REASON_HTTP_STATUS, 404,
         DRAVOK_RANGES_UNKNOWN},
        {"server error", "size=2000&ranges=1&status=503", 500, nullptr, DRAVOK_REASON_HTTP_STATUS,
         503, DRAVOK_RANGES_UNKNOWN},
    };
    for (const StrictRefusal& c : cases) {
        for (int threads : {1, 5}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            TestServer::Shared().Reset();
            const std::string path = dir_.Path("strict");
            const std::string held = PatternBody(0, c.held);
            WriteFile(path, held);
            std::filesystem::remove(path + ".dravok");
            if (c.stateText != nullptr) WriteFile(path + ".dravok", c.stateText);
            TaskPtr task = MakeTask(TestServer::Shared().Url("/r/s?id=strict&" + c.query), path,
                                    threads, Record);
            CURLDownload_SetUseBreakpoint(task.get(), 1);
            CURLDownload_SetKeepSegments(task.get(), 1);
            CURLDownload_SetStrictResume(task.get(), 1);
            const ProgressCall end = Run(task.get());
            EXPECT_EQ(end.status, DRAVOK_STATUS_FAILED);
            EXPECT_EQ(end.downloaded, 0);
            if (c.httpStatus == 200) {
                EXPECT_EQ(end.total, 2000) << "the size held against";
            }
            CURLOutcome why{};
            ASSERT_EQ(CURLDownload_GetOutcome(task.get(), &why), 1);
            EXPECT_EQ(why.reason, c.reason) << why.text;
            EXPECT_EQ(why.httpStatus, c.httpStatus) << why.text;
            if (c.reason != DRAVOK_REASON_HTTP_STATUS) {
                EXPECT_NE(std::string(why.text).find("it is left as it is"), std::string::npos)
                    << why.text;
            }
            CURLDownloadRunInfo run{};
            ASSERT_EQ(CURLDownload_GetRunInfo(task.get(), &run), 1);
            EXPECT_EQ(run.serverRanges, c.serverRanges);
            EXPECT_TRUE(ReadFile(path) == held) << "the target is byte for byte as it was";
            if (c.stateText != nullptr) {
                EXPECT_TRUE(ReadFile(path + ".dravok") == std::string(c.stateText));
            } else {
                EXPECT_FALSE(Exists(path + ".dravok"));
            }
            const auto log = TestServer::Shared().Log("strict");
            ASSERT_EQ(log.size(), 1u) << log.dump();
            EXPECT_EQ(log[0]["method"], "HEAD");
        }
    }
}

TEST_F(SegmentedResume, AStrictResumeContinuesKeptBytesInOneRangeWhereSeveralWouldStartAfresh) {
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict" : "default");
        TestServer::Shared().Reset();
        const std::string path = dir_.Path(strict ? "strict-go" : "default-go");
        WriteFile(path, PatternBody(0, 700));
        TaskPtr task =
            MakeTask(TestServer::Shared().Url("/r/s?id=go&size=3000&ranges=1"), path, 5, Record);
        CURLDownload_SetUseBreakpoint(task.get(), 1);
        CURLDownload_SetStrictResume(task.get(), strict ? 1 : 0);
        const ProgressCall end = Run(task.get());
        EXPECT_EQ(end.status, DRAVOK_STATUS_FINISHED);
        EXPECT_TRUE(ReadFile(path) == PatternBody(0, 3000));
        CURLDownloadRunInfo run{};
        ASSERT_EQ(CURLDownload_GetRunInfo(task.get(), &run), 1);
        EXPECT_EQ(run.serverRanges, DRAVOK_RANGES_TAKEN);
        EXPECT_EQ(run.keptBytes, strict ? 700 : 0);
        const std::vector<Asked> gets = GetsOf("go");
        if (strict) {
            ASSERT_EQ(gets.size(), 1u);
            EXPECT_EQ(gets[0].range, "bytes=700-2999");
        } else {
            EXPECT_EQ(gets.size(), 5u) << "five fresh ranges";
        }
    }
}

TEST_F(SegmentedResume, AStrictResumeOfAServerThatRefusesHeadStillAsksTheSize) {
    // 405 refuses the method, not the resource: the size query's GET decides.
    TestServer::Shared().Reset();
    const std::string path = dir_.Path("nohead");
    WriteFile(path, PatternBody(0, 400));
    TaskPtr task =
        MakeTask(TestServer::Shared().Url("/r/s?id=nohead&size=1000&ranges=1&head_status=405"),
                 path, 1, Record);
    CURLDownload_SetUseBreakpoint(task.get(), 1);
    CURLDownload_SetStrictResume(task.get(), 1);
    const ProgressCall end = Run(task.get());
    CURLOutcome why{};
    ASSERT_EQ(CURLDownload_GetOutcome(task.get(), &why), 1);
    // The probe saw no ranges, so nothing is continued, and nothing is lost.
    EXPECT_EQ(end.status, DRAVOK_STATUS_FAILED);
    EXPECT_EQ(why.reason, DRAVOK_REASON_NO_RANGES) << why.text;
    EXPECT_TRUE(ReadFile(path) == PatternBody(0, 400));
    const auto log = TestServer::Shared().Log("nohead");
    ASSERT_GE(log.size(), 2u) << log.dump();
    EXPECT_EQ(log[0]["method"], "HEAD");
    EXPECT_EQ(log[1]["method"], "GET");
}

TEST_F(SegmentedResume, TheRunInfoSaysWhatTheProbeFoundOfRanges) {
    const struct {
        const char* query;
        std::int32_t expected;
    } cases[] = {{"size=100&ranges=1", DRAVOK_RANGES_TAKEN},
                 {"size=100", DRAVOK_RANGES_NONE},
                 {"size=100&h=Accept-Ranges:none", DRAVOK_RANGES_NONE},
                 {"size=100&ranges=1&status=500", DRAVOK_RANGES_UNKNOWN}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        for (bool single : {false, true}) {
            const std::string path = dir_.Path(single ? "info-single" : "info-segmented");
            TaskPtr task =
                MakeTask(TestServer::Shared().Url(std::string("/r/s?") + c.query), path, 2, Record);
            CURLDownloadRunInfo run{};
            ASSERT_EQ(CURLDownload_GetRunInfo(task.get(), &run), 1);
            EXPECT_EQ(run.serverRanges, DRAVOK_RANGES_UNKNOWN) << "no probe yet";
            if (single) {
                CURLDownload_Download(task.get());
            } else {
                Run(task.get());
            }
            ASSERT_EQ(CURLDownload_GetRunInfo(task.get(), &run), 1);
            EXPECT_EQ(run.serverRanges, c.expected) << (single ? "single stream" : "segmented");
        }
    }
}

// nginx gives ETag and Last-Modified from the file's time and length. Its
// rate-limited folders (under wine, tests/win32/with-servers.sh makes the same).
constexpr char kLimitedLocations[] =
    "    location /slow/ { limit_rate 100k; }\n    location /fast/ { limit_rate 400k; }\n";

class SegmentedResumeNginx : public SegmentedResume {
  protected:
    void SetUp() override {
        SegmentedResume::SetUp();
        ASSERT_TRUE(NginxServer::Available())
            << "install nginx-light (Windows: DRAVOK_WITH_NGINX=1)";
        nginx_ = std::make_unique<NginxServer>(kLimitedLocations);
        std::filesystem::create_directories(nginx_->Root() + "/slow");
        std::filesystem::create_directories(nginx_->Root() + "/fast");
    }
    // Puts a file in a served folder; a later version of it gets a later
    // modification time, and so other validators, even within one second.
    void Serve(const std::string& name, const std::string& body, const char* folder = "/slow/") {
        const std::string file = nginx_->Root() + folder + name;
        const bool replacing = Exists(file);
        std::filesystem::file_time_type before{};
        if (replacing) before = std::filesystem::last_write_time(file);
        WriteFile(file, body);
#ifndef _WIN32
        ::chmod(file.c_str(), 0644);
#endif
        if (replacing) std::filesystem::last_write_time(file, before + std::chrono::hours(1));
    }
    std::unique_ptr<NginxServer> nginx_;
};

TEST_F(SegmentedResumeNginx, ResourceReplacedBetweenAStopAndAResume) {
    const std::uint64_t size = 2u << 20;
    const struct {
        const char* name;
        std::uint64_t newSize;
        const char* differs;
    } cases[] = {
        {"same length, new content", size, "ETag"},
        {"another length", size + 1000, "size"},
    };
    int n = 0;
    for (const auto& c : cases) {
        trace_.Clear();
        // Appended, not "r" + ...: GCC 12 at -O3 reports a false -Wrestrict
        // for a literal put in front of a string.
        const std::string name = std::string("r").append(std::to_string(n++)).append(".bin");
        Serve(name, PatternBody(0, size));
        const std::string path = dir_.Path(name);
        TaskPtr first = MakeTask(nginx_->Url("/slow/" + name), path, 5, Record);
        CURLDownload_SetKeepSegments(first.get(), 1);
        RunAndStopAt(first.get(), static_cast<std::int64_t>(size / 4));
        first.reset();
        ASSERT_TRUE(StateOf(path).present) << c.name;

        // New bytes (the pattern from another offset) and a new time.
        const std::string replaced = PatternBody(7, c.newSize);
        Serve(name, replaced);
        const std::size_t before = NginxLines(*nginx_);
        TaskPtr again = MakeTask(nginx_->Url("/slow/" + name), path, 5, Record);
        CURLDownload_SetUseBreakpoint(again.get(), 1);
        EXPECT_EQ(Run(again.get()).status, DRAVOK_STATUS_FINISHED) << c.name;
        EXPECT_TRUE(ReadFile(path) == replaced) << c.name << ": the new version, whole";
        EXPECT_TRUE(trace_.Contains(std::string("断点状态与服务器上的文件不符（") + c.differs +
                                    "），重新下载,"))
            << c.name;
        const auto asked = NginxRanges(*nginx_, before);
        ASSERT_EQ(asked.size(), 5u) << c.name;
        EXPECT_TRUE(std::any_of(asked.begin(), asked.end(),
                                [](const std::string& r) { return r.rfind("0-", 0) == 0; }))
            << c.name << ": started afresh";
        EXPECT_FALSE(Exists(path + ".dravok")) << c.name;
    }
}

// ---- Keep-segments ------------------------------------------------------------

TEST_F(SegmentedResumeNginx, KeptSegmentsContinueEveryRangeAndFetchNothingTwice) {
    const std::uint64_t size = 4u << 20;
    const std::string body = PatternBody(0, size);
    Serve("kept.bin", body);
    const std::string path = dir_.Path("kept.bin");
    TaskPtr first = MakeTask(nginx_->Url("/slow/kept.bin"), path, 5, Record);
    CURLDownload_SetKeepSegments(first.get(), 1);
    EXPECT_EQ(RunAndStopAt(first.get(), static_cast<std::int64_t>(size / 2)).status,
              DRAVOK_STATUS_STOPPED);
    first.reset();

    const SeenState state = StateOf(path);
    ASSERT_TRUE(state.present);
    EXPECT_TRUE(state.kept);
    ASSERT_EQ(state.ranges.size(), 5u);
    auto data = ReadFile(path);
    ASSERT_TRUE(data);
    for (const auto& r : state.ranges) {
        ASSERT_LE(r.first + r.written, static_cast<std::int64_t>(data->size()));
        EXPECT_EQ(data->compare(
                      static_cast<std::size_t>(r.first), static_cast<std::size_t>(r.written), body,
                      static_cast<std::size_t>(r.first), static_cast<std::size_t>(r.written)),
                  0)
            << "every byte the state claims is the server's";
    }

    // One thread asked for: the kept ranges stand, each on a worker.
    const std::size_t before = NginxLines(*nginx_);
    TaskPtr again = MakeTask(nginx_->Url("/slow/kept.bin"), path, 1, Record);
    CURLDownload_SetUseBreakpoint(again.get(), 1);
    const std::size_t mark = ProgressRecord::Shared().Mark();
    EXPECT_EQ(Run(again.get()).status, DRAVOK_STATUS_FINISHED);
    EXPECT_TRUE(ReadFile(path) == body);
    // The first pass comes as the workers start: it counts every kept byte
    // (and whatever arrived in the meantime).
    EXPECT_GE(FirstPass(again.get(), mark).downloaded, state.Kept())
        << "the first pass reports the kept bytes";
    std::multiset<std::string> expected;
    for (const auto& r : state.ranges) {
        if (r.written < r.last - r.first + 1)
            expected.insert(std::to_string(r.first + r.written) + "-" + std::to_string(r.last));
    }
    const auto asked = NginxRanges(*nginx_, before);
    EXPECT_EQ(std::multiset<std::string>(asked.begin(), asked.end()), expected)
        << "no byte is fetched twice";
    EXPECT_FALSE(Exists(path + ".dravok"));
}

// ---- Crash storms ---------------------------------------------------------------
// A host process killed with SIGKILL gets no chance to tidy anything: only
// what the state file says may be trusted afterwards. POSIX processes only.
#ifndef _WIN32

// One run of the host: its outcome line, or none when it was killed first.
struct HostRun {
    bool killed = false;
    int status = 0, errorCode = 0;
};

// Runs the host and kills it after killAfterMs (never when negative).
HostRun RunHost(const std::vector<std::string>& args, int killAfterMs) {
    int out[2];
    if (::pipe(out) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(DRAVOK_DOWNLOAD_HOST));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(DRAVOK_DOWNLOAD_HOST, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    HostRun run;
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(killAfterMs);
    for (;;) {
        int wait = -1;
        if (killAfterMs >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            wait = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        }
        pollfd fd{out[0], POLLIN, 0};
        int ready = ::poll(&fd, 1, wait);
        if (ready == 0) {  // the moment has come
            ::kill(pid, SIGKILL);
            run.killed = true;
            break;
        }
        char buf[4096];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::size_t at = text.find("outcome ");
    if (at != std::string::npos) {
        run.killed = false;  // it ended before the kill
        std::istringstream(text.substr(at + 8)) >> run.status >> run.errorCode;
    }
    return run;
}

TEST_F(SegmentedResumeNginx, CrashStormsNeverEndFinishedWithOtherBytes) {
    const std::uint64_t size = 3u << 19;
    const std::string body = PatternBody(0, size);
    Serve("storm.bin", body, "/fast/");
    const std::string url = nginx_->Url("/fast/storm.bin");
    const struct {
        int resumeThreads;
        bool keep;
    } configs[] = {{1, false}, {5, false}, {1, true}, {5, true}};
    std::mt19937 random(20261223);
    std::uniform_int_distribution<int> moment(0, 1500);
    int n = 0;
    for (const auto& c : configs) {
        const std::string path = dir_.Path("storm" + std::to_string(n++) + ".bin");
        SCOPED_TRACE(std::to_string(c.resumeThreads) + " threads, keep " + std::to_string(c.keep));
        const std::string keep = c.keep ? "1" : "0";
        int finished = 0;
        // The first run in five ranges, then resumes: each killed at a
        // random moment, and whatever ends on its own must be exact.
        for (int round = 0; round < 6; ++round) {
            const std::string threads = round == 0 ? "5" : std::to_string(c.resumeThreads);
            HostRun run = RunHost({url, path, threads, "1", keep}, moment(random));
            if (run.killed) continue;
            ASSERT_TRUE(run.status == DRAVOK_STATUS_FINISHED || run.status == DRAVOK_STATUS_FAILED)
                << "round " << round << ": status " << run.status;
            if (run.status == DRAVOK_STATUS_FINISHED) {
                ++finished;
                ASSERT_TRUE(ReadFile(path) == body)
                    << "round " << round << ": finished, other bytes";
            }
        }
        // And once more without a kill: it ends finished with the bytes.
        HostRun last = RunHost({url, path, std::to_string(c.resumeThreads), "1", keep}, -1);
        EXPECT_EQ(last.status, DRAVOK_STATUS_FINISHED);
        EXPECT_TRUE(ReadFile(path) == body) << "finished, other bytes";
        EXPECT_FALSE(Exists(path + ".dravok"));
    }
}
#endif

}  // namespace

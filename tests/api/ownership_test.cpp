// Who owns a target: a download or file fetch holds its target file while it
// runs, and a second one on the same file, in this process or another,
// touches nothing and fails; a target that is no regular file (the null
// device, a FIFO) is written in one stream with no state beside it.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "download_common.h"
#include "dravok.h"
#include "library_test.h"
#include "test_server.h"
#include "trace_capture.h"
#include "waits.h"
#include "wide_text.h"

namespace {

using dravok::test::InfoOf;
using dravok::test::MakeTask;
using dravok::test::PatternBody;
using dravok::test::ProgressRecord;
using dravok::test::ReadFile;
using dravok::test::TaskPtr;
using dravok::test::TempDir;
using dravok::test::TestServer;
using dravok::test::WaitFor;
using dravok::test::Watchdog;

constexpr CURLDownloadCallback Record = &ProgressRecord::Callback;
constexpr char kHeldLine[] = "保存路径的文件正被另一个下载使用，未做任何改动,";
constexpr std::uint64_t kHeldSize = 300000;

#ifdef _WIN32
constexpr char kNullDevice[] = "NUL";
#else
constexpr char kNullDevice[] = "/dev/null";
#endif

std::string Url(const std::string& pathAndQuery) {
    return TestServer::Shared().Url(pathAndQuery);
}

std::size_t Gets(const std::string& id) {
    std::size_t n = 0;
    for (const auto& entry : TestServer::Shared().Log(id)) n += entry["method"] == "GET";
    return n;
}

// Everything a folder holds: each file's bytes and time of change, and on
// POSIX its inode, so that a file emptied, rewritten, replaced, created or
// removed shows.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string path = entry.path().string();
        std::ostringstream facts;
        facts << ReadFile(path).value_or("(unreadable)") << "|"
              << std::filesystem::last_write_time(entry.path()).time_since_epoch().count();
#ifndef _WIN32
        struct stat st {};
        ::stat(path.c_str(), &st);
        facts << "|" << st.st_ino << "|" << st.st_mtim.tv_nsec;
#endif
        out[entry.path().filename().string()] = facts.str();
    }
    return out;
}

// ---- The second run and what it returns ------------------------------------------------

enum class Call {
    kSegmented,        // StartDownloadMTR, five ranges
    kSegmentedResume,  // with the resume flag and keep-segments
    kOneRangeResume,   // one range with the resume flag
    kStream,           // CURLDownload_Download
    kWebFile,          // CURL_GetWebFile
    kWebFileW,         // CURL_GetWebFileW
};

struct CallCase {
    const char* name;
    Call call;
};

const CallCase kCalls[] = {
    {"five ranges", Call::kSegmented},
    {"five ranges resumed, kept", Call::kSegmentedResume},
    {"one range resumed", Call::kOneRangeResume},
    {"single stream", Call::kStream},
    {"file fetch", Call::kWebFile},
    {"wide file fetch", Call::kWebFileW},
};

bool IsTask(Call call) {
    return call != Call::kWebFile && call != Call::kWebFileW;
}

// What a call came to: a task's status and code (a segmented run's), or the
// export's result.
struct Result {
    int status = -1, errorCode = -1;
    int returned = -1;
};

Result RunCall(Call call, const std::string& url, const std::string& path) {
    Result r;
    if (call == Call::kWebFile) {
        r.returned = CURL_GetWebFile(url.c_str(), path.c_str());
        return r;
    }
    if (call == Call::kWebFileW) {
        const std::u16string u16Url(url.begin(), url.end()), u16Path(path.begin(), path.end());
        r.returned =
            CURL_GetWebFileW(dravok::test::W(u16Url).c_str(), dravok::test::W(u16Path).c_str());
        return r;
    }
    const int threads = call == Call::kOneRangeResume || call == Call::kStream ? 1 : 5;
    TaskPtr task = MakeTask(url, path, threads, Record);
    if (call == Call::kStream) {
        r.returned = CURLDownload_Download(task.get());
        return r;
    }
    if (call != Call::kSegmented) CURLDownload_SetUseBreakpoint(task.get(), 1);
    CURLDownload_SetKeepSegments(task.get(), call == Call::kSegmentedResume);
    const std::size_t mark = ProgressRecord::Shared().Mark();
    r.returned = CURLDownload_StartDownloadMTR(task.get());
    if (r.returned == 1) {
        EXPECT_TRUE(ProgressRecord::Shared().WaitForOutcome(task.get(), mark));
    }
    const CURLDownloadInfo info = InfoOf(task.get());
    r.status = info.status;
    r.errorCode = info.errorCode;
    return r;
}

// What each call gives when its target is held: as for a target that cannot
// be created, except that a segmented run still starts.
void ExpectRefused(Call call, const Result& r) {
    switch (call) {
        case Call::kWebFile:
        case Call::kWebFileW:
            EXPECT_EQ(r.returned, 0);
            break;
        case Call::kStream:
            EXPECT_EQ(r.returned, 1) << "not started";
            break;
        default:
            EXPECT_EQ(r.returned, 1) << "a segmented run starts";
            EXPECT_EQ(r.status, DRAVOK_STATUS_FAILED);
    }
}

void ExpectDone(Call call, const Result& r) {
    if (call == Call::kWebFile || call == Call::kWebFileW) {
        EXPECT_EQ(r.returned, 1);
    } else if (call == Call::kStream) {
        EXPECT_EQ(r.returned, 0);
    } else {
        EXPECT_EQ(r.returned, 1);
        EXPECT_EQ(r.status, DRAVOK_STATUS_FINISHED);
        EXPECT_EQ(r.errorCode, 0);
    }
}

// ---- The first run, which holds the target ---------------------------------------------

// A segmented run in five ranges whose answers the server holds back at a
// gate: it has claimed, emptied and reserved its target and written its
// state by its first progress call, and then waits.
class Holder {
  public:
    virtual ~Holder() = default;
    // Started and waiting at the gate.
    virtual bool Start(const std::string& url, const std::string& path) = 0;
    // The run's outcome once the gate is open: status and code.
    virtual std::pair<int, int> Finish() = 0;
};

class TaskHolder : public Holder {
  public:
    bool Start(const std::string& url, const std::string& path) override {
        task_ = MakeTask(url, path, 5, Record);
        CURLDownload_SetKeepSegments(task_.get(), 1);
        mark_ = ProgressRecord::Shared().Mark();
        return CURLDownload_StartDownloadMTR(task_.get()) == 1 &&
               ProgressRecord::Shared().WaitForCalls(task_.get(), 1, mark_);
    }
    std::pair<int, int> Finish() override {
        EXPECT_TRUE(ProgressRecord::Shared().WaitForOutcome(task_.get(), mark_));
        const CURLDownloadInfo info = InfoOf(task_.get());
        task_.reset();
        return {info.status, info.errorCode};
    }

  private:
    TaskPtr task_;
    std::size_t mark_ = 0;
};

#ifndef _WIN32
// The same run in a host process of its own (tests/api/download_host.c),
// which prints a line at every progress call and its outcome at the end.
class ProcessHolder : public Holder {
  public:
    ~ProcessHolder() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    bool Start(const std::string& url, const std::string& path) override {
        int fds[2];
        if (::pipe(fds) != 0) return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            ::execl(DRAVOK_DOWNLOAD_HOST, DRAVOK_DOWNLOAD_HOST, url.c_str(), path.c_str(), "5", "0",
                    "1", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = fds[0];
        return ReadUntil("pass ");
    }
    std::pair<int, int> Finish() override {
        EXPECT_TRUE(ReadUntil("outcome "));
        int status = -1, code = -1;
        std::istringstream(text_.substr(text_.find("outcome ") + 8)) >> status >> code;
        int ignored = 0;
        ::waitpid(pid_, &ignored, 0);
        pid_ = -1;
        return {status, code};
    }

  private:
    // Reads the host's output until it holds the word; false at its end or
    // after a bound that only a hang reaches.
    bool ReadUntil(const std::string& word) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (text_.find(word) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            pollfd fd{out_, POLLIN, 0};
            if (::poll(&fd, 1, 100) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            text_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string text_;
};
#endif

class TargetOwnership : public dravok::test::LibraryTest {};

TEST_F(TargetOwnership, ASecondRunOnAHeldTargetTouchesNothingAndTheFirstFinishesExact) {
    struct HolderCase {
        const char* name;
        bool process;
    };
    std::vector<HolderCase> holders = {{"a task in this process", false}};
#ifndef _WIN32
    holders.push_back({"another process", true});
#endif
    int n = 0;
    for (const auto& h : holders) {
        SCOPED_TRACE(h.name);
        TempDir dir;
        const std::string path = dir.Path("held.bin");
        const std::string gate = "hold" + std::to_string(n++);
        std::unique_ptr<Holder> holder;
#ifndef _WIN32
        if (h.process) holder = std::make_unique<ProcessHolder>();
#endif
        if (!holder) holder = std::make_unique<TaskHolder>();
        ASSERT_TRUE(holder->Start(Url("/r/held.bin?id=" + gate + "&size=" +
                                      std::to_string(kHeldSize) + "&ranges=1&gate=" + gate),
                                  path))
            << "the first run did not reach its ranges";
        const auto before = Snapshot(dir.Dir());
        ASSERT_EQ(before.count("held.bin.dravok"), 1u) << "the first run keeps its state";

        int k = 0;
        for (const auto& c : kCalls) {
            SCOPED_TRACE(c.name);
            trace_.Clear();
            const std::string id = gate + "-" + std::to_string(k++);
            const std::string url = Url("/r/other.bin?id=" + id + "&size=1000&ranges=1");
            const Result r = RunCall(c.call, url, path);
            ExpectRefused(c.call, r);
            EXPECT_TRUE(trace_.Contains(kHeldLine + path)) << "the reason is traced";
            EXPECT_EQ(Gets(id), 0u) << "no byte of the other resource asked for";
            EXPECT_TRUE(Snapshot(dir.Dir()) == before)
                << "the file, its state and the folder are as the first run left them";
        }

        TestServer::Shared().OpenGate(gate);
        const auto [status, code] = holder->Finish();
        EXPECT_EQ(status, DRAVOK_STATUS_FINISHED);
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(ReadFile(path) == PatternBody(0, kHeldSize)) << "the first run's bytes, exact";
        EXPECT_FALSE(ReadFile(path + ".dravok").has_value());
        // The first run let go of the file at its end.
        TaskPtr after = MakeTask(Url("/r/held.bin?size=1000"), path, 1);
        EXPECT_EQ(CURLDownload_Download(after.get()), 0);
        EXPECT_TRUE(ReadFile(path) == PatternBody(0, 1000));
    }
}

// A host that chains its downloads: the next one on the same file from the
// callback that tells the first one's end.
struct Chain {
    std::string path, url;
    std::atomic<int> second{-1};
};
Chain* g_chain = nullptr;

void DRAVOK_CALL StartTheNext(CURLDownloadInfo* info) {
    if (info->status != DRAVOK_STATUS_FINISHED) return;
    const std::string other = g_chain->url + "&x=2";
    g_chain->second.store(CURL_GetWebFile(other.c_str(), g_chain->path.c_str()));
}

TEST_F(TargetOwnership, ARunStartedFromTheLastCallbackFindsTheFileFree) {
    TempDir dir;
    const std::string path = dir.Path("chain.bin");
    Chain c{path, Url("/r/chain.bin?size=5000&ranges=1")};
    g_chain = &c;
    CURLDownloadParams p{c.url.c_str(), path.c_str(), 5};
    CURLDownload* task = CURLDownload_Create(&p, &StartTheNext);
    ASSERT_NE(task, nullptr);
    ASSERT_EQ(CURLDownload_StartDownloadMTR(task), 1);
    EXPECT_TRUE(WaitFor([&] { return c.second.load() != -1; }));
    CURLDownload_Close(task);
    EXPECT_EQ(c.second.load(), 1);
    EXPECT_FALSE(trace_.Contains(kHeldLine));
    EXPECT_TRUE(ReadFile(path) == PatternBody(0, 5000));
    g_chain = nullptr;
}

// ---- Targets that are no regular file --------------------------------------------------

#ifndef _WIN32
// A FIFO with a reader that collects everything written into it until the
// last writer has gone, or only its first `limit` bytes, after which it
// leaves. The reader holds it open before any run does, and a keeper write
// end of the test's own holds the reader's end of data back until the test
// lets go of it.
class FifoReader {
  public:
    explicit FifoReader(const std::string& path, std::size_t limit = std::string::npos) {
        if (::mkfifo(path.c_str(), 0600) != 0) return;
        read_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        keep_ = ::open(path.c_str(), O_WRONLY);
        ::fcntl(read_, F_SETFL, 0);
        thread_ = std::thread([this, limit] {
            char buf[65536];
            ssize_t n;
            while (got_.size() < limit &&
                   (n = ::read(read_, buf, std::min(sizeof buf, limit - got_.size()))) > 0)
                got_.append(buf, static_cast<std::size_t>(n));
            ::close(read_);
            read_ = -1;
        });
    }
    ~FifoReader() { Collect(); }
    bool Ready() const { return read_ >= 0 && keep_ >= 0; }
    // Everything written, once every writer has closed.
    const std::string& Collect() {
        if (keep_ >= 0) ::close(keep_);
        keep_ = -1;
        if (thread_.joinable()) thread_.join();
        return got_;
    }

  private:
    int read_ = -1, keep_ = -1;
    std::string got_;
    std::thread thread_;
};
#endif

bool ExistsAt(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

TEST_F(TargetOwnership, ADeviceOrFifoTakesOneStreamAndNoStateAtAll) {
    struct Target {
        const char* name;
        bool fifo;
    };
    std::vector<Target> targets = {{"the null device", false}};
#ifndef _WIN32
    targets.push_back({"a FIFO with a reader", true});
#endif
    constexpr std::uint64_t kSize = 300000;
    int n = 0;
    for (const auto& t : targets) {
        for (const auto& c : kCalls) {
            SCOPED_TRACE(std::string(t.name) + ", " + c.name);
            trace_.Clear();
            TempDir dir;
            std::string path = kNullDevice;
#ifndef _WIN32
            std::optional<FifoReader> reader;
            if (t.fifo) {
                path = dir.Path("fifo");
                reader.emplace(path);
                ASSERT_TRUE(reader->Ready());
            }
#endif
            const std::string id = "dev" + std::to_string(n++);
            const Result r = RunCall(
                c.call, Url("/r/d.bin?id=" + id + "&size=" + std::to_string(kSize) + "&ranges=1"),
                path);
            ExpectDone(c.call, r);
            if (IsTask(c.call)) {
                EXPECT_EQ(Gets(id), 1u) << "one stream whatever the ranges";
            }
#ifndef _WIN32
            if (t.fifo) {
                EXPECT_TRUE(reader->Collect() == PatternBody(0, kSize)) << "every byte, in order";
                EXPECT_EQ(dravok::test::Names(dir.Dir()), std::vector<std::string>{"fifo"})
                    << "nothing beside the FIFO";
            }
#endif
            EXPECT_FALSE(ExistsAt(path + ".dravok"));
            EXPECT_FALSE(ExistsAt(path + ".dravok.tmp"));
            EXPECT_FALSE(trace_.Contains("定位文件失败")) << "nothing seeks a device";
        }
    }
}

#ifndef _WIN32
TEST_F(TargetOwnership, AFifoWithoutAReaderFailsAtOnceInsteadOfWaiting) {
    TempDir dir;
    const std::string path = dir.Path("fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    for (const auto& c : kCalls) {
        SCOPED_TRACE(c.name);
        trace_.Clear();
        Watchdog watchdog(std::string("a run into a FIFO without a reader: ") + c.name,
                          std::chrono::seconds(60));
        // More than a pipe holds: a writer that waits for nobody would hang.
        const Result r = RunCall(c.call, Url("/r/f.bin?size=300000&ranges=1"), path);
        if (c.call == Call::kWebFile || c.call == Call::kWebFileW) {
            EXPECT_EQ(r.returned, 0);
        } else if (c.call == Call::kStream) {
            EXPECT_EQ(r.returned, 1);
        } else {
            EXPECT_EQ(r.status, DRAVOK_STATUS_FAILED);
        }
        EXPECT_TRUE(trace_.Contains("创建文件失败," + path)) << "the open's reason is traced";
        EXPECT_EQ(dravok::test::Names(dir.Dir()), std::vector<std::string>{"fifo"});
    }
}

// A reader that leaves after the first bytes fails the writes: a failed run,
// never a writer waiting for good, nor a signal that ends the host.
TEST_F(TargetOwnership, AFifoWhoseReaderLeavesFailsTheRunAndSparesTheProcess) {
    for (const auto& c : kCalls) {
        SCOPED_TRACE(c.name);
        trace_.Clear();
        TempDir dir;
        const std::string path = dir.Path("fifo");
        FifoReader reader(path, 1000);
        ASSERT_TRUE(reader.Ready());
        Watchdog watchdog(std::string("a run into a FIFO whose reader left: ") + c.name,
                          std::chrono::seconds(60));
        const Result r = RunCall(c.call, Url("/r/f.bin?size=4000000&ranges=1"), path);
        if (c.call == Call::kWebFile || c.call == Call::kWebFileW) {
            EXPECT_EQ(r.returned, 1) << "the transfer ran";
        } else if (c.call == Call::kStream) {
            EXPECT_EQ(r.returned, 23);
        } else {
            EXPECT_EQ(r.status, DRAVOK_STATUS_FAILED);
            EXPECT_EQ(r.errorCode, 23);
        }
        EXPECT_TRUE(trace_.Contains("写入文件失败")) << "the write's failure is traced";
        EXPECT_TRUE(reader.Collect() == PatternBody(0, 1000));
    }
}
#endif

}  // namespace

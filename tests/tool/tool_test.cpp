// dravok-get driven as a person would: through pipes for the plain output and the exit codes,
// and in a real terminal (tmux) for the progress line and Ctrl-C.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "test_server.h"
#include "test_util.h"

extern char** environ;

namespace {

using dravok::test::PatternBody;
using dravok::test::PatternMismatch;
using dravok::test::ReadFile;
using dravok::test::TempDir;
using dravok::test::TestServer;
using dravok::test::WriteFile;
using namespace std::chrono_literals;

std::string Tool() {
    return DRAVOK_GET_PATH;
}

struct ToolRun {
    int exit = -1;
    std::string out, err;
};

// A running dravok-get with its standard output and error on pipes.
class Child {
  public:
    explicit Child(const std::vector<std::string>& args, const std::string& cwd = "") {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addclose(&fa, err[0]);
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        std::vector<std::string> all{Tool()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("spawn " + Tool());
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }

    void Signal(int sig) { kill(pid_, sig); }

    // Reads until the standard error holds text, or the time is up.
    bool WaitForError(const std::string& text, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (run_.err.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || !Pump(100)) return false;
        }
        return true;
    }

    // Waits for the exit (killing the child after the limit) and returns what it printed.
    ToolRun Finish(std::chrono::seconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (Pump(100) && std::chrono::steady_clock::now() < deadline) {
        }
        int status = 0;
        if (std::chrono::steady_clock::now() >= deadline) kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        run_.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return run_;
    }

  private:
    // Reads what is there; false once both pipes are closed.
    bool Pump(int ms) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (out_ < 0 && err_ < 0) return false;
        poll(fds, 2, ms);
        int* fd[2] = {&out_, &err_};
        std::string* text[2] = {&run_.out, &run_.err};
        for (int i = 0; i < 2; ++i) {
            if (*fd[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[65536];
            ssize_t n = read(*fd[i], buf, sizeof buf);
            if (n > 0) {
                text[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                close(*fd[i]);
                *fd[i] = -1;
            }
        }
        return out_ >= 0 || err_ >= 0;
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    ToolRun run_;
};

ToolRun RunTool(const std::vector<std::string>& args) {
    return Child(args).Finish();
}

std::string LastLine(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    auto nl = t.find_last_of('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

// A body of `size` pattern bytes with ranges; gap_ms paces each connection.
std::string BodyUrl(const TestServer& server, std::uint64_t size, int gap_ms = 0,
                    const std::string& extra = "") {
    std::string url = server.Url("/r/file.bin?size=" + std::to_string(size) + "&ranges=1");
    if (gap_ms > 0) url += "&chunk=16384&gap_ms=" + std::to_string(gap_ms);
    return url + extra;
}

void ExpectPatternFile(const std::string& path, std::uint64_t size) {
    auto data = ReadFile(path);
    ASSERT_TRUE(data.has_value()) << path;
    ASSERT_EQ(data->size(), size);
    EXPECT_EQ(PatternMismatch(0, *data), std::string::npos);
}

// A loopback port with nobody listening on it.
int ClosedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// ---- Finished downloads, each way ------------------------------------------------------------

struct WayCase {
    const char* name;
    std::vector<std::string> options;
    const char* startLine;  // what the first line says about the ranges
};

TEST(ToolDownload, EveryWayWritesTheWholeFileAndSaysSo) {
    const WayCase cases[] = {
        {"five ranges", {}, "(5 ranges)"},
        {"two ranges", {"-j", "2"}, "(2 ranges)"},
        {"one range", {"-j1"}, "(1 range)"},
        {"single stream", {"--single"}, "(one stream)"},
    };
    TestServer& server = TestServer::Shared();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::uint64_t size = 3 * 1024 * 1024 + 17;
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-o", dir.Path("out.bin"), BodyUrl(server, size)});
        ToolRun r = RunTool(args);
        EXPECT_EQ(r.exit, 0) << r.err;
        ExpectPatternFile(dir.Path("out.bin"), size);
        EXPECT_NE(r.err.find(c.startLine), std::string::npos) << r.err;
        EXPECT_EQ(LastLine(r.err).rfind("finished: " + dir.Path("out.bin") + ", 3.00 MiB in ", 0),
                  0u)
            << r.err;
        EXPECT_EQ(r.err.find("trace:"), std::string::npos) << "quiet by default";
    }
}

TEST(ToolDownload, NamesTheFileAfterTheUrlAndShowsTraceWithV) {
    TempDir dir;
    TestServer& server = TestServer::Shared();
    ToolRun r =
        Child({"-v", server.Url("/r/some/name.dat?size=1000&ranges=1")}, dir.Dir()).Finish();
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.err.find("trace: "), std::string::npos);
    EXPECT_NE(r.err.find("-> name.dat"), std::string::npos) << r.err;
    ExpectPatternFile(dir.Path("name.dat"), 1000);
}

TEST(ToolDownload, PlainProgressLinesWhenNotATerminal) {
    TempDir dir;
    // About 4 s: 640 KiB in 16 KiB pieces, 100 ms apart on each of 1 connection.
    ToolRun r = RunTool(
        {"-j", "1", "-o", dir.Path("slow.bin"), BodyUrl(TestServer::Shared(), 640 * 1024, 100)});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << "no redrawing into a pipe";
    EXPECT_NE(r.err.find("% "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" KiB of 640 KiB "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" left\n"), std::string::npos) << r.err;
}

// ---- Queries, help and usage errors ----------------------------------------------------------

TEST(ToolQueries, SizeHeadHelpVersion) {
    TestServer& server = TestServer::Shared();
    ToolRun size = RunTool({"--size", server.Url("/r/q?size=123456")});
    EXPECT_EQ(size.exit, 0) << size.err;
    EXPECT_EQ(size.out, "123456\n");
    ToolRun head = RunTool({"--head", server.Url("/r/q?size=10&h=X-Demo:yes")});
    EXPECT_EQ(head.exit, 0) << head.err;
    EXPECT_NE(head.out.find("X-Demo: yes"), std::string::npos) << head.out;
    ToolRun help = RunTool({"--help"});
    EXPECT_EQ(help.exit, 0);
    EXPECT_NE(help.out.find("limited\n             to 60 seconds"), std::string::npos) << help.out;
    ToolRun version = RunTool({"--version"});
    EXPECT_EQ(version.exit, 0);
    EXPECT_EQ(version.out.rfind("dravok-get ", 0), 0u);
}

struct UsageCase {
    std::vector<std::string> args;
    const char* says;
};

TEST(ToolUsage, MistakesExitWithTwoAndSayWhat) {
    const UsageCase cases[] = {
        {{}, "no URL given"},
        {{"-j", "9", "http://127.0.0.1:1/x"}, "-j takes a number from 1 to 5"},
        {{"-j0", "http://127.0.0.1:1/x"}, "-j takes a number from 1 to 5"},
        {{"--bogus", "http://127.0.0.1:1/x"}, "unknown option --bogus"},
        {{"-o"}, "-o needs a value"},
        {{"--single", "-c", "http://127.0.0.1:1/x"}, "drop --single"},
        {{"-o", "x", "http://127.0.0.1:1/a", "http://127.0.0.1:1/b"}, "-o names one file"},
        {{"http://127.0.0.1:1/"}, "names no file"},
    };
    for (const auto& c : cases) {
        ToolRun r = RunTool(c.args);
        EXPECT_EQ(r.exit, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

// ---- Failures: exit 1 with what to do --------------------------------------------------------

struct FailureCase {
    const char* name;
    std::string url;
    std::string output;  // relative to the temp folder
    std::vector<const char*> says;
    bool fileAfter;
};

TEST(ToolFailures, EachSaysWhatWentWrongAndWhatToDo) {
    TestServer& server = TestServer::Shared();
    TestServer& tls = TestServer::SharedTls();
    const FailureCase cases[] = {
        {"missing folder",
         BodyUrl(server, 100),
         "no/such/dir/x.bin",
         {"the folder ", "no/such/dir does not exist", "mkdir -p"},
         false},
        {"nothing listening",
         "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x.bin",
         "x.bin",
         {"cannot connect to the server", "check the host and port"},
         false},
        {"not found",
         server.Url("/r/x.bin?status=404&size=50"),
         "x.bin",
         {"the server answered HTTP 404", "check the URL"},
         false},
        {"untrusted certificate",
         tls.Url("/r/x.bin?size=1000&ranges=1"),
         "x.bin",
         {"TLS verification failed", "update-ca-certificates"},
         false},
        {"no length",
         server.Url("/r/x.bin?size=1000&nolength=1"),
         "x.bin",
         {"did not tell the size", "Content-Length"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ToolRun r = RunTool({"-o", dir.Path(c.output), c.url});
        EXPECT_EQ(r.exit, 1) << r.err;
        for (const char* s : c.says) EXPECT_NE(r.err.find(s), std::string::npos) << r.err;
        EXPECT_EQ(access(dir.Path(c.output).c_str(), F_OK) == 0, c.fileAfter) << r.err;
        EXPECT_EQ(r.err.find("trace:"), std::string::npos) << "the reason once, not the trace";
    }
}

TEST(ToolFailures, FullDiskIsNamed) {
    TempDir dir;
    const std::string mnt = dir.Path("small");
    mkdir(mnt.c_str(), 0755);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    ToolRun r = RunTool({"-o", mnt + "/x.bin", BodyUrl(TestServer::Shared(), 4 * 1024 * 1024)});
    umount(mnt.c_str());
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("is full"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("free some space"), std::string::npos) << r.err;
}

TEST(ToolFailures, ServerThatSendsLessThanTheSizeIsNamed) {
    // The HEAD answer states 1000 bytes, every GET brings none: the library retries the range
    // (about 6 s), then fails the run because the range does not hold its length.
    TempDir dir;
    const std::string path = dir.Path("x.bin");
    ToolRun r = RunTool({"-o", path, TestServer::Shared().Url("/r/x.bin?size=0&head_length=1000")});
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("the server sent less than the file's size"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("continue"), std::string::npos) << "nothing to continue: " << r.err;
    EXPECT_EQ(LastLine(r.err).rfind("failed: " + path, 0), 0u) << r.err;
    EXPECT_NE(access((path + ".dravok-ranges").c_str(), F_OK), 0);
}

struct ResumeRefusalCase {
    const char* name;
    std::string query;
    std::uint64_t partial;
    const char* says;
};

TEST(ToolFailures, ContinuingIsRefusedWhereItWouldCorruptTheFile) {
    TestServer& server = TestServer::Shared();
    const ResumeRefusalCase cases[] = {
        {"server without ranges", "size=2000", 500, "does not accept ranges"},
        {"partial file larger than the file", "size=2000&ranges=1", 3000,
         "is larger than the file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.Path("x.bin");
        WriteFile(path, PatternBody(0, c.partial));
        ToolRun r = RunTool({"-c", "-o", path, server.Url("/r/x.bin?" + c.query)});
        EXPECT_EQ(r.exit, 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(path)->size(), c.partial) << "the file is left alone";
    }
}

// ---- Stop and resume -------------------------------------------------------------------------

TEST(ToolStop, InterruptKeepsAGapFreeFileThatDashCCompletes) {
    TempDir dir;
    TestServer& server = TestServer::Shared();
    const std::uint64_t size = 5 * 2 * 1024 * 1024;
    const std::string path = dir.Path("x.bin");
    const std::string url = BodyUrl(server, size, 50);
    Child child({"-o", path, url});
    ASSERT_TRUE(child.WaitForError("(5 ranges)", 10s));
    std::this_thread::sleep_for(2500ms);
    child.Signal(SIGINT);
    ToolRun r = child.Finish();
    EXPECT_EQ(r.exit, 130) << r.err;
    EXPECT_NE(r.err.find("stopping (press Ctrl-C again to end at once)"), std::string::npos);
    EXPECT_NE(r.err.find("continue it with: dravok-get -c -o " + path), std::string::npos) << r.err;
    EXPECT_EQ(LastLine(r.err).rfind("stopped: " + path, 0), 0u) << r.err;
    auto partial = ReadFile(path);
    ASSERT_TRUE(partial.has_value());
    ASSERT_GT(partial->size(), 0u);
    ASSERT_LT(partial->size(), size);
    EXPECT_EQ(PatternMismatch(0, *partial), std::string::npos) << "no gaps, no foreign bytes";
    EXPECT_NE(access((path + ".dravok-ranges").c_str(), F_OK), 0);

    ToolRun resumed = RunTool({"-c", "-o", path, BodyUrl(server, size)});
    EXPECT_EQ(resumed.exit, 0) << resumed.err;
    EXPECT_NE(resumed.err.find("(continuing after "), std::string::npos) << resumed.err;
    ExpectPatternFile(path, size);
}

TEST(ToolStop, SecondInterruptEndsAtOnceAndDashCStartsAgain) {
    TempDir dir;
    TestServer& server = TestServer::Shared();
    const std::uint64_t size = 5 * 2 * 1024 * 1024;
    const std::string path = dir.Path("x.bin");
    // Connections that stall after their first bytes: a stop alone would never be noticed.
    Child child({"-o", path, BodyUrl(server, size, 0, "&after=100000&then=stall")});
    ASSERT_TRUE(child.WaitForError("(5 ranges)", 10s));
    std::this_thread::sleep_for(1500ms);
    child.Signal(SIGINT);
    ASSERT_TRUE(child.WaitForError("stopping", 5s));
    const auto before = std::chrono::steady_clock::now();
    child.Signal(SIGINT);
    ToolRun r = child.Finish(10s);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_EQ(r.exit, 130) << r.err;
    EXPECT_NE(r.err.find("ended at once"), std::string::npos) << r.err;
    EXPECT_EQ(access((path + ".dravok-ranges").c_str(), F_OK), 0) << "the marker says: gaps";

    ToolRun again = RunTool({"-c", "-o", path, BodyUrl(server, size)});
    EXPECT_EQ(again.exit, 0) << again.err;
    EXPECT_NE(again.err.find("may have gaps: downloading it again"), std::string::npos)
        << again.err;
    ExpectPatternFile(path, size);
    EXPECT_NE(access((path + ".dravok-ranges").c_str(), F_OK), 0);
}

// ---- In a terminal ---------------------------------------------------------------------------

// A tmux server of its own, so that the test touches no session of the user's.
class Terminal {
  public:
    Terminal() : socket_("dravok-tool-test-" + std::to_string(getpid())) {}
    ~Terminal() { Tmux("kill-server"); }

    bool Start(const std::string& command) {
        return Tmux("new-session -d -x 250 -y 12 " + Quote(command + "; echo EXIT=$?; sleep 60")) ==
               0;
    }
    std::string Screen() {
        std::string out;
        FILE* p = popen(("tmux -L " + socket_ + " capture-pane -p 2>/dev/null").c_str(), "r");
        if (!p) return out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
        return out;
    }
    bool WaitFor(const std::string& text, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (Screen().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }
    void Keys(const std::string& keys) { Tmux("send-keys " + keys); }

  private:
    static std::string Quote(const std::string& s) {
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    }
    int Tmux(const std::string& args) {
        return std::system(("tmux -L " + socket_ + " " + args + " >/dev/null 2>&1").c_str());
    }
    std::string socket_;
};

bool HaveTmux() {
    return std::system("command -v tmux >/dev/null 2>&1") == 0;
}

int CountLines(const std::string& screen, const std::string& text) {
    int n = 0;
    for (std::size_t p = screen.find(text); p != std::string::npos; p = screen.find(text, p + 1))
        ++n;
    return n;
}

TEST(ToolTerminal, OneProgressLineRedrawnInPlaceThenTheSummary) {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    Terminal term;
    // About 5 s in one range.
    ASSERT_TRUE(term.Start(Tool() + " -j 1 -o " + dir.Path("x.bin") + " '" +
                           BodyUrl(TestServer::Shared(), 800 * 1024, 100) + "'"));
    ASSERT_TRUE(term.WaitFor("% [", 10s)) << term.Screen();
    const std::string first = term.Screen();
    std::this_thread::sleep_for(2000ms);
    const std::string later = term.Screen();
    EXPECT_NE(first, later) << "the line is redrawn";
    EXPECT_EQ(CountLines(later, "% ["), 1) << later;
    EXPECT_NE(later.find(" KiB / 800 KiB "), std::string::npos) << later;
    EXPECT_NE(later.find("/s "), std::string::npos) << later;
    EXPECT_NE(later.find(" left"), std::string::npos) << later;
    ASSERT_TRUE(term.WaitFor("EXIT=", 30s)) << term.Screen();
    const std::string end = term.Screen();
    EXPECT_NE(end.find("EXIT=0"), std::string::npos) << end;
    EXPECT_NE(end.find("finished: " + dir.Path("x.bin") + ", 800 KiB in "), std::string::npos)
        << end;
    ExpectPatternFile(dir.Path("x.bin"), 800 * 1024);
}

TEST(ToolTerminal, CtrlCStopsAndSaysHowToContinue) {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    Terminal term;
    const std::string path = dir.Path("x.bin");
    ASSERT_TRUE(term.Start(Tool() + " -o " + path + " '" +
                           BodyUrl(TestServer::Shared(), 5 * 2 * 1024 * 1024, 50) + "'"));
    ASSERT_TRUE(term.WaitFor("% [", 10s)) << term.Screen();
    std::this_thread::sleep_for(1500ms);
    term.Keys("C-c");
    ASSERT_TRUE(term.WaitFor("EXIT=", 15s)) << term.Screen();
    const std::string screen = term.Screen();
    EXPECT_NE(screen.find("EXIT=130"), std::string::npos) << screen;
    EXPECT_NE(screen.find("stopping"), std::string::npos) << screen;
    EXPECT_NE(screen.find("dravok-get -c -o " + path), std::string::npos) << screen;
    EXPECT_NE(screen.find("stopped: " + path), std::string::npos) << screen;
    auto partial = ReadFile(path);
    ASSERT_TRUE(partial.has_value());
    EXPECT_EQ(PatternMismatch(0, *partial), std::string::npos);
}

}  // namespace

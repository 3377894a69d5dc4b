// dravok-get driven as a person would: through pipes for the plain output and the exit codes,
// and in a real terminal (tmux) for the progress line and Ctrl-C.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nginx_server.h"
#include "test_server.h"
#include "test_util.h"
#include "waits.h"

extern char** environ;

namespace {

using dravok::test::Names;
using dravok::test::NginxServer;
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
    struct Setup {
        std::string cwd;
        std::vector<std::string> env;  // NAME=VALUE added; NAME= removes NAME
        std::string stdinPath = "/dev/null";
        bool unprivileged = false;  // as nobody when the tests run as root
    };
    explicit Child(const std::vector<std::string>& args, const std::string& cwd = "")
        : Child(args, Setup{cwd, {}, "/dev/null", false}) {}
    Child(const std::vector<std::string>& args, const Setup& setup) {
        const std::string cwd = setup.cwd;
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, setup.stdinPath.c_str(), O_RDONLY, 0);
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
        std::vector<std::string> env = Environment(setup.env);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (setup.unprivileged && geteuid() == 0) {
            // Root writes wherever it likes: the permission cases need an ordinary user.
            posix_spawn_file_actions_destroy(&fa);
            pid_ = fork();
            if (pid_ == 0) {
                int in = open(setup.stdinPath.c_str(), O_RDONLY);
                dup2(in, 0);
                dup2(out[1], 1);
                dup2(err[1], 2);
                if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
                if (setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
                execve(argv[0], argv.data(), envp.data());
                _exit(127);
            }
        } else {
            if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0)
                throw std::runtime_error("spawn " + Tool());
            posix_spawn_file_actions_destroy(&fa);
        }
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

    // Reads until the standard output holds n bytes, or the time is up.
    bool WaitForOut(std::size_t n, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (run_.out.size() < n) {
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
    static std::vector<std::string> Environment(const std::vector<std::string>& changes) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        for (const auto& change : changes) {
            const std::string name = change.substr(0, change.find('=') + 1);
            std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
            if (change.size() > name.size()) env.push_back(change);
        }
        return env;
    }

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

int CountOf(const std::string& text, const std::string& word) {
    int n = 0;
    for (auto p = text.find(word); p != std::string::npos; p = text.find(word, p + 1)) ++n;
    return n;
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
        {"five connections", {}, "(up to 5 connections at a time)"},
        {"two connections", {"-j", "2"}, "(up to 2 connections at a time)"},
        {"one connection", {"-j1"}, "(one connection)"},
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

TEST(ToolDownload, TheStartLineOfASmallFileClaimsNoRangesItWillNotHave) {
    // The library fetches a file under 1 MiB in one range whatever -j says: the line, printed
    // before that is known, tells only the connections the download may use at a time.
    TempDir dir;
    TestServer& server = TestServer::Shared();
    ToolRun r = RunTool({"-o", dir.Path("small.bin"), BodyUrl(server, 16 * 1024)});
    EXPECT_EQ(r.exit, 0) << r.err;
    ExpectPatternFile(dir.Path("small.bin"), 16 * 1024);
    EXPECT_NE(r.err.find("(up to 5 connections at a time)"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(" ranges)"), std::string::npos) << r.err;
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
    EXPECT_NE(version.out.find("\nDRAVOK 1."), std::string::npos) << version.out;
    // The version of the libcurl the library loaded, as its version record gives it.
    const std::size_t curl = version.out.find("\nlibcurl ");
    ASSERT_NE(curl, std::string::npos) << version.out;
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(version.out[curl + 9]))) << version.out;
    // An error page's length is no size.
    ToolRun missing = RunTool({"--size", server.Url("/r/q?status=404&size=50")});
    EXPECT_EQ(missing.exit, 8);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("answered HTTP 404"), std::string::npos) << missing.err;
}

// Which header lines the requests of a download carry, as the server logged them.
std::vector<std::string> LoggedValues(const nlohmann::json& entry, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& h : entry.at("headers")) {
        if (h.at(0).get<std::string>() == name) out.push_back(h.at(1).get<std::string>());
    }
    return out;
}

TEST(ToolRequests, HeaderLinesGoWithEveryRequestOfEveryKindOfDownload) {
    TestServer& server = TestServer::Shared();
    const std::vector<std::string> lines = {
        "-H",        "Authorization: Bearer abc",  "--header=X-Two: 2", "--user-agent=fetcher/9",
        "--referer", "http://example.invalid/list"};
    // -c: the probe that decides whether the file can be continued carries them too.
    for (const char* mode : {"ranges", "single", "stdout", "continue"}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        const std::string id = std::string("tool-h-") + mode;
        std::vector<std::string> args = lines;
        if (std::string(mode) == "single") args.push_back("--single");
        if (std::string(mode) == "continue") {
            WriteFile(dir.Path("x.bin"), PatternBody(0, 5000));
            args.push_back("-c");
        }
        args.push_back("-o");
        args.push_back(std::string(mode) == "stdout" ? "-" : dir.Path("x.bin"));
        args.push_back(server.Url("/r/x.bin?size=20000&ranges=1&id=" + id));
        ToolRun r = RunTool(args);
        EXPECT_EQ(r.exit, 0) << r.err;
        if (std::string(mode) != "stdout") ExpectPatternFile(dir.Path("x.bin"), 20000);
        const auto log = server.Log(id);
        // Into a file with nothing to continue, one GET stands for the probe and is the range.
        const bool oneGet = std::string(mode) == "ranges";
        ASSERT_GE(log.size(), oneGet ? 1u : 2u);
        if (oneGet) {
            EXPECT_EQ(log[0]["method"], "GET");
        }
        for (const auto& e : log) {
            EXPECT_EQ(LoggedValues(e, "Authorization"), std::vector<std::string>{"Bearer abc"});
            EXPECT_EQ(LoggedValues(e, "X-Two"), std::vector<std::string>{"2"});
            EXPECT_EQ(LoggedValues(e, "User-Agent"), std::vector<std::string>{"fetcher/9"});
            EXPECT_EQ(LoggedValues(e, "Referer"),
                      std::vector<std::string>{"http://example.invalid/list"});
        }
    }
}

// The limit holds for the run as a whole: 5 ranges of 300 KiB at 200 KiB/s take about 1.5 s,
// not a fifth of it (the server side of the measure is the library's tests').
TEST(ToolRequests, LimitRateSlowsTheWholeDownload) {
    TestServer& server = TestServer::Shared();
    TempDir dir;
    const auto start = std::chrono::steady_clock::now();
    ToolRun r = RunTool({"--limit-rate=200k", "-o", dir.Path("x.bin"),
                         server.Url("/r/x.bin?size=307200&ranges=1")});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exit, 0) << r.err;
    ExpectPatternFile(dir.Path("x.bin"), 307200);
    EXPECT_GT(seconds, 1.2);
}

// -o - writes as the bytes come, for as long as they come: a body that takes longer than the
// single stream's 60 s arrives whole on the pipe.
std::string Sha256Hex(const std::string& data);

TEST(ToolStream, StandardOutputTakesABodyLongerThanSixtySeconds) {
    TestServer& server = TestServer::Shared();
    constexpr std::uint64_t kSize = 64 * 50000;  // 64 s at 50 kB/s
    const std::string url = server.Url("/r/long.bin?rate=50000&size=" + std::to_string(kSize));
    const std::string command = Tool() + " -q -o - '" + url + "' | sha256sum";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string sum;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) sum += buf;
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(sum.substr(0, 64), Sha256Hex(PatternBody(0, kSize)));
}

// The first bytes reach the pipe while the rest is still on its way.
TEST(ToolStream, StandardOutputGetsTheFirstBytesBeforeTheEnd) {
    TestServer& server = TestServer::Shared();
    Child child({"-q", "-o", "-",
                 server.Url("/r/held.bin?size=100000&hold_at=4000&hold_gate=tool-stream")});
    // The server holds the rest until the gate opens: these bytes came before the end.
    ASSERT_TRUE(child.WaitForOut(4000, 20s));
    server.OpenGate("tool-stream");
    ToolRun r = child.Finish();
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, PatternBody(0, 100000));
}

// The library speaks HTTP and HTTPS only: a file:// URL naming a readable
// local file prints nothing of it, and says why.
TEST(ToolQueries, FileUrlIsRefused) {
    TempDir dir;
    const std::string local = dir.Path("local.txt");
    WriteFile(local, "local secret\n");
    for (const char* query : {"--page", "--size", "--head"}) {
        SCOPED_TRACE(query);
        ToolRun run = RunTool({query, "file://" + local});
        EXPECT_EQ(run.exit, 1) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("Unsupported protocol"), std::string::npos) << run.err;
    }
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

// ---- Failures: wget's exit status with what to do
// --------------------------------------------------------

struct FailureCase {
    const char* name;
    std::string url;
    std::string output;  // relative to the temp folder
    std::vector<const char*> says;
    bool fileAfter;
    int exit;  // wget's status for it
};

TEST(ToolFailures, EachSaysWhatWentWrongAndWhatToDo) {
    TestServer& server = TestServer::Shared();
    TestServer& tls = TestServer::SharedTls();
    const FailureCase cases[] = {
        {"missing folder",
         BodyUrl(server, 100),
         "no/such/dir/x.bin",
         {"the folder ", "no/such/dir does not exist", "mkdir -p"},
         false,
         3},
        {"nothing listening",
         "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x.bin",
         "x.bin",
         {"cannot connect to the server", "check the host and port"},
         false,
         4},
        {"not found",
         server.Url("/r/x.bin?status=404&size=50"),
         "x.bin",
         {"the server answered HTTP 404", "check the URL"},
         false,
         8},
        {"authentication wanted",
         server.Url("/r/x.bin?status=401&size=50"),
         "x.bin",
         {"the server answered HTTP 401"},
         false,
         6},
        // Large enough for several ranges (the tool fetches a small file in one).
        // (A server that answers ranges with the whole file answers the first request so,
        // which then takes the file in one range.)
        {"a range answered with more than it asked for",
         server.Url("/r/x.bin?size=3000000&ranges=extra"),
         "x.bin",
         {"x.bin"},
         true,
         7},
        {"untrusted certificate",
         tls.Url("/r/x.bin?size=1000&ranges=1"),
         "x.bin",
         {"TLS verification failed", "self-signed certificate", "update-ca-certificates"},
         false,
         5},
        {"no length",
         server.Url("/r/x.bin?size=1000&nolength=1"),
         "x.bin",
         {"did not tell the size", "Content-Length"},
         false,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ToolRun r = RunTool({"-o", dir.Path(c.output), c.url});
        EXPECT_EQ(r.exit, c.exit) << r.err;
        for (const char* s : c.says) EXPECT_NE(r.err.find(s), std::string::npos) << r.err;
        EXPECT_EQ(access(dir.Path(c.output).c_str(), F_OK) == 0, c.fileAfter) << r.err;
        EXPECT_EQ(r.err.find("trace:"), std::string::npos) << "the reason once, not the trace";
    }
}

// The ranges ("bytes=a-b") of the GETs the test server logged under id, in arrival order.
std::vector<std::pair<std::int64_t, std::int64_t>> RangesAsked(const std::string& id) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& entry : TestServer::Shared().Log(id)) {
        if (entry["method"] != "GET") continue;
        for (const auto& h : entry["headers"]) {
            if (h[0] != "Range") continue;
            const std::string value = h[1];
            const auto dash = value.find('-');
            // Open-ended: the whole file, asked in the probe's place (a file split into
            // ranges ends that request at its headers); the ranges name their last byte.
            if (dash + 1 == value.size()) continue;
            out.emplace_back(std::stoll(value.substr(6, dash - 6)),
                             std::stoll(value.substr(dash + 1)));
        }
    }
    return out;
}

// Another download, here another dravok-get, holds the file: the second one touches nothing
// (not the file, not its record) and says so; the first ends exact.
TEST(ToolFailures, AnotherDownloadHoldingTheFileIsNamedAndNothingIsTouched) {
    TestServer& server = TestServer::Shared();
    // Large enough for five ranges: the tool fetches a small file in one.
    const std::uint64_t size = 3000000;
    TempDir dir;
    const std::string path = dir.Path("held.bin");
    // The ranges wait; the first request, the whole file asked open-ended in the probe's
    // place, answers and is ended at its headers.
    Child first(
        {"-o", path, BodyUrl(server, size, 0, "&id=tool-holder&gate=tool-holder&gate_ended=1")});
    // All five ranges asked for: the first run holds the file, emptied, with its record.
    ASSERT_TRUE(dravok::test::WaitFor([&] { return RangesAsked("tool-holder").size() == 5; }));
    const auto before = std::pair(ReadFile(path), ReadFile(path + ".dravok"));
    ASSERT_TRUE(before.second.has_value()) << "the first run keeps its record";
    const struct {
        const char* name;
        std::vector<std::string> options;
    } cases[] = {{"five ranges", {}}, {"continue", {"-c"}}, {"single stream", {"--single"}}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "tool-second" + std::to_string(n++);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-o", path, BodyUrl(server, 1000, 0, "&id=" + id)});
        ToolRun r = RunTool(args);
        EXPECT_EQ(r.exit, 3) << r.err;
        EXPECT_NE(r.err.find("another download holds " + path + "; it is left as it is"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("trying again"), std::string::npos) << "no try can mend it";
        // The probe may come, or the GET of the whole file in its place, which ends at its
        // headers; no range does, and -c asks nothing of its own.
        for (const auto& entry : server.Log(id)) {
            if (entry["method"] != "GET") continue;
            EXPECT_EQ(LoggedValues(entry, "Range"), std::vector<std::string>{"bytes=0-"});
        }
        EXPECT_TRUE(std::pair(ReadFile(path), ReadFile(path + ".dravok")) == before)
            << "the file and its record as the first run keeps them";
    }
    server.OpenGate("tool-holder");
    ToolRun r = first.Finish();
    EXPECT_EQ(r.exit, 0) << r.err;
    ExpectPatternFile(path, size);
    EXPECT_FALSE(ReadFile(path + ".dravok").has_value());
}

TEST(ToolDownload, TheNullDeviceTakesOneStreamWithAnyRangesAndNoRecord) {
    const struct {
        const char* name;
        std::vector<std::string> options;
        const char* startLine;
    } cases[] = {
        {"five ranges", {"-j", "5"}, "(one stream: not a regular file)"},
        {"the default", {}, "(one stream: not a regular file)"},
        {"one range", {"-j", "1"}, "(one stream: not a regular file)"},
        {"continue", {"-c", "-j", "5"}, "(one stream: not a regular file)"},
        {"single stream", {"--single"}, "(one stream)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-o", "/dev/null", BodyUrl(TestServer::Shared(), 2000000)});
        ToolRun r = RunTool(args);
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_NE(r.err.find(c.startLine), std::string::npos) << r.err;
        EXPECT_EQ(LastLine(r.err).rfind("finished: /dev/null, 1.91 MiB in ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find("is replaced"), std::string::npos) << r.err;
        struct stat st;
        EXPECT_NE(stat("/dev/null.dravok", &st), 0) << "no record beside the device";
        EXPECT_NE(stat("/dev/null.dravok.tmp", &st), 0);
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
    EXPECT_EQ(r.exit, 3) << r.err;
    EXPECT_NE(r.err.find("is full"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("free some space"), std::string::npos) << r.err;
}

TEST(ToolFailures, ServerThatSendsLessThanTheSizeIsNamed) {
    // Every answer states 1000 bytes and closes after its headers: the first GET cannot stand
    // for the probe, and each range then fails because it does not hold its length.
    TempDir dir;
    const std::string path = dir.Path("x.bin");
    ToolRun r = RunTool({"-o", path, TestServer::Shared().Url("/r/x.bin?size=0&length=1000")});
    EXPECT_EQ(r.exit, 4) << r.err;
    EXPECT_NE(r.err.find("the server sent less than the file's size"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("continue"), std::string::npos) << "nothing to continue: " << r.err;
    EXPECT_EQ(LastLine(r.err).rfind("failed: " + path, 0), 0u) << r.err;
}

struct ResumeRefusalCase {
    const char* name;
    std::string query;
    std::uint64_t partial;
    const char* says;
    bool record = false;  // a record of kept ranges lies beside the file
    int exit = 1;
};

TEST(ToolFailures, ContinuingIsRefusedWhereItWouldCorruptTheFile) {
    TestServer& server = TestServer::Shared();
    const ResumeRefusalCase cases[] = {
        {"server without ranges", "size=2000", 500, "does not accept ranges"},
        {"partial file larger than the file", "size=2000&ranges=1", 3000,
         "is larger than the file"},
        // Of full length, but with gaps that only ranges can fill.
        {"server without ranges, a record of kept ranges", "size=2000", 2000,
         "does not accept ranges", true},
        {"not found", "size=2000&ranges=1&status=404", 500, "the server answered HTTP 404", false,
         8},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.Path("x.bin");
        const std::string id = "refused-" + std::to_string(n++);
        WriteFile(path, PatternBody(0, c.partial));
        const std::string record = "DRAVOK-STATE 1\nkept 1\n";
        if (c.record) WriteFile(path + ".dravok", record);
        ToolRun r = RunTool({"-c", "-o", path, server.Url("/r/x.bin?id=" + id + "&" + c.query)});
        EXPECT_EQ(r.exit, c.exit) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(ReadFile(path) == PatternBody(0, c.partial)) << "the file is left alone";
        if (c.record) {
            EXPECT_TRUE(ReadFile(path + ".dravok") == record);
        }
        // The library's probe decided: no request of the tool's own, no GET.
        const auto log = server.Log(id);
        ASSERT_EQ(log.size(), 1u) << log.dump();
        EXPECT_EQ(log[0]["method"], "HEAD");
    }
}

// ---- Stop and resume -------------------------------------------------------------------------

// The library's record beside a target (PATH.dravok), read as a user's script would.
struct Record {
    bool present = false, kept = false;
    struct Range {
        std::int64_t first = 0, last = 0, written = 0;
    };
    std::vector<Range> ranges;
};

Record RecordOf(const std::string& path) {
    Record r;
    auto text = ReadFile(path + ".dravok");
    if (!text) return r;
    r.present = true;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line == "kept 1") r.kept = true;
        if (line.rfind("range ", 0) != 0) continue;
        Record::Range range;
        std::istringstream(line.substr(6)) >> range.first >> range.last >> range.written;
        r.ranges.push_back(range);
    }
    return r;
}

// Every byte the record claims is the source's byte at that place.
void ExpectRecordTrue(const std::string& path) {
    const Record record = RecordOf(path);
    ASSERT_TRUE(record.present) << path;
    auto data = ReadFile(path);
    ASSERT_TRUE(data.has_value());
    for (const auto& r : record.ranges) {
        SCOPED_TRACE(std::to_string(r.first) + "-" + std::to_string(r.last));
        ASSERT_LE(static_cast<std::size_t>(r.first + r.written), data->size());
        EXPECT_EQ(
            PatternMismatch(static_cast<std::uint64_t>(r.first),
                            std::string_view(*data).substr(static_cast<std::size_t>(r.first),
                                                           static_cast<std::size_t>(r.written))),
            std::string::npos);
    }
}

TEST(ToolStop, InterruptKeepsEveryRangeAndDashCContinuesEachWhereItStopped) {
    TempDir dir;
    TestServer& server = TestServer::Shared();
    const std::uint64_t size = 5 * 2 * 1024 * 1024;
    const std::string path = dir.Path("x.bin");
    // The same URL both times: the record holds the run to the URL it was started from. Its
    // ETag vouches for the kept ranges, which are joined only under a validator.
    const std::string url = BodyUrl(server, size, 50, "&id=tool-kept&h=ETag:%22v1%22");
    Child child({"-o", path, url});
    // A plain progress line with bytes in it: the ranges are under way.
    ASSERT_TRUE(child.WaitForError("iB of 10.0 MiB", 20s));
    child.Signal(SIGINT);
    ToolRun r = child.Finish();
    EXPECT_EQ(r.exit, 130) << r.err;
    EXPECT_NE(r.err.find("stopping (press Ctrl-C again to end at once)"), std::string::npos);
    EXPECT_NE(r.err.find("continue it with: dravok-get -c -o " + path), std::string::npos) << r.err;
    EXPECT_EQ(LastLine(r.err).rfind("stopped: " + path, 0), 0u) << r.err;
    const Record record = RecordOf(path);
    ASSERT_TRUE(record.kept) << "every range's bytes are kept";
    ASSERT_EQ(record.ranges.size(), 5u);
    for (const auto& range : record.ranges)
        EXPECT_GT(range.written, 0) << "each range had bytes when it stopped";
    ExpectRecordTrue(path);
    const auto first = RangesAsked("tool-kept");
    ASSERT_EQ(first.size(), 5u);

    // With another -j: the record's ranges stand, two at a time (-j is connections at a
    // time), and the last ones may be split as connections free up.
    ToolRun resumed = RunTool({"-c", "-j", "2", "-o", path, url});
    EXPECT_EQ(resumed.exit, 0) << resumed.err;
    EXPECT_NE(resumed.err.find("(continuing where it stopped)"), std::string::npos) << resumed.err;
    EXPECT_NE(resumed.err.find("5 ranges continued where they stopped, with "), std::string::npos)
        << resumed.err;
    ExpectPatternFile(path, size);
    EXPECT_FALSE(RecordOf(path).present) << "a finished file needs no record";
    const auto all = RangesAsked("tool-kept");
    ASSERT_GE(all.size(), 10u) << "one request for each unfinished range";
    // A split starts once no kept range waits for a connection: the five continuations come
    // first.
    for (std::size_t i = 5; i < 10; ++i) {
        SCOPED_TRACE(i);
        // Each continues one of the first run's ranges past the bytes the file kept.
        const auto same = std::find_if(first.begin(), first.end(),
                                       [&](const auto& f) { return f.second == all[i].second; });
        ASSERT_NE(same, first.end());
        const auto kept = std::find_if(record.ranges.begin(), record.ranges.end(),
                                       [&](const auto& k) { return k.last == all[i].second; });
        ASSERT_NE(kept, record.ranges.end());
        EXPECT_GT(all[i].first, same->first) << "no range starts again from its start";
        EXPECT_EQ(all[i].first, kept->first + kept->written);
    }
    for (std::size_t i = 10; i < all.size(); ++i) {
        SCOPED_TRACE(i);
        // A split's request: inside one kept range, past the bytes the file kept.
        EXPECT_TRUE(std::any_of(record.ranges.begin(), record.ranges.end(), [&](const auto& k) {
            return all[i].first > k.first + k.written && all[i].second <= k.last;
        }));
    }
}

TEST(ToolStop, WithoutAValidatorDashCContinuesTheGapFreeStartInOneRange) {
    // No ETag or Last-Modified: nothing the server checks vouches for kept ranges side by side,
    // so -c goes on after the bytes kept from offset 0 on, in one range.
    TempDir dir;
    TestServer& server = TestServer::Shared();
    const std::uint64_t size = 5 * 2 * 1024 * 1024;
    const std::string path = dir.Path("x.bin");
    const std::string url = BodyUrl(server, size, 50, "&id=tool-unvouched");
    Child child({"-o", path, url});
    ASSERT_TRUE(child.WaitForError("iB of 10.0 MiB", 20s));
    child.Signal(SIGINT);
    ASSERT_EQ(child.Finish().exit, 130);
    const Record record = RecordOf(path);
    ASSERT_TRUE(record.kept);
    ASSERT_EQ(record.ranges.size(), 5u);
    std::int64_t prefix = 0;
    for (const auto& r : record.ranges) {
        prefix = r.first + r.written;
        if (r.written < r.last - r.first + 1) break;
    }
    ASSERT_GT(prefix, 0);

    ToolRun resumed = RunTool({"-c", "-o", path, url});
    EXPECT_EQ(resumed.exit, 0) << resumed.err;
    EXPECT_NE(resumed.err.find("1 range continued where it stopped, with "), std::string::npos)
        << resumed.err;
    ExpectPatternFile(path, size);
    const auto all = RangesAsked("tool-unvouched");
    ASSERT_EQ(all.size(), 6u) << "five ranges, then one";
    EXPECT_EQ(all.back(), std::make_pair(prefix, static_cast<std::int64_t>(size) - 1));
}

TEST(ToolStop, SecondInterruptEndsAtOnceWithARecordThatHoldsOnlyRealBytes) {
    const struct {
        const char* name;
        const char* query;
    } cases[] = {
        {"a prompt probe", ""},
        // The record is written before the first range starts: a look at it while the probe
        // is still held must not take its absence for a record that could not be kept.
        {"a probe slower than a second", "&delay_ms=1500"},
    };
    TestServer& server = TestServer::Shared();
    const std::uint64_t size = 5 * 2 * 1024 * 1024;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.Path("x.bin");
        // Connections that stall after their first bytes.
        Child child({"-o", path,
                     BodyUrl(server, size, 0, std::string(c.query) + "&after=100000&then=stall")});
        ASSERT_TRUE(child.WaitForError(" KiB of ", 20s));
        child.Signal(SIGINT);
        ASSERT_TRUE(child.WaitForError("stopping", 5s));
        child.Signal(SIGINT);
        // Only the second Ctrl-C ends the run before the limit, after which Finish kills it
        // (and the status is no longer 130).
        ToolRun r = child.Finish(30s);
        EXPECT_EQ(r.exit, 130) << r.err;
        EXPECT_EQ(r.err.find("no record tells of"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("ended at once; continue " + path + " with -c"), std::string::npos)
            << r.err;
        // No cut after an end at once: the record, rewritten at each pass, says what is real.
        ExpectRecordTrue(path);

        // Another URL is another download: nothing of the first is trusted.
        ToolRun again = RunTool({"-c", "-o", path, BodyUrl(server, size)});
        EXPECT_EQ(again.exit, 0) << again.err;
        EXPECT_NE(again.err.find(path + " was started from another URL: downloading it afresh"),
                  std::string::npos)
            << again.err;
        ExpectPatternFile(path, size);
        EXPECT_FALSE(RecordOf(path).present);
    }
}

TEST(ToolStop, AFileMarkedByTheFirstReleaseAsWrittenInRangesIsDownloadedAgain) {
    // Version 1.0 kept PATH.dravok-ranges beside a file while its ranges were written: such a
    // file may have gaps, and its length tells nothing.
    TempDir dir;
    const std::string path = dir.Path("x.bin");
    WriteFile(path, PatternBody(0, 1000) + std::string(1000, '\0') + PatternBody(2000, 1000));
    WriteFile(path + ".dravok-ranges", "x.bin is being downloaded in 5 ranges at once\n");
    ToolRun r = RunTool({"-c", "-o", path, BodyUrl(TestServer::Shared(), 5000)});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.err.find("may have gaps: downloading it again"), std::string::npos) << r.err;
    ExpectPatternFile(path, 5000);
    EXPECT_NE(access((path + ".dravok-ranges").c_str(), F_OK), 0) << "its work is done";
}

struct ChangedCase {
    const char* name;
    std::uint64_t newSize;
    const char* says;
};

TEST(ToolStop, AFileChangedSinceTheStopIsDownloadedAfreshAndSaysSo) {
    // Every range's answer stops after 8 KiB until the gate opens: the stop finds them there.
    TestServer& server = TestServer::Shared();
    TempDir dir;
    const std::string path = dir.Path("x.bin");
    const std::uint64_t size = 3000000;  // five ranges (a small file goes in one)
    const std::string url = server.Url("/r/x.bin?id=tool-changed&size=" + std::to_string(size) +
                                       "&ranges=1&hold_at=8192&hold_gate=tool-changed");
    Child child({"-o", path, url});
    ASSERT_TRUE(dravok::test::WaitFor([&] {
        const Record record = RecordOf(path);
        return record.ranges.size() == 5 &&
               std::all_of(record.ranges.begin(), record.ranges.end(),
                           [](const Record::Range& r) { return r.written == 8192; });
    }));
    child.Signal(SIGINT);
    ASSERT_EQ(child.Finish().exit, 130);

    // Another program writes over the start of the file; the record still claims those bytes.
    std::string data = *ReadFile(path);
    data.replace(100, 16, std::string(16, '#'));
    WriteFile(path, data);
    server.OpenGate("tool-changed");
    ToolRun again = RunTool({"-c", "-o", path, url});
    EXPECT_EQ(again.exit, 0) << again.err;
    EXPECT_NE(again.err.find(path +
                             " no longer holds what the record says was downloaded: downloading it "
                             "afresh"),
              std::string::npos)
        << again.err;
    ExpectPatternFile(path, size);
}

TEST(ToolStop, AResourceChangedSinceTheStopIsDownloadedAfreshAndSaysSo) {
    ASSERT_TRUE(NginxServer::Available()) << "install nginx-light";
    // nginx sends real validators. 100 KiB/s a connection keeps the first run going well past
    // the first plain progress line; with the file "unlimited" in its root it sends at once.
    NginxServer nginx(
        "    location /slow/ { set $rate 100k; if (-f $document_root/unlimited) { set $rate 0; }"
        " limit_rate $rate; }\n");
    std::filesystem::create_directories(nginx.Root() + "/slow");
    const std::string unlimited = nginx.Root() + "/unlimited";
    const std::uint64_t size = 3 * 1024 * 1024;
    const ChangedCase cases[] = {
        {"same length, new content", size, "has changed since {PATH} was started (another ETag)"},
        {"another length", size + 1000, "has another size than when {PATH} was started"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string name = "c" + std::to_string(n++) + ".bin";
        const std::string served = nginx.Root() + "/slow/" + name;
        WriteFile(served, PatternBody(0, size));
        chmod(served.c_str(), 0644);
        const std::string path = dir.Path(name);
        const std::string url = nginx.Url("/slow/" + name);
        std::filesystem::remove(unlimited);
        Child child({"-o", path, url});
        ASSERT_TRUE(child.WaitForError("iB of 3.00 MiB", 20s));
        child.Signal(SIGINT);
        ASSERT_EQ(child.Finish().exit, 130);
        ASSERT_TRUE(RecordOf(path).kept);

        // New bytes (the pattern from another offset), and a later time even within a second.
        const auto time = std::filesystem::last_write_time(served);
        const std::string replaced = PatternBody(7, c.newSize);
        WriteFile(served, replaced);
        std::filesystem::last_write_time(served, time + std::chrono::hours(1));
        WriteFile(unlimited, "");
        ToolRun again = RunTool({"-c", "-o", path, url});
        EXPECT_EQ(again.exit, 0) << again.err;
        std::string says = c.says;
        says.replace(says.find("{PATH}"), 6, path);
        EXPECT_NE(again.err.find(says + ": downloading it afresh"), std::string::npos) << again.err;
        EXPECT_EQ(again.err.find("continued where"), std::string::npos) << again.err;
        EXPECT_TRUE(ReadFile(path) == replaced) << "the new version whole, nothing of the old";
    }
}

TEST(ToolStop, InterruptEndsARunOfSeveralURLsWith130AndStartsNoMore) {
    TempDir dir;
    TestServer& server = TestServer::Shared();
    Child child({"-j", "1", "-d", dir.Dir(), BodyUrl(server, 640 * 1024, 100),
                 server.Url("/r/second.bin?size=1000&ranges=1")});
    ASSERT_TRUE(child.WaitForError("KiB of 640 KiB", 20s));
    child.Signal(SIGINT);
    ToolRun r = child.Finish();
    EXPECT_EQ(r.exit, 130) << r.err;
    EXPECT_NE(r.err.find("stopped: " + dir.Path("file.bin")), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 stopped, 1 not started"), std::string::npos) << r.err;
    EXPECT_NE(access(dir.Path("second.bin").c_str(), F_OK), 0);
}

// ---- Retries -------------------------------------------------------------------------------

struct RetryCase {
    const char* name;
    std::string query;  // of /r/x.bin, tagged id=NAME of the case
    std::vector<std::string> options;
    std::vector<std::string> env;
    int exit;
    std::vector<std::string> says;
    std::vector<std::string> silent;
    int tries;                 // the summary's count; 0: more than one, as many as it took
    std::uint64_t size = 0;    // of the finished file
    bool interrupt = false;    // Ctrl-C once the tool says it will try again
    std::size_t requests = 0;  // > 0: all the server saw (each try's one GET)
};

TEST(ToolRetry, MendableFailuresAreContinuedAndTheRestAreNot) {
    // A hundredth of every wait: 10 ms, 20 ms, 40 ms ... .
    const std::string fast = "DRAVOK_GET_BACKOFF_SCALE=0.01";
    const RetryCase cases[] = {
        // Each answer stops after 300,000 bytes of its range and closes the connection: every
        // range needs several tries, each continuing where the last one broke off (the ETag
        // vouches for the kept ranges).
        {"connections dropped mid-range",
         "size=3000000&ranges=1&after=300000&then=close&h=ETag:%22v1%22",
         {"--retry=30"},
         {fast},
         0,
         {"the server sent less than the file's size", "; trying again in 0.01 s (try 2 of 31)",
          "5 ranges continued where they stopped", "finished: "},
         {"continue it with"},
         0,
         3000000},
        {"not found is not retried",
         "size=1000&ranges=1&status=404",
         {"--retry=3"},
         {fast},
         8,
         {"the server answered HTTP 404"},
         {"trying again", "tries)"},
         1},
        {"a server error is, until the tries run out",
         "size=1000&ranges=1&status=503",
         {"--retry", "2"},
         {fast},
         8,
         {"the server answered HTTP 503; trying again in 0.01 s (try 2 of 3)",
          "trying again in 0.02 s (try 3 of 3)", "the server answered HTTP 503", "(3 tries)"},
         {"try 4"},
         3},
        // What each try's probe saw of ranges decides, with no request of the tool's own.
        {"a server without ranges starts each try afresh",
         "size=3000000&after=300000&then=close",
         {"--retry=1"},
         {fast},
         4,
         {"; trying again in 0.01 s (try 2 of 2), from the start: the server takes no ranges",
          "this server does not accept ranges, so it "
          "cannot be continued"},
         {"continue it with"},
         2,
         0,
         false,
         2},
        {"Ctrl-C during the wait stops at once",
         "size=1000&ranges=1&status=503",
         {"--retry=5"},
         {"DRAVOK_GET_BACKOFF_SCALE=1000"},
         130,
         {"trying again in 1000 s (try 2 of 6)", "stopped before trying again", "stopped: "},
         {"try 3"},
         1,
         0,
         true},
    };
    TestServer& server = TestServer::Shared();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string id = "tool-retry-" + std::to_string(n++);
        const std::string path = dir.Path("x.bin");
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-o", path, server.Url("/r/x.bin?id=" + id + "&" + c.query)});
        Child child(args, Child::Setup{"", c.env, "/dev/null", false});
        if (c.interrupt) {
            ASSERT_TRUE(child.WaitForError("trying again", 20s));
            child.Signal(SIGINT);
        }
        ToolRun r = child.Finish(c.interrupt ? 20s : 60s);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        if (c.requests > 0) {
            const auto log = server.Log(id);
            ASSERT_EQ(log.size(), c.requests) << log.dump();
            // Each try afresh is one GET of the whole file, standing for the probe.
            for (const auto& e : log) {
                EXPECT_EQ(e["method"], "GET") << log.dump();
                EXPECT_EQ(LoggedValues(e, "Range"), std::vector<std::string>{"bytes=0-"});
            }
        }
        for (const auto& w : c.says) EXPECT_NE(r.err.find(w), std::string::npos) << r.err;
        for (const auto& w : c.silent) EXPECT_EQ(r.err.find(w), std::string::npos) << r.err;
        // One line a retry, and the summary counts every try.
        const int tries = CountOf(r.err, "; trying again in ") + (c.interrupt ? 0 : 1);
        if (c.tries > 0) {
            EXPECT_EQ(tries, c.tries) << r.err;
        } else {
            EXPECT_GE(tries, 2) << r.err;
        }
        if (tries > 1 && !c.interrupt) {
            EXPECT_NE(LastLine(r.err).find("(" + std::to_string(tries) + " tries)"),
                      std::string::npos)
                << r.err;
        }
        if (c.size > 0) {
            ExpectPatternFile(path, c.size);
            // No range asks again for bytes it already had.
            std::map<std::int64_t, std::int64_t> reached;
            for (const auto& [first, last] : RangesAsked(id)) {
                if (reached.count(last)) {
                    EXPECT_GE(first, reached[last]) << "never back: " << first << "-" << last;
                }
                reached[last] = first;
            }
            EXPECT_EQ(reached.size(), 5u);
        }
    }
}

// ---- In a terminal ---------------------------------------------------------------------------

// A tmux server of its own, so that the test touches no session of the user's;
// a socket of its own too, since the last one's kill-server may still be
// ending while the next terminal starts.
class Terminal {
  public:
    explicit Terminal(int columns = 250)
        : socket_("dravok-tool-test-" + std::to_string(getpid()) + "-" + std::to_string(next_++)),
          columns_(columns) {}
    ~Terminal() { Tmux("kill-server"); }

    bool Start(const std::string& command) {
        return Tmux("new-session -d -x " + std::to_string(columns_) + " -y 60 " +
                    Quote(command + "; echo EXIT=$?; sleep 60")) == 0;
    }
    std::string Screen() {
        std::string out;
        // -N: trailing spaces kept, so that a line's width can be measured.
        FILE* p = popen(("tmux -L " + socket_ + " capture-pane -p -N 2>/dev/null").c_str(), "r");
        if (!p) return out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
        return out;
    }
    // Each look runs tmux: a tenth of a second between looks.
    bool WaitFor(const std::string& text, std::chrono::seconds limit) {
        return dravok::test::WaitFor([&] { return Screen().find(text) != std::string::npos; },
                                     limit, 100ms);
    }
    bool WaitForChange(const std::string& before, std::chrono::seconds limit) {
        return dravok::test::WaitFor([&] { return Screen() != before; }, limit, 100ms);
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
    static inline int next_ = 0;
    std::string socket_;
    int columns_;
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
    ASSERT_TRUE(term.WaitForChange(first, 10s)) << "the line is redrawn";
    const std::string later = term.Screen();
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

// The screen's rows that hold a progress frame ("  45.2% ..." or "[k/n]  45.2% ...").
std::vector<std::string> ProgressRows(const std::string& screen) {
    std::vector<std::string> rows;
    std::size_t start = 0;
    while (start < screen.size()) {
        auto end = screen.find('\n', start);
        if (end == std::string::npos) end = screen.size();
        const std::string row = screen.substr(start, end - start);
        const auto percent = row.find('%');
        if (percent != std::string::npos && percent >= 4 && row[percent - 2] == '.' &&
            row.find(" / ") != std::string::npos)
            rows.push_back(row);
        start = end + 1;
    }
    return rows;
}

TEST(ToolTerminal, TheLineFitsAt40And80And120ColumnsAndEndsAtOneHundredPercent) {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    for (int columns : {40, 80, 120}) {
        SCOPED_TRACE(columns);
        TempDir dir;
        Terminal term(columns);
        // About 2 s in one range, then a fast one: no stale frame may stay above the summaries.
        const std::string slow = BodyUrl(TestServer::Shared(), 640 * 1024, 50);
        const std::string fast = BodyUrl(TestServer::Shared(), 1000);
        ASSERT_TRUE(
            term.Start(Tool() + " -j 1 -d " + dir.Dir() + " '" + slow + "' '" + fast + "'"));
        ASSERT_TRUE(term.WaitFor("KiB / 640 KiB", 10s)) << term.Screen();
        for (const auto& row : ProgressRows(term.Screen())) {
            // The whole width but the last column, which stays free; every part whole.
            EXPECT_EQ(row.size(), static_cast<std::size_t>(columns - 1)) << "[" << row << "]";
            const std::string frame = row.substr(0, row.find_last_not_of(' ') + 1);
            EXPECT_TRUE(frame.ends_with(" left") || frame.ends_with("/s") ||
                        frame.ends_with(" 640 KiB"))
                << "[" << row << "]";
            EXPECT_EQ(frame.rfind("[1/2]", 0), 0u) << row;
        }
        ASSERT_TRUE(term.WaitFor("EXIT=", 30s)) << term.Screen();
        const std::string end = term.Screen();
        EXPECT_NE(end.find("EXIT=0"), std::string::npos) << end;
        const auto rows = ProgressRows(end);
        ASSERT_EQ(rows.size(), 2u) << "one final frame per file: " << end;
        for (const auto& row : rows) EXPECT_NE(row.find("100.0%"), std::string::npos) << end;
        EXPECT_NE(end.find("total: 2 files: 2 finished"), std::string::npos) << end;
    }
}

TEST(ToolTerminal, CtrlCStopsAndSaysHowToContinue) {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    Terminal term;
    const std::string path = dir.Path("x.bin");
    ASSERT_TRUE(term.Start(Tool() + " -o " + path + " '" +
                           BodyUrl(TestServer::Shared(), 5 * 2 * 1024 * 1024, 50) + "'"));
    ASSERT_TRUE(term.WaitFor("iB / 10.0 MiB", 10s)) << term.Screen();
    term.Keys("C-c");
    ASSERT_TRUE(term.WaitFor("EXIT=", 15s)) << term.Screen();
    const std::string screen = term.Screen();
    EXPECT_NE(screen.find("EXIT=130"), std::string::npos) << screen;
    EXPECT_NE(screen.find("stopping"), std::string::npos) << screen;
    EXPECT_NE(screen.find("dravok-get -c -o " + path), std::string::npos) << screen;
    EXPECT_NE(screen.find("stopped: " + path), std::string::npos) << screen;
    ExpectRecordTrue(path);
}

// ---- Options and error cases as a person meets them -------------------------------------------

std::string Sha256Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

std::string Sha256Base64(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
    unsigned char out[64] = {};
    EVP_EncodeBlock(out, digest, static_cast<int>(n));
    return reinterpret_cast<char*>(out);
}

// A query value with the characters the server's query parser would change escaped.
std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '+' || c == '&' || c == '%' || c == '=' || c == '/') {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

// In every case: {DIR} in an argument is the case's temporary folder, {URL} a 3000-byte file
// with ranges, {PORT} a closed loopback port.
struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exit;
    std::vector<std::string> says = {};    // on standard error
    std::vector<std::string> silent = {};  // never on standard error
    std::function<void(const TempDir&)> before = nullptr;
    std::function<void(const TempDir&, const ToolRun&)> after = nullptr;
    bool unprivileged = false;
    std::string cwd = "";  // relative to the case's folder
    std::string stdinText = "";
};

std::string Expand(std::string text, const TempDir& dir, const std::string& url, int port) {
    const std::pair<std::string, std::string> words[] = {
        {"{DIR}", dir.Dir()}, {"{URL}", url}, {"{PORT}", std::to_string(port)}};
    for (const auto& [word, value] : words)
        for (auto at = text.find(word); at != std::string::npos; at = text.find(word))
            text.replace(at, word.size(), value);
    return text;
}

void ExpectFile(const TempDir& dir, const std::string& name, std::uint64_t size) {
    ExpectPatternFile(dir.Path(name), size);
}

TEST(ToolOptions, EachCaseExitsAndSaysAsAPersonExpects) {
    TestServer& server = TestServer::Shared();
    const std::string body = PatternBody(0, 3000);
    const std::string digestOk = "&h=Repr-Digest:sha-256=:" + Escaped(Sha256Base64(body)) + ":";
    const std::string digestBad =
        "&h=Digest:SHA-256=" + Escaped(Sha256Base64(PatternBody(1, 3000)));
    const std::string ok = server.Url("/r/a.bin?size=3000&ranges=1");
    const std::string missing = server.Url("/r/gone.bin?status=404&size=50");
    const OptionCase cases[] = {
        // Usage errors: 2, before anything is downloaded.
        {"value missing", {"-o"}, {}, 2, {"-o needs a value"}},
        {"long value missing", {"--jobs"}, {}, 2, {"needs a value"}},
        {"jobs out of range", {"--jobs=9", "{URL}"}, {}, 2, {"-j takes a number from 1 to 5"}},
        {"unknown long option", {"--bogus", "{URL}"}, {}, 2, {"unknown option --bogus"}},
        {"unknown short option", {"-Z", "{URL}"}, {}, 2, {"unknown option -Z"}},
        {"-o and -O", {"-O", "-o", "x", "{URL}"}, {}, 2, {"-o and -O"}},
        {"standard output and -c", {"-o", "-", "-c", "{URL}"}, {}, 2, {"cannot be continued"}},
        {"-c and --no-clobber", {"-c", "--no-clobber", "{URL}"}, {}, 2, {"use one"}},
        {"bad checksum", {"--checksum=md5=00", "{URL}"}, {}, 2, {"64 hex digits"}},
        {"no input file", {"-i", "{DIR}/none.txt"}, {}, 2, {"cannot be read"}},
        {"retry not a number", {"--retry=x", "{URL}"}, {}, 2, {"--retry takes a number"}},
        {"retry too many", {"--retry", "101", "{URL}"}, {}, 2, {"from 0 to 100"}},
        {"retry and the single stream",
         {"--single", "--retry=2", "{URL}"},
         {},
         2,
         {"drop --single"}},
        {"a header line without a colon",
         {"-H", "NoColon", "{URL}"},
         {},
         2,
         {"is no 'Name: value' line"}},
        {"a header line the tool sets itself",
         {"-H", "range: bytes=0-1", "{URL}"},
         {},
         2,
         {"names a header that dravok-get sets itself"}},
        {"a header line with a line break",
         {"--header=X-A: 1\r\nX-B: 2", "{URL}"},
         {},
         2,
         {"holds a line break or a control character"}},
        {"header lines and a query",
         {"-H", "X-A: 1", "--size", "{URL}"},
         {},
         2,
         {"--size, --head and --page cannot carry them"}},
        {"user agent and a query",
         {"--user-agent=x", "--head", "{URL}"},
         {},
         2,
         {"cannot carry them"}},
        {"limit rate not a rate",
         {"--limit-rate=fast", "{URL}"},
         {},
         2,
         {"--limit-rate takes bytes per second"}},
        {"limit rate of nothing", {"--limit-rate=0", "{URL}"}, {}, 2, {"--limit-rate takes"}},
        {"a value for an option that takes none",
         {"--version=3", "{URL}"},
         {},
         2,
         {"--version takes no value"},
         {"-V"}},
        {"a URL with a space",
         {"-o", "{DIR}/x.bin", "http://127.0.0.1:{PORT}/a b.bin"},
         {},
         2,
         {"holds a blank", "write a space as %20"},
         {"must start with"}},
        {"retry with standard output: tries again while nothing was written",
         {"-o", "-", "--retry=1", server.Url("/r/busy.bin?status=503&size=50")},
         {"DRAVOK_GET_BACKOFF_SCALE=0.01"},
         8,
         {"trying again in", "try 2 of 2"}},
        {"retry with standard output: never once bytes were written",
         {"-o", "-", "--retry=2", server.Url("/r/cut.bin?size=50000&after=5000")},
         {"DRAVOK_GET_BACKOFF_SCALE=0.01"},
         4,
         {"failed: standard output"},
         {"trying again"},
         nullptr,
         [](const TempDir&, const ToolRun& r) { EXPECT_EQ(r.out, PatternBody(0, 5000)); }},
        {"a retried short answer counts what the file holds",
         {"-j1", "--retry=1", "-o", "{DIR}/x.bin",
          server.Url("/r/short.bin?size=5000&after=1000&ranges=1")},
         {"DRAVOK_GET_BACKOFF_SCALE=0.01"},
         4,
         {"failed: {DIR}/x.bin, 1000 B of 4.88 KiB"},
         {", 0 B of"}},
        // Names from the URL, percent-decoded where the decoded name is safe.
        {"a name with %20 is decoded",
         {"-d", "{DIR}", server.Url("/r/a%20b.bin?size=10")},
         {},
         0,
         {"-> {DIR}/a b.bin"},
         {},
         nullptr,
         [](const TempDir& d, const ToolRun&) { ExpectFile(d, "a b.bin", 10); }},
        {"a name with %2F keeps its encoded form",
         {"-d", "{DIR}", server.Url("/r/a%2Fb.bin?size=10")},
         {},
         0,
         {"-> {DIR}/a%2Fb.bin"},
         {},
         nullptr,
         [](const TempDir& d, const ToolRun&) { ExpectFile(d, "a%2Fb.bin", 10); }},
        {"a name of %2e%2e keeps its encoded form",
         {"-d", "{DIR}/in", server.Url("/r/%2e%2e?size=10")},
         {},
         0,
         {"-> {DIR}/in/%2e%2e"},
         {},
         nullptr,
         [](const TempDir& d, const ToolRun&) {
             ExpectFile(d, "in/%2e%2e", 10);
             EXPECT_EQ(Names(d.Dir()), (std::vector<std::string>{"in"}));
         }},
        {"checksum spelled sha-256=",
         {"--checksum", "sha-256=" + Sha256Hex(body), "-o", "{DIR}/x.bin", "{URL}"},
         {},
         0,
         {"SHA-256 matches --checksum"}},
        {"checksum spelled SHA256=",
         {"--checksum=SHA256=" + Sha256Hex(body), "-o", "{DIR}/x.bin", "{URL}"},
         {},
         0,
         {"SHA-256 matches --checksum"}},
        {"a URL without a name among several",
         {"-d", "{DIR}", "{URL}", "http://127.0.0.1:1/"},
         {},
         2,
         {"names no file"},
         {"->"}},
        // Long forms, --opt=value and bundling.
        {"long forms",
         {"--output={DIR}/x.bin", "--jobs=2", "--verbose", "{URL}"},
         {},
         0,
         {"(up to 2 connections at a time)", "trace: ", "finished: "},
         {},
         nullptr,
         [](const TempDir& d, const ToolRun&) { ExpectFile(d, "x.bin", 3000); }},
        {"bundled and quiet",
         {"-qj2", "-o{DIR}/x.bin", "{URL}"},
         {},
         0,
         {},
         {"finished", "->"},
         nullptr,
         [](const TempDir& d, const ToolRun& r) {
             EXPECT_EQ(r.err, "");
             ExpectFile(d, "x.bin", 3000);
         }},
        {"quiet still tells the error",
         {"-q", "-o", "{DIR}/x", missing},
         {},
         8,
         {"HTTP 404"},
         {"failed:"}},
        {"remote name in the current folder",
         {"-O", "{URL}"},
         {},
         0,
         {"-> a.bin"},
         {},
         nullptr,
         [](const TempDir& d, const ToolRun&) { ExpectFile(d, "a.bin", 3000); },
         false,
         "."},
        {"standard output",
         {"-o", "-", "{URL}"},
         {"TMPDIR={DIR}/tmp"},
         0,
         {"standard output (one stream)", "finished: standard output"},
         {},
         [](const TempDir& d) { mkdir(d.Path("tmp").c_str(), 0700); },
         [body](const TempDir& d, const ToolRun& r) {
             EXPECT_EQ(r.out, body);
             EXPECT_NE(access(d.Path("-").c_str(), F_OK), 0) << "no file named -";
             EXPECT_TRUE(std::filesystem::is_empty(d.Path("tmp"))) << "the temporary file is gone";
         },
         false,
         "."},
        {"an existing file is said to be replaced",
         {"-o", "{DIR}/x.bin", "{URL}"},
         {},
         0,
         {"x.bin exists (5 B) and is replaced"},
         {},
         [](const TempDir& d) { WriteFile(d.Path("x.bin"), "hello"); },
         [](const TempDir& d, const ToolRun&) { ExpectFile(d, "x.bin", 3000); }},
        {"no clobber keeps it",
         {"--no-clobber", "-o", "{DIR}/x.bin", "{URL}"},
         {},
         0,
         {"exists; it is kept (--no-clobber)"},
         {"replaced", "->"},
         [](const TempDir& d) { WriteFile(d.Path("x.bin"), "hello"); },
         [](const TempDir& d, const ToolRun&) { EXPECT_EQ(*ReadFile(d.Path("x.bin")), "hello"); }},
        // Checksums.
        {"checksum matches",
         {"--checksum", "sha256=" + Sha256Hex(body), "-o", "{DIR}/x.bin", "{URL}"},
         {},
         0,
         {"SHA-256 matches --checksum"}},
        {"checksum differs: the file is kept",
         {"--checksum=sha256=" + std::string(64, '0'), "-o", "{DIR}/x.bin", "{URL}"},
         {},
         1,
         {"is not the expected file", "the file is kept", "failed: "},
         {},
         nullptr,
         [](const TempDir& d, const ToolRun&) { ExpectFile(d, "x.bin", 3000); }},
        {"the server's Repr-Digest is checked",
         {"-o", "{DIR}/x.bin", ok + digestOk},
         {},
         0,
         {"SHA-256 matches the server's Repr-Digest"}},
        {"the server's Repr-Digest comes from the first request's answer, which is the range",
         {"-j", "1", "-o", "{DIR}/x.bin",
          server.Url("/r/a.bin?id=tool-digest-probe&size=3000&ranges=1") + digestOk},
         {},
         0,
         {"SHA-256 matches the server's Repr-Digest"},
         {},
         nullptr,
         [](const TempDir& d, const ToolRun&) {
             ExpectFile(d, "x.bin", 3000);
             std::vector<std::string> methods;
             for (const auto& entry : TestServer::Shared().Log("tool-digest-probe"))
                 methods.push_back(entry["method"]);
             EXPECT_EQ(methods, (std::vector<std::string>{"GET"}));
         }},
        {"with header lines, the server's digest comes from the first request that carried them",
         {"-H", "X-Token: t1", "-o", "{DIR}/x.bin",
          server.Url("/r/a.bin?id=tool-digest-lines&size=3000&ranges=1") + digestBad},
         {},
         1,
         {"is not the expected file", "Digest says"},
         {},
         nullptr,
         [](const TempDir&, const ToolRun&) {
             const auto log = TestServer::Shared().Log("tool-digest-lines");
             ASSERT_FALSE(log.empty());
             EXPECT_EQ(log[0]["method"], "GET");
             EXPECT_EQ(LoggedValues(log[0], "Range"), std::vector<std::string>{"bytes=0-"});
             for (const auto& entry : log)
                 EXPECT_EQ(LoggedValues(entry, "X-Token"), std::vector<std::string>{"t1"});
         }},
        {"the server's Digest differs",
         {"-o", "{DIR}/x.bin", ok + digestBad},
         {},
         1,
         {"is not the expected file", "Digest says"}},
        // Several URLs.
        {"several URLs, one failing",
         {"-d", "{DIR}/out", "{URL}", missing, server.Url("/r/b.bin?size=10&ranges=1")},
         {},
         8,
         {"[1/3] ", "[2/3] ", "[3/3] ", "finished: {DIR}/out/a.bin", "failed: {DIR}/out/gone.bin",
          "total: 3 files: 2 finished, 1 failed"},
         {},
         nullptr,
         [](const TempDir& d, const ToolRun&) {
             ExpectFile(d, "out/a.bin", 3000);
             ExpectFile(d, "out/b.bin", 10);
         }},
        {"several URLs: of the statuses above 1 the lowest stands",
         {"-d", "{DIR}/out", missing, "http://127.0.0.1:{PORT}/c.bin", "{URL}",
          server.Url("/r/bad.bin?status=401&size=10")},
         {"http_proxy=", "no_proxy="},
         4,
         {"total: 4 files: 1 finished, 3 failed"}},
        {"an input file with comments, and URLs on the line",
         {"-i", "{DIR}/list.txt", "-d", "{DIR}"},
         {},
         0,
         {"total: 2 files: 2 finished"},
         {},
         [ok](const TempDir& d) {
             WriteFile(d.Path("list.txt"), "# downloads\n\n  " + ok + "  \n#" + ok + "\n" +
                                               ok.substr(0, ok.find("a.bin")) + "c.bin?size=7\n");
         },
         [](const TempDir& d, const ToolRun&) { ExpectFile(d, "c.bin", 7); }},
        {"URLs from standard input",
         {"-i", "-", "-d", "{DIR}"},
         {},
         0,
         {"finished: {DIR}/a.bin"},
         {},
         nullptr,
         nullptr,
         false,
         "",
         ok + "\n"},
        // Failures that must name the real cause.
        {"a password in the URL is not shown",
         {"-o", "{DIR}/x.bin",
          "http://alice:secret@127.0.0.1:" + std::to_string(server.Port()) +
              "/r/a.bin?size=3000&ranges=1"},
         {},
         0,
         {"http://alice:***@127.0.0.1:"},
         {"secret"}},
        {"a dead proxy is named, without its password",
         {"-o", "{DIR}/x.bin", "{URL}"},
         {"http_proxy=http://alice:secret@127.0.0.1:{PORT}", "no_proxy=", "NO_PROXY="},
         4,
         {"cannot connect to the proxy http://127.0.0.1:{PORT} (from http_proxy"},
         {"secret", "check the host and port in the URL"}},
        {"a redirect loop",
         {"-o", "{DIR}/x.bin", server.Url("/r/x.bin?size=10&redirect=100000")},
         {},
         1,
         {"redirects in a loop"},
         {"broke off", "continue"}},
        {"a short download without ranges: one word on continuing",
         {"-o", "{DIR}/x.bin", server.Url("/r/x.bin?size=500&length=1000")},
         {},
         4,
         {"sent less than the file's size",
          "this server does not accept ranges, so it cannot be continued"},
         {"continue it with", "continue the file with", "without -c"}},
        {"a short single stream: the hint once",
         {"--single", "-o", "{DIR}/x.bin",
          server.Url("/r/x.bin?size=500&head_length=1000&ranges=1")},
         {},
         4,
         {"sent less than the file's size", "continue it with: dravok-get -c -o {DIR}/x.bin"},
         {},
         nullptr,
         [](const TempDir&, const ToolRun& r) {
             EXPECT_EQ(CountOf(r.err, "dravok-get -c"), 1) << r.err;
         }},
        {"an old file the run never touched is no partial file",
         {"-o", "{DIR}/x.bin", "http://127.0.0.1:{PORT}/x.bin"},
         {"http_proxy=", "no_proxy="},
         4,
         {"cannot connect to the server"},
         {"partial file"},
         [](const TempDir& d) { WriteFile(d.Path("x.bin"), "older"); },
         [](const TempDir& d, const ToolRun&) { EXPECT_EQ(*ReadFile(d.Path("x.bin")), "older"); }},
        {"a read-only file in a writable folder",
         {"-o", "{DIR}/ro.bin", "{URL}"},
         {},
         3,
         {"cannot write {DIR}/ro.bin: the file is read-only"},
         {"folder"},
         [](const TempDir& d) {
             WriteFile(d.Path("ro.bin"), "keep");
             chmod(d.Path("ro.bin").c_str(), 0444);
         },
         nullptr,
         true},
        {"an unwritable folder by its real path",
         {"-o", "x.bin", "{URL}"},
         {},
         3,
         {"the folder {DIR}/locked is not writable"},
         {"folder ."},
         [](const TempDir& d) { mkdir(d.Path("locked").c_str(), 0555); },
         nullptr,
         true,
         "locked"},
    };
    const int port = ClosedPort();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        chmod(dir.Dir().c_str(), 0777);  // the unprivileged cases reach into it
        if (c.before) c.before(dir);
        Child::Setup setup;
        if (!c.cwd.empty()) setup.cwd = c.cwd == "." ? dir.Dir() : dir.Path(c.cwd);
        setup.unprivileged = c.unprivileged;
        for (const auto& e : c.env) setup.env.push_back(Expand(e, dir, ok, port));
        if (!c.stdinText.empty()) {
            WriteFile(dir.Path("stdin.txt"), c.stdinText);
            setup.stdinPath = dir.Path("stdin.txt");
        }
        std::vector<std::string> args;
        for (const auto& a : c.args) args.push_back(Expand(a, dir, ok, port));
        ToolRun r = Child(args, setup).Finish();
        EXPECT_EQ(r.exit, c.exit) << r.err;
        for (const auto& w : c.says)
            EXPECT_NE(r.err.find(Expand(w, dir, ok, port)), std::string::npos) << r.err;
        for (const auto& w : c.silent)
            EXPECT_EQ(r.err.find(Expand(w, dir, ok, port)), std::string::npos) << r.err;
        if (c.after) c.after(dir, r);
    }
}

// ---- Paths derived from the target ------------------------------------------------------------

// A path of `length` bytes under dir, in folders of names the file system takes.
std::string LongPath(const TempDir& dir, std::size_t length) {
    std::string path = dir.Dir();
    while (path.size() + 1 + 200 + 1 + 10 < length) {
        path += "/" + std::string(200, 'd');
        mkdir(path.c_str(), 0755);
    }
    const std::size_t rest = length - path.size() - 1;
    return path + "/" + std::string(rest - 4, 'f') + ".bin";
}

TEST(ToolPaths, NoDerivedPathIsCutAndANameThatDoesNotFitFailsClearly) {
    TestServer& server = TestServer::Shared();
    TempDir dir;
    // The record of a 1,095-byte path, cut at 1,099 bytes, would be PATH.dra.
    const std::string target = LongPath(dir, 1095);
    ASSERT_EQ(target.size(), 1095u);
    WriteFile(target + ".dra", "unrelated");
    ToolRun r = RunTool({"-o", target, BodyUrl(server, 100000)});
    EXPECT_EQ(r.exit, 0) << r.err;
    ExpectPatternFile(target, 100000);
    EXPECT_EQ(ReadFile(target + ".dra"), std::optional<std::string>("unrelated"));
    EXPECT_NE(access((target + ".dravok").c_str(), F_OK), 0);

    // A name of 250 bytes leaves no room for the record's suffix in a 255-byte name.
    const std::string tight = dir.Path(std::string(246, 'n') + ".bin");
    ToolRun refused = RunTool({"-o", tight, BodyUrl(server, 1000)});
    EXPECT_EQ(refused.exit, 1) << refused.err;
    EXPECT_NE(refused.err.find(".dravok beside the file, which records what a download"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("-j 1"), std::string::npos) << refused.err;
    EXPECT_NE(access(tight.c_str(), F_OK), 0) << "refused before the file is made";
    ToolRun oneRange = RunTool({"-j", "1", "-o", tight, BodyUrl(server, 1000)});
    EXPECT_EQ(oneRange.exit, 0) << oneRange.err;
    ExpectPatternFile(tight, 1000);

    // A name the file system does not take at all is said to be one, not blamed on the record.
    const std::string tooLong = dir.Path(std::string(300, 'n'));
    ToolRun refusedName = RunTool({"-o", tooLong, BodyUrl(server, 1000)});
    EXPECT_EQ(refusedName.exit, 3) << refusedName.err;
    EXPECT_NE(refusedName.err.find("the name is too long"), std::string::npos) << refusedName.err;
    EXPECT_EQ(refusedName.err.find("which records"), std::string::npos) << refusedName.err;
}

TEST(ToolPaths, AFileInTheRecordsPlaceIsNeverTakenForOne) {
    TestServer& server = TestServer::Shared();
    const struct {
        const char* name;
        bool link;  // a link to what reads as a record, else a file of notes
    } cases[] = {{"someone else's file", false}, {"a link to a record", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.Path("x.bin");
        const std::string record = "DRAVOK-STATE 2\nkept 1\n";
        if (c.link) {
            WriteFile(dir.Path("elsewhere"), record);
            ASSERT_EQ(symlink(dir.Path("elsewhere").c_str(), (path + ".dravok").c_str()), 0);
        } else {
            WriteFile(path + ".dravok", "my notes\n");
        }
        ToolRun refused = RunTool({"-o", path, BodyUrl(server, 1000)});
        EXPECT_EQ(refused.exit, 1) << refused.err;
        EXPECT_NE(refused.err.find(path + ".dravok is in the way"), std::string::npos)
            << refused.err;
        EXPECT_NE(refused.err.find("-j 1"), std::string::npos) << refused.err;
        ToolRun oneRange = RunTool({"-j", "1", "-o", path, BodyUrl(server, 1000)});
        EXPECT_EQ(oneRange.exit, 0) << oneRange.err;
        ExpectPatternFile(path, 1000);
        if (c.link) {
            struct stat st;
            EXPECT_TRUE(lstat((path + ".dravok").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
            EXPECT_EQ(ReadFile(dir.Path("elsewhere")), std::optional<std::string>(record));
        } else {
            EXPECT_EQ(ReadFile(path + ".dravok"), std::optional<std::string>("my notes\n"))
                << "someone else's file stays as it was";
        }
    }
}

}  // namespace

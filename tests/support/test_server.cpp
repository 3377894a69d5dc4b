/*
 * Runs the test server as a child process and steers it over HTTP. The constructor spawns the
 * program with pipes on its stdin and stdout and blocks until the child has printed its port, from
 * which Base() builds the address that the control requests use. Log, Reset and OpenGate each send
 * one request through Control and throw unless the answer is status 200. Stop ends the child and
 * reaps it, both from the destructor and when startup fails.
 */
#include "test_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace dravok::test {

std::string TestCertificatePath() {
    return DRAVOK_TEST_CERT_PATH;
}
std::string TestKeyPath() {
    return DRAVOK_TEST_KEY_PATH;
}

namespace {

std::string ServerProgram() {
    const char* env = std::getenv("DRAVOK_TESTSERVER");
    // A variable that is set but empty counts as unset.
    return env && *env ? env : DRAVOK_TESTSERVER_DEFAULT_PATH;
}

// Reads the child's "PORT <n>" line, giving up at the deadline or when the child exits.
int ReadPort(int fd, const std::string& program) {
    using clock = std::chrono::steady_clock;
    // Fixed once, so a child that keeps sending bytes without a newline cannot extend the wait.
    const auto deadline = clock::now() + std::chrono::seconds(10);
    std::string line;
    while (line.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0)
            throw std::runtime_error("test server " + program + " printed no port in 10 s");
        pollfd p{fd, POLLIN, 0};
        // Time-outs and interrupted polls both go round again, where the time left is worked out
        // anew.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[64];
        ssize_t n = read(fd, buf, sizeof buf);
        // End of file is seen only if this process has closed its own copy of the pipe's write
        // end, which the constructor does before it calls ReadPort.
        if (n == 0) throw std::runtime_error("test server " + program + " exited before listening");
        // The line may come in pieces, such as "PORT 80" and then "80\n", so nothing is parsed
        // before the newline.
        if (n > 0) line.append(buf, static_cast<std::size_t>(n));
    }
    int port = 0;
    // "PORT 8080" gives 8080; "PORT 70000" and "PORT 0" are refused.
    if (std::sscanf(line.c_str(), "PORT %d", &port) != 1 || port <= 0 || port > 65535)
        throw std::runtime_error("test server " + program + " said '" + line + "', not PORT <n>");
    return port;
}

}  // namespace

TestServer::TestServer(Options options) : tls_(options.tls) {
    const std::string program = ServerProgram();
    std::vector<std::string> args = {program};
    if (options.tls) args.insert(args.end(), {"--tls", TestCertificatePath(), TestKeyPath()});
    if (!options.root.empty()) args.insert(args.end(), {"--root", options.root});
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must not change or grow before
    // posix_spawn has run.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    // Close-on-exec keeps the pipe ends out of children spawned later: one that inherited in[1]
    // would hold this server's stdin open after Stop closes it. The dup2 copies made for the child
    // do not carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("TestServer: pipe failed");
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        throw std::runtime_error("TestServer: pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_fd_ = in[1];
    if (rc != 0) {
        close(out[0]);
        close(stdin_fd_);
        throw std::runtime_error("TestServer: cannot run " + program + " (set DRAVOK_TESTSERVER)");
    }
    try {
        port_ = ReadPort(out[0], program);
    } catch (...) {
        close(out[0]);
        // The destructor does not run for an object whose constructor throws, so the child is
        // ended here.
        Stop();
        throw;
    }
    close(out[0]);
}

TestServer::~TestServer() {
    Stop();
}

void TestServer::Stop() {
    // Makes a second call do nothing, and keeps -1 away from kill, where it would mean every
    // process that may be signalled.
    if (pid_ <= 0) return;
    if (stdin_fd_ >= 0) close(stdin_fd_);
    stdin_fd_ = -1;
    kill(pid_, SIGTERM);
    // The server ends itself within about 2 s; its exit is waited for on a
    // thread of its own, so that a server that hangs can be killed.
    std::promise<void> exited;
    std::future<void> done = exited.get_future();
    std::thread reaper([pid = pid_, &exited] {
        // Only an interrupted wait is repeated; any other result ends the loop, so the promise is
        // always fulfilled.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        exited.set_value();
    });
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) kill(pid_, SIGKILL);
    // The thread holds a reference to exited, so it must end before this function returns.
    reaper.join();
    pid_ = -1;
}

namespace {

// The control channel only; it skips certificate checks because it is not what is tested.
httplib::Result Control(const std::string& base, bool tls, const std::string& method,
                        const std::string& path) {
    httplib::Client cli(base);
    if (tls) cli.enable_server_certificate_verification(false);
    cli.set_connection_timeout(5);
    cli.set_read_timeout(30);
    // Any method other than "POST" is sent as GET.
    return method == "POST" ? cli.Post(path) : cli.Get(path);
}

}  // namespace

nlohmann::json TestServer::Log(std::string_view id) const {
    std::string path = "/__log";
    // Encoded so that an id with & or = in it stays one query value.
    if (!id.empty()) path += "?id=" + UrlEncode(id);
    auto res = Control(Base(), tls_, "GET", path);
    // res is empty when no answer came at all; the message then gives the transport error instead
    // of a status.
    if (!res || res->status != 200)
        throw std::runtime_error(
            "TestServer::Log failed: " +
            (res ? std::to_string(res->status) : httplib::to_string(res.error())));
    return nlohmann::json::parse(res->body);
}

void TestServer::Reset() {
    auto res = Control(Base(), tls_, "POST", "/__reset");
    if (!res || res->status != 200)
        throw std::runtime_error(
            "TestServer::Reset failed: " +
            (res ? std::to_string(res->status) : httplib::to_string(res.error())));
}

void TestServer::OpenGate(std::string_view name) const {
    auto res = Control(Base(), tls_, "POST", "/__open?gate=" + UrlEncode(name));
    if (!res || res->status != 200)
        throw std::runtime_error(
            "TestServer::OpenGate failed: " +
            (res ? std::to_string(res->status) : httplib::to_string(res.error())));
}

}  // namespace dravok::test

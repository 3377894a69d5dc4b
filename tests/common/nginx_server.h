// nginx from the system's packages on a free loopback port, serving files
// from a folder of the test's, for downloads against a real range server.
// It runs in one process in the foreground and dies with the test process.
#pragma once

#ifdef _WIN32
// Under wine nginx stays a Linux program: tests/win32/with-servers.sh starts
// one for the test process (DRAVOK_WITH_NGINX=1) and names its address, its
// folder and its log; Linux paths are reached through wine's Z: drive.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "test_util.h"

namespace dravok::test {

class NginxServer {
  public:
    // The locations are with-servers.sh's: the extra ones a test names must
    // be among them.
    explicit NginxServer(const std::string& /*extraLocations*/ = "")
        : url_(Env("DRAVOK_NGINX_URL")),
          root_("Z:" + Env("DRAVOK_NGINX_ROOT")),
          log_("Z:" + Env("DRAVOK_NGINX_LOG")) {}
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    static bool Available() {
        const char* url = std::getenv("DRAVOK_NGINX_URL");
        return url != nullptr && *url != '\0';
    }

    std::string Url(const std::string& path) const { return url_ + path; }
    std::string Root() const { return root_; }
    std::string AccessLog() const { return ReadFile(log_).value_or(""); }

  private:
    static std::string Env(const char* name) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0')
            throw std::runtime_error(
                std::string(name) +
                " is not set: run with DRAVOK_WITH_NGINX=1 through with-servers.sh");
        return value;
    }

    std::string url_, root_, log_;
};

}  // namespace dravok::test
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>

#include "test_util.h"
#include "waits.h"

namespace dravok::test {

class NginxServer {
  public:
    static constexpr const char* kProgram = "/usr/sbin/nginx";

    // extraLocations: more nginx "location" blocks for the server.
    explicit NginxServer(const std::string& extraLocations = "") {
        ::chmod(dir_.Dir().c_str(), 0755);
        root_ = dir_.Path("root");
        ::mkdir(root_.c_str(), 0755);
        for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) Start(extraLocations);
        if (pid_ < 0)
            throw std::runtime_error("nginx did not start: " +
                                     ReadFile(dir_.Path("error.log")).value_or(""));
    }
    ~NginxServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    static bool Available() { return ::access(kProgram, X_OK) == 0; }

    int Port() const { return port_; }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Where files are served from ("/name" is root/name).
    std::string Root() const { return root_; }
    // Lines "METHOD STATUS RANGE" of the requests so far (written as they end).
    std::string AccessLog() const { return ReadFile(dir_.Path("access.log")).value_or(""); }

  private:
    static int FreePort() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        int port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port = ntohs(addr.sin_port);
        }
        ::close(fd);
        return port;
    }

    static bool Accepts(int port) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    }

    void Start(const std::string& extraLocations) {
        port_ = FreePort();
        const std::string d = dir_.Dir();
        std::string conf;
        if (::geteuid() == 0) conf += "user root;\n";  // workers would drop to another user
        conf += "daemon off;\nmaster_process off;\nworker_processes 1;\n";
        conf += "pid " + d + "/nginx.pid;\nerror_log " + d + "/error.log warn;\n";
        conf += "events { worker_connections 256; }\nhttp {\n";
        conf += "  log_format ranges '$request_method $status $http_range';\n";
        conf += "  access_log " + d + "/access.log ranges;\n";
        for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
            conf += std::string("  ") + kind + "_temp_path " + d + "/" + kind + ";\n";
        }
        conf += "  default_type application/octet-stream;\n";
        conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n";
        conf += "    root " + root_ + ";\n    location / { }\n" + extraLocations + "  }\n}\n";
        WriteFile(d + "/nginx.conf", conf);

        pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execl(kProgram, kProgram, "-p", d.c_str(), "-c", (d + "/nginx.conf").c_str(), "-e",
                    (d + "/error.log").c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        bool exited = false;
        const bool up = WaitFor(
            [&] {
                int status = 0;
                exited = ::waitpid(pid, &status, WNOHANG) == pid;  // port taken or bad config
                return exited || Accepts(port_);
            },
            std::chrono::seconds(10), std::chrono::milliseconds(20));
        if (exited) return;
        if (up) {
            pid_ = pid;
            return;
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    TempDir dir_;
    std::string root_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace dravok::test
#endif

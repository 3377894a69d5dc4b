// Starts the test server program (tests/server) as a child process and talks to its control
// routes. Everything listens on 127.0.0.1 with ports the kernel picks.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pattern.h"
#include "silent_listener.h"
#include "test_util.h"

namespace dravok::test {

// The self-signed certificate (CN and subjectAltName IP 127.0.0.1) generated at build time,
// and its key. Trusting the certificate as a CA file makes HTTPS to the TLS server verify.
std::string TestCertificatePath();
std::string TestKeyPath();

// Outside the class so it can be a defaulted constructor argument (a GCC limitation).
struct TestServerOptions {
    bool tls = false;
    std::string root;  // served under /files/ when not empty
};

class TestServer {
  public:
    using Options = TestServerOptions;

    // Runs $DRAVOK_TESTSERVER (else the program built alongside) and waits for its port.
    // Throws std::runtime_error if it does not start within 10 s.
    explicit TestServer(Options options = {});
    ~TestServer();  // closes its stdin, sends SIGTERM and reaps it
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Servers shared by the whole test process, started on first use.
    static TestServer& Shared() {
        static TestServer server;
        return server;
    }
    static TestServer& SharedTls() {
        static TestServer server(Options{.tls = true, .root = {}});
        return server;
    }

    int Port() const { return port_; }
    // "http://127.0.0.1:PORT" or https
    std::string Base() const {
        return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    }
    std::string Url(std::string_view pathAndQuery) const {
        return Base() + std::string(pathAndQuery);
    }

    // The requests recorded under /r/ (only those tagged id=... when id is given), oldest first.
    // Throws std::runtime_error if the control request fails.
    nlohmann::json Log(std::string_view id = {}) const;
    // Empties the log and closes every gate.
    void Reset();
    // Lets the GETs that wait on gate=name answer, and all later ones.
    void OpenGate(std::string_view name) const;

  private:
    void Stop();

    bool tls_ = false;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int port_ = 0;
};

}  // namespace dravok::test

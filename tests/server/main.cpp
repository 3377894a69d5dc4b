// dravok-testserver [--tls CERT.pem KEY.pem] [--root DIR]
//
// A loopback HTTP(S) server for the test suite. Prints "PORT <n>" once it listens, then serves
// until stdin reaches EOF (its parent is gone) or SIGTERM/SIGINT.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "connection.h"
#include "request_log.h"
#include "responder.h"

namespace {

using dravok::testserver::g_stopping;

int Usage() {
    std::fprintf(stderr, "usage: dravok-testserver [--tls CERT.pem KEY.pem] [--root DIR]\n");
    return 2;
}

std::once_flag g_stop_once;

// Set once the server has stopped listening (or never will), with the lock below.
std::mutex g_ended_lock;
std::condition_variable g_ended_cv;
bool g_ended = false;

void SetEnded() {
    std::lock_guard<std::mutex> hold(g_ended_lock);
    g_ended = true;
    g_ended_cv.notify_all();
}

void RequestStop(httplib::Server& svr) {
    std::call_once(g_stop_once, [&svr] {
        g_stopping = true;
        svr.stop();
        // Idle keep-alive connections can hold the pool after listening ends for seconds,
        // which a test run should not wait for: 2 s at most, then the process goes.
        std::thread([] {
            std::unique_lock<std::mutex> hold(g_ended_lock);
            g_ended_cv.wait_for(hold, std::chrono::seconds(2), [] { return g_ended; });
            std::fflush(stdout);
            _exit(0);
        }).detach();
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::string cert, key, root;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tls") == 0 && i + 2 < argc) {
            cert = argv[++i];
            key = argv[++i];
        } else if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
            root = argv[++i];
        } else {
            return Usage();
        }
    }

    // Signals are taken by one thread with sigwait; every other thread inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);  // clients that vanish mid-body must not kill the server

    const bool tls = !cert.empty();
    std::unique_ptr<httplib::Server> svr;
    if (tls)
        svr = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    else
        svr = std::make_unique<httplib::Server>();
    if (!svr->is_valid()) {
        std::fprintf(stderr, "dravok-testserver: cannot load TLS certificate/key\n");
        return 1;
    }

    // Stalled connections each hold a worker, so the pool is far larger than any test's fan-out.
    svr->new_task_queue = [] { return new httplib::ThreadPool(128); };
    svr->set_keep_alive_max_count(1000);
    svr->set_keep_alive_timeout(10);
    svr->set_read_timeout(30);
    svr->set_write_timeout(30);

    dravok::testserver::RequestLog log;
    dravok::testserver::Gates gates;
    dravok::testserver::Responder responder(log, gates, tls);
    responder.Install(*svr);

    auto show_log = [&log](const httplib::Request& req, httplib::Response& res) {
        res.set_content(log.Entries(req.has_param("id") ? req.get_param_value("id") : "")
                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                        "application/json");
    };
    auto reset = [&log, &gates](const httplib::Request&, httplib::Response& res) {
        log.Clear();
        gates.Clear();
        res.set_content("ok\n", "text/plain");
    };
    auto open_gate = [&gates](const httplib::Request& req, httplib::Response& res) {
        if (!req.has_param("gate")) {
            res.status = 400;
            res.set_content("testserver: /__open needs gate=NAME\n", "text/plain");
            return;
        }
        gates.Open(req.get_param_value("gate"));
        res.set_content("ok\n", "text/plain");
    };
    svr->Get("/__log", show_log);
    svr->Get("/__reset", reset);
    svr->Post("/__reset", reset);
    svr->Get("/__open", open_gate);
    svr->Post("/__open", open_gate);
    svr->set_exception_handler(
        [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
            std::string what = "unknown exception";
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            std::fprintf(stderr, "dravok-testserver: %s %s: %s\n", req.method.c_str(),
                         req.target.c_str(), what.c_str());
            res.status = 500;
            res.set_content("testserver exception: " + what + "\n", "text/plain");
        });

    // cpp-httplib rejects ".." and similar, so nothing outside root is reachable.
    if (!root.empty() && !svr->set_mount_point("/files", root)) {
        std::fprintf(stderr, "dravok-testserver: cannot serve %s\n", root.c_str());
        return 1;
    }

    const int port = svr->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "dravok-testserver: cannot bind 127.0.0.1\n");
        return 1;
    }
    std::printf("PORT %d\n", port);
    std::fflush(stdout);

    std::thread([&svr] {
        char buf[256];
        while (true) {
            ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EINTR)) break;
        }
        RequestStop(*svr);
    }).detach();
    std::thread([&svr, stop_signals] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        RequestStop(*svr);
    }).detach();

    // A stop asked for before listening began is ignored by the server; it is seen here
    // instead (in the moment between the two, the 2 s deadline ends the process).
    if (!g_stopping.load()) svr->listen_after_bind();
    SetEnded();
    std::fflush(stdout);
    _exit(0);
}

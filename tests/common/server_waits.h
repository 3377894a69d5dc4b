// Waits on the test server's request log: a test acts once the server has
// seen the request it is about, not after a delay that hopes so.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "test_server.h"
#include "waits.h"

namespace dravok::test {

// Polls the log of the requests tagged id until done(log) holds; false when
// the time ran out first.
inline bool WaitForLog(const TestServer& server, const std::string& id,
                       const std::function<bool(const nlohmann::json&)>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return WaitFor([&] { return done(server.Log(id)); }, limit);
}

// Waits until the server logged a request tagged id with this method.
inline bool WaitForRequest(const TestServer& server, const std::string& id,
                           const std::string& method,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return WaitForLog(
        server, id,
        [&method](const nlohmann::json& log) {
            for (const auto& entry : log)
                if (entry.at("method") == method) return true;
            return false;
        },
        limit);
}

#ifndef _WIN32
// Bytes on their way from the server at the port to its clients on this
// machine: in the server's send queues or the clients' receive queues
// (Linux's socket table).
inline std::uint64_t UnreadFrom(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    std::uint64_t unread = 0;
    while (std::getline(table, line)) {
        unsigned slot = 0, localPort = 0, remotePort = 0, state = 0;
        unsigned long localAddress = 0, remoteAddress = 0, tx = 0, rx = 0;
        if (std::sscanf(line.c_str(), " %u: %lx:%x %lx:%x %x %lx:%lx", &slot, &localAddress,
                        &localPort, &remoteAddress, &remotePort, &state, &tx, &rx) == 8 &&
            state == 1) {
            if (static_cast<int>(remotePort) == port) unread += rx;
            if (static_cast<int>(localPort) == port) unread += tx;
        }
    }
    return unread;
}
#endif

}  // namespace dravok::test

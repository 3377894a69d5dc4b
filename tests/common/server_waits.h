// Waits on the test server's request log: a test acts once the server has
// seen the request it is about, not after a delay that hopes so.
#pragma once

#include <chrono>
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

}  // namespace dravok::test

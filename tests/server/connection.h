// Waiting on behalf of one client connection: every hold is bounded, and ends early when the
// server stops or the client goes away.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

namespace dravok::testserver {

// Set once the server has been asked to stop; every hold watches it.
extern std::atomic<bool> g_stopping;

// Upper bound for any stall or delay the query may ask for.
inline constexpr std::chrono::milliseconds kMaxHold{120'000};

// The server-side socket of one request. cpp-httplib does not hand it out, so it is looked up
// among our descriptors by its (local port, peer address, peer port), which is unique.
class Connection {
  public:
    Connection(int local_port, const std::string& remote_addr, int remote_port);

    // Waits up to d (capped at kMaxHold). Returns false if cut short by shutdown or the peer
    // leaving.
    bool Hold(std::chrono::milliseconds d) const;

    // Ends the connection at once, without a response or mid-body.
    void Abort() const;

  private:
    int fd_ = -1;
};

}  // namespace dravok::testserver

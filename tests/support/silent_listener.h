// A loopback socket that never answers, for timeouts that must happen before any HTTP.
#pragma once

#include <atomic>
#include <thread>

namespace dravok::test {

class SilentListener {
  public:
    enum Mode {
        kNeverAccept,    // connections complete in the kernel backlog; nothing reads or writes
        kAcceptAndHold,  // connections are accepted, read and discarded, never written to
    };

    explicit SilentListener(Mode mode = kNeverAccept);
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    int Port() const { return port_; }
    // Connections accepted so far (always 0 for kNeverAccept).
    int Accepted() const { return accepted_.load(); }

  private:
    void Run();

    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stop_{false};  // Windows: asks the thread to end
    std::thread thread_;
};

}  // namespace dravok::test

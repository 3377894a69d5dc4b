#include "silent_listener.h"

#include <stdexcept>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>

namespace dravok::test {

// Winsock has no pipe to wake select with: the thread looks at a flag every
// 50 ms instead.
SilentListener::SilentListener(Mode mode) {
    WSADATA wsa;
    // Winsock counts its startups, so each exit after this one needs a WSACleanup: the failure
    // paths below and the destructor.
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        throw std::runtime_error("SilentListener: no Winsock");
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        WSACleanup();
        throw std::runtime_error("SilentListener: socket failed");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    // sin_port is still 0, which asks for a free port; getsockname then writes the chosen one into
    // addr.
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 64) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        closesocket(s);
        WSACleanup();
        throw std::runtime_error("SilentListener: cannot listen on 127.0.0.1");
    }
    listen_fd_ = static_cast<int>(s);
    port_ = ntohs(addr.sin_port);
    if (mode == kAcceptAndHold) thread_ = std::thread([this] { Run(); });
}

SilentListener::~SilentListener() {
    if (thread_.joinable()) {
        stop_ = true;
        thread_.join();
    }
    closesocket(static_cast<SOCKET>(listen_fd_));
    WSACleanup();
}

void SilentListener::Run() {
    const SOCKET listener = static_cast<SOCKET>(listen_fd_);
    std::vector<SOCKET> held;
    char sink[4096];
    while (!stop_) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listener, &readable);
        // select leaves only the ready sockets in the set, so it is filled anew each round.
        for (SOCKET c : held) FD_SET(c, &readable);
        timeval wait{0, 50000};
        // A time-out returns 0 and leads back to the check of stop_.
        if (select(0, &readable, nullptr, nullptr, &wait) <= 0) continue;
        if (FD_ISSET(listener, &readable)) {
            SOCKET c = accept(listener, nullptr, nullptr);
            if (c != INVALID_SOCKET) {
                held.push_back(c);
                ++accepted_;
            }
        }
        for (std::size_t i = 0; i < held.size(); ++i) {
            // A client accepted in this round was not in the set given to select, so it is passed
            // over and recv cannot block on it.
            if (!FD_ISSET(held[i], &readable)) continue;
            // Read and forget; a closed peer is dropped, everyone else is held open.
            if (recv(held[i], sink, sizeof sink, 0) <= 0) {
                closesocket(held[i]);
                held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
                // At i = 0 this wraps around, and the loop's ++i brings it back to 0, now the next
                // client.
                --i;
            }
        }
    }
    for (SOCKET c : held) closesocket(c);
}

}  // namespace dravok::test
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dravok::test {

SilentListener::SilentListener(Mode mode) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("SilentListener: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 64) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(listen_fd_);
        throw std::runtime_error("SilentListener: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    if (mode == kAcceptAndHold) {
        if (pipe2(wake_, O_CLOEXEC) != 0) {
            close(listen_fd_);
            throw std::runtime_error("SilentListener: pipe failed");
        }
        thread_ = std::thread([this] { Run(); });
    }
}

SilentListener::~SilentListener() {
    if (thread_.joinable()) {
        // The byte's value is irrelevant: it makes the pipe readable, which ends a poll that has
        // no time-out.
        const char c = 'x';
        (void)!write(wake_[1], &c, 1);
        thread_.join();
    }
    for (int fd : wake_)
        if (fd >= 0) close(fd);
    close(listen_fd_);
}

void SilentListener::Run() {
    // Slots 0 and 1 stay the pipe and the listener; clients follow from 2, where the loops below
    // begin.
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    char sink[4096];
    while (true) {
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) break;
        if (fds[1].revents & POLLIN) {
            int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                // With revents 0 the new client is skipped below until poll reports on it; reading
                // now could block.
                fds.push_back({c, POLLIN, 0});
                ++accepted_;
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            // A hang-up or an error counts too: read then returns 0 or less and the client is
            // dropped.
            if (!fds[i].revents) continue;
            // Read and forget; a closed peer is dropped, everyone else is held open.
            if (read(fds[i].fd, sink, sizeof sink) <= 0) {
                close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
                --i;
            }
        }
        for (auto& p : fds) p.revents = 0;
    }
    for (std::size_t i = 2; i < fds.size(); ++i) close(fds[i].fd);
}

}  // namespace dravok::test
#endif

/*
 * Finds the server's own descriptor for one client by scanning /proc/self/fd, then uses it to wait
 * and to cut the connection. The constructor does the lookup once; Hold polls that descriptor in
 * short steps while watching g_stopping, and Abort shuts it down. A failed lookup leaves -1: Hold
 * then notices only a server stop, and Abort does nothing.
 */
#include "connection.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

namespace dravok::testserver {

std::atomic<bool> g_stopping{false};

namespace {

bool SameEndpoint(const sockaddr_in& a, const std::string& addr, int port) {
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) return false;
    return ntohs(a.sin_port) == port && addr == text;
}

int FindSocket(int local_port, const std::string& remote_addr, int remote_port) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    while (dirent* e = readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0') continue;
        sockaddr_in local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        // getsockname fails for descriptors that are not sockets, such as the one opendir itself
        // uses, so they drop out here.
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != local_port)
            continue;
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
            continue;
        if (SameEndpoint(peer, remote_addr, remote_port)) {
            found = static_cast<int>(fd);
            break;
        }
    }
    closedir(dir);
    return found;
}

}  // namespace

Connection::Connection(int local_port, const std::string& remote_addr, int remote_port)
    : fd_(FindSocket(local_port, remote_addr, remote_port)) {}

bool Connection::Hold(std::chrono::milliseconds d) const {
    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + std::min(d, kMaxHold);
    // Waits on the peer's socket, so that a client that hangs up ends the
    // hold at once; the steps bound how long a server stop waits.
    while (clock::now() < until) {
        if (g_stopping.load()) return false;
        // Rounding up keeps a last fraction of a millisecond from becoming a zero timeout, which
        // would spin.
        const auto step = std::chrono::ceil<std::chrono::milliseconds>(
            std::min<clock::duration>(until - clock::now(), std::chrono::milliseconds(20)));
        pollfd p{fd_, POLLRDHUP, 0};
        // Without a descriptor, poll watches nothing and serves as a plain sleep.
        const int n =
            poll(fd_ >= 0 ? &p : nullptr, fd_ >= 0 ? 1 : 0, static_cast<int>(step.count()));
        if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
    }
    return true;
}

void Connection::Abort() const {
    // shutdown, not close: the descriptor was only looked up, and this class does not own it.
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

}  // namespace dravok::testserver

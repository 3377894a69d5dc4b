// A network of the test's own: run inside a child process (see
// small_disk.h's RunInChild), it moves the process into a new network
// namespace with its loopback up, where packet filter rules reach nothing
// outside. Needs root (or user namespaces), iproute2 and nftables; Linux only.
#pragma once

#ifndef _WIN32
#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace dravok::test {

// Empty when the process now has a network of its own; otherwise why not.
inline std::string EnterOwnNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) {
        return std::string("no network namespace can be made here (unshare: ") +
               std::strerror(errno) + ")";
    }
    if (std::system("ip link set lo up") != 0) return "ip link set lo up failed";
    return {};
}

// From then on every TCP packet to or from port is dropped on arrival, as
// from a peer that vanished without closing its connections: nothing
// answers, nothing is refused. True when nft took the rule.
inline bool DropTcpPort(int port) {
    const std::string p = std::to_string(port);
    const std::string script =
        "nft add table inet vanish && "
        "nft add chain inet vanish in '{ type filter hook input priority 0; }' && "
        "nft add rule inet vanish in tcp dport " +
        p +
        " drop && "
        "nft add rule inet vanish in tcp sport " +
        p + " drop";
    return std::system(script.c_str()) == 0;
}

}  // namespace dravok::test
#endif

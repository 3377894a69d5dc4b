/*
 * Asks the kernel for a receive buffer size and reports whether setsockopt accepted it.
 */
#include <sys/socket.h>

#include "platform/platform.h"

namespace dravok::platform {

bool SetReceiveBuffer(std::uintptr_t socket, int bytes) {
    return setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

}  // namespace dravok::platform

// Limits the library puts on transfers where libcurl's defaults set none.
// They live in one record so that a test can lower the ones no test could
// wait out or fill; nothing else changes them.
#pragma once

#include <climits>
#include <cstddef>

namespace dravok {

struct TransferLimits {
    // Redirects followed by the page fetch, the file fetch, the posts and
    // the downloads' first request.
    long maxRedirects = 30;
    // TCP keep-alive of the transfers that may stay silent for long (posts,
    // file fetches, downloads): the first probe after this much idle time,
    // then one every interval. A peer that vanished without closing is
    // found after the system's count of unanswered probes (9 on Linux, 10
    // on Windows); a live one answers them, however long it computes.
    long keepAliveIdleSeconds = 120;
    long keepAliveIntervalSeconds = 60;
    // The longest body a result buffer can hand back (its length is a
    // 32-bit int); a body that grows past it is cut off there.
    std::size_t resultBytes = INT_MAX;
    // The single stream's limit for its whole transfer, unless the host set
    // its own; and the time below one byte a second after which a range (or
    // a single stream without a limit) fails.
    long singleStreamSeconds = 60;
    long stallSeconds = 60;
};

const TransferLimits& Limits();

// Tests only, while no request runs; null restores the defaults.
void SetLimitsForTesting(const TransferLimits* limits);

}  // namespace dravok

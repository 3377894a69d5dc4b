// Limits the library puts on transfers where libcurl's defaults set none.
// They live in one record so that a test can lower the ones no test could
// wait out or fill; nothing else changes them.
#pragma once

#include <climits>
#include <cstddef>

namespace dravok {

struct TransferLimits {
    // Redirects followed by the page fetch, the file fetch and the posts.
    long maxRedirects = 30;
    // A post whose transfer stays below one byte a second for this long
    // fails with libcurl's time-out: a server may compute for a while
    // before it answers, but not for ever.
    long postLowSpeedSeconds = 300;
    // The longest body a result buffer can hand back (its length is a
    // 32-bit int); a body that grows past it is cut off there.
    std::size_t resultBytes = INT_MAX;
};

const TransferLimits& Limits();

// Tests only, while no request runs; null restores the defaults.
void SetLimitsForTesting(const TransferLimits* limits);

}  // namespace dravok

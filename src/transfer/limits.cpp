/*
 * Holds the process-wide transfer limits in one unlocked global, read by reference and replaced
 * whole.
 */
#include "transfer/limits.h"

namespace dravok {
namespace {

TransferLimits g_limits;

}  // namespace

const TransferLimits& Limits() {
    return g_limits;
}

void SetLimitsForTesting(const TransferLimits* limits) {
    g_limits = limits != nullptr ? *limits : TransferLimits{};
}

}  // namespace dravok

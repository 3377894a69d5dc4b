// The last check before a download reports success: the bytes it wrote are
// still where the host will look for them.
#pragma once

#include <cstdint>

#include "download/task.h"
#include "platform/platform.h"

namespace dravok {

// True when the task's save path still names the file behind `held` and
// that file is `expected` bytes long; otherwise traces which of the two
// failed (the file was deleted or replaced, or cut or grown by someone else).
bool TargetStillHolds(const CURLDownload* task, const platform::File& held, std::int64_t expected);

}  // namespace dravok

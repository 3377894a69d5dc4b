// A run's hold on its target: the claim it takes before it changes the file,
// and the last check before it reports success, that the bytes it wrote are
// still where the host will look for them.
#pragma once

#include <cstdint>

#include "download/task.h"
#include "platform/platform.h"

namespace dravok {

// Takes the task's claim on its regular (or missing) target before the run
// changes anything of it. False, traced and noted, when another run, in this process
// or another, holds the file: the run must then touch nothing. A file
// system without locks gives no claim, and the run goes on without one. A
// claim the run holds already stands.
bool ClaimTarget(CURLDownload* task);

// True when the task's save path still names the file behind `held` and
// that file is `expected` bytes long; otherwise traces which of the two
// failed (the file was deleted or replaced, or cut or grown by someone else)
// and notes it as the run's reason.
bool TargetStillHolds(CURLDownload* task, const platform::File& held, std::int64_t expected);

}  // namespace dravok

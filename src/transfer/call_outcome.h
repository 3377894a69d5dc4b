// The steps of a one-shot call that its outcome record follows (see
// frame/outcome.h): its start, libcurl's result and the answer's status.
#pragma once

#include "frame/curl_headers.h"
#include "transfer/error_detail.h"

namespace dravok {

// Begins the calling thread's record of a one-shot call and checks the
// binding (traced as before). False, with reason NOT_INITIALISED, when
// libcurl is not ready.
bool BeginReadyCall();

// No easy handle could be made (libcurl's memory).
void NoteEasyInitFailed();

// After the call's transfer on handle: libcurl's failure rc (0: none) in
// the words detail holds, and the final HTTP status of the answer.
void NoteCallTransfer(CURL* handle, CURLcode rc, const ErrorDetail& detail);

}  // namespace dravok

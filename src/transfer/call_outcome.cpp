/*
 * Starts an exported call's outcome and records in it how the call's libcurl steps ended.
 */
#include "transfer/call_outcome.h"

#include "frame/binding.h"
#include "frame/outcome.h"

namespace dravok {

bool BeginReadyCall() {
    // Comes before the check, so that a refusal is noted in this call's outcome.
    BeginCall();
    if (curl::CheckCurlBinding() != 0) return true;
    NoteCallFailure(DRAVOK_REASON_NOT_INITIALISED, 0, 0,
                    "the library is not initialised: call CURL_Init first");
    return false;
}

void NoteEasyInitFailed() {
    NoteCallFailure(DRAVOK_REASON_OUT_OF_MEMORY, CURLE_OUT_OF_MEMORY, 0,
                    "libcurl could not make a transfer handle");
}

void NoteCallTransfer(CURL* handle, CURLcode rc, const ErrorDetail& detail) {
    long status = 0;
    // Status 0 stands for no response code, whether unreadable or never received.
    if (curl::EasyGetinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
    if (rc != CURLE_OK) {
        NoteCallFailure(ReasonOfCurlCode(rc), rc, status, CurlFailureText(rc, detail.Text()));
    }
    // Reached after failures too.
    NoteCallStatus(status);
}

}  // namespace dravok

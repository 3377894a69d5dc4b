// CURL_GetWebHeadInfo: the response headers of every block received, in a
// result buffer.
#include "dravok.h"
#include "frame/binding.h"
#include "frame/messages.h"
#include "frame/outcome.h"
#include "frame/redact.h"
#include "frame/trace.h"
#include "transfer/call_outcome.h"
#include "transfer/error_detail.h"
#include "transfer/header_request.h"
#include "transfer/result_buffer.h"

extern "C" DRAVOK_API char* DRAVOK_CALL CURL_GetWebHeadInfo(const char* url, int* length) {
    using namespace dravok;
    if (!BeginReadyCall()) return nullptr;
    // Both strings are declared before handle and so destroyed after it: the handle works with
    // their addresses until its clean-up.
    std::string response;
    std::string headers;
    // Every failure from here on leaves 0, while a call refused by BeginReadyCall leaves the
    // host's length untouched.
    if (length != nullptr) *length = 0;
    TraceLine(msg::kHeadEnter);
    curl::EasyPtr handle(curl::EasyInit());
    if (!handle) {
        NoteEasyInitFailed();
        return nullptr;
    }

    CURL* h = handle.get();
    SetHeaderRequestOptions(h, url, &response, &headers);
    CURLcode rc = CURLE_OK;
    {
        ErrorDetail detail(h);
        rc = PerformWithTimeoutRepeats(h, msg::kHeadRetry);
        NoteCallTransfer(h, rc, detail);
        if (rc != CURLE_OK) {
            const char* codeText = curl::EasyStrerror(rc);
            TraceFormat(msg::kHeadPerformFailed, codeText);
            detail.Trace(codeText);
            return nullptr;
        }
    }
    // Only the traced copy is masked; the host gets the headers whole.
    TraceFormat(msg::kHeadHeaders, RedactHeaders(headers).c_str());
    // A transfer that brought no headers returns null with length 0 and notes no failure; only a
    // failed allocation is noted as one.
    char* buffer = nullptr;
    if (!headers.empty()) {
        buffer = MakeResultBuffer(headers);
        if (buffer == nullptr) {
            NoteCallFailure(DRAVOK_REASON_OUT_OF_MEMORY, 0, 0, "no memory for the result buffer");
            return nullptr;
        }
    }
    // Set only once the buffer exists, so a null result never comes with a nonzero length. A
    // 15-character status line and two CRLF pairs give 19.
    if (length != nullptr) *length = static_cast<int>(headers.size());
    return buffer;
}

/*
 * Runs a prepared transfer and turns its result into a buffer for the host or null. The inner
 * block lends libcurl the error buffer and notes the call's outcome; tracing and releasing the
 * body follow it. The caller's rules decide what an empty body returns and whether failures write
 * a zero length.
 */
#include "transfer/collected_result.h"

#include <algorithm>
#include <climits>

#include "frame/binding.h"
#include "frame/messages.h"
#include "frame/outcome.h"
#include "frame/trace.h"
#include "transfer/call_outcome.h"
#include "transfer/error_detail.h"

namespace dravok {

char* PerformIntoResult(CURL* h, ResultText& text, int* length, ResultRules rules) {
    CURLcode rc = CURLE_OK;
    {
        ErrorDetail detail(h);
        text.handle = h;
        rc = curl::EasyPerform(h);
        text.handle = nullptr;
        if (text.cutOff) {
            // What ended the transfer is the body's size, not libcurl.
            // Compared in 64 bits: LLONG_MAX does not fit a 32-bit size_t.
            const unsigned long long reached =
                std::min<unsigned long long>(text.reached, LLONG_MAX);
            TraceFormat(msg::kResultBufferFailed, static_cast<long long>(reached));
            // The write callback stores the length the body would have had, which tells the causes
            // apart: with a limit of 100, 90 bytes held and a chunk of 20, reached is 110, too
            // large; a failed allocation leaves it at or under 100.
            if (text.reached > text.limit) {
                NoteCallFailure(DRAVOK_REASON_TOO_LARGE, rc, 0,
                                Format("the body passed the library's cap of %llu bytes",
                                       static_cast<unsigned long long>(text.limit)));
            } else {
                NoteCallFailure(DRAVOK_REASON_OUT_OF_MEMORY, rc, 0,
                                "no memory for the body of the answer");
            }
            NoteCallTransfer(h, CURLE_OK, detail);
        } else if (rc != CURLE_OK) {
            const char* codeText = curl::EasyStrerror(rc);
            TraceFormat(msg::kPerformFailed, codeText);
            detail.Trace(codeText);
        }
        if (!text.cutOff) NoteCallTransfer(h, rc, detail);
    }
    if (rc != CURLE_OK || text.cutOff) {
        if (rules.failureZeroesLength && length != nullptr) *length = 0;
        return nullptr;
    }
    // The body as one line, read in place: a copy would double the peak.
    TraceBuiltLine(text.bytes.Text());
    // Read before Release, which resets the size to zero.
    const std::size_t size = text.bytes.Size();
    if (size == 0 && rules.emptyBodyIsNull) {
        if (length != nullptr) *length = 0;
        return nullptr;
    }
    char* buffer = text.bytes.Release();
    if (buffer == nullptr) {
        NoteCallFailure(DRAVOK_REASON_OUT_OF_MEMORY, 0, 0, "no memory for the result buffer");
    }
    // Release refuses sizes above INT_MAX, so the cast keeps the value; without
    // failureZeroesLength a failed release leaves *length untouched.
    if (length != nullptr) {
        if (buffer != nullptr) {
            *length = static_cast<int>(size);
        } else if (rules.failureZeroesLength) {
            *length = 0;
        }
    }
    return buffer;
}

}  // namespace dravok

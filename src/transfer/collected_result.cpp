#include "transfer/collected_result.h"

#include <algorithm>
#include <climits>

#include "frame/binding.h"
#include "frame/messages.h"
#include "frame/trace.h"
#include "transfer/error_detail.h"
#include "transfer/result_buffer.h"

namespace dravok {

char* PerformIntoResult(CURL* h, ResultText& text, int* length, ResultRules rules) {
    CURLcode rc = CURLE_OK;
    {
        ErrorDetail detail(h);
        rc = curl::EasyPerform(h);
        if (text.cutOff) {
            // What ended the transfer is the body's size, not libcurl.
            // Compared in 64 bits: LLONG_MAX does not fit a 32-bit size_t.
            const unsigned long long reached =
                std::min<unsigned long long>(text.reached, LLONG_MAX);
            TraceFormat(msg::kResultBufferFailed, static_cast<long long>(reached));
        } else if (rc != CURLE_OK) {
            const char* codeText = curl::EasyStrerror(rc);
            TraceFormat(msg::kPerformFailed, codeText);
            detail.Trace(codeText);
        }
    }
    if (rc != CURLE_OK || text.cutOff) {
        if (rules.failureZeroesLength && length != nullptr) *length = 0;
        return nullptr;
    }
    const std::string& response = text.bytes;
    TraceLine(response);
    if (response.empty() && rules.emptyBodyIsNull) {
        if (length != nullptr) *length = 0;
        return nullptr;
    }
    char* buffer = MakeResultBuffer(response);
    if (length != nullptr) {
        if (buffer != nullptr) {
            *length = static_cast<int>(response.size());
        } else if (rules.failureZeroesLength) {
            *length = 0;
        }
    }
    return buffer;
}

}  // namespace dravok

#include "transfer/collected_result.h"

#include "frame/binding.h"
#include "frame/messages.h"
#include "frame/trace.h"
#include "transfer/result_buffer.h"

namespace dravok {

char* PerformIntoResult(CURL* h, const std::string& response, int* length, ResultRules rules) {
    CURLcode rc = curl::EasyPerform(h);
    if (rc != CURLE_OK) {
        TraceFormat(msg::kPerformFailed, curl::EasyStrerror(rc));
        if (rules.failureZeroesLength && length != nullptr) *length = 0;
        return nullptr;
    }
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

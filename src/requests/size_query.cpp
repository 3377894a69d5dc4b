// CURL_GetFileSize: the resource's length from the headers of its last
// response.
#include <cmath>
#include <cstdint>

#include "dravok.h"
#include "frame/binding.h"
#include "frame/messages.h"
#include "frame/redact.h"
#include "frame/trace.h"
#include "requests/header_request.h"

extern "C" DRAVOK_API int64_t DRAVOK_CALL CURL_GetFileSize(const char* url) {
    using namespace dravok;
    // Callers are expected to have initialised the library; still, never
    // call through a table that is not bound.
    if (curl::CheckCurlBinding() == 0) return 0;
    double size = 0.0;
    std::string response;
    std::string headers;
    TraceLine(msg::kSizeEnter);
    if (curl::EasyPtr handle{curl::EasyInit()}) {
        CURL* h = handle.get();
        SetHeaderRequestOptions(h, url, &response, &headers);
        CURLcode rc = PerformWithTimeoutRepeats(h, msg::kSizeRetry);
        if (rc != CURLE_OK) {
            TraceFormat(msg::kSizePerformFailed, curl::EasyStrerror(rc));
            size = 0.0;
        } else {
            CURLcode info = curl::EasyGetinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD, &size);
            if (info != CURLE_OK) {
                TraceFormat(msg::kSizeGetinfoFailed, curl::EasyStrerror(info));
                size = 0.0;
            }
            TraceFormat(msg::kSizeHeaders, RedactHeaders(headers).c_str());
        }
    }
    TraceFormat(msg::kSizeExit, size);
    // Truncation toward zero; a value beyond the 64-bit range is no size.
    if (!std::isfinite(size) || std::fabs(size) >= 9.2e18) return 0;
    return static_cast<int64_t>(size);
}

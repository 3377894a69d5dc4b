/*
 * Asks for a resource's headers and reduces the exchange to a length, a status and either the
 * header text or libcurl's failure. The length stays a double for libcurl and the exit trace line,
 * and becomes an integer only at the end. A missing handle and a failed transfer reach that same
 * conversion, with a size of 0.
 */
#include "transfer/content_length.h"

#include <cmath>
#include <string>
#include <utility>

#include "frame/binding.h"
#include "frame/messages.h"
#include "frame/outcome.h"
#include "frame/redact.h"
#include "frame/trace.h"
#include "transfer/error_detail.h"
#include "transfer/header_request.h"

namespace dravok {

ContentLength QueryContentLength(const char* url, curl_slist* requestHeaders) {
    ContentLength result;
    double size = 0.0;
    std::string response;
    std::string headers;
    TraceLine(msg::kSizeEnter);
    if (curl::EasyPtr handle{curl::EasyInit()}) {
        CURL* h = handle.get();
        SetHeaderRequestOptions(h, url, &response, &headers);
        if (requestHeaders != nullptr) curl::EasySetopt(h, CURLOPT_HTTPHEADER, requestHeaders);
        ErrorDetail detail(h);
        CURLcode rc = PerformWithTimeoutRepeats(h, msg::kSizeRetry);
        if (rc != CURLE_OK) {
            const char* codeText = curl::EasyStrerror(rc);
            TraceFormat(msg::kSizePerformFailed, codeText);
            detail.Trace(codeText);
            size = 0.0;
            result.curlCode = rc;
            result.failureText = CurlFailureText(rc, detail.Text());
            // A failed transfer may still have received a status, for example when it timed out
            // after the headers.
            if (curl::EasyGetinfo(h, CURLINFO_RESPONSE_CODE, &result.status) != CURLE_OK) {
                result.status = 0;
            }
        } else {
            CURLcode info = curl::EasyGetinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD, &size);
            if (info != CURLE_OK) {
                TraceFormat(msg::kSizeGetinfoFailed, curl::EasyStrerror(info));
                size = 0.0;
            }
            if (curl::EasyGetinfo(h, CURLINFO_RESPONSE_CODE, &result.status) != CURLE_OK) {
                result.status = 0;
            }
            // Only the trace gets the redacted text; the caller receives the lines as they came,
            // so the move comes last.
            TraceFormat(msg::kSizeHeaders, RedactHeaders(headers).c_str());
            result.headers = std::move(headers);
        }
    } else {
        result.curlCode = CURLE_OUT_OF_MEMORY;
        result.failureText = "libcurl could not make a transfer handle";
    }
    TraceFormat(msg::kSizeExit, size);
    // Truncation toward zero; a value beyond the 64-bit range is no size.
    if (std::isfinite(size) && std::fabs(size) < 9.2e18) {
        result.length = static_cast<std::int64_t>(size);
    }
    return result;
}

}  // namespace dravok

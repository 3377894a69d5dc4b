#include "transfer/header_request.h"

#include "frame/binding.h"
#include "frame/trace.h"
#include "transfer/options.h"
#include "transfer/sinks.h"

namespace dravok {

void SetHeaderRequestOptions(CURL* h, const char* url, std::string* response,
                             std::string* headers) {
    curl::EasySetopt(h, CURLOPT_URL, url);
    curl::EasySetopt(h, CURLOPT_CUSTOMREQUEST, "GET");
    curl::EasySetopt(h, CURLOPT_NOBODY, 1L);
    curl::EasySetopt(h, CURLOPT_HEADER, 1L);
    SetTransport(h, RequestKind::kHeaderQuery);
    // A GET that reads no body leaves the server's body unread on the
    // connection, where the next request would take it for its answer.
    curl::EasySetopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl::EasySetopt(h, CURLOPT_WRITEFUNCTION, &WriteToString);
    curl::EasySetopt(h, CURLOPT_WRITEDATA, response);
    curl::EasySetopt(h, CURLOPT_HEADERFUNCTION, &WriteToString);
    curl::EasySetopt(h, CURLOPT_HEADERDATA, headers);
}

CURLcode PerformWithTimeoutRepeats(CURL* handle, const char* retryLine) {
    CURLcode rc = curl::EasyPerform(handle);
    for (int repeat = 1; rc == CURLE_OPERATION_TIMEDOUT && repeat <= 4; ++repeat) {
        TraceFormat(retryLine, repeat);
        rc = curl::EasyPerform(handle);
    }
    return rc;
}

}  // namespace dravok

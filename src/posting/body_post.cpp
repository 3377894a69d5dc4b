// CURL_PostData and CURL_PostDataWithHeader: a text body posted as JSON,
// the response body in a result buffer. They differ only in the header list.
#include <string>

#include "dravok.h"
#include "frame/binding.h"
#include "frame/messages.h"
#include "frame/outcome.h"
#include "frame/text.h"
#include "frame/trace.h"
#include "posting/post_options.h"
#include "transfer/call_outcome.h"
#include "transfer/collected_result.h"
#include "transfer/limits.h"

namespace dravok {
namespace {

constexpr char kJsonContentType[] = "Content-Type:application/json;charset=UTF-8";

char* PostBody(const char* url, const char* extraHeader, const char* body, int* length) {
    if (!BeginReadyCall()) return nullptr;
    ResultText response(Limits().resultBytes);
    // libcurl reads the header list and the body until the transfer ends:
    // declared before the handle, they are released only after its clean-up.
    curl::SlistPtr headers;
    std::string utf8Body;
    curl::EasyPtr handle(curl::EasyInit());
    if (!handle) {
        NoteEasyInitFailed();
        return nullptr;
    }

    CURL* h = handle.get();
    SetPostOptions(h, url, &response);

    headers.reset(curl::SlistAppend(nullptr, kJsonContentType));
    if (headers && extraHeader != nullptr) {
        if (curl::SlistAppend(headers.get(), extraHeader) == nullptr) headers.reset();
    }
    if (!headers) {
        // Sending without the declared content type would be another request.
        TraceLine(msg::kHeaderListFailed);
        NoteCallFailure(DRAVOK_REASON_OUT_OF_MEMORY, 0, 0, "no memory for the header list");
        return nullptr;
    }
    curl::EasySetopt(h, CURLOPT_HTTPHEADER, headers.get());
    utf8Body = AnsiToUtf8(body);
    curl::EasySetopt(h, CURLOPT_POSTFIELDS, utf8Body.c_str());
    return PerformIntoResult(h, response, length, {.failureZeroesLength = true});
}

}  // namespace
}  // namespace dravok

extern "C" DRAVOK_API char* DRAVOK_CALL CURL_PostData(const char* url, const char* body,
                                                      int* length) {
    return dravok::PostBody(url, nullptr, body, length);
}

extern "C" DRAVOK_API char* DRAVOK_CALL CURL_PostDataWithHeader(const char* url, const char* header,
                                                                const char* body, int* length) {
    return dravok::PostBody(url, header, body, length);
}

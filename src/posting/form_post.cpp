// CURL_Post: a multipart form (or, without one, a plain GET) whose response
// body comes back in a result buffer.
#include <string>

#include "dravok.h"
#include "frame/binding.h"
#include "frame/messages.h"
#include "frame/outcome.h"
#include "frame/trace.h"
#include "posting/form.h"
#include "posting/post_options.h"
#include "transfer/call_outcome.h"
#include "transfer/collected_result.h"
#include "transfer/limits.h"

extern "C" DRAVOK_API char* DRAVOK_CALL CURL_Post(const char* url, CURLPostForm* form,
                                                  int* length) {
    using namespace dravok;
    if (!BeginReadyCall()) return nullptr;
    ResultText response(Limits().resultBytes);
    curl::EasyPtr handle(curl::EasyInit());
    if (!handle) {
        NoteEasyInitFailed();
        return nullptr;
    }

    CURL* h = handle.get();
    SetPostOptions(h, url, &response);
    if (form != nullptr) {
        CURLcode set = curl::EasySetopt(h, CURLOPT_HTTPPOST, form->first);
        if (set != CURLE_OK) TraceFormat(msg::kSetFormFailed, curl::EasyStrerror(set));
    }
    // After a failure the host's length stays as it was.
    return PerformIntoResult(h, response, length, {});
}

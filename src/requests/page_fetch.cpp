// CURL_GetWebContent: one GET whose body comes back in a result buffer.
#include "dravok.h"
#include "frame/binding.h"
#include "transfer/call_outcome.h"
#include "transfer/collected_result.h"
#include "transfer/limits.h"
#include "transfer/options.h"
#include "transfer/sinks.h"

namespace {

constexpr char kPageUserAgent[] =
    "Mozilla/5.0 (X11; U; Linux i686; en-US; rv:1.9.1a2pre) Gecko/2008073000 "
    "Shredder/3.0a2pre ThunderBrowse/3.2.1.8";

}  // namespace

extern "C" DRAVOK_API char* DRAVOK_CALL CURL_GetWebContent(const char* url, int* length) {
    using namespace dravok;
    if (!BeginReadyCall()) return nullptr;
    // Comes after the readiness check, so a refused call leaves the host's length as it was.
    if (length != nullptr) *length = 0;
    // Declared before handle so that it outlives it: the handle keeps the address of response as
    // its write target.
    ResultText response(Limits().resultBytes);
    curl::EasyPtr handle(curl::EasyInit());
    if (!handle) {
        NoteEasyInitFailed();
        return nullptr;
    }

    CURL* h = handle.get();
    curl::EasySetopt(h, CURLOPT_URL, url);
    curl::EasySetopt(h, CURLOPT_WRITEFUNCTION, &WriteToResult);
    curl::EasySetopt(h, CURLOPT_WRITEDATA, &response);
    SetTransport(h, RequestKind::kPage);
    // Set after SetTransport, so this agent holds whatever that call may have chosen.
    curl::EasySetopt(h, CURLOPT_USERAGENT, kPageUserAgent);
    // Asks for null on an empty body too, so a null result alone does not tell the host that the
    // fetch failed.
    return PerformIntoResult(h, response, length,
                             {.emptyBodyIsNull = true, .failureZeroesLength = true});
}

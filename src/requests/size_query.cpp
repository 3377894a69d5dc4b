// CURL_GetFileSize: the resource's length from the headers of its last
// response.
#include <cstdint>

#include "dravok.h"
#include "frame/binding.h"
#include "frame/outcome.h"
#include "transfer/call_outcome.h"
#include "transfer/content_length.h"

extern "C" DRAVOK_API int64_t DRAVOK_CALL CURL_GetFileSize(const char* url) {
    using namespace dravok;
    // Callers are expected to have initialised the library; still, never
    // call through a table that is not bound.
    if (!BeginReadyCall()) return 0;
    const ContentLength answer = QueryContentLength(url);
    if (answer.curlCode != 0) {
        NoteCallFailure(ReasonOfCurlCode(answer.curlCode), answer.curlCode, answer.status,
                        answer.failureText);
    }
    NoteCallStatus(answer.status);
    return answer.length;
}

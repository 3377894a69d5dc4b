// CURL_GetFileSize: the resource's length from the headers of its last
// response.
#include <cstdint>

#include "dravok.h"
#include "frame/binding.h"
#include "transfer/content_length.h"

extern "C" DRAVOK_API int64_t DRAVOK_CALL CURL_GetFileSize(const char* url) {
    using namespace dravok;
    // Callers are expected to have initialised the library; still, never
    // call through a table that is not bound.
    if (curl::CheckCurlBinding() == 0) return 0;
    return QueryContentLength(url).length;
}

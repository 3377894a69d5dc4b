/*
 * Gives a handle the settings the posts start from; the caller adds its form or body before
 * performing and keeps response alive throughout.
 */
#include "posting/post_options.h"

#include "frame/binding.h"
#include "transfer/options.h"
#include "transfer/sinks.h"

namespace dravok {

void SetPostOptions(CURL* h, const char* url, ResultText* response) {
    curl::EasySetopt(h, CURLOPT_URL, url);
    curl::EasySetopt(h, CURLOPT_HEADER, 0L);
    curl::EasySetopt(h, CURLOPT_WRITEFUNCTION, &WriteToResult);
    curl::EasySetopt(h, CURLOPT_WRITEDATA, response);
    SetTransport(h, RequestKind::kPost);
}

}  // namespace dravok

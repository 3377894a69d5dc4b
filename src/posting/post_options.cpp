#include "posting/post_options.h"

#include "frame/binding.h"
#include "transfer/options.h"
#include "transfer/sinks.h"

namespace dravok {

void SetPostOptions(CURL* h, const char* url, std::string* response) {
    curl::EasySetopt(h, CURLOPT_URL, url);
    curl::EasySetopt(h, CURLOPT_HEADER, 0L);
    curl::EasySetopt(h, CURLOPT_WRITEFUNCTION, &WriteToString);
    curl::EasySetopt(h, CURLOPT_WRITEDATA, response);
    SetVerification(h);
    curl::EasySetopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
    curl::EasySetopt(h, CURLOPT_FOLLOWLOCATION, 1L);
}

}  // namespace dravok

#include "posting/post_options.h"

#include "frame/binding.h"
#include "transfer/limits.h"
#include "transfer/options.h"
#include "transfer/sinks.h"

namespace dravok {

void SetPostOptions(CURL* h, const char* url, ResultText* response) {
    curl::EasySetopt(h, CURLOPT_URL, url);
    curl::EasySetopt(h, CURLOPT_HEADER, 0L);
    curl::EasySetopt(h, CURLOPT_WRITEFUNCTION, &WriteToResult);
    curl::EasySetopt(h, CURLOPT_WRITEDATA, response);
    SetVerification(h);
    curl::EasySetopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
    FollowRedirects(h);
    // Below one byte a second for the whole span: the server has gone silent.
    curl::EasySetopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl::EasySetopt(h, CURLOPT_LOW_SPEED_TIME, Limits().postLowSpeedSeconds);
}

}  // namespace dravok

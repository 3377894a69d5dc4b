#include "transfer/options.h"

#include "frame/binding.h"
#include "transfer/limits.h"

namespace dravok {

void SetVerification(CURL* handle) {
    curl::EasySetopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl::EasySetopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
}

void FollowRedirects(CURL* handle) {
    curl::EasySetopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl::EasySetopt(handle, CURLOPT_MAXREDIRS, Limits().maxRedirects);
}

void SetStreamLimits(CURL* handle, long totalSeconds) {
    curl::EasySetopt(handle, CURLOPT_TIMEOUT, totalSeconds);
    curl::EasySetopt(handle, CURLOPT_CONNECTTIMEOUT_MS, 0L);
    curl::EasySetopt(handle, CURLOPT_POST, 0L);
    curl::EasySetopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
    curl::EasySetopt(handle, CURLOPT_TCP_KEEPIDLE, 120L);
    curl::EasySetopt(handle, CURLOPT_TCP_KEEPINTVL, 60L);
}

}  // namespace dravok

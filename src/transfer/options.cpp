#include "transfer/options.h"

#include "frame/binding.h"
#include "transfer/limits.h"

namespace dravok {
namespace {

// How one kind of request travels.
struct Transport {
    long connectSeconds;  // 0: libcurl's default connection limit
    long totalSeconds;    // 0: no limit on the whole transfer
    long maxRedirects;    // 0: Limits().maxRedirects
    bool keepAlive;       // TCP keep-alive probes, at Limits()'s times
    long stallSeconds;    // below one byte a second for this long fails; 0: never
    bool get;             // a GET, whatever the handle did before
};

Transport TransportOf(RequestKind kind) {
    switch (kind) {
        case RequestKind::kPage:
            return {10, 60, 0, false, 0, false};
        case RequestKind::kFile:
            return {0, 60, 0, true, 0, true};
        case RequestKind::kHeaderQuery:
            return {5, 5, 5, false, 0, false};
        case RequestKind::kPost:
            // A post lasts as long as the server keeps it going; only a
            // peer that no longer answers the probes ends it.
            return {10, 0, 0, true, 0, false};
        case RequestKind::kProbe:
            return {5, 5, 0, false, 0, false};
        case RequestKind::kSegment:
            // Nothing else would end a range whose server stalls.
            return {0, 0, 5, true, Limits().stallSeconds, true};
        case RequestKind::kSingleStream:
            return {0, Limits().singleStreamSeconds, 5, true, 0, true};
    }
    return {10, 60, 0, false, 0, false};
}

// libcurl 7.85 and later take the names; an older one answers the named
// options as unknown and takes the bit masks (deprecated since 7.85).
void AllowHttpOnly(CURL* h) {
    constexpr char kNames[] = "http,https";
    constexpr long kMask = CURLPROTO_HTTP | CURLPROTO_HTTPS;
    if (curl::EasySetopt(h, CURLOPT_PROTOCOLS_STR, kNames) != CURLE_OK) {
        curl::EasySetopt(h, CURLOPT_PROTOCOLS, kMask);
    }
    if (curl::EasySetopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kNames) != CURLE_OK) {
        curl::EasySetopt(h, CURLOPT_REDIR_PROTOCOLS, kMask);
    }
}

}  // namespace

void SetTransport(CURL* h, RequestKind kind) {
    const Transport t = TransportOf(kind);
    const TransferLimits& limits = Limits();
    AllowHttpOnly(h);
    curl::EasySetopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl::EasySetopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl::EasySetopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl::EasySetopt(h, CURLOPT_MAXREDIRS,
                     t.maxRedirects != 0 ? t.maxRedirects : limits.maxRedirects);
    if (t.connectSeconds != 0) {
        curl::EasySetopt(h, CURLOPT_CONNECTTIMEOUT, t.connectSeconds);
    } else {
        curl::EasySetopt(h, CURLOPT_CONNECTTIMEOUT_MS, 0L);
    }
    curl::EasySetopt(h, CURLOPT_TIMEOUT, t.totalSeconds);
    if (t.get) curl::EasySetopt(h, CURLOPT_POST, 0L);
    if (t.keepAlive) {
        curl::EasySetopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
        curl::EasySetopt(h, CURLOPT_TCP_KEEPIDLE, limits.keepAliveIdleSeconds);
        curl::EasySetopt(h, CURLOPT_TCP_KEEPINTVL, limits.keepAliveIntervalSeconds);
    }
    if (t.stallSeconds != 0) {
        curl::EasySetopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl::EasySetopt(h, CURLOPT_LOW_SPEED_TIME, t.stallSeconds);
    }
    // Every request takes and leaves its connection in the library's shared
    // ones: one call after another to a server costs one connection.
    curl::ShareConnections(h);
}

}  // namespace dravok

// The transport options of every request the library makes: one row per
// kind of request, applied by one function, so that what the kinds share
// (the protocols, verification) cannot be left out of one of them.
#pragma once

#include "frame/curl_headers.h"

namespace dravok {

enum class RequestKind {
    kPage,          // CURL_GetWebContent
    kFile,          // CURL_GetWebFile(W)
    kHeaderQuery,   // the size query and CURL_GetWebHeadInfo
    kPost,          // CURL_Post, CURL_PostData(WithHeader)
    kProbe,         // a download's first request
    kSegment,       // one range of a segmented download
    kSingleStream,  // CURLDownload_Download
};

// Sets on handle the transport options of its kind of request:
// - HTTP and HTTPS only, for the first request and for redirects: a host
//   hands this library addresses from users and servers, and another
//   scheme (file://, ftp://, ...) would read local files or speak other
//   protocols;
// - certificate and host-name verification;
// - redirects followed, a bounded number of them (libcurl 7.88 sets no
//   limit of its own);
// - the kind's time limits, and TCP keep-alive probes where a transfer may
//   rightly stay silent for long, so that a vanished peer is noticed;
// - the library's shared connections (a connection left by one request
//   serves the next to that server).
void SetTransport(CURL* handle, RequestKind kind);

}  // namespace dravok

// Option groups that several kinds of request set alike.
#pragma once

#include "frame/curl_headers.h"

namespace dravok {

// Certificate and host-name verification, set explicitly on every request.
void SetVerification(CURL* handle);

// Redirects followed, at most Limits().maxRedirects of them: libcurl 7.88
// sets no limit of its own, and a server that redirects to itself would
// keep the request going for ever.
void FollowRedirects(CURL* handle);

// The limits of a transfer that streams a resource (file fetch, downloads):
// totalSeconds for the whole transfer (0: none), libcurl's default
// connection limit, a GET, and TCP keep-alive probes after 120 s idle, every
// 60 s, so that a silent peer is noticed.
void SetStreamLimits(CURL* handle, long totalSeconds);

}  // namespace dravok

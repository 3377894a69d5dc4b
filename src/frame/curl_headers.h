// libcurl's declarations give the types and constants only; the library is
// never linked. Some calls we make are marked deprecated in libcurl 7.88.
#pragma once

#ifndef CURL_DISABLE_DEPRECATION
#define CURL_DISABLE_DEPRECATION
#endif
#ifndef CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_TYPECHECK
#endif
#include <curl/curl.h>

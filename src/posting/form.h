// The form handle the host holds between the form calls: the two ends of
// libcurl's list of parts, which curl_formadd moves as parts are appended.
#pragma once

#include "frame/curl_headers.h"

struct CURLPostForm {
    curl_httppost* first;  // what a post hands to libcurl; null while empty
    curl_httppost* last;
};

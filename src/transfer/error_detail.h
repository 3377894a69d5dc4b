// libcurl's own account of why a transfer failed (its error buffer), which
// often names the cause where the text for the code stays general: "self-
// signed certificate" beside "SSL peer certificate or SSH remote key was not
// OK".
#pragma once

#include <string>

#include "frame/curl_headers.h"

namespace dravok {

// Lends libcurl an error buffer for the transfers on one handle, until
// Detach or the end of the object; declare it after the handle's owner (or
// detach it first), so that the buffer is taken back before the handle is
// cleaned up.
class ErrorDetail {
  public:
    explicit ErrorDetail(CURL* handle);
    ~ErrorDetail();
    ErrorDetail(const ErrorDetail&) = delete;
    ErrorDetail& operator=(const ErrorDetail&) = delete;

    // Right after a failure line: one line with libcurl's text for the last
    // failure, when it left one that says more than codeText.
    void Trace(const char* codeText) const;

    // What libcurl left in the buffer (line ends dropped); empty when nothing.
    std::string Text() const;

    // Takes the buffer back from libcurl; later calls do nothing.
    void Detach();

  private:
    CURL* handle_;
    char text_[CURL_ERROR_SIZE] = {};
};

}  // namespace dravok

#include "transfer/error_detail.h"

#include <algorithm>
#include <string>

#include "frame/binding.h"
#include "frame/messages.h"
#include "frame/redact.h"
#include "frame/trace.h"

namespace dravok {

ErrorDetail::ErrorDetail(CURL* handle) : handle_(handle) {
    curl::EasySetopt(handle_, CURLOPT_ERRORBUFFER, static_cast<char*>(text_));
}

ErrorDetail::~ErrorDetail() {
    Detach();
}

void ErrorDetail::Detach() {
    if (handle_ == nullptr) return;
    curl::EasySetopt(handle_, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    handle_ = nullptr;
}

std::string ErrorDetail::Text() const {
    // libcurl writes at most CURL_ERROR_SIZE bytes, its zero included; the
    // bound keeps a read inside the buffer whatever it left.
    std::string detail(text_, std::find(text_, text_ + sizeof text_, '\0'));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    return detail;
}

void ErrorDetail::Trace(const char* codeText) const {
    const std::string detail = Text();
    if (detail.empty() || (codeText != nullptr && detail == codeText)) return;
    // The text can quote the address it failed on.
    TraceFormat(msg::kErrorDetail, RedactUrls(detail).c_str());
}

}  // namespace dravok

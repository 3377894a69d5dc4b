// GetRedirectUrl: the header-only request that begins every download of a
// task, learning the address, the size and whether ranges are mentioned.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "download/task.h"
#include "frame/binding.h"
#include "frame/messages.h"
#include "frame/redact.h"
#include "frame/trace.h"
#include "transfer/options.h"
#include "transfer/sinks.h"

namespace dravok {
namespace {

constexpr char kAcceptLine[] = "Accept: */*";
constexpr char kProbeUserAgent[] =
    "User-Agent:Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/63.0.3239.132 Safari/537.36";

// Header bytes are lower-cased as ASCII: the word searched for is ASCII, and
// no byte of a multi-byte character may turn into one of its letters.
bool MentionsRanges(std::string headers) {
    std::transform(headers.begin(), headers.end(), headers.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    std::size_t at = headers.find("accept-ranges");
    return at != std::string::npos && at > 0;
}

}  // namespace

std::string GetRedirectUrl(CURLDownload* task, const std::string& url) {
    TraceLine(msg::kProbeEnter);
    std::string result = url;
    std::string headers;

    curl_slist* list = curl::SlistAppend(nullptr, kAcceptLine);
    if (list != nullptr) {
        curl_slist* grown = curl::SlistAppend(list, kProbeUserAgent);
        if (grown != nullptr) list = grown;
    }
    curl::SlistPtr headerList(list);

    if (curl::EasyPtr handle{curl::EasyInit()}) {
        CURL* h = handle.get();
        curl::EasySetopt(h, CURLOPT_URL, url.c_str());
        SetVerification(h);
        curl::EasySetopt(h, CURLOPT_HEADERFUNCTION, &WriteToString);
        curl::EasySetopt(h, CURLOPT_HEADERDATA, &headers);
        curl::EasySetopt(h, CURLOPT_HTTPHEADER, headerList.get());
        curl::EasySetopt(h, CURLOPT_FOLLOWLOCATION, 3L);
        curl::EasySetopt(h, CURLOPT_TIMEOUT, 5L);
        curl::EasySetopt(h, CURLOPT_CONNECTTIMEOUT, 5L);
        curl::EasySetopt(h, CURLOPT_HEADER, 1L);
        curl::EasySetopt(h, CURLOPT_NOBODY, 1L);
        curl::EasySetopt(h, CURLOPT_WRITEFUNCTION, &WriteToString);
        curl::EasySetopt(h, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));

        CURLcode rc = curl::EasyPerform(h);
        TraceLine(RedactHeaders(headers));
        if (MentionsRanges(headers)) task->rangesAccepted.store(true);

        if (rc == CURLE_OK) {
            long code = 0;
            if (curl::EasyGetinfo(h, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) code = 0;
            TraceFormat(msg::kProbeResponseCode, static_cast<int>(code));
            if (code == 301 || code == 302) {
                char* target = nullptr;
                CURLcode info = curl::EasyGetinfo(h, CURLINFO_REDIRECT_URL, &target);
                if (info != CURLE_OK) {
                    TraceFormat(msg::kProbeRedirectInfoFailed, curl::EasyStrerror(info));
                    target = nullptr;
                }
                result = target != nullptr ? target : "";
                TraceFormat(msg::kProbeRedirectTarget, RedactUrls(result).c_str());
            }
            double length = 0.0;
            CURLcode info = curl::EasyGetinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD, &length);
            if (info != CURLE_OK) {
                TraceFormat(msg::kProbeLengthInfoFailed, curl::EasyStrerror(info));
                length = 0.0;
            }
            TraceFormat(msg::kProbeLength, length);
            // A value beyond the 64-bit range is no size at all.
            if (std::isfinite(length) && length > 0.0 && length < 9.2e18) {
                task->totalSize.store(static_cast<std::int64_t>(length));
            }
        } else if (rc != CURLE_WRITE_ERROR) {
            TraceFormat(msg::kProbePerformFailed, static_cast<int>(rc), curl::EasyStrerror(rc));
        }
    }

    if (result.empty()) result = url;
    TraceLine(msg::kProbeExit);
    return result;
}

}  // namespace dravok

// GetRedirectUrl: the header-only request that begins every download of a
// task, learning the address, the size, whether ranges are mentioned, and
// the validators of the resource.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "download/header_text.h"
#include "download/prepare.h"
#include "download/request_headers.h"
#include "frame/binding.h"
#include "frame/messages.h"
#include "frame/redact.h"
#include "frame/trace.h"
#include "transfer/error_detail.h"
#include "transfer/options.h"
#include "transfer/sinks.h"

namespace dravok {
namespace {

constexpr char kAcceptLine[] = "Accept: */*";
constexpr char kProbeUserAgent[] =
    "User-Agent:Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/63.0.3239.132 Safari/537.36";
constexpr long kMovedPermanently = 301;
constexpr long kFound = 302;

// Header bytes lower-cased as ASCII (see header_text.h).
std::string LowerCopy(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), LowerAscii);
    return out;
}

// Ends the request once a stop is asked for: libcurl calls it about once a
// second even while nothing arrives.
int ProbeProgress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* flag = static_cast<const std::atomic<bool>*>(stop);
    return flag != nullptr && flag->load() ? 1 : 0;
}

}  // namespace

// The word anywhere in the headers, in any case, but not at their very
// start; a header line "Accept-Ranges: none" says there is no range support
// (RFC 9110) and does not count.
bool MentionsRanges(const std::string& headers) {
    constexpr std::string_view kWord = "accept-ranges";
    bool mentioned = false;
    FindLine(headers, [&](std::string_view line, std::size_t lineStart) {
        std::string_view value;
        if (HeaderValue(line, kWord, &value) && EqualsNoCase(value, "none")) return false;
        const std::size_t at = LowerCopy(line).find(kWord);
        if (at == std::string::npos) return false;
        mentioned = lineStart + at > 0;
        return true;
    });
    return mentioned;
}

bool AppendProbeHeaders(curl::SlistPtr* list, const CURLDownload* task,
                        const std::string& address) {
    // A host's own Accept or User-Agent line stands instead of the probe's.
    const bool ownAccept = task != nullptr && TaskHasHeader(task, "accept");
    const bool ownAgent = task != nullptr && TaskHasHeader(task, "user-agent");
    for (const char* line :
         {ownAccept ? nullptr : kAcceptLine, ownAgent ? nullptr : kProbeUserAgent}) {
        if (line == nullptr) continue;
        if (curl_slist* grown = curl::SlistAppend(list->get(), line)) {
            list->release();
            list->reset(grown);
        }
    }
    return task == nullptr || AppendTaskHeaders(list, task, address);
}

ProbeResult GetRedirectUrl(const std::string& url, const std::atomic<bool>* stop,
                           const CURLDownload* task) {
    TraceLine(msg::kProbeEnter);
    ProbeResult result;
    result.address = url;
    std::string headers;

    curl::SlistPtr headerList;
    if (!AppendProbeHeaders(&headerList, task, url)) {
        // Without the host's lines the request would not be the host's.
        result.address = url;
        TraceLine(msg::kProbeExit);
        return result;
    }

    if (curl::KeptEasyPtr handle{curl::TakeHandle()}) {
        CURL* h = handle.get();
        curl::EasySetopt(h, CURLOPT_URL, url.c_str());
        SetTransport(h, RequestKind::kProbe);
        curl::EasySetopt(h, CURLOPT_HEADERFUNCTION, &WriteToString);
        curl::EasySetopt(h, CURLOPT_HEADERDATA, &headers);
        curl::EasySetopt(h, CURLOPT_HTTPHEADER, headerList.get());
        curl::EasySetopt(h, CURLOPT_HEADER, 1L);
        curl::EasySetopt(h, CURLOPT_NOBODY, 1L);
        curl::EasySetopt(h, CURLOPT_WRITEFUNCTION, &WriteToString);
        curl::EasySetopt(h, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
        if (task != nullptr) LimitReceiveBuffer(h, task->pace);
        if (stop != nullptr) {
            curl::EasySetopt(h, CURLOPT_NOPROGRESS, 0L);
            curl::EasySetopt(h, CURLOPT_XFERINFOFUNCTION, &ProbeProgress);
            curl::EasySetopt(h, CURLOPT_XFERINFODATA,
                             const_cast<void*>(static_cast<const void*>(stop)));
        }

        ErrorDetail detail(h);
        CURLcode rc = curl::EasyPerform(h);
        if (TraceWanted()) TraceLine(RedactHeaders(headers));
        result.rangesAccepted = MentionsRanges(headers);

        if (rc == CURLE_OK) {
            long code = 0;
            if (curl::EasyGetinfo(h, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) code = 0;
            result.httpStatus = code;
            TraceFormat(msg::kProbeResponseCode, static_cast<int>(code));
            if (code == kMovedPermanently || code == kFound) {
                char* target = nullptr;
                CURLcode info = curl::EasyGetinfo(h, CURLINFO_REDIRECT_URL, &target);
                if (info != CURLE_OK) {
                    TraceFormat(msg::kProbeRedirectInfoFailed, curl::EasyStrerror(info));
                    target = nullptr;
                }
                result.address = target != nullptr ? target : "";
                TraceFormat(msg::kProbeRedirectTarget, RedactUrls(result.address).c_str());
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
                result.size = static_cast<std::int64_t>(length);
            }
            LastValidators(headers, &result.etag, &result.lastModified);
        } else if (rc != CURLE_WRITE_ERROR && rc != CURLE_ABORTED_BY_CALLBACK) {
            // A stop (the progress callback) ends the probe as quietly as a
            // write error does.
            TraceFormat(msg::kProbePerformFailed, static_cast<int>(rc), curl::EasyStrerror(rc));
            detail.Trace(curl::EasyStrerror(rc));
        }
        // An error page's length and headers are not the resource's.
        if (result.httpStatus >= kFirstErrorStatus) {
            result.size = 0;
            result.rangesAccepted = false;
            result.etag.clear();
            result.lastModified.clear();
        }
    }

    if (result.address.empty()) result.address = url;
    // Every block as received (one per redirect followed), when the last
    // is the resource's: an error page's headers are not.
    if (result.httpStatus >= 200 && result.httpStatus < 300) result.headers = std::move(headers);
    TraceLine(msg::kProbeExit);
    return result;
}

}  // namespace dravok

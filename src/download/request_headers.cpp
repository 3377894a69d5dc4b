#include "download/request_headers.h"

#include <new>

#include "download/header_text.h"
#include "frame/messages.h"
#include "frame/redact.h"
#include "frame/text.h"
#include "frame/trace.h"

namespace dravok {
namespace {

// RFC 9110 token characters.
bool TokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    for (char t : std::string_view("!#$%&'*+-.^_`|~")) {
        if (c == t) return true;
    }
    return false;
}

// Names the library sets itself on some request: a host's line would break
// the ranges (Range, If-Range) or the connection (Host, Content-Length).
bool OwnedByLibrary(std::string_view name) {
    for (std::string_view owned : {"range", "if-range", "host", "content-length"}) {
        if (EqualsNoCase(name, owned)) return true;
    }
    return false;
}

// Whether the line names one of the credentials that belong to the URL's host.
// Proxy-Authorization is not one of them, and libcurl 7.88 keeps a host's line
// of it on a redirect to another host too (it drops only Authorization and
// Cookie; seen against the test server): through an http:// proxy both hosts'
// requests go to that same proxy, whose credential it is, so it stays. Without
// a proxy it reaches the other host's server as it reached the first one's, and
// over an https:// proxy too, since libcurl sends the task's lines inside the
// tunnel (CURLHEADER_SEPARATE), never in the CONNECT.
bool HostsCredential(std::string_view line) {
    std::string_view value;
    return HeaderValue(line, "authorization", &value) || HeaderValue(line, "cookie", &value);
}

}  // namespace

std::string OriginOf(std::string_view url) {
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) return {};
    std::string scheme(url.substr(0, schemeEnd));
    for (char& c : scheme) c = LowerAscii(c);
    std::string_view rest = url.substr(schemeEnd + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    const std::size_t at = rest.rfind('@');
    if (at != std::string_view::npos) rest.remove_prefix(at + 1);
    std::string host(rest);
    for (char& c : host) c = LowerAscii(c);
    // A port after the host (an IPv6 address ends with ']').
    const std::size_t colon = host.rfind(':');
    const bool hasPort = colon != std::string::npos && host.find(']', colon) == std::string::npos;
    if (!hasPort) host += scheme == "https" ? ":443" : ":80";
    return scheme + "://" + host;
}

bool AddTaskHeader(CURLDownload* task, const char* line) {
    const std::string text = AnsiToUtf8(line);
    const std::size_t colon = text.find(':');
    bool wellFormed = colon != std::string::npos && colon > 0;
    for (std::size_t i = 0; wellFormed && i < colon; ++i) wellFormed = TokenChar(text[i]);
    for (std::size_t i = colon + 1; wellFormed && i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        wellFormed = c >= 0x20 ? c != 0x7f : c == '\t';
    }
    if (!wellFormed) {
        TraceLine(msg::kHeaderMalformed);
        return false;
    }
    const std::string_view name(text.data(), colon);
    if (OwnedByLibrary(name)) {
        TraceFormat(msg::kHeaderOwnedByLibrary, std::string(name).c_str());
        return false;
    }
    try {
        task->requestHeaders.push_back(text);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool TaskHasHeader(const CURLDownload* task, std::string_view lowerName) {
    for (const std::string& line : task->requestHeaders) {
        std::string_view value;
        if (HeaderValue(line, lowerName, &value)) return true;
    }
    return false;
}

bool AppendTaskHeaders(curl::SlistPtr* list, const CURLDownload* task, const std::string& address) {
    if (task->requestHeaders.empty()) return true;
    const bool sameHost = OriginOf(address) == OriginOf(task->url);
    bool leftOut = false;
    for (const std::string& line : task->requestHeaders) {
        if (!sameHost && HostsCredential(line)) {
            leftOut = true;
            continue;
        }
        curl_slist* grown = curl::SlistAppend(list->get(), line.c_str());
        if (grown == nullptr) {
            TraceLine(msg::kHeaderListFailed);
            return false;
        }
        list->release();
        list->reset(grown);
    }
    if (leftOut) TraceLine(msg::kHeaderCredentialsLeftOut);
    return true;
}

void TraceTaskHeaders(const CURLDownload* task) {
    if (task->requestHeaders.empty() || !TraceWanted()) return;
    std::string lines;
    for (const std::string& line : task->requestHeaders) {
        if (!lines.empty()) lines += "\r\n";
        lines += line;
    }
    TraceFormat(msg::kRequestHeaders, RedactHeaders(lines).c_str());
}

}  // namespace dravok

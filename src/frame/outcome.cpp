#include "frame/outcome.h"

#include <algorithm>
#include <cstring>

#include "frame/binding.h"
#include "frame/trace.h"
#include "platform/platform.h"

namespace dravok {

static_assert(platform::kThreadRecordTextBytes == DRAVOK_OUTCOME_TEXT_BYTES);

int ReasonOfCurlCode(int code) {
    switch (code) {
        case CURLE_OK:
            return DRAVOK_REASON_NONE;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return DRAVOK_REASON_URL;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_PROXY:
            return DRAVOK_REASON_NETWORK;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
            return DRAVOK_REASON_TLS;
        case CURLE_OPERATION_TIMEDOUT:
            return DRAVOK_REASON_TIMEOUT;
        case CURLE_HTTP_RETURNED_ERROR:
            return DRAVOK_REASON_HTTP_STATUS;
        case CURLE_PARTIAL_FILE:
            return DRAVOK_REASON_SHORT_BODY;
        case CURLE_FILESIZE_EXCEEDED:
            return DRAVOK_REASON_TOO_LARGE;
        case CURLE_WRITE_ERROR:
        case CURLE_READ_ERROR:
        case CURLE_FILE_COULDNT_READ_FILE:
            return DRAVOK_REASON_LOCAL_FILE;
        case CURLE_RANGE_ERROR:
            return DRAVOK_REASON_RANGE_REFUSED;
        case CURLE_OUT_OF_MEMORY:
            return DRAVOK_REASON_OUT_OF_MEMORY;
        case CURLE_FAILED_INIT:
            return DRAVOK_REASON_NOT_INITIALISED;
        default:
            return DRAVOK_REASON_TRANSFER;
    }
}

void CopyOutcomeText(char* field, std::size_t size, std::string_view text) {
    if (size == 0) return;
    std::size_t n = std::min(text.size(), size - 1);
    // Back to the start of the character the cut falls in.
    if (n < text.size()) {
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, size - n);
}

std::string CurlFailureText(int code, std::string_view errorBuffer) {
    errorBuffer = errorBuffer.substr(0, std::min(errorBuffer.find('\0'), errorBuffer.size()));
    while (!errorBuffer.empty() && (errorBuffer.back() == '\n' || errorBuffer.back() == '\r'))
        errorBuffer.remove_suffix(1);
    const char* codeText =
        curl::Ready() ? curl::EasyStrerror(static_cast<CURLcode>(code)) : nullptr;
    const std::string_view general =
        codeText != nullptr ? std::string_view(codeText) : std::string_view();
    // The code's own text names the kind of failure, the buffer its cause;
    // the buffer alone when it already says the first.
    if (!errorBuffer.empty() && (general.empty() || errorBuffer.find(general) != errorBuffer.npos))
        return std::string(errorBuffer);
    if (!errorBuffer.empty()) return std::string(general) + ": " + std::string(errorBuffer);
    if (!general.empty()) return std::string(general);
    return Format("libcurl failed with code %d", code);
}

std::string StatusText(long httpStatus) {
    return Format("the server answered with HTTP status %d", static_cast<int>(httpStatus));
}

void BeginCall() {
    platform::ThreadRecord* record = platform::CurrentThreadRecord();
    if (record == nullptr) return;
    std::memset(record, 0, sizeof *record);
    record->made = 1;
}

void NoteCallFailure(int reason, int curlCode, long httpStatus, std::string_view text) {
    platform::ThreadRecord* record = platform::CurrentThreadRecord();
    if (record == nullptr) return;
    if (record->reason == DRAVOK_REASON_NONE) {
        record->reason = reason;
        record->curlCode = curlCode;
        CopyOutcomeText(record->text, sizeof record->text, text);
    } else if (record->curlCode == 0) {
        record->curlCode = curlCode;
    }
    if (httpStatus != 0) record->httpStatus = static_cast<int>(httpStatus);
}

void NoteCallStatus(long httpStatus) {
    platform::ThreadRecord* record = platform::CurrentThreadRecord();
    if (record == nullptr || httpStatus == 0) return;
    record->httpStatus = static_cast<int>(httpStatus);
    if (record->reason == DRAVOK_REASON_NONE && httpStatus >= 400) {
        record->reason = DRAVOK_REASON_HTTP_STATUS;
        CopyOutcomeText(record->text, sizeof record->text, StatusText(httpStatus));
    }
}

bool ReadCallOutcome(CURLOutcome* out) {
    *out = CURLOutcome{};
    const platform::ThreadRecord* record = platform::CurrentThreadRecord();
    if (record == nullptr || record->made == 0) return false;
    out->reason = record->reason;
    out->curlCode = record->curlCode;
    out->httpStatus = record->httpStatus;
    std::memcpy(out->text, record->text, sizeof out->text);
    out->text[sizeof out->text - 1] = '\0';
    return true;
}

}  // namespace dravok

extern "C" DRAVOK_API int DRAVOK_CALL CURL_GetLastOutcome(CURLOutcome* out) {
    if (out == nullptr) return 0;
    return dravok::ReadCallOutcome(out) ? 1 : 0;
}

/*
 * Runs one transfer into a target file the caller has already opened, then closes that file in a
 * separate step. Neither step returns a result: failures go to the trace and the call's outcome,
 * so the caller closes the file whatever the transfer gave.
 */
#include "requests/file_fetch.h"

#include "frame/binding.h"
#include "frame/messages.h"
#include "frame/outcome.h"
#include "frame/trace.h"
#include "transfer/call_outcome.h"
#include "transfer/error_detail.h"
#include "transfer/options.h"
#include "transfer/sinks.h"

namespace dravok {

void FetchIntoFile(CURL* h, const std::string& utf8Url, platform::File& file) {
    curl::EasySetopt(h, CURLOPT_URL, utf8Url.c_str());
    curl::EasySetopt(h, CURLOPT_WRITEDATA, &file);
    curl::EasySetopt(h, CURLOPT_WRITEFUNCTION, &WriteToFile);
    // libcurl calls a progress function only while CURLOPT_NOPROGRESS is 0.
    curl::EasySetopt(h, CURLOPT_NOPROGRESS, 0L);
    curl::EasySetopt(h, CURLOPT_PROGRESSFUNCTION, &IgnoreProgress);
    curl::EasySetopt(h, CURLOPT_PROGRESSDATA, &file);
    SetTransport(h, RequestKind::kFile);

    ErrorDetail detail(h);
    CURLcode rc = curl::EasyPerform(h);
    NoteCallTransfer(h, rc, detail);
    if (rc != CURLE_OK) {
        const char* codeText = curl::EasyStrerror(rc);
        TraceFormat(msg::kPerformFailed, codeText);
        detail.Trace(codeText);
    }
}

void CloseTargetFile(platform::File& file) {
    // Some file systems report lost writes only here.
    if (file.Close()) return;
    // Read before the trace and the note, whose own system calls could replace the last error.
    const std::string why = platform::LastErrorText();
    TraceFormat(msg::kFileCloseFailed, why.c_str());
    NoteCallFailure(DRAVOK_REASON_LOCAL_FILE, 0, 0, "could not write the file: " + why);
}

}  // namespace dravok

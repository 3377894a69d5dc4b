#include "requests/file_fetch.h"

#include "frame/binding.h"
#include "frame/messages.h"
#include "frame/trace.h"
#include "transfer/options.h"
#include "transfer/sinks.h"

namespace dravok {

void FetchIntoFile(CURL* h, const std::string& utf8Url, platform::File& file) {
    curl::EasySetopt(h, CURLOPT_URL, utf8Url.c_str());
    curl::EasySetopt(h, CURLOPT_WRITEDATA, &file);
    curl::EasySetopt(h, CURLOPT_WRITEFUNCTION, &WriteToFile);
    curl::EasySetopt(h, CURLOPT_NOPROGRESS, 0L);
    curl::EasySetopt(h, CURLOPT_PROGRESSFUNCTION, &IgnoreProgress);
    curl::EasySetopt(h, CURLOPT_PROGRESSDATA, &file);
    SetVerification(h);
    curl::EasySetopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    SetStreamLimits(h, 60L);

    CURLcode rc = curl::EasyPerform(h);
    if (rc != CURLE_OK) TraceFormat(msg::kPerformFailed, curl::EasyStrerror(rc));
}

void CloseTargetFile(platform::File& file) {
    // Some file systems report lost writes only here.
    if (!file.Close()) TraceFormat(msg::kFileCloseFailed, platform::LastErrorText().c_str());
}

}  // namespace dravok

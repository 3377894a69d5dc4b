// CURL_GetWebFile and CURL_GetWebFileW: one GET written into a file as it
// arrives. The narrow variant makes its easy handle before it touches the
// file; the wide one creates the file first.
#include <string>

#include "download/state_file.h"
#include "dravok.h"
#include "frame/binding.h"
#include "frame/messages.h"
#include "frame/text.h"
#include "frame/trace.h"
#include "platform/platform.h"
#include "requests/file_fetch.h"

namespace dravok {
namespace {

// Opens (creates or empties) the target, tracing why it could not be.
bool OpenTarget(platform::File& file, const char* path) {
    if (file.Open(path, platform::OpenMode::kCreateAlways)) return true;
    const std::string why = platform::LastErrorText();
    TraceFormat(msg::kCreateFileFailed, AnsiToUtf8(path).c_str(), why.c_str());
    return false;
}

bool OpenTarget(platform::File& file, const char16_t* path) {
    if (file.Open(path, platform::OpenMode::kCreateAlways)) return true;
    const std::string why = platform::LastErrorText();
    TraceFormat(msg::kCreateFileFailed, WideToUtf8(path).c_str(), why.c_str());
    return false;
}

}  // namespace
}  // namespace dravok

extern "C" DRAVOK_API int DRAVOK_CALL CURL_GetWebFile(const char* url, const char* path) {
    using namespace dravok;
    if (curl::CheckCurlBinding() == 0) return 0;
    // Without an address nothing can be fetched: the target stays as it is.
    if (url == nullptr) {
        TraceLine(msg::kNoUrl);
        return 0;
    }
    curl::EasyPtr handle(curl::EasyInit());
    if (!handle) return 0;
    // A state file beside the target would vouch for bytes this fetch replaces.
    if (path != nullptr && !RemoveState(platform::PathFromNarrow(path), AnsiToUtf8(path))) return 0;
    platform::File file;
    if (!OpenTarget(file, path)) return 0;
    file.Seek(0);
    FetchIntoFile(handle.get(), AnsiToUtf8(url), file);
    CloseTargetFile(file);
    return 1;
}

extern "C" DRAVOK_API int DRAVOK_CALL CURL_GetWebFileW(const DRAVOK_WCHAR* url,
                                                       const DRAVOK_WCHAR* path) {
    using namespace dravok;
    if (curl::CheckCurlBinding() == 0) return 0;
    if (url == nullptr) {
        TraceLine(msg::kNoUrl);
        return 0;
    }
    // The interface's wide unit is wchar_t on Windows, char16_t elsewhere:
    // UTF-16 either way.
    const auto* widePath = reinterpret_cast<const char16_t*>(path);
    const auto* wideUrl = reinterpret_cast<const char16_t*>(url);
    if (widePath != nullptr && platform::Nameable(platform::PathFromWide(widePath)) &&
        !RemoveState(platform::PathFromWide(widePath), WideToUtf8(widePath))) {
        return 0;
    }
    platform::File file;
    if (!OpenTarget(file, widePath)) return 0;
    curl::EasyPtr handle(curl::EasyInit());
    if (!handle) {
        CloseTargetFile(file);  // the new, empty file stays
        return 0;
    }
    file.Seek(0);
    FetchIntoFile(handle.get(), WideToUtf8(wideUrl), file);
    CloseTargetFile(file);
    return 1;
}

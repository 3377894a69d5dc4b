// CURL_GetWebFile and CURL_GetWebFileW: one GET written into a file as it
// arrives. The narrow variant makes its easy handle before it touches the
// file; the wide one creates the file first.
#include "download/state_file.h"
#include "dravok.h"
#include "frame/binding.h"
#include "frame/messages.h"
#include "frame/text.h"
#include "frame/trace.h"
#include "platform/platform.h"
#include "requests/file_fetch.h"

extern "C" DRAVOK_API int DRAVOK_CALL CURL_GetWebFile(const char* url, const char* path) {
    using namespace dravok;
    if (curl::CheckCurlBinding() == 0) return 0;
    curl::EasyPtr handle(curl::EasyInit());
    if (!handle) return 0;
    if (path == nullptr) return 0;
    // A state file beside the target would vouch for bytes this fetch replaces.
    if (!RemoveState(platform::PathFromNarrow(path), AnsiToUtf8(path))) return 0;
    platform::File file;
    if (!file.Open(path, platform::OpenMode::kCreateAlways)) return 0;
    file.Seek(0);
    FetchIntoFile(handle.get(), AnsiToUtf8(url), file);
    CloseTargetFile(file);
    return 1;
}

extern "C" DRAVOK_API int DRAVOK_CALL CURL_GetWebFileW(const DRAVOK_WCHAR* url,
                                                       const DRAVOK_WCHAR* path) {
    using namespace dravok;
    if (curl::CheckCurlBinding() == 0) return 0;
    // The interface's wide unit is wchar_t on Windows, char16_t elsewhere:
    // UTF-16 either way.
    const auto* widePath = reinterpret_cast<const char16_t*>(path);
    const auto* wideUrl = reinterpret_cast<const char16_t*>(url);
    const platform::NativePath native = platform::PathFromWide(widePath);
    if (!platform::Nameable(native)) {
        // A stand-in character would name another file: refuse instead.
        TraceFormat(msg::kPathUnnameable, WideToUtf8(widePath).c_str());
        return 0;
    }
    if (widePath == nullptr || !RemoveState(native, WideToUtf8(widePath))) return 0;
    platform::File file;
    if (!file.Open(native, platform::OpenMode::kCreateAlways)) return 0;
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

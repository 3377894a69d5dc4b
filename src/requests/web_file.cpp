// CURL_GetWebFile and CURL_GetWebFileW: one GET written into a file as it
// arrives. The narrow variant makes its easy handle before it touches the
// file; the wide one creates the file first.
#include <string>

#include "download/state_file.h"
#include "dravok.h"
#include "frame/binding.h"
#include "frame/messages.h"
#include "frame/outcome.h"
#include "frame/text.h"
#include "frame/trace.h"
#include "platform/platform.h"
#include "requests/file_fetch.h"
#include "transfer/call_outcome.h"

namespace dravok {
namespace {

// Opens (creates or empties) the target, tracing why it could not be. A
// device is only opened for writing.
bool OpenTarget(platform::File& file, const char* path, bool device) {
    const auto mode = device ? platform::OpenMode::kWriteDevice : platform::OpenMode::kCreateAlways;
    if (file.Open(path, mode)) return true;
    const std::string why = platform::LastErrorText();
    const std::string name = AnsiToUtf8(path);
    TraceFormat(msg::kCreateFileFailed, name.c_str(), why.c_str());
    NoteCallFailure(DRAVOK_REASON_LOCAL_FILE, 0, 0, "could not create " + name + ": " + why);
    return false;
}

bool OpenTarget(platform::File& file, const char16_t* path, bool device) {
    const auto mode = device ? platform::OpenMode::kWriteDevice : platform::OpenMode::kCreateAlways;
    if (file.Open(path, mode)) return true;
    const std::string why = platform::LastErrorText();
    const std::string name = WideToUtf8(path);
    TraceFormat(msg::kCreateFileFailed, name.c_str(), why.c_str());
    NoteCallFailure(DRAVOK_REASON_LOCAL_FILE, 0, 0, "could not create " + name + ": " + why);
    return false;
}

// What a fetch holds of its target before it changes anything there.
struct TargetHold {
    platform::FileClaim claim;
    bool device = false;  // no regular file (a device, a FIFO): no claim, no state
};

// Looks at the target without opening it (the open of a FIFO could wait)
// and claims a regular or missing one. False, traced, when another download
// holds the file: then nothing of it may change.
bool HoldTarget(TargetHold& hold, const platform::NativePath& path, const std::string& pathText) {
    hold.device = platform::KindOfPath(path) == platform::PathKind::kOther;
    if (hold.device || hold.claim.Take(path) != platform::FileClaim::Result::kHeld) return true;
    TraceFormat(msg::kTargetHeld, pathText.c_str());
    NoteCallFailure(DRAVOK_REASON_TARGET_HELD, 0, 0, "another download holds " + pathText);
    return false;
}

// A state file of ours beside the target that could not be removed.
void NoteStateInTheWay(const std::string& pathText) {
    const std::string why = platform::LastErrorText();
    NoteCallFailure(DRAVOK_REASON_STATE_UNWRITABLE, 0, 0,
                    "could not remove the state file " + pathText + kStateSuffix + ": " + why);
}

}  // namespace
}  // namespace dravok

extern "C" DRAVOK_API int DRAVOK_CALL CURL_GetWebFile(const char* url, const char* path) {
    using namespace dravok;
    if (!BeginReadyCall()) return 0;
    // Without an address nothing can be fetched: the target stays as it is.
    if (url == nullptr) {
        TraceLine(msg::kNoUrl);
        NoteCallFailure(DRAVOK_REASON_BAD_ARGUMENT, 0, 0, "no URL was given");
        return 0;
    }
    curl::EasyPtr handle(curl::EasyInit());
    if (!handle) {
        NoteEasyInitFailed();
        return 0;
    }
    TargetHold hold;
    if (path != nullptr) {
        const platform::NativePath target = platform::PathFromNarrow(path);
        const std::string pathText = AnsiToUtf8(path);
        if (!HoldTarget(hold, target, pathText)) return 0;
        // A state file beside the target would vouch for bytes this fetch replaces.
        if (!hold.device && !RemoveState(target, pathText)) {
            NoteStateInTheWay(pathText);
            hold.claim.ReleaseAndRemoveCreated(target);
            return 0;
        }
    }
    platform::File file;
    if (!OpenTarget(file, path, hold.device)) return 0;
    if (!hold.device) file.Seek(0);
    FetchIntoFile(handle.get(), AnsiToUtf8(url), file);
    CloseTargetFile(file);
    return 1;
}

extern "C" DRAVOK_API int DRAVOK_CALL CURL_GetWebFileW(const DRAVOK_WCHAR* url,
                                                       const DRAVOK_WCHAR* path) {
    using namespace dravok;
    if (!BeginReadyCall()) return 0;
    if (url == nullptr) {
        TraceLine(msg::kNoUrl);
        NoteCallFailure(DRAVOK_REASON_BAD_ARGUMENT, 0, 0, "no URL was given");
        return 0;
    }
    // The interface's wide unit is wchar_t on Windows, char16_t elsewhere:
    // UTF-16 either way.
    const auto* widePath = reinterpret_cast<const char16_t*>(path);
    const auto* wideUrl = reinterpret_cast<const char16_t*>(url);
    TargetHold hold;
    if (widePath != nullptr && platform::Nameable(platform::PathFromWide(widePath))) {
        const platform::NativePath target = platform::PathFromWide(widePath);
        const std::string pathText = WideToUtf8(widePath);
        if (!HoldTarget(hold, target, pathText)) return 0;
        if (!hold.device && !RemoveState(target, pathText)) {
            NoteStateInTheWay(pathText);
            hold.claim.ReleaseAndRemoveCreated(target);
            return 0;
        }
    }
    platform::File file;
    if (!OpenTarget(file, widePath, hold.device)) return 0;
    curl::EasyPtr handle(curl::EasyInit());
    if (!handle) {
        NoteEasyInitFailed();
        CloseTargetFile(file);  // the new, empty file stays
        return 0;
    }
    if (!hold.device) file.Seek(0);
    FetchIntoFile(handle.get(), WideToUtf8(wideUrl), file);
    CloseTargetFile(file);
    return 1;
}

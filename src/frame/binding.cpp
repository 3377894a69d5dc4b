#include "frame/binding.h"

#include <type_traits>

#include "dravok.h"
#include "frame/messages.h"
#include "frame/trace.h"
#include "platform/platform.h"

namespace dravok::curl {
namespace {

CurlBinding g_binding;
const char* g_fileNameOverride = nullptr;

int GlobalInit() {
    return g_binding.entries.globalInit(CURL_GLOBAL_ALL);
}

// Looks every name up in order; false at the first one missing, traced by
// its name. Slots already found stay filled for the caller to empty.
bool BindEntries(void* library) {
    return VisitEntries(g_binding.entries, [library](auto& slot, const char* name) {
        void* symbol = platform::FindSymbol(library, name);
        if (symbol == nullptr) {
            TraceFormat(msg::kEntryPointMissing, name);
            return false;
        }
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
        return true;
    });
}

}  // namespace

const CurlBinding& Binding() {
    return g_binding;
}

bool Ready() {
    return g_binding.library != nullptr && g_binding.globalInit == 1;
}

int CheckCurlBinding() {
    if (g_binding.library == nullptr) {
        TraceLine(msg::kNotLoaded);
        return 0;
    }
    if (g_binding.globalInit == 0) {
        TraceLine(msg::kNotGloballyInitialised);
        return 0;
    }
    return 1;
}

void SetLibraryFileNameForTesting(const char* fileName) {
    g_fileNameOverride = fileName;
}

}  // namespace dravok::curl

using dravok::curl::g_binding;

extern "C" DRAVOK_API void DRAVOK_CALL CURL_Free(void) {
    using namespace dravok;
    if (g_binding.library == nullptr) return;
    if (g_binding.globalInit == 1) {
        g_binding.entries.globalCleanup();
        g_binding.globalInit = 0;
    }
    platform::CloseLibrary(g_binding.library);
    g_binding = curl::CurlBinding{};
    TraceLine(msg::kReleased);
}

extern "C" DRAVOK_API int DRAVOK_CALL CURL_Init(void) {
    using namespace dravok;
    if (g_binding.library != nullptr) {
        if (g_binding.globalInit == 1) return 1;
        if (curl::GlobalInit() != 0) {
            TraceLine(msg::kGlobalInitFailed);
            return 0;
        }
        g_binding.globalInit = 1;
        return 1;
    }
    const char* fileName = curl::g_fileNameOverride != nullptr ? curl::g_fileNameOverride
                                                               : platform::CurlLibraryFileName();
    platform::LibraryOrigin origin{};
    g_binding.library = platform::OpenLibrary(fileName, &origin);
    if (g_binding.library == nullptr) {
        TraceLine(msg::kLoadFailed);
        return 0;
    }
    // A copy from the current folder or PATH may be a planted one: say so.
    if (origin == platform::LibraryOrigin::kWideSearch) TraceLine(msg::kLoadedByWideSearch);
    if (!curl::BindEntries(g_binding.library)) {
        // All or nothing: a partly bound table never survives.
        CURL_Free();
        return 0;
    }
    if (curl::GlobalInit() != 0) {
        TraceLine(msg::kGlobalInitFailed);
        return 0;
    }
    g_binding.globalInit = 1;
    TraceLine(msg::kInitOk);
    return 1;
}

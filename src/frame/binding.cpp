#include "frame/binding.h"

#include <mutex>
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

// The optional names: the first one missing is traced, and then none is used.
void BindOptionalEntries(void* library) {
    OptionalEntries found;
    const bool all = VisitOptionalEntries(found, [library](auto& slot, const char* name) {
        void* symbol = platform::FindSymbol(library, name);
        if (symbol == nullptr) {
            TraceFormat(msg::kOptionalEntryPointMissing, name);
            return false;
        }
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
        return true;
    });
    g_binding.optional = all ? found : OptionalEntries{};
}

// libcurl takes these around its shared connection cache when several
// threads' handles use it: one lock per kind of shared data, held only
// inside libcurl, and only for connections (the kept handles below have
// the other).
std::mutex g_shareLocks[CURL_LOCK_DATA_LAST];

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void*) {
    g_shareLocks[static_cast<int>(data)].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void*) {
    g_shareLocks[static_cast<int>(data)].unlock();
}

// After the global initialisation: a share of connections, when libcurl has
// one to give. Without it every handle keeps its own connections.
void StartShare() {
    const OptionalEntries& o = g_binding.optional;
    if (o.shareInit == nullptr || g_binding.share != nullptr) return;
    CURLSH* share = o.shareInit();
    if (share == nullptr) return;
    if (o.shareSetopt(share, CURLSHOPT_LOCKFUNC, &LockShare) != CURLSHE_OK ||
        o.shareSetopt(share, CURLSHOPT_UNLOCKFUNC, &UnlockShare) != CURLSHE_OK ||
        o.shareSetopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
        o.shareCleanup(share);
        return;
    }
    g_binding.share = share;
}

// Download handles kept between transfers (TakeHandle, GiveBackHandle),
// under their own lock, held only to take or put one: a probe and five
// ranges at once at most per download.
constexpr int kKeptHandles = 6;
std::mutex g_keptLock;
CURL* g_kept[kKeptHandles] = {};
int g_keptCount = 0;

// Before the share goes: every download has given its handles back by then
// (CURL_Free runs alone).
void EndKeptHandles() {
    std::lock_guard<std::mutex> guard(g_keptLock);
    while (g_keptCount > 0) EasyCleanup(g_kept[--g_keptCount]);
}

// Before the global cleanup; every handle that used the share is gone by
// then (CURL_Free runs alone), and the cleanup closes its connections.
void EndShare() {
    if (g_binding.share == nullptr) return;
    g_binding.optional.shareCleanup(g_binding.share);
    g_binding.share = nullptr;
}

}  // namespace

CURL* TakeHandle() {
    CURL* kept = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_keptLock);
        if (g_keptCount > 0) kept = g_kept[--g_keptCount];
    }
    if (kept == nullptr) return EasyInit();
    // Nothing of its last transfer's options stays; its connection is in
    // the share's cache.
    g_binding.entries.easyReset(kept);
    return kept;
}

void GiveBackHandle(CURL* handle) {
    if (handle == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(g_keptLock);
        if (g_binding.share != nullptr && g_keptCount < kKeptHandles) {
            g_kept[g_keptCount++] = handle;
            return;
        }
    }
    EasyCleanup(handle);
}

void ShareConnections(CURL* handle) {
    if (g_binding.share != nullptr) EasySetopt(handle, CURLOPT_SHARE, g_binding.share);
}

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
        curl::EndKeptHandles();
        curl::EndShare();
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
        curl::StartShare();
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
    curl::BindOptionalEntries(g_binding.library);
    if (curl::GlobalInit() != 0) {
        TraceLine(msg::kGlobalInitFailed);
        return 0;
    }
    g_binding.globalInit = 1;
    curl::StartShare();
    TraceLine(msg::kInitOk);
    return 1;
}

#include "frame/binding.h"

#include <iterator>

#include "dravok.h"
#include "frame/messages.h"
#include "frame/trace.h"
#include "platform/platform.h"

namespace dravok::curl {
namespace {

constexpr const char* kEntryNames[] = {
    "curl_easy_init",     "curl_easy_setopt",  "curl_easy_perform", "curl_easy_cleanup",
    "curl_easy_getinfo",  "curl_easy_reset",   "curl_global_init",  "curl_global_cleanup",
    "curl_formadd",       "curl_slist_append", "curl_formfree",     "curl_slist_free_all",
    "curl_easy_strerror",
};
static_assert(std::size(kEntryNames) == kEntryCount && kEntryCount == 13);

CurlBinding g_binding;
const char* g_fileNameOverride = nullptr;

template <class F>
F Fn(Entry e) {
    return reinterpret_cast<F>(g_binding.entries[e]);
}

int GlobalInit() {
    return Fn<CURLcode (*)(long)>(kGlobalInit)(CURL_GLOBAL_ALL);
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

CURL* EasyInit() {
    return Fn<CURL* (*)()>(kEasyInit)();
}
CURLcode EasyPerform(CURL* handle) {
    return Fn<CURLcode (*)(CURL*)>(kEasyPerform)(handle);
}
void EasyCleanup(CURL* handle) {
    Fn<void (*)(CURL*)>(kEasyCleanup)(handle);
}
const char* EasyStrerror(CURLcode code) {
    return Fn<const char* (*)(CURLcode)>(kEasyStrerror)(code);
}
curl_slist* SlistAppend(curl_slist* list, const char* line) {
    return Fn<curl_slist* (*)(curl_slist*, const char*)>(kSlistAppend)(list, line);
}
void SlistFreeAll(curl_slist* list) {
    Fn<void (*)(curl_slist*)>(kSlistFreeAll)(list);
}
void Formfree(curl_httppost* first) {
    Fn<void (*)(curl_httppost*)>(kFormfree)(first);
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
        curl::Fn<void (*)()>(curl::kGlobalCleanup)();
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
    g_binding.library = platform::OpenLibrary(fileName);
    if (g_binding.library == nullptr) {
        TraceLine(msg::kLoadFailed);
        return 0;
    }
    for (int i = 0; i < curl::kEntryCount; ++i) {
        g_binding.entries[i] = platform::FindSymbol(g_binding.library, curl::kEntryNames[i]);
        if (g_binding.entries[i] == nullptr) {
            // All or nothing: a partly bound table never survives.
            CURL_Free();
            return 0;
        }
    }
    if (curl::GlobalInit() != 0) {
        TraceLine(msg::kGlobalInitFailed);
        return 0;
    }
    g_binding.globalInit = 1;
    TraceLine(msg::kInitOk);
    return 1;
}

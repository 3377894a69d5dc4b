// The process-wide table of libcurl entry points, resolved by name at run
// time. Every call into libcurl anywhere in the library goes through here.
//
// Only CURL_Init and CURL_Free write the table, and the host must not run
// them while anything else runs; everyone else only reads it, so it needs
// no lock.
#pragma once

#include <memory>
#include <type_traits>

#include "frame/curl_headers.h"

namespace dravok::curl {

// libcurl's entry points, each typed from libcurl's own declaration, so that
// a call with the wrong arguments does not compile.
struct Entries {
    decltype(&curl_easy_init) easyInit = nullptr;
    decltype(&curl_easy_setopt) easySetopt = nullptr;
    decltype(&curl_easy_perform) easyPerform = nullptr;
    decltype(&curl_easy_cleanup) easyCleanup = nullptr;
    decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
    decltype(&curl_easy_reset) easyReset = nullptr;
    decltype(&curl_global_init) globalInit = nullptr;
    decltype(&curl_global_cleanup) globalCleanup = nullptr;
    decltype(&curl_formadd) formadd = nullptr;
    decltype(&curl_slist_append) slistAppend = nullptr;
    decltype(&curl_formfree) formfree = nullptr;
    decltype(&curl_slist_free_all) slistFreeAll = nullptr;
    decltype(&curl_easy_strerror) easyStrerror = nullptr;
};

// Calls visit(slot, name) for every entry in the order in which they are
// looked up, and stops at the first call that returns false; true when none
// did. The one place that pairs a slot with libcurl's name for it.
template <class E, class Visit>
bool VisitEntries(E& e, Visit&& visit) {
    return visit(e.easyInit, "curl_easy_init") && visit(e.easySetopt, "curl_easy_setopt") &&
           visit(e.easyPerform, "curl_easy_perform") && visit(e.easyCleanup, "curl_easy_cleanup") &&
           visit(e.easyGetinfo, "curl_easy_getinfo") && visit(e.easyReset, "curl_easy_reset") &&
           visit(e.globalInit, "curl_global_init") &&
           visit(e.globalCleanup, "curl_global_cleanup") && visit(e.formadd, "curl_formadd") &&
           visit(e.slistAppend, "curl_slist_append") && visit(e.formfree, "curl_formfree") &&
           visit(e.slistFreeAll, "curl_slist_free_all") &&
           visit(e.easyStrerror, "curl_easy_strerror");
}

inline constexpr int kEntryCount = 13;
static_assert(sizeof(Entries) == kEntryCount * sizeof(void (*)()));

// Entry points the library uses when libcurl has them and does without when
// it has not: the share handle through which downloads reuse connections.
// They are bound all together or not at all, and never decide CURL_Init.
struct OptionalEntries {
    decltype(&curl_share_init) shareInit = nullptr;
    decltype(&curl_share_setopt) shareSetopt = nullptr;
    decltype(&curl_share_cleanup) shareCleanup = nullptr;
};

template <class E, class Visit>
bool VisitOptionalEntries(E& e, Visit&& visit) {
    return visit(e.shareInit, "curl_share_init") && visit(e.shareSetopt, "curl_share_setopt") &&
           visit(e.shareCleanup, "curl_share_cleanup");
}

struct CurlBinding {
    void* library = nullptr;  // null while libcurl is not loaded
    int globalInit = 0;       // 1 once curl_global_init has succeeded
    Entries entries;
    OptionalEntries optional;  // all null when libcurl lacks one of them
    CURLSH* share = nullptr;   // connections shared by downloads, while initialised
};

const CurlBinding& Binding();

// True when loaded, bound and globally initialised. Traces nothing.
bool Ready();

// As Ready, but traces which part is missing.
int CheckCurlBinding();

// Calls through the table. Callers make sure the table is ready.
inline CURL* EasyInit() {
    return Binding().entries.easyInit();
}
inline CURLcode EasyPerform(CURL* handle) {
    return Binding().entries.easyPerform(handle);
}
inline void EasyCleanup(CURL* handle) {
    Binding().entries.easyCleanup(handle);
}
inline const char* EasyStrerror(CURLcode code) {
    return Binding().entries.easyStrerror(code);
}
inline curl_slist* SlistAppend(curl_slist* list, const char* line) {
    return Binding().entries.slistAppend(list, line);
}
inline void SlistFreeAll(curl_slist* list) {
    Binding().entries.slistFreeAll(list);
}
inline void Formfree(curl_httppost* first) {
    Binding().entries.formfree(first);
}

// libcurl reads integer options as long (curl_off_t for the *_LARGE ones);
// an int passed through the variadic call would leave the upper half of a
// 64-bit long undefined.
template <class T>
CURLcode EasySetopt(CURL* handle, CURLoption option, T value) {
    auto fn = Binding().entries.easySetopt;
    if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
        if constexpr (sizeof(T) > sizeof(long)) {
            return fn(handle, option, static_cast<curl_off_t>(value));
        } else {
            return fn(handle, option, static_cast<long>(value));
        }
    } else {
        return fn(handle, option, value);
    }
}

template <class T>
CURLcode EasyGetinfo(CURL* handle, CURLINFO info, T* out) {
    return Binding().entries.easyGetinfo(handle, info, out);
}

template <class... Args>
CURLFORMcode Formadd(curl_httppost** first, curl_httppost** last, Args... args) {
    return Binding().entries.formadd(first, last, args...);
}

// Lets the handle reuse the connections of the other download handles (of
// the same task and of earlier ones) and leave its own for them; nothing
// when libcurl has no share handle.
void ShareConnections(CURL* handle);

// A download's handle: one kept from an earlier transfer, reset to its
// defaults, or a new one (null when none can be made). A handle's first
// transfer makes its wake-up socket pair and the rest of its own multi
// handle, 30 to 50 µs a request on a VM; a kept one has them already.
CURL* TakeHandle();
// Keeps the handle for the next TakeHandle (at most a few, and only while
// the share of connections lives, whose cache holds their connections);
// cleans it up otherwise.
void GiveBackHandle(CURL* handle);

// Owners that clean up on every path.
struct EasyDeleter {
    void operator()(CURL* handle) const { EasyCleanup(handle); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
struct KeptEasyDeleter {
    void operator()(CURL* handle) const { GiveBackHandle(handle); }
};
using KeptEasyPtr = std::unique_ptr<CURL, KeptEasyDeleter>;
struct SlistDeleter {
    void operator()(curl_slist* list) const { SlistFreeAll(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Tests point the loader at a stand-in library; null restores the default.
void SetLibraryFileNameForTesting(const char* fileName);

}  // namespace dravok::curl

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

// Slots in the order in which they are looked up.
enum Entry : int {
    kEasyInit,
    kEasySetopt,
    kEasyPerform,
    kEasyCleanup,
    kEasyGetinfo,
    kEasyReset,
    kGlobalInit,
    kGlobalCleanup,
    kFormadd,
    kSlistAppend,
    kFormfree,
    kSlistFreeAll,
    kEasyStrerror,
    kEntryCount
};

struct CurlBinding {
    void* library = nullptr;  // null while libcurl is not loaded
    int globalInit = 0;       // 1 once curl_global_init has succeeded
    void* entries[kEntryCount] = {};
};

const CurlBinding& Binding();

// True when loaded, bound and globally initialised. Traces nothing.
bool Ready();

// As Ready, but traces which part is missing.
int CheckCurlBinding();

// Typed calls through the table. Callers make sure the table is ready.
CURL* EasyInit();
CURLcode EasyPerform(CURL* handle);
void EasyCleanup(CURL* handle);
const char* EasyStrerror(CURLcode code);
curl_slist* SlistAppend(curl_slist* list, const char* line);
void SlistFreeAll(curl_slist* list);
void Formfree(curl_httppost* first);

using SetoptFn = CURLcode (*)(CURL*, CURLoption, ...);
using GetinfoFn = CURLcode (*)(CURL*, CURLINFO, ...);
using FormaddFn = CURLFORMcode (*)(curl_httppost**, curl_httppost**, ...);

// libcurl reads integer options as long (curl_off_t for the *_LARGE ones);
// an int passed through the variadic call would leave the upper half of a
// 64-bit long undefined.
template <class T>
CURLcode EasySetopt(CURL* handle, CURLoption option, T value) {
    auto fn = reinterpret_cast<SetoptFn>(Binding().entries[kEasySetopt]);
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
    return reinterpret_cast<GetinfoFn>(Binding().entries[kEasyGetinfo])(handle, info, out);
}

template <class... Args>
CURLFORMcode Formadd(curl_httppost** first, curl_httppost** last, Args... args) {
    return reinterpret_cast<FormaddFn>(Binding().entries[kFormadd])(first, last, args...);
}

// Owners that clean up on every path.
struct EasyDeleter {
    void operator()(CURL* handle) const { EasyCleanup(handle); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
struct SlistDeleter {
    void operator()(curl_slist* list) const { SlistFreeAll(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Tests point the loader at a stand-in library; null restores the default.
void SetLibraryFileNameForTesting(const char* fileName);

}  // namespace dravok::curl

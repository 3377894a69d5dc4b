// CURL_CreatePostForm, CURL_AddPostForm, CURL_AddPostFile, CURL_FreeForm.
// None of them asks the host to have checked the binding first, so each one
// that would reach libcurl refuses (with the check's line) when it is not
// ready rather than call through an empty table.
#include "posting/form.h"

#include <new>
#include <string>

#include "dravok.h"
#include "frame/binding.h"
#include "frame/messages.h"
#include "frame/text.h"
#include "frame/trace.h"

extern "C" DRAVOK_API CURLPostForm* DRAVOK_CALL CURL_CreatePostForm(void) {
    auto* form = new (std::nothrow) CURLPostForm{nullptr, nullptr};
    if (form == nullptr) dravok::TraceLine(dravok::msg::kFormAllocFailed);
    return form;
}

extern "C" DRAVOK_API int DRAVOK_CALL CURL_AddPostForm(CURLPostForm* form, const char* name,
                                                       const char* content) {
    using namespace dravok;
    if (form == nullptr) return 0;
    if (!curl::Ready()) {
        curl::CheckCurlBinding();
        return 0;
    }
    std::string utf8 = AnsiToUtf8(content);
    CURLFORMcode rc = curl::Formadd(&form->first, &form->last, CURLFORM_COPYNAME, name,
                                    CURLFORM_COPYCONTENTS, utf8.c_str(), CURLFORM_END);
    if (rc == CURL_FORMADD_OK) return 1;
    TraceFormat(msg::kFormAddContentFailed, name, content, static_cast<int>(rc));
    return 0;
}

extern "C" DRAVOK_API int DRAVOK_CALL CURL_AddPostFile(CURLPostForm* form, const char* name,
                                                       const char* path) {
    using namespace dravok;
    if (form == nullptr) return 0;
    if (!curl::Ready()) {
        curl::CheckCurlBinding();
        return 0;
    }
    CURLFORMcode rc = curl::Formadd(&form->first, &form->last, CURLFORM_COPYNAME, name,
                                    CURLFORM_FILE, path, CURLFORM_END);
    if (rc == CURL_FORMADD_OK) return 1;
    TraceFormat(msg::kFormAddFileFailed, name, path, static_cast<int>(rc));
    return 0;
}

extern "C" DRAVOK_API void DRAVOK_CALL CURL_FreeForm(CURLPostForm* form) {
    using namespace dravok;
    if (form == nullptr) return;
    if (form->first != nullptr) {
        // Without libcurl its parts cannot be released; the handle still is.
        if (curl::Ready()) {
            curl::Formfree(form->first);
        } else {
            curl::CheckCurlBinding();
        }
    }
    delete form;
}

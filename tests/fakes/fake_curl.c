/* A stand-in libcurl for what the real one cannot be made to do: a global
 * initialisation that fails once, and (built with DRAVOK_FAKE_OMIT_RESET) a
 * missing entry point. Nothing here transfers data. */
#include <stddef.h>

#define FAKE_EXPORT __attribute__((visibility("default")))

static int global_init_calls;

FAKE_EXPORT void* curl_easy_init(void) {
    return NULL;
}
FAKE_EXPORT int curl_easy_setopt(void* h, int o, ...) {
    (void)h;
    (void)o;
    return 0;
}
FAKE_EXPORT int curl_easy_perform(void* h) {
    (void)h;
    return 7;
}
FAKE_EXPORT void curl_easy_cleanup(void* h) {
    (void)h;
}
FAKE_EXPORT int curl_easy_getinfo(void* h, int i, ...) {
    (void)h;
    (void)i;
    return 0;
}
#ifndef DRAVOK_FAKE_OMIT_RESET
FAKE_EXPORT void curl_easy_reset(void* h) {
    (void)h;
}
#endif
FAKE_EXPORT int curl_global_init(long flags) {
    (void)flags;
    return global_init_calls++ == 0 ? 2 : 0;
}
FAKE_EXPORT void curl_global_cleanup(void) {}
FAKE_EXPORT int curl_formadd(void** first, void** last, ...) {
    (void)first;
    (void)last;
    return 0;
}
FAKE_EXPORT void* curl_slist_append(void* l, const char* s) {
    (void)s;
    return l;
}
FAKE_EXPORT void curl_formfree(void* f) {
    (void)f;
}
FAKE_EXPORT void curl_slist_free_all(void* l) {
    (void)l;
}
FAKE_EXPORT const char* curl_easy_strerror(int code) {
    (void)code;
    return "fake";
}

/* Lets a test see how often the global initialisation ran. */
FAKE_EXPORT int fake_curl_global_init_calls(void) {
    return global_init_calls;
}

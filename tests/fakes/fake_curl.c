/* A stand-in libcurl for what the real one cannot be made to do: a global
 * initialisation that fails once, (built with DRAVOK_FAKE_OMIT_RESET) a
 * missing entry point, and (built with DRAVOK_FAKE_BEFORE_PROTOCOL_NAMES)
 * the protocol options of a libcurl older than 7.85, which knows only the
 * bit masks. Nothing here transfers data. */
#include <stdarg.h>
#include <stddef.h>

#define FAKE_EXPORT __attribute__((visibility("default")))

static int global_init_calls;

FAKE_EXPORT void* curl_easy_init(void) {
    return NULL;
}
/* libcurl's option numbers and its answer to an option it does not know. */
enum {
    kOptProtocols = 181,
    kOptRedirProtocols = 182,
    kOptProtocolsStr = 10318,
    kOptRedirProtocolsStr = 10319,
    kUnknownOption = 48
};
static long protocol_mask = -1;
static long redir_protocol_mask = -1;
static int names_refused;

FAKE_EXPORT int curl_easy_setopt(void* h, int o, ...) {
    (void)h;
#ifdef DRAVOK_FAKE_BEFORE_PROTOCOL_NAMES
    if (o == kOptProtocolsStr || o == kOptRedirProtocolsStr) {
        ++names_refused;
        return kUnknownOption;
    }
    if (o == kOptProtocols || o == kOptRedirProtocols) {
        va_list args;
        va_start(args, o);
        *(o == kOptProtocols ? &protocol_mask : &redir_protocol_mask) = va_arg(args, long);
        va_end(args);
    }
#else
    (void)o;
    (void)kOptProtocols;
    (void)kOptRedirProtocols;
    (void)kOptProtocolsStr;
    (void)kOptRedirProtocolsStr;
    (void)kUnknownOption;
#endif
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

/* The protocol masks set since the last call (-1: none), and how many named
 * protocol options were refused; then forgets them. */
FAKE_EXPORT void fake_curl_take_protocols(long* mask, long* redir_mask, int* refused) {
    *mask = protocol_mask;
    *redir_mask = redir_protocol_mask;
    *refused = names_refused;
    protocol_mask = redir_protocol_mask = -1;
    names_refused = 0;
}

/* Lets a test see how often the global initialisation ran. */
FAKE_EXPORT int fake_curl_global_init_calls(void) {
    return global_init_calls;
}

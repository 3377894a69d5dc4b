/*
 * Builds heap strings sized before they are filled, and compares ASCII text without regard to
 * case. TextAlloc ends the process when malloc fails, so the functions built on it use its result
 * unchecked. The caller owns each returned string, also when ShellQuote or UrlForDisplay had
 * nothing to change and returns a plain copy.
 */
#include "text.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void* TextAlloc(size_t size) {
    /* malloc(0) may return NULL, which would pass for exhausted memory below. */
    void* p = malloc(size ? size : 1);
    if (p == NULL) {
        fputs("dravok-get: out of memory\n", stderr);
        exit(1);
    }
    return p;
}

char* TextCopyN(const char* text, size_t n) {
    char* out = TextAlloc(n + 1);
    memcpy(out, text, n);
    out[n] = '\0';
    return out;
}

char* TextCopy(const char* text) {
    return TextCopyN(text, strlen(text));
}

char* TextFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    /* The measuring pass uses up args, so the writing pass needs its own copy. */
    va_copy(again, args);
    int n = vsnprintf(NULL, 0, format, args);
    va_end(args);
    if (n < 0) n = 0;
    char* out = TextAlloc((size_t)n + 1);
    vsnprintf(out, (size_t)n + 1, format, again);
    va_end(again);
    return out;
}

char* ShellQuote(const char* text) {
    /* An empty text needs quotes too, or the shell would drop the argument. */
    int plain = text[0] != '\0';
    for (const char* p = text; *p && plain; ++p)
        if (!strchr("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./:=@%+,", *p))
            plain = 0;
    if (plain) return TextCopy(text);
    /* Two outer quotes, and four bytes per inner one, which closes, escapes and reopens the
       quoting: it's takes 2 + 3 + 4 = 9. */
    size_t n = 2;
    for (const char* p = text; *p; ++p) n += *p == '\'' ? 4 : 1;
    char* out = TextAlloc(n + 1);
    char* o = out;
    *o++ = '\'';
    for (const char* p = text; *p; ++p) {
        if (*p == '\'') {
            memcpy(o, "'\\''", 4);
            o += 4;
        } else {
            *o++ = *p;
        }
    }
    *o++ = '\'';
    *o = '\0';
    return out;
}

static int Lower(int c) {
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

int TextEqualNoCase(const char* a, const char* b) {
    while (*a && Lower((unsigned char)*a) == Lower((unsigned char)*b)) ++a, ++b;
    return *a == '\0' && *b == '\0';
}

int TextStartsNoCase(const char* text, const char* prefix) {
    for (; *prefix; ++text, ++prefix)
        if (Lower((unsigned char)*text) != Lower((unsigned char)*prefix)) return 0;
    return 1;
}

char* UrlForDisplay(const char* url) {
    const char* scheme = strstr(url, "://");
    const char* authority = scheme ? scheme + 3 : url;
    size_t n = strcspn(authority, "/?#");
    const char* at = NULL;
    /* The last @ ends the user part, so a password that holds one is hidden whole: u:a@b@host
       becomes u:***@host. */
    for (const char* p = authority; p < authority + n; ++p)
        if (*p == '@') at = p;
    if (at == NULL) return TextCopy(url);
    const char* colon = memchr(authority, ':', (size_t)(at - authority));
    if (colon == NULL) return TextCopy(url);
    return TextFormat("%.*s***%s", (int)(colon + 1 - url), url, at);
}

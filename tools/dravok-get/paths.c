/*
 * Works out folder and file names from target paths and URLs by string work alone, without looking
 * at the disk. NameFromUrl cuts the last path segment out of a URL, replaces raw control
 * characters and separators, and hands the rest to DecodedName. That decodes the escapes in a
 * single pass and keeps the result only if it passes the checks for UTF-8, separators and, for
 * Windows, device names.
 */
#include "paths.h"

#include <stdlib.h>
#include <string.h>

#include "platform.h"
#include "text.h"

char* FolderOf(const char* path) {
    const char* slash = NULL;
    for (const char* p = path; *p; ++p)
        if (PlatformIsSeparator(*p)) slash = p;
    if (slash == NULL) return TextCopy(".");
    /* For "/file" the length before the slash is 0, so the slash itself is kept as the folder. */
    if (slash == path) return TextCopyN(path, 1);
    return TextCopyN(path, (size_t)(slash - path));
}

char* JoinPath(const char* folder, const char* name) {
    if (folder == NULL || folder[0] == '\0') return TextCopy(name);
    size_t n = strlen(folder);
    if (PlatformIsSeparator(folder[n - 1])) return TextFormat("%s%s", folder, name);
    return TextFormat("%s/%s", folder, name);
}

static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Whether text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF). */
static int ValidUtf8(const unsigned char* p) {
    while (*p) {
        unsigned c = *p++;
        int more = c < 0x80             ? 0
                   : (c & 0xE0) == 0xC0 ? 1
                   : (c & 0xF0) == 0xE0 ? 2
                   : (c & 0xF8) == 0xF0 ? 3
                                        : -1;
        if (more < 0) return 0;
        unsigned value = more == 0 ? c : more == 1 ? c & 0x1F : more == 2 ? c & 0x0F : c & 0x07;
        for (int i = 0; i < more; ++i, ++p) {
            /* The terminating NUL is no continuation byte either, so a sequence cut short fails
               here before p can pass the end. */
            if ((*p & 0xC0) != 0x80) return 0;
            value = value << 6 | (*p & 0x3F);
        }
        /* Least value that each sequence length may carry: C0 AF works out to 0x2F, below 0x80, so
           an overlong '/' is refused. */
        static const unsigned kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (value < kLeast[more] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return 0;
    }
    return 1;
}

/* Names Windows gives to devices, in any folder and with any extension. */
static int ReservedOnWindows(const char* name) {
    static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL"};
    /* Only the part before the first dot counts, less its trailing spaces: "con .txt" has a stem
       of 3 and matches, "console" has 7 and does not. */
    size_t stem = strcspn(name, ".");
    while (stem > 0 && name[stem - 1] == ' ') --stem;
    for (size_t i = 0; i < sizeof kDevices / sizeof kDevices[0]; ++i)
        if (stem == 3 && TextStartsNoCase(name, kDevices[i])) return 1;
    return stem == 4 && (TextStartsNoCase(name, "COM") || TextStartsNoCase(name, "LPT")) &&
           name[3] >= '1' && name[3] <= '9';
}

char* DecodedName(const char* segment, int windows) {
    size_t n = strlen(segment);
    char* out = TextAlloc(n + 1);
    size_t k = 0;
    int decoded = 0;
    for (size_t i = 0; i < n; ++i) {
        /* An escape needs two hex digits after the '%'; otherwise the '%' is copied as it stands,
           as in "100%". */
        int hi = segment[i] == '%' && i + 2 < n ? HexValue(segment[i + 1]) : -1;
        int lo = hi >= 0 ? HexValue(segment[i + 2]) : -1;
        if (lo >= 0) {
            out[k++] = (char)(hi * 16 + lo);
            i += 2;
            decoded = 1;
            if (out[k - 1] == '\0') break; /* a NUL: the encoded form stays */
        } else {
            out[k++] = segment[i];
        }
    }
    out[k] = '\0';
    /* After a %00, k counts the NUL but strlen does not, so the two differ and the name is
       refused. */
    int safe = decoded && k > 0 && strlen(out) == k && ValidUtf8((const unsigned char*)out) &&
               strcmp(out, ".") != 0 && strcmp(out, "..") != 0;
    for (size_t i = 0; safe && i < k; ++i) {
        unsigned char c = (unsigned char)out[i];
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') safe = 0;
        if (windows && strchr(":*?\"<>|", c) != NULL) safe = 0;
    }
    if (safe && windows && ReservedOnWindows(out)) safe = 0;
    /* All or nothing: "a%20b%2Fc" comes back wholly encoded, not with just the space decoded. */
    if (!safe) {
        free(out);
        return TextCopy(segment);
    }
    return out;
}

char* NameFromUrl(const char* url) {
    const char* start = strstr(url, "://");
    start = start ? start + 3 : url;
    /* The query and fragment go first, so that a '/' in "?next=/x" is not taken for part of the
       path. */
    size_t length = strcspn(start, "?#");
    const char* path = memchr(start, '/', length);
    const char* end = start + length;
    if (path == NULL) return NULL;
    const char* name = end;
    while (name > path && name[-1] != '/') --name;
    if (name == end) return NULL;
    char* out = TextCopyN(name, (size_t)(end - name));
    /* Only the literal forms are caught here; "%2E%2E" reaches DecodedName, which leaves it
       encoded. */
    if (strcmp(out, ".") == 0 || strcmp(out, "..") == 0) {
        free(out);
        return NULL;
    }
    for (char* p = out; *p; ++p)
        if ((unsigned char)*p < 0x20 || *p == 0x7f || PlatformIsSeparator(*p)) *p = '_';
#ifdef _WIN32
    char* decoded = DecodedName(out, 1);
#else
    char* decoded = DecodedName(out, 0);
#endif
    free(out);
    return decoded;
}

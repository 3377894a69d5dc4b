/*
 * Picks a status, a header's value or a SHA-256 digest out of raw response header text. Each
 * lookup starts from LastBlock, so the answers before the final one are ignored. HeadersSha256
 * builds on the others: HeadersValue copies the header, ListMember cuts out the algorithm's value
 * and DecodeInto turns it into bytes.
 */
#include "headers.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "checksum.h"
#include "text.h"

static const char* LastBlock(const char* headers) {
    const char* block = headers;
    /* "HTTP/" begins a block only at the start of the text or of a line; inside a value it is
       ignored. */
    for (const char* p = headers; (p = strstr(p, "HTTP/")) != NULL; ++p)
        if (p == headers || p[-1] == '\n') block = p;
    return block;
}

int HeadersStatus(const char* headers) {
    int status = 0;
    /* %*s skips the version, so "HTTP/1.1 404 Not Found" gives 404. */
    if (sscanf(LastBlock(headers), "HTTP/%*s %d", &status) != 1) return 0;
    return status;
}

char* HeadersValue(const char* headers, const char* name) {
    size_t n = strlen(name);
    const char* line = LastBlock(headers);
    while (line && *line) {
        if (TextStartsNoCase(line, name) && line[n] == ':') {
            const char* v = line + n + 1;
            while (*v == ' ' || *v == '\t') ++v;
            size_t len = strcspn(v, "\r\n");
            while (len > 0 && (v[len - 1] == ' ' || v[len - 1] == '\t')) --len;
            return TextCopyN(v, len);
        }
        line = strchr(line, '\n');
        if (line) ++line;
    }
    return NULL;
}

/* The member algorithm=value of a comma-separated list, value in new memory. */
static char* ListMember(const char* list, const char* algorithm) {
    size_t n = strlen(algorithm);
    for (const char* p = list; *p;) {
        while (*p == ' ' || *p == '\t' || *p == ',') ++p;
        size_t len = strcspn(p, ",");
        /* len > n keeps p[n] inside this member, and the = keeps a longer algorithm name from
           matching. */
        if (len > n && TextStartsNoCase(p, algorithm) && p[n] == '=') {
            const char* v = p + n + 1;
            size_t vlen = len - n - 1;
            while (vlen > 0 && (v[vlen - 1] == ' ' || v[vlen - 1] == '\t')) --vlen;
            return TextCopyN(v, vlen);
        }
        p += len;
    }
    return NULL;
}

static int DecodeInto(const char* text, uint8_t digest[kSha256Size]) {
    uint8_t out[64];
    int n = Base64Decode(text, out, sizeof out);
    /* digest is written after the length check, so a wrong length leaves it unchanged. */
    if (n != kSha256Size) return 0;
    memcpy(digest, out, kSha256Size);
    return 1;
}

int HeadersSha256(const char* headers, uint8_t digest[kSha256Size], const char** source) {
    int found = 0;
    char* repr = HeadersValue(headers, "Repr-Digest");
    if (repr) {
        /* A structured-field byte sequence: :BASE64: */
        char* value = ListMember(repr, "sha-256");
        size_t len = value ? strlen(value) : 0;
        /* The minimum of 2 keeps a lone ":" from serving as both colons. */
        if (len >= 2 && value[0] == ':' && value[len - 1] == ':') {
            value[len - 1] = '\0';
            found = DecodeInto(value + 1, digest);
        }
        free(value);
        free(repr);
        if (found) {
            *source = "Repr-Digest";
            return 1;
        }
    }
    /* Also reached when Repr-Digest is present but gave no digest. */
    char* legacy = HeadersValue(headers, "Digest");
    if (legacy) {
        char* value = ListMember(legacy, "SHA-256");
        if (value) found = DecodeInto(value, digest);
        free(value);
        free(legacy);
        if (found) {
            *source = "Digest";
            return 1;
        }
    }
    return 0;
}

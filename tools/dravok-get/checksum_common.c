/*
 * Converts digests to hex text and back without any cryptography library, so the code does not
 * depend on which one the build uses.
 */
#include <string.h>

#include "checksum.h"

void HexOf(const uint8_t* bytes, size_t n, char* out) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    out[2 * n] = '\0';
}

static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int ParseSha256Hex(const char* hex, uint8_t digest[32]) {
    if (strlen(hex) != 64) return 0;
    for (int i = 0; i < 32; ++i) {
        int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return 0;
        /* The first digit is the high half: "9f" gives 9 * 16 + 15 = 159. A later bad digit leaves
           the earlier bytes written. */
        digest[i] = (uint8_t)(hi * 16 + lo);
    }
    return 1;
}

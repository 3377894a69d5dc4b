/* SHA-256 of a file and Base64, through the platform's cryptography library (OpenSSL's
 * libcrypto on POSIX systems, BCrypt and CryptoAPI on Windows). A POSIX build without
 * libcrypto has neither (checksum_none.c): no --checksum, no check of a server's digest. */
#ifndef DRAVOK_GET_CHECKSUM_H
#define DRAVOK_GET_CHECKSUM_H

#include <stddef.h>
#include <stdint.h>

/* 1 when this build computes SHA-256 and decodes Base64; 0 when it was built without. */
int ChecksumsAvailable(void);

/* 1 and the digest; 0 with errno set when the file cannot be read. */
int Sha256OfFile(const char* path, uint8_t digest[32]);

/* Decodes standard Base64 (with padding) into out; the number of bytes, or -1 when the text is
 * no Base64 or does not fit. */
int Base64Decode(const char* text, uint8_t* out, size_t size);

/* Lower-case hex of bytes into out (2 * n + 1 bytes). */
void HexOf(const uint8_t* bytes, size_t n, char* out);

/* Parses 64 hex digits (either case); 1 on success. */
int ParseSha256Hex(const char* hex, uint8_t digest[32]);

#endif

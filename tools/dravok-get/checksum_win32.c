/*
 * Hashes a file block by block through BCrypt and leaves Base64 decoding to CryptoAPI, reporting
 * failures by return value and, for the hash, errno.
 */
#include <windows.h>

#include <bcrypt.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <wincrypt.h>

#include "checksum.h"

int ChecksumsAvailable(void) {
    return 1;
}

#ifndef BCRYPT_SUCCESS
#define BCRYPT_SUCCESS(status) ((NTSTATUS)(status) >= 0)
#endif

int Sha256OfFile(const char* path, uint8_t digest[32]) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) return 0;
    BCRYPT_ALG_HANDLE algorithm = NULL;
    BCRYPT_HASH_HANDLE hash = NULL;
    /* The && chain creates the hash only once the provider is open. Both handles start as NULL, so
       the cleanup releases just what was obtained, the hash before its provider. */
    int ok =
        BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, NULL, 0)) &&
        BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, NULL, 0, NULL, 0, 0));
    unsigned char block[65536];
    size_t n;
    while (ok && (n = fread(block, 1, sizeof block, f)) > 0)
        ok = BCRYPT_SUCCESS(BCryptHashData(hash, block, (ULONG)n, 0));
    int error = ferror(f) ? errno : 0;
    if (ok && !error) ok = BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, 32, 0));
    if (hash) BCryptDestroyHash(hash);
    if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
    fclose(f);
    if (error) {
        errno = error;
        return 0;
    }
    if (!ok) errno = EIO;
    return ok;
}

int Base64Decode(const char* text, uint8_t* out, size_t size) {
    /* length goes in as the room in out and comes back as the bytes decoded, with padding already
       left out. */
    DWORD length = (DWORD)size;
    DWORD skipped = 0, flags = 0;
    if (!CryptStringToBinaryA(text, (DWORD)strlen(text), CRYPT_STRING_BASE64, out, &length,
                              &skipped, &flags))
        return -1;
    return (int)length;
}

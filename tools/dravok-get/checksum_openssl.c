/*
 * Streams a file through an OpenSSL digest in 64 KB blocks, and decodes Base64 in one call after
 * checking its length.
 */
#include <errno.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>

#include "checksum.h"

int ChecksumsAvailable(void) {
    return 1;
}

int Sha256OfFile(const char* path, uint8_t digest[32]) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) return 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    int ok = context != NULL && EVP_DigestInit_ex(context, EVP_sha256(), NULL) == 1;
    unsigned char block[65536];
    size_t n;
    while (ok && (n = fread(block, 1, sizeof block, f)) > 0)
        ok = EVP_DigestUpdate(context, block, n) == 1;
    /* errno is saved before the cleanup, since fclose may change it. */
    int error = ferror(f) ? errno : 0;
    unsigned int length = 0;
    if (ok && !error) ok = EVP_DigestFinal_ex(context, digest, &length) == 1 && length == 32;
    EVP_MD_CTX_free(context);
    fclose(f);
    if (error) {
        errno = error;
        return 0;
    }
    if (!ok) errno = EIO;
    return ok;
}

int Base64Decode(const char* text, uint8_t* out, size_t size) {
    size_t len = strlen(text);
    /* The bound includes the padding, which EVP_DecodeBlock writes as bytes too: the 44 characters
       of a 32-byte digest need a size of 33, though 32 is returned. */
    if (len == 0 || len % 4 != 0 || len / 4 * 3 > size) return -1;
    /* EVP_DecodeBlock counts the padding as zero bytes: take them off again. */
    int n = EVP_DecodeBlock(out, (const unsigned char*)text, (int)len);
    if (n < 0) return -1;
    if (text[len - 1] == '=') --n;
    if (text[len - 2] == '=') --n;
    return n;
}

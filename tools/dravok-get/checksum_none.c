/* A build without a cryptography library: nothing is computed or decoded, so --checksum is
 * refused and a server's digest cannot be read (and is not checked). */
#include <errno.h>

#include "checksum.h"

int ChecksumsAvailable(void) {
    return 0;
}

int Sha256OfFile(const char* path, uint8_t digest[32]) {
    (void)path;
    (void)digest;
    errno = ENOSYS;
    return 0;
}

int Base64Decode(const char* text, uint8_t* out, size_t size) {
    (void)text;
    (void)out;
    (void)size;
    return -1;
}

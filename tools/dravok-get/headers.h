/* Reading response headers as the library returns them: every response block of a request, the
 * last one being the answer that counts (the earlier ones are redirects). */
#ifndef DRAVOK_GET_HEADERS_H
#define DRAVOK_GET_HEADERS_H

#include <stddef.h>
#include <stdint.h>

/* The status of the last block; 0 when there is none. */
int HeadersStatus(const char* headers);

/* The value of the named header in the last block, without surrounding blanks, in new memory
 * (free it); NULL when absent. */
char* HeadersValue(const char* headers, const char* name);

enum { kSha256Size = 32 };

/* The SHA-256 the server states for the file: Repr-Digest (sha-256=:BASE64:) first, then
 * Digest (SHA-256=BASE64). Returns 1 and fills digest and source (the header's name), 0 when
 * neither header holds one that decodes to 32 bytes. */
int HeadersSha256(const char* headers, uint8_t digest[kSha256Size], const char** source);

#endif

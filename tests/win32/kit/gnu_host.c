/* A MinGW host linked against the kit's GNU import library, with the flags
 * of the kit's pkg-config file: it fetches a page from the test server
 * whose address the suite gives in DRAVOK_TESTSERVER_URL. Exit status 0
 * when all went right. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dravok.h"

int main(void) {
    const char* base = getenv("DRAVOK_TESTSERVER_URL");
    if (base == NULL) {
        fprintf(stderr, "DRAVOK_TESTSERVER_URL is not set\n");
        return 2;
    }
    char url[256];
    snprintf(url, sizeof url, "%s/r/kit?body=kit", base);
    if (CURL_Init() != 1) {
        fprintf(stderr, "CURL_Init failed\n");
        return 1;
    }
    int length = 0;
    char* body = CURL_GetWebContent(url, &length);
    const int ok = body != NULL && length == 3 && memcmp(body, "kit", 3) == 0;
    if (!ok) fprintf(stderr, "unexpected body from %s\n", url);
    CURL_FreeBuffer(body);
    CURL_Free();
    return ok ? 0 : 1;
}

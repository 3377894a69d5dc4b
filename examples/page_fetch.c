/* page_fetch URL
 *
 * Fetches URL into memory and writes the body to standard output. An HTTP
 * error status is an answer like any other: its page is printed too. */
#include <stdio.h>

#include "dravok.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: page_fetch URL\n");
        return 2;
    }
    if (!CURL_Init()) {
        fprintf(stderr, "page_fetch: libcurl could not be loaded\n");
        return 1;
    }
    int length = -1;
    char* body = CURL_GetWebContent(argv[1], &length);
    int status = 0;
    if (body != NULL) {
        fwrite(body, 1, (size_t)length, stdout); /* the body may hold zero bytes */
        CURL_FreeBuffer(body);
    } else if (length == 0) {
        /* Null is also the result of an empty body: only the trace tells the
         * two apart (DRAVOK_TRACE=stderr shows it). */
        fprintf(stderr, "page_fetch: no body (empty, or the transfer failed)\n");
        status = 1;
    }
    CURL_Free();
    return status;
}

/* dravok-get: fetch a URL with the DRAVOK library. */
#include <stdio.h>
#include <string.h>

#include "dravok.h"

static void DRAVOK_CALL PrintTrace(const char* line, void* context) {
    (void)context;
    fprintf(stderr, "trace: %s\n", line);
}

static int Usage(FILE* out) {
    fprintf(out,
            "usage: dravok-get [-v] --page URL\n"
            "  --page URL  fetch URL and write its body to standard output\n"
            "  -v          show the library's trace lines on standard error\n");
    return 2;
}

int main(int argc, char** argv) {
    const char* url = NULL;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-v") == 0) {
            CURL_SetTraceHandler(PrintTrace, NULL);
        } else if (strcmp(argv[i], "--page") == 0 && i + 1 < argc) {
            url = argv[++i];
        } else if (strcmp(argv[i], "--help") == 0) {
            Usage(stdout);
            return 0;
        } else {
            return Usage(stderr);
        }
    }
    if (url == NULL) return Usage(stderr);
    if (!CURL_Init()) {
        fprintf(stderr, "dravok-get: libcurl (libcurl.so.4) could not be loaded\n");
        return 1;
    }
    int length = 0;
    char* body = CURL_GetWebContent(url, &length);
    int status = 0;
    if (body != NULL) {
        fwrite(body, 1, (size_t)length, stdout);
        CURL_FreeBuffer(body);
    } else if (length == 0) {
        fprintf(stderr, "dravok-get: no body from %s (run with -v to see why)\n", url);
        status = 1;
    }
    CURL_Free();
    return status;
}

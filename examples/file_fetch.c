/* file_fetch URL PATH
 *
 * Saves URL into the file at PATH. CURL_GetWebFile returns 1 whenever the
 * transfer ran, also for a refused connection or a 404 page (saved as the
 * file), so the host checks for itself: the status first, from the response
 * headers, and afterwards the saved length against the length the server
 * states. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dravok.h"

/* The status of the last response in a header text ("HTTP/1.1 200 OK\r\n..."
 * once per response, redirects first); 0 when there is none. */
static int LastStatus(const char* headers) {
    int status = 0;
    for (const char* line = headers; line != NULL && *line != '\0';) {
        if (strncmp(line, "HTTP/", 5) == 0) {
            const char* blank = strchr(line, ' ');
            if (blank != NULL) status = atoi(blank + 1);
        }
        line = strchr(line, '\n');
        if (line != NULL) ++line;
    }
    return status;
}

static long long FileLength(const char* path) {
    FILE* file = fopen(path, "rb");
    if (file == NULL) return -1;
    long long length = 0;
    while (getc(file) != EOF) ++length;
    fclose(file);
    return length;
}

static int Fetch(const char* url, const char* path) {
    int length = 0;
    char* headers = CURL_GetWebHeadInfo(url, &length);
    if (headers == NULL) {
        fprintf(stderr, "file_fetch: no answer from %s\n", url);
        return 1;
    }
    const int status = LastStatus(headers);
    CURL_FreeBuffer(headers);
    if (status < 200 || status > 299) {
        fprintf(stderr, "file_fetch: the server answers %d; %s is left alone\n", status, path);
        return 1;
    }
    if (!CURL_GetWebFile(url, path)) {
        fprintf(stderr, "file_fetch: cannot create %s\n", path);
        return 1;
    }
    const long long saved = FileLength(path);
    const long long stated = (long long)CURL_GetFileSize(url); /* -1: no length stated */
    if (saved < 0 || (stated >= 0 && saved != stated)) {
        fprintf(stderr, "file_fetch: the transfer failed (%lld of %lld bytes saved)\n", saved,
                stated);
        return 1;
    }
    printf("saved %lld bytes to %s\n", saved, path);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: file_fetch URL PATH\n");
        return 2;
    }
    if (!CURL_Init()) {
        fprintf(stderr, "file_fetch: libcurl could not be loaded\n");
        return 1;
    }
    const int status = Fetch(argv[1], argv[2]);
    CURL_Free();
    return status;
}

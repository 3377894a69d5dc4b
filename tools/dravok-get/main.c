/* dravok-get: download a URL with the DRAVOK library. */
#include <errno.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "download.h"
#include "dravok.h"
#include "trace_watch.h"

static const char kUsage[] =
    "usage: dravok-get [options] URL\n"
    "\n"
    "Downloads URL into a file, by default in 5 byte ranges fetched at once.\n"
    "\n"
    "  -o PATH    save to PATH (default: the last part of the URL's path)\n"
    "  -j N       fetch N ranges at once, 1 to 5 (default 5)\n"
    "  -c         continue a partial file; a file is continued in one range\n"
    "  --single   download in one stream instead; the whole transfer is limited\n"
    "             to 60 seconds, and the file is always started afresh\n"
    "  --size     print the size of the resource in bytes and exit\n"
    "  --head     print the response headers and exit\n"
    "  --page     print the body of the response on standard output and exit\n"
    "  -v         show the library's trace lines on standard error\n"
    "  --help     show this help\n"
    "  --version  show the version\n"
    "\n"
    "Ctrl-C stops a download and keeps the partial file; -c continues it.\n"
    "Exit status: 0 finished, 1 failed, 2 usage error, 130 stopped.\n";

static int UsageError(const char* format, const char* value) {
    fputs("dravok-get: ", stderr);
    fprintf(stderr, format, value);
    fputs("\nrun 'dravok-get --help' for the options\n", stderr);
    return EXIT_USAGE;
}

/* The last segment of the URL's path, the way download tools name a file by default. */
static int NameFromUrl(const char* url, char* out, size_t size) {
    const char* start = strstr(url, "://");
    start = start ? start + 3 : url;
    size_t length = strcspn(start, "?#");
    const char* path = memchr(start, '/', length);
    const char* end = start + length;
    if (path == NULL) return 0;
    const char* name = end;
    while (name > path && name[-1] != '/') --name;
    size_t n = (size_t)(end - name);
    if (n == 0 || n >= size) return 0;
    memcpy(out, name, n);
    out[n] = '\0';
    if (strcmp(out, ".") == 0 || strcmp(out, "..") == 0) return 0;
    for (char* p = out; *p; ++p)
        if ((unsigned char)*p < 0x20 || *p == 0x7f) *p = '_';
    return 1;
}

/* Catches the usual mistakes with the target path before any request is made. */
static int CheckTarget(const char* path) {
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        fprintf(stderr, "dravok-get: %s is a folder: give a file name with -o\n", path);
        return 0;
    }
    char folder[4096];
    const char* slash = strrchr(path, '/');
    if (slash == NULL)
        snprintf(folder, sizeof folder, ".");
    else if (slash == path)
        snprintf(folder, sizeof folder, "/");
    else
        snprintf(folder, sizeof folder, "%.*s", (int)(slash - path), path);
    if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr,
                "dravok-get: the folder %s does not exist: create it (mkdir -p %s) or choose "
                "another path with -o\n",
                folder, folder);
        return 0;
    }
    if (access(folder, W_OK | X_OK) != 0) {
        fprintf(stderr,
                "dravok-get: the folder %s is not writable (%s): choose another path with -o\n",
                folder, strerror(errno));
        return 0;
    }
    return 1;
}

static void ExplainQueryFailure(const char* what) {
    WatchReport report;
    WatchSnapshot(&report);
    if (report.queryText[0])
        fprintf(stderr, "dravok-get: %s failed: %s\n", what, report.queryText);
    else
        fprintf(stderr, "dravok-get: %s failed; run it again with -v to see why\n", what);
}

static int QuerySize(const char* url) {
    int64_t size = CURL_GetFileSize(url);
    if (size > 0) {
        printf("%lld\n", (long long)size);
        return EXIT_FINISHED;
    }
    if (size < 0) {
        fprintf(stderr, "dravok-get: the server did not tell the size of %s\n", url);
        return EXIT_FAILED;
    }
    ExplainQueryFailure("the size query");
    return EXIT_FAILED;
}

static int QueryHeaders(const char* url) {
    int length = 0;
    char* headers = CURL_GetWebHeadInfo(url, &length);
    if (headers == NULL) {
        ExplainQueryFailure("the header query");
        return EXIT_FAILED;
    }
    fwrite(headers, 1, (size_t)length, stdout);
    CURL_FreeBuffer(headers);
    return EXIT_FINISHED;
}

static int FetchPage(const char* url) {
    int length = 0;
    char* body = CURL_GetWebContent(url, &length);
    if (body != NULL) {
        fwrite(body, 1, (size_t)length, stdout);
        CURL_FreeBuffer(body);
        return EXIT_FINISHED;
    }
    WatchReport report;
    WatchSnapshot(&report);
    if (report.queryText[0]) {
        ExplainQueryFailure("the request");
        return EXIT_FAILED;
    }
    return EXIT_FINISHED; /* an empty body */
}

int main(int argc, char** argv) {
    /* Narrow texts reach the library in the locale's character set, as the shell gave them. */
    setlocale(LC_CTYPE, "");
    signal(SIGPIPE, SIG_IGN);

    DownloadOptions o = {NULL, NULL, 5, 0, 0, 0};
    enum { DOWNLOAD, SIZE, HEAD, PAGE } mode = DOWNLOAD;
    int jGiven = 0;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            fputs(kUsage, stdout);
            return EXIT_FINISHED;
        } else if (strcmp(a, "--version") == 0) {
            printf("dravok-get %s\n", DRAVOK_GET_VERSION);
            return EXIT_FINISHED;
        } else if (strcmp(a, "-o") == 0 || strcmp(a, "-j") == 0) {
            if (i + 1 >= argc) return UsageError("%s needs a value", a);
            const char* v = argv[++i];
            if (a[1] == 'o') {
                if (v[0] == '\0') return UsageError("%s", "-o needs a path");
                o.output = v;
            } else {
                char* end = NULL;
                long n = strtol(v, &end, 10);
                if (end == v || *end != '\0' || n < 1 || n > 5)
                    return UsageError("-j takes a number from 1 to 5, not '%s'", v);
                o.ranges = (int)n;
                jGiven = 1;
            }
        } else if (strncmp(a, "-j", 2) == 0 && a[2] != '\0') {
            char* end = NULL;
            long n = strtol(a + 2, &end, 10);
            if (*end != '\0' || n < 1 || n > 5)
                return UsageError("-j takes a number from 1 to 5, not '%s'", a + 2);
            o.ranges = (int)n;
            jGiven = 1;
        } else if (strcmp(a, "-c") == 0) {
            o.resume = 1;
        } else if (strcmp(a, "--single") == 0) {
            o.single = 1;
        } else if (strcmp(a, "--size") == 0) {
            mode = SIZE;
        } else if (strcmp(a, "--head") == 0) {
            mode = HEAD;
        } else if (strcmp(a, "--page") == 0) {
            mode = PAGE;
        } else if (strcmp(a, "-v") == 0) {
            o.verbose = 1;
        } else if (strcmp(a, "--") == 0 && i + 1 < argc && o.url == NULL && i + 2 == argc) {
            o.url = argv[++i];
        } else if (a[0] == '-') {
            return UsageError("unknown option %s", a);
        } else if (o.url != NULL) {
            return UsageError("one URL only; '%s' is a second one", a);
        } else {
            o.url = a;
        }
    }
    if (o.url == NULL) return UsageError("%s", "no URL given");
    if (o.single && o.resume)
        return UsageError("%s", "-c continues a file in the segmented download; drop --single");
    if (o.single && jGiven)
        return UsageError("%s", "-j is for the segmented download; drop --single");

    char name[1024];
    if (mode == DOWNLOAD) {
        if (o.output == NULL) {
            if (!NameFromUrl(o.url, name, sizeof name))
                return UsageError("%s", "the URL names no file: give one with -o PATH");
            o.output = name;
        }
        if (!CheckTarget(o.output)) return EXIT_FAILED;
    }

    WatchInstall(o.verbose, NULL);
    if (!CURL_Init()) {
        fprintf(stderr,
                "dravok-get: libcurl (libcurl.so.4) could not be loaded: install the libcurl4 "
                "package\n");
        return EXIT_FAILED;
    }
    int status;
    switch (mode) {
        case SIZE:
            status = QuerySize(o.url);
            break;
        case HEAD:
            status = QueryHeaders(o.url);
            break;
        case PAGE:
            status = FetchPage(o.url);
            break;
        default:
            status = RunDownload(&o);
            break;
    }
    CURL_Free();
    fflush(stdout);
    return status;
}

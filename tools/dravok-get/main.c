/* dravok-get: download URLs with the DRAVOK library. */
#include <errno.h>
#include <getopt.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "checksum.h"
#include "download.h"
#include "dravok.h"
#include "exit_status.h"
#include "explain.h"
#include "headers.h"
#include "paths.h"
#include "progress.h"
#include "retry.h"
#include "text.h"
#include "units.h"

/* The limit of 5 connections is written out here and in the -j error message, while the check
   itself uses kMaxRanges, so a change to the constant has to reach both texts. */
static const char kUsage[] =
    "usage: dravok-get [options] URL...\n"
    "\n"
    "Downloads each URL into a file, by default in byte ranges over up to 5 connections at\n"
    "once, one URL after another.\n"
    "\n"
    "  -o, --output=PATH     save to PATH; with one URL only\n"
    "  -o -                  write the body to standard output as it arrives, in one stream\n"
    "             and for as long as it takes (below 1 byte/s for 60 s it fails); it cannot\n"
    "             be continued, and --retry tries again only while nothing was written\n"
    "  -O, --remote-name     save under the last part of the URL's path (the default)\n"
    "  -d, --directory=DIR   save into DIR (created when missing) instead of the current folder\n"
    "  -i, --input-file=FILE read URLs from FILE, one a line, # for comments; - is standard input\n"
    "  -j, --jobs=N          fetch N ranges at once, 1 to 5 (default 5)\n"
    "  -c, --continue        continue a partial file: each range where it stopped (the\n"
    "             record PATH.dravok beside the file says which bytes are there); a file\n"
    "             without one is continued in one range; a file that changed on the server\n"
    "             is downloaded afresh\n"
    "      --retry=N         after a failure another try can mend, try again up to N times,\n"
    "             continuing the file: a connection that broke off or was reset, a server that\n"
    "             sent less than the size or stopped sending, an HTTP status of 500 or more;\n"
    "             not an HTTP status below 500, a file that cannot be written, a resource that\n"
    "             changed on the server. Waits 1 s, 2 s, 4 s ... at most 30 s before each try\n"
    "      --single          download in one stream instead; the whole transfer is limited\n"
    "             to 60 seconds, and the file is always started afresh\n"
    "      --no-clobber      keep a file that exists instead of replacing it\n"
    "      --checksum=sha256=HEX\n"
    "                        check the finished file's SHA-256 (sha-256=HEX too); a\n"
    "                        server's Repr-Digest or Digest with a SHA-256 is always\n"
    "                        checked; not in a build without OpenSSL\n"
    "      --size            print the size of the resource in bytes and exit\n"
    "      --head            print the response headers and exit\n"
    "      --page            print the body of the response on standard output and exit\n"
    "  -H, --header=LINE     send the header line 'Name: value' with every request of the\n"
    "             download (repeatable); an Authorization or Cookie line goes to the URL's\n"
    "             host only, never to another host a redirect leads to\n"
    "      --user-agent=TEXT\n"
    "                        send TEXT as the User-Agent instead of the library's own\n"
    "      --referer=URL     send URL as the Referer\n"
    "      --limit-rate=RATE\n"
    "                        receive at most RATE bytes per second, all ranges together;\n"
    "                        k and M multiply by 1024 and 1048576 (200k, 2.5M)\n"
    "  -q, --quiet           print nothing but errors\n"
    "  -v, --verbose         show the library's trace lines on standard error\n"
    "  -h, --help            show this help\n"
    "  -V, --version         show the versions of dravok-get, the library and libcurl\n"
    "\n"
    "Ctrl-C stops a download and keeps the partial file; -c continues it.\n"
    "Exit status: 0 all finished, 1 a failure nothing tells more of (a checksum), 2 usage\n"
    "error, 3 a local file error, 4 a network failure, 5 TLS verification, 6 authentication\n"
    "(401, 407), 7 a protocol error (a refused range, a changed file), 8 another error status\n"
    "of the server, 130 stopped by Ctrl-C; of several URLs, the lowest above 1 stands.\n";

/* format has to hold exactly one %s, as value is the one argument passed on; a message without a
   value is itself given as value, with "%s" as the format. The result is EXIT_USAGE, so a caller
   can report and return in one statement. */
static int UsageError(const char* format, const char* value) {
    fputs("dravok-get: ", stderr);
    fprintf(stderr, format, value);
    fputs("\nrun 'dravok-get --help' for the options\n", stderr);
    return EXIT_USAGE;
}

/* Whether the thread's last call failed as a transfer (an answer with an error status is still
 * an answer here), with the library's words in *why. */
static int QueryFailed(CURLOutcome* why) {
    /* Callers read *why only after a result of 1; without a recorded outcome it holds nothing to
       rely on. */
    if (!CURL_GetLastOutcome(why)) return 0;
    return why->reason != DRAVOK_REASON_NONE && why->reason != DRAVOK_REASON_HTTP_STATUS;
}

/* Explains the failed query and gives its exit status. */
static int ExplainQueryFailure(const char* what) {
    CURLOutcome why;
    /* why is read below only where failed is 1. Without a recorded failure the user gets the hint
       to use -v, and the exit status is the general EXIT_FAILED. */
    int failed = QueryFailed(&why);
    if (failed && why.text[0])
        fprintf(stderr, "dravok-get: %s failed: %s\n", what, why.text);
    else
        fprintf(stderr, "dravok-get: %s failed; run it again with -v to see why\n", what);
    return failed ? ExitStatusOfReason(why.reason, why.curlCode, why.httpStatus) : EXIT_FAILED;
}

/* Prints the bare number on standard output and sends explanations to standard error, so a script
   can use the output as it is. */
static int QuerySize(const char* url) {
    /* The headers, not the size export alone: an error page's length is no size, and only the
     * status tells it from the resource's. */
    int length = 0;
    char* headers = CURL_GetWebHeadInfo(url, &length);
    if (headers == NULL) return ExplainQueryFailure("the size query");
    int status = HeadersStatus(headers);
    /* stated is a copy of its own, so the headers can be freed before it is read. */
    char* stated = HeadersValue(headers, "Content-Length");
    CURL_FreeBuffer(headers);
    if (status >= 400) {
        free(stated);
        char* shown = UrlForDisplay(url);
        fprintf(stderr, "dravok-get: the server answered HTTP %d for %s: it has no size to tell\n",
                status, shown);
        free(shown);
        return ExitStatusOfReason(DRAVOK_REASON_HTTP_STATUS, 0, status);
    }
    char* end = NULL;
    long long size = stated ? strtoll(stated, &end, 10) : -1;
    /* Text without digits, or with something after them, counts as no size: "12x" leaves end at
       the x. -1 also stands for a missing header, while 0 is a valid size and is printed. */
    if (stated && (end == stated || *end != '\0')) size = -1;
    free(stated);
    if (size >= 0) {
        printf("%lld\n", (long long)size);
        return EXIT_FINISHED;
    }
    char* shown = UrlForDisplay(url);
    fprintf(stderr, "dravok-get: the server did not tell the size of %s\n", shown);
    free(shown);
    return EXIT_FAILED;
}

/* Writes the header text as the library returns it, length bytes, earlier response blocks
   included. An error status of the server still ends in EXIT_FINISHED, as the headers were what
   was asked for; QuerySize treats it as a failure. */
static int QueryHeaders(const char* url) {
    int length = 0;
    char* headers = CURL_GetWebHeadInfo(url, &length);
    if (headers == NULL) return ExplainQueryFailure("the header query");
    fwrite(headers, 1, (size_t)length, stdout);
    CURL_FreeBuffer(headers);
    return EXIT_FINISHED;
}

static int FetchPage(const char* url) {
    int length = 0;
    char* body = CURL_GetWebContent(url, &length);
    if (body != NULL) {
        /* The stream is switched before the first byte is written: a text stream on Windows would
           turn each \n of the body into \r\n. */
        PlatformBinaryStdout();
        fwrite(body, 1, (size_t)length, stdout);
        CURL_FreeBuffer(body);
        return EXIT_FINISHED;
    }
    /* A missing body can mean a failed request or an empty answer; the recorded outcome decides
       which. */
    CURLOutcome why;
    if (QueryFailed(&why)) return ExplainQueryFailure("the request");
    return EXIT_FINISHED; /* an empty body */
}

/* ---- URLs ------------------------------------------------------------------------------------ */

typedef struct UrlList {
    /* The list owns the strings in items, and the first count of its capacity slots are filled. A
       zeroed list is a valid empty one. */
    char** items;
    int count, capacity;
} UrlList;

/* What main allocates, released at exit whichever way it returns. */
static UrlList g_urls;
/* The download options point into this list, so it has to stay unchanged once the options are
   read. */
static UrlList g_headerLines;
/* g_targets and g_shownUrls run parallel to g_urls by index; g_targetCount says how many of their
   entries are filled and have to be freed. */
static char** g_targets;
static char** g_shownUrls;
static int g_targetCount;

/* Runs through atexit, after a return from main as well as after the exit in AddUrl, and so at
   different stages of the setup. The statics start as zero and freeing NULL does nothing, so
   stages not yet reached need no test. */
static void FreeAll(void) {
    for (int i = 0; i < g_urls.count; ++i) free(g_urls.items[i]);
    free(g_urls.items);
    for (int i = 0; i < g_headerLines.count; ++i) free(g_headerLines.items[i]);
    free(g_headerLines.items);
    for (int i = 0; i < g_targetCount; ++i) {
        free(g_targets[i]);
        free(g_shownUrls[i]);
    }
    free(g_targets);
    free(g_shownUrls);
    DownloadCleanup();
}

/* Stores a copy, so the caller keeps its own string. The array grows by doubling: 8, 16, 32 slots.
   Header lines are collected with it as well. */
static void AddUrl(UrlList* list, const char* url) {
    if (list->count == list->capacity) {
        int capacity = list->capacity ? list->capacity * 2 : 8;
        /* The new address goes into grown first: if realloc fails, list->items still holds the old
           block, and FreeAll, run by exit, can free it. */
        char** grown = realloc(list->items, (size_t)capacity * sizeof *grown);
        if (grown == NULL) {
            fputs("dravok-get: out of memory\n", stderr);
            exit(EXIT_FAILED);
        }
        list->items = grown;
        list->capacity = capacity;
    }
    list->items[list->count++] = TextCopy(url);
}

/* One URL a line; blank lines and lines starting with # (after blanks) are skipped. */
static int ReadUrlFile(const char* path, UrlList* list) {
    /* The result is 0 when the file cannot be opened or a read fails; URLs read before the failure
       stay in the list. */
    FILE* f = strcmp(path, "-") == 0 ? stdin : fopen(path, "r");
    if (f == NULL) return 0;
    size_t capacity = 256, length = 0;
    char* line = TextAlloc(capacity);
    int c;
    /* The body also runs for EOF, so a last line without a newline is added like the others. After
       a final newline, EOF yields an empty line, which is skipped. */
    do {
        c = fgetc(f);
        if (c != EOF && c != '\n') {
            /* One place is kept for the closing NUL: a buffer of 256 is doubled when the 256th
               character arrives, at length 255. */
            if (length + 1 >= capacity) {
                char* grown = TextAlloc(capacity * 2);
                memcpy(grown, line, length);
                free(line);
                line = grown;
                capacity *= 2;
            }
            line[length++] = (char)c;
            continue;
        }
        line[length] = '\0';
        char* start = line;
        while (*start == ' ' || *start == '\t') ++start;
        /* A trailing \r is cut too, so a list with CRLF line ends gives the same URLs as one with
           LF. */
        char* end = start + strlen(start);
        while (end > start && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r')) --end;
        *end = '\0';
        if (*start && *start != '#') AddUrl(list, start);
        length = 0;
    } while (c != EOF);
    /* Asked before fclose, after which f must not be used. Standard input is left open, as it was
       not opened here. */
    int ok = !ferror(f);
    free(line);
    if (f != stdin) fclose(f);
    return ok;
}

/* ---- Targets --------------------------------------------------------------------------------- */

/* The usual mistakes with a target path, before any request is made. */
static int TargetUsable(const char* path) {
    FileFacts file, folderFacts;
    PlatformFileFacts(path, &file);
    char* folder = FolderOf(path);
    PlatformFileFacts(folder, &folderFacts);
    /* An existing file is judged by its own permission, a new one by its folder's, because
       creating a file needs write access to the folder. The folder has to exist in both cases;
       main creates the one given with -d before this runs. */
    int usable = !(file.exists && file.isFolder) && folderFacts.exists && folderFacts.isFolder &&
                 (file.exists ? PlatformFileWritable(path) : PlatformFolderWritable(folder));
    free(folder);
    if (!usable) {
        /* No system call has failed at this point, so the reason is empty and ExplainUnwritable
           works out the cause from the file system. */
        ExplainUnwritable(path, "");
    } else if (!PlatformNameFits(path)) {
        Say("dravok-get: cannot create %s: the name is too long for the file system", path);
        Say("  choose a shorter name with -o");
        usable = 0;
    }
    return usable;
}

/* ---- Request options ------------------------------------------------------------------------ */

/* A header line as -H gives it: "Name: value" with a name of token characters. NULL when it is
 * one; otherwise what is wrong with it. */
static const char* HeaderLineProblem(const char* line) {
    /* The result is the end of a sentence that main begins with the header line. A colon in first
       place would mean an empty name and is refused like a missing one. */
    const char* colon = strchr(line, ':');
    if (colon == NULL || colon == line) return "is no 'Name: value' line";
    for (const char* p = line; p < colon; ++p) {
        unsigned char c = (unsigned char)*p;
        if (c <= ' ' || c >= 0x7f || strchr("\"(),/;<=>?@[\\]{}", c))
            return "has a name that is not one word";
    }
    /* A tab is allowed in a value, other control characters are not: a \r or \n would end this
       line in the request and begin another. */
    for (const char* p = colon + 1; *p; ++p) {
        unsigned char c = (unsigned char)*p;
        if ((c < ' ' && c != '\t') || c == 0x7f) return "holds a line break or a control character";
    }
    static const char* const kOwn[] = {"Range", "If-Range", "Host", "Content-Length"};
    for (size_t i = 0; i < sizeof kOwn / sizeof kOwn[0]; ++i) {
        size_t n = strlen(kOwn[i]);
        /* Equal length plus an equal start compares the whole name without regard to case: "range:
           x" is refused, "Ranges: x" is not. */
        if ((size_t)(colon - line) == n && TextStartsNoCase(line, kOwn[i]))
            return "names a header that dravok-get sets itself (Range, If-Range, Host and "
                   "Content-Length cannot be given)";
    }
    return NULL;
}

/* --limit-rate as wget reads it: a number, optionally with a fraction, and k or M (1024 or
 * 1048576 times). 0 when it is none or below 1 byte per second. */
static int64_t ParseRate(const char* text) {
    char* end = NULL;
    errno = 0;
    /* main sets LC_CTYPE alone, so strtod takes a dot as the decimal point whatever the user's
       locale: "2.5M" is read as 2.5 and becomes 2621440. The test !(value >= 0.0) is put this way
       round to refuse NaN too, for which the comparison is false. */
    double value = strtod(text, &end);
    if (end == text || errno != 0 || !(value >= 0.0)) return 0;
    if (*end == 'k' || *end == 'K') {
        value *= 1024.0;
        ++end;
    } else if (*end == 'm' || *end == 'M') {
        value *= 1048576.0;
        ++end;
    }
    /* The suffix is applied before the lower limit, so 0.5k is accepted as 512. The upper limit
       also stops an infinity and keeps the value well inside int64_t for the cast. */
    if (*end != '\0' || value < 1.0 || value > 9.0e15) return 0;
    return (int64_t)value;
}

/* A URL that no request can carry as it is: a blank or a control character in it. */
static int UrlHoldsBlank(const char* url) {
    /* Read as unsigned: where char is signed, the bytes of UTF-8 letters would be negative and
       count as lower than the blank. */
    for (const unsigned char* p = (const unsigned char*)url; *p; ++p)
        if (*p <= ' ' || *p == 0x7f) return 1;
    return 0;
}

/* The versions of the tool, of the library's interface it was built with and of the libcurl
 * the library runs on (loaded for the purpose). */
static int PrintVersions(void) {
    printf("dravok-get %s\n", DRAVOK_GET_VERSION);
    printf("DRAVOK %d.%d.%d\n", DRAVOK_VERSION_MAJOR, DRAVOK_VERSION_MINOR, DRAVOK_VERSION_PATCH);
    /* A libcurl that cannot be loaded is reported as a line of the output and leaves the exit
       status alone. The version is asked for before CURL_Free, while the library is still loaded. */
    if (CURL_Init()) {
        const char* curl = PlatformLibcurlVersion();
        printf("libcurl %s\n", curl ? curl : "(version unknown)");
        CURL_Free();
    } else {
        printf("libcurl not loaded\n");
    }
    return EXIT_FINISHED;
}

enum {
    /* Starting at 256 puts these values above the character codes, so they cannot meet a short
       option's letter in main's switch. */
    kOptSingle = 256,
    kOptSize,
    kOptHead,
    kOptPage,
    kOptNoClobber,
    kOptChecksum,
    kOptRetry,
    kOptUserAgent,
    kOptReferer,
    kOptLimitRate,
};

/* An option with a short form has that letter as its value, so both forms end in the same case.
   The zero entry closes the table for getopt_long and for the search by name in main. */
static const struct option kLongOptions[] = {
    {"output", required_argument, NULL, 'o'},
    {"remote-name", no_argument, NULL, 'O'},
    {"directory", required_argument, NULL, 'd'},
    {"input-file", required_argument, NULL, 'i'},
    {"jobs", required_argument, NULL, 'j'},
    {"continue", no_argument, NULL, 'c'},
    {"quiet", no_argument, NULL, 'q'},
    {"verbose", no_argument, NULL, 'v'},
    {"help", no_argument, NULL, 'h'},
    {"version", no_argument, NULL, 'V'},
    {"single", no_argument, NULL, kOptSingle},
    {"size", no_argument, NULL, kOptSize},
    {"head", no_argument, NULL, kOptHead},
    {"page", no_argument, NULL, kOptPage},
    {"no-clobber", no_argument, NULL, kOptNoClobber},
    {"checksum", required_argument, NULL, kOptChecksum},
    {"retry", required_argument, NULL, kOptRetry},
    {"header", required_argument, NULL, 'H'},
    {"user-agent", required_argument, NULL, kOptUserAgent},
    {"referer", required_argument, NULL, kOptReferer},
    {"limit-rate", required_argument, NULL, kOptLimitRate},
    {NULL, 0, NULL, 0},
};

/* Goes in stages: read the options, check how they combine, name the targets, create the folder,
   load libcurl, then query or download. A mistake on the command line is thus reported before a
   folder is created or a request is made. */
int main(int argc, char** argv) {
    /* Narrow texts reach the library in the locale's character set, as the shell gave them. */
    setlocale(LC_CTYPE, "");

    DownloadOptions base;
    /* Zero stands for off or not given; ranges gets a default of its own. */
    memset(&base, 0, sizeof base);
    base.ranges = kMaxRanges;
    enum { DOWNLOAD, SIZE, HEAD, PAGE } mode = DOWNLOAD;
    const char* output = NULL;
    const char* directory = NULL;
    int remoteName = 0, jobsGiven = 0, retryGiven = 0, verbose = 0;
    /* Registered before the options are read, because the option loop already fills the lists and
       can return or exit. */
    atexit(FreeAll);

    opterr = 0; /* the tool's own messages */
    int c;
    int headerGiven = 0;
    /* The leading colon makes getopt_long return ':' for a missing value instead of '?', so that
       mistake gets its own message. */
    while ((c = getopt_long(argc, argv, ":o:Od:i:j:cqvhVH:", kLongOptions, NULL)) != -1) {
        switch (c) {
            case 'o':
                if (optarg[0] == '\0') return UsageError("%s", "-o needs a path");
                output = optarg;
                break;
            case 'O':
                remoteName = 1;
                break;
            case 'd':
                if (optarg[0] == '\0') return UsageError("%s", "-d needs a folder");
                directory = optarg;
                break;
            case 'i':
                /* These URLs enter the list when the option is met, and so come before the ones on
                   the command line, which are added after the loop. */
                if (!ReadUrlFile(optarg, &g_urls))
                    return UsageError("the URL list %s cannot be read", optarg);
                break;
            case 'j': {
                char* end = NULL;
                long n = strtol(optarg, &end, 10);
                /* end has to have moved and to stand at the end of the text, so '' and '3x' are
                   refused. A number too large for long comes back as LONG_MAX or LONG_MIN and
                   fails the range check. */
                if (end == optarg || *end != '\0' || n < 1 || n > kMaxRanges)
                    return UsageError("-j takes a number from 1 to 5, not '%s'", optarg);
                base.ranges = (int)n;
                /* Remembered apart from the value, because -j 5 equals the default and still
                   conflicts with --single and -o -. */
                jobsGiven = 1;
                break;
            }
            case 'c':
                base.resume = 1;
                break;
            case 'q':
                base.quiet = 1;
                break;
            case 'v':
                verbose = 1;
                break;
            case 'h':
                fputs(kUsage, stdout);
                return EXIT_FINISHED;
            case 'V':
                return PrintVersions();
            case 'H':
            case kOptUserAgent:
            case kOptReferer: {
                /* --user-agent and --referer become header lines here, so they pass the same check
                   and travel in the same list as -H: --referer=X turns into "Referer: X". */
                char* line =
                    c == 'H' ? TextCopy(optarg)
                             : TextFormat("%s: %s", c == kOptUserAgent ? "User-Agent" : "Referer",
                                          optarg);
                const char* problem = HeaderLineProblem(line);
                if (problem) {
                    /* Printed directly because the message has two values and UsageError takes
                       one. */
                    fprintf(stderr, "dravok-get: the header line '%s' %s\n", line, problem);
                    fputs("run 'dravok-get --help' for the options\n", stderr);
                    free(line);
                    return EXIT_USAGE;
                }
                AddUrl(&g_headerLines, line);
                free(line);
                headerGiven = 1;
                break;
            }
            case kOptLimitRate:
                base.limitRate = ParseRate(optarg);
                /* 0 is ParseRate's mark for a bad rate, and in base it is the state without the
                   option, so it cannot be given as a rate. */
                if (base.limitRate == 0)
                    return UsageError(
                        "--limit-rate takes bytes per second, with k or M after the number "
                        "(200k, 2.5M), not '%s'",
                        optarg);
                break;
            case kOptSingle:
                base.single = 1;
                break;
            case kOptSize:
                /* Of --size, --head and --page, the last one given decides. */
                mode = SIZE;
                break;
            case kOptHead:
                mode = HEAD;
                break;
            case kOptPage:
                mode = PAGE;
                break;
            case kOptNoClobber:
                base.noClobber = 1;
                break;
            case kOptChecksum:
                if (!ChecksumsAvailable())
                    return UsageError("%s",
                                      "--checksum is not available: this dravok-get was built "
                                      "without OpenSSL (libssl-dev)");
                /* sha256= as the tool wrote it first, sha-256= as other tools and the
                 * digest headers spell it, in any case. */
                const char* hex = TextStartsNoCase(optarg, "sha256=")    ? optarg + 7
                                  : TextStartsNoCase(optarg, "sha-256=") ? optarg + 8
                                                                         : NULL;
                /* hex points past the prefix, 7 characters for sha256= and 8 for sha-256=. NULL
                   marks another prefix and is tested before ParseSha256Hex reads the digits. */
                if (hex == NULL || !ParseSha256Hex(hex, base.checksum))
                    return UsageError(
                        "--checksum takes sha256= (or sha-256=) and 64 hex digits, not '%s'",
                        optarg);
                base.hasChecksum = 1;
                break;
            case kOptRetry: {
                char* end = NULL;
                long n = strtol(optarg, &end, 10);
                /* 0 is allowed and equals the default, yet it sets retryGiven, so --retry=0 is
                   refused together with --single as well. */
                if (end == optarg || *end != '\0' || n < 0 || n > kMaxRetries)
                    return UsageError("--retry takes a number from 0 to 100, not '%s'", optarg);
                base.retries = (int)n;
                retryGiven = 1;
                break;
            }
            case ':': {
                char option[3] = {'-', (char)optopt, '\0'};
                return UsageError("%s needs a value", optopt ? option : argv[optind - 1]);
            }
            default: {
                /* getopt_long names a long option given a value it takes none of by its
                 * short letter: say which option and what is wrong. */
                const char* given = argv[optind - 1];
                /* For --quiet=yes, name becomes "--quiet", and name + 2 leaves out the dashes,
                   which the table does not have. Text that matches no valueless option goes on to
                   the unknown-option message. */
                const char* equals = strchr(given, '=');
                if (strncmp(given, "--", 2) == 0 && equals != NULL) {
                    char* name = TextCopyN(given, (size_t)(equals - given));
                    int known = 0;
                    for (const struct option* o = kLongOptions; o->name; ++o)
                        known |= strcmp(name + 2, o->name) == 0 && o->has_arg == no_argument;
                    /* The message reads name, so it is printed before name is freed. The 0 is not
                       returned, as known is 0 in that case. */
                    int status = known ? UsageError("%s takes no value", name) : 0;
                    free(name);
                    if (known) return status;
                }
                char option[3] = {'-', (char)optopt, '\0'};
                return UsageError("unknown option %s", optopt ? option : given);
            }
        }
    }
    for (int i = optind; i < argc; ++i) AddUrl(&g_urls, argv[i]);

    if (g_urls.count == 0) return UsageError("%s", "no URL given");
    /* The whole list is checked before anything is fetched, so one bad URL ends the run with no
       file downloaded. */
    for (int i = 0; i < g_urls.count; ++i) {
        if (UrlHoldsBlank(g_urls.items[i])) {
            char* shown = UrlForDisplay(g_urls.items[i]);
            /* This text is a printf format, so %%20 is printed as %20. */
            int status = UsageError(
                "the URL '%s' holds a blank or a control character, which a "
                "URL cannot hold: write a space as %%20",
                shown);
            free(shown);
            return status;
        }
    }
    if (headerGiven && mode != DOWNLOAD)
        return UsageError("%s",
                          "-H, --user-agent and --referer are sent by downloads only: --size, "
                          "--head and --page cannot carry them");
    /* Taken after the options are read: adding a line can move the array, and a pointer stored
       earlier would then be stale. */
    base.headers = (const char* const*)g_headerLines.items;
    base.headerCount = g_headerLines.count;
    if (mode != DOWNLOAD && g_urls.count > 1)
        return UsageError("%s", "--size, --head and --page take one URL");
    if (output && remoteName) return UsageError("%s", "-o and -O name the file twice: keep one");
    if (output && g_urls.count > 1)
        return UsageError("%s", "-o names one file: for several URLs, use -d DIR");
    if (base.single && base.resume)
        return UsageError("%s", "-c continues a file in the segmented download; drop --single");
    if (base.single && jobsGiven)
        return UsageError("%s", "-j is for the segmented download; drop --single");
    if (base.single && retryGiven)
        return UsageError("%s",
                          "--retry continues a file in the segmented download; drop --single");
    if (base.resume && base.noClobber)
        return UsageError("%s", "-c continues a file and --no-clobber keeps it: use one");
    if (base.hasChecksum && g_urls.count > 1) return UsageError("%s", "--checksum is for one URL");
    int toStdout = output && strcmp(output, "-") == 0;
    if (toStdout) {
        if (base.resume) return UsageError("%s", "standard output cannot be continued: drop -c");
        if (jobsGiven) return UsageError("%s", "-o - writes in one stream: drop -j");
        if (base.hasChecksum)
            return UsageError("%s", "--checksum checks a file: it cannot check -o -");
        /* Set after the checks on --single, so that -o - gets through together with --retry, which
           --single itself does not. */
        base.single = 1;
    }

    /* Every URL's file name before anything is downloaded. */
    char** targets = TextAlloc((size_t)g_urls.count * sizeof *targets);
    /* Handed to the globals before the entries are filled, so FreeAll can release them if the loop
       returns early. */
    g_targets = targets;
    g_shownUrls = TextAlloc((size_t)g_urls.count * sizeof *g_shownUrls);
    /* g_targetCount is raised at the end of a round, when both strings of the entry are set, so
       FreeAll does not touch slots that are still unfilled. */
    for (int i = 0; i < g_urls.count; ++i, g_targetCount = i) {
        g_shownUrls[i] = UrlForDisplay(g_urls.items[i]);
        if (toStdout) {
            targets[i] = TextCopy("-");
        } else if (output) {
#ifdef _WIN32
            /* A path with a drive, such as C:\out.bin, is kept as it is; -d applies to relative
               paths. */
            int absolute = PlatformIsSeparator(output[0]) || (output[0] && output[1] == ':');
#else
            int absolute = PlatformIsSeparator(output[0]);
#endif
            targets[i] = absolute ? TextCopy(output) : JoinPath(directory, output);
        } else {
            char* name = NameFromUrl(g_urls.items[i]);
            if (name == NULL && mode == DOWNLOAD) {
                /* The return skips the loop's own count, so it is raised by hand to have
                   g_shownUrls[i] freed. FreeAll frees targets[i] along with it, hence the NULL. */
                g_targetCount = i + 1;
                targets[i] = NULL;
                return UsageError("the URL %s names no file: give one with -o PATH",
                                  g_shownUrls[i]);
            }
            /* A missing name gets this far only for a query, which uses no target; the empty text
               fills the slot. */
            targets[i] = name ? JoinPath(directory, name) : TextCopy("");
            free(name);
        }
    }
    /* Done before the first TargetUsable, which refuses a folder that does not exist. Queries save
       no file, so they create no folder. */
    if (mode == DOWNLOAD && directory && !PlatformMakeFolders(directory)) {
        fprintf(stderr, "dravok-get: the folder %s cannot be created: %s\n", directory,
                PlatformErrorText(errno));
        return EXIT_LOCAL;
    }

    ProgressSetQuiet(base.quiet);
    DownloadSetup(verbose);
    if (!CURL_Init()) {
#ifdef _WIN32
        fputs("dravok-get: libcurl.dll could not be loaded: put it beside dravok-get.exe\n",
              stderr);
#else
        fputs(
            "dravok-get: libcurl (libcurl.so.4) could not be loaded: install the libcurl4 "
            "package\n",
            stderr);
#endif
        return EXIT_FAILED;
    }
    int status = EXIT_FINISHED;
    if (mode == SIZE) {
        status = QuerySize(g_urls.items[0]);
    } else if (mode == HEAD) {
        status = QueryHeaders(g_urls.items[0]);
    } else if (mode == PAGE) {
        status = FetchPage(g_urls.items[0]);
    } else {
        int finished = 0, failed = 0, skipped = 0, stopped = 0, worst = EXIT_FINISHED;
        int64_t bytes = 0;
        double start = NowSeconds();
        /* A Ctrl-C ends the loop before the next URL begins; those left over are counted as not
           started. */
        for (int i = 0; i < g_urls.count && !DownloadInterrupted(); ++i) {
            /* A new copy for each URL starts from the command line's options, so fields set for
               one URL do not carry over to the next. */
            DownloadOptions o = base;
            o.url = g_urls.items[i];
            o.shownUrl = g_shownUrls[i];
            o.output = targets[i];
            o.index = i + 1;
            o.count = g_urls.count;
            DownloadResult result;
            /* A target that cannot be used fails this URL alone, and the loop goes on. result is
               filled by hand here because RunDownload is not called. */
            if (!toStdout && !TargetUsable(o.output)) {
                result.exitStatus = EXIT_LOCAL;
                result.skipped = 0;
                result.bytes = 0;
            } else {
                RunDownload(&o, &result);
            }
            bytes += result.bytes > 0 ? result.bytes : 0;
            /* A file that was kept has no say in the exit status. The others are merged by the
               rule in the usage text: of 4 and 3, 3 stands. */
            if (!result.skipped) worst = CombineExitStatus(worst, result.exitStatus);
            if (result.skipped)
                ++skipped;
            else if (result.exitStatus == EXIT_STOPPED)
                ++stopped;
            else if (result.exitStatus == EXIT_FINISHED)
                ++finished;
            else
                ++failed;
        }
        if (g_urls.count > 1) {
            char moved[32];
            FormatBytes(bytes, moved, sizeof moved);
            /* What none of the counters holds was not begun: with 5 URLs, 2 finished and 1
               stopped, the line adds ", 2 not started". */
            int notStarted = g_urls.count - finished - failed - skipped - stopped;
            char rest[64] = "";
            if (notStarted > 0) snprintf(rest, sizeof rest, ", %d not started", notStarted);
            Inform("total: %d files: %d finished, %d failed, %d kept, %d stopped%s; %s in %.1f s",
                   g_urls.count, finished, failed, skipped, stopped, rest, moved,
                   NowSeconds() - start);
        }
        /* A stop outweighs the other results. The second test covers a Ctrl-C that no download
           reported, such as one between two URLs. */
        status = stopped || DownloadInterrupted() ? EXIT_STOPPED : worst;
    }
    CURL_Free();
    fflush(stdout);
    return status;
}

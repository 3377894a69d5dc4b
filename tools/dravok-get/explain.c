/*
 * Turns the outcome of a failed download into messages: what went wrong and what the user can do
 * next. ExplainFailure judges a finished run by the HTTP status first, then by the library's
 * reason, and hands libcurl's own error codes to ExplainByCode. ExplainUnwritable and
 * ExplainDiskFull query the file system at the moment of the message, so the first of them also
 * serves checks made before a download. ProxyFor reads the environment, so that a failed
 * connection can be blamed on the proxy and the variable that set it. No state is kept between
 * calls.
 */
#include "explain.h"

#include <curl/curl.h>
#include <stdlib.h>
#include <string.h>

#include "paths.h"
#include "platform.h"
#include "progress.h"
#include "text.h"
#include "units.h"

/* ---- Proxies ------------------------------------------------------------------------------- */

static char* HostOf(const char* url) {
    const char* start = strstr(url, "://");
    start = start ? start + 3 : url;
    size_t n = strcspn(start, "/?#");
    const char* at = memchr(start, '@', n);
    if (at) {
        n -= (size_t)(at + 1 - start);
        start = at + 1;
    }
    /* An IPv6 literal holds colons of its own, so the brackets are handled before the search for a
       port: "[::1]:8080" gives "::1". */
    if (n > 0 && start[0] == '[') {
        const char* close = memchr(start, ']', n);
        if (close) return TextCopyN(start + 1, (size_t)(close - start - 1));
    }
    const char* colon = memchr(start, ':', n);
    return TextCopyN(start, colon ? (size_t)(colon - start) : n);
}

/* libcurl's rule: "*", or a host that equals an entry or ends in "." + entry. */
static int Bypassed(const char* host, const char* noProxy) {
    if (noProxy == NULL) return 0;
    size_t hostLength = strlen(host);
    /* Each round handles one entry. Skipping blanks and commas can reach the end of the list; n is
       then 0 and ends the loop. */
    for (const char* p = noProxy; *p;) {
        while (*p == ' ' || *p == ',') ++p;
        size_t n = strcspn(p, ", ");
        if (n == 0) break;
        if (n == 1 && p[0] == '*') return 1;
        /* A leading dot is dropped, so ".example.org" and "example.org" mean the same. An entry of
           "." alone leaves e at 0 and is passed over. */
        const char* entry = p[0] == '.' ? p + 1 : p;
        size_t e = n - (size_t)(entry - p);
        if (e > 0 && hostLength >= e) {
            const char* tail = host + hostLength - e;
            char* wanted = TextCopyN(entry, e);
            int match = TextEqualNoCase(tail, wanted) && (tail == host || tail[-1] == '.');
            free(wanted);
            if (match) return 1;
        }
        p += n;
    }
    return 0;
}

/* The proxy's address without user and password: they are nobody's business on a terminal. */
static char* WithoutCredentials(const char* proxy) {
    const char* start = strstr(proxy, "://");
    size_t scheme = start ? (size_t)(start + 3 - proxy) : 0;
    const char* authority = proxy + scheme;
    size_t n = strcspn(authority, "/?#");
    const char* at = NULL;
    for (const char* p = authority; p < authority + n; ++p)
        if (*p == '@') at = p;
    if (at == NULL) return TextCopy(proxy);
    return TextFormat("%.*s%s", (int)scheme, proxy, at + 1);
}

char* ProxyFor(const char* url, const char** variable) {
    const char* names[4] = {NULL, NULL, "all_proxy", "ALL_PROXY"};
    if (TextStartsNoCase(url, "https://")) {
        names[0] = "https_proxy";
        names[1] = "HTTPS_PROXY";
    } else {
        /* libcurl reads no HTTP_PROXY in capitals: a CGI program's environment could set it. */
        names[0] = "http_proxy";
    }
    char* host = HostOf(url);
    /* An empty no_proxy still counts as set and hides NO_PROXY. The proxy variables below differ:
       an empty one is passed over and the next name is tried. */
    const char* noProxy = getenv("no_proxy");
    if (noProxy == NULL) noProxy = getenv("NO_PROXY");
    int bypassed = Bypassed(host, noProxy);
    free(host);
    if (bypassed) return NULL;
    /* names is in order of precedence: the scheme's own variable before the general one, small
       letters before capitals. The slot that stays NULL for http is skipped. */
    for (int i = 0; i < 4; ++i) {
        const char* value = names[i] ? getenv(names[i]) : NULL;
        if (value && value[0]) {
            *variable = names[i];
            return WithoutCredentials(value);
        }
    }
    return NULL;
}

/* ---- Files that cannot be written ------------------------------------------------------------ */

void ExplainUnwritable(const char* path, const char* reason) {
    FileFacts facts;
    PlatformFileFacts(path, &facts);
    char* folder = FolderOf(path);
    /* The folder is shown as an absolute path, so a message about a relative target still tells
       which place is meant. */
    char* real = PlatformAbsolutePath(folder);
    FileFacts folderFacts;
    PlatformFileFacts(folder, &folderFacts);
    /* A NULL reason becomes "", so the branches below can test because[0] and print the colon only
       in front of a text. */
    const char* because = reason && reason[0] ? reason : "";
    /* The order of the tests matters. A missing folder comes before the permission checks, which
       would otherwise blame access rights for it, and an existing file is judged by its own
       permission before the folder's is looked at. */
    if (facts.exists && facts.isFolder) {
        Say("dravok-get: %s is a folder: give a file name with -o", path);
    } else if (!folderFacts.exists || !folderFacts.isFolder) {
        Say("dravok-get: cannot create %s: the folder %s does not exist", path, real);
        Say("  create it (mkdir -p %s) or choose another path with -o", real);
    } else if (facts.exists && !PlatformFileWritable(path)) {
        Say("dravok-get: cannot write %s: the file is read-only%s%s", path, because[0] ? ": " : "",
            because);
        Say("  make it writable, remove it, or choose another path with -o");
    } else if (!PlatformFolderWritable(folder)) {
        Say("dravok-get: cannot create %s: the folder %s is not writable%s%s", path, real,
            because[0] ? ": " : "", because);
        Say("  choose a path in a folder you can write to with -o");
    } else if (strstr(because, "too long") != NULL) {
        /* Recognised by the words in the reason; one phrased differently ends in the general
           message below. */
        Say("dravok-get: cannot create %s: the name is too long (%s)", path, because);
        Say("  choose a shorter name with -o");
    } else {
        Say("dravok-get: cannot create %s%s%s", path, because[0] ? ": " : "", because);
        Say("  choose another path with -o");
    }
    free(real);
    free(folder);
}

/* ---- Failures ------------------------------------------------------------------------------ */

static void ExplainDiskFull(const char* folder) {
    /* This word stays when the free space cannot be found out (a negative count), and the message
       then says "(little free)". */
    char free_[32] = "little";
    int64_t bytes = PlatformFreeBytes(folder);
    if (bytes >= 0) FormatBytes(bytes, free_, sizeof free_);
    char* real = PlatformAbsolutePath(folder);
    Say("dravok-get: the disk that holds %s is full (%s free)", real, free_);
    Say("  free some space or choose another folder with -o");
    free(real);
}

/* Returns 1 when it has printed a message and 0 for a code it has no words for, which leaves the
   message to the caller. */
static int ExplainByCode(const DownloadOptions* o, int code, const char* text, const char* folder) {
    const char* variable = NULL;
    char* proxy = NULL;
    /* The environment is read for the two codes whose message can name a proxy. For the others
       proxy stays NULL, and freeing that does nothing. */
    if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_PROXY)
        proxy = ProxyFor(o->url, &variable);
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            Say("dravok-get: the URL cannot be used (%s)", text);
            Say("  check the URL: it must start with http:// or https://");
            break;
        /* ProxyFor can come back with NULL here, so both the proxy and the variable have a
           substitute text. */
        case CURLE_COULDNT_RESOLVE_PROXY:
            Say("dravok-get: the proxy's host name cannot be resolved: %s (from %s; %s)",
                proxy ? proxy : "?", variable ? variable : "the environment", text);
            Say("  check %s, or unset it to connect directly", variable ? variable : "the proxy");
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
            Say("dravok-get: the host name cannot be resolved (%s)", text);
            Say("  check the host name in the URL");
            break;
        case CURLE_COULDNT_CONNECT:
            /* With a proxy set for this URL, libcurl connects to the proxy and not to the server,
               so the failed connection was the proxy's. variable is set whenever proxy is, and
               needs no substitute here. */
            if (proxy) {
                Say("dravok-get: cannot connect to the proxy %s (from %s; %s)", proxy, variable,
                    text);
                Say("  check that the proxy runs, or unset %s to connect directly", variable);
            } else {
                Say("dravok-get: cannot connect to the server (%s)", text);
                Say("  check the host and port in the URL, and that the server is running");
            }
            break;
        case CURLE_WRITE_ERROR:
            Say("dravok-get: writing %s failed (%s)", o->output, text);
            Say("  check the disk that holds %s", folder);
            break;
        case CURLE_OPERATION_TIMEDOUT:
            Say("dravok-get: the server did not answer in time (%s)", text);
            Say("  try again later");
            break;
        case CURLE_RANGE_ERROR:
            Say("dravok-get: the server refused the range request (%s)", text);
            Say("  download the file again without -c");
            break;
        case CURLE_SSL_CONNECT_ERROR:
            Say("dravok-get: the TLS handshake failed (%s)", text);
            Say("  check that the URL's port speaks HTTPS");
            break;
        case CURLE_TOO_MANY_REDIRECTS:
            Say("dravok-get: the server redirects in a loop, or through too many addresses (%s)",
                text);
            Say("  check the URL");
            break;
        case CURLE_PEER_FAILED_VERIFICATION:
            Say("dravok-get: TLS verification failed: the server's certificate is not trusted or "
                "not issued for this host name (%s)",
                text);
            Say("  dravok-get always verifies certificates: use the host name the certificate "
                "names, or add its issuer to the system's trust store (update-ca-certificates)");
            break;
        case CURLE_SSL_CACERT_BADFILE:
            Say("dravok-get: the system's CA certificates cannot be read (%s)", text);
            Say("  install the ca-certificates package");
            break;
        case CURLE_PARTIAL_FILE:
            Say("dravok-get: the server sent less than the file's size (%s)", text);
            break;
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            Say("dravok-get: the connection broke off (%s)", text);
            break;
        default:
            free(proxy);
            return 0;
    }
    free(proxy);
    return 1;
}

/* Expects a status of 400 or more. 401 and 403 are the server's refusal while 407 comes from a
   proxy, so their advice differs; a 404 gets just "check the URL". */
static void ExplainStatus(int status) {
    Say("dravok-get: the server answered HTTP %d for this URL", status);
    if (status == 401 || status == 403)
        Say("  the server refuses access to it; check the URL or its access rights");
    else if (status == 407)
        Say("  the proxy wants credentials; check the proxy settings");
    else if (status >= 500)
        Say("  the server failed to answer; try again later");
    else
        Say("  check the URL");
}

/* A disk with less than this left is taken as full when a write failed. */
static const int64_t kNearlyFull = 1048576;

/* Free space that cannot be found out (negative) counts as not full, and standard output has no
   folder to look at. With 1048575 bytes left the disk is taken as full, with 1048576 it is not. */
static int DiskNearlyFull(const DownloadOptions* o, const char* folder) {
    if (OutputIsStdout(o)) return 0;
    int64_t bytes = PlatformFreeBytes(folder);
    return bytes >= 0 && bytes < kNearlyFull;
}

void ExplainFailure(const DownloadOptions* o, const Outcome* out) {
    char* folder = FolderOf(o->output);
    const CURLOutcome* why = &out->why;
    const char* text = why->text;
    /* The run's own curl code is taken when it is positive, otherwise the one in the library's
       outcome. */
    int code = out->curlCode > 0 ? out->curlCode : why->curlCode;
    int status = out->httpStatus;

    /* An error status says more than the reason recorded beside it, so it is tested first and ends
       the function. */
    if (status >= 400) {
        ExplainStatus(status);
        free(folder);
        return;
    }
    switch (why->reason) {
        case DRAVOK_REASON_TARGET_HELD:
            Say("dravok-get: another download holds %s; it is left as it is", o->output);
            Say("  wait for that download to end, or save to another file with -o");
            break;
        /* Low space is tested first, because permissions and paths can be in order on a full disk.
           Without a curl code the path itself is examined; with one, the general write-error
           message is used. */
        case DRAVOK_REASON_LOCAL_FILE:
        case DRAVOK_REASON_STATE_UNWRITABLE:
            /* The library reports a failed write like any other: look at the disk. */
            if (DiskNearlyFull(o, folder))
                ExplainDiskFull(folder);
            else if (why->curlCode == 0)
                ExplainUnwritable(o->output, text);
            else
                ExplainByCode(o, CURLE_WRITE_ERROR, text, folder);
            break;
        case DRAVOK_REASON_SIZE_UNKNOWN:
            Say("dravok-get: the server did not tell the size of the file");
            Say("  a download needs the size: the server must send a Content-Length for this "
                "URL");
            break;
        case DRAVOK_REASON_ANSWER_LENGTH:
            /* Nothing of such an answer is written: there is nothing to continue. */
            Say("dravok-get: %s: it changed, or it states its size wrongly", text);
            break;
        case DRAVOK_REASON_SHORT_BODY:
            Say("dravok-get: the server sent less than the file's size (%s)", text);
            break;
        case DRAVOK_REASON_TARGET_REPLACED:
            Say("dravok-get: %s was changed by someone else while it was downloaded (%s)",
                o->output, text);
            Say("  download it again once nothing else writes it");
            break;
        case DRAVOK_REASON_OUT_OF_MEMORY:
            Say("dravok-get: out of memory (%s)", text);
            break;
        case DRAVOK_REASON_NOT_STARTED:
        case DRAVOK_REASON_NOT_INITIALISED:
            Say("dravok-get: the download could not start: %s", text);
            break;
        default:
            /* A full disk is picked out before ExplainByCode would give its general write message.
               Code 0 means that no libcurl error is known, so the library's text has to do if
               there is one. The bare error number is the last resort, for codes ExplainByCode
               returns 0 for. */
            if (code == CURLE_WRITE_ERROR && DiskNearlyFull(o, folder)) {
                ExplainDiskFull(folder);
            } else if (code == 0 && text[0]) {
                Say("dravok-get: the download failed: %s", text);
            } else if (code == 0) {
                Say("dravok-get: the download failed without a reason from the library");
                Say("  run it again with -v to see the library's trace");
            } else if (!ExplainByCode(o, code, text, folder)) {
                Say("dravok-get: the transfer failed: libcurl error %d (%s)", code, text);
                Say("  run it again with -v to see the library's trace");
            }
    }
    free(folder);
}

#include "exit_status.h"

#include <curl/curl.h>

/* libcurl's codes where the library names no reason of its own. */
static int ExitStatusOfCurlCode(int code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            return EXIT_NETWORK;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
            return EXIT_TLS;
        case CURLE_WRITE_ERROR:
            return EXIT_LOCAL;
        case CURLE_RANGE_ERROR:
            return EXIT_PROTOCOL;
        default:
            return EXIT_FAILED;
    }
}

static int ExitStatusOfHttp(int status) {
    return status == 401 || status == 407 ? EXIT_AUTH : EXIT_SERVER;
}

int ExitStatusOfReason(int reason, int curlCode, int httpStatus) {
    switch (reason) {
        case DRAVOK_REASON_NETWORK:
        case DRAVOK_REASON_TIMEOUT:
        case DRAVOK_REASON_SHORT_BODY:
            return EXIT_NETWORK;
        case DRAVOK_REASON_TLS:
            return EXIT_TLS;
        case DRAVOK_REASON_HTTP_STATUS:
            return ExitStatusOfHttp(httpStatus);
        case DRAVOK_REASON_LOCAL_FILE:
        case DRAVOK_REASON_TARGET_REPLACED:
        case DRAVOK_REASON_TARGET_HELD:
        case DRAVOK_REASON_STATE_UNWRITABLE:
            return EXIT_LOCAL;
        case DRAVOK_REASON_RANGE_REFUSED:
        case DRAVOK_REASON_RESOURCE_CHANGED:
        case DRAVOK_REASON_ANSWER_LENGTH:
            return EXIT_PROTOCOL;
        case DRAVOK_REASON_NO_RANGES:
        case DRAVOK_REASON_TARGET_LONGER:
            /* -c left a file that cannot be continued as it was: nothing went wrong on the way. */
            return EXIT_FAILED;
        case DRAVOK_REASON_NONE:
        case DRAVOK_REASON_TRANSFER:
            /* No reason of the library's: the server's status, else libcurl's code. */
            if (httpStatus >= 400) return ExitStatusOfHttp(httpStatus);
            return ExitStatusOfCurlCode(curlCode);
        default:
            return EXIT_FAILED;
    }
}

int ExitStatusOf(const Outcome* out) {
    if (out->stopped) return EXIT_STOPPED;
    if (!out->failed) return EXIT_FINISHED;
    /* A run that finished and failed afterwards (a checksum) has no reason of the library's;
     * one whose library outcome names none is told by its codes. */
    if (out->why.reason == DRAVOK_REASON_NONE && out->curlCode == 0 && out->httpStatus < 400)
        return EXIT_FAILED;
    return ExitStatusOfReason(out->why.reason, out->why.reason ? out->why.curlCode : out->curlCode,
                              out->why.httpStatus >= 400 ? out->why.httpStatus : out->httpStatus);
}

int CombineExitStatus(int sofar, int next) {
    if (sofar == EXIT_STOPPED || next == EXIT_STOPPED) return EXIT_STOPPED;
    if (sofar <= EXIT_FAILED) return next > sofar ? next : sofar;
    if (next <= EXIT_FAILED) return sofar;
    return next < sofar ? next : sofar;
}

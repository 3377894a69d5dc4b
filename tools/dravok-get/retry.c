#include "retry.h"

#include <curl/curl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "interrupts.h"
#include "platform.h"
#include "units.h"

/* The libcurl results of a range that a later try continues from where it broke off: the
 * connection or the server gave out on the way, not the request. Every other result would come
 * back the same (a refused connection, a name that does not resolve, a certificate, a file that
 * cannot be written, a range answer that is not the range: 33, also when the resource changed),
 * and so would an HTTP status below 500. */
static const struct {
    int code;
    const char* reason;
} kMendable[] = {
    {CURLE_PARTIAL_FILE, "the server sent less than the file's size"},
    {CURLE_GOT_NOTHING, "the server closed the connection without an answer"},
    {CURLE_SEND_ERROR, "the connection broke off"},
    {CURLE_RECV_ERROR, "the connection broke off"},
    {CURLE_OPERATION_TIMEDOUT, "the server stopped sending"},
    {CURLE_HTTP2_STREAM, "the server ended the transfer early"},
};

const char* RetryDetail(const Outcome* out) {
    /* An error status is the whole story, and the reason already names it. */
    return out->why.reason == DRAVOK_REASON_HTTP_STATUS ? "" : out->why.text;
}

int RetryCanMend(const Outcome* out, int takesRanges, RetryChoice* choice) {
    memset(choice, 0, sizeof *choice);
    /* Another download holding the file holds it for the next try too. */
    const int reason = out->why.reason;
    if (!out->failed || out->stopped || reason == DRAVOK_REASON_RESOURCE_CHANGED ||
        reason == DRAVOK_REASON_TARGET_HELD)
        return 0;
    int code = out->curlCode > 0 ? out->curlCode : out->why.curlCode;
    int status = out->httpStatus;
    /* The status of the range or request that failed. */
    if (status == 0 && reason == DRAVOK_REASON_HTTP_STATUS) status = out->why.httpStatus;
    /* A server without ranges cannot continue a file: the next try takes it from the start. */
    choice->afresh = !takesRanges;
    if (status >= 500 && status <= 599) {
        snprintf(choice->reason, sizeof choice->reason, "the server answered HTTP %d", status);
        return 1;
    }
    if (status != 0 || code == 0) return 0;
    for (size_t i = 0; i < sizeof kMendable / sizeof kMendable[0]; ++i) {
        if (kMendable[i].code == code) {
            snprintf(choice->reason, sizeof choice->reason, "%s", kMendable[i].reason);
            return 1;
        }
    }
    return 0;
}

double RetryWaitSeconds(int next) {
    double seconds = 1.0;
    for (int i = 2; i < next && seconds < 30.0; ++i) seconds *= 2.0;
    if (seconds > 30.0) seconds = 30.0;
    const char* scale = getenv("DRAVOK_GET_BACKOFF_SCALE");
    if (scale != NULL && scale[0] != '\0') {
        char* end = NULL;
        double factor = strtod(scale, &end);
        if (end != scale && *end == '\0' && isfinite(factor) && factor >= 0.0) seconds *= factor;
    }
    return seconds;
}

int RetryWait(double seconds) {
    /* A Ctrl-C only sets a flag: look at it often, so that it ends the wait at once. */
    const double until = NowSeconds() + seconds;
    while (InterruptCount() == 0) {
        double left = until - NowSeconds();
        if (left <= 0.0) return 1;
        PlatformSleepMs(left > 0.02 ? 20 : (int)(left * 1000.0) + 1);
    }
    return 0;
}

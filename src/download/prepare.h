// What a download learns before it transfers anything: the probe
// (GetRedirectUrl) and the preparation that both download modes share.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "download/task.h"
#include "frame/binding.h"
#include "transfer/content_length.h"

namespace dravok {

// The lowest HTTP status that means the answer is an error page, not the
// resource.
inline constexpr long kFirstErrorStatus = 400;

// What the probe learned from the last response of its exchange.
struct ProbeResult {
    std::string address;          // to download: the URL, or a redirect's target
    std::int64_t size = 0;        // stated length; 0 when none was learned
    bool rangesAccepted = false;  // the headers mention ranges (and not as "none")
    long httpStatus = 0;          // 0 when no response arrived
    std::string etag;             // as sent, empty when absent
    std::string lastModified;     // as sent, empty when absent
    std::string headers;          // every header block received, when the last was a success
};

// The header-only request that begins every download. Never fails as a
// whole: whatever goes wrong, the address is at least the URL. An error
// status (400 and above) teaches nothing: no size, no ranges. A set *stop
// ends the request early.
// task: whose header lines the request carries (none when null).
ProbeResult GetRedirectUrl(const std::string& url, const std::atomic<bool>* stop = nullptr,
                           const CURLDownload* task = nullptr);

// How the preparation of a run ended.
enum class Prepared {
    kReady,      // address and size known; nothing touched yet
    kStopped,    // a stop arrived before any transfer
    kNotReady,   // libcurl is not initialised (traced)
    kNoSize,     // no length anywhere (traced); address known
    kHttpError,  // the size query got an error status (traced)
};

struct Preparation {
    Prepared outcome = Prepared::kNotReady;
    ProbeResult probe;
    std::string address;     // as probed; the size query and the transfers use it
    std::int64_t total = 0;  // the run's size, learned afresh
    // The resource's own answer (2xx) and its validators as sent: the
    // probe's, or when the probe got none (a server that refuses HEAD), the
    // size query's GET. answered false: nothing to hold a state against.
    bool answered = false;
    std::string etag;
    std::string lastModified;
};

// Probes the task's URL and learns the size for this run (probe, then the
// size query), storing effectiveUrl and totalSize in the task, the probe's
// status and, when it is not ready, why in the run's outcome.
Preparation PrepareDownload(CURLDownload* task);

// PrepareDownload in its steps, for a run whose first request stands for
// the probe (first_get.cpp). Before any request: clears what an earlier run
// learned; false (the reason noted) when libcurl is not initialised.
bool BeginPreparation(CURLDownload* task);
// After the probe (or what stands for it): what PrepareDownload goes on to
// do. asked: a GET's answer already had (its length, status, headers), which
// then stands for the size query; null to make the size query when the probe
// gave no size.
Preparation FinishPreparation(CURLDownload* task, ProbeResult probe, const ContentLength* asked);

// The header lines the probe carries: Accept and User-Agent unless the host
// gave its own, then the host's lines for address (AppendTaskHeaders); false
// when the list could not grow.
bool AppendProbeHeaders(curl::SlistPtr* list, const CURLDownload* task, const std::string& address);
// Whether the headers mention ranges the way the probe takes them (an
// "Accept-Ranges: none" line does not count).
bool MentionsRanges(const std::string& headers);

}  // namespace dravok

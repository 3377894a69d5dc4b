// The download task behind the CURLDownload_ exports, and how its threads
// share it.
//
// Threads that meet on a task: host threads (every export), the thread that
// runs CURLDownload_Download, a segmented run's controller thread, and up to
// five segment workers. No lock guards any of it; each shared item is one
// value read and written whole:
//
// - stop: written by CURLDownload_Stop/Close (host) while running is set,
//   cleared by the start of a download; read by every write sink and
//   progress callback, by the controller and the completion. Atomic.
// - failed: set by the download's own steps and by the first failing
//   worker (one exchange, so two failing together record one failure);
//   read by the sinks and the completion. Atomic.
// - running, useBreakpoint, keepSegments, rangesAccepted: single atomic flags (writers
//   and readers as their names say; see the exports and the probe).
// - totalSize: written by the download thread (probe, size query), read by
//   CURLDownload_GetDownloadPercent on any host thread. Atomic.
// - activeDownloads: CURLDownload_Download calls in progress, counted so
//   that CURLDownload_Close can wait for one running on another thread.
// - info: the plain public record (the callback receives its address). Its
//   fields are read and written only through std::atomic_ref (InfoStore,
//   InfoLoad), so no copy ever holds half of a 64-bit field, even on 32-bit
//   targets. The controller thread writes status, percent, speed,
//   downloaded and total of a segmented run; the download thread writes
//   total, downloaded and percent of a single-stream run; errorCode is
//   written only by whoever wins the exchange on failed.
// - effectiveUrl, savePath texts, startTick, previousSum, threadCount,
//   segments, file: touched by one download thread at a time. Workers read
//   effectiveUrl and the save path only after the controller started them
//   (thread start orders the writes before); the controller reads the
//   records' file and written fields only after joining their workers.
// - controllerThread: the host's threads only (start and close), which the
//   host must not run at the same time.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "dravok.h"
#include "platform/platform.h"

namespace dravok {
struct CURLDownloadSegment;
}

struct CURLDownload {
    std::string effectiveUrl;
    dravok::platform::Thread* controllerThread = nullptr;
    CURLDownloadInfo info{};
    CURLDownloadCallback progressCallback = nullptr;
    std::int32_t threadCount = 1;
    std::string url;                               // UTF-8
    dravok::platform::NativePath savePath;         // what File::Open is given
    std::string savePathText;                      // UTF-8, for trace lines
    std::unique_ptr<dravok::platform::File> file;  // single stream, while it transfers
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> running{false};
    std::atomic<bool> useBreakpoint{false};
    std::atomic<bool> keepSegments{false};  // read by the controller at the start of a run
    std::atomic<std::int64_t> startTick{0};
    std::atomic<std::int64_t> totalSize{0};
    std::int64_t previousSum = 0;
    std::atomic<bool> rangesAccepted{false};
    std::array<dravok::CURLDownloadSegment*, 10> segments{};

    std::atomic<int> activeDownloads{0};
    // Raised by each worker as it ends and by a stop, so that the monitor
    // loop wakes at once instead of sleeping out its pass.
    dravok::platform::Event wake;
};

namespace dravok {

// libcurl's receive buffer for the transfers of a download: fewer, larger
// reads from the socket than its 16 KiB default. (The write callback still
// gets at most 16 KiB per block.)
inline constexpr long kReceiveBufferBytes = 512L * 1024L;

template <class T>
void InfoStore(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

template <class T>
T InfoLoad(T& field) {
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

// Adds to a field that only one thread writes.
inline void InfoAdd(std::int64_t& field, std::int64_t n) {
    std::atomic_ref<std::int64_t>(field).fetch_add(n, std::memory_order_relaxed);
}

// Closes each record's worker handle and frees the records; empties the slots.
void ReleaseSegments(CURLDownload* task);

// Learns the address to download, and possibly totalSize and
// rangesAccepted; never fails as a whole.
std::string GetRedirectUrl(CURLDownload* task, const std::string& url);

// Settles a segmented run (defined in completion.cpp).
void EndDownload(CURLDownload* task);

}  // namespace dravok

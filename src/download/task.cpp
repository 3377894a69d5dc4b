// Creation and release of download tasks, and the small exports that read
// or flag them. None of them needs libcurl.
#include <algorithm>
#include <new>

#include "download/request_headers.h"
#include "download/task.h"
#include "frame/binding.h"
#include "frame/messages.h"
#include "frame/redact.h"
#include "frame/text.h"
#include "frame/trace.h"
#include "platform/platform.h"

namespace dravok {
namespace {

// Turns the caller's parameters into a heap-allocated task whose raw pointer serves as the handle
// for the later calls, until CURLDownload_Close deletes it. Both create exports convert their
// strings first and then meet in NewTask. Switches and limits are atomics that can be stored
// during a run, whereas the header list and the sink are plain members and are refused while
// running is set. Stopping is cooperative: flags and events are raised here, and the run's own
// threads act on them. The pace helpers slow a transfer at two points, the socket's receive buffer
// and each received block.
std::int32_t ClampThreadCount(std::int32_t requested) {
    // Zero or a negative request becomes 1, so a zero-filled parameter record still gets one
    // connection.
    return std::clamp<std::int32_t>(requested, 1, DRAVOK_MAX_CONNECTIONS);
}

CURLDownload* NewTask(std::string url, platform::NativePath savePath, std::string savePathText,
                      std::int32_t threadCount, CURLDownloadCallback callback) {
    // Declared outside the try so that the handler can delete a half-filled task; if the
    // allocation itself threw, it is still null and the delete does nothing.
    CURLDownload* task = nullptr;
    try {
        task = new CURLDownload;
        task->url = std::move(url);
        task->savePath = std::move(savePath);
        task->savePathText = std::move(savePathText);
    } catch (const std::bad_alloc&) {
        delete task;
        return nullptr;
    }
    task->info.task = task;
    task->progressCallback = callback;
    TraceFormat(msg::kTaskCreated, static_cast<void*>(task), RedactUrls(task->url).c_str());
    task->threadCount = ClampThreadCount(threadCount);
    return task;
}

}  // namespace

// The flag is stored before the events are set, so a thread woken by either event already finds
// stop true.
void RequestStop(CURLDownload* task) {
    task->stop.store(true);
    task->halt.Set();
    task->wake.Set();
}

// The exchange returns the old value, so of two workers failing together with codes 28 and 56 only
// the one that saw false stores its code. A failure already set by MarkFailed counts as the first
// too, and a later code is then not stored.
bool RecordFailure(CURLDownload* task, int code) {
    const bool first = !task->failed.exchange(true);
    if (first) InfoStore(task->info.errorCode, static_cast<std::int32_t>(code));
    task->halt.Set();
    return first;
}

// Leaves info.errorCode as it is.
void MarkFailed(CURLDownload* task) {
    task->failed.store(true);
    task->halt.Set();
}

namespace {

int SetPacedSocket(void* pace, curl_socket_t socket, curlsocktype purpose) {
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
    // Half a second's bytes, clamped while still 64 bits wide so that a huge rate can't overflow
    // the int. A rate of 1,000,000 gives 500,000, 20,000 gives 10,000 and is raised to 16,384, and
    // 100,000,000 gives 50,000,000 and is lowered to 4,194,304.
    const std::int64_t half = static_cast<const RatePace*>(pace)->Rate() / 2;
    const int bytes = static_cast<int>(std::clamp<std::int64_t>(half, 16 * 1024, 4 * 1024 * 1024));
    // A buffer the system keeps to itself only delays the pace, never breaks it.
    platform::SetReceiveBuffer(static_cast<std::uintptr_t>(socket), bytes);
    return CURL_SOCKOPT_OK;
}

}  // namespace

// libcurl keeps the address of pace, not a copy, so the pace must outlive the handle's transfers.
void LimitReceiveBuffer(CURL* h, const RatePace& pace) {
    if (!pace.Limited()) return;
    curl::EasySetopt(h, CURLOPT_SOCKOPTFUNCTION, &SetPacedSocket);
    // The callback only reads the rate.
    curl::EasySetopt(h, CURLOPT_SOCKOPTDATA, const_cast<void*>(static_cast<const void*>(&pace)));
    // The buffer stays with the socket: a later transfer on this connection
    // would be held to it too (at a long round trip, far below its rate).
    curl::EasySetopt(h, CURLOPT_FORBID_REUSE, 1L);
}

// The bytes are booked before the wait. When no wait is needed the result is true without a look
// at halt, so true does not mean that no stop was requested.
bool AwaitPace(CURLDownload* task, std::size_t n) {
    if (!task->pace.Limited()) return true;
    const std::int64_t waitMs = task->pace.Book(n, platform::TickCount());
    if (waitMs <= 0) return true;
    return !task->halt.WaitMs(waitMs);
}

}  // namespace dravok

using namespace dravok;

extern "C" DRAVOK_API CURLDownload* DRAVOK_CALL
CURLDownload_Create(const CURLDownloadParams* params, CURLDownloadCallback callback) {
    if (params == nullptr || params->url == nullptr || params->savePath == nullptr) return nullptr;
    // The conversions are evaluated here, before NewTask is entered, so this try catches their
    // allocation failures and keeps them from crossing the C boundary.
    try {
        return NewTask(AnsiToUtf8(params->url), platform::PathFromNarrow(params->savePath),
                       AnsiToUtf8(params->savePath), params->threadCount, callback);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

extern "C" DRAVOK_API CURLDownload* DRAVOK_CALL
CURLDownload_CreateW(const CURLDownloadParamsW* params, CURLDownloadCallback callback) {
    if (params == nullptr || params->url == nullptr || params->savePath == nullptr) return nullptr;
    try {
        const auto* url = reinterpret_cast<const char16_t*>(params->url);
        const auto* path = reinterpret_cast<const char16_t*>(params->savePath);
        return NewTask(WideToUtf8(url), platform::PathFromWide(path), WideToUtf8(path),
                       params->threadCount, callback);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Each field is loaded whole, but the record is not one snapshot: during a run, downloaded may be
// newer than the percent read just before it.
extern "C" DRAVOK_API void DRAVOK_CALL CURLDownload_GetDownloadInfo(CURLDownload* task,
                                                                    CURLDownloadInfo* info) {
    if (task == nullptr || info == nullptr) return;
    CURLDownloadInfo& live = task->info;
    CURLDownloadInfo copy{};
    copy.task = live.task;
    copy.status = InfoLoad(live.status);
    copy.errorCode = InfoLoad(live.errorCode);
    copy.reserved = 0;
    copy.percent = InfoLoad(live.percent);
    copy.speed = InfoLoad(live.speed);
    copy.downloaded = InfoLoad(live.downloaded);
    copy.total = InfoLoad(live.total);
    *info = copy;
}

extern "C" DRAVOK_API double DRAVOK_CALL CURLDownload_GetDownloadPercent(CURLDownload* task) {
    if (task == nullptr) return 0.0;
    // Loaded once, so the value tested for zero is the one divided by.
    std::int64_t total = task->totalSize.load();
    if (total == 0) return 0.0;
    // Converted to double before the multiplication, so a large byte count can't overflow: 50 of
    // 200 bytes gives 25.0.
    return static_cast<double>(InfoLoad(task->info.downloaded)) * 100.0 /
           static_cast<double>(total);
}

extern "C" DRAVOK_API void DRAVOK_CALL CURLDownload_SetUseBreakpoint(CURLDownload* task, int flag) {
    if (task != nullptr) task->useBreakpoint.store(flag != 0);
}

extern "C" DRAVOK_API void DRAVOK_CALL CURLDownload_SetKeepSegments(CURLDownload* task, int flag) {
    if (task != nullptr) task->keepSegments.store(flag != 0);
}

extern "C" DRAVOK_API void DRAVOK_CALL CURLDownload_SetStrictResume(CURLDownload* task, int flag) {
    if (task != nullptr) task->strictResume.store(flag != 0);
}

extern "C" DRAVOK_API void DRAVOK_CALL CURLDownload_SetAdaptiveRanges(CURLDownload* task,
                                                                      int flag) {
    if (task != nullptr) task->adaptiveRanges.store(flag != 0);
}

// A null line empties the list and counts as success. The running check comes first, so clearing
// is refused during a run as well.
extern "C" DRAVOK_API int DRAVOK_CALL CURLDownload_AddHeader(CURLDownload* task, const char* line) {
    if (task == nullptr) return 0;
    if (task->running.load()) {
        TraceLine(msg::kSettingWhileRunning);
        return 0;
    }
    if (line == nullptr) {
        task->requestHeaders.clear();
        return 1;
    }
    try {
        return AddTaskHeader(task, line) ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

extern "C" DRAVOK_API void DRAVOK_CALL CURLDownload_SetSpeedLimit(CURLDownload* task,
                                                                  int64_t bytesPerSecond) {
    // Zero means no limit, and negative values are folded into it.
    if (task != nullptr) task->speedLimit.store(bytesPerSecond > 0 ? bytesPerSecond : 0);
}

extern "C" DRAVOK_API int DRAVOK_CALL CURLDownload_SetSink(CURLDownload* task,
                                                           CURLDownloadSink sink, void* context) {
    if (task == nullptr) return 0;
    if (task->running.load()) {
        TraceLine(msg::kSettingWhileRunning);
        return 0;
    }
    task->sink = sink;
    // Without a sink the context is dropped, so no stale host pointer stays in the task.
    task->sinkContext = sink != nullptr ? context : nullptr;
    return 1;
}

extern "C" DRAVOK_API void DRAVOK_CALL CURLDownload_SetTimeLimit(CURLDownload* task,
                                                                 int32_t seconds) {
    // Zero is kept as its own setting, no limit, while every negative value becomes -1, the
    // default: -30 is stored as -1.
    if (task != nullptr) task->timeLimit.store(seconds >= 0 ? seconds : -1);
}

extern "C" DRAVOK_API int DRAVOK_CALL CURLDownload_Pause(CURLDownload*) {
    return 1;
}

// Only signals and returns; the run may still be winding down afterwards.
extern "C" DRAVOK_API void DRAVOK_CALL CURLDownload_Stop(CURLDownload* task) {
    if (task == nullptr || !task->running.load()) return;
    RequestStop(task);
}

extern "C" DRAVOK_API void DRAVOK_CALL CURLDownload_Close(CURLDownload* task) {
    if (task == nullptr) return;
    // Freeing the task under its own controller (a close from the progress
    // callback) would pull the record from under the run: refuse and keep it.
    if (OnControllerOf(task)) {
        TraceLine(msg::kCloseOnOwnThread);
        return;
    }
    // Must come before the join, which would otherwise last until the download ended by itself.
    if (task->running.load()) RequestStop(task);
    platform::JoinThread(task->controllerThread);
    // A CURLDownload_Download on another thread touches the task until its
    // very last step, which is to open this gate.
    task->streamIdle.Wait();
    // The handle is released only after the join above has finished with it.
    platform::CloseThread(task->controllerThread);
    task->controllerThread = nullptr;
    delete task;
}

// CURLDownload_Download: the task's file in one stream, on the caller's
// thread, with byte counts and percent in the task's info and a stop
// through the write callback.
#include <cstdint>
#include <memory>
#include <new>

#include "download/task.h"
#include "frame/binding.h"
#include "frame/messages.h"
#include "frame/trace.h"
#include "platform/platform.h"
#include "transfer/content_length.h"
#include "transfer/options.h"

namespace dravok {
namespace {

std::size_t DownloadWrite(char* data, std::size_t size, std::size_t count, void* user) {
    std::size_t n = size * count;
    auto* task = static_cast<CURLDownload*>(user);
    if (task == nullptr) return n;
    if (task->stop.load()) return 0;
    if (n == 0) return 0;
    if (task->file && !task->file->Write(data, n)) {
        // A short count ends the transfer with libcurl's write error; nothing
        // may unwind through libcurl.
        TraceFormat(msg::kFileWriteFailed, platform::LastErrorText().c_str());
        return 0;
    }
    InfoAdd(task->info.downloaded, static_cast<std::int64_t>(n));
    return n;
}

int DownloadProgress(void* user, double dltotal, double dlnow, double, double) {
    auto* task = static_cast<CURLDownload*>(user);
    if (dltotal != 0.0 && task != nullptr) InfoStore(task->info.percent, dlnow * 100.0 / dltotal);
    return 0;
}

// Leaves the count of downloads in progress as the call's very last step,
// after which CURLDownload_Close may free the task.
struct ActiveDownload {
    explicit ActiveDownload(CURLDownload* t) : task(t) { task->activeDownloads.fetch_add(1); }
    ~ActiveDownload() { task->activeDownloads.fetch_sub(1); }
    ActiveDownload(const ActiveDownload&) = delete;
    ActiveDownload& operator=(const ActiveDownload&) = delete;
    CURLDownload* task;
};

int Download(CURLDownload* task) {
    task->stop.store(false);
    if (curl::CheckCurlBinding() == 0) return 1;

    task->effectiveUrl = GetRedirectUrl(task, task->url);
    // The address is kept whole, whatever its length: a cut address would
    // download something else.
    const std::string address = task->effectiveUrl;

    if (task->totalSize.load() == 0)
        task->totalSize.store(QueryContentLength(address.c_str()).length);
    const std::int64_t total = task->totalSize.load();
    if (total <= 0) {
        task->failed.store(true);
        TraceLine(msg::kNoLength);
        return 1;
    }
    InfoStore(task->info.total, total);
    InfoStore<std::int64_t>(task->info.downloaded, 0);

    curl::EasyPtr handle(curl::EasyInit());
    if (!handle) return 1;

    auto file = std::make_unique<platform::File>();
    if (!file->Open(task->savePath, platform::OpenMode::kCreateAlways)) {
        TraceFormat(msg::kCreateFileFailed, task->savePathText.c_str(),
                    platform::LastErrorText().c_str());
        return 1;
    }
    file->Seek(0);
    task->file = std::move(file);

    CURL* h = handle.get();
    curl::EasySetopt(h, CURLOPT_URL, address.c_str());
    curl::EasySetopt(h, CURLOPT_WRITEDATA, static_cast<void*>(task));
    curl::EasySetopt(h, CURLOPT_WRITEFUNCTION, &DownloadWrite);
    curl::EasySetopt(h, CURLOPT_NOPROGRESS, 0L);
    curl::EasySetopt(h, CURLOPT_PROGRESSFUNCTION, &DownloadProgress);
    curl::EasySetopt(h, CURLOPT_PROGRESSDATA, static_cast<void*>(task));
    SetVerification(h);
    SetStreamLimits(h, 60L);
    // A redirect is followed rather than saved as the file, and an error
    // status fails the download instead of saving the error page as the file.
    curl::EasySetopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl::EasySetopt(h, CURLOPT_MAXREDIRS, 5L);
    curl::EasySetopt(h, CURLOPT_FAILONERROR, 1L);
    curl::EasySetopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);

    task->running.store(true);
    CURLcode rc = curl::EasyPerform(h);

    if (rc == CURLE_HTTP_RETURNED_ERROR) {
        long code = 0;
        curl::EasyGetinfo(h, CURLINFO_RESPONSE_CODE, &code);
        TraceFormat(msg::kDownloadHttpError, static_cast<int>(code));
        // The file must not pass for the resource: nothing of the answer stays.
        task->file->Truncate(0);
    }
    if (!task->file->Close()) {
        TraceFormat(msg::kCloseFileFailed, task->savePathText.c_str(),
                    platform::LastErrorText().c_str());
    }
    task->file.reset();
    handle.reset();
    task->running.store(false);
    return static_cast<int>(rc);
}

}  // namespace
}  // namespace dravok

extern "C" DRAVOK_API int DRAVOK_CALL CURLDownload_Download(CURLDownload* task) {
    using namespace dravok;
    if (task == nullptr) return 1;
    ActiveDownload active(task);
    try {
        return Download(task);
    } catch (const std::bad_alloc&) {
        task->file.reset();
        task->running.store(false);
        return 1;
    }
}

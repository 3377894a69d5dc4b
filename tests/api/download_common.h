// What the download tests share: task ownership, polling with a deadline,
// and reading the task's record.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "dravok.h"
#include "wide_text.h"

namespace dravok::test {

struct TaskCloser {
    void operator()(CURLDownload* task) const { CURLDownload_Close(task); }
};
using TaskPtr = std::unique_ptr<CURLDownload, TaskCloser>;

inline TaskPtr MakeTask(const std::string& url, const std::string& path, int threads = 1,
                        CURLDownloadCallback callback = nullptr) {
    CURLDownloadParams p{url.c_str(), path.c_str(), threads};
    return TaskPtr(CURLDownload_Create(&p, callback));
}

inline CURLDownloadInfo InfoOf(CURLDownload* task) {
    CURLDownloadInfo info{};
    CURLDownload_GetDownloadInfo(task, &info);
    return info;
}

// Polls until done() holds or the time runs out; tells which.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace dravok::test

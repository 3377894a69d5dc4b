// What the download tests share: task ownership and reading the task's
// record (the waits and the callbacks' record live in tests/common).
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "dravok.h"
#include "progress_record.h"
#include "waits.h"
#include "wide_text.h"

namespace dravok::test {

struct TaskCloser {
    void operator()(CURLDownload* task) const { CURLDownload_Close(task); }
};
using TaskPtr = std::unique_ptr<CURLDownload, TaskCloser>;

// DRAVOK_TEST_ADAPTIVE_RANGES=1: the suite runs again with every task's
// adaptive ranges on (CURLDownload_SetAdaptiveRanges).
inline bool AdaptiveRangesRun() {
    const char* v = std::getenv("DRAVOK_TEST_ADAPTIVE_RANGES");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

inline TaskPtr MakeTask(const std::string& url, const std::string& path, int threads = 1,
                        CURLDownloadCallback callback = nullptr) {
    CURLDownloadParams p{url.c_str(), path.c_str(), threads};
    TaskPtr task(CURLDownload_Create(&p, callback));
    if (task && AdaptiveRangesRun()) CURLDownload_SetAdaptiveRanges(task.get(), 1);
    return task;
}

inline CURLDownloadInfo InfoOf(CURLDownload* task) {
    CURLDownloadInfo info{};
    CURLDownload_GetDownloadInfo(task, &info);
    return info;
}

}  // namespace dravok::test

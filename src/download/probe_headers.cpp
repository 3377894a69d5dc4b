// CURLDownload_GetProbeHeaders: the header lines the probe of a task's run
// was answered with, so that a host need not ask the server for them again.
#include <mutex>
#include <new>
#include <string>

#include "download/task.h"
#include "dravok.h"
#include "transfer/result_buffer.h"

extern "C" DRAVOK_API char* DRAVOK_CALL CURLDownload_GetProbeHeaders(CURLDownload* task,
                                                                     int* length) {
    if (length != nullptr) *length = 0;
    if (task == nullptr) return nullptr;
    std::string headers;
    {
        // A copy under the lock; the buffer is made outside it.
        std::lock_guard<std::mutex> guard(task->outcomeLock);
        if (task->probeHeaders.empty()) return nullptr;
        try {
            headers = task->probeHeaders;
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    char* buffer = dravok::MakeResultBuffer(headers);
    if (buffer != nullptr && length != nullptr) *length = static_cast<int>(headers.size());
    return buffer;
}

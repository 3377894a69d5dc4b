// What the download tasks' progress callbacks saw, call by call, for every
// task of a test process; tests wait on its calls rather than on time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "dravok.h"

namespace dravok::test {

struct ProgressCall {
    std::thread::id thread;
    CURLDownload* task;
    int status, errorCode;
    std::int64_t downloaded, speed, total;
    double percent;
};

class ProgressRecord {
  public:
    static ProgressRecord& Shared() {
        static ProgressRecord record;
        return record;
    }

    // The callback to give CURLDownload_Create.
    static void DRAVOK_CALL Callback(CURLDownloadInfo* info) { Shared().Add(info); }

    void Clear() {
        std::lock_guard lock(mu_);
        calls_.clear();
        closed_.clear();
        late_ = 0;
    }

    std::vector<ProgressCall> Calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }
    // The calls of task, from call number since (see Mark) on.
    std::vector<ProgressCall> CallsOf(const CURLDownload* task, std::size_t since = 0) const {
        std::lock_guard lock(mu_);
        std::vector<ProgressCall> out;
        for (std::size_t i = since; i < calls_.size(); ++i)
            if (calls_[i].task == task) out.push_back(calls_[i]);
        return out;
    }

    // Waits until done(calls) holds; false when limit passed first.
    bool WaitUntil(const std::function<bool(const std::vector<ProgressCall>&)>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return done(calls_); });
    }
    // How many calls there are so far: a start for the waits below, so that
    // a task at the address of an earlier, closed one is not taken for it.
    std::size_t Mark() const {
        std::lock_guard lock(mu_);
        return calls_.size();
    }
    // Waits for a call of task, from call number since on, that carries an
    // outcome (status not 0).
    bool WaitForOutcome(const CURLDownload* task, std::size_t since = 0,
                        std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        return WaitUntil(
            [task, since](const std::vector<ProgressCall>& calls) {
                for (std::size_t i = since; i < calls.size(); ++i)
                    if (calls[i].task == task && calls[i].status != 0) return true;
                return false;
            },
            limit);
    }
    // Waits for at least n calls of task from call number since on.
    bool WaitForCalls(const CURLDownload* task, std::size_t n, std::size_t since = 0,
                      std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        return WaitUntil(
            [task, n, since](const std::vector<ProgressCall>& calls) {
                std::size_t k = 0;
                for (std::size_t i = since; i < calls.size(); ++i) k += calls[i].task == task;
                return k >= n;
            },
            limit);
    }

    // From here on a call for task is a call after its close. Creating a task
    // at the same address again (Opened) takes the mark away.
    void Closed(const CURLDownload* task) {
        std::lock_guard lock(mu_);
        closed_.insert(task);
    }
    void Opened(const CURLDownload* task) {
        std::lock_guard lock(mu_);
        closed_.erase(task);
    }
    // Calls that came for a task already closed.
    int CallsAfterClose() const {
        std::lock_guard lock(mu_);
        return late_;
    }

  private:
    template <class T>
    static T Load(T& field) {
        return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
    }

    void Add(CURLDownloadInfo* info) {
        // The controller, which calls here, writes most fields; a worker may
        // write errorCode meanwhile: every field is read whole.
        ProgressCall c{std::this_thread::get_id(), info->task,
                       Load(info->status),         Load(info->errorCode),
                       Load(info->downloaded),     Load(info->speed),
                       Load(info->total),          Load(info->percent)};
        {
            std::lock_guard lock(mu_);
            if (closed_.count(c.task) != 0) ++late_;
            calls_.push_back(c);
        }
        cv_.notify_all();
    }

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<ProgressCall> calls_;
    std::set<const CURLDownload*> closed_;
    int late_ = 0;
};

}  // namespace dravok::test

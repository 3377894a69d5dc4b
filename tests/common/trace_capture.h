// Collects the library's trace lines for the life of the object.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "dravok.h"

namespace dravok::test {

// Hands the library its own address as context, so that the static Receive can find the object and
// append each line under the mutex; readers work on a copy taken under the same mutex.
class TraceCapture {
  public:
    TraceCapture() { CURL_SetTraceHandler(&TraceCapture::Receive, this); }
    ~TraceCapture() { CURL_SetTraceHandler(nullptr, nullptr); }
    // A copy's destructor would clear the handler while the original still collects.
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.clear();
    }
    // True when some line contains needle.
    bool Contains(const std::string& needle) const {
        // Lines() locks and returns a copy, so lock_ must not be held here: std::mutex is not
        // recursive.
        for (const auto& line : Lines()) {
            if (line.find(needle) != std::string::npos) return true;
        }
        return false;
    }
    std::size_t Count(const std::string& needle) const {
        std::size_t n = 0;
        // Counts lines, not occurrences: "a" in "aba" adds 1.
        for (const auto& line : Lines()) n += line.find(needle) != std::string::npos;
        return n;
    }

  private:
    static void Receive(const char* line, void* context) {
        auto* self = static_cast<TraceCapture*>(context);
        std::lock_guard<std::mutex> guard(self->lock_);
        self->lines_.emplace_back(line);
    }

    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

}  // namespace dravok::test

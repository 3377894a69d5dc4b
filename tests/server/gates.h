// Named gates that hold answers until the test opens them: a test waits on
// what it checks (a callback, a trace line) while the server holds the bytes
// back, instead of betting on a delay.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace dravok::testserver {

class Gates {
  public:
    // True when this call opened it (it was closed until then).
    bool Open(const std::string& name) {
        std::lock_guard lock(mu_);
        return open_.insert(name).second;
    }
    bool IsOpen(const std::string& name) const {
        std::lock_guard lock(mu_);
        return open_.count(name) != 0;
    }
    void Clear() {
        std::lock_guard lock(mu_);
        open_.clear();
    }

  private:
    mutable std::mutex mu_;
    std::set<std::string> open_;
};

}  // namespace dravok::testserver

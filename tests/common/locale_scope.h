// Switches LC_CTYPE for the life of the object and restores it.
#pragma once

#include <clocale>
#include <string>

namespace dravok::test {

class LocaleScope {
  public:
    explicit LocaleScope(const char* name) {
        previous_ = std::setlocale(LC_CTYPE, nullptr);
        ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    ~LocaleScope() { std::setlocale(LC_CTYPE, previous_.c_str()); }
    LocaleScope(const LocaleScope&) = delete;
    LocaleScope& operator=(const LocaleScope&) = delete;
    bool ok() const { return ok_; }

  private:
    std::string previous_;
    bool ok_ = false;
};

}  // namespace dravok::test

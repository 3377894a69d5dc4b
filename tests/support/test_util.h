// Small helpers for tests: byte/hex/URL conversions, files and scratch folders.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pattern.h"

namespace dravok::test {

std::string Hex(std::string_view bytes);    // lower case, two digits a byte
std::string FromHex(std::string_view hex);  // throws std::invalid_argument on bad input
// Percent-encodes every byte except the unreserved ones (A-Z a-z 0-9 - . _ ~).
std::string UrlEncode(std::string_view s);

// Whole file contents, or nullopt if it cannot be read.
std::optional<std::string> ReadFile(const std::string& path);
// Creates or replaces the file; throws std::runtime_error on failure.
void WriteFile(const std::string& path, std::string_view data);
// The names in a folder (given and returned as UTF-8; on Linux the folder's
// own narrow bytes).
std::vector<std::string> Names(const std::string& dir);

// A loopback port that was free a moment ago and is closed again: connecting
// to it is refused. Throws std::runtime_error if no socket can be had.
int ClosedLoopbackPort();

// True in a Windows program that runs under wine.
bool RunningUnderWine();

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Dir() const { return dir_; }
    std::string Path(std::string_view name) const;  // Dir() + "/" + name

  private:
    std::string dir_;
};

}  // namespace dravok::test

// What the server saw: every request under /r/, in arrival order, for tests to inspect.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dravok::testserver {

// A request body as far as it was received. Large uploads are checked against the shared
// pattern instead of being kept whole.
struct ReceivedBody {
    static constexpr std::size_t kKeepBytes = 8u << 20;

    void Append(const char* data, std::size_t n);

    std::string kept;  // first kKeepBytes bytes
    std::uint64_t size = 0;
    bool is_pattern = true;  // every byte so far equals PatternByte(offset)
    bool complete = true;
    bool multipart = false;
    std::vector<httplib::MultipartFormData> parts;  // in the order they arrived
};

class RequestLog {
  public:
    // Returns the entry's sequence number.
    std::uint64_t Add(const httplib::Request& req, const std::string& id, const ReceivedBody& body,
                      bool tls);
    // The answer's body bytes handed to the connection so far, and whether the
    // server is done sending (all of them, or the connection was dropped).
    void NoteSent(std::uint64_t seq, std::uint64_t bytes, bool ended);
    nlohmann::json Entries(const std::string& id) const;  // all when id is empty
    void Clear();

  private:
    mutable std::mutex mu_;
    std::vector<nlohmann::json> entries_;
    std::uint64_t seq_ = 0;
};

std::string ToHex(std::string_view s);

}  // namespace dravok::testserver

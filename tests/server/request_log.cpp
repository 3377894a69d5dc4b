/*
 * Turns each request into a JSON entry and later amends it with how much of the answer went out.
 * Add builds the entry and returns a sequence number, which the caller passes to NoteSent as the
 * body is sent; Entries copies out the matching ones. One mutex guards the list and the counter,
 * so these calls may come from several threads. Times are milliseconds since kStart.
 */
#include "request_log.h"

#include <chrono>

#include "pattern.h"

namespace dravok::testserver {

namespace {
const auto kStart = std::chrono::steady_clock::now();

// cpp-httplib files the connection's addresses among the request headers.
bool IsAddedByLibrary(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}
}  // namespace

std::string ToHex(std::string_view s) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() * 2);
    // Unsigned, so a byte such as 0xe9 gives the digits 14 and 9 ("e9") instead of a negative
    // index.
    for (unsigned char c : s) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

// During the check size is still the offset of data's first byte, so it must grow last. One
// mismatch clears is_pattern for good; kept stops at kKeepBytes while size goes on counting.
void ReceivedBody::Append(const char* data, std::size_t n) {
    if (is_pattern &&
        test::PatternMismatch(size, std::string_view(data, n)) != std::string_view::npos)
        is_pattern = false;
    if (kept.size() < kKeepBytes) kept.append(data, std::min(n, kKeepBytes - kept.size()));
    size += n;
}

std::uint64_t RequestLog::Add(const httplib::Request& req, const std::string& id,
                              const ReceivedBody& body, bool tls) {
    nlohmann::json e;
    e["method"] = req.method;
    e["path"] = req.path;
    e["target"] = req.target;
    // JSON strings hold UTF-8 only; the hex copies keep any other bytes exactly.
    e["path_hex"] = ToHex(req.path);
    e["target_hex"] = ToHex(req.target);
    auto q = req.target.find('?');
    e["query"] = q == std::string::npos ? "" : req.target.substr(q + 1);
    e["id"] = id;
    e["version"] = req.version;
    e["remote_port"] = req.remote_port;
    e["tls"] = tls;
    e["t_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - kStart)
                    .count();
    // cpp-httplib keeps headers sorted by name (repeats in arrival order); that is the order here.
    auto headers = nlohmann::json::array();
    auto header_values_hex = nlohmann::json::array();
    for (const auto& [name, value] : req.headers) {
        if (IsAddedByLibrary(name)) continue;
        // Two strings make a [name, value] array, not an object, so repeated header names survive.
        headers.push_back({name, value});
        header_values_hex.push_back(ToHex(value));
    }
    e["headers"] = std::move(headers);
    e["header_values_hex"] = std::move(header_values_hex);
    e["body_hex"] = ToHex(body.kept);
    e["body_size"] = body.size;
    e["body_truncated"] = body.kept.size() < body.size;
    // An empty body never meets a mismatch, so is_pattern alone would report it as a pattern.
    e["body_is_pattern"] = body.size > 0 && body.is_pattern;
    e["body_complete"] = body.complete;
    e["multipart"] = body.multipart;
    auto parts = nlohmann::json::array();
    for (const auto& p : body.parts)
        parts.push_back({{"name", p.name},
                         {"name_hex", ToHex(p.name)},
                         {"filename", p.filename},
                         {"filename_hex", ToHex(p.filename)},
                         {"content_type", p.content_type},
                         {"content_hex", ToHex(p.content)},
                         {"size", p.content.size()}});
    e["parts"] = std::move(parts);
    e["body_sent"] = 0;
    e["body_ended"] = false;
    e["sent_at"] = nlohmann::json::array();

    // Numbering and appending share one lock, so entries_ stays in seq order.
    std::lock_guard lock(mu_);
    e["seq"] = ++seq_;
    entries_.push_back(std::move(e));
    return seq_;
}

void RequestLog::NoteSent(std::uint64_t seq, std::uint64_t bytes, bool ended) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - kStart)
                         .count();
    std::lock_guard lock(mu_);
    // Searches from the newest entry back. If Clear has removed the entry, nothing matches and the
    // note is dropped.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if ((*it)["seq"] != seq) continue;
        (*it)["body_sent"] = bytes;
        (*it)["body_ended"] = ended;
        // When the bytes went: [t_ms, body_sent] at most every 50 ms and at the end, for a
        // rate measured on the server's side.
        auto& samples = (*it)["sent_at"];
        // Notes at 100, 120 and 150 ms leave samples for 100 and 150; the one at 120 is kept only
        // if it ended the body.
        if (ended || samples.empty() || now - samples.back()[0].get<std::int64_t>() >= 50)
            samples.push_back({now, bytes});
        return;
    }
}

nlohmann::json RequestLog::Entries(const std::string& id) const {
    auto out = nlohmann::json::array();
    std::lock_guard lock(mu_);
    for (const auto& e : entries_)
        if (id.empty() || e["id"] == id) out.push_back(e);
    return out;
}

void RequestLog::Clear() {
    std::lock_guard lock(mu_);
    // seq_ runs on, so a late NoteSent for a cleared request cannot match a newer entry.
    entries_.clear();
}

}  // namespace dravok::testserver

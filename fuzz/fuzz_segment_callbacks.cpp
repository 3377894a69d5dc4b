// The segment's libcurl callbacks over hostile answers: the header sink
// over any header lines (the Content-Range it keeps must be the one a
// careful reading of the last response gives), and the write sink over any
// blocks for any range (the range's bytes land at its offset, nothing past
// its end, counts that agree with the file).
//
// The sink's check of the status against the range needs a transfer's
// status code, so it is taken as passed here; the header search of the
// probe is not reachable as a function.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "download/segment.h"
#include "download/task.h"
#include "platform/platform.h"

namespace {

std::string g_path;

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view SkipBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// A number as std::from_chars reads a signed one; negative ones are none.
std::optional<std::int64_t> Number(std::string_view& s) {
    std::size_t i = s.starts_with('-') ? 1 : 0;
    const std::size_t digits = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == digits) return std::nullopt;
    std::int64_t v = 0;
    for (std::size_t k = digits; k < i; ++k) {
        if (v > (INT64_MAX - (s[k] - '0')) / 10) return std::nullopt;
        v = v * 10 + (s[k] - '0');
    }
    if (digits == 1 && v != 0) return std::nullopt;
    s.remove_prefix(i);
    return v;
}

struct ContentRange {
    std::int64_t first, last, total;  // total -1 for "*"
};

std::optional<ContentRange> Parse(std::string_view value) {
    value = SkipBlanks(value);
    if (Lower(value.substr(0, 5)) != "bytes") return std::nullopt;
    value = SkipBlanks(value.substr(5));
    ContentRange r{};
    auto first = Number(value);
    if (!first || !value.starts_with('-')) return std::nullopt;
    value.remove_prefix(1);
    auto last = Number(value);
    if (!last || !value.starts_with('/')) return std::nullopt;
    value.remove_prefix(1);
    r.first = *first;
    r.last = *last;
    if (value.starts_with('*')) {
        r.total = -1;
    } else {
        auto total = Number(value);
        if (!total) return std::nullopt;
        r.total = *total;
    }
    return r;
}

std::uint64_t Take(std::string_view& in, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < n; ++k) {
        v = (v << 8) | (in.empty() ? 0u : static_cast<std::uint8_t>(in.front()));
        if (!in.empty()) in.remove_prefix(1);
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* dir = std::getenv("TMPDIR");
    g_path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/dravok-fuzz-segment." +
             std::to_string(::getpid());
    std::atexit([] { std::remove(g_path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const auto flags = static_cast<unsigned>(Take(in, 1));
    const auto start = static_cast<std::int64_t>(Take(in, 2));
    const auto length = static_cast<std::int64_t>(Take(in, 2) % 4096) + 1;

    CURLDownload task;
    dravok::CURLDownloadSegment seg;
    seg.task = &task;
    seg.rangeStart = start;
    seg.rangeEnd = start + length - 1;

    // Header lines up to a zero byte, each handed over with its line end.
    const std::size_t zero = in.find('\0');
    std::string_view headers = in.substr(0, zero);
    in = zero == std::string_view::npos ? std::string_view() : in.substr(zero + 1);
    std::optional<ContentRange> expected;
    while (!headers.empty()) {
        const std::size_t eol = headers.find('\n');
        std::string line(
            headers.substr(0, eol == std::string_view::npos ? headers.size() : eol + 1));
        headers.remove_prefix(line.size());
        if (dravok::SegmentHeader(line.data(), 1, line.size(), &seg) != line.size()) std::abort();
        if (Lower(std::string_view(line).substr(0, 5)) == "http/") {
            expected.reset();
        } else if (Lower(std::string_view(line).substr(0, 14)) == "content-range:") {
            if (auto parsed = Parse(std::string_view(line).substr(14))) expected = parsed;
        }
    }
    if (seg.contentRangeSeen != expected.has_value()) std::abort();
    if (expected && (seg.contentFirst != expected->first || seg.contentLast != expected->last ||
                     seg.contentTotal != expected->total))
        std::abort();

    // Blocks: a length byte, then that many bytes; the answer was accepted.
    if (!seg.file.Open(g_path.c_str(), dravok::platform::OpenMode::kCreateAlways) ||
        !seg.file.Seek(start))
        std::abort();
    seg.responseChecked = true;
    task.stop.store((flags & 1) != 0);
    task.failed.store((flags & 2) != 0);
    std::string kept;  // the bytes the range should hold
    while (!in.empty()) {
        std::size_t n = static_cast<std::uint8_t>(in.front());
        in.remove_prefix(1);
        std::string block(in.substr(0, n));
        in.remove_prefix(block.size());
        const std::size_t room = static_cast<std::size_t>(length) - kept.size();
        const std::size_t rc = dravok::SegmentWrite(block.data(), 1, block.size(), &seg);
        if ((flags & 3) != 0 || block.empty()) {
            if (rc != 0) std::abort();  // a halted task or an empty block writes nothing
            continue;
        }
        kept += block.substr(0, room);
        // All of it while there is room; otherwise the transfer ends.
        if (rc != (block.size() <= room ? block.size() : 0)) std::abort();
        if (block.size() > room && !seg.full) std::abort();
    }
    if (seg.written != static_cast<std::int64_t>(kept.size()) || seg.received.load() != seg.written)
        std::abort();
    seg.file.Close();

    dravok::platform::File file;
    if (!file.Open(g_path.c_str(), dravok::platform::OpenMode::kReadExisting)) std::abort();
    const std::int64_t fileLength = file.Length();
    if (fileLength > seg.rangeEnd + 1) std::abort();  // nothing past the range
    if (fileLength != (kept.empty() ? 0 : start + static_cast<std::int64_t>(kept.size())))
        std::abort();
    file.Close();
    if (!kept.empty()) {
        std::string onDisk(kept.size(), '\0');
        FILE* f = std::fopen(g_path.c_str(), "rb");
        if (f == nullptr || std::fseek(f, static_cast<long>(start), SEEK_SET) != 0 ||
            std::fread(onDisk.data(), 1, onDisk.size(), f) != onDisk.size())
            std::abort();
        std::fclose(f);
        if (onDisk != kept) std::abort();
    }
    return 0;
}

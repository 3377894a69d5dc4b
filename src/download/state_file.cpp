#include "download/state_file.h"

#include <charconv>
#include <cstdio>
#include <new>

#include "frame/messages.h"
#include "frame/trace.h"

namespace dravok {
namespace {

constexpr char kMagic[] = "DRAVOK-STATE ";
constexpr char kTempSuffix[] = ".dravok.tmp";
// A state of five ranges and a URL of a few KiB is far smaller; anything
// bigger is not a state of ours.
constexpr std::size_t kMaxStateBytes = 256 * 1024;

std::uint64_t Fnv1a(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    return h;
}

std::string Hex16(std::uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

bool NeedsEscape(unsigned char c) {
    return c < 0x20 || c == 0x7F || c == '%';
}

std::string Escape(std::string_view value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if (NeedsEscape(c)) {
            out.push_back('%');
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 0xF]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool Unescape(std::string_view value, std::string* out) {
    out->clear();
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto c = static_cast<unsigned char>(value[i]);
        if (c != '%') {
            if (NeedsEscape(c)) return false;
            out->push_back(value[i]);
            continue;
        }
        if (i + 2 >= value.size()) return false;
        int hi = HexValue(value[i + 1]), lo = HexValue(value[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

// A whole non-negative decimal number, nothing before or after it.
bool Number(std::string_view s, std::int64_t* out) {
    if (s.empty() || s.front() < '0' || s.front() > '9') return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && end == s.data() + s.size();
}

// Takes the next line (without its "\n"); false when no whole line is left.
bool NextLine(std::string_view& text, std::string_view* line) {
    std::size_t eol = text.find('\n');
    if (eol == std::string_view::npos) return false;
    *line = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    return true;
}

// "key value" with the key given: the value, unescaped.
bool Field(std::string_view& text, std::string_view key, std::string* value) {
    std::string_view line;
    if (!NextLine(text, &line)) return false;
    if (line.size() < key.size() + 1 || line.substr(0, key.size()) != key ||
        line[key.size()] != ' ') {
        return false;
    }
    return Unescape(line.substr(key.size() + 1), value);
}

bool NumberField(std::string_view& text, std::string_view key, std::int64_t* value) {
    std::string s;
    return Field(text, key, &s) && Number(s, value);
}

bool ParseRange(std::string_view line, StateRange* range) {
    if (line.substr(0, 6) != "range ") return false;
    line.remove_prefix(6);
    std::int64_t values[3];
    for (int i = 0; i < 3; ++i) {
        std::size_t space = line.find(' ');
        std::string_view token = i < 2 ? line.substr(0, space) : line;
        if ((i < 2 && space == std::string_view::npos) || !Number(token, &values[i])) return false;
        if (i < 2) line.remove_prefix(space + 1);
    }
    range->first = values[0];
    range->last = values[1];
    range->written = values[2];
    return true;
}

StateParse Corrupt(std::string* why, const char* reason) {
    if (why != nullptr) *why = reason;
    return StateParse::kCorrupt;
}

// What the ranges must be: in order, gap-free over the whole resource.
bool RangesCoverTheFile(const DownloadState& s) {
    if (s.ranges.empty() || s.ranges.size() > static_cast<std::size_t>(kStateMaxRanges))
        return false;
    std::int64_t next = 0;
    for (const StateRange& r : s.ranges) {
        if (r.first != next || r.last < r.first || r.written > r.Length()) return false;
        next = r.last + 1;
    }
    return next == s.totalSize;
}

platform::NativePath TempPathOf(const platform::NativePath& target) {
    return platform::WithSuffix(target, kTempSuffix);
}

// Reads at most kMaxStateBytes + 1 bytes of the file; false when it cannot
// be opened or read (errno/last error tells why).
bool ReadSmallFile(const platform::NativePath& path, std::string* out, bool* missing) {
    *missing = false;
    platform::File file;
    if (!file.Open(path, platform::OpenMode::kReadExisting)) {
        *missing = platform::LastErrorIsNotFound();
        return false;
    }
    out->clear();
    char buffer[4096];
    while (out->size() <= kMaxStateBytes) {
        std::int64_t got = file.Read(buffer, sizeof buffer);
        if (got < 0) return false;
        if (got == 0) break;
        out->append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

}  // namespace

std::int64_t DownloadState::ValidPrefix() const {
    std::int64_t prefix = 0;
    for (const StateRange& r : ranges) {
        if (r.first != prefix) break;
        prefix = r.first + r.written;
        if (!r.Whole()) break;
    }
    return prefix;
}

std::string FormatState(const DownloadState& s) {
    std::string text = kMagic + std::to_string(kStateVersion) + "\n";
    text += "url " + Escape(s.url) + "\n";
    text += "total " + std::to_string(s.totalSize) + "\n";
    text += "etag " + Escape(s.etag) + "\n";
    text += "last-modified " + Escape(s.lastModified) + "\n";
    text += std::string("kept ") + (s.keptSegments ? "1" : "0") + "\n";
    for (const StateRange& r : s.ranges) {
        text += "range " + std::to_string(r.first) + " " + std::to_string(r.last) + " " +
                std::to_string(r.written) + "\n";
    }
    text += "end " + Hex16(Fnv1a(text)) + "\n";
    return text;
}

StateParse ParseState(std::string_view text, DownloadState* out, std::string* why) {
    const std::string_view magic(kMagic);
    // What is left of a file of ours cut short, even to nothing, is ours.
    if (text.size() < magic.size()) {
        return magic.substr(0, text.size()) == text ? Corrupt(why, "truncated")
                                                    : StateParse::kForeign;
    }
    if (text.substr(0, magic.size()) != magic) return StateParse::kForeign;

    const std::string_view whole = text;
    std::string_view line;
    if (!NextLine(text, &line)) return Corrupt(why, "truncated");
    std::int64_t version = 0;
    if (!Number(line.substr(magic.size()), &version)) return Corrupt(why, "bad version line");
    if (version != kStateVersion) return Corrupt(why, "unknown version");

    DownloadState s;
    std::string kept;
    if (!Field(text, "url", &s.url) || !NumberField(text, "total", &s.totalSize) ||
        !Field(text, "etag", &s.etag) || !Field(text, "last-modified", &s.lastModified) ||
        !Field(text, "kept", &kept)) {
        return Corrupt(why, "missing or malformed field");
    }
    if (kept != "0" && kept != "1") return Corrupt(why, "bad kept flag");
    s.keptSegments = kept == "1";
    if (s.totalSize <= 0) return Corrupt(why, "bad total size");

    for (;;) {
        std::string_view before = text;
        if (!NextLine(text, &line)) return Corrupt(why, "truncated");
        if (line.substr(0, 4) == "end ") {
            if (!text.empty()) return Corrupt(why, "bytes after the end line");
            const std::size_t hashed = static_cast<std::size_t>(before.data() - whole.data());
            if (line.substr(4) != Hex16(Fnv1a(whole.substr(0, hashed))))
                return Corrupt(why, "checksum mismatch");
            break;
        }
        if (s.ranges.size() == static_cast<std::size_t>(kStateMaxRanges))
            return Corrupt(why, "too many ranges");
        StateRange r;
        if (!ParseRange(line, &r)) return Corrupt(why, "malformed range");
        s.ranges.push_back(r);
    }
    if (!RangesCoverTheFile(s)) return Corrupt(why, "ranges do not cover the file");
    *out = std::move(s);
    return StateParse::kOk;
}

platform::NativePath StatePathOf(const platform::NativePath& target) {
    return platform::WithSuffix(target, kStateSuffix);
}

StateLoad LoadState(const platform::NativePath& target, const std::string& targetText,
                    DownloadState* out) {
    if (target.empty()) return StateLoad::kAbsent;
    const std::string stateText = targetText + kStateSuffix;
    std::string text;
    bool missing = false;
    if (!ReadSmallFile(StatePathOf(target), &text, &missing)) {
        if (missing) return StateLoad::kAbsent;
        TraceFormat(msg::kStateUnreadable, stateText.c_str(), platform::LastErrorText().c_str());
        return StateLoad::kForeign;
    }
    std::string why;
    StateParse parsed =
        text.size() > kMaxStateBytes ? StateParse::kForeign : ParseState(text, out, &why);
    if (parsed == StateParse::kForeign) {
        TraceFormat(msg::kStateForeign, stateText.c_str());
        return StateLoad::kForeign;
    }
    if (parsed == StateParse::kCorrupt) {
        TraceFormat(msg::kStateCorrupt, stateText.c_str(), why.c_str());
        return StateLoad::kCorrupt;
    }
    return StateLoad::kLoaded;
}

bool SaveState(const platform::NativePath& target, const std::string& targetText,
               const DownloadState& state, bool traceFailure) {
    std::string text;
    try {
        text = FormatState(state);
    } catch (const std::bad_alloc&) {
        if (traceFailure) {
            TraceFormat(msg::kStateWriteFailed, (targetText + kStateSuffix).c_str(),
                        "out of memory");
        }
        return false;
    }
    return SaveStateText(target, targetText, text, traceFailure);
}

bool SaveStateText(const platform::NativePath& target, const std::string& targetText,
                   const std::string& text, bool traceFailure) {
    const std::string stateText = targetText + kStateSuffix;
    const platform::NativePath temp = TempPathOf(target);
    platform::File file;
    bool ok =
        file.Open(temp, platform::OpenMode::kCreateAlways) && file.Write(text.data(), text.size());
    std::string error = ok ? std::string() : platform::LastErrorText();
    if (!file.Close() && ok) {
        ok = false;
        error = platform::LastErrorText();
    }
    if (ok && !platform::RenameOver(temp, StatePathOf(target))) {
        ok = false;
        error = platform::LastErrorText();
    }
    if (!ok) {
        platform::RemoveFile(temp);
        if (traceFailure) TraceFormat(msg::kStateWriteFailed, stateText.c_str(), error.c_str());
    }
    return ok;
}

bool RemoveState(const platform::NativePath& target, const std::string& targetText) {
    // An empty path names no target, and so has no state beside it.
    if (target.empty()) return true;
    const platform::NativePath path = StatePathOf(target);
    std::string text;
    bool missing = false;
    bool read = ReadSmallFile(path, &text, &missing);
    if (!read && missing) return true;
    DownloadState ignored;
    // A file that cannot be read, or is not ours, vouches for nothing and
    // is not ours to delete.
    if (!read || text.size() > kMaxStateBytes ||
        ParseState(text, &ignored, nullptr) == StateParse::kForeign) {
        return true;
    }
    platform::RemoveFile(TempPathOf(target));
    if (platform::RemoveFile(path)) return true;
    TraceFormat(msg::kStateRemoveFailed, (targetText + kStateSuffix).c_str(),
                platform::LastErrorText().c_str());
    return false;
}

}  // namespace dravok

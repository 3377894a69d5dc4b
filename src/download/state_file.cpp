#include "download/state_file.h"

#include <charconv>
#include <cstdio>
#include <new>

#include "download/check_block.h"

#include "frame/messages.h"
#include "frame/trace.h"

namespace dravok {
namespace {

constexpr char kMagic[] = "DRAVOK-STATE ";
constexpr int kOldestVersion = 1;
// A new state's name: the state's, a random part, this ending.
constexpr char kTempEnd[] = ".tmp";
// Where versions before format 2 wrote their new state.
constexpr char kOldTempSuffix[] = ".dravok.tmp";
// Names tried before a save gives up: each is taken only by a file of
// someone who guessed 64 random bits.
constexpr int kTempTries = 8;
// A state of a thousand ranges and a URL of a few KiB is far smaller;
// anything bigger is not a state of ours.
constexpr std::size_t kMaxStateBytes = 256 * 1024;

std::size_t MaxRanges(int version) {
    return static_cast<std::size_t>(version >= 3 ? kStateMaxRangesSplit : kStateMaxRanges);
}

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

bool HexNumber(std::string_view s, std::uint64_t* out) {
    if (s.size() != 16) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        v = v * 16 + static_cast<std::uint64_t>(HexValue(c));
    }
    *out = v;
    return true;
}

// "range FIRST LAST WRITTEN" and, from version 2 on, " CHECK".
bool ParseRange(std::string_view line, int version, StateRange* range) {
    if (line.substr(0, 6) != "range ") return false;
    line.remove_prefix(6);
    const int numbers = 3;
    const int tokens = version >= 2 ? 4 : 3;
    std::int64_t values[numbers];
    for (int i = 0; i < tokens; ++i) {
        std::size_t space = line.find(' ');
        const bool lastToken = i == tokens - 1;
        std::string_view token = lastToken ? line : line.substr(0, space);
        if (!lastToken && space == std::string_view::npos) return false;
        if (i < numbers) {
            if (!Number(token, &values[i])) return false;
        } else if (token != "-") {
            if (!HexNumber(token, &range->check)) return false;
            range->checked = true;
        }
        if (!lastToken) line.remove_prefix(space + 1);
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
    if (s.ranges.empty() || s.ranges.size() > MaxRanges(s.version)) return false;
    std::int64_t next = 0;
    for (const StateRange& r : s.ranges) {
        if (r.first != next || r.last < r.first || r.written > r.Length()) return false;
        // A check exactly when the count covers the block.
        if (s.version >= 2 && r.checked != (r.written >= CheckBlockLength(r.Length())))
            return false;
        next = r.last + 1;
    }
    return next == s.totalSize;
}

// A name for a new state that nobody can foresee; empty when the system
// has no random bytes to give.
platform::NativePath NewTempPath(const platform::NativePath& target) {
    std::uint64_t random = 0;
    if (!platform::RandomBytes(&random, sizeof random)) return {};
    const std::string middle = std::string(kStateSuffix) + "." + Hex16(random) + kTempEnd;
    return platform::WithSuffix(target, middle.c_str());
}

// Reads at most kMaxStateBytes + 1 bytes of the file, never through a link;
// false when it cannot be opened or read (errno/last error tells why). id,
// when given, gets the identity of the file read.
bool ReadSmallFile(const platform::NativePath& path, std::string* out, bool* missing,
                   platform::FileId* id = nullptr) {
    *missing = false;
    platform::File file;
    if (!file.Open(path, platform::OpenMode::kReadNoLink)) {
        *missing = platform::LastErrorIsNotFound();
        return false;
    }
    if (id != nullptr && !file.Id(id)) return false;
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

bool ParsesAsOurs(const std::string& text) {
    DownloadState ignored;
    return text.size() <= kMaxStateBytes &&
           ParseState(text, &ignored, nullptr) != StateParse::kForeign;
}

// Who holds the place now, looked at afresh: nothing, a state of ours (what
// is left of one included), or something else.
StatePlace LookAtPlace(const platform::NativePath& path) {
    StatePlace place;
    platform::PathFacts facts;
    if (!platform::PathFactsNoLink(path, &facts)) {
        place.ours = false;
        return place;
    }
    if (facts.kind == platform::PathKind::kNone) return place;
    std::string text;
    bool missing = false;
    platform::FileId read;
    if (facts.kind == platform::PathKind::kFile && ReadSmallFile(path, &text, &missing, &read) &&
        read == facts.id && ParsesAsOurs(text)) {
        place.present = true;
        place.id = read;
        return place;
    }
    if (facts.kind == platform::PathKind::kFile && missing) return place;  // gone meanwhile
    place.ours = false;
    return place;
}

// Looks at the place again right before it is replaced or removed: true
// when it is empty or still holds the state of ours it names. Anything else
// makes the place not ours for good.
bool PlaceStillOurs(const platform::NativePath& path, StatePlace* place) {
    if (!place->ours) return false;
    platform::PathFacts facts;
    if (!platform::PathFactsNoLink(path, &facts)) return false;
    if (facts.kind == platform::PathKind::kNone) {
        place->present = false;
        return true;
    }
    // The same identity, and still a state's text: a file put there after
    // ours was removed can be given the freed identity again.
    if (facts.kind == platform::PathKind::kFile && place->present && facts.id == place->id) {
        std::string text;
        bool missing = false;
        platform::FileId read;
        if (ReadSmallFile(path, &text, &missing, &read) && read == facts.id && ParsesAsOurs(text))
            return true;
    }
    place->ours = false;
    place->present = false;
    return false;
}

// Removes the new state a save created, unless its name no longer holds it.
void RemoveOwnTemp(const platform::NativePath& temp, const platform::FileId& id) {
    platform::PathFacts facts;
    if (platform::PathFactsNoLink(temp, &facts) && facts.kind == platform::PathKind::kFile &&
        facts.id == id) {
        platform::RemoveFile(temp);
    }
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
                std::to_string(r.written) + " " + (r.checked ? Hex16(r.check) : "-") + "\n";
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
    if (version < kOldestVersion || version > kStateVersion) return Corrupt(why, "unknown version");

    DownloadState s;
    s.version = static_cast<int>(version);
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
        if (s.ranges.size() == MaxRanges(s.version)) return Corrupt(why, "too many ranges");
        StateRange r;
        if (!ParseRange(line, s.version, &r)) return Corrupt(why, "malformed range");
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
                    DownloadState* out, StatePlace* place, bool traced) {
    StatePlace ignored;
    if (place == nullptr) place = &ignored;
    *place = StatePlace();
    if (target.empty()) return StateLoad::kAbsent;
    const std::string stateText = targetText + kStateSuffix;
    const platform::NativePath path = StatePathOf(target);
    auto foreign = [&] {
        place->ours = false;
        if (traced) TraceFormat(msg::kStateForeign, stateText.c_str());
        return StateLoad::kForeign;
    };
    platform::PathFacts facts;
    if (!platform::PathFactsNoLink(path, &facts)) {
        place->ours = false;
        if (traced)
            TraceFormat(msg::kStateUnreadable, stateText.c_str(),
                        platform::LastErrorText().c_str());
        return StateLoad::kForeign;
    }
    if (facts.kind == platform::PathKind::kNone) return StateLoad::kAbsent;
    // A link is nobody's state, even one to a file of ours: whatever it
    // leads to is not the library's to replace. A FIFO or a device is not
    // read at all.
    if (facts.kind == platform::PathKind::kLink || facts.kind == platform::PathKind::kOther)
        return foreign();
    std::string text;
    bool missing = false;
    platform::FileId read;
    if (!ReadSmallFile(path, &text, &missing, &read)) {
        if (missing) return StateLoad::kAbsent;
        place->ours = false;
        if (traced)
            TraceFormat(msg::kStateUnreadable, stateText.c_str(),
                        platform::LastErrorText().c_str());
        return StateLoad::kForeign;
    }
    // Swapped between the look and the read: not the file that was looked at.
    if (!(read == facts.id)) return foreign();
    std::string why;
    StateParse parsed =
        text.size() > kMaxStateBytes ? StateParse::kForeign : ParseState(text, out, &why);
    if (parsed == StateParse::kForeign) return foreign();
    place->present = true;
    place->id = read;
    if (parsed == StateParse::kCorrupt) {
        if (traced) TraceFormat(msg::kStateCorrupt, stateText.c_str(), why.c_str());
        return StateLoad::kCorrupt;
    }
    return StateLoad::kLoaded;
}

bool SaveState(const platform::NativePath& target, const std::string& targetText,
               const DownloadState& state, bool traceFailure, StatePlace* place) {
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
    return SaveStateText(target, targetText, text, traceFailure, place);
}

bool SaveStateText(const platform::NativePath& target, const std::string& targetText,
                   const std::string& text, bool traceFailure, StatePlace* place) {
    const std::string stateText = targetText + kStateSuffix;
    const platform::NativePath path = StatePathOf(target);
    StatePlace looked;
    if (place == nullptr) {
        looked = LookAtPlace(path);
        place = &looked;
    }
    // Another's place was traced when it was found; it is left alone.
    if (!place->ours) return false;

    // A new file of a fresh name, made by this call alone: never a file or a
    // link that was there before.
    platform::File file;
    platform::NativePath temp;
    bool created = false;
    for (int attempt = 0; attempt < kTempTries && !created; ++attempt) {
        temp = NewTempPath(target);
        if (temp.empty()) break;
        created = file.Open(temp, platform::OpenMode::kCreateNew);
        if (!created && !platform::LastErrorIsExists()) break;
    }
    platform::FileId written;
    bool ok = created && file.Write(text.data(), text.size()) && file.Id(&written);
    std::string error = ok ? std::string() : platform::LastErrorText();
    if (!file.Close() && ok) {
        ok = false;
        error = platform::LastErrorText();
    }
    if (ok && !PlaceStillOurs(path, place)) {
        if (created) RemoveOwnTemp(temp, written);
        TraceFormat(msg::kStatePlaceTaken, stateText.c_str());
        return false;
    }
    if (ok && !platform::RenameOver(temp, path)) {
        ok = false;
        error = platform::LastErrorText();
    }
    if (!ok) {
        if (created) RemoveOwnTemp(temp, written);
        if (traceFailure) TraceFormat(msg::kStateWriteFailed, stateText.c_str(), error.c_str());
        return false;
    }
    place->present = true;
    place->id = written;
    return true;
}

bool RemoveState(const platform::NativePath& target, const std::string& targetText,
                 StatePlace* place) {
    // An empty path names no target, and so has no state beside it.
    if (target.empty()) return true;
    const platform::NativePath path = StatePathOf(target);
    StatePlace looked;
    if (place == nullptr) {
        looked = LookAtPlace(path);
        place = &looked;
    }
    // A file that cannot be read, or is not ours, vouches for nothing and is
    // not ours to delete.
    // What an older version of the library left at the fixed name it wrote
    // new states at: removed only when it is a file (never a link) of ours.
    const platform::NativePath oldTemp = platform::WithSuffix(target, kOldTempSuffix);
    StatePlace leftover = LookAtPlace(oldTemp);
    if (leftover.ours && leftover.present && PlaceStillOurs(oldTemp, &leftover))
        platform::RemoveFile(oldTemp);
    if (!place->ours || !place->present) return true;
    if (!PlaceStillOurs(path, place) || !place->present) return true;
    if (platform::RemoveFile(path)) {
        place->present = false;
        return true;
    }
    TraceFormat(msg::kStateRemoveFailed, (targetText + kStateSuffix).c_str(),
                platform::LastErrorText().c_str());
    return false;
}

}  // namespace dravok

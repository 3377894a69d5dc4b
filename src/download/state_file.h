// The state file that a segmented run keeps beside its target (PATH.dravok),
// so that a later run can tell which bytes of the target are real and
// whether the server's resource is still the one they came from.
//
// Format, version 3: UTF-8 text lines ending in "\n", in this order.
//
//   DRAVOK-STATE 3
//   url <the task's creation URL, credentials masked as the trace masks them>
//   total <size of the resource in bytes, above 0>
//   etag <the ETag of the probe's answer as sent; empty: none>
//   last-modified <its Last-Modified as sent; empty: none>
//   kept <1: the run keeps every range's bytes for a resume; 0: only the prefix>
//   range <first> <last> <written> <check>     (1 to 1000 lines)
//   end <FNV-1a 64-bit hash of every byte above, 16 lower-case hex digits>
//
// Values are the rest of their line; in them '%', control bytes and DEL are
// written as %XX. The ranges cover 0 to total-1 in order, without gaps or
// overlaps; <written> is the count of bytes from <first> on that are in the
// file, at most the range's length. <check> is the hash of the range's check
// block (check_block.h: FNV-1a 64 of its first min(4096, length) bytes), 16
// lower-case hex digits, once <written> covers the block; "-" before. A
// range whose block is not yet whole vouches for no byte: a resume fetches
// it from its first byte. A file that breaks any of this, or whose hash does
// not match, is corrupt, and vouches for nothing.
//
// A run whose ranges were split (the adaptive switch) has more ranges than
// connections; a split range's check block is its own first bytes.
//
// Version 2 (still read) is the same with at most 5 ranges. Version 1
// (still read, and resumed by its own rules: its counts are taken as they
// are) has at most 5 range lines, without <check>.
//
// The state is replaced through a new file of a name nobody can foresee,
// PATH.dravok.<16 hex digits>.tmp, created exclusively and never through a
// link, then renamed over the state; and only over a state of this run's or
// an empty place: a file, folder or link of anyone else's at PATH.dravok is
// never written, renamed over or removed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace dravok {

inline constexpr int kStateVersion = 3;
// The most ranges of a state before version 3, and since.
inline constexpr int kStateMaxRanges = 5;
inline constexpr int kStateMaxRangesSplit = 1000;
inline constexpr char kStateSuffix[] = ".dravok";

struct StateRange {
    std::int64_t first = 0;
    std::int64_t last = 0;  // inclusive
    std::int64_t written = 0;
    // The hash of the range's check block, once written covers it.
    bool checked = false;
    std::uint64_t check = 0;

    std::int64_t Length() const { return last - first + 1; }
    bool Whole() const { return written == Length(); }
};

struct DownloadState {
    std::string url;  // masked
    std::int64_t totalSize = 0;
    std::string etag;
    std::string lastModified;
    bool keptSegments = false;
    std::vector<StateRange> ranges;
    int version = kStateVersion;  // as read; always written as kStateVersion

    // Bytes that are in the file without a gap from offset 0 on.
    std::int64_t ValidPrefix() const;
};

std::string FormatState(const DownloadState& state);

enum class StateParse {
    kOk,
    kCorrupt,  // ours (or what is left of ours), but unusable
    kForeign,  // some other file that happens to have the name
};
// On kCorrupt, *why says what is wrong (for the trace).
StateParse ParseState(std::string_view text, DownloadState* out, std::string* why);

// Where the state of the target at `target` lives.
platform::NativePath StatePathOf(const platform::NativePath& target);

// Who holds the state's place (PATH.dravok) for a run: decided once, when
// the run loads the state, and kept up to date by every write and removal,
// each of which looks again (without following a link) right before it
// acts, since another user can plant something there at any time.
struct StatePlace {
    bool ours = true;      // false: another's file, a folder, a link: never touched
    bool present = false;  // a state of ours is there, the file `id` names
    platform::FileId id;
};

enum class StateLoad { kAbsent, kLoaded, kCorrupt, kForeign };
// Reads the state beside the target. Corrupt and foreign files are traced
// (targetText names the target in the trace); a file that cannot be read
// counts as absent when it does not exist and as foreign otherwise, and so
// does a link, whatever it points to. place, when given, gets who holds the
// place. traced false: nothing is traced (a host's query).
StateLoad LoadState(const platform::NativePath& target, const std::string& targetText,
                    DownloadState* out, StatePlace* place = nullptr, bool traced = true);

// Writes the state beside the target by replacing the old one whole: a new
// file, then a rename over the old one. A failure is traced and leaves the
// old state (or none); false then. With a place, only an empty place or the
// state file the place names is replaced (a place found taken becomes not
// ours); without one, an empty place or a state of ours, as read now.
bool SaveState(const platform::NativePath& target, const std::string& targetText,
               const DownloadState& state, bool traceFailure = true, StatePlace* place = nullptr);
// The same with the state already formatted.
bool SaveStateText(const platform::NativePath& target, const std::string& targetText,
                   const std::string& text, bool traceFailure = true, StatePlace* place = nullptr);

// Removes a state file of ours beside the target (a foreign file, a folder or
// a link of the same name stays). True when none of ours is left; false
// (traced) when one could not be removed, and then the target must not be
// created or emptied. With a place, only the file the place names is ours.
bool RemoveState(const platform::NativePath& target, const std::string& targetText,
                 StatePlace* place = nullptr);

}  // namespace dravok

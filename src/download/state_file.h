// The state file that a segmented run keeps beside its target (PATH.dravok),
// so that a later run can tell which bytes of the target are real and
// whether the server's resource is still the one they came from.
//
// Format, version 1: UTF-8 text lines ending in "\n", in this order.
//
//   DRAVOK-STATE 1
//   url <the task's creation URL, credentials masked as the trace masks them>
//   total <size of the resource in bytes, above 0>
//   etag <the ETag of the probe's answer as sent; empty: none>
//   last-modified <its Last-Modified as sent; empty: none>
//   kept <1: the run keeps every range's bytes for a resume; 0: only the prefix>
//   range <first> <last> <written>     (1 to 5 lines)
//   end <FNV-1a 64-bit hash of every byte above, 16 lower-case hex digits>
//
// Values are the rest of their line; in them '%', control bytes and DEL are
// written as %XX. The ranges cover 0 to total-1 in order, without gaps or
// overlaps; <written> is the count of bytes from <first> on that are in the
// file, at most the range's length. A file that breaks any of this, or whose
// hash does not match, is corrupt, and vouches for nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace dravok {

inline constexpr int kStateVersion = 1;
inline constexpr int kStateMaxRanges = 5;
inline constexpr char kStateSuffix[] = ".dravok";

struct StateRange {
    std::int64_t first = 0;
    std::int64_t last = 0;  // inclusive
    std::int64_t written = 0;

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

enum class StateLoad { kAbsent, kLoaded, kCorrupt, kForeign };
// Reads the state beside the target. Corrupt and foreign files are traced
// (targetText names the target in the trace); a file that cannot be read
// counts as absent when it does not exist and as foreign otherwise.
StateLoad LoadState(const platform::NativePath& target, const std::string& targetText,
                    DownloadState* out);

// Writes the state beside the target by replacing the old one whole: a new
// file, then a rename over the old one. A failure is traced and leaves the
// old state (or none); false then.
bool SaveState(const platform::NativePath& target, const std::string& targetText,
               const DownloadState& state, bool traceFailure = true);
// The same with the state already formatted.
bool SaveStateText(const platform::NativePath& target, const std::string& targetText,
                   const std::string& text, bool traceFailure = true);

// Removes a state file of ours beside the target (a foreign file of the same
// name stays). True when none of ours is left; false (traced) when one could
// not be removed, and then the target must not be created or emptied.
bool RemoveState(const platform::NativePath& target, const std::string& targetText);

}  // namespace dravok

// The check block of a range: the bytes a state (and a run before it reports
// finished) vouches by. A range's check block is its first
// min(kCheckBlockBytes, range length) bytes, from the range's first byte;
// its hash is FNV-1a 64 over them. A run keeps the hash of every block it
// wrote and reads the blocks back from the file before it trusts them: a
// target emptied in place or replaced no longer holds them. Cheap (4 KiB a
// range), and a guard against accidents, not against a forgery made to
// match.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace dravok {

inline constexpr std::int64_t kCheckBlockBytes = 4096;
inline constexpr std::uint64_t kCheckHashStart = 0xcbf29ce484222325ull;

// Length of the check block of a range of `rangeLength` bytes.
inline std::int64_t CheckBlockLength(std::int64_t rangeLength) {
    return rangeLength < kCheckBlockBytes ? rangeLength : kCheckBlockBytes;
}

// The hash continued over n more bytes (FNV-1a 64).
std::uint64_t CheckHashAdd(std::uint64_t hash, const void* data, std::size_t n);

// The hash of `length` bytes (at most kCheckBlockBytes) of the file from
// offset, read through the handle; false when they cannot all be read (the
// file is shorter, or the read fails). The handle's position moves.
bool HashFileBlock(platform::File& file, std::int64_t offset, std::int64_t length,
                   std::uint64_t* hash);

}  // namespace dravok

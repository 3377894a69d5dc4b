/*
 * Hashes bytes in steps that can be chained, and hashes a file block only after gathering all of
 * it in a stack buffer.
 */
#include "download/check_block.h"

namespace dravok {

std::uint64_t CheckHashAdd(std::uint64_t hash, const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) {
        hash ^= p[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

bool HashFileBlock(platform::File& file, std::int64_t offset, std::int64_t length,
                   std::uint64_t* hash) {
    // The upper bound keeps reads inside the buffer; length 0 reads nothing and yields
    // kCheckHashStart.
    if (length < 0 || length > kCheckBlockBytes || !file.Seek(offset)) return false;
    unsigned char buffer[kCheckBlockBytes];
    std::int64_t have = 0;
    while (have < length) {
        const std::int64_t got = file.Read(buffer + have, static_cast<std::size_t>(length - have));
        // A short read continues at have, but an early end or error fails with *hash untouched.
        if (got <= 0) return false;
        have += got;
    }
    *hash = CheckHashAdd(kCheckHashStart, buffer, static_cast<std::size_t>(length));
    return true;
}

}  // namespace dravok

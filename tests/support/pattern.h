// Deterministic body bytes shared by the test server and the tests, so either side can
// produce or check any slice of a body (up to many GB) without storing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dravok::test {

// Byte at absolute offset i. Every offset is mixed on its own (no short period), so a slice
// taken from the wrong offset, shifted or spliced, mismatches within a few bytes.
constexpr std::uint8_t PatternByte(std::uint64_t i) noexcept {
    std::uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<std::uint8_t>(x >> 24);
}

inline void PatternFill(std::uint64_t offset, char* out, std::size_t n) noexcept {
    for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<char>(PatternByte(offset + k));
}

// The n bytes of the pattern starting at offset.
inline std::string PatternBody(std::uint64_t offset, std::uint64_t n) {
    std::string s(static_cast<std::size_t>(n), '\0');
    PatternFill(offset, s.data(), s.size());
    return s;
}

// Index of the first byte of data that differs from the pattern at offset, or npos.
inline std::size_t PatternMismatch(std::uint64_t offset, std::string_view data) noexcept {
    for (std::size_t k = 0; k < data.size(); ++k)
        if (static_cast<std::uint8_t>(data[k]) != PatternByte(offset + k)) return k;
    return std::string_view::npos;
}

}  // namespace dravok::test

// dravok-sample SIZE PATH
//
// Writes the first SIZE bytes of the test server's body pattern to PATH: the very bytes that
// /r/...?size=SIZE serves, so a download from the server can be checked against this file.
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pattern.h"

int main(int argc, char** argv) {
    std::uint64_t size = 0;
    if (argc != 3 ||
        std::from_chars(argv[1], argv[1] + std::strlen(argv[1]), size).ec != std::errc()) {
        std::fprintf(stderr, "usage: dravok-sample SIZE PATH\n");
        return 2;
    }
    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "dravok-sample: cannot create %s: %s\n", argv[2],
                     std::strerror(errno));
        return 1;
    }
    std::vector<char> block(1 << 20);
    for (std::uint64_t offset = 0; offset < size;) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - offset));
        dravok::test::PatternFill(offset, block.data(), n);
        if (std::fwrite(block.data(), 1, n, out) != n) {
            std::fprintf(stderr, "dravok-sample: writing %s failed: %s\n", argv[2],
                         std::strerror(errno));
            std::fclose(out);
            return 1;
        }
        offset += n;
    }
    if (std::fclose(out) != 0) {
        std::fprintf(stderr, "dravok-sample: writing %s failed: %s\n", argv[2],
                     std::strerror(errno));
        return 1;
    }
    return 0;
}

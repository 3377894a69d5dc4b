// The platform's file object past the 32-bit boundary: downloads of 2 GiB
// and more seek, write, measure and truncate there on every target.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "test_server.h"

namespace {

using dravok::platform::File;
using dravok::platform::OpenMode;

TEST(File, OffsetsBeyondFourGiB) {
    dravok::test::TempDir dir;
    const std::string path = dir.Path("sparse.bin");
    const std::int64_t far = (std::int64_t{1} << 32) + 12345;  // past 2 and 4 GiB
    File file;
    ASSERT_TRUE(file.Open(path.c_str(), OpenMode::kCreateAlways));
    ASSERT_TRUE(file.Seek(far));
    ASSERT_TRUE(file.Write("tail", 4));
    EXPECT_EQ(file.Length(), far + 4);
    ASSERT_TRUE(file.Truncate(far + 1));
    EXPECT_EQ(file.Length(), far + 1);
    ASSERT_TRUE(file.Close());

    File again;
    ASSERT_TRUE(again.Open(path.c_str(), OpenMode::kReadExisting));
    EXPECT_EQ(again.Length(), far + 1);
}

}  // namespace

// The platform's file object: past the 32-bit boundary (downloads of 2 GiB
// and more seek, write, measure and truncate there on every target), and
// the identity that tells whether a path still names an open file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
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

TEST(File, IdentityFollowsTheFileNotThePath) {
    using dravok::platform::FileId;
    using dravok::platform::PathFileId;
    using dravok::platform::PathFromNarrow;
    dravok::test::TempDir dir;
    const std::string a = dir.Path("a"), b = dir.Path("b");
    File first, second, again;
    ASSERT_TRUE(first.Open(a.c_str(), OpenMode::kCreateAlways));
    ASSERT_TRUE(second.Open(b.c_str(), OpenMode::kCreateAlways));
    ASSERT_TRUE(again.Open(a.c_str(), OpenMode::kReadExisting));
    FileId idFirst, idSecond, idAgain, named;
    ASSERT_TRUE(first.Id(&idFirst));
    ASSERT_TRUE(second.Id(&idSecond));
    ASSERT_TRUE(again.Id(&idAgain));
    EXPECT_TRUE(idFirst == idAgain) << "two handles on one file";
    EXPECT_FALSE(idFirst == idSecond) << "two files";
    ASSERT_TRUE(PathFileId(PathFromNarrow(a.c_str()).c_str(), &named));
    EXPECT_TRUE(named == idFirst);
    EXPECT_FALSE(PathFileId(PathFromNarrow(dir.Path("missing").c_str()).c_str(), &named));
    EXPECT_FALSE(File().Id(&named)) << "a closed file has no identity";
#ifndef _WIN32
    // Another file moved to the path: the path no longer names the handle's.
    second.Close();
    ASSERT_EQ(std::rename(b.c_str(), a.c_str()), 0);
    ASSERT_TRUE(PathFileId(a.c_str(), &named));
    EXPECT_FALSE(named == idFirst);
    EXPECT_TRUE(first.Id(&idAgain)) << "the handle still reads its own file";
#endif
}

}  // namespace

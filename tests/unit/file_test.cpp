// The platform's file object: past the 32-bit boundary (downloads of 2 GiB
// and more seek, write, measure and truncate there on every target), and
// the identity that tells whether a path still names an open file.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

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

// The calls the state file's new name and its place rely on: an exclusive
// create that never follows a link, a read that refuses one, and a look at
// a name that does not follow it.
TEST(File, CreateNewTakesOnlyAFreeNameAndNeverFollowsALink) {
    using dravok::platform::LastErrorIsExists;
    dravok::test::TempDir dir;
    const std::string victim = dir.Path("victim");
    dravok::test::WriteFile(victim, "the victim's bytes");
    dravok::test::WriteFile(dir.Path("taken"), "taken");
    struct Case {
        const char* name;
        const char* link;  // the name is a link to this (relative to the folder); else none
        bool exists;       // else the name is free
    };
    std::vector<Case> cases = {{"free", nullptr, false}, {"taken", nullptr, true}};
#ifndef _WIN32
    cases.push_back({"link", "victim", true});
    cases.push_back({"dangling", "nowhere", true});
#endif
    for (const auto& c : cases) {
        const std::string path = dir.Path(c.name);
#ifndef _WIN32
        if (c.link != nullptr) {
            ASSERT_EQ(::symlink(dir.Path(c.link).c_str(), path.c_str()), 0);
        }
#endif
        File file;
        const bool made = file.Open(path.c_str(), OpenMode::kCreateNew);
        EXPECT_EQ(made, !c.exists) << c.name;
        if (made) {
            EXPECT_TRUE(file.Write("new", 3)) << c.name;
        } else {
            EXPECT_TRUE(LastErrorIsExists()) << c.name;
        }
    }
    EXPECT_EQ(dravok::test::ReadFile(victim), "the victim's bytes");
    EXPECT_EQ(dravok::test::ReadFile(dir.Path("taken")), "taken");
    EXPECT_EQ(dravok::test::ReadFile(dir.Path("free")), "new");
    EXPECT_FALSE(std::filesystem::exists(dir.Path("nowhere"))) << "a dangling link made a file";
}

TEST(File, NamesAreLookedAtWithoutFollowingLinks) {
    using dravok::platform::PathFacts;
    using dravok::platform::PathFactsNoLink;
    using dravok::platform::PathFromNarrow;
    using dravok::platform::PathKind;
    dravok::test::TempDir dir;
    dravok::test::WriteFile(dir.Path("file"), "state");
    std::filesystem::create_directory(dir.Path("folder"));
    struct Case {
        const char* name;
        PathKind kind;
        bool readable;  // by kReadNoLink
    };
    std::vector<Case> cases = {{"file", PathKind::kFile, true},
                               {"folder", PathKind::kFolder, false},
                               {"missing", PathKind::kNone, false}};
#ifndef _WIN32
    ASSERT_EQ(::symlink(dir.Path("file").c_str(), dir.Path("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
    cases.push_back({"link", PathKind::kLink, false});
    cases.push_back({"fifo", PathKind::kOther, true});  // opened without blocking
#endif
    for (const auto& c : cases) {
        const std::string path = dir.Path(c.name);
        PathFacts facts;
        ASSERT_TRUE(PathFactsNoLink(PathFromNarrow(path.c_str()), &facts)) << c.name;
        EXPECT_EQ(facts.kind, c.kind) << c.name;
        File file;
        const bool opened = file.Open(path.c_str(), OpenMode::kReadNoLink);
        char byte;
        EXPECT_EQ(opened && file.Read(&byte, 1) >= 0, c.readable) << c.name;
    }
}

TEST(File, RandomBytesDiffer) {
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 16; ++i) {
        std::uint64_t value = 0;
        ASSERT_TRUE(dravok::platform::RandomBytes(&value, sizeof value));
        seen.insert(value);
    }
    EXPECT_EQ(seen.size(), 16u);
}

}  // namespace

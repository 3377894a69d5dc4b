// The platform's file object: past the 32-bit boundary (downloads of 2 GiB
// and more seek, write, measure and truncate there on every target), the
// identity that tells whether a path still names an open file, the claim a
// run holds on its target, and what a path names before anything opens it.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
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
// ---- Claims ---------------------------------------------------------------

using dravok::platform::FileClaim;
using dravok::platform::PathFromNarrow;
using Claimed = FileClaim::Result;

#ifdef _WIN32
constexpr char kNullDevice[] = "NUL";
#else
constexpr char kNullDevice[] = "/dev/null";
#endif

bool Exists(const std::string& path) {
    return dravok::test::ReadFile(path).has_value();
}

// Each step on one path, in order: a claim is taken (or refused), another
// handle of the file is opened and closed, or a claim ends.
TEST(FileClaim, OneClaimAtATimeWhateverElseOpensTheFile) {
    struct Case {
        const char* name;
        bool existing;  // the file is there before the first claim
    };
    const Case cases[] = {{"existing file", true}, {"missing file", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dravok::test::TempDir dir;
        const std::string path = dir.Path("target.bin");
        if (c.existing) dravok::test::WriteFile(path, "kept bytes");
        FileClaim first, second;
        ASSERT_EQ(first.Take(PathFromNarrow(path.c_str())), Claimed::kClaimed);
        EXPECT_EQ(first.Created(), !c.existing);
        EXPECT_EQ(dravok::test::ReadFile(path), c.existing ? "kept bytes" : "")
            << "a claim truncates nothing";
        // A classic record lock would end here, with the first descriptor of
        // the file that this process closes.
        {
            File other;
            ASSERT_TRUE(other.Open(path.c_str(), OpenMode::kReadWriteExisting));
        }
        EXPECT_EQ(second.Take(PathFromNarrow(path.c_str())), Claimed::kHeld)
            << "a second claim in the same process";
        EXPECT_FALSE(second.Held());
        EXPECT_EQ(dravok::test::ReadFile(path), c.existing ? "kept bytes" : "");
        first.Release();
        EXPECT_EQ(second.Take(PathFromNarrow(path.c_str())), Claimed::kClaimed)
            << "free again once the first ended";
        EXPECT_FALSE(second.Created());
    }
}

TEST(FileClaim, RemovesOnlyTheEmptyFileItCreated) {
    struct Case {
        const char* name;
        const char* before;   // null: no file
        const char* written;  // written through another handle while claimed
        bool removed;
    };
    const Case cases[] = {
        {"created, still empty", nullptr, "", true},
        {"created, then written", nullptr, "data", false},
        {"there before, empty", "", "", false},
        {"there before, with bytes", "old", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dravok::test::TempDir dir;
        const std::string path = dir.Path("t");
        if (c.before != nullptr) dravok::test::WriteFile(path, c.before);
        FileClaim claim;
        ASSERT_EQ(claim.Take(PathFromNarrow(path.c_str())), Claimed::kClaimed);
        if (c.written[0] != 0) {
            File other;
            ASSERT_TRUE(other.Open(path.c_str(), OpenMode::kReadWriteExisting));
            ASSERT_TRUE(other.Write(c.written, std::char_traits<char>::length(c.written)));
        }
        claim.ReleaseAndRemoveCreated(PathFromNarrow(path.c_str()));
        EXPECT_EQ(Exists(path), !c.removed);
        FileClaim after;
        EXPECT_EQ(after.Take(PathFromNarrow(path.c_str())), Claimed::kClaimed) << "released";
    }
}

TEST(FileClaim, NoClaimOnWhatIsNoRegularFile) {
    dravok::test::TempDir dir;
    FileClaim claim;
    EXPECT_EQ(claim.Take(PathFromNarrow(kNullDevice)), Claimed::kUnclaimed);
    EXPECT_EQ(claim.Take(PathFromNarrow(dir.Dir().c_str())), Claimed::kUnclaimed) << "a folder";
    EXPECT_EQ(claim.Take(PathFromNarrow(dir.Path("no/such/folder/file").c_str())),
              Claimed::kUnclaimed);
    EXPECT_FALSE(claim.Held());
}

// ---- What a path names -----------------------------------------------------

TEST(PathKind, ToldWithoutOpeningThePath) {
    using dravok::platform::KindOfPath;
    using dravok::platform::PathKind;
    dravok::test::TempDir dir;
    dravok::test::WriteFile(dir.Path("file"), "x");
    struct Case {
        std::string path;
        PathKind kind;
    };
    std::vector<Case> cases = {
        {dir.Path("file"), PathKind::kFile},
        {dir.Path("missing"), PathKind::kNone},
        {dir.Dir(), PathKind::kFolder},
        {kNullDevice, PathKind::kOther},
    };
#ifndef _WIN32
    // A FIFO without a reader: an open of it would wait for one.
    ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
    cases.push_back({dir.Path("fifo"), PathKind::kOther});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(KindOfPath(PathFromNarrow(c.path.c_str())), c.kind);
    }
}

#ifndef _WIN32
TEST(File, AFifoForWritingNeedsItsReaderAndNeverWaitsForOne) {
    dravok::test::TempDir dir;
    const std::string fifo = dir.Path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    File out;
    EXPECT_FALSE(out.Open(fifo.c_str(), OpenMode::kWriteDevice)) << "no reader: fails at once";
    EXPECT_EQ(errno, ENXIO);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(out.Open(fifo.c_str(), OpenMode::kWriteDevice));
    ASSERT_TRUE(out.Write("abc", 3)) << "the writes block as usual: not a short non-blocking one";
    char got[4] = {};
    EXPECT_EQ(::read(reader, got, sizeof got), 3);
    EXPECT_STREQ(got, "abc");
    out.Close();
    ::close(reader);
}
#endif

}  // namespace

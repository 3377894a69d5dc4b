// The state file beside a segmented run's target: its text, what a parser
// makes of damaged copies, and its life on disk.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "download/check_block.h"
#include "download/state_file.h"
#include "platform/platform.h"
#include "test_server.h"
#include "trace_capture.h"

namespace {

// Where a link points; empty when the name is no link (any more).
[[maybe_unused]] std::string LinkTarget(const std::string& path) {
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(path, ec);
    return ec ? std::string() : target.string();
}

using dravok::DownloadState;
using dravok::StateLoad;
using dravok::StateParse;
using dravok::StateRange;
using dravok::test::ReadFile;
using dravok::test::TempDir;
using dravok::test::TraceCapture;
using dravok::test::WriteFile;

DownloadState FiveRanges() {
    DownloadState s;
    s.url = "http://user:***@127.0.0.1:8080/files/big.bin?x=1";
    s.totalSize = 1000;
    s.etag = "\"5f3c-1a2b\"";
    s.lastModified = "Wed, 21 Oct 2015 07:28:00 GMT";
    s.keptSegments = true;
    // A check hash exactly where the count covers the range's check block
    // (here the range itself: 200 bytes).
    s.ranges = {{0, 199, 200, true, 0x0123456789abcdefull},
                {200, 399, 57},
                {400, 599, 0},
                {600, 799, 200, true, 0xfedcba9876543210ull},
                {800, 999, 13}};
    return s;
}

bool SameState(const DownloadState& a, const DownloadState& b) {
    if (a.url != b.url || a.totalSize != b.totalSize || a.etag != b.etag ||
        a.lastModified != b.lastModified || a.keptSegments != b.keptSegments ||
        a.ranges.size() != b.ranges.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.ranges.size(); ++i) {
        if (a.ranges[i].first != b.ranges[i].first || a.ranges[i].last != b.ranges[i].last ||
            a.ranges[i].written != b.ranges[i].written ||
            a.ranges[i].checked != b.ranges[i].checked || a.ranges[i].check != b.ranges[i].check) {
            return false;
        }
    }
    return true;
}

TEST(DownloadStateText, RoundTripsEveryField) {
    DownloadState odd = FiveRanges();
    // Bytes that would break a line-based file, and text that is not ASCII.
    odd.url = "http://127.0.0.1/a%20b/\xE4\xB8\xAD?q=1\r\nX: y";
    odd.etag = "W/\"100%\"";
    odd.lastModified.clear();
    odd.keptSegments = false;
    const struct {
        const char* name;
        DownloadState state;
    } cases[] = {
        {"five ranges", FiveRanges()},
        {"odd values, no Last-Modified", odd},
        {"one range, no validators", {"http://h/f", 1, "", "", false, {{0, 0, 1, true, 7}}}},
    };
    for (const auto& c : cases) {
        const std::string text = dravok::FormatState(c.state);
        EXPECT_EQ(text.find('\r'), std::string::npos) << c.name;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
                  static_cast<std::ptrdiff_t>(7 + c.state.ranges.size()))
            << c.name << ": one line per field\n"
            << text;
        DownloadState back;
        std::string why;
        ASSERT_EQ(dravok::ParseState(text, &back, &why), StateParse::kOk) << c.name << ": " << why;
        EXPECT_TRUE(SameState(back, c.state)) << c.name;
    }
}

TEST(DownloadStateText, StartsWithItsVersion) {
    const std::string text = dravok::FormatState(FiveRanges());
    EXPECT_EQ(text.rfind("DRAVOK-STATE 3\nurl ", 0), 0u) << text;
}

TEST(DownloadStateText, DamagedCopiesAreRefused) {
    const std::string good = dravok::FormatState(FiveRanges());
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        std::size_t at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? t : t.replace(at, from.size(), to);
    };
    const struct {
        const char* name;
        std::string text;
        StateParse expected;
    } cases[] = {
        {"empty", "", StateParse::kCorrupt},
        {"cut inside the first line", "DRAVOK-ST", StateParse::kCorrupt},
        {"cut before the end line", good.substr(0, good.rfind("end ")), StateParse::kCorrupt},
        {"end line without its line break", good.substr(0, good.size() - 1), StateParse::kCorrupt},
        {"a count raised", replaced("range 200 399 57", "range 200 399 157"), StateParse::kCorrupt},
        {"a flipped byte", replaced("total 1000", "total 1001"), StateParse::kCorrupt},
        {"bytes after the end", good + "x", StateParse::kCorrupt},
        {"another version", replaced("DRAVOK-STATE 3", "DRAVOK-STATE 4"), StateParse::kCorrupt},
        {"version 0", replaced("DRAVOK-STATE 3", "DRAVOK-STATE 0"), StateParse::kCorrupt},
        {"a check not hex", replaced(" 0123456789abcdef\n", " 0123456789abcdeg\n"),
         StateParse::kCorrupt},
        {"a check in capitals", replaced(" 0123456789abcdef\n", " 0123456789ABCDEF\n"),
         StateParse::kCorrupt},
        {"a range without its check", replaced("range 400 599 0 -\n", "range 400 599 0\n"),
         StateParse::kCorrupt},
        {"checksum not hex", replaced("\nend ", "\nend zz"), StateParse::kCorrupt},
        {"line breaks of another system", replaced("\nurl", "\r\nurl"), StateParse::kCorrupt},
        {"someone else's text", "hello world\n", StateParse::kForeign},
        {"binary",
         std::string("\x7f"
                     "ELF\x02\x01",
                     6),
         StateParse::kForeign},
    };
    for (const auto& c : cases) {
        DownloadState out;
        out.totalSize = -7;
        std::string why;
        EXPECT_EQ(dravok::ParseState(c.text, &out, &why), c.expected) << c.name;
        EXPECT_EQ(out.totalSize, -7) << c.name << ": nothing is taken from a refused file";
        if (c.expected == StateParse::kCorrupt) {
            EXPECT_FALSE(why.empty()) << c.name;
        }
    }
    // Every cut of a good file is refused: a file cut short never vouches.
    for (std::size_t n = 0; n < good.size(); ++n) {
        DownloadState out;
        ASSERT_EQ(dravok::ParseState(good.substr(0, n), &out, nullptr), StateParse::kCorrupt) << n;
    }
}

TEST(DownloadStateText, StatesThatCannotBeTrueAreRefused) {
    // Written faithfully (with a right checksum), refused when read.
    auto with = [](auto change) {
        DownloadState s = FiveRanges();
        change(s);
        return s;
    };
    const struct {
        const char* name;
        DownloadState state;
    } cases[] = {
        {"no ranges", with([](DownloadState& s) { s.ranges.clear(); })},
        {"a gap", with([](DownloadState& s) { s.ranges[2].first = 401; })},
        {"an overlap", with([](DownloadState& s) { s.ranges[1].last = 400; })},
        {"short of the total", with([](DownloadState& s) { s.ranges.back().last = 998; })},
        {"past the total", with([](DownloadState& s) { s.ranges.back().last = 1000; })},
        {"more written than the range holds",
         with([](DownloadState& s) { s.ranges[0].written = 201; })},
        {"zero total", with([](DownloadState& s) {
             s.totalSize = 0;
             s.ranges = {{0, -1, 0}};
         })},
        {"negative count", with([](DownloadState& s) { s.ranges[1].written = -1; })},
        {"first range not at 0", with([](DownloadState& s) { s.ranges[0].first = 1; })},
        // A whole block must carry its hash, and a block not yet whole has none.
        {"a whole block without a check",
         with([](DownloadState& s) { s.ranges[0].checked = false; })},
        {"a check before the block is whole",
         with([](DownloadState& s) { s.ranges[1].checked = true; })},
    };
    for (const auto& c : cases) {
        DownloadState out;
        std::string why;
        EXPECT_EQ(dravok::ParseState(dravok::FormatState(c.state), &out, &why),
                  StateParse::kCorrupt)
            << c.name;
    }
}

// A split run's state: `count` ranges of 10 bytes (the last takes the rest).
DownloadState SplitRanges(int count, std::int64_t total) {
    DownloadState s = FiveRanges();
    s.totalSize = total;
    s.ranges.clear();
    for (int i = 0; i < count; ++i) {
        const std::int64_t first = i * 10;
        const std::int64_t last = i == count - 1 ? total - 1 : first + 9;
        s.ranges.push_back({first, last, i % 2 == 0 ? 0 : 3});
    }
    return s;
}

// The text of a state sealed under another version line.
std::string AsVersion(const DownloadState& state, int version) {
    std::string text = dravok::FormatState(state);
    text = text.substr(0, text.rfind("end "));
    text.replace(0, text.find('\n'), "DRAVOK-STATE " + std::to_string(version));
    char seal[17];
    std::snprintf(seal, sizeof seal, "%016llx",
                  static_cast<unsigned long long>(
                      dravok::CheckHashAdd(dravok::kCheckHashStart, text.data(), text.size())));
    return text + "end " + seal + "\n";
}

TEST(DownloadStateText, ASplitRunKeepsEveryRangeFromFormatThreeOn) {
    const struct {
        const char* name;
        std::string text;
        StateParse expected;
        std::size_t ranges;
    } cases[] = {
        {"twelve ranges", dravok::FormatState(SplitRanges(12, 1000)), StateParse::kOk, 12},
        {"a thousand", dravok::FormatState(SplitRanges(1000, 10000)), StateParse::kOk, 1000},
        {"one more than a thousand", dravok::FormatState(SplitRanges(1001, 10010)),
         StateParse::kCorrupt, 0},
        {"six ranges in format 2", AsVersion(SplitRanges(6, 1000), 2), StateParse::kCorrupt, 0},
        {"five ranges in format 2", AsVersion(FiveRanges(), 2), StateParse::kOk, 5},
    };
    for (const auto& c : cases) {
        DownloadState out;
        std::string why;
        ASSERT_EQ(dravok::ParseState(c.text, &out, &why), c.expected) << c.name << ": " << why;
        if (c.expected == StateParse::kOk) {
            EXPECT_EQ(out.ranges.size(), c.ranges) << c.name;
        }
    }
    // A thousand ranges fit the size a state may have, with a long URL.
    DownloadState big = SplitRanges(1000, std::int64_t{1} << 50);
    for (auto& r : big.ranges) {
        r.first <<= 36;
        r.last = r.last == big.totalSize - 1 ? r.last : ((r.last + 1) << 36) - 1;
        r.written = std::min<std::int64_t>(r.Length(), 5000);
        r.checked = r.written >= 4096;
        r.check = 0xfedcba9876543210ull;
    }
    big.url = "http://h/" + std::string(8000, 'u');
    DownloadState out;
    std::string why;
    EXPECT_EQ(dravok::ParseState(dravok::FormatState(big), &out, &why), StateParse::kOk) << why;
}

// A state of the first format, sealed as that format was: its range lines
// have no check.
std::string VersionOneText(const std::string& ranges) {
    std::string text =
        "DRAVOK-STATE 1\nurl http://h/f\ntotal 1000\netag \"v1\"\n"
        "last-modified \nkept 1\n" +
        ranges;
    char seal[17];
    std::snprintf(seal, sizeof seal, "%016llx",
                  static_cast<unsigned long long>(
                      dravok::CheckHashAdd(dravok::kCheckHashStart, text.data(), text.size())));
    return text + "end " + seal + "\n";
}

TEST(DownloadStateText, VersionOneIsStillRead) {
    DownloadState out;
    std::string why;
    ASSERT_EQ(dravok::ParseState(VersionOneText("range 0 499 400\nrange 500 999 13\n"), &out, &why),
              StateParse::kOk)
        << why;
    EXPECT_EQ(out.version, 1);
    ASSERT_EQ(out.ranges.size(), 2u);
    EXPECT_EQ(out.ranges[0].written, 400) << "its counts stand as they are";
    EXPECT_EQ(out.ranges[1].written, 13);
    EXPECT_FALSE(out.ranges[0].checked);
    // A check is no part of the first format.
    EXPECT_EQ(
        dravok::ParseState(VersionOneText("range 0 499 400 0123456789abcdef\nrange 500 999 13\n"),
                           &out, &why),
        StateParse::kCorrupt);
    // And it is always written in the current one.
    EXPECT_EQ(dravok::FormatState(out).rfind("DRAVOK-STATE 3\n", 0), 0u);
}

TEST(DownloadStateText, ValidPrefixIsGapFreeFromTheStart) {
    const struct {
        std::vector<StateRange> ranges;
        std::int64_t prefix;
    } cases[] = {
        {{{0, 999, 0}}, 0},
        {{{0, 999, 400}}, 400},
        {{{0, 999, 1000}}, 1000},
        {{{0, 199, 200}, {200, 399, 57}, {400, 999, 600}}, 257},
        {{{0, 199, 13}, {200, 399, 200}, {400, 999, 600}}, 13},
        {{{0, 199, 200}, {200, 399, 200}, {400, 999, 600}}, 1000},
    };
    for (const auto& c : cases) {
        DownloadState s;
        s.totalSize = 1000;
        s.ranges = c.ranges;
        EXPECT_EQ(s.ValidPrefix(), c.prefix);
    }
}

class DownloadStateFile : public testing::Test {
  protected:
    dravok::platform::NativePath Native(const std::string& path) {
        return dravok::platform::PathFromNarrow(path.c_str());
    }
    TempDir dir_;
    TraceCapture trace_;
};

TEST_F(DownloadStateFile, SavedBesideTheTargetAndReplacedWhole) {
    const std::string target = dir_.Path("big.bin");
    DownloadState s = FiveRanges();
    ASSERT_TRUE(dravok::SaveState(Native(target), target, s));
    EXPECT_EQ(ReadFile(target + ".dravok"), dravok::FormatState(s));
    EXPECT_EQ(dravok::test::Names(dir_.Dir()), std::vector<std::string>{"big.bin.dravok"})
        << "no new state is left beside it";
    EXPECT_FALSE(ReadFile(target)) << "the target itself is not made";

    s.ranges[2].written = 150;
    s.keptSegments = false;
    ASSERT_TRUE(dravok::SaveState(Native(target), target, s));
    DownloadState back;
    ASSERT_EQ(dravok::LoadState(Native(target), target, &back), StateLoad::kLoaded);
    EXPECT_TRUE(SameState(back, s));
    EXPECT_EQ(trace_.Lines(), std::vector<std::string>{});

    EXPECT_TRUE(dravok::RemoveState(Native(target), target));
    EXPECT_FALSE(ReadFile(target + ".dravok"));
    EXPECT_EQ(dravok::LoadState(Native(target), target, &back), StateLoad::kAbsent);
    EXPECT_TRUE(dravok::RemoveState(Native(target), target)) << "none is fine";
    EXPECT_EQ(trace_.Lines(), std::vector<std::string>{});
}

TEST_F(DownloadStateFile, DamagedAndForeignFilesAreTracedAndNotTrusted) {
    const struct {
        const char* name;
        std::string contents;
        StateLoad load;
        const char* line;
        bool removed;  // by RemoveState
    } cases[] = {
        {"truncated", dravok::FormatState(FiveRanges()).substr(0, 40), StateLoad::kCorrupt,
         "断点状态文件无效，已忽略,", true},
        {"empty", "", StateLoad::kCorrupt, "断点状态文件无效，已忽略,", true},
        {"foreign", "my notes about big.bin\n", StateLoad::kForeign,
         "断点状态文件不是本库所写，未使用,", false},
    };
    for (const auto& c : cases) {
        trace_.Clear();
        const std::string target = dir_.Path(std::string(c.name) + ".bin");
        WriteFile(target + ".dravok", c.contents);
        DownloadState out;
        EXPECT_EQ(dravok::LoadState(Native(target), target, &out), c.load) << c.name;
        EXPECT_TRUE(trace_.Contains(c.line + target + ".dravok")) << c.name;
        EXPECT_TRUE(dravok::RemoveState(Native(target), target)) << c.name;
        EXPECT_EQ(ReadFile(target + ".dravok").has_value(), !c.removed) << c.name;
    }
}

// What another can put at the state's place, before the run looks or while
// it runs: nothing of it is written, renamed over or removed.
TEST_F(DownloadStateFile, APlaceTakenByAnotherIsNeverTouched) {
    enum class Taker { kForeignFile, kWrittenOver, kFolder, kLinkToOurs };
    const struct {
        const char* name;
        Taker taker;
        bool midRun;  // planted after the run found the place its own
    } cases[] = {
        {"foreign file", Taker::kForeignFile, false},
        {"folder", Taker::kFolder, false},
        {"foreign file, mid-run", Taker::kForeignFile, true},
        {"folder, mid-run", Taker::kFolder, true},
        // Another's text in the very file (its identity unchanged).
        {"written over, mid-run", Taker::kWrittenOver, true},
#ifndef _WIN32
        {"link to a state of ours", Taker::kLinkToOurs, false},
        {"link to a state of ours, mid-run", Taker::kLinkToOurs, true},
#endif
    };
    const std::string ours = dravok::FormatState(FiveRanges());
    for (const auto& c : cases) {
        trace_.Clear();
        const std::string target = dir_.Path(std::string(c.name) + ".bin");
        const std::string place = target + ".dravok";
        const std::string elsewhere = dir_.Path(std::string(c.name) + ".elsewhere");
        WriteFile(elsewhere, ours);
        auto plant = [&] {
            if (c.taker != Taker::kWrittenOver) std::filesystem::remove(place);
            switch (c.taker) {
                case Taker::kForeignFile:
                case Taker::kWrittenOver:
                    WriteFile(place, "notes\n");
                    break;
                case Taker::kFolder:
                    std::filesystem::create_directory(place);
                    break;
                case Taker::kLinkToOurs:
#ifndef _WIN32
                    ASSERT_EQ(::symlink(elsewhere.c_str(), place.c_str()), 0);
#endif
                    break;
            }
        };
        dravok::StatePlace taken;
        DownloadState out;
        if (c.midRun) {
            // Ours first: loaded, then written by the run.
            ASSERT_TRUE(dravok::SaveState(Native(target), target, FiveRanges()));
            ASSERT_EQ(dravok::LoadState(Native(target), target, &out, &taken), StateLoad::kLoaded);
            ASSERT_TRUE(dravok::SaveState(Native(target), target, FiveRanges(), true, &taken));
            plant();
        } else {
            plant();
            EXPECT_NE(dravok::LoadState(Native(target), target, &out, &taken), StateLoad::kLoaded)
                << c.name;
        }
        EXPECT_FALSE(dravok::SaveState(Native(target), target, FiveRanges(), true, &taken))
            << c.name;
        EXPECT_FALSE(taken.ours) << c.name;
        EXPECT_TRUE(dravok::RemoveState(Native(target), target, &taken)) << c.name;
        EXPECT_FALSE(dravok::SaveState(Native(target), target, FiveRanges())) << c.name;
        EXPECT_TRUE(dravok::RemoveState(Native(target), target)) << c.name;
        switch (c.taker) {
            case Taker::kForeignFile:
            case Taker::kWrittenOver:
                EXPECT_EQ(ReadFile(place), "notes\n") << c.name;
                break;
            case Taker::kFolder:
                EXPECT_TRUE(std::filesystem::is_directory(place)) << c.name;
                break;
            case Taker::kLinkToOurs:
                EXPECT_TRUE(std::filesystem::is_symlink(place)) << c.name;
                EXPECT_EQ(LinkTarget(place), elsewhere) << c.name;
                break;
        }
        EXPECT_EQ(ReadFile(elsewhere), ours) << c.name << ": what a link leads to";
        std::vector<std::string> names = dravok::test::Names(dir_.Dir());
        EXPECT_EQ(std::count_if(names.begin(), names.end(),
                                [&](const std::string& n) {
                                    return n.find(".tmp") != std::string::npos &&
                                           n.rfind(std::string(c.name), 0) == 0;
                                }),
                  0)
            << c.name << ": no new state is left";
    }
}

#ifndef _WIN32
// The name the library used to write the new state at (PATH.dravok.tmp),
// and the state's own name: a link there is never followed.
TEST_F(DownloadStateFile, LinksAtTheOldTemporaryNameAreNeverFollowed) {
    const struct {
        const char* name;
        bool dangling;
    } cases[] = {{"planted", false}, {"dangling", true}};
    for (const auto& c : cases) {
        const std::string target = dir_.Path(std::string(c.name) + ".bin");
        const std::string victim = dir_.Path(std::string(c.name) + ".victim");
        if (!c.dangling) WriteFile(victim, "the victim's bytes");
        ASSERT_EQ(::symlink(victim.c_str(), (target + ".dravok.tmp").c_str()), 0);
        ASSERT_TRUE(dravok::SaveState(Native(target), target, FiveRanges())) << c.name;
        EXPECT_EQ(ReadFile(target + ".dravok"), dravok::FormatState(FiveRanges())) << c.name;
        if (c.dangling) {
            EXPECT_FALSE(std::filesystem::exists(victim)) << c.name << ": a file made there";
        } else {
            EXPECT_EQ(ReadFile(victim), "the victim's bytes") << c.name;
        }
        EXPECT_TRUE(std::filesystem::is_symlink(target + ".dravok.tmp")) << c.name;
        EXPECT_TRUE(dravok::RemoveState(Native(target), target));
        EXPECT_TRUE(std::filesystem::is_symlink(target + ".dravok.tmp")) << c.name;
    }
}
#endif

// A new state that an older version left at its fixed name (a crash
// between its write and its rename) goes with the state; a file of
// another's there stays.
TEST_F(DownloadStateFile, OldTemporaryLeftoversOfOursGoWithTheState) {
    const struct {
        const char* name;
        std::string contents;
        bool removed;
    } cases[] = {
        {"ours, cut short", "DRAVOK-STATE 1\nurl http://h/", true},
        {"another's", "notes\n", false},
    };
    for (const auto& c : cases) {
        const std::string target = dir_.Path(std::string(c.name) + ".bin");
        WriteFile(target + ".dravok.tmp", c.contents);
        ASSERT_TRUE(dravok::SaveState(Native(target), target, FiveRanges()));
        EXPECT_TRUE(dravok::RemoveState(Native(target), target)) << c.name;
        EXPECT_EQ(ReadFile(target + ".dravok.tmp").has_value(), !c.removed) << c.name;
        EXPECT_FALSE(ReadFile(target + ".dravok")) << c.name;
    }
}

TEST_F(DownloadStateFile, UnwritablePlaceIsTracedAndLeavesNothing) {
    const std::string target = dir_.Path("no/such/folder/big.bin");
    EXPECT_FALSE(dravok::SaveState(Native(target), target, FiveRanges()));
    EXPECT_TRUE(trace_.Contains("写入断点状态文件失败," + target + ".dravok,错误信息："));
}

}  // namespace

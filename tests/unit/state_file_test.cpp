// The state file beside a segmented run's target: its text, what a parser
// makes of damaged copies, and its life on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "download/state_file.h"
#include "platform/platform.h"
#include "test_server.h"
#include "trace_capture.h"

namespace {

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
    s.ranges = {{0, 199, 200}, {200, 399, 57}, {400, 599, 0}, {600, 799, 200}, {800, 999, 13}};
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
            a.ranges[i].written != b.ranges[i].written) {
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
        {"one range, no validators", {"http://h/f", 1, "", "", false, {{0, 0, 1}}}},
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
    EXPECT_EQ(text.rfind("DRAVOK-STATE 1\nurl ", 0), 0u) << text;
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
        {"another version", replaced("DRAVOK-STATE 1", "DRAVOK-STATE 2"), StateParse::kCorrupt},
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
        {"six ranges", with([](DownloadState& s) {
             s.ranges.back().last = 899;
             s.ranges.push_back({900, 999, 0});
         })},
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
    };
    for (const auto& c : cases) {
        DownloadState out;
        std::string why;
        EXPECT_EQ(dravok::ParseState(dravok::FormatState(c.state), &out, &why),
                  StateParse::kCorrupt)
            << c.name;
    }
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
    EXPECT_FALSE(ReadFile(target + ".dravok.tmp")) << "no temporary file is left";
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

TEST_F(DownloadStateFile, UnwritablePlaceIsTracedAndLeavesNothing) {
    const std::string target = dir_.Path("no/such/folder/big.bin");
    EXPECT_FALSE(dravok::SaveState(Native(target), target, FiveRanges()));
    EXPECT_TRUE(trace_.Contains("写入断点状态文件失败," + target + ".dravok,错误信息："));
}

}  // namespace

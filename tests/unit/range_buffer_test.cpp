// The range buffer's rules, on a clock the test sets and a writer that
// records (or refuses) every write.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "download/range_buffer.h"

namespace {

using dravok::RangeBuffer;

struct Sink {
    std::string file;                 // what the writes put there, in order
    std::vector<std::size_t> writes;  // their sizes
    int failAt = -1;                  // the write (0-based) that fails

    static bool Write(void* context, const char* data, std::size_t n) {
        auto* sink = static_cast<Sink*>(context);
        if (static_cast<int>(sink->writes.size()) == sink->failAt) return false;
        sink->writes.push_back(n);
        sink->file.append(data, n);
        return true;
    }
};

// Distinct bytes, so that order and loss show in the file.
std::string Block(std::size_t n, std::size_t from) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((from + i) * 7 % 251);
    return s;
}

enum class Op { kAdd, kStale, kFlush };
struct Step {
    Op op;
    std::int64_t atMs;
    std::size_t bytes;                   // kAdd only
    std::vector<std::size_t> writesNow;  // every write so far
};

TEST(RangeBuffer, FlushRules) {
    const std::size_t cap = 1000;
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"held until full, then one write of the capacity",
         {{Op::kAdd, 0, 400, {}},
          {Op::kAdd, 10, 400, {}},
          {Op::kAdd, 20, 400, {1000}},
          {Op::kFlush, 30, 0, {1000, 200}}}},
        {"a block past the capacity fills it, the rest waits",
         {{Op::kAdd, 0, 2500, {1000, 1000}}, {Op::kFlush, 5, 0, {1000, 1000, 500}}}},
        {"a block 100 ms after the last write is written with what is held",
         {{Op::kAdd, 0, 100, {}},
          {Op::kAdd, 99, 100, {}},
          {Op::kAdd, 100, 100, {300}},
          {Op::kAdd, 150, 100, {300}},
          {Op::kAdd, 250, 50, {300, 150}}}},
        {"a block long after the reservation is written at once",
         {{Op::kAdd, 500, 10, {10}}, {Op::kAdd, 550, 10, {10}}}},
        {"the transfer-info hook writes what waited 100 ms, not less",
         {{Op::kAdd, 0, 100, {}},
          {Op::kStale, 99, 0, {}},
          {Op::kStale, 100, 0, {100}},
          {Op::kStale, 400, 0, {100}},
          {Op::kAdd, 420, 50, {100, 50}}}},
        {"the age counts from the oldest byte held",
         {{Op::kAdd, 0, 100, {}},
          {Op::kAdd, 60, 100, {}},
          {Op::kStale, 100, 0, {200}},
          {Op::kAdd, 150, 30, {200}},
          {Op::kStale, 240, 0, {200}},
          {Op::kStale, 250, 0, {200, 30}}}},
        {"a flush with nothing held writes nothing",
         {{Op::kFlush, 0, 0, {}},
          {Op::kAdd, 10, 5, {}},
          {Op::kFlush, 20, 0, {5}},
          {Op::kFlush, 30, 0, {5}}}},
    };
    for (const auto& c : cases) {
        Sink sink;
        RangeBuffer buffer(&Sink::Write, &sink);
        ASSERT_TRUE(buffer.Reserve(cap, 0));
        std::size_t sent = 0;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            if (s.op == Op::kAdd) {
                const std::string block = Block(s.bytes, sent);
                sent += s.bytes;
                EXPECT_TRUE(buffer.Add(block.data(), block.size(), s.atMs));
            } else if (s.op == Op::kStale) {
                EXPECT_TRUE(buffer.FlushStale(s.atMs));
            } else {
                EXPECT_TRUE(buffer.Flush(s.atMs));
            }
            EXPECT_EQ(sink.writes, s.writesNow) << c.name << ", step " << i;
        }
        buffer.Flush(1'000'000);
        EXPECT_EQ(sink.file, Block(sent, 0)) << c.name << ": every byte, in order, once";
        EXPECT_EQ(buffer.Held(), 0u);
    }
}

TEST(RangeBuffer, WithoutStorageEveryBlockIsWrittenAtOnce) {
    Sink sink;
    RangeBuffer buffer(&Sink::Write, &sink);  // never reserved: as after a failed allocation
    const std::string a = Block(300, 0), b = Block(5000, 300);
    EXPECT_TRUE(buffer.Add(a.data(), a.size(), 0));
    EXPECT_TRUE(buffer.Add(b.data(), b.size(), 1));
    EXPECT_EQ(sink.writes, (std::vector<std::size_t>{300, 5000}));
    EXPECT_EQ(buffer.Held(), 0u);

    // After a release, too.
    ASSERT_TRUE(buffer.Reserve(1000, 0));
    buffer.Release();
    EXPECT_TRUE(buffer.Add(a.data(), a.size(), 2));
    EXPECT_EQ(sink.writes.size(), 3u);
}

TEST(RangeBuffer, AFailingWriteIsReportedAndDropsWhatWasHeld) {
    const struct {
        const char* name;
        int failAt;
        Op op;
    } cases[] = {
        {"the write of a full buffer", 0, Op::kAdd},
        {"the final flush", 1, Op::kFlush},
        {"the transfer-info hook's flush", 1, Op::kStale},
    };
    for (const auto& c : cases) {
        Sink sink;
        sink.failAt = c.failAt;
        RangeBuffer buffer(&Sink::Write, &sink);
        ASSERT_TRUE(buffer.Reserve(1000, 0));
        const std::string first = Block(1000, 0);
        EXPECT_EQ(buffer.Add(first.data(), first.size(), 1), c.failAt != 0) << c.name;
        if (c.failAt == 0) {
            EXPECT_TRUE(sink.writes.empty()) << c.name;
        } else {
            const std::string rest = Block(10, 1000);
            EXPECT_TRUE(buffer.Add(rest.data(), rest.size(), 2)) << c.name;
            const bool ok = c.op == Op::kFlush ? buffer.Flush(3) : buffer.FlushStale(500);
            EXPECT_FALSE(ok) << c.name;
            EXPECT_EQ(sink.writes, std::vector<std::size_t>{1000}) << c.name;
        }
        EXPECT_EQ(buffer.Held(), 0u) << c.name << ": nothing is written twice";
        EXPECT_TRUE(buffer.Flush(600)) << c.name;
    }
}

}  // namespace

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

// kRead: the end of a read (the transfer-info hook); kEndHold: the end of a hold.
enum class Op { kAdd, kRead, kFlush, kEndHold };
struct Step {
    Op op;
    std::int64_t atMs;
    std::size_t bytes;                   // kAdd only
    std::vector<std::size_t> writesNow;  // every write so far
};

TEST(RangeBuffer, FlushRules) {
    using W = std::vector<std::size_t>;
    // A fast start: the first block at once, then four buffers' worth in one
    // burst, which ends the burst. Last write at 1 ms.
    const std::vector<Step> fast = {{Op::kAdd, 0, 10, W{10}},
                                    {Op::kAdd, 1, 4000, W{10, 1000, 1000, 1000, 1000}}};
    const W p = fast.back().writesNow;
    auto after = [&](std::initializer_list<std::size_t> more) {
        W w = p;
        w.insert(w.end(), more);
        return w;
    };
    auto then = [&](std::vector<Step> steps) {
        steps.insert(steps.begin(), fast.begin(), fast.end());
        return steps;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
        bool hold = false;  // put on hold before the first step
    } cases[] = {
        {"the first block at once, then held until full, then one write of the capacity",
         {{Op::kAdd, 0, 100, W{100}},
          {Op::kRead, 0, 0, W{100}},
          {Op::kAdd, 10, 400, W{100}},
          {Op::kAdd, 20, 400, W{100}},
          {Op::kAdd, 30, 400, W{100, 1000}},
          {Op::kFlush, 40, 0, W{100, 1000, 200}}}},
        {"a block past the capacity fills it, the rest waits",
         {{Op::kAdd, 0, 10, W{10}},
          {Op::kRead, 0, 0, W{10}},
          {Op::kAdd, 5, 2500, W{10, 1000, 1000}},
          {Op::kFlush, 6, 0, W{10, 1000, 1000, 500}}}},
        {"a block 100 ms after the last write is written with what is held",
         then({{Op::kAdd, 50, 100, p},
               {Op::kAdd, 99, 100, p},
               {Op::kRead, 99, 0, p},
               {Op::kAdd, 101, 100, after({300})}})},
        {"a late block starts a burst: what follows is written at each read's end, for 100 ms",
         then({{Op::kAdd, 500, 100, after({100})},
               {Op::kAdd, 500, 100, after({100})},
               {Op::kRead, 500, 0, after({100, 100})},
               {Op::kAdd, 510, 100, after({100, 100})},
               {Op::kAdd, 510, 100, after({100, 100})},
               {Op::kRead, 510, 0, after({100, 100, 200})},
               {Op::kAdd, 600, 100, after({100, 100, 200})},
               {Op::kRead, 600, 0, after({100, 100, 200})}})},
        {"a burst that brings four buffers' worth is a fast stream, buffered again",
         {{Op::kAdd, 0, 10, W{10}},
          {Op::kRead, 0, 0, W{10}},
          {Op::kAdd, 1, 500, W{10}},
          {Op::kRead, 1, 0, W{10, 500}},
          {Op::kAdd, 2, 3000, W{10, 500, 1000, 1000, 1000}},
          {Op::kRead, 2, 0, W{10, 500, 1000, 1000, 1000}},
          {Op::kAdd, 3, 600, W{10, 500, 1000, 1000, 1000}},
          {Op::kRead, 3, 0, W{10, 500, 1000, 1000, 1000}}}},
        {"the end of a read writes what waited 100 ms, not less",
         then({{Op::kAdd, 10, 100, p},
               {Op::kRead, 109, 0, p},
               {Op::kRead, 110, 0, after({100})},
               {Op::kRead, 400, 0, after({100})}})},
        {"the age counts from the oldest byte held", then({{Op::kAdd, 10, 100, p},
                                                           {Op::kAdd, 70, 100, p},
                                                           {Op::kRead, 110, 0, after({200})},
                                                           {Op::kAdd, 150, 30, after({200})},
                                                           {Op::kRead, 240, 0, after({200})},
                                                           {Op::kRead, 250, 0, after({200, 30})}})},
        {"a flush with nothing held writes nothing",
         {{Op::kFlush, 0, 0, W{}},
          {Op::kAdd, 10, 5, W{5}},
          {Op::kRead, 10, 0, W{5}},
          {Op::kFlush, 20, 0, W{5}},
          {Op::kAdd, 30, 5, W{5}},
          {Op::kFlush, 40, 0, W{5, 5}},
          {Op::kFlush, 50, 0, W{5, 5}}}},
        {"on hold neither a first block, a late one nor a read's end writes; its end writes "
         "all at once, and today's rules follow",
         {{Op::kAdd, 0, 100, W{}},
          {Op::kRead, 0, 0, W{}},
          {Op::kAdd, 500, 100, W{}},
          {Op::kRead, 700, 0, W{}},
          {Op::kEndHold, 800, 0, W{200}},
          {Op::kAdd, 801, 100, W{200}},
          {Op::kRead, 801, 0, W{200}},
          {Op::kRead, 901, 0, W{200, 100}},
          {Op::kAdd, 1500, 10, W{200, 100, 10}}},
         true},
        {"on hold a full buffer is written, and so is what a flush finds; the hold stays",
         {{Op::kAdd, 0, 2500, W{1000, 1000}},
          {Op::kFlush, 5, 0, W{1000, 1000, 500}},
          {Op::kAdd, 600, 10, W{1000, 1000, 500}},
          {Op::kRead, 900, 0, W{1000, 1000, 500}},
          {Op::kEndHold, 901, 0, W{1000, 1000, 500, 10}}},
         true},
        {"a hold that ends with nothing held writes nothing",
         {{Op::kEndHold, 0, 0, W{}}, {Op::kAdd, 10, 5, W{5}}},
         true},
    };
    for (const auto& c : cases) {
        Sink sink;
        RangeBuffer buffer(&Sink::Write, &sink);
        ASSERT_TRUE(buffer.Reserve(1000));
        if (c.hold) buffer.Hold();
        std::size_t sent = 0;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            if (s.op == Op::kAdd) {
                const std::string block = Block(s.bytes, sent);
                sent += s.bytes;
                EXPECT_TRUE(buffer.Add(block.data(), block.size(), s.atMs));
            } else if (s.op == Op::kRead) {
                EXPECT_TRUE(buffer.AfterRead(s.atMs));
            } else if (s.op == Op::kEndHold) {
                EXPECT_TRUE(buffer.EndHold(s.atMs));
                EXPECT_FALSE(buffer.Holding());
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
    ASSERT_TRUE(buffer.Reserve(1000));
    buffer.Release();
    EXPECT_TRUE(buffer.Add(a.data(), a.size(), 2));
    EXPECT_EQ(sink.writes.size(), 3u);
}

TEST(RangeBuffer, AFailingWriteIsReportedAndDropsWhatWasHeld) {
    const struct {
        const char* name;
        Op op;
    } cases[] = {
        {"the write of a full buffer", Op::kAdd},
        {"the final flush", Op::kFlush},
        {"the flush at a read's end", Op::kRead},
        {"the end of a hold", Op::kEndHold},
    };
    for (const auto& c : cases) {
        Sink sink;
        sink.failAt = 1;  // the write after the first block's
        RangeBuffer buffer(&Sink::Write, &sink);
        ASSERT_TRUE(buffer.Reserve(1000));
        const std::string first = Block(10, 0);
        EXPECT_TRUE(buffer.Add(first.data(), first.size(), 0)) << c.name;
        EXPECT_TRUE(buffer.AfterRead(0)) << c.name;
        if (c.op == Op::kAdd) {
            const std::string full = Block(1000, 10);
            EXPECT_FALSE(buffer.Add(full.data(), full.size(), 1)) << c.name;
        } else {
            const std::string rest = Block(10, 10);
            if (c.op == Op::kEndHold) buffer.Hold();
            EXPECT_TRUE(buffer.Add(rest.data(), rest.size(), 1)) << c.name;
            const bool wrote = c.op == Op::kFlush  ? buffer.Flush(3)
                               : c.op == Op::kRead ? buffer.AfterRead(500)
                                                   : buffer.EndHold(3);
            EXPECT_FALSE(wrote) << c.name;
        }
        EXPECT_EQ(sink.writes, std::vector<std::size_t>{10}) << c.name;
        EXPECT_EQ(buffer.Held(), 0u) << c.name << ": nothing is written twice";
        EXPECT_TRUE(buffer.Flush(600)) << c.name;
    }
}

}  // namespace

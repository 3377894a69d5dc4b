// How a segmented run starts, decided from the server's answer, the state
// file beside the target and the target's length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/resume.h"

namespace {

using dravok::DownloadState;
using dravok::ServerView;
using dravok::StartKind;
using dravok::StateLoad;
using dravok::StateRange;

ServerView Server() {
    return {"http://h/f.bin", 1000, true, "\"v1\"", "Wed, 21 Oct 2015 07:28:00 GMT"};
}

DownloadState State(bool kept, std::vector<StateRange> ranges) {
    return {"http://h/f.bin", 1000, "\"v1\"", "Wed, 21 Oct 2015 07:28:00 GMT", kept, ranges};
}

const std::vector<StateRange> kFive = {
    {0, 199, 200}, {200, 399, 57}, {400, 599, 0}, {600, 799, 200}, {800, 999, 13}};

TEST(DownloadResumeDecision, Table) {
    ServerView changedEtag = Server();
    changedEtag.etag = "\"v2\"";
    ServerView noEtag = Server();
    noEtag.etag.clear();
    ServerView otherDate = Server();
    otherDate.lastModified = "Thu, 22 Oct 2015 07:28:00 GMT";
    ServerView longer = Server();
    longer.total = 1001;
    ServerView noRanges = Server();
    noRanges.rangesAccepted = false;
    ServerView bare = Server();
    bare.etag.clear();
    bare.lastModified.clear();
    DownloadState bareState = State(false, {{0, 999, 400}});
    bareState.etag.clear();
    bareState.lastModified.clear();
    // A weak ETag is all the server sends: it vouches for no bytes.
    ServerView weak = bare;
    weak.etag = "W/\"v1\"";
    DownloadState weakKept = State(true, kFive);
    weakKept.etag = "W/\"v1\"";
    weakKept.lastModified.clear();
    ServerView weakChanged = weak;
    weakChanged.etag = "W/\"v2\"";
    DownloadState bareKept = weakKept;
    bareKept.etag.clear();
    // A signed URL: the same resource at a URL whose query changes.
    ServerView signedUrl = Server();
    signedUrl.maskedUrl = "http://h/f.bin?sig=2";
    ServerView signedWeak = weak;
    signedWeak.maskedUrl = signedUrl.maskedUrl;
    ServerView signedBare = bare;
    signedBare.maskedUrl = signedUrl.maskedUrl;
    // A weak ETag beside a date: the date guards the ranges.
    DownloadState weakDated = State(true, kFive);
    weakDated.etag = "W/\"v1\"";
    ServerView weakDatedServer = Server();
    weakDatedServer.etag = "W/\"v1\"";
    ServerView unanswered = Server();
    unanswered.answered = false;

    const struct {
        const char* name;
        bool resume;
        int ranges;
        ServerView server;
        StateLoad load;
        DownloadState state;
        std::int64_t existing;
        StartKind kind;
        std::vector<StateRange> planned;
        std::int64_t cutTo;
        bool removeState;
        std::string mismatch;
    } cases[] = {
        {"no resume flag: a state goes, afresh",
         false,
         1,
         Server(),
         StateLoad::kLoaded,
         State(true, kFive),
         1000,
         StartKind::kFresh,
         {},
         -1,
         true,
         ""},
        {"no state: the target's length",
         true,
         1,
         Server(),
         StateLoad::kAbsent,
         {},
         400,
         StartKind::kContinue,
         {{0, 999, 400}},
         -1,
         false,
         ""},
        {"no state, full length: complete",
         true,
         1,
         Server(),
         StateLoad::kAbsent,
         {},
         1000,
         StartKind::kComplete,
         {{0, 999, 1000}},
         -1,
         false,
         ""},
        {"no state, longer than the resource",
         true,
         1,
         Server(),
         StateLoad::kAbsent,
         {},
         1500,
         StartKind::kFresh,
         {},
         -1,
         false,
         ""},
        {"no state, several ranges",
         true,
         5,
         Server(),
         StateLoad::kAbsent,
         {},
         400,
         StartKind::kFresh,
         {},
         -1,
         false,
         ""},
        {"no state, full length, several ranges: complete, whatever the thread count",
         true,
         5,
         Server(),
         StateLoad::kAbsent,
         {},
         1000,
         StartKind::kComplete,
         {{0, 999, 1000}},
         -1,
         false,
         ""},
        {"corrupt state: afresh",
         true,
         1,
         Server(),
         StateLoad::kCorrupt,
         {},
         1000,
         StartKind::kFresh,
         {},
         -1,
         true,
         ""},
        {"one range: the state's prefix, not the length",
         true,
         1,
         Server(),
         StateLoad::kLoaded,
         State(false, kFive),
         1000,
         StartKind::kContinue,
         {{0, 999, 257}},
         257,
         false,
         ""},
        {"full length with holes is not complete",
         true,
         1,
         Server(),
         StateLoad::kLoaded,
         State(false, {{0, 499, 500}, {500, 999, 499}}),
         1000,
         StartKind::kContinue,
         {{0, 999, 999}},
         999,
         false,
         ""},
        {"kept ranges continue whatever the thread count", true, 1, Server(), StateLoad::kLoaded,
         State(true, kFive), 1000, StartKind::kContinue, kFive, -1, false, ""},
        {"kept ranges all whole: complete",
         true,
         3,
         Server(),
         StateLoad::kLoaded,
         State(true, {{0, 499, 500}, {500, 999, 500}}),
         1000,
         StartKind::kComplete,
         {{0, 499, 500}, {500, 999, 500}},
         -1,
         false,
         ""},
        {"kept, but ranges no longer accepted: one range",
         true,
         1,
         noRanges,
         StateLoad::kLoaded,
         State(true, kFive),
         1000,
         StartKind::kContinue,
         {{0, 999, 257}},
         257,
         false,
         ""},
        {"not kept, several ranges: afresh",
         true,
         5,
         Server(),
         StateLoad::kLoaded,
         State(false, kFive),
         1000,
         StartKind::kFresh,
         {},
         -1,
         true,
         ""},
        {"ETag changed",
         true,
         1,
         changedEtag,
         StateLoad::kLoaded,
         State(true, kFive),
         1000,
         StartKind::kFresh,
         {},
         -1,
         true,
         "ETag"},
        {"ETag no longer sent",
         true,
         1,
         noEtag,
         StateLoad::kLoaded,
         State(true, kFive),
         1000,
         StartKind::kFresh,
         {},
         -1,
         true,
         "ETag"},
        {"Last-Modified changed",
         true,
         5,
         otherDate,
         StateLoad::kLoaded,
         State(true, kFive),
         1000,
         StartKind::kFresh,
         {},
         -1,
         true,
         "Last-Modified"},
        {"another length",
         true,
         1,
         longer,
         StateLoad::kLoaded,
         State(true, kFive),
         1000,
         StartKind::kFresh,
         {},
         -1,
         true,
         "size"},
        {"no validators either side: URL and length decide",
         true,
         1,
         bare,
         StateLoad::kLoaded,
         bareState,
         400,
         StartKind::kContinue,
         {{0, 999, 400}},
         -1,
         false,
         ""},
        {"no 2xx answer: nothing to hold the state against",
         true,
         1,
         unanswered,
         StateLoad::kLoaded,
         State(false, kFive),
         1000,
         StartKind::kFresh,
         {},
         -1,
         true,
         "no 2xx answer"},
        {"another query, same validators: the state holds",
         true,
         1,
         signedUrl,
         StateLoad::kLoaded,
         State(false, kFive),
         1000,
         StartKind::kContinue,
         {{0, 999, 257}},
         257,
         false,
         ""},
        {"another query, kept ranges under a strong ETag: joined", true, 5, signedUrl,
         StateLoad::kLoaded, State(true, kFive), 1000, StartKind::kContinue, kFive, -1, false, ""},
        {"another query without validators: the URL decides",
         true,
         1,
         signedBare,
         StateLoad::kLoaded,
         bareState,
         400,
         StartKind::kFresh,
         {},
         -1,
         true,
         "URL"},
        {"another query with only a weak ETag: the URL decides",
         true,
         1,
         signedWeak,
         StateLoad::kLoaded,
         weakKept,
         1000,
         StartKind::kFresh,
         {},
         -1,
         true,
         "URL"},
        {"weak ETag only, kept, several ranges: not joined, afresh",
         true,
         5,
         weak,
         StateLoad::kLoaded,
         weakKept,
         1000,
         StartKind::kFresh,
         {},
         -1,
         true,
         "no validator"},
        {"no validator, kept, several ranges: not joined, afresh",
         true,
         5,
         bare,
         StateLoad::kLoaded,
         bareKept,
         1000,
         StartKind::kFresh,
         {},
         -1,
         true,
         "no validator"},
        {"weak ETag and a date, kept: joined under the date", true, 5, weakDatedServer,
         StateLoad::kLoaded, weakDated, 1000, StartKind::kContinue, kFive, -1, false, ""},
        {"weak ETag only, kept, one range: the gap-free start",
         true,
         1,
         weak,
         StateLoad::kLoaded,
         weakKept,
         1000,
         StartKind::kContinue,
         {{0, 999, 257}},
         257,
         false,
         ""},
        {"weak ETag changed: another version",
         true,
         1,
         weakChanged,
         StateLoad::kLoaded,
         weakKept,
         1000,
         StartKind::kFresh,
         {},
         -1,
         true,
         "ETag"},
        {"target shorter than the state says",
         true,
         1,
         Server(),
         StateLoad::kLoaded,
         State(true, kFive),
         812,
         StartKind::kFresh,
         {},
         -1,
         true,
         "target shorter than its state"},
        {"no target at all",
         true,
         5,
         Server(),
         StateLoad::kLoaded,
         State(true, kFive),
         -1,
         StartKind::kFresh,
         {},
         -1,
         true,
         "target shorter than its state"},
    };
    for (const auto& c : cases) {
        dravok::StartDecision d =
            dravok::DecideStart(c.resume, c.ranges, c.server, c.load, c.state, c.existing);
        EXPECT_EQ(d.kind, c.kind) << c.name;
        ASSERT_EQ(d.ranges.size(), c.planned.size()) << c.name;
        for (std::size_t i = 0; i < d.ranges.size(); ++i) {
            EXPECT_EQ(d.ranges[i].first, c.planned[i].first) << c.name << " " << i;
            EXPECT_EQ(d.ranges[i].last, c.planned[i].last) << c.name << " " << i;
            EXPECT_EQ(d.ranges[i].written, c.planned[i].written) << c.name << " " << i;
        }
        EXPECT_EQ(d.cutTo, c.cutTo) << c.name;
        EXPECT_EQ(d.removeState, c.removeState) << c.name;
        EXPECT_EQ(d.mismatch, c.mismatch) << c.name;
        EXPECT_TRUE(d.stateWritable) << c.name;
    }
}

TEST(DownloadResumeDecision, ForeignFileInTheStatesPlaceIsLeftAlone) {
    const struct {
        int ranges;
        std::int64_t existing;
        StartKind kind;
    } cases[] = {
        // One range: the target's length, as without a state.
        {1, 400, StartKind::kContinue},
        {1, 1000, StartKind::kComplete},
        // Several: the file may have holes that a record, whatever holds its
        // place now, would have named.
        {5, 1000, StartKind::kFresh},
    };
    for (const auto& c : cases) {
        dravok::StartDecision d =
            dravok::DecideStart(true, c.ranges, Server(), StateLoad::kForeign, {}, c.existing);
        EXPECT_FALSE(d.stateWritable) << c.ranges << " " << c.existing;
        EXPECT_FALSE(d.removeState) << c.ranges << " " << c.existing;
        EXPECT_EQ(d.kind, c.kind) << c.ranges << " " << c.existing;
    }
}

TEST(DownloadResumeDecision, KeptBytesRestOnTheStatesValidatorsElseTheServers) {
    // What a whole-file answer to If-Range is held against.
    DownloadState dated = State(false, kFive);
    dated.etag = "W/\"old\"";
    ServerView server = Server();
    server.etag = "W/\"old\"";
    dravok::StartDecision withState =
        dravok::DecideStart(true, 1, server, StateLoad::kLoaded, dated, 1000);
    EXPECT_EQ(withState.ifRange, "Wed, 21 Oct 2015 07:28:00 GMT");
    EXPECT_EQ(withState.etag, "W/\"old\"");
    EXPECT_EQ(withState.lastModified, "Wed, 21 Oct 2015 07:28:00 GMT");
    dravok::StartDecision fromLength =
        dravok::DecideStart(true, 1, Server(), StateLoad::kAbsent, {}, 400);
    EXPECT_EQ(fromLength.etag, "\"v1\"");
    EXPECT_EQ(fromLength.lastModified, "Wed, 21 Oct 2015 07:28:00 GMT");
    dravok::StartDecision fresh =
        dravok::DecideStart(true, 5, Server(), StateLoad::kAbsent, {}, 400);
    EXPECT_EQ(fresh.etag, "");
    EXPECT_EQ(fresh.ifRange, "");
}

TEST(DownloadResumeDecision, IfRangeCarriesAStrongEtagElseTheDate) {
    const struct {
        const char *etag, *date, *expected;
    } cases[] = {
        {"\"v1\"", "Wed, 21 Oct 2015 07:28:00 GMT", "\"v1\""},
        {"W/\"v1\"", "Wed, 21 Oct 2015 07:28:00 GMT", "Wed, 21 Oct 2015 07:28:00 GMT"},
        {"W/\"v1\"", "", ""},
        {"", "Wed, 21 Oct 2015 07:28:00 GMT", "Wed, 21 Oct 2015 07:28:00 GMT"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dravok::IfRangeValidator(c.etag, c.date), c.expected) << c.etag << c.date;
    }
    // A resume sends it; a fresh run has nothing to guard.
    EXPECT_EQ(dravok::DecideStart(true, 1, Server(), StateLoad::kLoaded, State(true, kFive), 1000)
                  .ifRange,
              "\"v1\"");
    EXPECT_EQ(dravok::DecideStart(false, 1, Server(), StateLoad::kAbsent, {}, 400).ifRange, "");
}

}  // namespace

// Checks of the test server and the support library themselves, through cpp-httplib's client,
// so the suites built on them can trust what they are told.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "server_waits.h"
#include "test_server.h"

namespace dravok::test {
namespace {

// Each call builds a fresh client, so a test can change timeouts or redirect handling without
// touching another's. cpp-httplib does not follow redirects unless told to, so a client from here
// sees the 3xx answer itself.
httplib::Client ClientFor(const TestServer& s) {
    httplib::Client cli(s.Base());
    cli.set_connection_timeout(5);
    cli.set_read_timeout(10);
    return cli;
}

TEST(PatternTest, ShiftedSlicesDoNotMatch) {
    const std::string body = PatternBody(1'000'000, 4096);
    EXPECT_EQ(PatternMismatch(1'000'000, body), std::string::npos);
    // The bound of 8 also catches a slice that matches throughout: PatternMismatch then returns
    // npos, the largest size_t, and the comparison fails.
    for (std::uint64_t shift : {1u, 2u, 256u, 4096u, 65536u})
        EXPECT_LT(PatternMismatch(1'000'000 + shift, body), 8u) << "shift " << shift;
    // The same ten bytes are made from two starting points: 3'999'999'980 plus 10 skipped bytes is
    // 3'999'999'990. Both offsets exceed the signed 32-bit maximum of 2'147'483'647, so a narrowed
    // offset would not go unnoticed.
    EXPECT_EQ(PatternBody(3'999'999'990, 10), PatternBody(3'999'999'980, 20).substr(10));
}

// One request to /r/range and the answer expected for it. The pointers refer to string literals,
// so copying a case is cheap and nothing needs freeing.
struct RangeCase {
    const char* name;
    const char* query;
    const char* range;  // "" for no Range header
    int status;
    const char* content_range;  // "" for none
    // The body expected, not the range asked for: its first byte's place in the pattern and its
    // size. ExtraBytes asks for 100 bytes but expects 107.
    std::uint64_t offset, length;
    bool accept_ranges;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// RangeCase; without it a failure would print the struct's raw bytes.
void PrintTo(const RangeCase& c, std::ostream* os) {
    *os << c.name;
}

class RangeTest : public testing::TestWithParam<RangeCase> {};

TEST_P(RangeTest, AnswersAsAsked) {
    const RangeCase& c = GetParam();
    auto cli = ClientFor(TestServer::Shared());
    httplib::Headers headers;
    if (*c.range) headers.emplace("Range", c.range);
    auto res = cli.Get(std::string("/r/range?") + c.query, headers);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    // get_header_value gives an empty string for a missing header, so "" in the case stands for no
    // Content-Range.
    EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range);
    EXPECT_EQ(res->has_header("Accept-Ranges"), c.accept_ranges);
    // The size needs its own check, because PatternMismatch finds no fault with a body that is cut
    // short or empty.
    EXPECT_EQ(res->body.size(), c.length);
    EXPECT_EQ(PatternMismatch(c.offset, res->body), std::string::npos);
}

// Range ends are inclusive, so 100-199 is 100 bytes. Of 1000 bytes, the last 10 start at 990, an
// end of 5000 is clamped to 999, and a start of 1000 is one past the last byte, hence 416. The
// names become part of the test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Modes, RangeTest,
    testing::Values(RangeCase{"Span", "size=1000&ranges=1", "bytes=100-199", 206,
                              "bytes 100-199/1000", 100, 100, true},
                    RangeCase{"OpenEnd", "size=1000&ranges=1", "bytes=990-", 206,
                              "bytes 990-999/1000", 990, 10, true},
                    RangeCase{"Suffix", "size=1000&ranges=1", "bytes=-10", 206,
                              "bytes 990-999/1000", 990, 10, true},
                    RangeCase{"PastEnd", "size=1000&ranges=1", "bytes=900-5000", 206,
                              "bytes 900-999/1000", 900, 100, true},
                    RangeCase{"NoRange", "size=1000&ranges=1", "", 200, "", 0, 1000, true},
                    RangeCase{"Unsatisfiable", "size=1000&ranges=1", "bytes=1000-", 416,
                              "bytes */1000", 0, 0, true},
                    RangeCase{"WholeIgnoresRange", "size=1000&ranges=whole", "bytes=100-199", 200,
                              "", 0, 1000, true},
                    RangeCase{"ExtraBytes", "size=1000&ranges=extra&extra=7", "bytes=100-199", 206,
                              "bytes 100-199/1000", 100, 107, true},
                    RangeCase{"NotAsked", "size=1000", "bytes=100-199", 200, "", 0, 1000, false}),
    [](const testing::TestParamInfo<RangeCase>& info) { return info.param.name; });

TEST(ResponderTest, HeadersBodiesAndFraming) {
    auto cli = ClientFor(TestServer::Shared());
    auto res = cli.Get("/r/h?status=201&h=" + UrlEncode("Set-Cookie:a=1; Path=/") +
                       "&h=" + UrlEncode("Set-Cookie:b=2") + "&bodyhex=00ff0010");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 201);
    ASSERT_EQ(res->get_header_value_count("Set-Cookie"), 2u);
    EXPECT_EQ(res->get_header_value("Set-Cookie", 0), "a=1; Path=/");
    EXPECT_EQ(res->get_header_value("Set-Cookie", 1), "b=2");
    // The explicit length is needed because the first byte is NUL; built from the bare literal,
    // the string would be empty.
    EXPECT_EQ(res->body, std::string("\0\xff\0\x10", 4));

    // 5000 bytes in pieces of 1000 make five chunks with four pauses between them; the client must
    // join them back without a seam.
    res = cli.Get("/r/c?nolength=1&size=5000&chunk=1000&gap_ms=5");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(res->has_header("Content-Length"));
    EXPECT_EQ(res->body, PatternBody(0, 5000));

    // HEAD lets a length above the signed 32-bit range be checked without moving 3 GB.
    res = cli.Head("/r/big?length=3000000000");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Content-Length"), "3000000000");
    EXPECT_FALSE(res->has_header("Accept-Ranges"));  // only when the query asks for it

    res = cli.Get("/r/bad?size=ten");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
}

TEST(ResponderTest, RedirectChainIsRecorded) {
    auto& server = TestServer::Shared();
    auto cli = ClientFor(server);
    cli.set_follow_location(true);
    auto res = cli.Get("/r/hop?id=chain&redirect=3&body=done");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "done");
    auto log = server.Log("chain");
    ASSERT_EQ(log.size(), 4u);
    // Three redirects make four requests, logged with redirect=3, 2, 1 and 0. Comparing the whole
    // query shows that each hop changes only that number and keeps the other words in their order.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(log[i]["query"], "id=chain&redirect=" + std::to_string(3 - i) + "&body=done");

    auto plain = ClientFor(server);
    res = plain.Get("/r/hop?noloc=1");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    EXPECT_FALSE(res->has_header("Location"));
    res = plain.Get("/r/hop?redirect=1&code=301");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 301);
    EXPECT_EQ(res->get_header_value("Location"), "/r/hop?redirect=0&code=301");
}

TEST(RequestLogTest, RecordsBodiesAndPartsInOrder) {
    TestServer server;  // own instance: Reset must not disturb other tests
    auto cli = ClientFor(server);
    // Names out of alphabetical order: the log must keep the order they were sent in.
    httplib::MultipartFormDataItems items = {
        {"zeta", "first", "", ""},
        {"alpha", std::string("bin\0ary", 7), "a.bin", "application/x-thing"},
        {"mid", "last", "", ""},
    };
    ASSERT_TRUE(cli.Post("/r/up?id=form", items));
    // The length of 3 keeps the embedded NUL and the byte after it; the log must show them as
    // 610062.
    ASSERT_TRUE(cli.Post("/r/up?id=raw", httplib::Headers{{"X-Test", "1"}}, std::string("a\0b", 3),
                         "application/octet-stream"));

    auto form = server.Log("form");
    ASSERT_EQ(form.size(), 1u);
    EXPECT_TRUE(form[0]["multipart"]);
    const auto& parts = form[0]["parts"];
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0]["name"], "zeta");
    EXPECT_EQ(parts[1]["name"], "alpha");
    EXPECT_EQ(parts[1]["filename"], "a.bin");
    EXPECT_EQ(parts[1]["content_type"], "application/x-thing");
    EXPECT_EQ(parts[1]["content_hex"], Hex(std::string("bin\0ary", 7)));
    EXPECT_EQ(parts[2]["content_hex"], Hex("last"));

    auto raw = server.Log("raw");
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0]["method"], "POST");
    EXPECT_EQ(raw[0]["path"], "/r/up");
    EXPECT_EQ(raw[0]["body_hex"], "610062");
    bool saw_header = false;
    // The client adds headers of its own, so the name and value pairs are searched rather than
    // compared at a fixed position.
    for (const auto& h : raw[0]["headers"]) saw_header |= h[0] == "X-Test" && h[1] == "1";
    EXPECT_TRUE(saw_header);

    EXPECT_EQ(server.Log().size(), 2u);
    server.Reset();
    EXPECT_TRUE(server.Log().empty());
}

TEST(ResponderTest, CutsAndStallsEndPromptly) {
    auto& server = TestServer::Shared();
    auto cli = ClientFor(server);
    auto res = cli.Get("/r/cut?size=100000&after=500&then=close");
    EXPECT_FALSE(res);  // closed mid-body

    // Each held request should now fail after about one second, not ClientFor's ten. The two
    // together stay well under the 8 seconds allowed below, and far under the server's own limit
    // for holding a connection.
    cli.set_read_timeout(1);
    const auto start = std::chrono::steady_clock::now();
    // The first path is silent before any header, the second after 100 body bytes, so the timeout
    // is met both while waiting for the answer and in mid-body.
    for (const char* path : {"/r/s?stall=1", "/r/s?size=100000&after=100&then=stall"})
        EXPECT_FALSE(cli.Get(path)) << path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));

    res = cli.Get("/r/ok?body=" +
                  UrlEncode("still here"));  // the held connections do not block others
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "still here");
}

// Sends the request on a thread and tells whether its answer was still held
// once the server had logged it; then opens the gate and takes the answer.
bool HeldUntilOpened(const TestServer& server, bool head, const std::string& query,
                     const std::string& id, const std::string& gate) {
    // Atomic because the client thread writes it while this thread reads it.
    std::atomic<bool> answered{false};
    // The lambda captures by reference, so the thread must be joined before this function returns.
    std::thread client([&] {
        auto cli = ClientFor(server);
        auto res = head ? cli.Head(query) : cli.Get(query);
        EXPECT_TRUE(res && res->status == 200) << query;
        answered = true;
    });
    // A failed wait is only recorded and the function carries on: the gate must still be opened
    // and the thread joined, since destroying a joinable std::thread terminates the process.
    EXPECT_TRUE(WaitForLog(server, id, [](const nlohmann::json& log) { return !log.empty(); }));
    // Read before the gate opens; afterwards the answer may arrive at any moment and the result
    // would mean nothing.
    const bool held = !answered.load();
    server.OpenGate(gate);
    client.join();
    return held;
}

TEST(ResponderTest, GatesHoldAnswersUntilOpened) {
    TestServer server;  // own instance: its gates and log are this test's alone
    EXPECT_TRUE(HeldUntilOpened(server, false, "/r/g?id=g&size=10&gate=g1", "g", "g1"));
    EXPECT_TRUE(HeldUntilOpened(server, true, "/r/g?id=h&size=10&head_gate=g2", "h", "g2"));
    // A GET's gate lets HEAD through, an open gate every later request.
    auto cli = ClientFor(server);
    // Nothing ever opens g3, so this returns promptly only if gate= leaves HEAD alone.
    auto head = cli.Head("/r/g?size=10&gate=g3");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    // g1 was opened by the first HeldUntilOpened call and stays open until the reset.
    auto get = cli.Get("/r/g?size=3&gate=g1");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->body, PatternBody(0, 3));
    // A reset closes the gates again.
    server.Reset();
    // The same gate name as before, but a new id, so the wait can only be met by this request's
    // log entry.
    EXPECT_TRUE(HeldUntilOpened(server, false, "/r/g?id=again&size=3&gate=g1", "again", "g1"));
}

TEST(TlsTest, VerifiesOnlyAgainstTheGeneratedCertificate) {
    auto& server = TestServer::SharedTls();
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    ASSERT_EQ(server.Base().rfind("https://127.0.0.1:", 0), 0u);
    httplib::Client trusted(server.Base());
    trusted.set_ca_cert_path(TestCertificatePath().c_str());
    trusted.enable_server_certificate_verification(true);
    auto res = trusted.Get("/r/tls?body=secure");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->body, "secure");
    EXPECT_TRUE(server.Log()[0]["tls"]);

    httplib::Client untrusted(server.Base());
    untrusted.set_ca_cert_path("/nonexistent-ca.pem");
    untrusted.enable_server_certificate_verification(true);
    EXPECT_FALSE(untrusted.Get("/r/tls"));
}

TEST(StaticFilesTest, ServesRangesInsideRootOnly) {
    TempDir dir;
    WriteFile(dir.Path("data.bin"), PatternBody(0, 10000));
    EXPECT_EQ(ReadFile(dir.Path("data.bin")), PatternBody(0, 10000));
    EXPECT_FALSE(ReadFile(dir.Path("missing")));
    // The directory is declared before the server and therefore outlives it, so the root exists
    // for as long as it is served.
    TestServer server({.tls = false, .root = dir.Dir()});
    auto cli = ClientFor(server);
    auto res = cli.Get("/files/data.bin", httplib::Headers{{"Range", "bytes=5000-5099"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 206);
    EXPECT_EQ(res->body, PatternBody(5000, 100));
    // Climbs out of the root and back in through the directory's own name: for a root of /tmp/x
    // the path is /files/../x/data.bin. Joined to the root it names a file that exists, so a
    // refusal cannot be put down to a missing file.
    res = cli.Get("/files/../" + dir.Dir().substr(dir.Dir().rfind('/') + 1) + "/data.bin");
    ASSERT_TRUE(res);
    EXPECT_NE(res->status, 200);
}

TEST(SilentListenerTest, ConnectsButNeverAnswers) {
    // Connecting succeeds in both modes, because the system completes the TCP handshake for a
    // listening socket before the program accepts. That is why the error expected is Read and not
    // Connection.
    for (auto mode : {SilentListener::kNeverAccept, SilentListener::kAcceptAndHold}) {
        SilentListener silent(mode);
        httplib::Client cli("127.0.0.1", silent.Port());
        cli.set_connection_timeout(2);
        // Seconds and microseconds: 0.3 s, which bounds the wait in each mode.
        cli.set_read_timeout(0, 300'000);
        auto res = cli.Get("/");
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error(), httplib::Error::Read) << "mode " << mode;
        if (mode == SilentListener::kAcceptAndHold) {
            EXPECT_EQ(silent.Accepted(), 1);
        }
    }
}

}  // namespace
}  // namespace dravok::test

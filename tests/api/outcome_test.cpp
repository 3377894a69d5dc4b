// Why calls and runs end, as data: the calling thread's record of its last
// one-shot call (CURL_GetLastOutcome) and a task's record of its last run
// (CURLDownload_GetOutcome), each case against the loopback server: the
// reason, libcurl's code, the HTTP status and a word of the text.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "download_common.h"
#include "progress_record.h"
#include "request_support.h"
#include "small_disk.h"

namespace dravok::test {
namespace {

// RunToEnd's segmented branch and HeldRun wait on ProgressRecord::Shared(), so a task they run
// must be made with this callback.
constexpr CURLDownloadCallback Record = &ProgressRecord::Callback;

std::string Url(const std::string& pathAndQuery) {
    return TestServer::Shared().Url(pathAndQuery);
}

// Has to run on the thread that made the one-shot call, because the record is kept per thread.
// That is why the tests with threads of their own call CURL_GetLastOutcome inside the thread.
CURLOutcome LastOutcome() {
    CURLOutcome out;
    std::memset(&out, 0x5A, sizeof out);  // a reader that leaves a field shows
    EXPECT_EQ(CURL_GetLastOutcome(&out), 1) << "the thread made a one-shot call";
    return out;
}

// Returns a record for a start that was refused as well: the test with a held target calls it
// while the task's first run is still going.
CURLOutcome TaskOutcome(CURLDownload* task) {
    CURLOutcome out;
    std::memset(&out, 0x5A, sizeof out);
    EXPECT_EQ(CURLDownload_GetOutcome(task, &out), 1) << "the run has ended";
    return out;
}

// What a case expects; word: a piece of the text ("" for an empty text).
struct Expected {
    // One of DRAVOK_REASON_*. The tables also write plain 0 for a success.
    int reason;
    // libcurl's result code, 0 where libcurl itself reported no error. A page fetch that gets a
    // 404 has 0 here, since its transfer succeeded.
    int curlCode;
    // 0 where no HTTP answer arrived, as with a refused connection, a rejected certificate or a
    // file that could not be created.
    int httpStatus;
    // Matched as a case-sensitive piece, so "onnect" fits both "Connect" and "connect".
    const char* word;
};

void ExpectOutcome(const CURLOutcome& got, const Expected& want) {
    EXPECT_EQ(got.reason, want.reason) << got.text;
    EXPECT_EQ(got.curlCode, want.curlCode) << got.text;
    EXPECT_EQ(got.httpStatus, want.httpStatus) << got.text;
    // strnlen stops at the end of the field, so a text without a terminator gives a size equal to
    // the field's and fails the next check instead of being read past its end.
    const std::string text(got.text, strnlen(got.text, sizeof got.text));
    ASSERT_LT(text.size(), sizeof got.text) << "the text ends within its field";
    // An empty word needs its own branch, because find("") succeeds in whatever text it searches
    // and a leftover message would pass.
    if (want.word[0] == '\0') {
        EXPECT_EQ(text, "");
    } else {
        EXPECT_NE(text.find(want.word), std::string::npos) << "text: " << text;
    }
}

// ---- One-shot calls -----------------------------------------------------------------------

struct CallCase {
    const char* name;
    // Makes the call on the test's own thread and checks its return value where that matters. dir
    // is a fresh folder for each case.
    std::function<void(const std::string& dir)> call;
    Expected want;
    bool tls = false;  // wine's Schannel does not check certificates
};

// Gives the body, or an empty string when null came back, so a failed fetch and an empty page look
// alike here. Callers that care read the outcome.
std::string Page(const std::string& url) {
    int length = -1;
    char* body = CURL_GetWebContent(url.c_str(), &length);
    std::string text = body != nullptr ? std::string(body, static_cast<std::size_t>(length)) : "";
    CURL_FreeBuffer(body);
    return text;
}

// Each want reads reason, libcurl code, HTTP status, word. The codes are libcurl's own: 1
// unsupported protocol, 7 could not connect, 18 partial file, 60 certificate not verified. An HTTP
// error status leaves the code at 0, since the exchange itself worked and only the reason tells of
// it.
const CallCase kCallCases[] = {
    {"page, success",
     [](const std::string&) { Page(Url("/r/ok?size=10")); },
     {DRAVOK_REASON_NONE, 0, 200, ""}},
    {"page, refused connection",
     [](const std::string&) { Page(RefusedUrl()); },
     {DRAVOK_REASON_NETWORK, 7, 0, "onnect"}},
    {"page, TLS certificate not trusted",
     [](const std::string&) { Page(TestServer::SharedTls().Url("/r/tls?size=10")); },
     {DRAVOK_REASON_TLS, 60, 0, "certificate"},
     true},
    {"page, 404 still returns the body",
     [](const std::string&) { EXPECT_EQ(Page(Url("/r/nf?status=404&body=gone")), "gone"); },
     {DRAVOK_REASON_HTTP_STATUS, 0, 404, "404"}},
    {"page, short body",
     [](const std::string&) { Page(Url("/r/short?size=1000&after=400&then=close")); },
     {DRAVOK_REASON_SHORT_BODY, 18, 200, "remaining"}},
    {"page, another scheme",
     [](const std::string&) { Page("ftp://127.0.0.1:1/x"); },
     {DRAVOK_REASON_URL, 1, 0, "ftp"}},
    {"size query, 404",
     [](const std::string&) { EXPECT_EQ(CURL_GetFileSize(Url("/r/nf?status=404").c_str()), 0); },
     {DRAVOK_REASON_HTTP_STATUS, 0, 404, "404"}},
    {"size query, refused",
     [](const std::string&) { CURL_GetFileSize(RefusedUrl().c_str()); },
     {DRAVOK_REASON_NETWORK, 7, 0, "onnect"}},
    {"size query, success",
     [](const std::string&) { EXPECT_EQ(CURL_GetFileSize(Url("/r/sz?size=1234").c_str()), 1234); },
     {DRAVOK_REASON_NONE, 0, 200, ""}},
    {"header query, refused",
     [](const std::string&) {
         int length = 0;
         EXPECT_EQ(CURL_GetWebHeadInfo(RefusedUrl().c_str(), &length), nullptr);
     },
     {DRAVOK_REASON_NETWORK, 7, 0, "onnect"}},
    {"header query, 500",
     [](const std::string&) {
         int length = 0;
         // Whether a buffer comes back for a 500 is left open here. It is only released, and the
         // outcome is what the case checks.
         CURL_FreeBuffer(CURL_GetWebHeadInfo(Url("/r/e?status=500").c_str(), &length));
     },
     {DRAVOK_REASON_HTTP_STATUS, 0, 500, "500"}},
    {"file fetch, no URL",
     [](const std::string& dir) {
         EXPECT_EQ(CURL_GetWebFile(nullptr, (dir + "/f.bin").c_str()), 0);
     },
     {DRAVOK_REASON_BAD_ARGUMENT, 0, 0, "URL"}},
    {"file fetch, folder missing",
     [](const std::string& dir) {
         // The folder "no" does not exist in the new temporary folder, so the target cannot be
         // created. The expected status of 0 shows that no answer was recorded for the call.
         EXPECT_EQ(CURL_GetWebFile(Url("/r/ok?size=10").c_str(), (dir + "/no/f.bin").c_str()), 0);
     },
     {DRAVOK_REASON_LOCAL_FILE, 0, 0, "could not create"}},
    {"file fetch, 404 saved",
     [](const std::string& dir) {
         // The return value alone does not tell that the saved page is an error page, so the
         // status has to come from the outcome.
         EXPECT_EQ(CURL_GetWebFile(Url("/r/nf?status=404").c_str(), (dir + "/f.bin").c_str()), 1);
     },
     {DRAVOK_REASON_HTTP_STATUS, 0, 404, "404"}},
    {"form post, 500",
     [](const std::string&) {
         int length = 0;
         // A null form is accepted: the 500 expected below can only come from a server that
         // received the post.
         CURL_FreeBuffer(CURL_Post(Url("/r/p?status=500").c_str(), nullptr, &length));
     },
     {DRAVOK_REASON_HTTP_STATUS, 0, 500, "500"}},
    {"body post, refused",
     [](const std::string&) {
         int length = 0;
         EXPECT_EQ(CURL_PostData(RefusedUrl().c_str(), "{}", &length), nullptr);
     },
     {DRAVOK_REASON_NETWORK, 7, 0, "onnect"}},
    {"body post with a header, success",
     [](const std::string&) {
         int length = 0;
         CURL_FreeBuffer(
             CURL_PostDataWithHeader(Url("/r/p?body=ok").c_str(), "X-A: 1", "{}", &length));
     },
     {DRAVOK_REASON_NONE, 0, 200, ""}},
};

class CallOutcome : public LibraryTest {};

// Runs each case and reads the record straight after it on the same thread, before another
// one-shot call could replace it.
TEST_F(CallOutcome, EachFailureOfTheOneShotCallsSaysWhy) {
    for (const CallCase& c : kCallCases) {
        SCOPED_TRACE(c.name);
        if (c.tls && RunningUnderWine()) continue;
        TempDir dir;
        c.call(dir.Dir());
        ExpectOutcome(LastOutcome(), c.want);
    }
}

TEST_F(CallOutcome, NotInitialisedIsAReasonToo) {
    CURL_Free();
    int length = 7;
    EXPECT_EQ(CURL_GetWebContent(Url("/r/x").c_str(), &length), nullptr);
    ExpectOutcome(LastOutcome(), {DRAVOK_REASON_NOT_INITIALISED, 0, 0, "CURL_Init"});
    // Undoes the CURL_Free above, so that the test leaves the library initialised as it found it.
    ASSERT_EQ(CURL_Init(), 1);
}

TEST_F(CallOutcome, TheRecordStaysUntilTheThreadsNextOneShotCall) {
    int length = 0;
    char* body = CURL_GetWebContent(Url("/r/nf?status=404&body=x").c_str(), &length);
    // Neither the buffer's release, nor a task's run (which makes the same
    // requests), nor the readers themselves change it.
    CURL_FreeBuffer(body);
    TempDir dir;
    // The task fails with a refused connection, which would read as NETWORK, 7, 0. If its run
    // wrote into the thread's record, the 404 expected below would be gone.
    TaskPtr task = MakeTask(RefusedUrl(), dir.Path("t.bin"));
    EXPECT_EQ(CURLDownload_Download(task.get()), 1);
    ExpectOutcome(LastOutcome(), {DRAVOK_REASON_HTTP_STATUS, 0, 404, "404"});
    // The second read shows that reading does not use the record up.
    ExpectOutcome(LastOutcome(), {DRAVOK_REASON_HTTP_STATUS, 0, 404, "404"});
    // The next call replaces it whole.
    Page(Url("/r/ok?size=3"));
    // The empty text matters as much as the codes: words left from the 404 would show here.
    ExpectOutcome(LastOutcome(), {DRAVOK_REASON_NONE, 0, 200, ""});
}

TEST_F(CallOutcome, AThreadWithoutACallReadsNothing) {
    Page(RefusedUrl());  // this thread's, not the other's
    std::thread([] {
        CURLOutcome out;
        std::memset(&out, 0x5A, sizeof out);
        // The result is 0, yet the structure is still filled: the checks below expect zeroes where
        // the 0x5A bytes were.
        EXPECT_EQ(CURL_GetLastOutcome(&out), 0);
        EXPECT_EQ(out.reason, DRAVOK_REASON_NONE);
        EXPECT_EQ(out.curlCode, 0);
        EXPECT_EQ(out.text[0], '\0');
    }).join();
    // This thread does have a record, from the page fetch above, so the 0 is due to the null
    // pointer alone.
    EXPECT_EQ(CURL_GetLastOutcome(nullptr), 0);
}

TEST_F(CallOutcome, TwoThreadsFailingAtOnceEachReadTheirOwn) {
    // The first thread's call waits at a gate until the second has failed
    // and read its record: both calls are under way at once.
    std::atomic<bool> secondRead{false};
    // Each is written by one thread and read here only after both joins, so neither needs a lock.
    CURLOutcome first{}, second{};
    std::thread a([&] {
        Page(Url("/r/a?id=two-threads&gate=two-threads&status=503&body=busy"));
        CURL_GetLastOutcome(&first);
    });
    // A line in the server's log means that the first request has arrived. It stays unanswered
    // until its gate opens, so the second call falls wholly within the first.
    ASSERT_TRUE(WaitFor([&] { return !TestServer::Shared().Log("two-threads").empty(); }));
    std::thread b([&] {
        Page(RefusedUrl());
        CURL_GetLastOutcome(&second);
        secondRead = true;
    });
    // The second thread must be done before the gate opens. Opened earlier, the first call could
    // end before the second began, and the two would no longer overlap.
    b.join();
    TestServer::Shared().OpenGate("two-threads");
    a.join();
    ASSERT_TRUE(secondRead);
    ExpectOutcome(first, {DRAVOK_REASON_HTTP_STATUS, 0, 503, "503"});
    ExpectOutcome(second, {DRAVOK_REASON_NETWORK, 7, 0, "onnect"});
}

#ifndef _WIN32
TEST_F(CallOutcome, AFullDiskGivesTheSystemsWords) {
    TempDir dir;
    const std::string path = dir.Path("f.bin");
    // The fetch and the read of its record sit together in the child, because the record belongs
    // to the thread that made the call. Only the printed report comes back to the test.
    const ChildRun run = RunOnSmallDisk(dir.Dir(), path, [&](std::ostream& out) {
        CURL_GetWebFile(Url("/r/big?size=300000").c_str(), path.c_str());
        CURLOutcome o{};
        CURL_GetLastOutcome(&o);
        out << "reason=" << o.reason << "\ncurl=" << o.curlCode << "\nstatus=" << o.httpStatus
            << "\ntext=" << o.text << "\n";
    });
    // The line break in the searched text ends the number, so that 100 would not pass for 10. Code
    // 23 is libcurl's write error, and the 200 shows that the answer had begun before the disk
    // filled up.
    EXPECT_NE(run.report.find("reason=10\n"), std::string::npos) << run.report;
    EXPECT_NE(run.report.find("curl=23\n"), std::string::npos) << run.report;
    EXPECT_NE(run.report.find("status=200\n"), std::string::npos) << run.report;
    EXPECT_NE(run.report.find("text=could not write the file: "), std::string::npos) << run.report;
}
#endif

// ---- Download runs ------------------------------------------------------------------------

enum class Mode { kStream, kSegmented };

// Runs the task to its end in the mode and returns its outcome.
CURLOutcome RunToEnd(CURLDownload* task, Mode mode) {
    // A stream run blocks until it has ended. Its return value is dropped, since many cases are
    // meant to fail and the outcome says more.
    if (mode == Mode::kStream) {
        CURLDownload_Download(task);
    } else {
        // The mark is taken before the start. Taken after it, the end of a very quick run could
        // already lie before the mark, and the wait would miss it.
        const std::size_t mark = ProgressRecord::Shared().Mark();
        EXPECT_EQ(CURLDownload_StartDownloadMTR(task), 1);
        EXPECT_TRUE(ProgressRecord::Shared().WaitForOutcome(task, mark));
    }
    return TaskOutcome(task);
}

struct RunCase {
    const char* name;
    Mode mode;
    int threads;
    // An empty query stands for no server at all: the test then uses RefusedUrl().
    std::string query;    // of /r/run?id=NAME&...
    // Only whether this is empty counts. The test writes the same 400 pattern bytes for each
    // resume case and never reads the text given here.
    std::string prefill;  // the target's bytes before the run (resume), empty: none
    Expected want;
    // Sends the case to the TLS server, and skips it under wine.
    bool tls = false;
};

std::vector<RunCase> RunCases() {
    // %22 is an encoded double quote, so the server sends the header ETag: "v1". Both resume cases
    // get a 200 in place of a range. With ifrange_h naming "v2" the answer carries another version
    // and the reason is a changed resource; without it the version is the same and the reason is a
    // refused range.
    const std::string v1 = "&h=ETag:%22v1%22";
    // Unlike the one-shot calls, a run reports an error status with libcurl's code 22. Code 33 is
    // its range error, also given for an answer of the wrong length: the probe is told 1000 bytes
    // and the answer has 500. The status is that of the answer that decided the end, so a range
    // cut short gives 206 while a whole file sent instead gives 200.
    return {
        {"stream, success", Mode::kStream, 1, "size=5000", "", {0, 0, 200, ""}},
        {"five ranges, success", Mode::kSegmented, 5, "size=50000&ranges=1", "", {0, 0, 200, ""}},
        {"stream, refused connection",
         Mode::kStream,
         1,
         "",
         "",
         {DRAVOK_REASON_NETWORK, 7, 0, "onnect"}},
        {"ranges, refused connection",
         Mode::kSegmented,
         5,
         "",
         "",
         {DRAVOK_REASON_NETWORK, 7, 0, "onnect"}},
        {"stream, TLS",
         Mode::kStream,
         1,
         "size=10",
         "",
         {DRAVOK_REASON_TLS, 60, 0, "certificate"},
         true},
        {"stream, 404",
         Mode::kStream,
         1,
         "status=404",
         "",
         {DRAVOK_REASON_HTTP_STATUS, 22, 404, "404"}},
        {"ranges, 404",
         Mode::kSegmented,
         5,
         "status=404",
         "",
         {DRAVOK_REASON_HTTP_STATUS, 22, 404, "404"}},
        {"stream, no length",
         Mode::kStream,
         1,
         "size=100&nolength=1",
         "",
         {DRAVOK_REASON_SIZE_UNKNOWN, 0, 200, "length"}},
        {"stream, short body",
         Mode::kStream,
         1,
         "size=1000&after=400&then=close",
         "",
         {DRAVOK_REASON_SHORT_BODY, 18, 200, "remaining"}},
        {"ranges, short range",
         Mode::kSegmented,
         5,
         "size=50000&ranges=1&after=100&then=close",
         "",
         {DRAVOK_REASON_SHORT_BODY, 18, 206, "remaining"}},
        {"ranges, whole file instead of a range",
         Mode::kSegmented,
         5,
         "size=50000&ranges=whole",
         "",
         {DRAVOK_REASON_RANGE_REFUSED, 33, 200, "not that range"}},
        {"ranges, an answer of another length",
         Mode::kSegmented,
         5,
         "size=500&head_length=1000",
         "",
         {DRAVOK_REASON_ANSWER_LENGTH, 33, 200, "500 bytes where the file's size gives 1000"}},
        {"resume, resource changed",
         Mode::kSegmented,
         1,
         "size=1000" + v1 + "&ifrange_h=ETag:%22v2%22",
         "pattern400",
         {DRAVOK_REASON_RESOURCE_CHANGED, 33, 200, "changed"}},
        {"resume, no ranges but the same version",
         Mode::kSegmented,
         1,
         "size=1000" + v1,
         "pattern400",
         {DRAVOK_REASON_RANGE_REFUSED, 33, 200, "not that range"}},
    };
}

class RunOutcome : public LibraryTest {};

TEST_F(RunOutcome, EachEndOfARunSaysWhy) {
    int n = 0;
    for (const RunCase& c : RunCases()) {
        SCOPED_TRACE(c.name);
        if (c.tls && RunningUnderWine()) continue;
        TempDir dir;
        const std::string path = dir.Path("t.bin");
        // A new id for each case keeps its requests apart from the others' on the shared server.
        const std::string id = "run-" + std::to_string(n++);
        std::string url;
        if (c.tls) {
            url = TestServer::SharedTls().Url("/r/run?id=" + id + "&" + c.query);
        } else if (c.query.empty()) {
            url = RefusedUrl();
        } else {
            url = Url("/r/run?id=" + id + "&" + c.query);
        }
        // These 400 bytes are what the run finds in place and tries to continue from, once the
        // breakpoint is switched on below.
        if (!c.prefill.empty()) WriteFile(path, PatternBody(0, 400));
        TaskPtr task = MakeTask(url, path, c.threads, Record);
        if (!c.prefill.empty()) CURLDownload_SetUseBreakpoint(task.get(), 1);
        CURLOutcome none{};
        // Asked before the run: a task that has not run answers 0, so the outcome read afterwards
        // can only come from this run.
        EXPECT_EQ(CURLDownload_GetOutcome(task.get(), &none), 0) << "no run yet";
        ExpectOutcome(RunToEnd(task.get(), c.mode), c.want);
    }
}

TEST_F(RunOutcome, NullArgumentsReadNothing) {
    CURLOutcome out{};
    EXPECT_EQ(CURLDownload_GetOutcome(nullptr, &out), 0);
    TempDir dir;
    TaskPtr task = MakeTask(Url("/r/x"), dir.Path("t.bin"));
    EXPECT_EQ(CURLDownload_GetOutcome(task.get(), nullptr), 0);
}

// The probe's answer, for the host to read instead of asking again: the
// header blocks as received when the last was a success, nothing for an
// error.
TEST_F(RunOutcome, TheProbesHeadersOfASuccessAreKept) {
    const struct {
        const char* name;
        Mode mode;
        int threads;
        std::string query;
        // False for an error answer: its headers are not handed out, even though the probe
        // received them.
        bool kept;
        // For the redirected case the text begins with the redirect's own block, which shows that
        // the earlier blocks are kept along with the last one.
        const char* first;  // how the text begins
    } cases[] = {
        {"ranges, success", Mode::kSegmented, 5, "size=5000&ranges=1&h=X-Probe:one", true,
         "HTTP/1.1 200"},
        {"one range, success", Mode::kSegmented, 1, "size=5000&ranges=1&h=X-Probe:one", true,
         "HTTP/1.1 200"},
        {"stream, success", Mode::kStream, 1, "size=5000&h=X-Probe:one", true, "HTTP/1.1 200"},
        {"ranges, redirected", Mode::kSegmented, 5, "size=5000&ranges=1&redirect=1&h=X-Probe:one",
         true, "HTTP/1.1 30"},
        {"ranges, 404", Mode::kSegmented, 5, "status=404&h=X-Probe:one", false, ""},
        {"stream, 404", Mode::kStream, 1, "status=404&h=X-Probe:one", false, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        TaskPtr task = MakeTask(Url("/r/probe?id=probe-" + std::to_string(n++) + "&" + c.query),
                                dir.Path("t.bin"), c.threads, Record);
        // Starts at -1 so that the 0 expected below must have been written by the call.
        int length = -1;
        EXPECT_EQ(CURLDownload_GetProbeHeaders(task.get(), &length), nullptr) << "no run yet";
        EXPECT_EQ(length, 0);
        RunToEnd(task.get(), c.mode);
        length = -1;
        char* headers = CURLDownload_GetProbeHeaders(task.get(), &length);
        if (!c.kept) {
            EXPECT_EQ(headers, nullptr);
            EXPECT_EQ(length, 0);
            CURL_FreeBuffer(headers);
            continue;
        }
        ASSERT_NE(headers, nullptr);
        // Built without a length, so it relies on the terminator in the buffer. The size check
        // below then shows that the reported length leaves the terminator out and that no zero
        // byte lies inside the text.
        const std::string text(headers);
        CURL_FreeBuffer(headers);
        EXPECT_EQ(length, static_cast<int>(text.size()));
        EXPECT_EQ(text.rfind(c.first, 0), 0u) << text;
        // The last block is the resource's.
        const std::size_t last = text.rfind("HTTP/1.1 ");
        // Has to stop the test, because compare with npos as its position would throw.
        ASSERT_NE(last, std::string::npos);
        EXPECT_EQ(text.compare(last, 12, "HTTP/1.1 200"), 0) << text;
        // The search starts at the last block, so a header found only in a redirect's block would
        // not count.
        EXPECT_NE(text.find("X-Probe: one\r\n", last), std::string::npos) << text;
        EXPECT_NE(text.find("Content-Length: 5000\r\n", last), std::string::npos) << text;
        // Without a length to fill, the same.
        headers = CURLDownload_GetProbeHeaders(task.get(), nullptr);
        ASSERT_NE(headers, nullptr);
        EXPECT_EQ(std::string(headers), text);
        CURL_FreeBuffer(headers);
    }
    int length = -1;
    // A null task still sets the length to 0, and the call below takes null for both.
    EXPECT_EQ(CURLDownload_GetProbeHeaders(nullptr, &length), nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(CURLDownload_GetProbeHeaders(nullptr, nullptr), nullptr);
}

// The outcome as the final callback read it.
std::mutex g_seenLock;
// Empty until the final callback has run, which is what the test waits for.
std::optional<CURLOutcome> g_seen;
int g_seenResult = -1;

// Skips the progress calls, whose status is still NONE, and reads the outcome from inside the
// final callback. The record must therefore be settled before that callback is made. The lock is
// taken only after the library has returned, so it is never held during a call into it.
void DRAVOK_CALL ReadAtTheEnd(CURLDownloadInfo* info) {
    if (info->status == DRAVOK_STATUS_NONE) return;
    CURLOutcome out{};
    const int result = CURLDownload_GetOutcome(info->task, &out);
    std::lock_guard<std::mutex> guard(g_seenLock);
    g_seen = out;
    g_seenResult = result;
}

TEST_F(RunOutcome, TheFinalCallbackReadsTheSettledOutcome) {
    TempDir dir;
    TaskPtr task =
        MakeTask(Url("/r/cb?size=50000&ranges=whole"), dir.Path("t.bin"), 5, &ReadAtTheEnd);
    ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
    ASSERT_TRUE(WaitFor([] {
        std::lock_guard<std::mutex> guard(g_seenLock);
        return g_seen.has_value();
    }));
    std::lock_guard<std::mutex> guard(g_seenLock);
    EXPECT_EQ(g_seenResult, 1);
    ExpectOutcome(*g_seen, {DRAVOK_REASON_RANGE_REFUSED, 33, 200, "not that range"});
}

TEST_F(RunOutcome, StoppedByTheHost) {
    for (Mode mode : {Mode::kStream, Mode::kSegmented}) {
        SCOPED_TRACE(mode == Mode::kStream ? "stream" : "ranges");
        TempDir dir;
        // 2,000,000 bytes in blocks of 4096 are 489 blocks; with 40 ms between them a single
        // stream needs about 20 s. The stop therefore arrives long before the end.
        TaskPtr task = MakeTask(Url("/r/slow?size=2000000&ranges=1&chunk=4096&gap_ms=40"),
                                dir.Path("t.bin"), mode == Mode::kStream ? 1 : 5, Record);
        // Needs a thread of its own, since a stream run blocks the test's thread inside RunToEnd.
        // Waiting for the first bytes makes sure that an answer has come, hence the 200 below.
        std::thread stopper([&] {
            WaitFor([&] { return InfoOf(task.get()).downloaded > 0; });
            CURLDownload_Stop(task.get());
        });
        const CURLOutcome got = RunToEnd(task.get(), mode);
        // The thread uses task by reference, so it must end before the task goes out of scope.
        stopper.join();
        // 23 as the stream's result and the run's errorCode say.
        ExpectOutcome(got, {DRAVOK_REASON_STOPPED, 23, 200, "stopped"});
    }
}

// A segmented run held at the server's gate, which has claimed its target
// by its first progress call.
class HeldRun {
  public:
    HeldRun(const std::string& gate, const std::string& path)
        : gate_(gate),
          task_(MakeTask(Url("/r/held?size=300000&ranges=1&gate=" + gate), path, 5, Record)) {
        // Taken before the start, so that the first progress call cannot slip in ahead of it.
        // Finish uses the same mark for the end of the run.
        mark_ = ProgressRecord::Shared().Mark();
        // EXPECT rather than ASSERT, because an ASSERT returns from its function and cannot be
        // used in a constructor.
        EXPECT_EQ(CURLDownload_StartDownloadMTR(task_.get()), 1);
        EXPECT_TRUE(WaitFor(
            [&] { return ProgressRecord::Shared().CallsOf(task_.get(), mark_).size() > 0; }));
    }
    CURLDownload* Task() { return task_.get(); }
    // The gate must open before the wait, since the held run cannot end until then.
    CURLOutcome Finish() {
        TestServer::Shared().OpenGate(gate_);
        EXPECT_TRUE(ProgressRecord::Shared().WaitForOutcome(task_.get(), mark_));
        return TaskOutcome(task_.get());
    }

  private:
    std::string gate_;
    TaskPtr task_;
    std::size_t mark_ = 0;
};

TEST_F(RunOutcome, ASecondRunOnAHeldTargetAndASecondStartOfTheTask) {
    TempDir dir;
    const std::string path = dir.Path("t.bin");
    HeldRun first("held-target", path);
    // Another task on the same file: refused, whichever kind.
    for (Mode mode : {Mode::kStream, Mode::kSegmented}) {
        SCOPED_TRACE(mode == Mode::kStream ? "stream" : "ranges");
        // The address differs from the first task's, so only the shared path can cause the
        // refusal. The 200 in the expected outcome shows that the server was still asked before
        // the run was turned away.
        TaskPtr second = MakeTask(Url("/r/second?size=100"), path, 5, Record);
        ExpectOutcome(RunToEnd(second.get(), mode),
                      {DRAVOK_REASON_TARGET_HELD, 0, 200, "another download"});
    }
    // The running task itself, started again: not started, at once.
    EXPECT_EQ(CURLDownload_StartDownloadMTR(first.Task()), 0);
    ExpectOutcome(TaskOutcome(first.Task()), {DRAVOK_REASON_NOT_STARTED, 0, 0, "already running"});
    EXPECT_EQ(CURLDownload_Download(first.Task()), 1);
    ExpectOutcome(TaskOutcome(first.Task()), {DRAVOK_REASON_NOT_STARTED, 0, 0, "already running"});
    // Its own end replaces that.
    ExpectOutcome(first.Finish(), {DRAVOK_REASON_NONE, 0, 200, ""});
}

#ifndef _WIN32
TEST_F(RunOutcome, TargetEmptiedMidRun) {
    // Only POSIX lets the test empty a file another handle writes.
    TempDir dir;
    const std::string path = dir.Path("t.bin");
    TaskPtr task =
        MakeTask(Url("/r/hold?size=300000&hold_at=150000&hold_gate=emptied"), path, 1, Record);
    // The stream blocks its caller, so it runs beside the test, which has to change the file in
    // the meantime.
    std::thread run([&] { CURLDownload_Download(task.get()); });
    // The server pauses at 150,000 of 300,000 bytes. Waiting for exactly that many leaves the run
    // halfway, with more to write once the gate opens.
    ASSERT_TRUE(WaitFor([&] { return InfoOf(task.get()).downloaded >= 150000; }));
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    TestServer::Shared().OpenGate("emptied");
    run.join();
    ExpectOutcome(TaskOutcome(task.get()), {DRAVOK_REASON_TARGET_REPLACED, 23, 200, "t.bin"});
}

TEST_F(RunOutcome, TargetReplacedMidRun) {
    TempDir dir;
    const std::string path = dir.Path("t.bin");
    TaskPtr task = MakeTask(Url("/r/hold?size=300000&ranges=1&hold_at=20000&hold_gate=moved"), path,
                            5, Record);
    const std::size_t mark = ProgressRecord::Shared().Mark();
    ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
    ASSERT_TRUE(WaitFor([&] { return InfoOf(task.get()).downloaded > 0; }));
    WriteFile(dir.Path("other"), "someone else's file");
    // The rename puts another file under the target's name, while a handle the run already has
    // open still refers to the old one. The run has to notice this by itself, as its writes would
    // go on succeeding.
    std::filesystem::rename(dir.Path("other"), path);
    TestServer::Shared().OpenGate("moved");
    ASSERT_TRUE(ProgressRecord::Shared().WaitForOutcome(task.get(), mark));
    ExpectOutcome(TaskOutcome(task.get()), {DRAVOK_REASON_TARGET_REPLACED, 23, 200, "replaced"});
}

TEST_F(RunOutcome, AFullDiskGivesTheSystemsWords) {
    TempDir dir;
    const std::string path = dir.Path("t.bin");
    for (Mode mode : {Mode::kStream, Mode::kSegmented}) {
        SCOPED_TRACE(mode == Mode::kStream ? "stream" : "ranges");
        const ChildRun run = RunOnSmallDisk(dir.Dir(), path, [&](std::ostream& out) {
            // The task is made and run inside the child, so its threads and its progress record
            // are the child's own. The test sees only the printed lines.
            TaskPtr task = MakeTask(Url("/r/big?size=300000&ranges=1"), path,
                                    mode == Mode::kStream ? 1 : 5, Record);
            const CURLOutcome o = RunToEnd(task.get(), mode);
            out << "reason=" << o.reason << "\ncurl=" << o.curlCode << "\nstatus=" << o.httpStatus
                << "\ntext=" << o.text << "\n";
        });
        EXPECT_NE(run.report.find("reason=10\n"), std::string::npos) << run.report;
        EXPECT_NE(run.report.find("curl=23\n"), std::string::npos) << run.report;
        EXPECT_NE(run.report.find("status=200\n"), std::string::npos) << run.report;
        // Only the start of the message is checked, as it need not be the same for both modes.
        EXPECT_NE(run.report.find("text=could not "), std::string::npos) << run.report;
    }
}
#endif

}  // namespace
}  // namespace dravok::test

// ---- The state file and the run's start, as a host reads them -----------------------------

namespace dravok::test {
namespace {

CURLDownloadStateInfo StateInfo(CURLDownload* task) {
    CURLDownloadStateInfo info;
    // With 0x5A in each byte, a field the library leaves alone cannot pass for the 0 that many
    // checks expect.
    std::memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(CURLDownload_GetStateInfo(task, &info), 1);
    return info;
}

CURLDownloadRunInfo RunInfo(CURLDownload* task) {
    CURLDownloadRunInfo info;
    std::memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(CURLDownload_GetRunInfo(task, &info), 1);
    return info;
}

class StateQuery : public LibraryTest {
  protected:
    // A five-range run with every range kept, stopped once it has some bytes.
    void StopKeptRun(const std::string& url, const std::string& path) {
        TaskPtr task = MakeTask(url, path, 5, Record);
        CURLDownload_SetKeepSegments(task.get(), 1);
        const std::size_t mark = ProgressRecord::Shared().Mark();
        // An ASSERT that fails here ends only this helper, not the test that called it.
        ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
        // A tenth of the 1,000,000 bytes the tests ask for: enough for the ranges to have
        // something to keep, and far enough from the end for the stop to land in the middle.
        ASSERT_TRUE(WaitFor([&] { return InfoOf(task.get()).downloaded >= 100000; }));
        CURLDownload_Stop(task.get());
        ASSERT_TRUE(ProgressRecord::Shared().WaitForOutcome(task.get(), mark));
        ExpectOutcome(TaskOutcome(task.get()), {DRAVOK_REASON_STOPPED, 23, 200, "stopped"});
    }
    // Resumes with five ranges to the end; the task's run record.
    CURLDownloadRunInfo Resume(const std::string& url, const std::string& path) {
        // A new task, so all it knows of the stopped run comes from the target and the state file
        // beside it.
        TaskPtr task = MakeTask(url, path, 5, Record);
        CURLDownload_SetKeepSegments(task.get(), 1);
        CURLDownload_SetUseBreakpoint(task.get(), 1);
        // Expects success whether or not the state could be used: a dropped state means starting
        // over, not failing.
        ExpectOutcome(RunToEnd(task.get(), Mode::kSegmented), {0, 0, 200, ""});
        const CURLDownloadRunInfo run = RunInfo(task.get());
        EXPECT_EQ(run.rangesRunning, 0) << "every range has ended";
        return run;
    }
    // Outlives the tasks, so the files of a stopped run are still there for the one that resumes.
    TempDir dir_;
};

TEST_F(StateQuery, WhatLiesInTheStatesPlace) {
    const std::string path = dir_.Path("t.bin");
    TaskPtr task = MakeTask(Url("/r/x"), path);
    struct PlaceCase {
        const char* name;
        std::function<void()> make;
        int place;
    };
    // The order matters: each case writes over what the one before left at the target's path plus
    // ".dravok". The folder comes last, since a file could not be written over it.
    const PlaceCase cases[] = {
        {"nothing", [] {}, DRAVOK_STATE_ABSENT},
        {"another's file", [&] { WriteFile(path + ".dravok", "my notes\n"); },
         DRAVOK_STATE_FOREIGN},
        {"a state cut short", [&] { WriteFile(path + ".dravok", "DRAVOK-STATE 2\nurl http"); },
         DRAVOK_STATE_DAMAGED},
        {"a folder",
         [&] {
             // The file from the case before must go first, because a folder cannot be created
             // where a file lies.
             std::filesystem::remove(path + ".dravok");
             std::filesystem::create_directory(path + ".dravok");
         },
         DRAVOK_STATE_FOREIGN},
    };
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        const CURLDownloadStateInfo info = StateInfo(task.get());
        EXPECT_EQ(info.place, c.place);
        // Only a valid state yields numbers. For the other places each of these fields is set to
        // 0.
        EXPECT_EQ(info.total, 0);
        EXPECT_EQ(info.keptBytes, 0);
        EXPECT_EQ(info.matchesTarget, 0);
        EXPECT_EQ(info.reserved, 0);
    }
    EXPECT_EQ(CURLDownload_GetStateInfo(nullptr, nullptr), 0);
    CURLDownloadRunInfo run{};
    EXPECT_EQ(CURLDownload_GetRunInfo(nullptr, &run), 0);
    ExpectOutcome(CURLOutcome{}, {0, 0, 0, ""});
}

TEST_F(StateQuery, AKeptRunsStateAndTheResumeThatContinuesIt) {
    const std::string path = dir_.Path("t.bin");
    const std::string url =
        Url("/r/kept?size=1000000&ranges=1&chunk=4096&gap_ms=40&h=ETag:%22v1%22");
    StopKeptRun(url, path);
    // Never run: it serves to read the state that belongs to this path, before the resume and
    // after it.
    TaskPtr reader = MakeTask(url, path);
    const CURLDownloadStateInfo kept = StateInfo(reader.get());
    EXPECT_EQ(kept.place, DRAVOK_STATE_VALID);
    EXPECT_EQ(kept.total, 1000000);
    // How much was kept depends on when the stop took effect, so no exact number is expected here.
    // The resume further down must report the same amount.
    EXPECT_GT(kept.keptBytes, 0);
    EXPECT_EQ(kept.keptSegments, 1);
    EXPECT_EQ(kept.validated, 1);
    EXPECT_EQ(kept.ranges, 5);
    EXPECT_EQ(kept.matchesTarget, 1);
    EXPECT_EQ(kept.reserved, 0);

    // The target written over where the state vouches for bytes: no longer a match.
    const std::string before = *ReadFile(path);
    std::string spoiled = before;
    // Sixteen bytes replace sixteen, so the file keeps its length and only its content can give
    // the change away.
    spoiled.replace(100, 16, std::string(16, '#'));
    WriteFile(path, spoiled);
    EXPECT_EQ(StateInfo(reader.get()).matchesTarget, 0);
    // The old bytes have to be back before the resume below, which would otherwise drop the state
    // and continue no range.
    WriteFile(path, before);
    EXPECT_EQ(StateInfo(reader.get()).matchesTarget, 1);

    const CURLDownloadRunInfo run = Resume(url, path);
    EXPECT_EQ(run.continuedRanges, 5);
    EXPECT_EQ(run.keptBytes, kept.keptBytes);
    EXPECT_EQ(run.stateDropped, DRAVOK_DROPPED_NONE);
    EXPECT_EQ(StateInfo(reader.get()).place, DRAVOK_STATE_ABSENT) << "a finished run keeps none";
}

TEST_F(StateQuery, WhyAResumeDroppedTheState) {
    // The first run is slowed down so that it can be stopped partway. The addresses for the resume
    // leave out chunk and gap_ms, as those runs go to the end.
    const std::string v1 = "/r/drop?size=1000000&ranges=1&chunk=4096&gap_ms=40&h=ETag:%22v1%22";
    struct DropCase {
        const char* name;
        std::string resumeUrl;
        // Runs between the stop and the resume. Null where the server's new answer alone makes the
        // state useless.
        std::function<void(const std::string& path)> spoil;
        int dropped;
    };
    const DropCase cases[] = {
        {"another ETag", "/r/drop?size=1000000&ranges=1&h=ETag:%22v2%22", nullptr,
         DRAVOK_DROPPED_ETAG},
        {"another size", "/r/drop?size=999999&ranges=1&h=ETag:%22v1%22", nullptr,
         DRAVOK_DROPPED_SIZE},
        {"the target written over", "/r/drop?size=1000000&ranges=1&h=ETag:%22v1%22",
         [](const std::string& path) {
             std::string data = *ReadFile(path);
             data.replace(100, 16, std::string(16, '#'));
             WriteFile(path, data);
         },
         DRAVOK_DROPPED_TARGET_CHANGED},
        {"a damaged state", "/r/drop?size=1000000&ranges=1&h=ETag:%22v1%22",
         [](const std::string& path) { WriteFile(path + ".dravok", "DRAVOK-STATE 2\nurl"); },
         DRAVOK_DROPPED_DAMAGED},
    };
    int n = 0;
    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own target, because the folder is shared and a state or file left by
        // one case would disturb the next.
        const std::string path = dir_.Path(std::to_string(n++) + ".bin");
        StopKeptRun(Url(v1), path);
        if (c.spoil) c.spoil(path);
        const CURLDownloadRunInfo run = Resume(Url(c.resumeUrl), path);
        EXPECT_EQ(run.stateDropped, c.dropped);
        // Dropping is all or nothing: even the 16 spoiled bytes in one range leave none of the
        // five continued and no byte counted as kept.
        EXPECT_EQ(run.continuedRanges, 0);
        EXPECT_EQ(run.keptBytes, 0);
    }
}

}  // namespace
}  // namespace dravok::test

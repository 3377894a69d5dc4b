// The tool's formatters and parsers on their own: the progress line at every terminal width,
// the server's digest headers, which of the library's outcomes --retry tries again, and the
// exit status each reason gives.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include "exit_status.h"
#include "headers.h"
#include "progress.h"
#include "retry.h"
}

namespace {

// ---- Which failures --retry tries again -------------------------------------------------------

struct MendCase {
    // Shown by SCOPED_TRACE, so that a failed check tells which row it belongs to.
    const char* name;
    int reason, curlCode, httpStatus;  // the library's outcome of the run
    // stopped marks a run that was ended rather than one that failed; noRanges reaches
    // RetryCanMend negated, as its second argument.
    bool stopped, noRanges;
    // What is expected: whether another try is worth making and, only when it is, whether that try
    // starts afresh.
    bool mended, afresh;
};

// The reason alone does not decide. A NETWORK failure is tried again with curl code 56 or 52 but
// not with 7, a refused connection; status 503 is tried again but 404 is not. A body cut short
// without range support is retried from the start, while a resume refused for lack of ranges is
// not retried, although both rows set noRanges.
TEST(ToolRetryRules, OnlyFailuresAnotherTryCanMend) {
    const MendCase cases[] = {
        {"reset", DRAVOK_REASON_NETWORK, 56, 200, false, false, true, false},
        {"cut short", DRAVOK_REASON_SHORT_BODY, 18, 206, false, false, true, false},
        {"closed without an answer", DRAVOK_REASON_NETWORK, 52, 0, false, false, true, false},
        {"time-out", DRAVOK_REASON_TIMEOUT, 28, 0, false, false, true, false},
        {"503 on a range", DRAVOK_REASON_HTTP_STATUS, 22, 503, false, false, true, false},
        {"404 on a range", DRAVOK_REASON_HTTP_STATUS, 22, 404, false, false, false, false},
        {"503 from the size query", DRAVOK_REASON_HTTP_STATUS, 22, 503, false, false, true, false},
        {"refused connection", DRAVOK_REASON_NETWORK, 7, 0, false, false, false, false},
        {"certificate", DRAVOK_REASON_TLS, 60, 0, false, false, false, false},
        {"disk", DRAVOK_REASON_LOCAL_FILE, 23, 200, false, false, false, false},
        {"not the range", DRAVOK_REASON_RANGE_REFUSED, 33, 200, false, false, false, false},
        {"another length", DRAVOK_REASON_ANSWER_LENGTH, 33, 200, false, false, false, false},
        {"changed during the resume", DRAVOK_REASON_RESOURCE_CHANGED, 33, 200, false, false, false,
         false},
        {"held by another run", DRAVOK_REASON_TARGET_HELD, 0, 200, false, false, false, false},
        {"stopped by Ctrl-C", DRAVOK_REASON_STOPPED, 23, 200, true, false, false, false},
        {"cut short, no ranges", DRAVOK_REASON_SHORT_BODY, 18, 200, false, true, true, true},
        // -c of a file the server cannot continue: another try would only say it again.
        {"no ranges to continue", DRAVOK_REASON_NO_RANGES, 0, 200, false, true, false, false},
        {"longer than the server's", DRAVOK_REASON_TARGET_LONGER, 0, 200, false, false, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Zeroed, so that fields a row does not set are the same for every row.
        Outcome out = {};
        out.stopped = c.stopped;
        // A run is either stopped or failed here, never both.
        out.failed = !c.stopped;
        out.why.reason = c.reason;
        out.why.curlCode = c.curlCode;
        out.why.httpStatus = c.httpStatus;
        // A text that can be recognised again when RetryDetail hands it back below.
        std::snprintf(out.why.text, sizeof out.why.text, "%s", "the library's words");
        // The outcome's own status is filled only for status failures; elsewhere it stays 0, even
        // where why.httpStatus is 200.
        if (c.reason == DRAVOK_REASON_HTTP_STATUS) out.httpStatus = c.httpStatus;
        RetryChoice choice;
        EXPECT_EQ(RetryCanMend(&out, !c.noRanges, &choice) == 1, c.mended);
        // choice has no starting value, so rows that expect no retry do not look at it.
        if (c.mended) {
            EXPECT_NE(choice.reason[0], '\0');
            EXPECT_EQ(choice.afresh == 1, c.afresh);
            // For a status failure the detail must be empty; for the other reasons it is the
            // library's text unchanged.
            EXPECT_STREQ(RetryDetail(&out),
                         c.reason == DRAVOK_REASON_HTTP_STATUS ? "" : "the library's words");
        }
    }
}

// ---- Exit statuses ---------------------------------------------------------------------------

TEST(ToolExitStatus, EachReasonOfTheLibraryHasItsStatus) {
    // One reason can lead to several statuses: HTTP_STATUS gives 6 for 401 but 8 for 404. An
    // unknown reason such as 9999 must end in the general 1, not in a status that means something
    // else.
    const struct {
        int reason, curlCode, httpStatus, status;
    } cases[] = {
        {DRAVOK_REASON_NETWORK, 7, 0, 4},
        {DRAVOK_REASON_TLS, 60, 0, 5},
        {DRAVOK_REASON_HTTP_STATUS, 22, 401, 6},
        {DRAVOK_REASON_HTTP_STATUS, 22, 404, 8},
        {DRAVOK_REASON_RANGE_REFUSED, 33, 200, 7},
        {DRAVOK_REASON_LOCAL_FILE, 23, 200, 3},
        // A file -c leaves as it was because it cannot be continued.
        {DRAVOK_REASON_NO_RANGES, 0, 200, 1},
        {DRAVOK_REASON_TARGET_LONGER, 0, 200, 1},
        // A code of a later library than the tool knows.
        {9999, 0, 200, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(ExitStatusOfReason(c.reason, c.curlCode, c.httpStatus), c.status);
    }
}

TEST(ToolRetryRules, WaitsDoubleUpToThirtySecondsAndScaleForTests) {
    // A scale set in the caller's environment would change the plain waits checked first.
    unsetenv("DRAVOK_GET_BACKOFF_SCALE");
    const double expected[] = {1, 2, 4, 8, 16, 30, 30};
    // The argument is the number of the coming try, so it starts at 2: try 2 waits 1 s, try 6
    // waits 16 s, and try 7 waits 30 s where doubling would give 32. Index next - 2 runs from 0 to
    // 6.
    for (int next = 2; next < 9; ++next) EXPECT_EQ(RetryWaitSeconds(next), expected[next - 2]);
    // Try 3 waits 2 s unscaled, so half of that is 1.0.
    setenv("DRAVOK_GET_BACKOFF_SCALE", "0.5", 1);
    EXPECT_EQ(RetryWaitSeconds(3), 1.0);
    setenv("DRAVOK_GET_BACKOFF_SCALE", "fast", 1);
    EXPECT_EQ(RetryWaitSeconds(3), 2.0) << "a factor that is no number is ignored";
    // The environment belongs to the whole process, so it is cleared again for the tests that
    // follow.
    unsetenv("DRAVOK_GET_BACKOFF_SCALE");
}

// ---- The progress line ---------------------------------------------------------------------

struct FrameCase {
    const char* name;
    // Rows fill it by position: number of the file, count of files, bytes done, total bytes, bytes
    // a second, connections and seconds left.
    ProgressFrame frame;
};

std::string Line(const ProgressFrame& f, int columns) {
    // Far larger than the widest line asked for, 250 columns, so the buffer never limits the
    // result.
    char out[1024];
    FormatProgressLine(&f, columns, out, sizeof out);
    return out;
}

// Tries each frame at all widths from 40 to 250, since a part that is dropped or cut wrongly may
// show at a single width only.
TEST(ToolProgressLine, FillsEveryWidthExactlyAndNeverCutsAPart) {
    const std::int64_t kMiB = 1024 * 1024;
    const FrameCase cases[] = {
        {"start", {1, 1, 0, 3 * kMiB, 0.0, 5, -1.0}},
        {"midway", {1, 1, kMiB + 512 * 1024, 3 * kMiB, 1.5 * kMiB, 5, 1.0}},
        {"widest numbers", {12, 345, 1023 * 1024, 1023 * 1024, 1023.0 * 1024, 5, 99 * 3600.0}},
        {"unknown size", {2, 3, 1000, 0, 10.0, 1, -1.0}},
        {"done", {1, 1, 3 * kMiB, 3 * kMiB, kMiB, 0, 0.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int columns = 40; columns <= 250; ++columns) {
            SCOPED_TRACE(columns);
            const std::string line = Line(c.frame, columns);
            // The line is padded with spaces to one less than the width, so 40 columns give 39
            // characters. ASSERT ends the test at the first wrong length instead of repeating it
            // for hundreds of widths.
            ASSERT_EQ(line.size(), static_cast<std::size_t>(columns - 1)) << "[" << line << "]";
            // Whatever is shown is shown whole: the sizes always, the bar closed.
            EXPECT_NE(line.find(" / "), std::string::npos) << line;
            // With several files "[" also opens the counter, as in "[2/3]", so only single-file
            // frames tell something about the bar.
            if (line.find('[') != std::string::npos && c.frame.count <= 1) {
                EXPECT_NE(line.find(']'), std::string::npos) << line;
            }
            const auto last = line.find_last_not_of(' ');
            const std::string end = line.substr(0, last + 1);
            // Without the padding, the line must end as one of the parts ends. A part cut to "5
            // co" or "1.00 Mi" matches none of these.
            const bool endsWhole = end.ends_with(" left") || end.ends_with("/s") ||
                                   end.ends_with(" conn") || end.ends_with("B") ||
                                   end.ends_with("?");
            EXPECT_TRUE(endsWhole) << "[" << line << "]";
        }
    }
}

TEST(ToolProgressLine, ShowsWhatFitsInOrder) {
    const ProgressFrame f = {2, 3, 1024 * 1024, 3 * 1024 * 1024, 1024.0 * 1024, 5, 2.0};
    const std::string wide = Line(f, 120);
    // rfind with position 0 tests whether the line starts with this text. 1 MiB of 3 MiB is 33.3
    // %.
    EXPECT_EQ(wide.rfind("[2/3]  33.3% [", 0), 0u) << wide;
    EXPECT_NE(wide.find("] 1.00 MiB / 3.00 MiB  1.00 MiB/s 5 conn  0:02 left"), std::string::npos)
        << wide;
    const std::string narrow = Line(f, 40);
    EXPECT_EQ(narrow.find('['), 0u) << "the counter stays: " << narrow;
    // On the wide line one space and the size follow the bar's bracket, but two spaces follow the
    // counter's, so "] 1" finds the bar and not the counter.
    EXPECT_EQ(narrow.find("] 1"), std::string::npos) << "no bar at 40 columns: " << narrow;
    EXPECT_NE(narrow.find("1.00 MiB / 3.00 MiB"), std::string::npos) << narrow;
    // 999999 of 1000000 is 99.9999 %, which ordinary rounding to one decimal would show as 100.0%.
    const ProgressFrame almost = {1, 1, 999999, 1000000, 1.0, 1, 1.0};
    EXPECT_EQ(Line(almost, 80).find("100.0%"), std::string::npos) << "100 % only when complete";
}

// ---- The server's digests ----------------------------------------------------------------

struct DigestCase {
    const char* name;
    const char* headers;
    bool found;
    // The name of the header that the digest must come from; null where none is expected, as it is
    // then not compared.
    const char* source;
};

TEST(ToolHeaders, ServerDigestsAreReadFromTheLastBlock) {
    // SHA-256 of "abc", Base64.
    const char* kAbc = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";
    // The SHA-256 value stands second, behind another algorithm, and between colons, so the parser
    // has to pick by name and strip the colons.
    const std::string repr = std::string(
                                 "HTTP/1.1 200 OK\r\nRepr-Digest: sha-512=:AAAA:, "
                                 "sha-256=:") +
                             kAbc + ":\r\n\r\n";
    // The older header writes the algorithm in capitals and the value without colons.
    const std::string legacy =
        std::string("HTTP/1.1 200 OK\r\nDigest: MD5=xyz==, SHA-256=") + kAbc + "\r\n\r\n";
    // The digest stands only in the redirect's block. It must not be taken for the final answer,
    // whose block has none.
    const std::string redirected = std::string("HTTP/1.1 302 Found\r\nDigest: SHA-256=") + kAbc +
                                   "\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n";
    // The rows keep pointers into the three strings above, which therefore have to outlive the
    // loop. "abcd" is valid Base64 but decodes to 3 bytes, not 32.
    const DigestCase cases[] = {
        {"Repr-Digest among others", repr.c_str(), true, "Repr-Digest"},
        {"Digest", legacy.c_str(), true, "Digest"},
        {"only on the redirect", redirected.c_str(), false, nullptr},
        {"not Base64 of 32 bytes", "HTTP/1.1 200 OK\r\nDigest: SHA-256=abcd\r\n\r\n", false,
         nullptr},
        {"none", "HTTP/1.1 200 OK\r\n\r\n", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New and zeroed for each row, so bytes left from an earlier row cannot satisfy the
        // checks.
        std::uint8_t digest[32] = {};
        const char* source = nullptr;
        ASSERT_EQ(HeadersSha256(c.headers, digest, &source) == 1, c.found);
        if (!c.found) continue;
        EXPECT_STREQ(source, c.source);
        // The first and last bytes show that the whole value was decoded: "un" begins with the
        // bits 10111010, which is 0xba, and the closing "Fa0=" gives 0x15 and 0xad.
        EXPECT_EQ(digest[0], 0xba);
        EXPECT_EQ(digest[31], 0xad);
    }
    // The status too comes from the last block: 200, not the 302 before it.
    EXPECT_EQ(HeadersStatus(redirected.c_str()), 200);
}

}  // namespace

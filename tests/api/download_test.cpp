// Download tasks through the interface: creation, the small exports and the
// single-stream download, against the real libcurl and loopback servers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "download_common.h"
#include "dravok.h"
#include "library_test.h"
#include "locale_scope.h"
#include "test_server.h"
#include "trace_capture.h"

namespace {

using dravok::test::InfoOf;
using dravok::test::MakeTask;
using dravok::test::Names;
using dravok::test::PatternBody;
using dravok::test::PatternMismatch;
using dravok::test::ReadFile;
using dravok::test::TaskPtr;
using dravok::test::TempDir;
using dravok::test::TestServer;
using dravok::test::TraceCapture;
using dravok::test::WaitFor;
using dravok::test::WriteFile;

// Anything stat can reach counts, a folder included, and any stat failure reads as absent.
bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The query string tells the shared loopback server how to answer, so each test describes its
// response in its own URL, for example size, chunk or status.
std::string Url(const std::string& pathAndQuery) {
    return TestServer::Shared().Url(pathAndQuery);
}

// ---- Creation and the small exports (no libcurl needed) -----------------

TEST(DownloadCreate, NullRecordsAndFieldsCreateNothing) {
    // A missing record and a record with one missing field are tried apart, in both the narrow and
    // the wide variant: either field alone being null must already give no task.
    EXPECT_EQ(CURLDownload_Create(nullptr, nullptr), nullptr);
    EXPECT_EQ(CURLDownload_CreateW(nullptr, nullptr), nullptr);
    CURLDownloadParams noUrl{nullptr, "/tmp/x", 1}, noPath{"http://127.0.0.1/", nullptr, 1};
    EXPECT_EQ(CURLDownload_Create(&noUrl, nullptr), nullptr);
    EXPECT_EQ(CURLDownload_Create(&noPath, nullptr), nullptr);
    // These strings are named locals because the wide records below only hold pointers into them,
    // which have to stay valid through the create calls.
    const dravok::test::WString path = dravok::test::W(u"/tmp/x"),
                                url = dravok::test::W(u"http://127.0.0.1/");
    CURLDownloadParamsW noUrlW{nullptr, path.c_str(), 1}, noPathW{url.c_str(), nullptr, 1};
    EXPECT_EQ(CURLDownload_CreateW(&noUrlW, nullptr), nullptr);
    EXPECT_EQ(CURLDownload_CreateW(&noPathW, nullptr), nullptr);
}

// The capture starts before the task is made, so the single line expected is the creation line.
TEST(DownloadCreate, TraceShowsTheAddressAsPercentP) {
    TraceCapture trace;
    TaskPtr task = MakeTask("http://127.0.0.1/file.bin", "/tmp/file.bin");
    ASSERT_TRUE(task);
    char address[32];
    // The expected address is upper-case hex padded with zeros to two digits per pointer byte: 16
    // digits with 8-byte pointers, which leaves room in the 32-byte buffer.
    std::snprintf(address, sizeof address, "%0*" PRIXPTR, static_cast<int>(sizeof(void*) * 2),
                  reinterpret_cast<std::uintptr_t>(task.get()));
    auto lines = trace.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string("创建的下载类制作: ") + address +
                            ", 下载文件：http://127.0.0.1/file.bin ");
}

TEST(DownloadCreate, GbkUrlIsTracedAsUtf8) {
#ifdef _WIN32
    // The narrow set is the process's code page (under wine: LC_ALL at start).
    if (::GetACP() != 936) GTEST_SKIP() << "needs code page 936 (under wine: LC_ALL=zh_CN.GBK)";
    TraceCapture trace;
    TaskPtr task = MakeTask("http://127.0.0.1/\xD6\xD0\xCE\xC4", "/tmp/x");
#else
    // Copied into a string because a later setlocale call may overwrite the storage behind the
    // returned pointer.
    std::string previous = std::setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(std::setlocale(LC_CTYPE, "zh_CN.GBK"), nullptr);
    TraceCapture trace;
    TaskPtr task = MakeTask("http://127.0.0.1/\xD6\xD0\xCE\xC4", "/tmp/x");
    // Restored before the assertion on the task, so that a failure there cannot leave the GBK
    // locale behind for later tests.
    std::setlocale(LC_CTYPE, previous.c_str());
#endif
    ASSERT_TRUE(task);
    // The URL is an inserted value: UTF-8 in a GBK trace line on Windows too.
    EXPECT_TRUE(trace.Contains("下载文件：http://127.0.0.1/\xE4\xB8\xAD\xE6\x96\x87 "));
}

TEST(DownloadExports, NullTaskIsAccepted) {
    CURLDownloadInfo info{};
    // A value the library would not put there by chance: finding 42 again shows that the record
    // was left untouched, which a zero could not show.
    info.status = 42;
    CURLDownload_GetDownloadInfo(nullptr, &info);
    EXPECT_EQ(info.status, 42);
    EXPECT_EQ(CURLDownload_GetDownloadPercent(nullptr), 0.0);
    CURLDownload_SetUseBreakpoint(nullptr, 1);
    CURLDownload_SetKeepSegments(nullptr, 1);
    EXPECT_EQ(CURLDownload_Pause(nullptr), 1);
    CURLDownload_Stop(nullptr);
    CURLDownload_Close(nullptr);
    // The two starts report in opposite senses: the blocking download returns 0 for success, so 1
    // is a failure, while the segmented start returns 1 when it started and 0 when it did not.
    EXPECT_EQ(CURLDownload_Download(nullptr), 1);
    EXPECT_EQ(CURLDownload_StartDownloadMTR(nullptr), 0);
}

TEST(DownloadExports, IdleTask) {
    TaskPtr task = MakeTask("http://127.0.0.1/x", "/tmp/x", 4);
    ASSERT_TRUE(task);
    CURLDownload_GetDownloadInfo(task.get(), nullptr);
    CURLDownloadInfo info = InfoOf(task.get());
    // InfoOf zeroes the record before the call, so the zeros checked below would also appear if
    // nothing had been filled in. The task pointer is the field that proves the call wrote to it.
    EXPECT_EQ(info.task, task.get());
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(info.errorCode, 0);
    EXPECT_EQ(info.reserved, 0);
    EXPECT_EQ(info.percent, 0.0);
    EXPECT_EQ(info.speed, 0);
    EXPECT_EQ(info.downloaded, 0);
    EXPECT_EQ(info.total, 0);
    EXPECT_EQ(CURLDownload_GetDownloadPercent(task.get()), 0.0);
    EXPECT_EQ(CURLDownload_Pause(task.get()), 1);
}

// No CURL_Init is called in this test. The download has to give up at the check for it, before the
// target file is created.
TEST(DownloadExports, DownloadBeforeInitFailsWithTheCheckLine) {
    TempDir dir;
    TaskPtr task = MakeTask("http://127.0.0.1:1/x", dir.Path("f"));
    TraceCapture trace;
    EXPECT_EQ(CURLDownload_Download(task.get()), 1);
    EXPECT_TRUE(trace.Contains("未初始化CURL DLL"));
    EXPECT_FALSE(Exists(dir.Path("f")));
}

TEST(DownloadExports, SegmentedRunBeforeInitEndsFailed) {
    TempDir dir;
    TaskPtr task = MakeTask("http://127.0.0.1:1/x", dir.Path("f"), 3);
    TraceCapture trace;
    // The start itself succeeds even though the run cannot: the failure shows only later, as
    // status 2 in the task's record, so the test polls for it.
    ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
    ASSERT_TRUE(WaitFor([&] { return InfoOf(task.get()).status != 0; }));
    EXPECT_EQ(InfoOf(task.get()).status, 2);
    // Closing waits for the run to end, so the trace and the folder are looked at only when
    // nothing can change them any more.
    task.reset();
    EXPECT_TRUE(trace.Contains("未初始化CURL DLL"));
    EXPECT_FALSE(Exists(dir.Path("f")));
}

// ---- Single-stream download ---------------------------------------------

class SingleStream : public dravok::test::LibraryTest {
  protected:
    // Tasks held by a test body's locals are closed before this member is destroyed, so the folder
    // outlives the downloads that write into it.
    TempDir dir_;
};

TEST_F(SingleStream, LargeBodyInManyChunksIsIdentical) {
    // 6291456 bytes in pieces of 7001 make 898 full pieces and a last one of 4558, so the pieces
    // do not line up with power-of-two buffer sizes.
    const std::uint64_t size = 6u << 20;
    TaskPtr task =
        MakeTask(Url("/r/big?size=" + std::to_string(size) + "&chunk=7001"), dir_.Path("big"));
    ASSERT_TRUE(task);
    EXPECT_EQ(CURLDownload_Download(task.get()), 0);
    auto data = ReadFile(dir_.Path("big"));
    ASSERT_TRUE(data);
    // The length is checked first because the pattern check also accepts a correct but shortened
    // body, as the stop test further down relies on.
    ASSERT_EQ(data->size(), size);
    EXPECT_EQ(PatternMismatch(0, *data), std::string::npos);
    CURLDownloadInfo info = InfoOf(task.get());
    EXPECT_EQ(info.downloaded, static_cast<std::int64_t>(size));
    EXPECT_EQ(info.total, static_cast<std::int64_t>(size));
    EXPECT_DOUBLE_EQ(info.percent, 100.0);
    EXPECT_EQ(info.status, 0) << "the single stream settles no outcome";
    EXPECT_DOUBLE_EQ(CURLDownload_GetDownloadPercent(task.get()), 100.0);
}

TEST_F(SingleStream, SmallChunksInOrder) {
    // The ten bytes arrive as 4, 4 and 2. Every digit differs, so a lost, repeated or swapped
    // piece changes the text.
    TaskPtr task = MakeTask(Url("/r/ten?body=0123456789&chunk=4"), dir_.Path("ten"));
    EXPECT_EQ(CURLDownload_Download(task.get()), 0);
    EXPECT_EQ(ReadFile(dir_.Path("ten")), "0123456789");
    EXPECT_EQ(InfoOf(task.get()).downloaded, 10);
}

TEST_F(SingleStream, ExistingFileIsEmptiedEvenWhenResuming) {
    // The old file is longer than the new body: without emptying it, 9900 of the old bytes would
    // remain behind the 100 new ones.
    WriteFile(dir_.Path("old"), std::string(10000, 'x'));
    TaskPtr task = MakeTask(Url("/r/small?size=100"), dir_.Path("old"));
    CURLDownload_SetUseBreakpoint(task.get(), 1);
    EXPECT_EQ(CURLDownload_Download(task.get()), 0);
    EXPECT_EQ(ReadFile(dir_.Path("old")), PatternBody(0, 100));
}

// One target exists and the other does not, to show that the failure comes before the file is
// opened: the first keeps its content and the second is never made. Each download traces the
// failure once, hence the count of 2.
TEST_F(SingleStream, NoLengthAnywhereTouchesNoFile) {
    WriteFile(dir_.Path("kept"), "keep me");
    TaskPtr kept = MakeTask(Url("/r/nolen?size=100&nolength=1"), dir_.Path("kept"));
    TaskPtr fresh = MakeTask(Url("/r/nolen?size=100&nolength=1"), dir_.Path("fresh"));
    EXPECT_EQ(CURLDownload_Download(kept.get()), 1);
    EXPECT_EQ(CURLDownload_Download(fresh.get()), 1);
    EXPECT_EQ(trace_.Count("获取文件长度失败"), 2u);
    EXPECT_EQ(ReadFile(dir_.Path("kept")), "keep me");
    EXPECT_FALSE(Exists(dir_.Path("fresh")));
}

TEST_F(SingleStream, ErrorStatusIsAFailedDownload) {
    TaskPtr task = MakeTask(Url("/r/missing?status=404&body=not%20here&length=8"), dir_.Path("e"));
    // 22 is libcurl's code for an HTTP error status (CURLE_HTTP_RETURNED_ERROR).
    EXPECT_EQ(CURLDownload_Download(task.get()), 22);
    // The size query's answer is the error: no transfer, no file.
    EXPECT_TRUE(trace_.Contains("获取文件大小失败，HTTP 状态码：404"));
    EXPECT_FALSE(ReadFile(dir_.Path("e"))) << "the error page must not pass for the resource";
}

TEST_F(SingleStream, RedirectIsFollowedNotSaved) {
    // The probe's HEAD stops at the redirect only when it is the last
    // answer; here each hop redirects once more, then the body comes.
    TaskPtr task = MakeTask(Url("/r/hop?redirect=2&size=64"), dir_.Path("r"));
    EXPECT_EQ(CURLDownload_Download(task.get()), 0);
    EXPECT_EQ(ReadFile(dir_.Path("r")), PatternBody(0, 64));
}

TEST_F(SingleStream, MissingFolderFailsWithATrace) {
    TaskPtr task = MakeTask(Url("/r/small?size=10"), dir_.Path("no/such/folder/f"));
    EXPECT_EQ(CURLDownload_Download(task.get()), 1);
    EXPECT_TRUE(trace_.Contains("创建文件失败,"));
}

using DownloadWidePath = SingleStream;

// U+1F600 has no GBK bytes: on Linux neither way of downloading may let a
// stand-in character name another file ("a?b.bin"); Windows keeps the UTF-16
// path whole.
TEST_F(DownloadWidePath, CharacterTheCharsetLacksNamesNoOtherFile) {
#ifdef _WIN32
    if (::GetACP() != 936) GTEST_SKIP() << "needs code page 936 (under wine: LC_ALL=zh_CN.GBK)";
#else
    dravok::test::LocaleScope gbk("zh_CN.GBK");
    ASSERT_TRUE(gbk.ok()) << "the zh_CN.GBK locale is missing: run scripts/install-deps.sh";
#endif
    const std::string ascii = Url("/r/emoji?size=1000&ranges=1");
    // Widening char by char is right only for ASCII, which holds for this URL. The emoji name is
    // therefore written out separately in UTF-8 and UTF-16 below.
    const std::u16string url(ascii.begin(), ascii.end());
    // The literal is split because a hex escape takes every hex digit that follows: the "b" would
    // otherwise become part of the last escape.
    const std::string name =
        "a\xF0\x9F\x98\x80"
        "b.bin";
    const std::u16string wideName = u"a\U0001F600b.bin";
    const std::string dirText = dir_.Dir();
    const std::u16string path = std::u16string(dirText.begin(), dirText.end()) + u"/" + wideName;
    const dravok::test::WString wideUrl = dravok::test::W(url), widePath = dravok::test::W(path);
    CURLDownloadParamsW params{wideUrl.c_str(), widePath.c_str(), 3};
    TaskPtr task(CURLDownload_CreateW(&params, nullptr));
    ASSERT_TRUE(task);
    const std::string traced = dirText + "/" + name;

    // Both ways of downloading run one after the other on the same task. The results are only
    // stored here, since what to expect depends on the platform.
    const int single = CURLDownload_Download(task.get());
    ASSERT_EQ(CURLDownload_StartDownloadMTR(task.get()), 1);
    ASSERT_TRUE(WaitFor([&] { return InfoOf(task.get()).status != 0; }));
    // Read before the reset, which closes the task and with it the access to its record.
    const int status = InfoOf(task.get()).status;
    task.reset();
    const std::vector<std::string> names = Names(dirText);
#ifdef _WIN32
    // Wine keeps Windows names as Unix names in its locale's character set,
    // which under GBK cannot hold this one either: then nothing is made.
    if (dravok::test::RunningUnderWine() && single == 1) {
        EXPECT_EQ(status, 2);
        EXPECT_EQ(names, std::vector<std::string>{});
    } else {
        EXPECT_EQ(single, 0);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(names, std::vector<std::string>{name});
    }
#else
    EXPECT_EQ(single, 1) << "as for a target that cannot be created";
    EXPECT_EQ(status, 2);
    // The whole folder listing is compared, so a file under any substitute name fails the test, as
    // would a leftover beside the target.
    EXPECT_EQ(names, std::vector<std::string>{});
    EXPECT_EQ(trace_.Count("创建文件失败," + traced + ",错误信息："), 2u);
#endif
}

TEST_F(SingleStream, FullDiskEndsWithTheWriteError) {
    // On Linux this device can be opened, but every write to it fails with "no space left", so the
    // failure comes in the transfer and not at creation.
    TaskPtr task = MakeTask(Url("/r/small?size=100000"), "/dev/full");
    EXPECT_EQ(CURLDownload_Download(task.get()), 23);
    EXPECT_TRUE(trace_.Contains("写入文件失败，错误信息："));
    // Only bytes that reached the file count as downloaded, not those received.
    EXPECT_EQ(InfoOf(task.get()).downloaded, 0);
}

// A body of about 5 s, so that a stop or close lands mid-transfer.
std::string SlowUrl() {
    // 2000000 bytes in pieces of 8192 are 245 pieces; with 20 ms between them that gives about 4.9
    // s.
    return Url("/r/slow?size=2000000&chunk=8192&gap_ms=20");
}

TEST_F(SingleStream, StopFromAnotherThreadKeepsWhatWasWritten) {
    TaskPtr task = MakeTask(SlowUrl(), dir_.Path("s"));
    std::thread stopper([&] {
        // Two pieces are 16384 bytes, so the stop waits for at least part of a third. It is sent
        // even if the wait times out, so this thread ends either way.
        WaitFor([&] { return InfoOf(task.get()).downloaded > 20000; });
        CURLDownload_Stop(task.get());
    });
    // The call blocks this thread until the stop takes effect. A stopped download returns 23, the
    // same code as a failed write.
    EXPECT_EQ(CURLDownload_Download(task.get()), 23);
    stopper.join();
    auto data = ReadFile(dir_.Path("s"));
    ASSERT_TRUE(data);
    // The count in the record and the file's size must agree after a stop, and the shorter length
    // below proves that the stop landed mid-transfer.
    EXPECT_EQ(static_cast<std::int64_t>(data->size()), InfoOf(task.get()).downloaded);
    EXPECT_LT(data->size(), 2000000u);
    EXPECT_EQ(PatternMismatch(0, *data), std::string::npos);
}

TEST_F(SingleStream, CloseFromAnotherThreadWaitsForTheDownload) {
    // Released from its owner because the test closes the task by hand while another thread uses
    // it; a TaskPtr would close it a second time.
    CURLDownload* task = MakeTask(SlowUrl(), dir_.Path("c")).release();
    std::atomic<int> result{-1};
    std::thread downloader([&] { result = CURLDownload_Download(task); });
    // Bytes already counted prove that the other thread is inside the download. Closing earlier
    // could end the task before that thread had begun to use it.
    ASSERT_TRUE(WaitFor([&] { return InfoOf(task).downloaded > 0; }));
    CURLDownload_Close(task);
    // The download's last step releases Close; the thread stores its result
    // only after that, so join before reading it.
    downloader.join();
    EXPECT_EQ(result.load(), 23) << "the close stopped the download";
}

}  // namespace

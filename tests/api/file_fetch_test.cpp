// CURL_GetWebFile and CURL_GetWebFileW against the loopback server: what
// lands in the file, what the result says, and what is traced.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>

#include "request_support.h"
#include "small_disk.h"

namespace dravok::test {
namespace {

// One way of calling the fetch; URLs and paths are given as UTF-8, the narrow
// variant gets them in the host's narrow set and the wide one as UTF-16.
struct Variant {
    const char* name;
    int (*fetch)(const std::string& url, const std::string& path);
};

int FetchNarrow(const std::string& url, const std::string& path) {
    return CURL_GetWebFile(Narrow(url).c_str(), Narrow(path).c_str());
}
int FetchWide(const std::string& url, const std::string& path) {
    return CURL_GetWebFileW(Utf16(url).c_str(), Utf16(path).c_str());
}

void PrintTo(const Variant& v, std::ostream* os) {
    *os << v.name;
}

const Variant kVariants[] = {{"Narrow", &FetchNarrow}, {"Wide", &FetchWide}};

class FileFetch : public LibraryTest, public testing::WithParamInterface<Variant> {
  protected:
    int Fetch(const std::string& url, const std::string& path) {
        return GetParam().fetch(url, path);
    }
    TempDir dir_;
};

TEST_P(FileFetch, FileHoldsExactlyTheBody) {
    const std::string path = dir_.Path("body.bin");
    EXPECT_EQ(Fetch(Server().Url("/r/file?size=300000&chunk=7000"), path), 1);
    std::optional<std::string> got = ReadFile(path);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 300000u);
    EXPECT_EQ(PatternMismatch(0, *got), std::string::npos);
    EXPECT_EQ(trace_.Lines(), std::vector<std::string>{});
}

TEST_P(FileFetch, LongerExistingFileIsTruncated) {
    const std::string path = dir_.Path("old.bin");
    WriteFile(path, std::string(100000, 'x'));
    EXPECT_EQ(Fetch(Server().Url("/r/file?body=short"), path), 1);
    EXPECT_EQ(ReadFile(path), "short");
}

TEST_P(FileFetch, StaleStateBesideTheTargetIsRemovedAndForeignFilesStay) {
    // What is left of a state file the library wrote (cut short), and a file
    // of the same kind of name that is someone else's.
    const std::string ours = dir_.Path("ours.bin"), theirs = dir_.Path("theirs.bin");
    WriteFile(ours, std::string(5000, 'x'));
    WriteFile(ours + ".dravok", "DRAVOK-STATE 1\nurl http://127.0.0.1/\ntotal 5000\n");
    WriteFile(theirs + ".dravok", "notes about theirs.bin\n");
    EXPECT_EQ(Fetch(Server().Url("/r/file?body=fresh"), ours), 1);
    EXPECT_EQ(Fetch(Server().Url("/r/file?body=fresh"), theirs), 1);
    EXPECT_EQ(ReadFile(ours), "fresh");
    EXPECT_FALSE(ReadFile(ours + ".dravok")) << "a state must not vouch for a replaced file";
    EXPECT_EQ(ReadFile(theirs), "fresh");
    EXPECT_EQ(ReadFile(theirs + ".dravok"), "notes about theirs.bin\n");
}

TEST_P(FileFetch, ErrorPageLandsInFileWithResultOne) {
    const std::string path = dir_.Path("404.html");
    EXPECT_EQ(Fetch(Server().Url("/r/missing?status=404&body=not%20here"), path), 1);
    EXPECT_EQ(ReadFile(path), "not here");
    EXPECT_EQ(trace_.Lines(), std::vector<std::string>{});
}

TEST_P(FileFetch, MissingFolderIsNotStartedAndSaysWhy) {
    const std::string path = dir_.Path("no/such/folder/file.bin");
    const std::string id = std::string("missing-folder-") + GetParam().name;
    EXPECT_EQ(Fetch(Server().Url("/r/file?body=x&id=" + id), path), 0);
    const std::vector<std::string> lines = trace_.Lines();
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind(std::string(kCreateFileFailed) + path + ",", 0), 0u) << lines[0];
    EXPECT_EQ(Server().Log(id).size(), 0u) << "no request may go out without a file";
}

TEST_P(FileFetch, FailedTransferReturnsOneAndKeepsWhatArrived) {
    const std::string path = dir_.Path("cut.bin");
    // The server states 50000 bytes and closes after 20000.
    EXPECT_EQ(Fetch(Server().Url("/r/file?size=50000&chunk=10000&after=20000&then=close"), path),
              1);
    std::optional<std::string> got = ReadFile(path);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 20000u);
    EXPECT_EQ(PatternMismatch(0, *got), std::string::npos);
    EXPECT_EQ(trace_.Count(kPerformFailedPrefix), 1u);
}

TEST_P(FileFetch, RefusedConnectionIsTracedWithResultOne) {
    const std::string path = dir_.Path("refused.bin");
    EXPECT_EQ(Fetch(RefusedUrl(), path), 1);
    EXPECT_EQ(ReadFile(path), "") << "the file is created before the transfer";
    EXPECT_EQ(trace_.Count(kPerformFailedPrefix), 1u);
}

TEST_P(FileFetch, RedirectIsFollowed) {
    const std::string path = dir_.Path("moved.bin");
    EXPECT_EQ(Fetch(Server().Url("/r/moved?redirect=2&body=arrived"), path), 1);
    EXPECT_EQ(ReadFile(path), "arrived");
}

TEST_P(FileFetch, NonAsciiUrlGoesOutAsUtf8) {
    const std::string id = std::string("utf8-") + GetParam().name;
    const std::string path = dir_.Path("utf8.bin");
    // "/r/中文" written in UTF-8 (the C locale's narrow set; the source of the
    // code-page text and of the UTF-16 the variants get).
    EXPECT_EQ(Fetch(Server().Url("/r/\xE4\xB8\xAD\xE6\x96\x87?body=ok&id=" + id), path), 1);
    nlohmann::json request = OnlyRequest(Server(), id);
    EXPECT_EQ(request.value("path", ""), "/r/\xE4\xB8\xAD\xE6\x96\x87");
    EXPECT_EQ(ReadFile(path), "ok");
}

TEST_P(FileFetch, NonAsciiPathNamesTheSameFileInBothVariants) {
    // In the C locale file names are UTF-8 bytes, for narrow and wide paths
    // alike; on Windows both name the same UTF-16 file.
    const std::string path = dir_.Path("\xE4\xB8\xAD\xE6\x96\x87.bin");
    EXPECT_EQ(Fetch(Server().Url("/r/file?body=named"), path), 1);
    EXPECT_EQ(ReadFile(Narrow(path)), "named");
}

TEST_P(FileFetch, BeforeInitNothingIsCreated) {
    CURL_Free();
    trace_.Clear();
    const std::string path = dir_.Path("never.bin");
    EXPECT_EQ(Fetch(Server().Url("/r/file?body=x"), path), 0);
    EXPECT_EQ(trace_.Lines(), std::vector<std::string>{kNotLoaded});
    struct stat st;
    EXPECT_NE(::stat(path.c_str(), &st), 0);
}

INSTANTIATE_TEST_SUITE_P(Both, FileFetch, testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

using FileFetchNarrow = LibraryTest;

TEST_F(FileFetchNarrow, UrlInTheNarrowCharsetGoesOutAsUtf8) {
    DRAVOK_USE_GBK_LOCALE(gbk);
    TempDir dir;
    // "/r/中文" in GBK.
    EXPECT_EQ(CURL_GetWebFile(Server().Url("/r/\xD6\xD0\xCE\xC4?body=ok&id=gbk-url").c_str(),
                              dir.Path("gbk.bin").c_str()),
              1);
    EXPECT_EQ(OnlyRequest(Server(), "gbk-url").value("path", ""), "/r/\xE4\xB8\xAD\xE6\x96\x87");
}

TEST_F(FileFetchNarrow, NullArgumentsDoNotCrash) {
    TempDir dir;
    EXPECT_EQ(CURL_GetWebFile(Server().Url("/r/file?body=x&id=null-path").c_str(), nullptr), 0);
    EXPECT_EQ(CURL_GetWebFileW(Utf16(Server().Url("/r/file?body=x&id=null-path")).c_str(), nullptr),
              0);
    EXPECT_EQ(trace_.Count(kCreateFileFailed), 2u);
    EXPECT_EQ(Server().Log("null-path").size(), 0u);
    // Without an address the target is not touched: neither emptied nor made.
    trace_.Clear();
    const std::string kept = dir.Path("kept.bin");
    WriteFile(kept, "earlier content");
    const std::string absent = dir.Path("absent.bin");
    for (const std::string& path : {kept, absent}) {
        EXPECT_EQ(CURL_GetWebFile(nullptr, path.c_str()), 0);
        EXPECT_EQ(CURL_GetWebFileW(nullptr, Utf16(path).c_str()), 0);
    }
    EXPECT_EQ(ReadFile(kept), "earlier content");
    EXPECT_EQ(ReadFile(absent), std::nullopt);
    EXPECT_EQ(trace_.Lines(), std::vector<std::string>(4, kNoUrl));
}

using FileFetchWide = LibraryTest;

TEST_F(FileFetchWide, PathWithACharacterTheCharsetLacks) {
    DRAVOK_USE_GBK_LOCALE(gbk);
    TempDir dir;
    // U+1F600 has no GBK bytes: on Linux no file may stand in for it (no
    // "a?b.bin"); Windows takes the UTF-16 path as it is.
    const std::string id = "wide-emoji";
    // "a", U+1F600 in UTF-8, "b.bin".
    const std::string name = std::string("a\xF0\x9F\x98\x80") + "b.bin";
    const std::string path = dir.Path(name);
    const int result = CURL_GetWebFileW(Utf16(Server().Url("/r/file?body=emoji&id=" + id)).c_str(),
                                        Utf16(path).c_str());
#ifdef _WIN32
    // Wine keeps Windows names as Unix names in its locale's character set,
    // which under GBK cannot hold this one either: then nothing is made.
    if (RunningUnderWine() && result == 0) {
        EXPECT_EQ(Names(dir.Dir()), std::vector<std::string>{});
    } else {
        EXPECT_EQ(result, 1);
        EXPECT_EQ(Names(dir.Dir()), std::vector<std::string>{name});
    }
#else
    EXPECT_EQ(result, 0) << "as for a file that cannot be created";
    EXPECT_EQ(Names(dir.Dir()), std::vector<std::string>{});
    // The system's reason: a character the multibyte set lacks.
    ASSERT_EQ(trace_.Lines().size(), 1u);
    EXPECT_EQ(trace_.Lines()[0].rfind("创建文件失败," + path + ",错误信息：", 0), 0u);
    EXPECT_EQ(Server().Log(id).size(), 0u);
#endif
}

// ---- A full disk ----------------------------------------------------------
#ifndef _WIN32

TEST_P(FileFetch, FullDiskEndsTheTransferAsFailed) {
    const std::string url = Server().Url("/r/big?size=1048576&chunk=16384");
    const std::string dir = dir_.Dir();
    const auto fetch = GetParam().fetch;
    const std::string path = dir + "/full.bin";
    ChildRun run = RunOnSmallDisk(
        dir, path, [&](std::ostream& out) { out << "result=" << fetch(url, path) << "\n"; });
    ASSERT_TRUE(WIFEXITED(run.status)) << "the child crashed: " << run.report;
    const std::string& r = run.report;
    SCOPED_TRACE(r);
    EXPECT_NE(r.find("result=1\n"), std::string::npos);
    EXPECT_NE(r.find("pattern=1\n"), std::string::npos)
        << "what was written must be the body's start";
    EXPECT_EQ(r.find("size=1048576\n"), std::string::npos);
    EXPECT_NE(r.find("trace=写入文件失败，错误信息："), std::string::npos);
    EXPECT_NE(r.find(std::string("trace=") + kPerformFailedPrefix), std::string::npos);
}
#endif

}  // namespace
}  // namespace dravok::test

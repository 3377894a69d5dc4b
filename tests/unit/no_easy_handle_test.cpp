// What each one-shot request does when libcurl gives it no easy handle: the
// stand-in library binds fine but never makes one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dravok.h"
#include "frame/binding.h"
#include "test_util.h"
#include "trace_capture.h"
#include "wide_text.h"

namespace {

using dravok::test::TraceCapture;
using Lines = std::vector<std::string>;

struct NoHandleCase {
    const char* name;
    std::function<bool(const std::string& path)> call;  // true when the result is the failure one
    Lines trace;
    bool fileExists;
};

bool ExistsEmpty(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && st.st_size == 0;
}

TEST(NoEasyHandle, EveryRequestFailsQuietly) {
    const char* fakes = std::getenv("DRAVOK_TEST_FAKES");
    const std::string library = std::string(fakes != nullptr ? fakes : DRAVOK_TEST_FAKES_DEFAULT) +
                                "/globalinit-fails/" + DRAVOK_FAKE_CURL_FILE;
    dravok::curl::SetLibraryFileNameForTesting(library.c_str());
    ASSERT_EQ(CURL_Init(), 0);  // the stand-in refuses its first global initialisation
    ASSERT_EQ(CURL_Init(), 1);

    const char* url = "http://127.0.0.1:1/";
    const dravok::test::WString wideUrl = dravok::test::W(u"http://127.0.0.1:1/");
    const std::vector<NoHandleCase> cases = {
        {"GetWebFile",
         [&](const std::string& p) { return CURL_GetWebFile(url, p.c_str()) == 0; },
         {},
         false},
        {"GetWebFileW",
         [&](const std::string& p) {
             const dravok::test::WString wide(p.begin(), p.end());  // ASCII path
             return CURL_GetWebFileW(wideUrl.c_str(), wide.c_str()) == 0;
         },
         {},
         true},
        {"GetFileSize",
         [&](const std::string&) { return CURL_GetFileSize(url) == 0; },
         {"进入获取文件大小", "退出获取文件大小,获取的文件大小为：0.000000"},
         false},
        {"GetWebHeadInfo",
         [&](const std::string&) {
             int length = 7;
             return CURL_GetWebHeadInfo(url, &length) == nullptr && length == 0;
         },
         {"进入获取头信息"},
         false},
        {"Post",
         [&](const std::string&) {
             int length = 7;
             return CURL_Post(url, nullptr, &length) == nullptr && length == 7;
         },
         {},
         false},
        {"PostData",
         [&](const std::string&) {
             int length = 7;
             return CURL_PostData(url, "{}", &length) == nullptr && length == 7;
         },
         {},
         false},
        {"PostDataWithHeader",
         [&](const std::string&) {
             int length = 7;
             return CURL_PostDataWithHeader(url, "X-A: b", "{}", &length) == nullptr && length == 7;
         },
         {},
         false},
    };
    dravok::test::TempDir temp;
    const std::string& dir = temp.Dir();
    for (const NoHandleCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        TraceCapture trace;
        EXPECT_TRUE(c.call(path));
        EXPECT_EQ(trace.Lines(), c.trace);
        EXPECT_EQ(ExistsEmpty(path), c.fileExists);
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    CURL_Free();
    dravok::curl::SetLibraryFileNameForTesting(nullptr);
}

}  // namespace

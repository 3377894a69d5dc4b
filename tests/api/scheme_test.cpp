// The library speaks HTTP and HTTPS only: every export that takes a URL
// refuses another scheme as libcurl reports it (unsupported protocol), and
// a redirect to another scheme as well. A file:// URL names a real local
// file, whose bytes must never come back.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "download_common.h"
#include "request_support.h"

namespace dravok::test {
namespace {

constexpr char kSecret[] = "local secret";
constexpr char kUnsupported[] = "Unsupported protocol";

// A file URL for a local path, on Linux and under wine alike.
std::string FileUrl(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return "file://" + std::string(path.front() == '/' ? "" : "/") + path;
}

std::string Size(const std::string& path) {
    const auto bytes = ReadFile(path);
    return bytes ? std::to_string(bytes->size()) : "none";
}

// A body request's outcome: "null" or the body, and the length it wrote.
std::string Body(char* buffer, int length) {
    std::string out = buffer != nullptr ? std::string(buffer, static_cast<std::size_t>(length))
                                        : std::string("null");
    CURL_FreeBuffer(buffer);
    return out + " length=" + std::to_string(length);
}

// One export called with a URL; path: a target it may write. Gives what a
// host observes.
struct SchemeCase {
    const char* name;
    std::function<std::string(const std::string& url, const std::string& path)> call;
    const char* observed;
};

const SchemeCase kSchemeCases[] = {
    {"CURL_GetWebContent",
     [](const std::string& url, const std::string&) {
         int length = 7;
         char* body = CURL_GetWebContent(url.c_str(), &length);
         return Body(body, length);
     },
     "null length=0"},
    {"CURL_GetWebFile",
     [](const std::string& url, const std::string& path) {
         const int rc = CURL_GetWebFile(url.c_str(), path.c_str());
         return std::to_string(rc) + " size=" + Size(path);
     },
     "1 size=0"},
    {"CURL_GetWebFileW",
     [](const std::string& url, const std::string& path) {
         const int rc = CURL_GetWebFileW(Utf16(url).c_str(), Utf16(path).c_str());
         return std::to_string(rc) + " size=" + Size(path);
     },
     "1 size=0"},
    {"CURL_GetFileSize",
     [](const std::string& url, const std::string&) {
         return std::string(CURL_GetFileSize(url.c_str()) <= 0 ? "no size" : "a size");
     },
     "no size"},
    {"CURL_GetWebHeadInfo",
     [](const std::string& url, const std::string&) {
         int length = 7;
         char* headers = CURL_GetWebHeadInfo(url.c_str(), &length);
         return Body(headers, length);
     },
     "null length=0"},
    {"CURL_Post",
     [](const std::string& url, const std::string&) {
         CURLPostForm* form = CURL_CreatePostForm();
         CURL_AddPostForm(form, "field", "value");
         int length = 7;
         char* body = CURL_Post(url.c_str(), form, &length);
         CURL_FreeForm(form);
         return Body(body, length);
     },
     "null length=7"},
    {"CURL_PostData",
     [](const std::string& url, const std::string&) {
         int length = 7;
         char* body = CURL_PostData(url.c_str(), "{}", &length);
         return Body(body, length);
     },
     "null length=0"},
    {"CURL_PostDataWithHeader",
     [](const std::string& url, const std::string&) {
         int length = 7;
         char* body = CURL_PostDataWithHeader(url.c_str(), "X-A: b", "{}", &length);
         return Body(body, length);
     },
     "null length=0"},
    {"CURLDownload_Download",
     [](const std::string& url, const std::string& path) {
         TaskPtr task = MakeTask(url, path);
         const int rc = CURLDownload_Download(task.get());
         return std::to_string(rc) + " size=" + Size(path);
     },
     "1 size=none"},
    {"CURLDownload_StartDownloadMTR",
     [](const std::string& url, const std::string& path) {
         TaskPtr task = MakeTask(url, path, 5);
         const int rc = CURLDownload_StartDownloadMTR(task.get());
         if (!WaitFor([&] { return InfoOf(task.get()).status != 0; })) return std::string("hung");
         return std::to_string(rc) + " status=" + std::to_string(InfoOf(task.get()).status) +
                " size=" + Size(path);
     },
     "1 status=2 size=none"},
};

void PrintTo(const SchemeCase& c, std::ostream* os) {
    *os << c.name;
}

class OtherSchemes : public LibraryTest, public testing::WithParamInterface<SchemeCase> {};

// A file:// URL naming a readable local file.
TEST_P(OtherSchemes, FileUrlIsRefused) {
    const SchemeCase& c = GetParam();
    TempDir dir;
    const std::string local = dir.Path("local.txt");
    WriteFile(local, kSecret);
    EXPECT_EQ(c.call(FileUrl(local), dir.Path("target")), c.observed);
    EXPECT_TRUE(trace_.Contains(kUnsupported)) << testing::PrintToString(trace_.Lines());
    EXPECT_EQ(ReadFile(local), std::optional<std::string>(kSecret));
}

// An HTTP answer that redirects to ftp:// (which libcurl follows by
// default): the redirect is refused, nothing is sent there.
TEST_P(OtherSchemes, RedirectToFtpIsRefused) {
    const SchemeCase& c = GetParam();
    TempDir dir;
    const std::string ftp = "ftp://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/x";
    const std::string url = Server().Url("/r/away?redirect=1&id=ftp&loc=" + UrlEncode(ftp));
    EXPECT_EQ(c.call(url, dir.Path("target")), c.observed);
    EXPECT_TRUE(trace_.Contains(kUnsupported)) << testing::PrintToString(trace_.Lines());
    EXPECT_GE(Server().Log("ftp").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(EveryUrlExport, OtherSchemes, testing::ValuesIn(kSchemeCases),
                         [](const testing::TestParamInfo<SchemeCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace dravok::test

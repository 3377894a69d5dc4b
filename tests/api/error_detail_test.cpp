// libcurl's own account of a failure, traced right after the failure line of
// every kind of request: here a server whose certificate is self-signed, which
// libcurl's text for the code calls only "not OK".
#include "progress_record.h"
#include "request_support.h"

namespace dravok::test {
namespace {

struct Request {
    const char* name;
    const char* failurePrefix;  // the failure line the detail follows
    void (*call)(const std::string& url, const std::string& dir);
};

void Download(const std::string& url, const std::string& dir, bool segmented) {
    const std::string path = dir + "/task.bin";
    // Two ranges asked for; the probe fails before any is made.
    CURLDownloadParams params{url.c_str(), path.c_str(), segmented ? 2 : 1};
    ProgressRecord& record = ProgressRecord::Shared();
    const std::size_t mark = record.Mark();
    CURLDownload* task = CURLDownload_Create(&params, &ProgressRecord::Callback);
    ASSERT_NE(task, nullptr);
    if (segmented) {
        ASSERT_EQ(CURLDownload_StartDownloadMTR(task), 1);
        // A close would stop the probe: the run ends on its own first.
        EXPECT_TRUE(record.WaitForOutcome(task, mark));
    } else {
        CURLDownload_Download(task);
    }
    CURLDownload_Close(task);
}

const Request kRequests[] = {
    {"page fetch", kPerformFailedPrefix,
     [](const std::string& url, const std::string&) {
         int length = 0;
         CURL_FreeBuffer(CURL_GetWebContent(url.c_str(), &length));
     }},
    {"file fetch", kPerformFailedPrefix,
     [](const std::string& url, const std::string& dir) {
         CURL_GetWebFile(url.c_str(), (dir + "/fetch.bin").c_str());
     }},
    {"size query", "获取文件大小中curl_easy_perform失败，错误信息：",
     [](const std::string& url, const std::string&) { CURL_GetFileSize(url.c_str()); }},
    {"header query", "获取头信息中curl_easy_perform失败，错误信息：",
     [](const std::string& url, const std::string&) {
         int length = 0;
         CURL_FreeBuffer(CURL_GetWebHeadInfo(url.c_str(), &length));
     }},
    {"form post", kPerformFailedPrefix,
     [](const std::string& url, const std::string&) {
         int length = 0;
         CURL_FreeBuffer(CURL_Post(url.c_str(), nullptr, &length));
     }},
    {"body post", kPerformFailedPrefix,
     [](const std::string& url, const std::string&) {
         int length = 0;
         CURL_FreeBuffer(CURL_PostData(url.c_str(), "{}", &length));
     }},
    {"download's probe", "获取重定向地址中 curl_easy_perform失败，错误码：",
     [](const std::string& url, const std::string& dir) { Download(url, dir, false); }},
    {"segmented download's probe", "获取重定向地址中 curl_easy_perform失败，错误码：",
     [](const std::string& url, const std::string& dir) { Download(url, dir, true); }},
};

class ErrorDetailLine : public LibraryTest {};

TEST_F(ErrorDetailLine, FollowsTheFailureLineOfEveryRequest) {
    if (RunningUnderWine()) {
        // Windows' Schannel checks the server's certificate by itself; wine's
        // does not, so there the transfer goes through.
        GTEST_SKIP() << "wine's Schannel does not check server certificates";
    }
    for (const Request& request : kRequests) {
        SCOPED_TRACE(request.name);
        trace_.Clear();
        TempDir dir;
        request.call(TestServer::SharedTls().Url("/r/tls?size=10"), dir.Dir());
        const std::vector<std::string> lines = trace_.Lines();
        std::size_t failure = 0;
        while (failure < lines.size() && lines[failure].rfind(request.failurePrefix, 0) != 0) {
            ++failure;
        }
        ASSERT_LT(failure + 1, lines.size()) << testing::PrintToString(lines);
        EXPECT_EQ(lines[failure + 1].rfind(std::string(kErrorDetailPrefix), 0), 0u)
            << lines[failure + 1];
        EXPECT_NE(lines[failure + 1].find("self-signed certificate"), std::string::npos)
            << lines[failure + 1];
    }
}

}  // namespace
}  // namespace dravok::test

// The binding's state machine. Each case runs in a child process, so that
// a stand-in libcurl or a failed load never meets the real one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include "dravok.h"
#include "frame/binding.h"
#include "platform/platform.h"
#include "trace_capture.h"
#include "transfer/options.h"

namespace {

// The table's slots carry libcurl's own signatures: a call with the wrong
// arguments does not compile.
using dravok::curl::Entries;
static_assert(std::is_invocable_r_v<CURLcode, decltype(Entries::easyPerform), CURL*>);
static_assert(!std::is_invocable_v<decltype(Entries::easyPerform), int>);
static_assert(!std::is_invocable_v<decltype(Entries::easyPerform)>);
static_assert(std::is_invocable_r_v<const char*, decltype(Entries::easyStrerror), CURLcode>);
static_assert(!std::is_invocable_v<decltype(Entries::easyStrerror), const char*>);
static_assert(!std::is_invocable_v<decltype(Entries::slistAppend), curl_slist*, int>);
static_assert(
    std::is_invocable_r_v<CURLcode, decltype(Entries::easySetopt), CURL*, CURLoption, long>);
static_assert(!std::is_invocable_v<decltype(Entries::easySetopt), CURL*, int, long>);

using dravok::test::TraceCapture;
using Lines = std::vector<std::string>;

std::string FakePath(const char* variant) {
    const char* dir = std::getenv("DRAVOK_TEST_FAKES");
    return std::string(dir != nullptr ? dir : DRAVOK_TEST_FAKES_DEFAULT) + "/" + variant + "/" +
           DRAVOK_FAKE_CURL_FILE;
}

// Ends the child with 0 when the check holds, 1 with a message when not.
#define CHILD_EXPECT(cond)                                                   \
    do {                                                                     \
        if (!(cond)) {                                                       \
            std::fprintf(stderr, "failed: %s (line %d)\n", #cond, __LINE__); \
            std::_Exit(1);                                                   \
        }                                                                    \
    } while (0)

TEST(BindingDeathTest, LibraryNotFound) {
    EXPECT_EXIT(
        {
            dravok::curl::SetLibraryFileNameForTesting("libdravok-no-such-curl.so.4");
            TraceCapture trace;
            CHILD_EXPECT(CURL_Init() == 0);
            CHILD_EXPECT(trace.Lines() == Lines{"加载libcurl.dll失败！"});
            CHILD_EXPECT(dravok::curl::Binding().library == nullptr);
            trace.Clear();
            CHILD_EXPECT(dravok::curl::CheckCurlBinding() == 0);
            CHILD_EXPECT(trace.Lines() == Lines{"未初始化CURL DLL"});
            trace.Clear();
            CURL_Free();
            CHILD_EXPECT(trace.Lines().empty());
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(BindingDeathTest, MissingEntryPointUnloadsEverything) {
    EXPECT_EXIT(
        {
            std::string path = FakePath("missing-reset");
            dravok::curl::SetLibraryFileNameForTesting(path.c_str());
            TraceCapture trace;
            CHILD_EXPECT(CURL_Init() == 0);
            // Which name is missing, then the release.
            CHILD_EXPECT(trace.Lines() ==
                         (Lines{"libcurl中缺少函数：curl_easy_reset", "反初始化CURL成功"}));
            const auto& b = dravok::curl::Binding();
            CHILD_EXPECT(b.library == nullptr && b.globalInit == 0);
            int slots = 0;
            dravok::curl::VisitEntries(b.entries, [&slots](const auto& slot, const char*) {
                CHILD_EXPECT(slot == nullptr);
                return ++slots > 0;
            });
            CHILD_EXPECT(slots == dravok::curl::kEntryCount);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(BindingDeathTest, GlobalInitFailsOnceThenSucceeds) {
    EXPECT_EXIT(
        {
            std::string path = FakePath("globalinit-fails");
            dravok::curl::SetLibraryFileNameForTesting(path.c_str());
            TraceCapture trace;
            CHILD_EXPECT(CURL_Init() == 0);
            // A libcurl without a share handle is no reason to fail: the
            // first name missing is traced, and connections are not shared.
            CHILD_EXPECT(trace.Lines() ==
                         (Lines{"libcurl中缺少可选函数：curl_share_init，下载不共享连接",
                                "调用curl_global_init失败！"}));
            // Bound but not initialised: the library stays loaded.
            CHILD_EXPECT(dravok::curl::Binding().library != nullptr);
            trace.Clear();
            CHILD_EXPECT(dravok::curl::CheckCurlBinding() == 0);
            CHILD_EXPECT(trace.Lines() == Lines{"未调用curl_global_init"});
            trace.Clear();
            // The retry only repeats the global initialisation, silently.
            CHILD_EXPECT(CURL_Init() == 1);
            CHILD_EXPECT(trace.Lines().empty());
            CHILD_EXPECT(dravok::curl::Binding().share == nullptr);
            CHILD_EXPECT(dravok::curl::Binding().optional.shareSetopt == nullptr);
            CHILD_EXPECT(dravok::curl::CheckCurlBinding() == 1);
            CHILD_EXPECT(trace.Lines().empty());
            CURL_Free();
            CHILD_EXPECT(trace.Lines() == Lines{"反初始化CURL成功"});
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// A libcurl older than 7.85 answers the named protocol options as unknown:
// every kind of request then gets HTTP and HTTPS through the bit masks.
TEST(BindingDeathTest, OlderLibcurlGetsTheProtocolMasks) {
    EXPECT_EXIT(
        {
            std::string path = FakePath("before-protocol-names");
            dravok::curl::SetLibraryFileNameForTesting(path.c_str());
            CHILD_EXPECT(CURL_Init() == 0);  // the stand-in refuses its first initialisation
            CHILD_EXPECT(CURL_Init() == 1);
            using Take = void (*)(long*, long*, int*);
            auto take = reinterpret_cast<Take>(dravok::platform::FindSymbol(
                dravok::curl::Binding().library, "fake_curl_take_protocols"));
            CHILD_EXPECT(take != nullptr);
            using dravok::RequestKind;
            for (RequestKind kind :
                 {RequestKind::kPage, RequestKind::kFile, RequestKind::kHeaderQuery,
                  RequestKind::kPost, RequestKind::kProbe, RequestKind::kSegment,
                  RequestKind::kSingleStream}) {
                int handle = 0;  // the stand-in never looks at its handles
                dravok::SetTransport(reinterpret_cast<CURL*>(&handle), kind);
                long mask = 0;
                long redirMask = 0;
                int refused = 0;
                take(&mask, &redirMask, &refused);
                CHILD_EXPECT(mask == (CURLPROTO_HTTP | CURLPROTO_HTTPS));
                CHILD_EXPECT(redirMask == (CURLPROTO_HTTP | CURLPROTO_HTTPS));
                CHILD_EXPECT(refused == 2);
            }
            CURL_Free();
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(BindingDeathTest, RealLibraryLifecycle) {
    EXPECT_EXIT(
        {
            TraceCapture trace;
            CURL_Free();  // before any init: nothing at all
            CHILD_EXPECT(trace.Lines().empty());
            CHILD_EXPECT(CURL_Init() == 1);
            CHILD_EXPECT(CURL_Init() == 1);  // second call: no trace, no re-init
            CHILD_EXPECT(trace.Lines() == Lines{"初始化CURL成功"});
            CHILD_EXPECT(dravok::curl::Ready());
            CHILD_EXPECT(dravok::curl::Binding().share != nullptr);  // the real libcurl shares
            CURL_Free();
            CURL_Free();
            CHILD_EXPECT(trace.Lines() == (Lines{"初始化CURL成功", "反初始化CURL成功"}));
            CHILD_EXPECT(!dravok::curl::Ready());
            // Init after Free loads the library again.
            CHILD_EXPECT(CURL_Init() == 1);
            CHILD_EXPECT(trace.Lines() ==
                         (Lines{"初始化CURL成功", "反初始化CURL成功", "初始化CURL成功"}));
            CURL_Free();
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace

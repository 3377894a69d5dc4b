// What the library does to a process by being there: the names it exports,
// and nothing of its own at load, unload or (by default) on standard error.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

struct CommandRun {
    int status;
    std::string output;
};

CommandRun RunCommand(const std::string& command) {
    CommandRun run{-1, {}};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    std::array<char, 4096> buffer;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        run.output.append(buffer.data(), n);
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string Host(const std::string& mode) {
    return std::string(DRAVOK_TRACE_HOST) + " " + DRAVOK_LIBRARY_FILE + " " + mode;
}

TEST(Exports, OnlyTheInterfaceNames) {
    CommandRun run =
        RunCommand(std::string("nm -D --defined-only --format=posix ") + DRAVOK_LIBRARY_FILE);
    ASSERT_EQ(run.status, 0) << run.output;
    std::set<std::string> names;
    std::istringstream lines(run.output);
    std::string name, type;
    while (lines >> name >> type) {
        std::string rest;
        std::getline(lines, rest);
        if (type != "A") names.insert(name);  // version nodes are not symbols
    }
    const std::set<std::string> expected = {
        "CURL_Init",
        "CURL_Free",
        "CURL_FreeBuffer",
        "CURL_SetTraceHandler",
        "CURL_GetWebContent",
        "CURL_GetFileSize",
        "CURL_GetWebHeadInfo",
        "CURL_GetWebFile",
        "CURL_GetWebFileW",
        "CURL_CreatePostForm",
        "CURL_AddPostForm",
        "CURL_AddPostFile",
        "CURL_FreeForm",
        "CURL_Post",
        "CURL_PostData",
        "CURL_PostDataWithHeader",
        "CURLDownload_Create",
        "CURLDownload_CreateW",
        "CURLDownload_GetDownloadInfo",
        "CURLDownload_GetDownloadPercent",
        "CURLDownload_SetUseBreakpoint",
        "CURLDownload_SetKeepSegments",
        "CURLDownload_SetStrictResume",
        "CURLDownload_SetAdaptiveRanges",
        "CURLDownload_AddHeader",
        "CURLDownload_SetSpeedLimit",
        "CURLDownload_SetSink",
        "CURLDownload_SetTimeLimit",
        "CURLDownload_Pause",
        "CURLDownload_Stop",
        "CURLDownload_Close",
        "CURLDownload_Download",
        "CURLDownload_StartDownloadMTR",
        "CURL_GetLastOutcome",
        "CURLDownload_GetOutcome",
        "CURLDownload_GetStateInfo",
        "CURLDownload_GetRunInfo",
        "CURLDownload_GetProbeHeaders",
    };
    EXPECT_EQ(names, expected);
}

TEST(Module, LoadAndUnloadTouchNothing) {
    CommandRun run = RunCommand("env -u DRAVOK_TRACE " + Host("load") + " 2>&1");
    EXPECT_EQ(run.status, 0) << "libcurl was loaded without CURL_Init: " << run.output;
    EXPECT_EQ(run.output, "");
    run = RunCommand("DRAVOK_TRACE=stderr " + Host("load") + " 2>&1");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "") << "loading must trace nothing";
}

TEST(Module, TheThreadsOutcomeRecordOutlivesAnUnload) {
    // A fixed-size record with nothing to destroy: a thread that used the
    // library may unload it, load it again and end without a crash. Where
    // the loader really unloaded it, the new one starts with no call made;
    // where it kept it mapped, the record is the one it had.
    CommandRun run = RunCommand("env -u DRAVOK_TRACE " + Host("outcome") + " 2>&1");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("first=1 reason=2 text=the library is not initialised"),
              std::string::npos)
        << run.output;
    if (run.output.find("unloaded=1") != std::string::npos) {
        EXPECT_NE(run.output.find("second=0 reason=0"), std::string::npos) << run.output;
    } else {
        EXPECT_NE(run.output.find("second=1 reason=2"), std::string::npos) << run.output;
    }
}

TEST(Module, TraceGoesToStderrOnlyWhenAsked) {
    CommandRun quiet = RunCommand("env -u DRAVOK_TRACE " + Host("init") + " 2>&1");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.output, "");
    CommandRun loud = RunCommand("DRAVOK_TRACE=stderr " + Host("init") + " 2>&1");
    EXPECT_EQ(loud.status, 0);
    EXPECT_EQ(loud.output, "初始化CURL成功\n反初始化CURL成功\n");
}

}  // namespace

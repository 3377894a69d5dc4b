// dravok-get.exe run as a Windows user runs it, against the Linux-side test server: a
// segmented download, a query, an HTTP error, usage errors, retries that continue every range,
// and the checksum through BCrypt.
// Ctrl-C is not tested here (neither for a file nor for -o -): wine gives a program started
// without a console no way to receive one. Even with a console of the test's own
// (AllocConsole), wine 8.0's GenerateConsoleCtrlEvent fails for the tool's process group
// (CTRL_BREAK_EVENT, an invalid handle) and, for the whole console (CTRL_C_EVENT), returns
// success without the tool's handler ever running. The exit statuses stand in for it.
#include <winsock2.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "test_server.h"
#include "test_util.h"

namespace {

using dravok::test::PatternBody;
using dravok::test::PatternMismatch;
using dravok::test::ReadFile;
using dravok::test::TempDir;
using dravok::test::TestServer;

// dravok-get.exe sits beside the test program (the build's bin folder).
std::string ToolPath() {
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string path(self, n);
    return path.substr(0, path.find_last_of("\\/") + 1) + "dravok-get.exe";
}

struct ToolRun {
    DWORD exit = 999;
    std::string out, err;
};

HANDLE Inheritable(const std::string& path) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

ToolRun RunTool(const std::vector<std::string>& args) {
    TempDir io;
    std::string command = "\"" + ToolPath() + "\"";
    for (const auto& a : args) command += " \"" + a + "\"";
    HANDLE out = Inheritable(io.Path("out.txt"));
    HANDLE err = Inheritable(io.Path("err.txt"));
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    ToolRun run;
    if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                       &pi)) {
        if (WaitForSingleObject(pi.hProcess, 120000) != WAIT_OBJECT_0)
            TerminateProcess(pi.hProcess, 999);
        GetExitCodeProcess(pi.hProcess, &run.exit);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(out);
    CloseHandle(err);
    CloseHandle(in);
    run.out = ReadFile(io.Path("out.txt")).value_or("");
    run.err = ReadFile(io.Path("err.txt")).value_or("");
    return run;
}

struct WineCase {
    const char* name;
    std::vector<std::string> args;  // {DIR}: the case's folder
    DWORD exit;
    std::vector<std::string> says;  // on standard error (or standard output for --size)
    std::uint64_t fileSize;         // of {DIR}/x.bin afterwards; 0: none there
};

TEST(ToolUnderWine, DownloadsQueriesAndFailuresExitAsOnLinux) {
    TestServer& server = TestServer::Shared();
    const std::string url = server.Url("/r/x.bin?size=1048583&ranges=1");
    const WineCase cases[] = {
        {"five connections",
         {"-o", "{DIR}/x.bin", url},
         0,
         {"(up to 5 connections at a time)", "finished: "},
         1048583},
        {"size", {"--size", url}, 0, {"1048583"}, 0},
        {"HTTP error",
         {"-o", "{DIR}/x.bin", server.Url("/r/x.bin?status=404&size=10")},
         8,
         {"the server answered HTTP 404"},
         0},
        {"usage error", {"--jobs=7", url}, 2, {"-j takes a number from 1 to 5"}, 0},
        {"nothing listening",
         {"-o", "{DIR}/x.bin", "http://127.0.0.1:1/x.bin"},
         4,
         {"cannot connect to the server"},
         0},
        {"checksum mismatch",
         {"--checksum=sha256=" + std::string(64, 'a'), "-o", "{DIR}/x.bin", url},
         1,
         {"is not the expected file", "the file is kept"},
         1048583},
        // The ranges' record written and renamed over on Windows, and each try continuing
        // every range where the one before broke off (the ETag vouches for the kept ranges).
        {"retries after connections cut mid-range",
         {"--retry=40", "-o", "{DIR}/x.bin",
          server.Url("/r/x.bin?size=1048583&ranges=1&after=100000&then=close&h=ETag:%22v1%22")},
         0,
         {"; trying again in ", "ranges continued where they stopped", "tries)", "finished: "},
         1048583},
        // The null device: one stream whatever -j says, no record beside it.
        {"the null device, five ranges",
         {"-j", "5", "-o", "NUL", url},
         0,
         {"(one stream: not a regular file)", "finished: NUL"},
         0},
        {"several URLs, one failing",
         {"-d", "{DIR}", url, server.Url("/r/gone.bin?status=500&size=10")},
         8,
         {"[2/2] ", "total: 2 files: 1 finished, 1 failed"},
         1048583},
    };
    // Waits between tries of a hundredth of a second and more, not whole seconds.
    SetEnvironmentVariableA("DRAVOK_GET_BACKOFF_SCALE", "0.01");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<std::string> args;
        for (std::string a : c.args) {
            auto at = a.find("{DIR}");
            if (at != std::string::npos) a.replace(at, 5, dir.Dir());
            args.push_back(a);
        }
        ToolRun r = RunTool(args);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        for (const auto& w : c.says)
            EXPECT_NE((r.err + r.out).find(w), std::string::npos) << r.err << r.out;
        auto file = ReadFile(dir.Path("x.bin"));
        if (c.fileSize == 0) {
            EXPECT_FALSE(file.has_value() && !file->empty());
        } else {
            ASSERT_TRUE(file.has_value());
            ASSERT_EQ(file->size(), c.fileSize);
            EXPECT_EQ(PatternMismatch(0, *file), std::string::npos);
        }
    }
}

TEST(ToolUnderWine, AMatchingChecksumPasses) {
    // SHA-256 of the first 3000 pattern bytes, as OpenSSL computes it on Linux.
    const std::string kSum = "ef733a81cca23cf69b1bb50c3c3078664dd7d97f9efab2eb881d6e524af0334d";
    TempDir dir;
    ToolRun r = RunTool({"--checksum", "sha256=" + kSum, "-o", dir.Path("x.bin"),
                         TestServer::Shared().Url("/r/x.bin?size=3000&ranges=1")});
    EXPECT_EQ(r.exit, 0u) << r.err;
    EXPECT_NE(r.err.find("SHA-256 matches --checksum"), std::string::npos) << r.err;
}

TEST(ToolUnderWine, HeaderLinesGoWithTheRequestsAndTheVersionsShowTheLibcurlLoaded) {
    TestServer& server = TestServer::Shared();
    TempDir dir;
    ToolRun r = RunTool({"-H", "X-Wine: yes", "--limit-rate=1M", "-o", dir.Path("x.bin"),
                         server.Url("/r/x.bin?size=3000&ranges=1&id=wine-h")});
    EXPECT_EQ(r.exit, 0u) << r.err;
    const auto log = server.Log("wine-h");
    ASSERT_FALSE(log.empty());
    for (const auto& e : log) {
        int found = 0;
        for (const auto& h : e.at("headers")) found += h.at(0) == "X-Wine" && h.at(1) == "yes";
        EXPECT_EQ(found, 1);
    }
    ToolRun version = RunTool({"--version"});
    EXPECT_EQ(version.exit, 0u);
    const std::size_t curl = version.out.find("\nlibcurl ");
    ASSERT_NE(curl, std::string::npos) << version.out;
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(version.out[curl + 9]))) << version.out;
}

TEST(ToolUnderWine, StandardOutputGetsTheBytesAsTheyAre) {
    // The pattern holds every byte value, line feeds included: no text-mode translation.
    ToolRun r = RunTool({"-o", "-", TestServer::Shared().Url("/r/x.bin?size=3000&ranges=1")});
    EXPECT_EQ(r.exit, 0u) << r.err;
    EXPECT_EQ(r.out, PatternBody(0, 3000));
}

}  // namespace

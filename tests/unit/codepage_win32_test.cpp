// Conversions through the system code page, and the trace's GBK texts, on
// Windows. The suite runs this program with the code page it expects in
// DRAVOK_EXPECT_ACP (1252 or 936), so that a wrong set-up fails loudly.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "dravok.h"
#include "frame/messages.h"
#include "frame/text.h"
#include "frame/trace.h"
#include "platform/platform.h"
#include "trace_capture.h"

namespace {

using dravok::AnsiToUtf8;

unsigned ExpectedCodePage() {
    const char* value = std::getenv("DRAVOK_EXPECT_ACP");
    return value != nullptr ? static_cast<unsigned>(std::atoi(value)) : 0;
}

TEST(SystemCodePage, IsTheOneTheSuiteSet) {
    ASSERT_NE(ExpectedCodePage(), 0u) << "set DRAVOK_EXPECT_ACP";
    EXPECT_EQ(GetACP(), ExpectedCodePage());
}

TEST(AnsiToUtf8, AsciiIsUnchanged) {
    EXPECT_EQ(AnsiToUtf8("plain ascii ~!@#"), "plain ascii ~!@#");
    EXPECT_EQ(AnsiToUtf8(""), "");
    EXPECT_EQ(AnsiToUtf8(nullptr), "");
}

TEST(AnsiToUtf8, BytesReadInTheSystemCodePage) {
    if (GetACP() == 936) {
        // Two characters held in GBK (four bytes) become their six UTF-8 bytes.
        EXPECT_EQ(AnsiToUtf8("\xD6\xD0\xCE\xC4"), "\xE4\xB8\xAD\xE6\x96\x87");
        EXPECT_EQ(dravok::platform::WideToNarrow(u"\u4E2D\u6587.txt"), "\xD6\xD0\xCE\xC4.txt");
    } else {
        ASSERT_EQ(GetACP(), 1252u);
        // The same four bytes are four Western characters there.
        EXPECT_EQ(AnsiToUtf8("\xD6\xD0\xCE\xC4"), "\xC3\x96\xC3\x90\xC3\x8E\xC3\x84");
        EXPECT_EQ(dravok::platform::WideToNarrow(u"\u00E9t\u00E9"), "\xE9t\xE9");
        // A character the code page lacks becomes its default character.
        EXPECT_EQ(dravok::platform::WideToNarrow(u"\u4E2D"), "?");
    }
}

// The stored texts leave in GBK whatever the system code page is.
TEST(Trace, StoredTextsAreGbk) {
    dravok::test::TraceCapture trace;
    dravok::TraceLine(dravok::msg::kInitOk);  // 初始化CURL成功
    dravok::TraceFormat(dravok::msg::kPerformFailed, "\xE4\xB8\xAD");
    auto lines = trace.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "\xB3\xF5\xCA\xBC\xBB\xAF"
              "CURL\xB3\xC9\xB9\xA6");
    // curl_easy_perform失败！错误信息：%s, with the value's bytes as given.
    EXPECT_EQ(lines[1],
              "curl_easy_perform\xCA\xA7\xB0\xDC\xA3\xA1\xB4\xED\xCE\xF3\xD0\xC5\xCF\xA2\xA3\xBA"
              "\xE4\xB8\xAD");
}

TEST(Trace, BuiltLinesKeepTheirBytes) {
    dravok::test::TraceCapture trace;
    dravok::TraceLine(std::string("\xE4\xB8\xAD body"));
    EXPECT_EQ(trace.Lines(), std::vector<std::string>{"\xE4\xB8\xAD body"});
}

}  // namespace

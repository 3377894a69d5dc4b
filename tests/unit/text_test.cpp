#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "frame/text.h"
#include "locale_scope.h"
#include "platform/platform.h"

namespace {

using dravok::AnsiToUtf8;
using dravok::WideToUtf8;

TEST(WideToUtf8, Cases) {
    EXPECT_EQ(WideToUtf8(u""), "");
    EXPECT_EQ(WideToUtf8(nullptr), "");
    EXPECT_EQ(WideToUtf8(u"plain ascii"), "plain ascii");
    EXPECT_EQ(WideToUtf8(u"\u4E2D\u6587"), "\xE4\xB8\xAD\xE6\x96\x87");
    // U+1F600 as a surrogate pair gives its four-byte form.
    EXPECT_EQ(WideToUtf8(u"a\xD83D\xDE00z"), "a\xF0\x9F\x98\x80z");
    // An unpaired surrogate is replaced, not dropped or passed through.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    EXPECT_EQ(WideToUtf8(lone),
              "a\xEF\xBF\xBD"
              "b");
}

#ifndef _WIN32
// A POSIX process takes its narrow character set from its locale; Windows
// has the system code page instead (codepage_win32_test.cpp).
TEST(AnsiToUtf8, CLocaleCountsAsUtf8) {
    dravok::test::LocaleScope scope("C");
    EXPECT_EQ(AnsiToUtf8("plain ascii ~!@#"), "plain ascii ~!@#");
    EXPECT_EQ(AnsiToUtf8("\xE4\xB8\xAD"), "\xE4\xB8\xAD");
    EXPECT_EQ(AnsiToUtf8(""), "");
    EXPECT_EQ(AnsiToUtf8(nullptr), "");
    // Invalid bytes are replaced one by one; the rest of the text survives.
    EXPECT_EQ(AnsiToUtf8("a\xFF"
                         "b\xE4\xB8"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(AnsiToUtf8, GbkLocale) {
    dravok::test::LocaleScope scope("zh_CN.GBK");
    ASSERT_TRUE(scope.ok()) << "generate it with: localedef -i zh_CN -f GBK zh_CN.GBK";
    // Two characters held in GBK (four bytes) become their six UTF-8 bytes.
    EXPECT_EQ(AnsiToUtf8("\xD6\xD0\xCE\xC4"), "\xE4\xB8\xAD\xE6\x96\x87");
    EXPECT_EQ(AnsiToUtf8("abc"), "abc");
    // A lead byte without its trail byte is replaced, not fatal.
    EXPECT_EQ(AnsiToUtf8("x\xD6"), "x\xEF\xBF\xBD");
    // And back to file-system bytes for paths.
    EXPECT_EQ(dravok::platform::WideToNarrow(u"\u4E2D\u6587.txt"), "\xD6\xD0\xCE\xC4.txt");
}
#endif

}  // namespace

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "frame/trace.h"

namespace {

using dravok::Format;

TEST(Format, ConversionsOfTheTrace) {
    EXPECT_EQ(Format("a %s b", "x"), "a x b");
    EXPECT_EQ(Format("%s", static_cast<const char*>(nullptr)), "(null)");
    EXPECT_EQ(Format("%d|%d", -7, 2147483647), "-7|2147483647");
    EXPECT_EQ(Format("%lld", 3000000000LL), "3000000000");
    EXPECT_EQ(Format("%lld - %lld", -1LL, 9223372036854775807LL), "-1 - 9223372036854775807");
    EXPECT_EQ(Format("%lf", 1024.0), "1024.000000");
    EXPECT_EQ(Format("%lf", -1.0), "-1.000000");
    EXPECT_EQ(Format("100%% %q"), "100% %q");
    EXPECT_EQ(Format("trailing %"), "trailing %");
}

TEST(Format, HugeDoubleIsNotCut) {
    std::string text = Format("%lf", 1e300);
    EXPECT_EQ(text.size(), 301u + 7u);
    EXPECT_EQ(text.substr(text.size() - 7), ".000000");
}

TEST(Format, PointerIsUpperCaseHexPaddedToItsWidth) {
    auto* p = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0xABCDEF));
    std::string expected = sizeof(void*) == 8 ? "0000000000ABCDEF" : "00ABCDEF";
    EXPECT_EQ(Format("[%p]", p), "[" + expected + "]");
    EXPECT_EQ(Format("%p, %s ", p, "u"), expected + ", u ");
}

}  // namespace

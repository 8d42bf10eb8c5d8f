// Tests of StrUtil: replace-all and hexadecimal conversions.
#include "support/text/StrUtil.h"

#include <gtest/gtest.h>

TEST(StrUtil, ReplaceAllIsLeftToRightAndNonOverlapping) {
    struct Case {
        const char *text, *from, *to, *out;
    } cases[] = {
        {"aaa", "aa", "b", "ba"}, {"a.b.c", ".", "::", "a::b::c"}, {"", "x", "y", ""},
        {"abc", "", "y", "abc"},  {"abc", "abc", "", ""},          {"xabcx", "abcd", "q", "xabcx"},
    };
    for (const Case& c : cases) {
        StrBuf out("stale");
        StrUtil::ReplaceAll(out, c.text, c.from, c.to);
        EXPECT_STREQ(c.out, out.Text()) << c.text << " " << c.from;
        EXPECT_EQ(std::strlen(c.out), out.Length());
    }
    StrBuf same("a-b-c");
    StrUtil::ReplaceAll(same, same, "-", "--");
    EXPECT_STREQ("a--b--c", same.Text());
}

TEST(StrUtil, HexConversions) {
    const unsigned char bytes[] = {0x00, 0xAF, 0x10};
    StrBuf hex;
    StrUtil::BytesToHex(bytes, 2, hex);
    EXPECT_STREQ("00AF", hex.Text());
    StrPtr(reinterpret_cast<const char*>(bytes + 2), 1).ToHex(hex);
    EXPECT_STREQ("00AF10", hex.Text());

    unsigned char back[3] = {1, 1, 1};
    EXPECT_EQ(2u, StrUtil::HexToBytes("00af", back, 2));
    EXPECT_EQ(0x00, back[0]);
    EXPECT_EQ(0xAF, back[1]);
    EXPECT_EQ(1, back[2]);
    EXPECT_EQ(1u, StrUtil::HexToBytes("Ff1", back, 3)); // stops at the end of the text
    EXPECT_EQ(0xFF, back[0]);
}

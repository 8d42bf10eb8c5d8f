// Tests of StrUtil: message and variable expansion, replace-all and
// hexadecimal conversions.
#include "support/text/StrUtil.h"

#include "support/text/StrDict.h"

#include <gtest/gtest.h>

// Matching resumes after the bytes just replaced: in "aaa" the first "aa" becomes "b" and the lone
// "a" is copied, giving "ba". An empty search text matches nothing.
TEST(StrUtil, ReplaceAllIsLeftToRightAndNonOverlapping) {
    struct Case {
        const char *text, *from, *to, *out;
    } cases[] = {
        {"aaa", "aa", "b", "ba"}, {"a.b.c", ".", "::", "a::b::c"}, {"", "x", "y", ""},
        {"abc", "", "y", "abc"},  {"abc", "abc", "", ""},          {"xabcx", "abcd", "q", "xabcx"},
    };
    for (const Case& c : cases) {
        // The old content must disappear, since ReplaceAll sets its output and does not append.
        StrBuf out("stale");
        StrUtil::ReplaceAll(out, c.text, c.from, c.to);
        EXPECT_STREQ(c.out, out.Text()) << c.text << " " << c.from;
        EXPECT_EQ(std::strlen(c.out), out.Length());
    }
    StrBuf same("a-b-c");
    // Output and input are the same buffer, and the text grows from 5 to 7 bytes, so the source
    // must not be overwritten while it is still being read.
    StrUtil::ReplaceAll(same, same, "-", "--");
    EXPECT_STREQ("a--b--c", same.Text());
}

TEST(StrUtil, HexConversions) {
    const unsigned char bytes[] = {0x00, 0xAF, 0x10};
    StrBuf hex;
    StrUtil::BytesToHex(bytes, 2, hex);
    EXPECT_STREQ("00AF", hex.Text());
    // ToHex appends, so the third byte follows the "00AF" already there.
    StrPtr(reinterpret_cast<const char*>(bytes + 2), 1).ToHex(hex);
    EXPECT_STREQ("00AF10", hex.Text());

    unsigned char back[3] = {1, 1, 1};
    EXPECT_EQ(2u, StrUtil::HexToBytes("00af", back, 2));
    EXPECT_EQ(0x00, back[0]);
    EXPECT_EQ(0xAF, back[1]);
    // The limit was 2 bytes, so the third keeps its initial 1.
    EXPECT_EQ(1, back[2]);
    // Two digits make one byte; the odd "1" is dropped and the count returned is the bytes
    // written.
    EXPECT_EQ(1u, StrUtil::HexToBytes("Ff1", back, 3)); // stops at the end of the text
    EXPECT_EQ(0xFF, back[0]);
}

TEST(StrUtil, ExpandMessage) {
    StrBufDict values;
    values.SetVar("a", "1");
    values.SetVar("b", "2");
    values.SetVar("empty", "");
    values.SetVar("pct", "50%");
    // The temporary string ends with this statement, so the later lookup relies on the dictionary
    // holding its own copy of the name.
    values.SetVar(StrPtr(std::string(63, 'n').c_str()), "long");
    struct Case {
        const char *format, *out;
    } cases[] = {
        {"%a%%%%b%", "1%2"},
        {"%a%%%b%", "1%b%"}, // "%%" takes both bytes, leaving "b%" without an opening
        {"%'100%'% done", "100% done"},
        {"%'50% off", "%'50% off"}, // an unclosed literal is copied as it stands
        {"50%", "50%"},
        {"x %a", "x %a"},
        {"[x %a% y|none]", "x 1 y"},
        {"[x %missing% y|none]", "none"},
        {"[x %empty% y|none]", "none"},
        {"[x %missing% y]", ""},
        {"<[x %a% y|none]>", "<x 1 y>"},
        {"[x %a% y", "[x %a% y"}, // a section without its ']'
        {"%missing% vanishes", " vanishes"},
        {"%a% and %a%", "1 and 1"},
        {"%pct% is kept", "50% is kept"},
        {"[%a% %b%|none]", "1 %b%"}, // one placeholder per section
        {"%nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn%", "long"},
        {"Shelved change %a% [partially deleted, still contains %b% file(s).|deleted.]",
         "Shelved change 1 partially deleted, still contains 2 file(s)."},
        {"%fileCount% files branched[ (change %change%)].", " files branched."},
        {"", ""},
    };
    // In "%a%%%%b%", "%a%" gives 1, "%%" gives one percent sign and "%b%" gives 2. A section shows
    // its first part only if its placeholder has a non-empty value, otherwise the part after '|',
    // or nothing. Inserted values are not expanded again, which keeps the '%' of "50%".
    for (const Case& c : cases) {
        // Expansion appends, so the text already present must survive in front of the result.
        StrBuf out("> ");
        StrUtil::ExpandMessage(out, c.format, values);
        EXPECT_EQ(std::string("> ") + c.out, out.Text()) << c.format;
    }
}

// Unlike ExpandMessage, this keeps an unknown "%nosuch%" as written and drops a lone '%' at the
// end.
TEST(StrUtil, ExpandVariables) {
    StrBufDict values;
    values.SetVar("user", "ann");
    struct Case {
        const char *text, *out;
    } cases[] = {
        {"%user% is 100%", "ann is 100"}, {"%nosuch%", "%nosuch%"},   {"100%% sure", "100% sure"},
        {"no vars", "no vars"},           {"%user%%user%", "annann"}, {"", ""},
    };
    for (const Case& c : cases) {
        StrBuf out;
        StrUtil::ExpandVariables(out, c.text, values);
        EXPECT_STREQ(c.out, out.Text()) << c.text;
    }
    StrBufDict missing;
    StrBuf out;
    StrUtil::ExpandVariables(out, "%a% %user% %b% %a%", values, &missing);
    EXPECT_STREQ("%a% ann %b% %a%", out.Text());
    // A name is recorded once however often it occurs: "a" appears twice in the text, yet only "a"
    // and "b" are counted.
    EXPECT_EQ(2, missing.Count());
    ASSERT_NE(nullptr, missing.GetVar("a"));
    EXPECT_EQ(0u, missing.GetVar("b")->Length());
}

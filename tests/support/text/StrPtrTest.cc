// Tests of StrPtr: case-mode compares, predicates, number conversions and the
// consuming readers fed well-formed, truncated and malformed records.
#include "support/text/StrPtr.h"

#include "support/text/StrBuf.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

// Restores the process-wide case mode after each test that changes it.
class CaseMode : public ::testing::Test {
protected:
    void TearDown() override { StrPtr::caseMode = saved; }
    // Read when gtest constructs the fixture, before the test body runs, so it holds the mode the
    // test started with.
    int saved = StrPtr::caseMode;
};

// Reduces a compare result to -1, 0 or 1 so that tables can list signs only: 32 gives 1 - 0 = 1.
int Sign(int v) {
    return (v > 0) - (v < 0);
}

} // namespace

TEST(StrPtr, MakesReferencesFromLiteralsPointersAndBuffers) {
    StrPtr lit("abc");
    EXPECT_EQ(3u, lit.Length());
    StrPtr part("abcdef", 2);
    EXPECT_EQ(StrPtr("ab"), part);
    StrPtr none;
    EXPECT_EQ(0u, none.Length());
    EXPECT_STREQ("", none.Text());
    StrPtr null(nullptr);
    EXPECT_EQ(0u, null.Length());
    StrBuf b("xyz");
    StrPtr ref = b;
    // Both sides are character pointers, so this compares addresses: the reference must point at
    // the buffer's own bytes, and is good only while they stay in place.
    EXPECT_EQ(b.Text(), ref.Text());
    EXPECT_NE(StrPtr("ab"), StrPtr("abc"));
}

TEST_F(CaseMode, StartsCaseSensitive) {
    EXPECT_EQ(0, saved);
}

// Mode 0 compares bytes, mode 1 folds case, and mode 2 folds first and uses the exact bytes only
// to break a tie. "a" against "B" shows the difference: 97 > 66 gives 1 in mode 0, while the
// folded 'a' < 'b' gives -1 in modes 1 and 2. "abc" against "ABC" ties when folded, so mode 2
// falls back to the bytes and gives 1.
TEST_F(CaseMode, CompareFollowsTheCaseMode) {
    struct Case {
        const char *a, *b;
        int mode0, mode1, mode2; // signs
    } cases[] = {
        {"abc", "ABC", 1, 0, 1},   {"abc", "abc", 0, 0, 0},   {"abc", "abd", -1, -1, -1},
        {"ab", "abc", -1, -1, -1}, {"a", "B", 1, -1, -1},     {"Abc", "abD", -1, -1, -1},
        {"", "", 0, 0, 0},         {"ABC", "abc", -1, 0, -1},
    };
    for (const Case& c : cases) {
        int want[] = {c.mode0, c.mode1, c.mode2};
        for (int mode = 0; mode < 3; ++mode) {
            StrPtr::caseMode = mode;
            EXPECT_EQ(want[mode], Sign(StrPtr::Compare(c.a, c.b)))
                << c.a << " vs " << c.b << " mode " << mode;
            EXPECT_EQ(want[mode], Sign(StrPtr::Compare(StrPtr(c.a), StrPtr(c.b))));
        }
    }
    StrPtr::caseMode = 2;
    // The tie-break returns the difference of the first unequal bytes, 97 - 65 = 32, not just a
    // sign.
    EXPECT_EQ('a' - 'A', StrPtr::Compare("abc", "ABC"));
}

TEST_F(CaseMode, CharComparesFollowTheCaseMode) {
    StrPtr::caseMode = 0;
    EXPECT_FALSE(StrPtr::EqualChar('a', 'A'));
    EXPECT_EQ('a' - 'A', StrPtr::CompareChar('a', 'A'));
    StrPtr::caseMode = 1;
    EXPECT_TRUE(StrPtr::EqualChar('a', 'A'));
    EXPECT_EQ(0, StrPtr::CompareChar('a', 'A'));
    // In mode 2 the two calls disagree on purpose of the mode: EqualChar is exact, while
    // CompareChar folds and has no tie-break. A result of 0 from CompareChar therefore does not
    // imply EqualChar.
    StrPtr::caseMode = 2;
    EXPECT_FALSE(StrPtr::EqualChar('a', 'A'));
    EXPECT_EQ(0, StrPtr::CompareChar('a', 'A'));
    EXPECT_TRUE(StrPtr::EqualChar('[', '['));
}

TEST_F(CaseMode, CompareNoCaseIgnoresTheMode) {
    for (int mode = 0; mode < 3; ++mode) {
        StrPtr::caseMode = mode;
        EXPECT_EQ(0, StrPtr::CompareNoCase("HeLLo", "hello"));
        // The difference is taken after folding, so it is 97 - 98 = -1; the raw bytes would give
        // 97 - 66 = 31.
        EXPECT_EQ('a' - 'b', StrPtr::CompareNoCase("a", "B"));
        EXPECT_LT(StrPtr::CompareNoCase("ab", "ABC"), 0);
    }
}

// The object is the prefix and the argument is the text. A prefix longer than the text compares
// greater, as "abc" does against "ab". For "aBz" against "abc", mode 0 stops at 'B' < 'b' and
// gives -1, while folding passes that byte and reaches 'z' > 'c', giving 1.
TEST_F(CaseMode, ComparePrefix) {
    struct Case {
        const char *prefix, *text;
        int mode0, mode1; // 0 = matches, else sign
    } cases[] = {
        {"ab", "abc", 0, 0}, {"AB", "abc", -1, 0}, {"abd", "abc", 1, 1},
        {"abc", "ab", 1, 1}, {"", "x", 0, 0},      {"aBz", "abc", -1, 1},
    };
    for (const Case& c : cases) {
        StrPtr::caseMode = 0;
        EXPECT_EQ(c.mode0, Sign(StrPtr(c.prefix).ComparePrefix(c.text))) << c.prefix;
        StrPtr::caseMode = 1;
        EXPECT_EQ(c.mode1, Sign(StrPtr(c.prefix).ComparePrefix(c.text))) << c.prefix;
        StrPtr::caseMode = 2;
        // Mode 2 shares the expectations of mode 1: a prefix compare has no exact tie-break, so
        // "AB" still matches "abc".
        EXPECT_EQ(c.mode1, Sign(StrPtr(c.prefix).ComparePrefix(c.text))) << c.prefix;
    }
}

// A number may have leading white space and one sign, then needs at least one digit and nothing
// after the digits, not even a blank.
TEST(StrPtr, Predicates) {
    struct Case {
        const char* text;
        bool numeric;
    } numeric[] = {{" -12", true}, {"12 ", false}, {"+", false},  {"", false},
                   {"+7", true},   {"\t 0", true}, {"1a", false}, {"--1", false}};
    for (const Case& c : numeric)
        EXPECT_EQ(c.numeric, StrPtr(c.text).IsNumeric()) << '"' << c.text << '"';

    // A digest is exactly 32 hexadecimal digits of either case. The next two texts fail for one
    // reason each: 31 digits, then 32 characters ending in 'g'.
    EXPECT_TRUE(StrPtr("0123456789abcdefABCDEF0123456789").IsHexDigest());
    EXPECT_FALSE(StrPtr("0123456789abcdefABCDEF012345678").IsHexDigest());
    EXPECT_FALSE(StrPtr("0123456789abcdefABCDEF012345678g").IsHexDigest());

    EXPECT_TRUE(StrPtr("file.txt").EndsWith(".txt", 4));
    EXPECT_FALSE(StrPtr("file.txt").EndsWith(".TXT", 4));
    // The suffix is longer than the text, so the length has to be checked before stepping back
    // from the end.
    EXPECT_FALSE(StrPtr("xt").EndsWith(".txt", 4));
    EXPECT_TRUE(StrPtr("x").EndsWith("", 0));

    struct Part {
        const char* text;
        const char* bytes;
        bool starts, contains;
    } parts[] = {{"syncdelay=5", "syncdelay", true, true},
                 {"a...b", "...", false, true},
                 {"ab", "abc", false, false},
                 {"", "", true, true},
                 {"Keep", "keep", false, false},
                 {"x.LCK", "LCK", false, true},
                 {"aaab", "aab", false, true},
                 {"abab", "abc", false, false},
                 {"ab", "b", false, true},
                 {"ba", "bb", false, false}};
    // "aaab" with "aab" checks that a failed partial match restarts one byte further on: offset 0
    // fails at its third byte and offset 1 matches. In "abab", the second "ab" runs into the end
    // before "abc" is complete.
    for (const Part& c : parts) {
        EXPECT_EQ(c.starts, StrPtr(c.text).StartsWith(c.bytes)) << c.text << " " << c.bytes;
        EXPECT_EQ(c.contains, StrPtr(c.text).Contains(c.bytes)) << c.text << " " << c.bytes;
    }
    // The length bounds the search, not a zero byte.
    EXPECT_FALSE(StrPtr("abcd", 2).Contains("cd"));
    EXPECT_FALSE(StrPtr("abcd", 3).Contains("cd"));
    EXPECT_TRUE(StrPtr("abcd", 4).Contains("cd"));
    // A zero byte inside the text is a byte like any other.
    EXPECT_TRUE(StrPtr("a\0bc", 4).Contains("bc"));
    EXPECT_FALSE(StrPtr("abcd", 2).StartsWith("abc"));
}

// Parsing skips white space, takes one sign and reads digits up to the first other byte. Without a
// digit directly after the sign the result is 0, as for "- 1".
TEST(StrPtr, ParseInt64) {
    struct Case {
        const char* text;
        int64_t value;
    } cases[] = {{"  -42x", -42}, {"+17", 17}, {"", 0},    {"x1", 0},
                 {"\n9", 9},      {"- 1", 0},  {"007", 7}, {"9223372036854775807", INT64_MAX}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.value, StrPtr::ParseInt64(c.text)) << c.text;
        EXPECT_EQ(c.value, StrPtr::ParseInt64(StrPtr(c.text)));
    }
    EXPECT_EQ(12, StrPtr::ParseInt64(StrPtr("123", 2))); // stops at the length
}

TEST(StrPtr, FormatInt64WritesBackwardsBeforeTheEnd) {
    struct Case {
        int64_t value;
        const char* text;
    } cases[] = {{0, "0"},
                 {-12, "-12"},
                 {2147483647, "2147483647"},
                 {INT64_MAX, "9223372036854775807"},
                 {INT64_MIN, "-9223372036854775808"}};
    for (const Case& c : cases) {
        // The longest value, INT64_MIN, needs a sign, 19 digits and the closing zero, 21 bytes in
        // all. Its magnitude is one more than INT64_MAX, so it cannot simply be negated as an
        // int64_t.
        char buf[StrPtr::IntBufSize];
        char* p = StrPtr::FormatInt64(c.value, buf + sizeof buf);
        EXPECT_STREQ(c.text, p);
        // The closing zero must land in the buffer's last byte. For -12 the text starts 4 bytes
        // before the end, and 3 characters later comes the zero.
        EXPECT_EQ(buf + sizeof buf - 1, p + std::strlen(c.text));
    }
}

TEST(StrPtr, UnpackIntReadsPackedIntegers) {
    StrBuf b;
    b.PackInt(-12);
    b.PackInt(0);
    b.PackInt(2147483647);
    // An integer is packed as decimal text and a zero byte: "-12" takes 4 bytes, "0" takes 2 and
    // "2147483647" takes 11.
    ASSERT_EQ(4u + 2u + 11u, b.Length());
    StrPtr r = b;
    EXPECT_EQ(-12, r.UnpackInt());
    EXPECT_EQ(0, r.UnpackInt());
    EXPECT_EQ(2147483647, r.UnpackInt());
    EXPECT_EQ(0u, r.Length());
    EXPECT_EQ(0, r.UnpackInt()); // at the end: 0, nothing consumed

    StrPtr unterminated("42", 2);
    EXPECT_EQ(42, unterminated.UnpackInt());
    EXPECT_EQ(0u, unterminated.Length());

    // Values outside 32 bits are clamped to the nearer limit instead of wrapping.
    StrPtr huge("99999999999999999999", 20);
    EXPECT_EQ(INT32_MAX, huge.UnpackInt());
    StrPtr low("-99999999999", 12);
    EXPECT_EQ(INT32_MIN, low.UnpackInt());
}

TEST(StrPtr, UnpackStringRefusesBadLengths) {
    StrBuf b;
    b.PackString("hello");
    b.PackString("");
    StrPtr r = b;
    StrBuf out;
    EXPECT_TRUE(r.UnpackString(out));
    EXPECT_STREQ("hello", out.Text());
    EXPECT_TRUE(r.UnpackString(out));
    EXPECT_EQ(0u, out.Length());
    EXPECT_EQ(0u, r.Length());

    // The length prefix is refused when it exceeds what is left (9 with 3 bytes remaining), is
    // negative, or does not fit 32 bits.
    struct Case {
        const char* bytes;
        uint32_t n;
    } bad[] = {{"9\0abc", 5}, {"-1\0abc", 6}, {"99999999999\0x", 13}};
    for (const Case& c : bad) {
        StrPtr in(c.bytes, c.n);
        // Old content shows that a refused read also empties the output.
        out = "stale";
        EXPECT_FALSE(in.UnpackString(out));
        EXPECT_EQ(0u, out.Length());
        EXPECT_EQ(0u, in.Length()); // the rest cannot be trusted and is consumed
    }
}

TEST(StrPtr, UnpackInt32AndString32) {
    // The length is four bytes, lowest first. The literal is split because a hexadecimal escape
    // would otherwise swallow the "abc" that follows it.
    const char rec[] = "\x03\x00\x00\x00"
                       "abc"
                       "\xff\xff\xff\xff";
    StrPtr in(rec, sizeof rec - 1);
    StrRef s;
    EXPECT_TRUE(in.UnpackString32(s));
    EXPECT_EQ(StrPtr("abc"), s);
    EXPECT_EQ(rec + 4, s.Text()); // refers to the input, nothing copied
    EXPECT_EQ(-1, in.UnpackInt32());

    StrPtr shortInput("\x01\x02", 2);
    EXPECT_EQ(0, shortInput.UnpackInt32());
    // A short read returns 0 and leaves the input alone, so a caller can tell it from a stored 0
    // only by the length.
    EXPECT_EQ(2u, shortInput.Length());
    EXPECT_TRUE(shortInput.UnpackString32(s)); // fewer than 4 bytes: length 0
    EXPECT_EQ(0u, s.Length());

    // With 3 bytes left, a length of 5 is too long; the second has its top bit set and is -2 as a
    // signed number.
    struct Case {
        const char* bytes;
        uint32_t n;
    } bad[] = {{"\x05\x00\x00\x00"
                "abc",
                7},
               {"\xfe\xff\xff\xff"
                "abc",
                7}};
    for (const Case& c : bad) {
        StrPtr b(c.bytes, c.n);
        EXPECT_FALSE(b.UnpackString32(s));
        EXPECT_EQ(0u, s.Length());
        EXPECT_EQ(0u, b.Length());
    }
}

TEST(StrPtr, UnpackBytesStopsAfterTheZeroByte) {
    StrPtr in("ab\0cd", 5);
    char buf[8] = {};
    EXPECT_EQ(3u, in.UnpackBytes(buf, sizeof buf));
    EXPECT_STREQ("ab", buf);
    EXPECT_EQ(2u, in.Length());
    // The size given is a hard limit: one byte is copied and no zero is added, so the result is
    // not a C string.
    EXPECT_EQ(1u, in.UnpackBytes(buf, 1));
    EXPECT_EQ('c', buf[0]);
    EXPECT_EQ(1u, in.UnpackBytes(buf, 8));
    EXPECT_EQ(0u, in.UnpackBytes(buf, 8));
}

TEST(StrPtr, DebugDumpShowsUnprintableBytesAsTheLogsEscapes) {
    testing::internal::CaptureStdout();
    // The final newline of the expected text is added by the dump; the one in the data appears as
    // \x0a.
    StrPtr("a\x01 \xff\0<1b>\n", 10).DebugDump();
    EXPECT_EQ("a\\x01 \\xff\\x00<1b>\\x0a\n", testing::internal::GetCapturedStdout());
}

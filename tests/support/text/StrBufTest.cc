// Tests of StrBuf (growth, ownership, editing operations), IndexedName and
// FixedBuffer.
#include "support/text/StrBuf.h"

#include "support/text/FixedBuffer.h"
#include "support/text/IndexedName.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

// Keeps zero bytes inside the text, which the packed forms below contain.
std::string S(const StrPtr& p) {
    return std::string(p.Text(), p.Length());
}

} // namespace

TEST(StrBuf, EmptyBufferSharesTheEmptyTextAndAllocatesNothing) {
    StrBuf a, b;
    EXPECT_EQ(0u, a.Length());
    EXPECT_EQ(0u, a.Capacity());
    // as_const picks the const Text(), which returns the shared empty text. The plain call on an
    // empty buffer would allocate and spoil the capacity checks.
    EXPECT_STREQ("", std::as_const(a).Text());
    EXPECT_EQ(std::as_const(a).Text(), std::as_const(b).Text());
    // None of these four calls may allocate or write when there is nothing to work on; even
    // EnsureNul finds the zero byte of the shared text.
    a.Append(StrPtr());
    a.Clear();
    a.EnsureNul();
    a.StripNewline();
    EXPECT_EQ(0u, a.Capacity());
    EXPECT_EQ(std::as_const(b).Text(), std::as_const(a).Text());
}

TEST(StrBuf, WritableTextOfAnEmptyBufferIsItsOwn) {
    // The shared empty text is never handed out for writing: writing
    // through it would change every empty text in the process.
    StrBuf a, b;
    const char* shared = std::as_const(b).Text();
    char* mine = a.Text();
    EXPECT_NE(shared, mine);
    EXPECT_GT(a.Capacity(), 0u);
    EXPECT_EQ(0u, a.Length());
    // This overwrites the terminator of a's own storage. The other empty texts must still read as
    // empty, and Clear has to put the zero byte back.
    mine[0] = 'x';
    EXPECT_STREQ("", std::as_const(b).Text());
    EXPECT_STREQ("", StrPtr().Text());
    a.Clear();
    EXPECT_STREQ("", std::as_const(a).Text());
}

TEST(StrBuf, GrowthIsOneAndAHalfTimesTheNeed) {
    StrBuf b;
    // The need counts the terminator: 3 + 1 = 4, and a small first allocation adds one, giving 5.
    b.Append("abc");
    EXPECT_EQ(5u, b.Capacity());
    // Now the need is 6 + 1 = 7, more than 5. Growing an existing buffer takes (need + 30) * 3 /
    // 2, here 37 * 3 / 2 = 55 in whole numbers.
    b.Append("def");
    EXPECT_EQ(55u, b.Capacity());
    EXPECT_STREQ("abcdef", b.Text());

    StrBuf big;
    std::string k4(4096, 'x');
    big.AppendBytes(k4.data(), 4095); // need 4096: exactly that
    EXPECT_EQ(4096u, big.Capacity());
    StrBuf small;
    small.AppendBytes(k4.data(), 4094); // need 4095: plus one
    EXPECT_EQ(4096u, small.Capacity());
    // Extend writes no terminator, so its need is the new length alone: 4095 + 1 = 4096.
    big.Extend('y'); // need 4096, fits
    EXPECT_EQ(4096u, big.Capacity());
    big.Extend('z'); // need 4097
    EXPECT_EQ((4097u + 30) * 3 / 2, big.Capacity());
}

TEST(StrBuf, WipeZeroesTheKeptStorage) {
    StrBuf secret;
    secret.AssignCStr("ann-pass, and more than that");
    const char* storage = secret.Text();
    const uint32_t capacity = secret.Capacity();
    secret.Wipe();
    EXPECT_EQ(0u, secret.Length());
    EXPECT_EQ(storage, secret.Text());
    // The whole capacity is checked, not just the old length. The pointer may still be read
    // because Wipe keeps the storage.
    for (uint32_t i = 0; i < capacity; i++)
        ASSERT_EQ(0, storage[i]) << i;
    StrBuf empty;
    empty.Wipe(); // the shared empty text is left alone
    EXPECT_EQ(0u, empty.Length());
}

TEST(StrBuf, LengthsBeyondThirtyTwoBitsAreRefused) {
    StrBuf b("ab");
    // In 32 bits 2 + 4294967295 would wrap to 1, so the sum has to be checked before anything is
    // allocated. The refused call leaves the text as it was.
    EXPECT_THROW(b.AppendSpace(UINT32_MAX), std::length_error);
    EXPECT_STREQ("ab", b.Text());
    // The new length would be 4294967295, which still fits, but the terminator pushes the need
    // past 32 bits. The source has only two bytes, so the refusal must also come before any
    // copying.
    EXPECT_THROW(b.AppendBytes("x", UINT32_MAX - 2), std::length_error);
    EXPECT_EQ(2u, b.Length());
}

TEST(StrBuf, CopiesOwnTheirStorageAndMovesTakeIt) {
    StrBuf a("hello");
    StrBuf c(a);
    EXPECT_NE(a.Text(), c.Text());
    EXPECT_STREQ("hello", c.Text());
    c = a;
    EXPECT_STREQ("hello", c.Text());
    // Assigning a buffer to itself must not release or clear the text it is about to copy.
    c = c;
    EXPECT_STREQ("hello", c.Text());

    // The same address turns up in m and then in c: a move hands over the storage and copies no
    // text.
    const char* storage = a.Text();
    StrBuf m(std::move(a));
    EXPECT_EQ(storage, m.Text());
    // The moved-from state is what is checked here.
    EXPECT_EQ(0u, a.Length()); // NOLINT(bugprone-use-after-move)
    EXPECT_STREQ("", a.Text());
    a.Append("again"); // a moved-from buffer is usable
    EXPECT_STREQ("again", a.Text());
    c = std::move(m);
    EXPECT_EQ(storage, c.Text());
}

TEST(StrBuf, AppendingFromItselfIsSafe) {
    StrBuf b("abc");
    // Capacity 5 is too small for a need of 7, so the storage is replaced; the old block must live
    // until its bytes are copied.
    b.Append(b); // grows while the source is the old storage
    EXPECT_STREQ("abcabc", b.Text());
    // This time 6 + 2 + 1 = 9 fits in the capacity of 55, so the source and the target lie in the
    // same block.
    b.Append(StrPtr(b.Text() + 1, 2));
    EXPECT_STREQ("abcabcbc", b.Text());
}

TEST(StrBuf, AssignFromOwnTextOnlySetsTheLength) {
    StrBuf b("hello");
    const char* storage = b.Text();
    b.Assign(StrPtr(b.Text(), 2));
    EXPECT_EQ(storage, b.Text());
    EXPECT_STREQ("he", b.Text());
    b = "a longer text";
    // Source and target overlap, shifted by two bytes, so the copy has to cope with overlapping
    // memory.
    b.AssignCStr(b.Text() + 2);
    EXPECT_STREQ("longer text", b.Text());
    b.AssignCStr("x");
    EXPECT_STREQ("x", b.Text());

    StrBuf full("abc");
    // "abc" has capacity 5, and 3 + 2 raw bytes use all of it.
    full.AppendRaw("de", 2); // fills the storage, no zero byte
    ASSERT_EQ(full.Capacity(), full.Length());
    // The length stays 5, but the terminator needs a sixth byte, so even this assignment has to
    // grow while its source is the old storage.
    full.Assign(StrPtr(full.Text(), full.Length()));
    EXPECT_STREQ("abcde", full.Text());
}

TEST(StrBuf, UnterminatedAppendsAndEnsureNul) {
    StrBuf b;
    b.AppendRaw("ab", 2);
    b.Extend('c');
    // Returns the start of the two new bytes, which already count in the length; the caller must
    // fill them before reading the text.
    char* p = b.AppendSpace(2);
    p[0] = 'd';
    p[1] = 'e';
    EXPECT_EQ(5u, b.Length());
    // The zero byte goes behind the text and does not count in the length.
    EXPECT_STREQ("abcde", b.EnsureNul());
    EXPECT_EQ(5u, b.Length());
    b.SetLength(2);
    EXPECT_STREQ("ab", b.Text());
    // Growing keeps the old text and sets the terminator at index 300. What lies between is not
    // checked here.
    b.SetLength(300);
    EXPECT_EQ(300u, b.Length());
    EXPECT_EQ('a', b.Text()[0]);
    EXPECT_EQ(0, b.Text()[300]);
}

TEST(StrBuf, AppendIntAndPackForms) {
    StrBuf b;
    // Each call returns the buffer, so the numbers join without separators: "-7", "0",
    // "1234567890123".
    b.AppendInt(-7).AppendInt(0).AppendInt(1234567890123LL);
    EXPECT_STREQ("-701234567890123", b.Text());

    StrBuf p;
    // A packed number is its decimal text with a zero byte that counts in the length: three
    // characters and the zero make 4.
    p.PackInt(-12);
    EXPECT_EQ(4u, p.Length());
    EXPECT_EQ(std::string("-12\0", 4), S(p));
    p.Clear();
    // A packed string is its length as a packed number, then the raw bytes: "3", a zero byte,
    // "ab%", five bytes in all. The terminator after them is not counted.
    p.PackString("ab%");
    EXPECT_EQ(std::string("3\0ab%", 5), S(p));
    EXPECT_EQ(0, p.Text()[5]);
}

TEST(StrBuf, Editing) {
    // DoublePercents(2) starts at offset 2 and so leaves the first percent alone. Trimming takes
    // spaces but not tabs. StripNewline removes a single line end, "\r\n", "\n" or "\r". Fill
    // repeats only the first character of its text and stops at the buffer's length, so asking for
    // 9 on "ab" gives "qq".
    struct Case {
        const char* in;
        void (*op)(StrBuf&);
        const char* out;
    } cases[] = {
        {"a%b%%", [](StrBuf& b) { b.DoublePercents(); }, "a%%b%%%%"},
        {"%a%b", [](StrBuf& b) { b.DoublePercents(2); }, "%a%%b"},
        {"  a b  ", [](StrBuf& b) { b.TrimBlanks(); }, "a b"},
        {"\ta\t", [](StrBuf& b) { b.TrimBlanks(); }, "\ta\t"},
        {"   ", [](StrBuf& b) { b.TrimBlanks(); }, ""},
        {" a  ", [](StrBuf& b) { b.TrimTrailingBlanks(); }, " a"},
        {"x\r\n", [](StrBuf& b) { b.StripNewline(); }, "x"},
        {"x\n", [](StrBuf& b) { b.StripNewline(); }, "x"},
        {"x\r", [](StrBuf& b) { b.StripNewline(); }, "x"},
        {"x\n\n", [](StrBuf& b) { b.StripNewline(); }, "x\n"},
        {"a/b/c", [](StrBuf& b) { b.ReplaceChar('/', '\\'); }, "a\\b\\c"},
        {"MiXeD 123", [](StrBuf& b) { b.LowerCase(); }, "mixed 123"},
        {"abcdef", [](StrBuf& b) { b.Fill("bz", 4); }, "bbbbef"},
        {"ab", [](StrBuf& b) { b.Fill("q", 9); }, "qq"},
    };
    for (const Case& c : cases) {
        StrBuf b(c.in);
        c.op(b);
        EXPECT_STREQ(c.out, b.Text()) << '"' << c.in << '"';
        // An operation that shortens or lengthens the text must set the length too, not just move
        // the zero byte.
        EXPECT_EQ(std::strlen(c.out), b.Length());
    }
}

TEST(StrBuf, AppendIndentedPutsATabBeforeEveryLine) {
    // A last line without a newline gets one, and a final newline does not open a further line. An
    // empty line in the middle still gets its tab; an empty text adds nothing.
    struct Case {
        const char *in, *out;
    } cases[] = {{"", ""}, {"a", "\ta\n"}, {"a\nb\n", "\ta\n\tb\n"}, {"a\n\nb", "\ta\n\t\n\tb\n"}};
    for (const Case& c : cases) {
        StrBuf b;
        b.AppendIndented(c.in);
        EXPECT_STREQ(c.out, b.Text()) << c.in;
    }
}

TEST(StrBuf, SplitLinesAtEachKindOfLineEnd) {
    // "\r\n" counts as one line end, and a lone "\r" or "\n" as one too. A line end at the very
    // end adds no empty line, and lines beyond max are left out: "a\nb\nc" with 2 gives a and b.
    struct Case {
        const char* in;
        int max;
        std::vector<std::string> lines;
    } cases[] = {
        {"ab\r\ngh\rij\nkl", 10, {"ab", "gh", "ij", "kl"}},
        {"", 10, {}},
        {"one\n", 10, {"one"}},
        {"a\n\nb", 10, {"a", "", "b"}},
        {"a\nb\nc", 2, {"a", "b"}},
        {"\r\n", 10, {""}},
    };
    for (const Case& c : cases) {
        StrBuf b(c.in);
        // The pointers lead into b itself, where each line is ended by a zero byte, so they are
        // good only while b lives unchanged.
        char* starts[10];
        int n = b.SplitLines(starts, c.max);
        ASSERT_EQ(c.lines.size(), static_cast<size_t>(n)) << c.in;
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(c.lines[i], starts[i]);
    }
}

TEST(StrBuf, AppendUnquotedFormatKeepsPlaceholdersAndUnwrapsLiterals) {
    // Text between %' and '% is literal: "%'100%'% done" loses the marks and keeps the percent
    // sign in "100%". An opening mark without its end, a plain %a% and a double %% are copied as
    // they stand.
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"%'100%'% done", "100% done"},
        {"%a% and %%", "%a% and %%"},
        {"x %'open", "x %'open"},
        {"50%", "50%"},
        {"%''%", ""},
        {"[a %b%|c]", "[a %b%|c]"},
    };
    for (const Case& c : cases) {
        StrBuf b("> ");
        b.AppendUnquotedFormat(c.in);
        EXPECT_EQ(std::string("> ") + c.out, b.Text()) << c.in;
    }
}

TEST(IndexedName, AppendsTheIndexAndNeverOverflows) {
    const std::string longName(100, 'n');
    // When the text would be too long, the name is cut and never the index. The total stays at 63
    // characters: 62 + 1, 60 + 3, and 52 + 11 for the smallest int.
    struct {
        std::string name;
        int index;
        std::string text;
    } const cases[] = {
        {"code", 0, "code0"},
        {"fmt", 9, "fmt9"},
        {"fmt", 10, "fmt10"},
        {"fmt", -1, "fmt-1"},
        {"fmt", -12, "fmt-12"},
        {"", 7, "7"},
        {longName, 5, std::string(62, 'n') + "5"},
        {longName, 123, std::string(60, 'n') + "123"},
        {longName, -2147483647 - 1, std::string(52, 'n') + "-2147483648"},
    };
    for (const auto& c : cases) {
        IndexedName n(StrPtr(c.name.c_str()), c.index);
        EXPECT_EQ(c.text, std::string(n.Name().Text(), n.Name().Length())) << c.index;
        EXPECT_EQ(c.text.size(), std::strlen(n.Text())) << c.index; // terminated at its end
    }
}

TEST(FixedBuffer, ResizeAllocatesExactlyTheSize) {
    FixedBuffer f;
    EXPECT_EQ(0u, f.Size());
    f.Resize(10);
    EXPECT_EQ(10u, f.Size());
    char* before = f.Data();
    // Asking for the current size keeps the block, so pointers into it stay valid.
    f.Resize(10);
    EXPECT_EQ(before, f.Data());
    f.Resize(4096);
    EXPECT_EQ(4096u, f.Size());
    f.Data()[4095] = 'x';
    FixedBuffer g(std::move(f));
    EXPECT_EQ(4096u, g.Size());
    EXPECT_EQ(0u, f.Size()); // NOLINT(bugprone-use-after-move): the moved-from state
}

// Tests of the character-set converters: the Unicode and ISO 8859-1 ones, the
// drivers, UTF-8 validation, the factory and the per-thread cache.
#include "support/i18n/CharSetCvt.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>

namespace {

using CS = CharSetApi;

// Converts with ConvertToBuffer; "<null>" on failure.
std::string Buf(CharSetCvt& c, const std::string& in) {
    // Two zero bytes must follow the n bytes of the result, so that a reader of 16-bit units finds
    // a terminator as well as a reader of single bytes. They lie beyond the reported length, which
    // is why out[n] and out[n + 1] may be read here.
    uint32_t n = 0;
    const char* out = c.ConvertToBuffer(in.data(), uint32_t(in.size()), &n);
    if (!out)
        return "<null>";
    EXPECT_EQ(out[n], 0);
    EXPECT_EQ(out[n + 1], 0);
    return std::string(out, n);
}

// ExpectBom has to come before the conversion. It covers both ends: a mark at the start of the
// input is dropped, and a target set that carries a mark gets one written. Without it the same
// bytes are converted as plain text.
std::string Via(int from, int to, const std::string& in, bool bom = false) {
    auto c = CharSetCvt::Create(from, to);
    EXPECT_NE(c, nullptr);
    if (!c)
        return "<none>";
    if (bom)
        c->ExpectBom();
    return Buf(*c, in);
}

// What one call left behind. An error of 0 means none, 1 means input that is malformed or has no
// counterpart in the target set, and 2 means a character cut off by the end of the input or by
// lack of room. The other two fields count bytes, not characters.
struct Step {
    int error;
    size_t consumed;
    size_t written;
};

// One Convert call with the given room.
Step Once(CharSetCvt& c, const std::string& in, size_t room, std::string* out = nullptr) {
    std::string target(room, '\x55');
    const char* s = in.data();
    char* t = &target[0];
    // Convert takes s and t by reference and moves them past what it read and wrote, so their
    // distance from the start gives the two counts below. On an error they stay in front of the
    // character that failed.
    c.Convert(s, in.data() + in.size(), t, &target[0] + room);
    if (out)
        *out = target.substr(0, t - &target[0]);
    return {c.GetError(), size_t(s - in.data()), size_t(t - &target[0])};
}

} // namespace

TEST(CharSetCvt, UnicodeConversionsGiveTheKnownBytes) {
    // Strings holding zero bytes are built with an explicit length, since a plain literal would
    // end at the first zero. Literals are split before a letter such as "a" because it would
    // otherwise be read as one more digit of the hex escape. For a worked case, F0 9F 98 80 is
    // U+1F600; less 0x10000 that is 0xF600, whose upper ten bits 0x3D give D83D and lower ten bits
    // 0x200 give DE00.
    struct {
        int from, to;
        std::string in, out;
        bool bom;
    } cases[] = {
        {CS::Utf8, CS::Utf16Le, "\xC3\xA9", std::string("\xE9\x00", 2), false},
        {CS::Utf8, CS::Utf16LeBom, "\xC3\xA9", std::string("\xFF\xFE\xE9\x00", 4), true},
        {CS::Utf8, CS::Utf16BeBom, "a",
         std::string("\xFE\xFF\x00"
                     "a",
                     4),
         true},
        {CS::Utf8, CS::Utf16Be, "\xF0\x9F\x98\x80", std::string("\xD8\x3D\xDE\x00", 4), false},
        {CS::Utf16Be, CS::Utf8, std::string("\xD8\x3D\xDE\x00", 4), "\xF0\x9F\x98\x80", false},
        // A reversed mark while expecting one: little-endian from then on.
        {CS::Utf16Be, CS::Utf8,
         std::string("\xFF\xFE"
                     "a\x00\xE9\x00",
                     6),
         "a\xC3\xA9", true},
        {CS::Utf16Le, CS::Utf8,
         std::string("\xFF\xFE"
                     "a\x00",
                     4),
         "a", true},
        {CS::Utf8, CS::Utf16Le, "\xEF\xBB\xBFx", std::string("x\x00", 2), true},
        {CS::Utf8, CS::Utf32Le, "\xF0\x9F\x98\x80", std::string("\x00\xF6\x01\x00", 4), false},
        {CS::Utf8, CS::Utf32BeBom, "a",
         std::string("\x00\x00\xFE\xFF\x00\x00\x00"
                     "a",
                     8),
         true},
        {CS::Utf32Be, CS::Utf8, std::string("\x00\x01\xF6\x00", 4), "\xF0\x9F\x98\x80", false},
        {CS::Utf32Be, CS::Utf8,
         std::string("\xFF\xFE\x00\x00"
                     "a\x00\x00\x00",
                     8),
         "a", true},
        {CS::Iso8859_1, CS::Utf8, "a\xE9\xA0", "a\xC3\xA9\xC2\xA0", false},
        {CS::Utf8, CS::Iso8859_1, "a\xC3\xA9\xC2\xA0", "a\xE9\xA0", false},
        {CS::Utf8, CS::Iso8859_1,
         "\xEF\xBB\xBF"
         "a",
         "a", true},
        {CS::Utf8, CS::Utf8Bom, "a",
         "\xEF\xBB\xBF"
         "a",
         true},
        {CS::Utf8Bom, CS::Utf8,
         "\xEF\xBB\xBF"
         "a",
         "a", true},
        {CS::Utf8, CS::Utf8Unchecked, "\xC0\x80", "\xC0\x80", false},
        {CS::Utf8, CS::Utf16Le, "", "", true},
    };
    for (auto& c : cases)
        EXPECT_EQ(Via(c.from, c.to, c.in, c.bom), c.out) << c.from << "->" << c.to;
}

// C0 AE shows the danger: the payload bits 0 and 0x2E join to 0x2E, a "." in two bytes that a
// search for the one-byte form would miss. ED A0 80 would give the surrogate U+D800, and F4 90 80
// 80 gives 0x110000, one past the last code point.
TEST(CharSetCvt, EveryUtf8ReaderRejectsMalformedInput) {
    // Each would turn into "." or "/" or a surrogate if decoded blindly.
    const std::string bad[] = {
        "\xC0\xAE",
        "\xC2\x2F",
        "\xE0\x80\xAF",
        "\xED\xA0\x80",
        "\xF4\x90\x80\x80",
        "\xF8\x88\x80\x80\x80",
        "\x80",
        "\xFF",
        "\xC1\xBF",
        "\xF0\x80\x80\xAF", // "/" in four bytes
        "\xF0\x8F\xBF\xBF", // U+FFFF in four bytes
    };
    const int targets[] = {CS::Utf16Le, CS::Utf32Le, CS::Iso8859_1, CS::Utf8, CS::Utf8Bom};
    for (int to : targets) {
        for (const std::string& b : bad) {
            // A new converter for each input keeps the line count and the error of one case out of
            // the next.
            auto c = CharSetCvt::Create(CS::Utf8, to);
            std::string in = "ok\n" + b + "z";
            Step r = Once(*c, in, 64);
            EXPECT_EQ(r.error, 1) << to << " " << b.size();
            EXPECT_EQ(r.consumed, 3u) << to;
            EXPECT_EQ(c->lineNumber, 2) << to;
            EXPECT_EQ(Buf(*c, in), "<null>");
        }
    }
    // The reverse direction validates too when its source is the marked UTF-8 set. The unchecked
    // set is the exception: the same C0 80 passes through it with no error.
    auto back = CharSetCvt::Create(CS::Utf8Bom, CS::Utf8);
    EXPECT_EQ(Once(*back, "a\xC0\x80", 16).error, 1);
    auto unchecked = CharSetCvt::Create(CS::Utf8UncheckedBom, CS::Utf8);
    EXPECT_EQ(Once(*unchecked, "a\xC0\x80", 16).error, 0);
}

// Check returns 1 when the bytes end on a whole character, 0 when they are malformed and 3 when
// they stop inside a character that is valid so far. The good pointer is left after the last whole
// character, so "a" followed by E2 82 gives 3 with one good byte. Several rows sit on the limits:
// ED 9F BF is U+D7FF, just below the surrogates, F0 90 80 80 is U+10000, the smallest four-byte
// value, and F4 8F BF BF is U+10FFFF, the largest.
TEST(CharSetCvt, ValidatorFollowsRfc3629) {
    struct {
        std::string bytes;
        int result;
        size_t good;
    } cases[] = {
        {"abc", 1, 3},
        {"a\xC3\xA9", 1, 3},
        {"a\xC0\x80", 0, 1},
        {"a\xED\xA0\x80", 0, 1},
        {"a\xED\x9F\xBF", 1, 4},
        {"\xF4\x90\x80\x80", 0, 0},
        {"\xF4\x8F\xBF\xBF", 1, 4},
        {"a\xE2", 3, 1},
        {"a\xE2\x82", 3, 1},
        {"\xE2\x82\xAC", 1, 3},
        {"\xF5", 0, 0},
        {"a\xF0\x80\x80\xAF", 0, 1},
        {"\xF0\x8F\xBF\xBF", 0, 0},
        {"\xF0\x90\x80\x80", 1, 4},
    };
    for (auto& c : cases) {
        // The validator remembers an unfinished character, so each row needs its own; a leftover
        // from "a\xE2" would spoil the row after it.
        CharSetUTF8Valid v;
        const char* good = nullptr;
        EXPECT_EQ(v.Check(c.bytes.data(), uint32_t(c.bytes.size()), &good), c.result) << c.bytes;
        EXPECT_EQ(size_t(good - c.bytes.data()), c.good) << c.bytes;
    }
    // The state carries across calls.
    CharSetUTF8Valid v;
    // The first call ends two bytes into the three-byte U+20AC, and the second supplies only the
    // last byte. AC alone would be malformed, so the 1 proves that the state was kept. The good
    // pointer is optional and may be null.
    EXPECT_EQ(v.Check("\xE2\x82", 2, nullptr), 3);
    EXPECT_EQ(v.Check("\xAC", 1, nullptr), 1);
}

TEST(CharSetCvt, StopsAtTheRightPlaceWithTheRightError) {
    // A full target with input left over is not an error: "abc" into 4 bytes of UTF-16 stops after
    // two characters with error 0, so a caller has to compare the consumed count with the input
    // size. Characters are never split: in "a" plus U+1F600 the "a" takes 2 bytes, the surrogate
    // pair needs 4 and only 2 remain, so the call stops at 1 read and 2 written.
    struct {
        int from, to;
        std::string in;
        size_t room;
        Step expect;
    } cases[] = {
        // The validating UTF-8 converter before bad and cut characters.
        {CS::Utf8, CS::Utf8, "ab\xC0\x80", 16, {1, 2, 2}},
        {CS::Utf8, CS::Utf8, "ab\xED\xA0\x80", 16, {1, 2, 2}},
        {CS::Utf8, CS::Utf8, "ab\xF4\x90\x80\x80", 16, {1, 2, 2}},
        {CS::Utf8, CS::Utf8, "ab\xE2", 16, {2, 2, 2}},
        // A UTF-16 high surrogate at the end, then before a non-surrogate.
        {CS::Utf16Be,
         CS::Utf8,
         std::string("\x00"
                     "a\xD8\x3D",
                     4),
         16,
         {2, 2, 1}},
        {CS::Utf16Be,
         CS::Utf8,
         std::string("\x00"
                     "a\xD8\x3D\x00"
                     "b",
                     6),
         16,
         {1, 2, 1}},
        {CS::Utf16Be, CS::Utf8, std::string("\xDE\x00", 2), 16, {1, 0, 0}},
        {CS::Utf16Be, CS::Utf8, std::string("\xFD\xD0", 2), 16, {1, 0, 0}},
        {CS::Utf16Be,
         CS::Utf8,
         std::string("\x00"
                     "a\x00",
                     3),
         16,
         {2, 2, 1}},
        {CS::Utf32Be, CS::Utf8, std::string("\x00\x00\xD8\x00", 4), 16, {1, 0, 0}},
        {CS::Utf32Be, CS::Utf8, std::string("\x00\x11\x00\x00", 4), 16, {1, 0, 0}},
        {CS::Utf32Be,
         CS::Utf8,
         std::string("\x00\x00\x00"
                     "a\x00",
                     5),
         16,
         {2, 4, 1}},
        // Room: exactly full is no error; too little for the next character is 2.
        {CS::Utf8, CS::Utf16Le, "ab", 4, {0, 2, 4}},
        {CS::Utf8, CS::Utf16Le, "abc", 4, {0, 2, 4}},
        {CS::Utf8, CS::Utf16Le, "ab", 3, {2, 1, 2}},
        {CS::Utf8, CS::Utf16Le, "a\xF0\x9F\x98\x80", 4, {2, 1, 2}},
        {CS::Utf16Le, CS::Utf8, std::string("\xE9\x00", 2), 1, {2, 0, 0}},
        {CS::Iso8859_1, CS::Utf8, "a\xE9", 2, {2, 1, 1}},
        {CS::Utf8, CS::Iso8859_1, "a\xE2\x82\xAC", 8, {1, 1, 1}},
        {CS::Utf8, CS::Iso8859_1, "a\xC3", 8, {2, 1, 1}},
    };
    for (auto& c : cases) {
        auto cvt = CharSetCvt::Create(c.from, c.to);
        ASSERT_NE(cvt, nullptr);
        Step r = Once(*cvt, c.in, c.room);
        EXPECT_EQ(r.error, c.expect.error) << c.from << "->" << c.to << " " << c.in.size();
        EXPECT_EQ(r.consumed, c.expect.consumed) << c.from << "->" << c.to;
        EXPECT_EQ(r.written, c.expect.written) << c.from << "->" << c.to;
    }
}

TEST(CharSetCvt, WritingTheMarkWithLittleRoomKeepsARealByteOrderMark) {
    // The input's mark, then a real U+FEFF: with no room for the mark the
    // first call takes nothing, and the next keeps the real character.
    const std::string in = "\xEF\xBB\xBF\xEF\xBB\xBF"
                           "a";
    // The mark takes three bytes in UTF-8, so each of these sizes is too small for it.
    for (size_t room : {0, 1, 2}) {
        auto c = CharSetCvt::Create(CS::Utf8, CS::Utf8Bom);
        c->ExpectBom();
        const char* s = in.data();
        std::string target(16, '\0');
        char* t = &target[0];
        c->Convert(s, in.data() + in.size(), t, t + room);
        EXPECT_EQ(c->GetError(), 2) << room;
        EXPECT_EQ(s, in.data()) << room;
        // ExpectBom is not called again, so the expectation must have survived the failed call.
        // Had that call consumed the input's mark while still expecting one, this call would drop
        // the second EF BB BF, which is text.
        c->ClearError();
        c->Convert(s, in.data() + in.size(), t, &target[0] + target.size());
        EXPECT_EQ(target.substr(0, t - &target[0]), "\xEF\xBB\xBF\xEF\xBB\xBF"
                                                    "a")
            << room;
    }
}

TEST(CharSetCvt, DriversGrowTheOutputAndFailOnlyWhenGrowthCannotHelp) {
    // A cut character and a full buffer both give error 2, so the drivers have to tell them apart;
    // more room never completes the E2 at the end. The same converter is used again below, which
    // shows that a failed conversion does not block the next one.
    auto c = CharSetCvt::Create(CS::Utf8, CS::Utf16Le);
    // Ends with the first byte of a three-byte character.
    EXPECT_EQ(Buf(*c, "abc\xE2"), "<null>");
    std::string ascii(1000, 'x');
    std::string wide = Buf(*c, ascii);
    EXPECT_EQ(wide.size(), 2000u);

    uint32_t n = 0;
    auto fresh = c->ConvertToNew(ascii.data(), uint32_t(ascii.size()), &n);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(std::string(fresh.get(), n), wide);
    EXPECT_EQ(c->ConvertToNew("abc\xE2", 4, &n), nullptr);
    EXPECT_EQ(c->ConvertToNew("a\xC0\x80", 3, &n), nullptr);

    // Growth redoes the conversion from the start: a mark is dropped and
    // written once, whatever the number of tries.
    auto marked = CharSetCvt::Create(CS::Utf8, CS::Utf16LeBom);
    marked->ExpectBom();
    std::string in = "\xEF\xBB\xBF" + std::string(100, 'y');
    std::string out = Buf(*marked, in);
    // Two bytes of mark and 100 characters of two bytes each make 202. A second mark, or an input
    // mark kept as text, would make it 204.
    ASSERT_EQ(out.size(), 202u);
    EXPECT_EQ(out.substr(0, 4), std::string("\xFF\xFEy\x00", 4));

    auto latin = CharSetCvt::Create(CS::Utf8, CS::Iso8859_1);
    n = 0;
    // The 7 input bytes are one, two, three and one byte long characters. Only the three-byte one
    // is missing from ISO 8859-1, and it becomes a single "?", not one for each byte.
    const char* lossy = latin->ConvertToBufferLossy("a\xC3\xA9\xE2\x82\xAC"
                                                    "b",
                                                    7, &n);
    ASSERT_NE(lossy, nullptr);
    EXPECT_EQ(std::string(lossy, n), "a\xE9?b");
    // Being lossy belongs to that one call; the strict driver still fails on the same converter.
    EXPECT_EQ(Buf(*latin, "a\xE2\x82\xAC"), "<null>");

    // Into UTF-16 and UTF-32 the '?' takes a whole unit, so the text stays aligned.
    struct {
        int to;
        std::string out;
    } units[] = {{CS::Utf16Le, std::string("a\0?\0/\0", 6)},
                 {CS::Utf32Be, std::string("\0\0\0a\0\0\0?\0\0\0/", 12)}};
    for (auto& w : units) {
        auto c16 = CharSetCvt::Create(CS::Utf8, w.to);
        // C2 announces a second byte but "/" is not a continuation byte. Only the C2 is replaced
        // and the "/" is kept, which makes three units: 6 bytes in UTF-16 and 12 in UTF-32.
        const char* got = c16->ConvertToBufferLossy("a\xC2/", 3, &n);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got, n), w.out) << w.to;
    }
}

TEST(CharSetCvt, RoundTripsRandomText) {
    // The fixed seed yields the same text on every run, so a failure can be repeated.
    std::mt19937 rng(152);
    std::string text;
    while (text.size() < 20000) {
        // The range spans all code points up to 0x10FFFF, nearly all of them above ASCII. Folding
        // about half of the draws below 0x80 mixes in enough one-byte characters.
        uint32_t c = rng() % 0x110000;
        if (rng() % 2)
            c %= 0x80;
        // Surrogates are not characters and the converters refuse U+FDD0, so that whole block is
        // left out. U+FEFF is skipped because at the start of the text it would be dropped as a
        // mark.
        if ((c >= 0xD800 && c <= 0xDFFF) || (c >= 0xFDD0 && c <= 0xFDEF) || c == 0xFEFF)
            continue;
        char b[4];
        // Encoded by hand, so that the test does not rely on the code it checks. U+20AC takes
        // three bytes: E0 | 2 is E2, 80 | 02 is 82 and 80 | 2C is AC.
        int n = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (n == 1)
            b[0] = char(c);
        else if (n == 2)
            b[0] = char(0xC0 | c >> 6), b[1] = char(0x80 | (c & 0x3F));
        else if (n == 3)
            b[0] = char(0xE0 | c >> 12), b[1] = char(0x80 | ((c >> 6) & 0x3F)),
            b[2] = char(0x80 | (c & 0x3F));
        else
            b[0] = char(0xF0 | c >> 18), b[1] = char(0x80 | ((c >> 12) & 0x3F)),
            b[2] = char(0x80 | ((c >> 6) & 0x3F)), b[3] = char(0x80 | (c & 0x3F));
        text.append(b, n);
    }
    for (int set : {CS::Utf16Le, CS::Utf16Be, CS::Utf16, CS::Utf32Le, CS::Utf32Be, CS::Utf32,
                    CS::Utf8Bom, CS::Utf8}) {
        auto there = CharSetCvt::Create(CS::Utf8, set);
        auto back = there->MakeReverse();
        there->ExpectBom();
        back->ExpectBom();
        std::string mid = Buf(*there, text);
        EXPECT_EQ(Buf(*back, mid), text) << set;
        // The duplicate is made from a converter that has already run, and needs its own ExpectBom
        // to write the mark again.
        auto copy = there->Duplicate();
        copy->ExpectBom();
        EXPECT_EQ(Buf(*copy, text), mid) << set;
    }
}

// Lines count from 1 and the column counts characters since the last newline. The two-byte C3 A9
// therefore adds one column, both when the target is UTF-16 and when UTF-8 is copied to UTF-8.
TEST(CharSetCvt, CountsLinesAndColumns) {
    auto c = CharSetCvt::Create(CS::Utf8, CS::Utf16Le);
    Buf(*c, "ab\n\xC3\xA9x\nyz");
    EXPECT_EQ(c->lineNumber, 3);
    EXPECT_EQ(c->column, 2);
    auto copy = CharSetCvt::Create(CS::Utf8, CS::Utf8);
    Buf(*copy, "a\n\n\xC3\xA9");
    EXPECT_EQ(copy->lineNumber, 3);
    EXPECT_EQ(copy->column, 1);
}

TEST(CharSetCvt, FactoryPairsNeedUtf8OnOneSide) {
    EXPECT_EQ(CharSetCvt::Create(CS::ShiftJis, CS::EucJp), nullptr);
    EXPECT_EQ(CharSetCvt::Create(CS::Utf8, CS::None), nullptr);
    EXPECT_EQ(CharSetCvt::Create(CS::None, CS::Utf8), nullptr);
    EXPECT_EQ(CharSetCvt::Create(CS::Utf8, 38), nullptr);
    EXPECT_EQ(CharSetCvt::Create(CS::Utf8, -1), nullptr);
    // Each id below Count() must work in both directions, with None as the one exception, so an id
    // added without a converter fails here.
    for (int set = 0; set < CS::Count(); set++) {
        bool known = set != CS::None;
        EXPECT_EQ(CharSetCvt::Create(CS::Utf8, set) != nullptr, known) << set;
        EXPECT_EQ(CharSetCvt::Create(set, CS::Utf8) != nullptr, known) << set;
    }
}

TEST(CharSetCvt, CacheIsPerThreadAndHandsOutCleanConverters) {
    CharSetCvt* a = CharSetCvt::GetCached(CS::Utf8, CS::Utf8);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(CharSetCvt::GetCached(CS::Utf8, CS::Utf8), a);
    CharSetCvt* other = nullptr;
    // The join makes the other thread's write to the variable visible before it is compared. Only
    // the address is used afterwards, because the thread that obtained the converter has ended.
    std::thread([&] { other = CharSetCvt::GetCached(CS::Utf8, CS::Utf8); }).join();
    EXPECT_NE(other, a);

    EXPECT_EQ(CharSetCvt::GetCached(CS::ShiftJis, CS::EucJp), nullptr);
    EXPECT_EQ(CharSetCvt::GetCached(CS::Utf8, 40), nullptr);
    EXPECT_EQ(CharSetCvt::GetCached(CS::Utf8, CS::None), nullptr);

    // A use that left an error, counters and a swapped byte order behind.
    CharSetCvt* u = CharSetCvt::GetCached(CS::Utf16Be, CS::Utf8);
    u->ExpectBom();
    // The reversed mark switches reading to little-endian, the newline moves the line count on,
    // and the closing 00 D8 is a high surrogate without its partner, which leaves error 2.
    Once(*u,
         std::string("\xFF\xFE"
                     "a\x00\n\x00\x00\xD8",
                     8),
         16);
    EXPECT_EQ(u->GetError(), 2);
    CharSetCvt* again = CharSetCvt::GetCached(CS::Utf16Be, CS::Utf8);
    ASSERT_EQ(again, u);
    EXPECT_EQ(again->GetError(), 0);
    EXPECT_EQ(again->lineNumber, 1);
    // With the little-endian order still in force, 00 62 would be read as U+6200 and not as "b".
    EXPECT_EQ(Buf(*again, std::string("\x00"
                                      "b",
                                      2)),
              "b");
}

// Tests of the table-driven converters: the tables themselves (entry counts,
// order, the choices for the reverse tables), the known conversions and
// failures, a round trip of every code point of every table, the
// user-defined areas, the byte-order mark, the factory and the debug prints.
#include "support/i18n/CharSetCvtTables.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using CS = CharSetApi;

// Encodes a code point in one to four bytes by its size. U+20AC takes the three-byte form: 0xE0 |
// 2 gives E2, the middle six bits give 82 and the low six give AC. Surrogates and values above
// 10FFFF are not checked, so callers must pass a valid code point.
std::string Utf8(uint32_t c) {
    std::string s;
    if (c < 0x80) {
        s += char(c);
    } else if (c < 0x800) {
        s += char(0xC0 | c >> 6);
        s += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += char(0xE0 | c >> 12);
        s += char(0x80 | ((c >> 6) & 0x3F));
        s += char(0x80 | (c & 0x3F));
    } else {
        s += char(0xF0 | c >> 18);
        s += char(0x80 | ((c >> 12) & 0x3F));
        s += char(0x80 | ((c >> 6) & 0x3F));
        s += char(0x80 | (c & 0x3F));
    }
    return s;
}

// What one Convert call left behind. In the expectations below error 0 is success, 1 a character
// that cannot be translated and 2 a character cut short, by the end of the input or by lack of
// room. On 1 and 2 the other fields cover what was converted before the stop.
struct Result {
    int error;
    size_t consumed;
    std::string out;
};

// One Convert call of a fresh converter for the pair, with the given room.
Result Cvt(int from, int to, const std::string& in, size_t room = 64, bool bom = false) {
    auto c = CharSetCvt::Create(from, to);
    EXPECT_NE(c, nullptr) << from << " " << to;
    // EXPECT_NE records the failure but does not leave the function, and ASSERT_NE cannot be used
    // where a value is returned. This return keeps a null converter from being called, and -1
    // matches none of the expected errors.
    if (!c)
        return {-1, 0, ""};
    // Must come before Convert, since the mark is looked for only at the start of the text.
    if (bom)
        c->ExpectBom();
    std::string target(room, '\0');
    const char* s = in.data();
    char* t = &target[0];
    c->Convert(s, in.data() + in.size(), t, &target[0] + room);
    // Convert advances s and t by reference, so their distances from the starts are the bytes read
    // and written. Cutting target at t drops the zero bytes it was filled with.
    return {c->GetError(), size_t(s - in.data()), target.substr(0, size_t(t - &target[0]))};
}

// The bytes of a table code of a set.
std::string CodeBytes(int set, uint32_t code) {
    // Tables store a code as a number, and EUC-JP packs its prefixed forms into smaller numbers
    // that have to be unpacked here. The order of the range tests matters, as the kana range lies
    // inside the one-byte range tested after it.
    std::string s;
    if (set == CS::EucJp) {
        // Half-width kana are stored by their second byte alone: 0xB1 becomes 8E B1.
        if (code >= 0xA1 && code <= 0xDF) {
            s += '\x8E';
            s += char(code);
        } else if (code < 0x100) {
            s += char(code);
        } else if (code < 0x8000) {
            // Three-byte codes are stored with 0x8080 taken off, which keeps them below 0x8000 and
            // apart from the two-byte codes. 0x2243 + 0x8080 is 0xA2C3, so the bytes are 8F A2 C3.
            s += '\x8F';
            s += char((code + 0x8080) >> 8);
            s += char(code + 0x8080);
        } else {
            s += char(code >> 8);
            s += char(code);
        }
        return s;
    }
    // In the other sets a code below 0x100 is a single byte and a larger one is written high byte
    // first: 0x80 gives 80, 0x82A0 gives 82 A0.
    if (code >= 0x100)
        s += char(code >> 8);
    s += char(code);
    return s;
}

// One table together with the count it must have. The expected number is written out here rather
// than taken from the table, so that a lost or added entry shows up.
struct PairTable {
    const char* name;
    int set;
    const CharSetPair* pairs;
    int count;
    const CharSetIndex& index;
    int expected;
};

// The rows must stand in the same order as those of fromUnicode, because the round-trip test joins
// the two lists by position. The loops over them also use a fixed length of 5.
const PairTable toUnicode[] = {
    {"Shift-JIS", CS::ShiftJis, CharSetTables::shiftJisToUnicode,
     CharSetTables::shiftJisToUnicodeCount, CharSetTables::shiftJisToUnicodeIndex, 7887},
    {"EUC-JP", CS::EucJp, CharSetTables::eucJpToUnicode, CharSetTables::eucJpToUnicodeCount,
     CharSetTables::eucJpToUnicodeIndex, 13669},
    {"cp936", CS::Cp936, CharSetTables::cp936ToUnicode, CharSetTables::cp936ToUnicodeCount,
     CharSetTables::cp936ToUnicodeIndex, 21792},
    {"cp949", CS::Cp949, CharSetTables::cp949ToUnicode, CharSetTables::cp949ToUnicodeCount,
     CharSetTables::cp949ToUnicodeIndex, 17048},
    {"cp950", CS::Cp950, CharSetTables::cp950ToUnicode, CharSetTables::cp950ToUnicodeCount,
     CharSetTables::cp950ToUnicodeIndex, 13503},
};

// A reverse table holds one code for each code point, so it is smaller where several codes read as
// the same character: cp950 has 13503 codes but 13493 code points, while cp936 has 21792 of both.
const PairTable fromUnicode[] = {
    {"Shift-JIS", CS::ShiftJis, CharSetTables::unicodeToShiftJis,
     CharSetTables::unicodeToShiftJisCount, CharSetTables::unicodeToShiftJisIndex, 7497},
    {"EUC-JP", CS::EucJp, CharSetTables::unicodeToEucJp, CharSetTables::unicodeToEucJpCount,
     CharSetTables::unicodeToEucJpIndex, 13280},
    {"cp936", CS::Cp936, CharSetTables::unicodeToCp936, CharSetTables::unicodeToCp936Count,
     CharSetTables::unicodeToCp936Index, 21792},
    {"cp949", CS::Cp949, CharSetTables::unicodeToCp949, CharSetTables::unicodeToCp949Count,
     CharSetTables::unicodeToCp949Index, 17048},
    {"cp950", CS::Cp950, CharSetTables::unicodeToCp950, CharSetTables::unicodeToCp950Count,
     CharSetTables::unicodeToCp950Index, 13493},
};

// Set number, first byte and pair count of the 15 single-byte records.
const struct {
    // Records are matched to CharSetTables::simple by position alone, so the rows must keep that
    // order. The set number is what the round-trip test creates its converters with.
    int set;
    int firstByte;
    // The defined bytes from firstByte to 255. A full record has 256 - firstByte of them, 128 or
    // 96; the 127 of Cp1251 means that one byte has no character.
    int pairs;
} simpleRecords[15] = {
    {CS::WinOem, 128, 128},   {CS::MacOsRoman, 128, 128}, {CS::Iso8859_15, 160, 96},
    {CS::Iso8859_5, 160, 96}, {CS::Koi8R, 128, 128},      {CS::Cp1251, 128, 127},
    {CS::WinAnsi, 128, 123},  {CS::Cp850, 128, 128},      {CS::Cp858, 128, 128},
    {CS::Cp1253, 128, 111},   {CS::Iso8859_7, 160, 93},   {CS::Cp737, 128, 128},
    {CS::Cp1250, 128, 123},   {CS::Cp852, 128, 128},      {CS::Iso8859_2, 160, 96},
};

// Comparing neighbours with >= rejects a wrong order and a repeated key in one pass. A table of no
// or one pair passes.
bool SortedAndUnique(const CharSetPair* p, int n) {
    for (int i = 1; i < n; i++)
        if (p[i - 1].key >= p[i].key)
            return false;
    return true;
}

// Whether the index gives, for each block of keys, where its pairs start and
// which keys are there.
bool IndexFits(const CharSetPair* p, int n, const CharSetIndex& index) {
    // Walks through every key the blocks can hold, in rising order, with one cursor into the
    // pairs. A bit must be set exactly when the pair at the cursor has that key.
    const int shift = CharSetTables::indexShift;
    // The start array has one entry more than there are blocks; the last one closes the final
    // block and must equal the pair count.
    if (index.start[0] != 0 || index.start[CharSetTables::blocks] != n)
        return false;
    int at = 0;
    for (int b = 0; b < CharSetTables::blocks; b++) {
        if (index.start[b] != at)
            return false;
        for (int k = 0; k < (1 << shift); k++) {
            // The bound is tested first, because the cursor reaches n before the last keys are
            // tried whenever the table ends early.
            bool there = at < n && p[at].key == (b << shift | k);
            if (there != (((index.bits[b] >> k) & 1) != 0))
                return false;
            at += there;
        }
    }
    // A pair whose key is out of order or beyond the last block is never matched, which stops the
    // cursor short of n.
    return at == n;
}

// A repeated key would silently keep its last value, so the size of the map equals n only for
// tables without duplicates, which the first table test checks.
std::map<uint32_t, uint32_t> AsMap(const CharSetPair* p, int n) {
    std::map<uint32_t, uint32_t> m;
    for (int i = 0; i < n; i++)
        m[p[i].key] = p[i].value;
    return m;
}

} // namespace

TEST(CharSetTables, HoldTheirEntryCountsSortedWithNoKeyTwice) {
    // The two arrays decay to pointers in this list and lose their length, hence the fixed 5 in
    // the inner loop.
    for (const PairTable* list : {toUnicode, fromUnicode}) {
        for (int i = 0; i < 5; i++) {
            const PairTable& t = list[i];
            EXPECT_EQ(t.count, t.expected) << t.name;
            EXPECT_TRUE(SortedAndUnique(t.pairs, t.count)) << t.name;
            EXPECT_TRUE(IndexFits(t.pairs, t.count, t.index)) << t.name;
        }
    }
    for (int r = 0; r < 15; r++) {
        const CharSetSimpleRecord& rec = CharSetTables::simple[r];
        EXPECT_EQ(rec.firstByte, simpleRecords[r].firstByte) << r;
        EXPECT_EQ(rec.toByteCount, simpleRecords[r].pairs) << r;
        EXPECT_TRUE(SortedAndUnique(rec.toByte, rec.toByteCount)) << r;
        // The pairs are exactly the defined bytes of the array, reversed.
        int defined = 0;
        // 0xFFFD in the array marks a byte without a character. Each other byte must be found
        // again from its code point, and since the number of such bytes must equal toByteCount and
        // the keys are unique, the reverse list can hold no extra pair.
        for (int b = rec.firstByte; b < 256; b++) {
            uint32_t u = rec.toUnicode[b - rec.firstByte];
            if (u == 0xFFFD)
                continue;
            defined++;
            EXPECT_EQ(CharSetCvt::LookupCode(u, rec.toByte, rec.toByteCount, 0xFFFD), unsigned(b))
                << r << " byte " << b;
        }
        EXPECT_EQ(defined, rec.toByteCount) << r;
    }
}

TEST(CharSetTables, ReverseTablesKeepThePreferredCode) {
    struct {
        const CharSetPair* pairs;
        int count;
        // The code point to look up; want is the code in its stored form. For EUC-JP the entry
        // 0xF3F3 - 0x8080 is 0x7373, which stands for the three bytes 8F F3 F3.
        uint32_t code;
        uint32_t want;
    } cases[] = {
        // Shift-JIS: JIS X 0208 before NEC before IBM before NEC-selected IBM.
        {CharSetTables::unicodeToShiftJis, CharSetTables::unicodeToShiftJisCount, 0x2252, 0x81E0},
        {CharSetTables::unicodeToShiftJis, CharSetTables::unicodeToShiftJisCount, 0x2160, 0x8754},
        {CharSetTables::unicodeToShiftJis, CharSetTables::unicodeToShiftJisCount, 0x2170, 0xFA40},
        {CharSetTables::unicodeToShiftJis, CharSetTables::unicodeToShiftJisCount, 0x7E8A, 0xFA5C},
        {CharSetTables::unicodeToShiftJis, CharSetTables::unicodeToShiftJisCount, 0x00A5, 0x5C},
        {CharSetTables::unicodeToShiftJis, CharSetTables::unicodeToShiftJisCount, 0x203E, 0x7E},
        {CharSetTables::unicodeToShiftJis, CharSetTables::unicodeToShiftJisCount, 0xFF5E, 0x8160},
        // EUC-JP: one byte, JIS X 0208, row 13, JIS X 0212, rows 89-92.
        {CharSetTables::unicodeToEucJp, CharSetTables::unicodeToEucJpCount, 0xFF71, 0xB1},
        {CharSetTables::unicodeToEucJp, CharSetTables::unicodeToEucJpCount, 0x2252, 0xA2E2},
        {CharSetTables::unicodeToEucJp, CharSetTables::unicodeToEucJpCount, 0x2160, 0xADB5},
        {CharSetTables::unicodeToEucJp, CharSetTables::unicodeToEucJpCount, 0x2170,
         0xF3F3 - 0x8080},
        {CharSetTables::unicodeToEucJp, CharSetTables::unicodeToEucJpCount, 0xFFE4,
         0xA2C3 - 0x8080},
        {CharSetTables::unicodeToEucJp, CharSetTables::unicodeToEucJpCount, 0xF8F0, 0xA0},
        // cp950: the higher of two codes.
        {CharSetTables::unicodeToCp950, CharSetTables::unicodeToCp950Count, 0x2550, 0xF9F9},
        {CharSetTables::unicodeToCp950, CharSetTables::unicodeToCp950Count, 0x255E, 0xF9E9},
        {CharSetTables::unicodeToCp950, CharSetTables::unicodeToCp950Count, 0x2570, 0xF9FC},
        {CharSetTables::unicodeToCp950, CharSetTables::unicodeToCp950Count, 0x5341, 0xA451},
        {CharSetTables::unicodeToCp950, CharSetTables::unicodeToCp950Count, 0x5345, 0xA4CA},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CharSetCvt::LookupCode(c.code, c.pairs, c.count, 0xFFFD), c.want)
            << std::hex << c.code;
    // The user-defined areas are left to the arithmetic.
    EXPECT_EQ(CharSetCvt::LookupCode(0xF040, CharSetTables::shiftJisToUnicode,
                                     CharSetTables::shiftJisToUnicodeCount, 0xFFFD),
              0xFFFDu);
    // A missing key returns the fallback passed in, here 0xFFFD. The converters still handle this
    // area: U+E000 is written as F5 A1 in EUC-JP, computed rather than looked up.
    EXPECT_EQ(CharSetCvt::LookupCode(0xE000, CharSetTables::unicodeToEucJp,
                                     CharSetTables::unicodeToEucJpCount, 0xFFFD),
              0xFFFDu);
}

TEST(CharSetCvtTables, KnownConversionsAndFailures) {
    struct {
        int from, to;
        // Built from a plain literal, so the text would end at a zero byte; none of the rows
        // contains one.
        std::string in;
        int error;
        size_t consumed;
        std::string out;
    } cases[] = {
        {CS::WinAnsi, CS::Utf8, "a\x80", 0, 2, "a\xE2\x82\xAC"},
        {CS::WinAnsi, CS::Utf8, "a\x81", 1, 1, "a"},
        {CS::Utf8, CS::WinAnsi, "\xE2\x82\xAC", 0, 3, "\x80"},
        {CS::Iso8859_15, CS::Utf8, "\xA4", 0, 1, "\xE2\x82\xAC"},
        {CS::Iso8859_15, CS::Utf8, "\x85", 1, 0, ""},
        {CS::Iso8859_7, CS::Utf8, "\xD1\xD2", 1, 1, "\xCE\xA1"},
        {CS::Utf8, CS::Iso8859_7, "\xCE\xA1", 0, 2, "\xD1"},
        {CS::ShiftJis, CS::Utf8, "\x82\xA0", 0, 2, "\xE3\x81\x82"},
        {CS::ShiftJis, CS::Utf8, "\xF0\x40", 0, 2, "\xEE\x80\x80"},
        {CS::ShiftJis, CS::Utf8, "\xF9\xFC", 0, 2, Utf8(0xE757)},
        {CS::Utf8, CS::ShiftJis, "\xEE\x80\x80", 0, 3, "\xF0\x40"},
        {CS::Utf8, CS::ShiftJis, Utf8(0xE757), 0, 3, "\xF9\xFC"},
        {CS::ShiftJis, CS::Utf8, "a\x82", 2, 1, "a"},
        // 80, A0 and FD-FF are codes of one byte; FC leads two.
        {CS::ShiftJis, CS::Utf8, "\x80\xA0\xFD\x5C", 0, 4,
         Utf8(0x80) + Utf8(0xF8F0) + Utf8(0xF8F1) + "\x5C"},
        {CS::ShiftJis, CS::Utf8, "\xFC\x40", 0, 2, Utf8(0x9ADC)},
        {CS::ShiftJis, CS::Utf8, "\xFC", 2, 0, ""},
        {CS::ShiftJis, CS::Utf8, "\xF0\x7F", 1, 0, ""},
        {CS::Utf8, CS::ShiftJis, Utf8(0x2170), 0, 3, "\xFA\x40"},
        {CS::Utf8, CS::ShiftJis, Utf8(0x00A5), 0, 2, "\x5C"},
        {CS::EucJp, CS::Utf8, "\xF5\xA1", 0, 2, "\xEE\x80\x80"},
        {CS::EucJp, CS::Utf8, "\x8F\xF5\xA1", 0, 3, Utf8(0xE3AC)},
        {CS::Utf8, CS::EucJp, Utf8(0xE000), 0, 3, "\xF5\xA1"},
        {CS::Utf8, CS::EucJp, Utf8(0xE3AC), 0, 3, "\x8F\xF5\xA1"},
        {CS::EucJp, CS::Utf8, "\x8E\xB1", 0, 2, Utf8(0xFF71)},
        {CS::Utf8, CS::EucJp, Utf8(0xFF71), 0, 3, "\x8E\xB1"},
        {CS::EucJp, CS::Utf8, "\x8F\xA2\xC3", 0, 3, Utf8(0xFFE4)},
        {CS::EucJp, CS::Utf8, "\x8F\xA2", 2, 0, ""},
        // A stray continuation byte is read as the code point of its value.
        {CS::Utf8, CS::EucJp, "\xA7", 0, 1, "\xA1\xF8"},
        {CS::Cp936, CS::Utf8, "\x80", 0, 1, "\xE2\x82\xAC"},
        {CS::Utf8, CS::Cp936, "\xE2\x82\xAC", 0, 3, "\x80"},
        {CS::Cp950, CS::Utf8, "\xF9\xF9", 0, 2, Utf8(0x2550)},
        {CS::Utf8, CS::Cp950, Utf8(0x2550), 0, 3, "\xF9\xF9"},
        {CS::Cp949, CS::Utf8, "\xB0\xA1", 0, 2, Utf8(0xAC00)},
        {CS::Cp949, CS::Utf8, "\xC9\xA1", 1, 0, ""}, // C9 is no lead byte
        {CS::Cp950, CS::Utf8, "\xA4\x40\xFA\x40", 1, 2, Utf8(0x4E00)},
        // 81-FE lead in code page 950, the rows without codes too.
        {CS::Cp950, CS::Utf8, "a\xFA", 2, 1, "a"},
        {CS::Cp950, CS::Utf8, "a\x81", 2, 1, "a"},
        {CS::EucJp, CS::Utf8, "a\x85", 1, 1, "a"},
        // Malformed UTF-8 is untranslatable; a cut character is partial.
        {CS::Utf8, CS::Cp949, "\xC0\x80", 1, 0, ""},
        {CS::Utf8, CS::WinAnsi, "a\xE2\x82", 2, 1, "a"},
    };
    // Each row gets a fresh converter and 64 bytes of room, so no result depends on the row before
    // or on lack of space. On failure, consumed and out show that the good characters in front are
    // kept: windows-style a 81 stops with one byte read and "a" written.
    for (const auto& c : cases) {
        Result r = Cvt(c.from, c.to, c.in);
        EXPECT_EQ(r.error, c.error) << c.from << "->" << c.to << " " << c.in;
        EXPECT_EQ(r.consumed, c.consumed) << c.from << "->" << c.to << " " << c.in;
        EXPECT_EQ(r.out, c.out) << c.from << "->" << c.to << " " << c.in;
    }
}

TEST(CharSetCvtTables, PlaneOneCharactersHaveNoMappingAnywhere) {
    for (int set = 0; set < CS::Count(); set++) {
        auto c = CharSetCvt::Create(CS::Utf8, set);
        // None has no converter, and the Unicode sets can hold the character, so they are passed
        // over.
        if (!c || CS::IsUnicodeCharSet(set) || set == CS::Utf8 || set == CS::Iso8859_1)
            continue;
        // The bytes after x are U+1F600. The x has to be converted first, so one consumed byte
        // shows that the stop lies right before the four-byte character and not inside it.
        Result r = Cvt(CS::Utf8, set, "x\xF0\x9F\x98\x80");
        EXPECT_EQ(r.error, 1) << set;
        EXPECT_EQ(r.consumed, 1u) << set;
    }
}

TEST(CharSetCvtTables, DeleteStandsForItselfInTheJapaneseSets) {
    for (int set : {CS::ShiftJis, CS::EucJp}) {
        // The literal is split because a hex escape takes in every hex digit that follows, and b
        // is one: "\x7Fb" would be a single escape.
        EXPECT_EQ(Cvt(set, CS::Utf8,
                      "a\x7F"
                      "b")
                      .out,
                  "a\x7F"
                  "b")
            << set;
        EXPECT_EQ(Cvt(CS::Utf8, set,
                      "a\x7F"
                      "b")
                      .out,
                  "a\x7F"
                  "b")
            << set;
    }
}

TEST(CharSetCvtTables, EucJpRejectsKanaAndSupplementCodesOutOfRange) {
    // A byte after 8E that is no kana, or after 8F that is no JIS X 0212
    // byte, must not reach the one-byte entries of the table.
    EXPECT_EQ(Cvt(CS::EucJp, CS::Utf8, "\x8E\x41").error, 1);
    // Taking 0x8080 off 80A1 would leave 0x21, the one-byte code of an exclamation mark, so the
    // first byte after 8F needs a range check before the lookup.
    EXPECT_EQ(Cvt(CS::EucJp, CS::Utf8, "\x8F\x80\xA1").error, 1);
    EXPECT_EQ(Cvt(CS::EucJp, CS::Utf8, "\x8F\xA1\x21").error, 1);
    // The one-byte codes A0 and FF are written as one byte and read back;
    // FD and FE lead the user-defined rows, so U+F8F1 and U+F8F2 have no
    // code that would read back.
    EXPECT_EQ(Cvt(CS::Utf8, CS::EucJp, Utf8(0xF8F0)).out, "\xA0");
    EXPECT_EQ(Cvt(CS::Utf8, CS::EucJp, Utf8(0xF8F3)).out, "\xFF");
    EXPECT_EQ(Cvt(CS::EucJp, CS::Utf8, "\xA0\xFF").out, Utf8(0xF8F0) + Utf8(0xF8F3));
    EXPECT_EQ(Cvt(CS::Utf8, CS::EucJp, Utf8(0xF8F1)).error, 1);
    // The kana letter after the refused character could be written, but conversion stops at the
    // first failure and does not skip ahead.
    EXPECT_EQ(Cvt(CS::Utf8, CS::EucJp, Utf8(0xF8F1) + Utf8(0x3042)).out, "");
}

TEST(CharSetCvtTables, RoomRulesAndExactlyFullOutput) {
    // Exactly full: no error, the rest left.
    Result full = Cvt(CS::WinAnsi, CS::Utf8, "ab\x80", 2);
    // A full target is no error even with input left over, so a caller learns that there is more
    // only from the consumed count.
    EXPECT_EQ(full.error, 0);
    EXPECT_EQ(full.consumed, 2u);
    // Too little room for the next character: error 2 before it.
    Result partial = Cvt(CS::WinAnsi, CS::Utf8, "a\x80", 3);
    // After "a" two bytes are free and the euro sign needs three. Lack of room gives the same
    // error as a cut input character, and the character stays unread for the next call.
    EXPECT_EQ(partial.error, 2);
    EXPECT_EQ(partial.consumed, 1u);
    // A two-byte code needs three bytes of room.
    Result sjis = Cvt(CS::Utf8, CS::ShiftJis, Utf8(0x3042), 2);
    // The code would fit into the two bytes, yet the room is tested for three, so a caller that
    // offers only two never gets past such a character.
    EXPECT_EQ(sjis.error, 2);
    EXPECT_EQ(sjis.consumed, 0u);
    EXPECT_EQ(Cvt(CS::Utf8, CS::ShiftJis, Utf8(0x3042), 3).out, "\x82\xA0");
    // EUC-JP needs one byte of room more than it writes.
    EXPECT_EQ(Cvt(CS::Utf8, CS::EucJp, Utf8(0x3042), 2).error, 2);
    EXPECT_EQ(Cvt(CS::Utf8, CS::EucJp, Utf8(0x3042), 3).out, "\xA4\xA2");
    EXPECT_EQ(Cvt(CS::Utf8, CS::Cp936, Utf8(0x4E00), 2).error, 2);
}

TEST(CharSetCvtTables, MarkIsDroppedOnlyAtTheStart) {
    for (int set : {CS::WinAnsi, CS::ShiftJis, CS::EucJp, CS::Cp936, CS::Cp949, CS::Cp950}) {
        Result start = Cvt(CS::Utf8, set, "\xEF\xBB\xBFx", 64, true);
        EXPECT_EQ(start.error, 0) << set;
        EXPECT_EQ(start.out, "x") << set;
        Result later = Cvt(CS::Utf8, set, "x\xEF\xBB\xBF", 64, true);
        // Past the first character the mark is an ordinary U+FEFF, which none of these sets can
        // represent. Without ExpectBom the same holds at the very start, as the last check shows.
        EXPECT_EQ(later.error, 1) << set;
        EXPECT_EQ(Cvt(CS::Utf8, set, "\xEF\xBB\xBFx").error, 1) << set;
    }
}

TEST(CharSetCvtTables, EveryCodePointRoundTripsWhereTheMappingIsReversible) {
    for (int i = 0; i < 5; i++) {
        const PairTable& fwd = toUnicode[i];
        const PairTable& rev = fromUnicode[i];
        std::map<uint32_t, uint32_t> back = AsMap(rev.pairs, rev.count);
        std::map<uint32_t, uint32_t> forth = AsMap(fwd.pairs, fwd.count);
        // Counts codes whose character is written back as a different code. Together with the
        // reverse entries this must add up to the forward count, after taking off 8 or 9 for
        // entries no forward pair matches, such as U+00A5, written as 5C in Shift-JIS. There, 398
        // + 7497 - 8 = 7887.
        int oneWay = 0;
        for (int k = 0; k < fwd.count; k++) {
            uint32_t code = fwd.pairs[k].key, cp = fwd.pairs[k].value;
            std::string bytes = CodeBytes(fwd.set, code);
            // Every code reads back, the one-byte ones too: none of them
            // is a lead byte of its set.
            Result r = Cvt(fwd.set, CS::Utf8, bytes);
            // ASSERT rather than EXPECT, since one wrong table could otherwise report thousands of
            // failures.
            ASSERT_EQ(r.error, 0) << fwd.name << std::hex << " " << code;
            ASSERT_EQ(r.out, Utf8(cp)) << fwd.name << std::hex << " " << code;
            // The count test must come first: operator[] on a missing key would insert it and
            // enlarge back.size(), which the sum below uses.
            if (back.count(cp) && back[cp] != code)
                oneWay++;
        }
        for (int k = 0; k < rev.count; k++) {
            uint32_t cp = rev.pairs[k].key, code = rev.pairs[k].value;
            Result r = Cvt(CS::Utf8, rev.set, Utf8(cp));
            ASSERT_EQ(r.error, 0) << rev.name << std::hex << " U+" << cp;
            ASSERT_EQ(r.out, CodeBytes(rev.set, code)) << rev.name << std::hex << " U+" << cp;
            // The code only has to exist in the forward table, not to read back as the same
            // character, because some reverse entries go one way.
            EXPECT_TRUE(forth.count(code)) << rev.name << std::hex << " U+" << cp;
        }
        // Codes that share a code point with a preferred one.
        EXPECT_EQ(oneWay + int(back.size()) -
                      (fwd.set == CS::ShiftJis ? 8
                       : fwd.set == CS::EucJp  ? 9
                                               : 0),
                  fwd.count)
            << fwd.name;
    }
    for (int r = 0; r < 15; r++) {
        const CharSetSimpleRecord& rec = CharSetTables::simple[r];
        int set = simpleRecords[r].set;
        for (int b = 0; b < 256; b++) {
            std::string byte(1, char(b));
            Result there = Cvt(set, CS::Utf8, byte);
            // The test against firstByte guards the array index: for a record that starts at 160,
            // the bytes 80 to 9F have no entry and must fail.
            bool defined =
                b < 0x80 || (b >= rec.firstByte && rec.toUnicode[b - rec.firstByte] != 0xFFFD);
            ASSERT_EQ(there.error, defined ? 0 : 1) << r << " " << b;
            if (!defined)
                continue;
            ASSERT_EQ(Cvt(CS::Utf8, set, there.out).out, byte) << r << " " << b;
        }
    }
}

TEST(CharSetCvtTables, UserDefinedAreasRoundTripWhole) {
    for (int set : {CS::ShiftJis, CS::EucJp}) {
        int refused = 0;
        // The area has 1880 characters. Shift-JIS holds them in ten lead bytes, F0 to F9, of 188
        // codes each, so F9 FC is 9 * 188 + 187 = 1879 = 0x757. EUC-JP uses twenty rows of 94: ten
        // two-byte rows from F5 A1, then from U+E3AC ten more behind 8F.
        for (uint32_t cp = 0xE000; cp <= 0xE757; cp++) {
            Result there = Cvt(CS::Utf8, set, Utf8(cp));
            if (there.error == 1) {
                refused++;
                continue;
            }
            ASSERT_EQ(there.error, 0) << set << std::hex << " U+" << cp;
            Result back = Cvt(set, CS::Utf8, there.out);
            ASSERT_EQ(back.out, Utf8(cp)) << set << std::hex << " U+" << cp;
        }
        // EUC-JP rows F9-FC carry the 374 NEC-selected IBM extensions: the
        // user-defined characters of those codes are refused rather than
        // written as codes that read back as other characters.
        EXPECT_EQ(refused, set == CS::EucJp ? 374 : 0) << set;
        EXPECT_EQ(Cvt(CS::Utf8, set, Utf8(0xE758)).error, 1) << set;
    }
    // Four rows of 94 fill F5 to F8, so this character would fall on F9 A1. The next line shows
    // that code already reads as U+7E8A.
    EXPECT_EQ(Cvt(CS::Utf8, CS::EucJp, Utf8(0xE000 + 4 * 94)).error, 1);
    EXPECT_EQ(Cvt(CS::EucJp, CS::Utf8, "\xF9\xA1").out, Utf8(0x7E8A));
}

TEST(CharSetCvtTables, FactoryDuplicateAndReverseKeepTheSet) {
    for (int set = 0; set < CS::Count(); set++) {
        auto there = CharSetCvt::Create(CS::Utf8, set);
        auto back = CharSetCvt::Create(set, CS::Utf8);
        ASSERT_EQ(there != nullptr, set != CS::None) << set;
        if (!there || CS::IsUnicodeCharSet(set) || set == CS::Utf8 || set == CS::Iso8859_1 ||
            set == CS::Utf8Unchecked || set == CS::Utf8UncheckedBom)
            continue;
        // A text of the set through the duplicate of the reverse and back.
        std::string text = "A";
        // Each set keeps just the characters it can encode, so the text differs from set to set;
        // the leading A means it is never empty.
        for (uint32_t cp : {0xE9u, 0x20ACu, 0x3042u, 0x4E00u, 0x0416u, 0x03A9u, 0xAC00u}) {
            Result r = Cvt(CS::Utf8, set, Utf8(cp));
            if (r.error == 0)
                text += Utf8(cp);
        }
        // The reverse of a set-to-UTF-8 converter writes the set, so reverse and its duplicate
        // both turn the UTF-8 text into bytes of the set.
        auto reverse = back->MakeReverse();
        auto dup = reverse->Duplicate();
        uint32_t n = 0;
        const char* local = dup->ConvertToBuffer(text.data(), uint32_t(text.size()), &n);
        ASSERT_NE(local, nullptr) << set;
        // Copied now, because n is overwritten by the second conversion.
        std::string bytes(local, n);
        auto home = back->Duplicate();
        const char* again = home->ConvertToBuffer(bytes.data(), uint32_t(bytes.size()), &n);
        ASSERT_NE(again, nullptr) << set;
        EXPECT_EQ(std::string(again, n), text) << set;
    }
}

TEST(CharSetCvtTables, LossyDriverStepsOverWholeCharacters) {
    // Characters without a mapping: one '?' for each, whatever its bytes.
    struct {
        int set;
        std::string in, out;
    } cases[] = {
        {CS::ShiftJis, "a\x85\x40z", "a?z"},  {CS::ShiftJis, "a\xF0\x7F\xFC\xFCz", "a??z"},
        {CS::Cp950, "a\xFA\x5Cz", "a?z"},     {CS::Cp936, "a\xFF\x5Cz", "a?\x5Cz"},
        {CS::EucJp, "a\x85\x5Cz", "a?\x5Cz"},
    };
    // The length of the skipped character comes from its lead byte. In Shift-JIS F0 7F and FC FC
    // are two bytes each and give two marks, and in cp950 the 5C after FA is swallowed as a trail
    // byte. FF in cp936 and 85 in EUC-JP lead nothing, so there the 5C survives.
    for (const auto& c : cases) {
        auto cvt = CharSetCvt::Create(c.set, CS::Utf8);
        uint32_t n = 0;
        const char* out = cvt->ConvertToBufferLossy(c.in.data(), uint32_t(c.in.size()), &n);
        ASSERT_NE(out, nullptr) << c.set << " " << c.in;
        EXPECT_EQ(std::string(out, n), c.out) << c.set << " " << c.in;
    }
}

TEST(CharSetCvtTables, DebugPrintsNameBothSides) {
    struct {
        int from, to;
        // The source code, what it maps to and what that maps back to, in the tables' stored form.
        // The prints show the values handed in without looking them up: B1 is printed with A4A2 as
        // its way back. 0xFFFE prints as "unknown", and EUC-JP codes appear as their real bytes,
        // padded to six places.
        unsigned a, b, c;
        const char* mapping;
        const char* roundTrip;
    } cases[] = {
        {CS::ShiftJis, CS::Utf8, 0x82A0, 0x3042, 0x82A0, "82a0 -> U+3042\n",
         "82a0 -> U+3042 -> 82a0\n"},
        {CS::Utf8, CS::ShiftJis, 0x3042, 0x82A0, 0xFFFE, "U+3042 -> 82a0\n",
         "U+3042 -> 82a0 -> unknown\n"},
        {CS::Cp936, CS::Utf8, 0x80, 0x20AC, 0xFFFE, "0080 -> U+20ac\n",
         "0080 -> U+20ac -> unknown\n"},
        {CS::Utf8, CS::Cp950, 0x2550, 0xF9F9, 0x2550, "U+2550 -> f9f9\n",
         "U+2550 -> f9f9 -> U+2550\n"},
        {CS::EucJp, CS::Utf8, 0xB1, 0xFF71, 0xA4A2, "  8eb1 -> U+ff71\n",
         "  8eb1 -> U+ff71 ->   a4a2\n"},
        {CS::EucJp, CS::Utf8, 0x2243, 0xFFE4, 0xFFFE, "8fa2c3 -> U+ffe4\n",
         "8fa2c3 -> U+ffe4 -> unknown\n"},
        {CS::Utf8, CS::EucJp, 0x41, 0x41, 0x41, "U+0041 ->     41\n",
         "U+0041 ->     41 -> U+0041\n"},
        {CS::WinAnsi, CS::Utf8, 0x80, 0x20AC, 0x80, "0080 -> 20ac\n", "0080 -> 20ac -> 0080\n"},
    };
    for (const auto& c : cases) {
        auto cvt = CharSetCvt::Create(c.from, c.to);
        // Both prints go into one capture, so they must be called in the order in which the
        // expected strings are joined.
        testing::internal::CaptureStdout();
        cvt->DebugMapping(c.a, c.b);
        cvt->DebugRoundTrip(c.a, c.b, c.c);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(c.mapping) + c.roundTrip);
    }
}

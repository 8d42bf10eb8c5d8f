// Tests of the character-set names, the code-page table and the steppers.
#include "support/i18n/CharSetApi.h"

#include "support/i18n/CharSetCvt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

TEST(CharSetApi, NamesRoundTripAndUnknownsAreRejected) {
    ASSERT_EQ(CharSetApi::Count(), 38);
    for (int i = 0; i < CharSetApi::Count(); i++) {
        const char* name = CharSetApi::ToName(i);
        ASSERT_NE(name, nullptr) << i;
        EXPECT_EQ(CharSetApi::FromName(name), i) << name;
    }
    EXPECT_STREQ(CharSetApi::ToName(0), "none");
    EXPECT_STREQ(CharSetApi::ToName(26), "utf8unchecked-bom");
    EXPECT_STREQ(CharSetApi::ToName(37), "iso8859-2");
    EXPECT_EQ(CharSetApi::ToName(38), nullptr);
    EXPECT_EQ(CharSetApi::ToName(-1), nullptr);
    const char* unknown[] = {"UTF8", "utf-8", "", "Auto", "utf8 ", nullptr};
    for (const char* name : unknown)
        EXPECT_EQ(CharSetApi::FromName(name), -1) << (name ? name : "(null)");
}

TEST(CharSetApi, UnicodeSetsAreOneThreeAndThirteenToTwentySix) {
    for (int i = -2; i < 40; i++) {
        bool expect = i == 1 || i == 3 || (i >= 13 && i <= 26);
        EXPECT_EQ(CharSetApi::IsUnicodeCharSet(i), expect) << i;
    }
}

TEST(CharSetApi, CodePagesMapToTheirSets) {
    struct {
        int codePage, charset;
    } cases[] = {
        {437, 7},    {850, 30},   {852, 36},   {858, 31},   {932, 4},   {936, 28},  {949, 27},
        {950, 29},   {1200, 15},  {1201, 16},  {1250, 35},  {1251, 12}, {1252, 6},  {1253, 32},
        {10000, 8},  {12000, 22}, {12001, 23}, {20866, 11}, {20932, 5}, {28591, 2}, {28592, 37},
        {28595, 10}, {28597, 34}, {28605, 9},  {65001, 1},  {737, -1},  {0, -1},    {1254, -1},
    };
    for (auto& c : cases)
        EXPECT_EQ(CharSetApi::FromCodePageNumber(c.codePage), c.charset) << c.codePage;
}

TEST(CharSetApi, AutoFollowsTheLocaleCodeset) {
    struct {
        const char* locale;
        int charset;
    } cases[] = {{"C", 0}, {"C.UTF-8", 1}};
    const char* saved = getenv("LC_ALL");
    std::string keep = saved ? saved : "";
    for (auto& c : cases) {
        setenv("LC_ALL", c.locale, 1);
        EXPECT_EQ(CharSetApi::FromName("auto"), c.charset) << c.locale;
    }
    if (saved)
        setenv("LC_ALL", keep.c_str(), 1);
    else
        unsetenv("LC_ALL");
    EXPECT_EQ(CharSetApi::CodePageOfCodeset("ISO-8859-15"), 28605);
    EXPECT_EQ(CharSetApi::CodePageOfCodeset("utf-8"), 65001);
    EXPECT_EQ(CharSetApi::CodePageOfCodeset("NOSUCH"), 0);
}

namespace {

// The byte counts of successive steps over a text of explicit length.
std::string Steps(int charset, const std::string& text, bool bounded) {
    const char* begin = text.c_str();
    const char* end = bounded ? begin + text.size() : nullptr;
    auto step = CharStep::ForCharSet(begin, charset, end);
    std::string out;
    const char* at = begin;
    while (at < begin + text.size() && (bounded || *at)) {
        const char* next = step->Advance();
        if (next == at)
            break;
        out += std::to_string(next - at);
        at = next;
    }
    return out;
}

} // namespace

TEST(CharStep, StepsWholeCharactersOfEachEncoding) {
    struct {
        int charset;
        std::string text;
        const char* steps;
    } cases[] = {
        {CharSetApi::Utf8, "a\xE3\x81\x82z", "131"},
        {CharSetApi::Utf8, "\x80z", "11"},
        {CharSetApi::Utf8, "\xF0\x9F\x98\x80!", "41"},
        // A bad lead never swallows the separator after it.
        {CharSetApi::Utf8, "\xC2/x", "111"},
        {CharSetApi::Utf8, "\xFC\x80\x80\x80\x80\x80", "6"},
        {CharSetApi::ShiftJis, "\x81\x5C/\xE0\x40", "212"},
        {CharSetApi::ShiftJis, "\xA0\x5C", "11"},
        {CharSetApi::EucJp, "\x8F\xA1\xA1\x8E\xB1\xA1\xA1x", "3221"},
        {CharSetApi::Cp949, "\xC9\x41\xB0\xA1", "112"},
        {CharSetApi::Cp936, "\x81\x40", "2"},
        {CharSetApi::Cp950, "\xFA\x5C\xA4\x40", "22"},
        {CharSetApi::ShiftJis, "\xF0\x40\xFC\x5C\xFD\x5C", "2211"},
        {CharSetApi::Iso8859_1, "\xE9\xE9", "11"},
    };
    for (auto& c : cases)
        EXPECT_EQ(Steps(c.charset, c.text, true), c.steps) << c.charset << " " << c.text;
    const char cnText[] = "\x81\x40x";
    CharStepCN cn(cnText);
    EXPECT_EQ(cn.Advance(), cnText + 2);
    EXPECT_EQ(cn.Advance(), cnText + 3);
}

namespace {

// The lead bytes of each multi-byte set, as ranges of the bytes 80-FF with
// the length of the character they begin; every other byte is one byte.
struct LeadRange {
    unsigned first, last;
    int length;
};

struct SetLeads {
    int charset;
    int (*lead)(unsigned char);
    std::vector<LeadRange> ranges;
};

const SetLeads setLeads[] = {
    {CharSetApi::ShiftJis, CharSetLead::ShiftJis, {{0x81, 0x9F, 2}, {0xE0, 0xFC, 2}}},
    {CharSetApi::EucJp, CharSetLead::EucJp, {{0x8E, 0x8E, 2}, {0x8F, 0x8F, 3}, {0xA1, 0xFE, 2}}},
    {CharSetApi::Cp936, CharSetLead::Cp936, {{0x81, 0xFE, 2}}},
    {CharSetApi::Cp949, CharSetLead::Cp949, {{0x81, 0xC8, 2}, {0xCA, 0xFD, 2}}},
    {CharSetApi::Cp950, CharSetLead::Cp950, {{0x81, 0xFE, 2}}},
};

int Expected(const SetLeads& set, unsigned b) {
    for (const LeadRange& r : set.ranges)
        if (b >= r.first && b <= r.last)
            return r.length;
    return 1;
}

// What the converter of the set to UTF-8 makes of the bytes: the error it
// stops with and the bytes it consumed.
std::pair<int, long> Convert(int charset, const std::string& bytes) {
    auto cvt = CharSetCvt::Create(charset, CharSetApi::Utf8);
    char out[16];
    const char* s = bytes.data();
    char* t = out;
    cvt->Convert(s, bytes.data() + bytes.size(), t, out + sizeof out);
    return {cvt->GetError(), s - bytes.data()};
}

} // namespace

// The stepper of a set (that path syntax scans names with) and its converter
// take the same bytes for one character.
TEST(CharStep, EachSetStepsAndConvertsByItsLeadBytes) {
    for (const SetLeads& set : setLeads) {
        for (unsigned b = 0; b < 0x100; b++) {
            int want = b < 0x80 ? 1 : Expected(set, b);
            EXPECT_EQ(set.lead((unsigned char)b), want) << set.charset << " " << b;
            // Trail bytes that are a separator, a letter or a lead elsewhere.
            std::string text = std::string(1, char(b)) + "\x5C\xA1/";
            const char* p = text.c_str();
            const char* end = p + text.size();
            EXPECT_EQ(CharStep::Next(set.charset, p, end) - p, want) << set.charset << " " << b;
            EXPECT_EQ(CharStep::ForCharSet(p, set.charset, end)->Advance() - p, want)
                << set.charset << " " << b;
            // The converter waits for the rest of a character the lead byte
            // begins, and reads a whole character or nothing.
            std::pair<int, long> lone = Convert(set.charset, std::string(1, char(b)));
            if (want > 1)
                EXPECT_EQ(lone, std::make_pair(int(CharSetCvt::Partial), 0L))
                    << set.charset << " " << b;
            else
                EXPECT_NE(lone.first, int(CharSetCvt::Partial)) << set.charset << " " << b;
            std::pair<int, long> whole = Convert(
                set.charset, std::string(1, char(b)) + std::string(size_t(want - 1), '\xA1'));
            EXPECT_EQ(whole.second, whole.first == CharSetCvt::NoError ? long(want) : 0L)
                << set.charset << " " << b;
        }
    }
}

TEST(CharStep, NeverStepsOverTheEndOrTheTerminatingZero) {
    // The lead byte asks for more bytes than the text holds.
    struct {
        int charset;
        std::string text;
        const char* steps;
    } cases[] = {
        {CharSetApi::Utf8, std::string("\xE3\x81", 2), "2"},
        {CharSetApi::Utf8, std::string("\xF0", 1), "1"},
        {CharSetApi::ShiftJis, std::string("\x81", 1), "1"},
        {CharSetApi::EucJp, std::string("\x8F\xA1", 2), "2"},
        {CharSetApi::Cp949, std::string("\xB0", 1), "1"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(Steps(c.charset, c.text, true), c.steps) << c.charset;
        // The same bytes as a zero-terminated text stop at the zero byte.
        EXPECT_EQ(Steps(c.charset, c.text, false), c.steps) << c.charset;
    }
    const char sjis[] = "\x81";
    CharStepShiftJis step(sjis);
    EXPECT_EQ(step.Advance(), sjis + 1);
    const char text[] = "ab";
    CharStep bounded(text + 2, text + 2);
    EXPECT_EQ(bounded.Advance(), text + 2);
}

// CharSetApi name and code-page tables, and the CharStep family.
#include "support/i18n/CharSetApi.h"

#include <atomic>
#include <cstring>
#include <strings.h>

#include "support/i18n/PosixLocale.h"

namespace {

// The position in this table is the enum value of CharSetApi::CharSet, so ShiftJis = 4 finds
// "shiftjis" at index 4. A new set takes the next number and goes at the end of both.
const char* const charSetNames[] = {
    "none",        "utf8",          "iso8859-1",
    "utf16-nobom", "shiftjis",      "eucjp",
    "winansi",     "winoem",        "macosroman",
    "iso8859-15",  "iso8859-5",     "koi8-r",
    "cp1251",      "utf16le",       "utf16be",
    "utf16le-bom", "utf16be-bom",   "utf16",
    "utf8-bom",    "utf32-nobom",   "utf32le",
    "utf32be",     "utf32le-bom",   "utf32be-bom",
    "utf32",       "utf8unchecked", "utf8unchecked-bom",
    "cp949",       "cp936",         "cp950",
    "cp850",       "cp858",         "cp1253",
    "cp737",       "iso8859-7",     "cp1250",
    "cp852",       "iso8859-2",
};
const int charSetCount = sizeof(charSetNames) / sizeof(charSetNames[0]);
// Catches a name added or dropped, but not two names in the wrong order.
static_assert(sizeof(charSetNames) / sizeof(charSetNames[0]) == 38, "38 character sets");

struct CodePageRow {
    int codePage;
    int charset;
};

const CodePageRow codePages[] = {
    {437, CharSetApi::WinOem},       {850, CharSetApi::Cp850},
    {852, CharSetApi::Cp852},        {858, CharSetApi::Cp858},
    {932, CharSetApi::ShiftJis},     {936, CharSetApi::Cp936},
    {949, CharSetApi::Cp949},        {950, CharSetApi::Cp950},
    {1200, CharSetApi::Utf16LeBom},  {1201, CharSetApi::Utf16BeBom},
    {1250, CharSetApi::Cp1250},      {1251, CharSetApi::Cp1251},
    {1252, CharSetApi::WinAnsi},     {1253, CharSetApi::Cp1253},
    {10000, CharSetApi::MacOsRoman}, {12000, CharSetApi::Utf32LeBom},
    {12001, CharSetApi::Utf32BeBom}, {20866, CharSetApi::Koi8R},
    {20932, CharSetApi::EucJp},      {28591, CharSetApi::Iso8859_1},
    {28592, CharSetApi::Iso8859_2},  {28595, CharSetApi::Iso8859_5},
    {28597, CharSetApi::Iso8859_7},  {28605, CharSetApi::Iso8859_15},
    {65001, CharSetApi::Utf8},
};

// Locale codeset names (as nl_langinfo(CODESET) gives them) and the code
// pages they stand for. The C locale's ASCII stands for no translation and is
// handled apart.
struct CodesetRow {
    const char* codeset;
    int codePage;
};

// Several spellings may share a number: SHIFT_JIS, SJIS and CP932 all give 932. Each number needs
// a row in codePages, or FromCodePage answers Unknown for that locale.
const CodesetRow codesets[] = {
    {"UTF-8", 65001},      {"ISO-8859-1", 28591},  {"ISO-8859-2", 28592}, {"ISO-8859-5", 28595},
    {"ISO-8859-7", 28597}, {"ISO-8859-15", 28605}, {"KOI8-R", 20866},     {"CP1250", 1250},
    {"CP1251", 1251},      {"CP1252", 1252},       {"CP1253", 1253},      {"CP437", 437},
    {"IBM437", 437},       {"CP850", 850},         {"IBM850", 850},       {"CP852", 852},
    {"IBM852", 852},       {"CP858", 858},         {"SHIFT_JIS", 932},    {"SJIS", 932},
    {"CP932", 932},        {"EUC-JP", 20932},      {"GBK", 936},          {"GB2312", 936},
    {"CP936", 936},        {"EUC-KR", 949},        {"CP949", 949},        {"BIG5", 950},
    {"CP950", 950},        {"MACINTOSH", 10000},
};

bool IsAsciiCodeset(const char* codeset) {
    return !strcmp(codeset, "ANSI_X3.4-1968") || !strcmp(codeset, "ASCII") ||
           !strcmp(codeset, "US-ASCII");
}

} // namespace

int CharSetApi::Count() {
    return charSetCount;
}

const char* CharSetApi::ToName(int charset) {
    if (charset < 0 || charset >= charSetCount)
        return nullptr;
    return charSetNames[charset];
}

// The match is case-sensitive: "utf8" gives 1, "UTF8" gives Unknown.
int CharSetApi::FromName(const char* name) {
    if (!name)
        return Unknown;
    if (!strcmp(name, "auto"))
        return FromCodePage();
    for (int i = 0; i < charSetCount; i++)
        if (!strcmp(name, charSetNames[i]))
            return i;
    return Unknown;
}

int CharSetApi::FromCodePageNumber(int codePage) {
    for (const CodePageRow& row : codePages)
        if (row.codePage == codePage)
            return row.charset;
    return Unknown;
}

// Case is ignored but punctuation counts: "utf-8" gives 65001, while "utf8" matches no row and
// gives 0. The 0 has no row in codePages either, so FromCodePageNumber turns it into Unknown.
int CharSetApi::CodePageOfCodeset(const char* codeset) {
    for (const CodesetRow& row : codesets)
        if (!strcasecmp(codeset, row.codeset))
            return row.codePage;
    return 0;
}

// Goes from locale codeset to code page to set: EUC-KR gives 949, which gives Cp949.
int CharSetApi::FromCodePage() {
    std::string codeset;
    if (!LocaleCodeset(codeset))
        return Unknown;
    // Must come before the table lookup: ASCII has no row in codesets, so it would come out as
    // Unknown (-1) instead of None (0).
    if (IsAsciiCodeset(codeset.c_str()))
        return None;
    return FromCodePageNumber(CodePageOfCodeset(codeset.c_str()));
}

// Relies on the numbers 13 to 26 being Unicode sets without a gap; Utf8 (1) and Utf16NoBom (3) lie
// outside that range and are tested by themselves.
bool CharSetApi::IsUnicodeCharSet(int charset) {
    return charset == Utf8 || charset == Utf16NoBom ||
           (charset >= Utf16Le && charset <= Utf8UncheckedBom);
}

namespace {
// Relaxed order is enough for the number itself, but a reader may not count on seeing other data
// written before it was set.
std::atomic<int> fileNameCharSet{CharSetApi::None};
}

int CharSetApi::FileNameCharSet() {
    return fileNameCharSet.load(std::memory_order_relaxed);
}

void CharSetApi::SetFileNameCharSet(int charset) {
    fileNameCharSet.store(charset, std::memory_order_relaxed);
}

// Virtual, because ForCharSet hands out derived steppers that are deleted through a CharStep
// pointer.
CharStep::~CharStep() = default;

// The first byte is stepped over whatever its value. Without an end, the caller must therefore
// test for the terminating zero before stepping.
const char* CharStep::StepBytes(int extra) {
    if (end && ptr >= end)
        return ptr;
    ++ptr;
    // Each further byte is tested before it is passed, so a character cut short stops at the end
    // or the zero: a lead byte 0x83 followed by 0 moves one byte only.
    while (extra-- > 0 && Readable(ptr))
        ++ptr;
    return ptr;
}

// The end is tested here as well as in StepBytes, because the lead byte is read first. The cast
// matters where char is signed: 0x83 would otherwise be negative. A length of 3 becomes 2 extra
// bytes; their values are not checked against the set.
const char* CharStep::StepLead(int (*lead)(unsigned char)) {
    if (end && ptr >= end)
        return ptr;
    return StepBytes(lead((unsigned char)*ptr) - 1);
}

const char* CharStep::Advance() {
    return StepBytes(0);
}

const char* CharStepUTF8::Advance() {
    if (end && ptr >= end)
        return ptr;
    unsigned char c = (unsigned char)*ptr;
    // Stray continuation bytes (80-BF), FE and FF count as characters of one byte, so the cursor
    // still moves on. In E2 82 41 the lead asks for two more bytes, but 41 is no continuation
    // byte, and the step ends before it.
    int extra = c >= 0xC0 && c <= 0xDF   ? 1
                : c >= 0xE0 && c <= 0xEF ? 2
                : c >= 0xF0 && c <= 0xF7 ? 3
                : c >= 0xF8 && c <= 0xFB ? 4
                : c >= 0xFC && c <= 0xFD ? 5
                                         : 0;
    ++ptr;
    // A malformed sequence never swallows the byte after it: only
    // continuation bytes belong to the character.
    while (extra-- > 0 && Readable(ptr) && ((unsigned char)*ptr & 0xC0) == 0x80)
        ++ptr;
    return ptr;
}

// For 83 5C the step is two bytes, so the 5C is not mistaken for a backslash.
const char* CharStepShiftJis::Advance() {
    return StepLead(CharSetLead::ShiftJis);
}

const char* CharStepEUCJP::Advance() {
    return StepLead(CharSetLead::EucJp);
}

const char* CharStepCP949::Advance() {
    return StepLead(CharSetLead::Cp949);
}

// One stepper serves both sets because CharSetLead::Cp950 forwards to Cp936. If their rules ever
// part, cp950 needs its own stepper in ForCharSet and Next.
const char* CharStepCN::Advance() {
    return StepLead(CharSetLead::Cp936);
}

// The stepper keeps only the pointers, so the text must outlive it. Sets without a case, None and
// Unknown among them, step byte by byte.
std::unique_ptr<CharStep> CharStep::ForCharSet(const char* p, int charset, const char* end) {
    switch (charset) {
    case CharSetApi::Utf8:
        return std::make_unique<CharStepUTF8>(p, end);
    case CharSetApi::ShiftJis:
        return std::make_unique<CharStepShiftJis>(p, end);
    case CharSetApi::EucJp:
        return std::make_unique<CharStepEUCJP>(p, end);
    case CharSetApi::Cp949:
        return std::make_unique<CharStepCP949>(p, end);
    case CharSetApi::Cp936:
    case CharSetApi::Cp950:
        return std::make_unique<CharStepCN>(p, end);
    default:
        return std::make_unique<CharStep>(p, end);
    }
}

// The cases must stay the same as in ForCharSet, or the two would split a text differently. The
// result points into the caller's text, so it stays valid after the temporary stepper is gone.
const char* CharStep::Next(int charset, const char* p, const char* end) {
    switch (charset) {
    case CharSetApi::Utf8:
        return CharStepUTF8(p, end).Advance();
    case CharSetApi::ShiftJis:
        return CharStepShiftJis(p, end).Advance();
    case CharSetApi::EucJp:
        return CharStepEUCJP(p, end).Advance();
    case CharSetApi::Cp949:
        return CharStepCP949(p, end).Advance();
    case CharSetApi::Cp936:
    case CharSetApi::Cp950:
        return CharStepCN(p, end).Advance();
    default:
        return CharStep(p, end).Advance();
    }
}

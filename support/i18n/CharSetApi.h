// CharSetApi: the numbering and names of the character sets the system knows,
// the console's set for "auto", and which sets are Unicode ones.
// CharSetLead: the lead bytes of the multi-byte sets, the one rule that the
// steppers and the converters of a set share.
// CharStep: walks a text one character at a time in a multi-byte encoding, so
// that path and text code never cuts a double-byte character in two.
#pragma once

#include <memory>

class CharSetApi {
public:
    enum CharSet {
        None = 0,
        Utf8 = 1,
        Iso8859_1 = 2,
        Utf16NoBom = 3,
        ShiftJis = 4,
        EucJp = 5,
        WinAnsi = 6,
        WinOem = 7,
        MacOsRoman = 8,
        Iso8859_15 = 9,
        Iso8859_5 = 10,
        Koi8R = 11,
        Cp1251 = 12,
        Utf16Le = 13,
        Utf16Be = 14,
        Utf16LeBom = 15,
        Utf16BeBom = 16,
        Utf16 = 17,
        Utf8Bom = 18,
        Utf32NoBom = 19,
        Utf32Le = 20,
        Utf32Be = 21,
        Utf32LeBom = 22,
        Utf32BeBom = 23,
        Utf32 = 24,
        Utf8Unchecked = 25,
        Utf8UncheckedBom = 26,
        Cp949 = 27,
        Cp936 = 28,
        Cp950 = 29,
        Cp850 = 30,
        Cp858 = 31,
        Cp1253 = 32,
        Cp737 = 33,
        Iso8859_7 = 34,
        Cp1250 = 35,
        Cp852 = 36,
        Iso8859_2 = 37,
        Unknown = -1,
    };

    static int Count();
    // The name of a set, or null for a number outside 0 to Count()-1.
    static const char* ToName(int charset);
    // "auto" gives FromCodePage(); otherwise the set whose name equals the
    // text exactly, or -1.
    static int FromName(const char* name);
    // The set of the console's code page (from the locale's codeset), or -1.
    static int FromCodePage();
    // The set for a code-page number, or -1.
    static int FromCodePageNumber(int codePage);
    // The code-page number a locale codeset name stands for, or 0.
    static int CodePageOfCodeset(const char* codeset);
    static bool IsUnicodeCharSet(int charset);

    // The process-wide character set of file names (0 until the client
    // connection settles its character sets). Read and written atomically.
    static int FileNameCharSet();
    static void SetFileNameCharSet(int charset);
};

// The number of bytes of the character that a byte begins, by set. A
// stepper moves over that many bytes and a converter reads that many, so
// that the byte after a lead byte (a 0x5C, say) is never taken for a
// character of its own by the one and for the trail byte by the other.
struct CharSetLead {
    // Code page 932: 81-9F and E0-FC lead (F0-F9 the user-defined area).
    static int ShiftJis(unsigned char c) {
        return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC) ? 2 : 1;
    }
    // 8F leads three bytes (JIS X 0212), 8E and A1-FE two.
    static int EucJp(unsigned char c) {
        return c == 0x8F ? 3 : c == 0x8E || (c >= 0xA1 && c <= 0xFE) ? 2 : 1;
    }
    static int Cp949(unsigned char c) { return c >= 0x81 && c <= 0xFD && c != 0xC9 ? 2 : 1; }
    // Code pages 936 and 950: 81-FE (in 950 the rows without a mapping too,
    // so that a trail byte after them is still no character of its own).
    static int Cp936(unsigned char c) { return c >= 0x81 && c <= 0xFE ? 2 : 1; }
    static int Cp950(unsigned char c) { return Cp936(c); }
};

class CharStep {
public:
    // Steps over the text from p; never past end when end is given, and never
    // over the terminating zero byte of a multi-byte character.
    explicit CharStep(const char* p, const char* end = nullptr) : ptr(p), end(end) {}
    virtual ~CharStep();

    // Moves past one character and returns the new position.
    virtual const char* Advance();
    const char* Ptr() const { return ptr; }

    static std::unique_ptr<CharStep> ForCharSet(const char* p, int charset,
                                                const char* end = nullptr);
    // The position after the character at p, as ForCharSet's stepper would
    // step, without allocating one.
    static const char* Next(int charset, const char* p, const char* end = nullptr);

protected:
    // Steps one byte, then up to extra more that are readable and not zero.
    const char* StepBytes(int extra);
    // Steps over the character whose length lead gives for the byte at the
    // cursor (nothing at the end).
    const char* StepLead(int (*lead)(unsigned char));
    bool Readable(const char* q) const { return (!end || q < end) && *q; }

    const char* ptr;
    const char* end;
};

class CharStepUTF8 : public CharStep {
public:
    using CharStep::CharStep;
    const char* Advance() override;
};

class CharStepShiftJis : public CharStep {
public:
    using CharStep::CharStep;
    const char* Advance() override;
};

class CharStepEUCJP : public CharStep {
public:
    using CharStep::CharStep;
    const char* Advance() override;
};

class CharStepCP949 : public CharStep {
public:
    using CharStep::CharStep;
    const char* Advance() override;
};

// cp936 and cp950.
class CharStepCN : public CharStep {
public:
    using CharStep::CharStep;
    const char* Advance() override;
};

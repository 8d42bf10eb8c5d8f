// CharSetCvtTables: the table-driven converters between UTF-8 and the
// single-byte code pages, Shift-JIS, EUC-JP and the code pages 936, 949 and
// 950. Each looks codes up in the constant tables of CharSetTables.h by
// binary search (CharSetCvt::LookupCode), follows the Convert contract of
// CharSetCvt, and maps the user-defined areas of Shift-JIS and EUC-JP to and
// from the private-use code points from U+E000 by arithmetic.
#pragma once

#include "support/i18n/CharSetCvt.h"
#include "support/i18n/CharSetTables.h"

// Declares a converter class for each direction of each set: the classes that read UTF-8 derive
// from CharSetCvtFromUTF8, the others from CharSetCvt. Each concrete class supplies Duplicate and
// MakeReverse, which return a converter the caller owns, while the code-page classes share their
// table members through CharSetCvtCptoUTF8 and CharSetCvtUTF8toCp. Convert takes source and target
// by reference, so it can move both as it goes. The converters keep plain pointers to their tables
// and free none, so a table must outlive every converter that uses it.
class CharSetCvtSimpletoUTF8 : public CharSetCvt {
public:
    explicit CharSetCvtSimpletoUTF8(const CharSetSimpleRecord* record) : record(record) {}
    std::unique_ptr<CharSetCvt> Duplicate() const override;
    std::unique_ptr<CharSetCvt> MakeReverse() const override;
    void Convert(const char*& source, const char* sourceEnd, char*& target,
                 char* targetEnd) override;

private:
    // One record holds both directions, so the same pointer can serve this class and
    // CharSetCvtUTF8toSimple. toUnicode begins at firstByte: with a firstByte of 0x80, byte 0xE9
    // is entry 0x69.
    const CharSetSimpleRecord* record;
};

class CharSetCvtUTF8toSimple : public CharSetCvtFromUTF8 {
public:
    explicit CharSetCvtUTF8toSimple(const CharSetSimpleRecord* record) : record(record) {}
    std::unique_ptr<CharSetCvt> Duplicate() const override;
    std::unique_ptr<CharSetCvt> MakeReverse() const override;
    void Convert(const char*& source, const char* sourceEnd, char*& target,
                 char* targetEnd) override;

private:
    // The toByte pairs have 16-bit keys, so a code point above U+FFFF has no byte in any record.
    const CharSetSimpleRecord* record;
};

class CharSetCvtShiftJistoUTF8 : public CharSetCvt {
public:
    std::unique_ptr<CharSetCvt> Duplicate() const override;
    std::unique_ptr<CharSetCvt> MakeReverse() const override;
    void Convert(const char*& source, const char* sourceEnd, char*& target,
                 char* targetEnd) override;
    // Stepping must know the set, because a Shift-JIS trail byte can have an ASCII value: in 83 5C
    // the second byte is half of a character, not a backslash.
    std::unique_ptr<CharStep> NewCharStep(const char* p, const char* end) const override;
    void DebugMapping(unsigned from, unsigned to) const override;
    void DebugRoundTrip(unsigned from, unsigned to, unsigned back) const override;
};

class CharSetCvtUTF8toShiftJis : public CharSetCvtFromUTF8 {
public:
    std::unique_ptr<CharSetCvt> Duplicate() const override;
    std::unique_ptr<CharSetCvt> MakeReverse() const override;
    void Convert(const char*& source, const char* sourceEnd, char*& target,
                 char* targetEnd) override;
    void DebugMapping(unsigned from, unsigned to) const override;
    void DebugRoundTrip(unsigned from, unsigned to, unsigned back) const override;
};

// A character takes one to three bytes here. The three bytes 8F A2 AF have the key 0xA2AF - 0x8080
// = 0x222F, which keeps them apart from the two-byte code A2 AF with key 0xA2AF.
class CharSetCvtEUCJPtoUTF8 : public CharSetCvt {
public:
    std::unique_ptr<CharSetCvt> Duplicate() const override;
    std::unique_ptr<CharSetCvt> MakeReverse() const override;
    void Convert(const char*& source, const char* sourceEnd, char*& target,
                 char* targetEnd) override;
    std::unique_ptr<CharStep> NewCharStep(const char* p, const char* end) const override;
    void DebugMapping(unsigned from, unsigned to) const override;
    void DebugRoundTrip(unsigned from, unsigned to, unsigned back) const override;
};

class CharSetCvtUTF8toEUCJP : public CharSetCvtFromUTF8 {
public:
    std::unique_ptr<CharSetCvt> Duplicate() const override;
    std::unique_ptr<CharSetCvt> MakeReverse() const override;
    void Convert(const char*& source, const char* sourceEnd, char*& target,
                 char* targetEnd) override;
    void DebugMapping(unsigned from, unsigned to) const override;
    void DebugRoundTrip(unsigned from, unsigned to, unsigned back) const override;
};

// Code pages 936, 949 and 950 to UTF-8: the table, its count and index, and
// the set's lead-byte test.
class CharSetCvtCptoUTF8 : public CharSetCvt {
public:
    // The three arguments must describe the same table: the index holds positions in that table,
    // so an index of another one would lead to wrong pairs.
    CharSetCvtCptoUTF8(const CharSetPair* table, int count, const CharSetIndex* index)
        : table(table), count(count), index(index) {}
    virtual bool IsLeadByte(unsigned c) const = 0;
    void DebugMapping(unsigned from, unsigned to) const override;
    void DebugRoundTrip(unsigned from, unsigned to, unsigned back) const override;

protected:
    // The lead-byte test comes in as a template argument, so bytes can be tested without a virtual
    // call to IsLeadByte.
    template <class Lead>
    void ConvertWith(Lead isLead, const char*& source, const char* sourceEnd, char*& target,
                     char* targetEnd);

    const CharSetPair* table;
    // Equals index->start[CharSetTables::blocks], the end mark of the last block.
    int count;
    // Key 0x8143 is in block 0x814 at bit 3. If bits 0, 1 and 3 of that block are set, two bits
    // lie below it and its pair is table[start[0x814] + 2]. Bit 3 must be tested first, since the
    // sum also gives a position for a key that is absent.
    const CharSetIndex* index;
};

class CharSetCvtCp936toUTF8 : public CharSetCvtCptoUTF8 {
public:
    CharSetCvtCp936toUTF8();
    // The cast keeps the low eight bits, so a negative char that arrives as 0xFFFFFF81 is still
    // tested as 0x81. Being static, the test needs no converter object.
    static bool Lead(unsigned c) { return CharSetLead::Cp936((unsigned char)c) == 2; }
    // Forwards to Lead, so that the virtual and the static test cannot disagree.
    bool IsLeadByte(unsigned c) const override { return Lead(c); }
    std::unique_ptr<CharSetCvt> Duplicate() const override;
    std::unique_ptr<CharSetCvt> MakeReverse() const override;
    void Convert(const char*& source, const char* sourceEnd, char*& target,
                 char* targetEnd) override;
    // Trail bytes of this code page can fall in the ASCII range, so a step that looked at single
    // bytes could stop in the middle of a character.
    std::unique_ptr<CharStep> NewCharStep(const char* p, const char* end) const override;
};

class CharSetCvtCp949toUTF8 : public CharSetCvtCptoUTF8 {
public:
    CharSetCvtCp949toUTF8();
    static bool Lead(unsigned c) { return CharSetLead::Cp949((unsigned char)c) == 2; }
    bool IsLeadByte(unsigned c) const override { return Lead(c); }
    std::unique_ptr<CharSetCvt> Duplicate() const override;
    std::unique_ptr<CharSetCvt> MakeReverse() const override;
    void Convert(const char*& source, const char* sourceEnd, char*& target,
                 char* targetEnd) override;
    std::unique_ptr<CharStep> NewCharStep(const char* p, const char* end) const override;
};

class CharSetCvtCp950toUTF8 : public CharSetCvtCptoUTF8 {
public:
    CharSetCvtCp950toUTF8();
    static bool Lead(unsigned c) { return CharSetLead::Cp950((unsigned char)c) == 2; }
    bool IsLeadByte(unsigned c) const override { return Lead(c); }
    std::unique_ptr<CharSetCvt> Duplicate() const override;
    std::unique_ptr<CharSetCvt> MakeReverse() const override;
    void Convert(const char*& source, const char* sourceEnd, char*& target,
                 char* targetEnd) override;
    std::unique_ptr<CharStep> NewCharStep(const char* p, const char* end) const override;
};

// UTF-8 to code pages 936, 949 and 950: the table, its count and index.
class CharSetCvtUTF8toCp : public CharSetCvtFromUTF8 {
public:
    CharSetCvtUTF8toCp(const CharSetPair* table, int count, const CharSetIndex* index)
        : table(table), count(count), index(index) {}
    // One Convert serves all three code pages: the input is UTF-8 whatever the target, so no
    // lead-byte test of the set is needed and only the table differs.
    void Convert(const char*& source, const char* sourceEnd, char*& target,
                 char* targetEnd) override;
    void DebugMapping(unsigned from, unsigned to) const override;
    void DebugRoundTrip(unsigned from, unsigned to, unsigned back) const override;

protected:
    // Keys are code points and values are codes of the set. A code point above U+FFFF must not be
    // cut down to a key: U+14E00 would then be found as U+4E00.
    const CharSetPair* table;
    int count;
    const CharSetIndex* index;
};

// Adds no state to the base; the subclass exists to choose the table and to give Duplicate and
// MakeReverse their concrete types.
class CharSetCvtUTF8toCp936 : public CharSetCvtUTF8toCp {
public:
    CharSetCvtUTF8toCp936();
    std::unique_ptr<CharSetCvt> Duplicate() const override;
    std::unique_ptr<CharSetCvt> MakeReverse() const override;
};

class CharSetCvtUTF8toCp949 : public CharSetCvtUTF8toCp {
public:
    CharSetCvtUTF8toCp949();
    std::unique_ptr<CharSetCvt> Duplicate() const override;
    std::unique_ptr<CharSetCvt> MakeReverse() const override;
};

class CharSetCvtUTF8toCp950 : public CharSetCvtUTF8toCp {
public:
    CharSetCvtUTF8toCp950();
    std::unique_ptr<CharSetCvt> Duplicate() const override;
    std::unique_ptr<CharSetCvt> MakeReverse() const override;
};

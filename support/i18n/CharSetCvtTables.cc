// CharSetCvtTables: the table-driven converters, the lookup, their debug
// prints and the factory of the table-driven sets. Every converter runs one
// of two loops, ConvertToUtf8 and ConvertFromUtf8, with what its set adds:
// how a character of the set is read, or how a code point is mapped and
// written.
//
// Every reader of UTF-8 here validates its input (RFC 3629) through
// CharSetUtf8, as the other converters do (EUC-JP also takes a stray
// continuation byte as the code point of its value). The tables never hold a
// code point above U+FFFF, so a four-byte character has no mapping and what
// is written is one to three bytes of UTF-8.
//
// Process-wide state: none (the tables are constant).
#include "support/i18n/CharSetCvtTables.h"

#include "support/i18n/CharSetUtf8.h"
#include "support/text/DebugLog.h"

#include <algorithm>
#include <cstdio>

namespace {

inline const unsigned char* U(const char* p) {
    return reinterpret_cast<const unsigned char*>(p);
}

const uint32_t NoCode = 0xFFFD;

// Line and column kept in registers through a conversion loop and stored
// back once at its end: the converter's own fields could alias the bytes the
// loop writes, which would cost a load and a store per character.
struct Tally {
    Tally(int& line, int& column) : lineRef(line), columnRef(column), line(line), column(column) {}
    ~Tally() {
        lineRef = line;
        columnRef = column;
    }
    void Add(uint32_t c) {
        if (c == '\n') {
            line++;
            column = 0;
        } else {
            column++;
        }
    }
    int& lineRef;
    int& columnRef;
    int line;
    int column;
};

// The user-defined areas: Shift-JIS F040-F9FC and EUC-JP rows F5-FE (after 8F
// too) against U+E000-U+E757.
const uint32_t UserFirst = 0xE000;
const uint32_t UserLast = 0xE757;

// Writes the EUC-JP text of a table code for the debug prints.
void EucText(unsigned code, char* out, size_t size) {
    if (code >= 0x8000 || code < 0x80)
        snprintf(out, size, "%6x", code);
    else if (code >= 0xA1 && code <= 0xDF)
        snprintf(out, size, "  8e%2x", code);
    else if (code >= 0x100)
        snprintf(out, size, "8f%4x", code + 0x8080);
    else
        snprintf(out, size, "%6x", code);
}

// The number of bits set in a 16-bit value, without relying on a processor
// instruction the build may not assume.
inline uint32_t BitsSet16(uint32_t x) {
    x = x - ((x >> 1) & 0x5555);
    x = (x & 0x3333) + ((x >> 2) & 0x3333);
    x = (x + (x >> 4)) & 0x0F0F;
    return (x + (x >> 8)) & 0x1F;
}

// The value of code in a sorted pair table through the table's index: no
// search, and one branch, which input of one set predicts well.
inline uint32_t Find(uint32_t code, const CharSetPair* pairs, const CharSetIndex& index,
                     uint32_t fallback) {
    if (code > 0xFFFF)
        return fallback;
    const uint32_t shift = CharSetTables::indexShift;
    uint32_t block = code >> shift, bit = code & ((1u << shift) - 1);
    uint32_t bits = index.bits[block];
    if (!((bits >> bit) & 1))
        return fallback;
    uint32_t below = BitsSet16(bits & ((1u << bit) - 1));
    return pairs[index.start[block] + below].value;
}

// The debug prints of the sets whose codes print as four hex digits
// (Shift-JIS and the code pages), to Unicode and from it.
void PrintToUnicode(unsigned from, unsigned to) {
    DebugLog::Printf("%04x -> U+%04x\n", from, to);
}

void PrintRoundTripToUnicode(unsigned from, unsigned to, unsigned back) {
    if (back == 0xFFFE)
        DebugLog::Printf("%04x -> U+%04x -> unknown\n", from, to);
    else
        DebugLog::Printf("%04x -> U+%04x -> %04x\n", from, to, back);
}

void PrintFromUnicode(unsigned from, unsigned to) {
    DebugLog::Printf("U+%04x -> %04x\n", from, to);
}

void PrintRoundTripFromUnicode(unsigned from, unsigned to, unsigned back) {
    if (back == 0xFFFE)
        DebugLog::Printf("U+%04x -> %04x -> unknown\n", from, to);
    else
        DebugLog::Printf("U+%04x -> %04x -> U+%04x\n", from, to, back);
}

// The loop of every converter here to UTF-8. ASCII stands for itself in
// every set; set.Read(p, end, code, used) reads any other character at p,
// giving its code point (at most U+FFFF) and its length in bytes, or the
// error that stops before it. The set is taken by value so that what it
// holds stays in registers while the loop writes bytes. Returns the error
// the conversion stopped with, NoError when it ran out of input or room.
template <class Set>
int ConvertToUtf8(const Set set, const char*& source, const char* sourceEnd, char*& target,
                  char* targetEnd, int& line, int& column) {
    const char* s = source;
    char* t = target;
    Tally tally(line, column);
    const unsigned char* e = U(sourceEnd);
    int error = CharSetCvt::NoError;
    while (s < sourceEnd && t < targetEnd) {
        unsigned c = *U(s);
        if (c < 0x80) {
            *t++ = char(c);
            s++;
            tally.Add(c);
            continue;
        }
        uint32_t code;
        int used;
        error = set.Read(U(s), e, code, used);
        if (error != CharSetCvt::NoError)
            break;
        int n = CharSetUtf8::Length(code);
        if (targetEnd - t < n) {
            error = CharSetCvt::Partial;
            break;
        }
        CharSetUtf8::Put(t, code, n);
        s += used;
        tally.Add(code);
    }
    source = s;
    target = t;
    return error;
}

// The loop of every converter here from UTF-8. ASCII stands for itself in
// every set; set.Decode reads any other character as CharSetUtf8::Decode
// does, set.Map gives its code in the set or NoCode, and set.Put writes that
// code, false when the room is short. A U+FEFF without a code is dropped
// while atStart holds; the first character converted clears it.
template <class Set>
int ConvertFromUtf8(const Set set, bool& atStart, const char*& source, const char* sourceEnd,
                    char*& target, char* targetEnd, int& line, int& column) {
    const char* s = source;
    char* t = target;
    Tally tally(line, column);
    const unsigned char* e = U(sourceEnd);
    bool start = atStart;
    int error = CharSetCvt::NoError;
    while (s < sourceEnd && t < targetEnd) {
        unsigned c = *U(s);
        if (c < 0x80) {
            *t++ = char(c);
            s++;
            start = false;
            tally.Add(c);
            continue;
        }
        uint32_t code;
        int n = set.Decode(U(s), e, code);
        if (n <= 0) {
            error = n == 0 ? CharSetCvt::Partial : CharSetCvt::NoMapping;
            break;
        }
        uint32_t value = set.Map(code);
        if (value == NoCode) {
            if (start && code == 0xFEFF) {
                start = false;
                s += n;
                continue;
            }
            error = CharSetCvt::NoMapping;
            break;
        }
        if (!set.Put(value, t, targetEnd)) {
            error = CharSetCvt::Partial;
            break;
        }
        start = false;
        s += n;
        tally.Add(code);
    }
    atStart = start;
    source = s;
    target = t;
    return error;
}

// The reading of UTF-8 of every set from UTF-8 but EUC-JP.
struct StrictUtf8 {
    static int Decode(const unsigned char* s, const unsigned char* e, uint32_t& code) {
        return CharSetUtf8::Decode(s, e, code);
    }
};

// The writing of Shift-JIS and the code pages: a code of 0x100 or above is
// its two bytes and needs a byte of room more than it writes.
struct DoubleByteOut : StrictUtf8 {
    static bool Put(uint32_t value, char*& t, char* targetEnd) {
        if (value >= 0x100) {
            if (targetEnd - t < 3)
                return false;
            *t++ = char(value >> 8);
        }
        *t++ = char(value);
        return true;
    }
};

struct SimpleIn {
    unsigned first;
    const uint16_t* toUnicode;
    int Read(const unsigned char* p, const unsigned char*, uint32_t& code, int& used) const {
        unsigned c = *p;
        code = c < first ? NoCode : toUnicode[c - first];
        used = 1;
        return code == NoCode ? CharSetCvt::NoMapping : CharSetCvt::NoError;
    }
};

struct SimpleOut : StrictUtf8 {
    const CharSetPair* toByte;
    int count;
    uint32_t Map(uint32_t code) const {
        return CharSetCvt::LookupCode(code, toByte, count, NoCode);
    }
    static bool Put(uint32_t value, char*& t, char*) {
        *t++ = char(value);
        return true;
    }
};

struct ShiftJisIn {
    int Read(const unsigned char* p, const unsigned char* e, uint32_t& code, int& used) const {
        unsigned c = *p;
        used = CharSetLead::ShiftJis((unsigned char)c);
        uint32_t key = c;
        if (used == 2) {
            if (e - p < 2)
                return CharSetCvt::Partial;
            key = c << 8 | p[1];
        }
        code = Find(key, CharSetTables::shiftJisToUnicode, CharSetTables::shiftJisToUnicodeIndex,
                    NoCode);
        if (code != NoCode)
            return CharSetCvt::NoError;
        unsigned trail = key & 0xFF;
        if (used == 2 && c >= 0xF0 && c <= 0xF9 &&
            ((trail >= 0x40 && trail <= 0x7E) || (trail >= 0x80 && trail <= 0xFC))) {
            code = UserFirst + (c - 0xF0) * 188 + (trail - 0x40) - (trail >= 0x80 ? 1 : 0);
            return CharSetCvt::NoError;
        }
        return CharSetCvt::NoMapping;
    }
};

struct ShiftJisOut : DoubleByteOut {
    uint32_t Map(uint32_t code) const {
        uint32_t value = Find(code, CharSetTables::unicodeToShiftJis,
                              CharSetTables::unicodeToShiftJisIndex, NoCode);
        if (value != NoCode || code < UserFirst || code > UserLast)
            return value;
        uint32_t k = code - UserFirst;
        uint32_t trail = 0x40 + k % 188;
        return (0xF0 + k / 188) << 8 | (trail + (k % 188 > 62 ? 1 : 0));
    }
};

struct EucJpIn {
    int Read(const unsigned char* p, const unsigned char* e, uint32_t& code, int& used) const {
        unsigned c = *p;
        used = CharSetLead::EucJp((unsigned char)c);
        if (e - p < used)
            return CharSetCvt::Partial;
        if (used == 1) {
            // A C1 control, A0 or FF: a code of one byte.
            code =
                Find(c, CharSetTables::eucJpToUnicode, CharSetTables::eucJpToUnicodeIndex, NoCode);
            return code == NoCode ? CharSetCvt::NoMapping : CharSetCvt::NoError;
        }
        uint32_t key;
        bool valid;
        if (c == 0x8E) {
            key = p[1];
            valid = key >= 0xA1 && key <= 0xDF;
        } else if (c == 0x8F) {
            key = (uint32_t(p[1]) << 8 | p[2]) - 0x8080;
            valid = p[1] >= 0xA1 && p[1] <= 0xFE && p[2] >= 0xA1 && p[2] <= 0xFE;
        } else {
            key = c << 8 | p[1];
            valid = true;
        }
        code = valid ? Find(key, CharSetTables::eucJpToUnicode, CharSetTables::eucJpToUnicodeIndex,
                            NoCode)
                     : NoCode;
        if (code != NoCode)
            return CharSetCvt::NoError;
        unsigned row = c == 0x8F ? p[1] : c;
        unsigned cell = c == 0x8F ? p[2] : p[1];
        if (valid && c != 0x8E && row >= 0xF5 && row <= 0xFE && cell >= 0xA1 && cell <= 0xFE) {
            code = UserFirst + (row - 0xF5) * 94 + (cell - 0xA1) + (c == 0x8F ? 940 : 0);
            return CharSetCvt::NoError;
        }
        return CharSetCvt::NoMapping;
    }
};

struct EucJpOut {
    static int Decode(const unsigned char* s, const unsigned char* e, uint32_t& code) {
        // A stray continuation byte where a character starts: taken as the
        // code point of the same value.
        if (*s <= 0xBF) {
            code = *s;
            return 1;
        }
        return CharSetUtf8::Decode(s, e, code);
    }

    uint32_t Map(uint32_t code) const {
        uint32_t value =
            Find(code, CharSetTables::unicodeToEucJp, CharSetTables::unicodeToEucJpIndex, NoCode);
        if (value != NoCode || code < UserFirst || code > UserLast)
            return value;
        uint32_t k = code - UserFirst;
        uint32_t row = k / 94, cell = k % 94;
        if (row < 10)
            value = (0xF5 + row) << 8 | (0xA1 + cell);
        else
            value = ((0xF5 + row - 10) << 8 | (0xA1 + cell)) - 0x8080;
        // Rows F9-FC also hold the NEC-selected IBM extensions: a code that
        // reads back as one of them cannot stand for a user-defined
        // character.
        if (Find(value, CharSetTables::eucJpToUnicode, CharSetTables::eucJpToUnicodeIndex,
                 NoCode) != NoCode)
            return NoCode;
        return value;
    }

    // A code needs one byte of room more than it writes.
    static bool Put(uint32_t value, char*& t, char* targetEnd) {
        unsigned char out[3];
        int w;
        if (value < 0x100 && !(value >= 0xA1 && value <= 0xDF)) {
            out[0] = (unsigned char)value;
            w = 1;
        } else if (value < 0x100) {
            out[0] = 0x8E;
            out[1] = (unsigned char)value;
            w = 2;
        } else if (value < 0xA100) {
            uint32_t v = value + 0x8080;
            out[0] = 0x8F;
            out[1] = (unsigned char)(v >> 8);
            out[2] = (unsigned char)v;
            w = 3;
        } else {
            out[0] = (unsigned char)(value >> 8);
            out[1] = (unsigned char)value;
            w = 2;
        }
        if (targetEnd - t < w + 1)
            return false;
        for (int i = 0; i < w; i++)
            *t++ = char(out[i]);
        return true;
    }
};

template <class Lead> struct CpIn {
    Lead isLead;
    const CharSetPair* table;
    CharSetIndex index;
    int Read(const unsigned char* p, const unsigned char* e, uint32_t& code, int& used) const {
        unsigned c = *p;
        used = 1;
        uint32_t key = c;
        if (isLead(c)) {
            if (e - p < 2)
                return CharSetCvt::Partial;
            key = c << 8 | p[1];
            used = 2;
        }
        code = Find(key, table, index, NoCode);
        return code == NoCode ? CharSetCvt::NoMapping : CharSetCvt::NoError;
    }
};

struct CpOut : DoubleByteOut {
    const CharSetPair* table;
    CharSetIndex index;
    uint32_t Map(uint32_t code) const { return Find(code, table, index, NoCode); }
};

} // namespace

uint32_t CharSetCvt::LookupCode(uint32_t code, const CharSetPair* pairs, int count,
                                uint32_t fallback) {
    if (count <= 0)
        return fallback;
    const CharSetPair* base = pairs;
    size_t n = size_t(count);
    // Halving without a branch on the comparison: the search takes the same
    // steps for every code, which the processor predicts well.
    while (n > 1) {
        size_t half = n >> 1;
        base = base[half].key <= code ? base + half : base;
        n -= half;
    }
    return base->key == code ? base->value : fallback;
}

// Single-byte code pages

std::unique_ptr<CharSetCvt> CharSetCvtSimpletoUTF8::Duplicate() const {
    return std::make_unique<CharSetCvtSimpletoUTF8>(record);
}

std::unique_ptr<CharSetCvt> CharSetCvtSimpletoUTF8::MakeReverse() const {
    return std::make_unique<CharSetCvtUTF8toSimple>(record);
}

void CharSetCvtSimpletoUTF8::Convert(const char*& source, const char* sourceEnd, char*& target,
                                     char* targetEnd) {
    const SimpleIn set{unsigned(record->firstByte), record->toUnicode};
    if (int error = ConvertToUtf8(set, source, sourceEnd, target, targetEnd, lineNumber, column))
        lastError = error;
}

std::unique_ptr<CharSetCvt> CharSetCvtUTF8toSimple::Duplicate() const {
    return std::make_unique<CharSetCvtUTF8toSimple>(record);
}

std::unique_ptr<CharSetCvt> CharSetCvtUTF8toSimple::MakeReverse() const {
    return std::make_unique<CharSetCvtSimpletoUTF8>(record);
}

void CharSetCvtUTF8toSimple::Convert(const char*& source, const char* sourceEnd, char*& target,
                                     char* targetEnd) {
    SimpleOut set;
    set.toByte = record->toByte;
    set.count = record->toByteCount;
    if (int error =
            ConvertFromUtf8(set, atStart, source, sourceEnd, target, targetEnd, lineNumber, column))
        lastError = error;
}

// Shift-JIS

std::unique_ptr<CharSetCvt> CharSetCvtShiftJistoUTF8::Duplicate() const {
    return std::make_unique<CharSetCvtShiftJistoUTF8>();
}

std::unique_ptr<CharSetCvt> CharSetCvtShiftJistoUTF8::MakeReverse() const {
    return std::make_unique<CharSetCvtUTF8toShiftJis>();
}

std::unique_ptr<CharStep> CharSetCvtShiftJistoUTF8::NewCharStep(const char* p,
                                                                const char* end) const {
    return std::make_unique<CharStepShiftJis>(p, end);
}

void CharSetCvtShiftJistoUTF8::Convert(const char*& source, const char* sourceEnd, char*& target,
                                       char* targetEnd) {
    if (int error =
            ConvertToUtf8(ShiftJisIn{}, source, sourceEnd, target, targetEnd, lineNumber, column))
        lastError = error;
}

void CharSetCvtShiftJistoUTF8::DebugMapping(unsigned from, unsigned to) const {
    PrintToUnicode(from, to);
}

void CharSetCvtShiftJistoUTF8::DebugRoundTrip(unsigned from, unsigned to, unsigned back) const {
    PrintRoundTripToUnicode(from, to, back);
}

std::unique_ptr<CharSetCvt> CharSetCvtUTF8toShiftJis::Duplicate() const {
    return std::make_unique<CharSetCvtUTF8toShiftJis>();
}

std::unique_ptr<CharSetCvt> CharSetCvtUTF8toShiftJis::MakeReverse() const {
    return std::make_unique<CharSetCvtShiftJistoUTF8>();
}

void CharSetCvtUTF8toShiftJis::Convert(const char*& source, const char* sourceEnd, char*& target,
                                       char* targetEnd) {
    if (int error = ConvertFromUtf8(ShiftJisOut{}, atStart, source, sourceEnd, target, targetEnd,
                                    lineNumber, column))
        lastError = error;
}

void CharSetCvtUTF8toShiftJis::DebugMapping(unsigned from, unsigned to) const {
    PrintFromUnicode(from, to);
}

void CharSetCvtUTF8toShiftJis::DebugRoundTrip(unsigned from, unsigned to, unsigned back) const {
    PrintRoundTripFromUnicode(from, to, back);
}

// EUC-JP

std::unique_ptr<CharSetCvt> CharSetCvtEUCJPtoUTF8::Duplicate() const {
    return std::make_unique<CharSetCvtEUCJPtoUTF8>();
}

std::unique_ptr<CharSetCvt> CharSetCvtEUCJPtoUTF8::MakeReverse() const {
    return std::make_unique<CharSetCvtUTF8toEUCJP>();
}

std::unique_ptr<CharStep> CharSetCvtEUCJPtoUTF8::NewCharStep(const char* p, const char* end) const {
    return std::make_unique<CharStepEUCJP>(p, end);
}

void CharSetCvtEUCJPtoUTF8::Convert(const char*& source, const char* sourceEnd, char*& target,
                                    char* targetEnd) {
    if (int error =
            ConvertToUtf8(EucJpIn{}, source, sourceEnd, target, targetEnd, lineNumber, column))
        lastError = error;
}

void CharSetCvtEUCJPtoUTF8::DebugMapping(unsigned from, unsigned to) const {
    char text[16];
    EucText(from, text, sizeof text);
    DebugLog::Printf("%s -> U+%04x\n", text, to);
}

void CharSetCvtEUCJPtoUTF8::DebugRoundTrip(unsigned from, unsigned to, unsigned back) const {
    char text[16];
    EucText(from, text, sizeof text);
    if (back == 0xFFFE) {
        DebugLog::Printf("%s -> U+%04x -> unknown\n", text, to);
        return;
    }
    char again[16];
    EucText(back, again, sizeof again);
    DebugLog::Printf("%s", text);
    DebugLog::Printf(" -> U+%04x -> %s\n", to, again);
}

std::unique_ptr<CharSetCvt> CharSetCvtUTF8toEUCJP::Duplicate() const {
    return std::make_unique<CharSetCvtUTF8toEUCJP>();
}

std::unique_ptr<CharSetCvt> CharSetCvtUTF8toEUCJP::MakeReverse() const {
    return std::make_unique<CharSetCvtEUCJPtoUTF8>();
}

void CharSetCvtUTF8toEUCJP::Convert(const char*& source, const char* sourceEnd, char*& target,
                                    char* targetEnd) {
    if (int error = ConvertFromUtf8(EucJpOut{}, atStart, source, sourceEnd, target, targetEnd,
                                    lineNumber, column))
        lastError = error;
}

void CharSetCvtUTF8toEUCJP::DebugMapping(unsigned from, unsigned to) const {
    char text[16];
    EucText(to, text, sizeof text);
    DebugLog::Printf("U+%04x -> %s\n", from, text);
}

void CharSetCvtUTF8toEUCJP::DebugRoundTrip(unsigned from, unsigned to, unsigned back) const {
    char text[16];
    EucText(to, text, sizeof text);
    if (back == 0xFFFE)
        DebugLog::Printf("U+%04x -> %s -> unknown\n", from, text);
    else
        DebugLog::Printf("U+%04x -> %s -> U+%04x\n", from, text, back);
}

// Code pages 936, 949 and 950

template <class Lead>
void CharSetCvtCptoUTF8::ConvertWith(Lead isLead, const char*& source, const char* sourceEnd,
                                     char*& target, char* targetEnd) {
    const CpIn<Lead> set{isLead, table, *index};
    if (int error = ConvertToUtf8(set, source, sourceEnd, target, targetEnd, lineNumber, column))
        lastError = error;
}

void CharSetCvtCptoUTF8::DebugMapping(unsigned from, unsigned to) const {
    PrintToUnicode(from, to);
}

void CharSetCvtCptoUTF8::DebugRoundTrip(unsigned from, unsigned to, unsigned back) const {
    PrintRoundTripToUnicode(from, to, back);
}

CharSetCvtCp936toUTF8::CharSetCvtCp936toUTF8()
    : CharSetCvtCptoUTF8(CharSetTables::cp936ToUnicode, CharSetTables::cp936ToUnicodeCount,
                         &CharSetTables::cp936ToUnicodeIndex) {}

std::unique_ptr<CharSetCvt> CharSetCvtCp936toUTF8::Duplicate() const {
    return std::make_unique<CharSetCvtCp936toUTF8>();
}

std::unique_ptr<CharSetCvt> CharSetCvtCp936toUTF8::MakeReverse() const {
    return std::make_unique<CharSetCvtUTF8toCp936>();
}

void CharSetCvtCp936toUTF8::Convert(const char*& source, const char* sourceEnd, char*& target,
                                    char* targetEnd) {
    ConvertWith(Lead, source, sourceEnd, target, targetEnd);
}

std::unique_ptr<CharStep> CharSetCvtCp936toUTF8::NewCharStep(const char* p, const char* end) const {
    return std::make_unique<CharStepCN>(p, end);
}

CharSetCvtCp949toUTF8::CharSetCvtCp949toUTF8()
    : CharSetCvtCptoUTF8(CharSetTables::cp949ToUnicode, CharSetTables::cp949ToUnicodeCount,
                         &CharSetTables::cp949ToUnicodeIndex) {}

std::unique_ptr<CharSetCvt> CharSetCvtCp949toUTF8::Duplicate() const {
    return std::make_unique<CharSetCvtCp949toUTF8>();
}

std::unique_ptr<CharSetCvt> CharSetCvtCp949toUTF8::MakeReverse() const {
    return std::make_unique<CharSetCvtUTF8toCp949>();
}

void CharSetCvtCp949toUTF8::Convert(const char*& source, const char* sourceEnd, char*& target,
                                    char* targetEnd) {
    ConvertWith(Lead, source, sourceEnd, target, targetEnd);
}

std::unique_ptr<CharStep> CharSetCvtCp949toUTF8::NewCharStep(const char* p, const char* end) const {
    return std::make_unique<CharStepCP949>(p, end);
}

CharSetCvtCp950toUTF8::CharSetCvtCp950toUTF8()
    : CharSetCvtCptoUTF8(CharSetTables::cp950ToUnicode, CharSetTables::cp950ToUnicodeCount,
                         &CharSetTables::cp950ToUnicodeIndex) {}

std::unique_ptr<CharSetCvt> CharSetCvtCp950toUTF8::Duplicate() const {
    return std::make_unique<CharSetCvtCp950toUTF8>();
}

std::unique_ptr<CharSetCvt> CharSetCvtCp950toUTF8::MakeReverse() const {
    return std::make_unique<CharSetCvtUTF8toCp950>();
}

void CharSetCvtCp950toUTF8::Convert(const char*& source, const char* sourceEnd, char*& target,
                                    char* targetEnd) {
    ConvertWith(Lead, source, sourceEnd, target, targetEnd);
}

std::unique_ptr<CharStep> CharSetCvtCp950toUTF8::NewCharStep(const char* p, const char* end) const {
    return std::make_unique<CharStepCN>(p, end);
}

void CharSetCvtUTF8toCp::Convert(const char*& source, const char* sourceEnd, char*& target,
                                 char* targetEnd) {
    CpOut set;
    set.table = table;
    set.index = *index;
    if (int error =
            ConvertFromUtf8(set, atStart, source, sourceEnd, target, targetEnd, lineNumber, column))
        lastError = error;
}

void CharSetCvtUTF8toCp::DebugMapping(unsigned from, unsigned to) const {
    PrintFromUnicode(from, to);
}

void CharSetCvtUTF8toCp::DebugRoundTrip(unsigned from, unsigned to, unsigned back) const {
    PrintRoundTripFromUnicode(from, to, back);
}

CharSetCvtUTF8toCp936::CharSetCvtUTF8toCp936()
    : CharSetCvtUTF8toCp(CharSetTables::unicodeToCp936, CharSetTables::unicodeToCp936Count,
                         &CharSetTables::unicodeToCp936Index) {}

std::unique_ptr<CharSetCvt> CharSetCvtUTF8toCp936::Duplicate() const {
    return std::make_unique<CharSetCvtUTF8toCp936>();
}

std::unique_ptr<CharSetCvt> CharSetCvtUTF8toCp936::MakeReverse() const {
    return std::make_unique<CharSetCvtCp936toUTF8>();
}

CharSetCvtUTF8toCp949::CharSetCvtUTF8toCp949()
    : CharSetCvtUTF8toCp(CharSetTables::unicodeToCp949, CharSetTables::unicodeToCp949Count,
                         &CharSetTables::unicodeToCp949Index) {}

std::unique_ptr<CharSetCvt> CharSetCvtUTF8toCp949::Duplicate() const {
    return std::make_unique<CharSetCvtUTF8toCp949>();
}

std::unique_ptr<CharSetCvt> CharSetCvtUTF8toCp949::MakeReverse() const {
    return std::make_unique<CharSetCvtCp949toUTF8>();
}

CharSetCvtUTF8toCp950::CharSetCvtUTF8toCp950()
    : CharSetCvtUTF8toCp(CharSetTables::unicodeToCp950, CharSetTables::unicodeToCp950Count,
                         &CharSetTables::unicodeToCp950Index) {}

std::unique_ptr<CharSetCvt> CharSetCvtUTF8toCp950::Duplicate() const {
    return std::make_unique<CharSetCvtUTF8toCp950>();
}

std::unique_ptr<CharSetCvt> CharSetCvtUTF8toCp950::MakeReverse() const {
    return std::make_unique<CharSetCvtCp950toUTF8>();
}

// The factory of the table-driven sets

namespace {

// The single-byte record of a set, or -1.
int SimpleRecordOf(int set) {
    switch (set) {
    case CharSetApi::WinAnsi:
        return 6;
    case CharSetApi::WinOem:
        return 0;
    case CharSetApi::MacOsRoman:
        return 1;
    case CharSetApi::Iso8859_15:
        return 2;
    case CharSetApi::Iso8859_5:
        return 3;
    case CharSetApi::Koi8R:
        return 4;
    case CharSetApi::Cp1251:
        return 5;
    case CharSetApi::Cp850:
        return 7;
    case CharSetApi::Cp858:
        return 8;
    case CharSetApi::Cp1253:
        return 9;
    case CharSetApi::Cp737:
        return 11;
    case CharSetApi::Iso8859_7:
        return 10;
    case CharSetApi::Cp1250:
        return 12;
    case CharSetApi::Cp852:
        return 13;
    case CharSetApi::Iso8859_2:
        return 14;
    default:
        return -1;
    }
}

} // namespace

std::unique_ptr<CharSetCvt> CharSetCvt::CreateTableDriven(int from, int to) {
    bool fromUtf8 = from == Utf8;
    if (fromUtf8 == (to == Utf8))
        return nullptr;
    int set = fromUtf8 ? to : from;
    int record = SimpleRecordOf(set);
    if (record >= 0) {
        const CharSetSimpleRecord* r = &CharSetTables::simple[record];
        if (fromUtf8)
            return std::make_unique<CharSetCvtUTF8toSimple>(r);
        return std::make_unique<CharSetCvtSimpletoUTF8>(r);
    }
    switch (set) {
    case ShiftJis:
        if (fromUtf8)
            return std::make_unique<CharSetCvtUTF8toShiftJis>();
        return std::make_unique<CharSetCvtShiftJistoUTF8>();
    case EucJp:
        if (fromUtf8)
            return std::make_unique<CharSetCvtUTF8toEUCJP>();
        return std::make_unique<CharSetCvtEUCJPtoUTF8>();
    case Cp936:
        if (fromUtf8)
            return std::make_unique<CharSetCvtUTF8toCp936>();
        return std::make_unique<CharSetCvtCp936toUTF8>();
    case Cp949:
        if (fromUtf8)
            return std::make_unique<CharSetCvtUTF8toCp949>();
        return std::make_unique<CharSetCvtCp949toUTF8>();
    case Cp950:
        if (fromUtf8)
            return std::make_unique<CharSetCvtUTF8toCp950>();
        return std::make_unique<CharSetCvtCp950toUTF8>();
    default:
        return nullptr;
    }
}

// CharSetCvtTables: the table-driven converters, the lookup, their debug
// prints and the factory of the table-driven sets.
//
// Every reader of UTF-8 here validates its input (RFC 3629), as the other
// converters do. The tables never hold a code point above U+FFFF, so a
// four-byte character has no mapping.
//
// Process-wide state: none (the tables are constant).
#include "support/i18n/CharSetCvtTables.h"

#include "support/text/DebugLog.h"

#include <algorithm>
#include <cstdio>

namespace {

inline const unsigned char* U(const char* p) {
    return reinterpret_cast<const unsigned char*>(p);
}

// The character at s: its length (1-4) with code set; 0 when the input ends
// inside it; -1 when it is not well-formed UTF-8.
inline int DecodeUtf8(const unsigned char* s, const unsigned char* e, uint32_t& code) {
    unsigned c = s[0];
    if (c < 0x80) {
        code = c;
        return 1;
    }
    unsigned lo = 0x80, hi = 0xBF;
    int n;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            lo = 0xA0;
        else if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F;
    } else {
        return -1;
    }
    code = c & (0x7Fu >> n);
    for (int i = 1; i < n; i++) {
        if (s + i >= e)
            return 0;
        unsigned b = s[i];
        if (b < lo || b > hi)
            return -1;
        lo = 0x80;
        hi = 0xBF;
        code = (code << 6) | (b & 0x3F);
    }
    return n;
}

inline int Utf8Length(uint32_t c) {
    return c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
}

// Writes c (at most U+FFFF) as n bytes of UTF-8.
inline void PutUtf8(char*& t, uint32_t c, int n) {
    unsigned char* p = reinterpret_cast<unsigned char*>(t);
    if (n == 1) {
        p[0] = (unsigned char)c;
    } else if (n == 2) {
        p[0] = (unsigned char)(0xC0 | (c >> 6));
        p[1] = (unsigned char)(0x80 | (c & 0x3F));
    } else {
        p[0] = (unsigned char)(0xE0 | (c >> 12));
        p[1] = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
        p[2] = (unsigned char)(0x80 | (c & 0x3F));
    }
    t += n;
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
    const char* s = source;
    char* t = target;
    Tally tally(lineNumber, column);
    const unsigned first = unsigned(record->firstByte);
    const uint16_t* toUnicode = record->toUnicode;
    while (s < sourceEnd && t < targetEnd) {
        unsigned c = *U(s);
        if (c < 0x80) {
            *t++ = char(c);
            s++;
            tally.Add(c);
            continue;
        }
        uint32_t code = c < first ? NoCode : toUnicode[c - first];
        if (code == NoCode) {
            lastError = NoMapping;
            break;
        }
        int n = Utf8Length(code);
        if (targetEnd - t < n) {
            lastError = Partial;
            break;
        }
        PutUtf8(t, code, n);
        s++;
        tally.Add(code);
    }
    source = s;
    target = t;
}

std::unique_ptr<CharSetCvt> CharSetCvtUTF8toSimple::Duplicate() const {
    return std::make_unique<CharSetCvtUTF8toSimple>(record);
}

std::unique_ptr<CharSetCvt> CharSetCvtUTF8toSimple::MakeReverse() const {
    return std::make_unique<CharSetCvtSimpletoUTF8>(record);
}

void CharSetCvtUTF8toSimple::Convert(const char*& source, const char* sourceEnd, char*& target,
                                     char* targetEnd) {
    const char* s = source;
    char* t = target;
    Tally tally(lineNumber, column);
    const unsigned char* e = U(sourceEnd);
    bool start = atStart;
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
        int n = DecodeUtf8(U(s), e, code);
        if (n <= 0) {
            lastError = n == 0 ? Partial : NoMapping;
            break;
        }
        uint32_t byte = LookupCode(code, record->toByte, record->toByteCount, NoCode);
        if (byte == NoCode) {
            if (start && code == 0xFEFF) {
                start = false;
                s += n;
                continue;
            }
            lastError = NoMapping;
            break;
        }
        start = false;
        *t++ = char(byte);
        s += n;
        tally.Add(code);
    }
    atStart = start;
    source = s;
    target = t;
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
    const char* s = source;
    char* t = target;
    Tally tally(lineNumber, column);
    while (s < sourceEnd && t < targetEnd) {
        unsigned c = *U(s);
        // The one-byte codes below 0x80 are ASCII in the table: copied.
        if (c < 0x80) {
            *t++ = char(c);
            s++;
            tally.Add(c);
            continue;
        }
        int used = 1;
        uint32_t key = c;
        if (c <= 0xA0 || c >= 0xE0) {
            if (sourceEnd - s < 2) {
                lastError = Partial;
                break;
            }
            unsigned trail = U(s)[1];
            key = c << 8 | trail;
            used = 2;
        }
        uint32_t code = Find(key, CharSetTables::shiftJisToUnicode,
                             CharSetTables::shiftJisToUnicodeIndex, NoCode);
        if (code == NoCode) {
            unsigned trail = key & 0xFF;
            if (used == 2 && c >= 0xF0 && c <= 0xF9 &&
                ((trail >= 0x40 && trail <= 0x7E) || (trail >= 0x80 && trail <= 0xFC))) {
                code = UserFirst + (c - 0xF0) * 188 + (trail - 0x40) - (trail >= 0x80 ? 1 : 0);
            } else {
                lastError = NoMapping;
                break;
            }
        }
        int n = Utf8Length(code);
        if (targetEnd - t < n) {
            lastError = Partial;
            break;
        }
        PutUtf8(t, code, n);
        s += used;
        tally.Add(code);
    }
    source = s;
    target = t;
}

void CharSetCvtShiftJistoUTF8::DebugMapping(unsigned from, unsigned to) const {
    DebugLog::Printf("%04x -> U+%04x\n", from, to);
}

void CharSetCvtShiftJistoUTF8::DebugRoundTrip(unsigned from, unsigned to, unsigned back) const {
    if (back == 0xFFFE)
        DebugLog::Printf("%04x -> U+%04x -> unknown\n", from, to);
    else
        DebugLog::Printf("%04x -> U+%04x -> %04x\n", from, to, back);
}

std::unique_ptr<CharSetCvt> CharSetCvtUTF8toShiftJis::Duplicate() const {
    return std::make_unique<CharSetCvtUTF8toShiftJis>();
}

std::unique_ptr<CharSetCvt> CharSetCvtUTF8toShiftJis::MakeReverse() const {
    return std::make_unique<CharSetCvtShiftJistoUTF8>();
}

void CharSetCvtUTF8toShiftJis::Convert(const char*& source, const char* sourceEnd, char*& target,
                                       char* targetEnd) {
    const char* s = source;
    char* t = target;
    Tally tally(lineNumber, column);
    const unsigned char* e = U(sourceEnd);
    bool start = atStart;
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
        int n = DecodeUtf8(U(s), e, code);
        if (n <= 0) {
            lastError = n == 0 ? Partial : NoMapping;
            break;
        }
        uint32_t value = Find(code, CharSetTables::unicodeToShiftJis,
                              CharSetTables::unicodeToShiftJisIndex, NoCode);
        if (value == NoCode) {
            if (code >= UserFirst && code <= UserLast) {
                uint32_t k = code - UserFirst;
                uint32_t trail = 0x40 + k % 188;
                value = (0xF0 + k / 188) << 8 | (trail + (k % 188 > 62 ? 1 : 0));
            } else if (start && code == 0xFEFF) {
                start = false;
                s += n;
                continue;
            } else {
                lastError = NoMapping;
                break;
            }
        }
        if (value >= 0x100) {
            if (targetEnd - t < 3) {
                lastError = Partial;
                break;
            }
            *t++ = char(value >> 8);
        }
        *t++ = char(value);
        start = false;
        s += n;
        tally.Add(code);
    }
    atStart = start;
    source = s;
    target = t;
}

void CharSetCvtUTF8toShiftJis::DebugMapping(unsigned from, unsigned to) const {
    DebugLog::Printf("U+%04x -> %04x\n", from, to);
}

void CharSetCvtUTF8toShiftJis::DebugRoundTrip(unsigned from, unsigned to, unsigned back) const {
    if (back == 0xFFFE)
        DebugLog::Printf("U+%04x -> %04x -> unknown\n", from, to);
    else
        DebugLog::Printf("U+%04x -> %04x -> U+%04x\n", from, to, back);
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
    const char* s = source;
    char* t = target;
    Tally tally(lineNumber, column);
    while (s < sourceEnd && t < targetEnd) {
        unsigned c = *U(s);
        // ASCII, DEL included, stands for itself.
        if (c < 0x80) {
            *t++ = char(c);
            s++;
            tally.Add(c);
            continue;
        }
        const unsigned char* p = U(s);
        int used = c == 0x8F ? 3 : 2;
        if (sourceEnd - s < used) {
            lastError = Partial;
            break;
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
        uint32_t code = valid ? Find(key, CharSetTables::eucJpToUnicode,
                                     CharSetTables::eucJpToUnicodeIndex, NoCode)
                              : NoCode;
        if (code == NoCode) {
            unsigned row = c == 0x8F ? p[1] : c;
            unsigned cell = c == 0x8F ? p[2] : p[1];
            if (valid && c != 0x8E && row >= 0xF5 && row <= 0xFE && cell >= 0xA1 && cell <= 0xFE) {
                code = UserFirst + (row - 0xF5) * 94 + (cell - 0xA1) + (c == 0x8F ? 940 : 0);
            } else {
                lastError = NoMapping;
                break;
            }
        }
        int n = Utf8Length(code);
        if (targetEnd - t < n) {
            lastError = Partial;
            break;
        }
        PutUtf8(t, code, n);
        s += used;
        tally.Add(code);
    }
    source = s;
    target = t;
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
    const char* s = source;
    char* t = target;
    Tally tally(lineNumber, column);
    const unsigned char* e = U(sourceEnd);
    bool start = atStart;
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
        int n;
        if (c <= 0xBF) {
            // A stray continuation byte where a character starts: taken as
            // the code point of the same value.
            code = c;
            n = 1;
        } else {
            n = DecodeUtf8(U(s), e, code);
            if (n <= 0) {
                lastError = n == 0 ? Partial : NoMapping;
                break;
            }
        }
        uint32_t value =
            Find(code, CharSetTables::unicodeToEucJp, CharSetTables::unicodeToEucJpIndex, NoCode);
        if (value == NoCode) {
            if (code >= UserFirst && code <= UserLast) {
                uint32_t k = code - UserFirst;
                uint32_t row = k / 94, cell = k % 94;
                if (row < 10)
                    value = (0xF5 + row) << 8 | (0xA1 + cell);
                else
                    value = ((0xF5 + row - 10) << 8 | (0xA1 + cell)) - 0x8080;
                // Rows F9-FC also hold the NEC-selected IBM extensions: a
                // code that reads back as one of them cannot stand for a
                // user-defined character.
                if (Find(value, CharSetTables::eucJpToUnicode, CharSetTables::eucJpToUnicodeIndex,
                         NoCode) != NoCode) {
                    lastError = NoMapping;
                    break;
                }
            } else if (start && code == 0xFEFF) {
                start = false;
                s += n;
                continue;
            } else {
                lastError = NoMapping;
                break;
            }
        }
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
        if (targetEnd - t < w + 1) {
            lastError = Partial;
            break;
        }
        for (int i = 0; i < w; i++)
            *t++ = char(out[i]);
        start = false;
        s += n;
        tally.Add(code);
    }
    atStart = start;
    source = s;
    target = t;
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
    const char* s = source;
    char* t = target;
    Tally tally(lineNumber, column);
    while (s < sourceEnd && t < targetEnd) {
        unsigned c = *U(s);
        if (c < 0x80) {
            *t++ = char(c);
            s++;
            tally.Add(c);
            continue;
        }
        int used = 1;
        uint32_t key = c;
        if (isLead(c)) {
            if (sourceEnd - s < 2) {
                lastError = Partial;
                break;
            }
            key = c << 8 | U(s)[1];
            used = 2;
        }
        uint32_t code = Find(key, table, *index, NoCode);
        if (code == NoCode) {
            lastError = NoMapping;
            break;
        }
        int n = Utf8Length(code);
        if (targetEnd - t < n) {
            lastError = Partial;
            break;
        }
        PutUtf8(t, code, n);
        s += used;
        tally.Add(code);
    }
    source = s;
    target = t;
}

void CharSetCvtCptoUTF8::DebugMapping(unsigned from, unsigned to) const {
    DebugLog::Printf("%04x -> U+%04x\n", from, to);
}

void CharSetCvtCptoUTF8::DebugRoundTrip(unsigned from, unsigned to, unsigned back) const {
    if (back == 0xFFFE)
        DebugLog::Printf("%04x -> U+%04x -> unknown\n", from, to);
    else
        DebugLog::Printf("%04x -> U+%04x -> %04x\n", from, to, back);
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
    const char* s = source;
    char* t = target;
    Tally tally(lineNumber, column);
    const unsigned char* e = U(sourceEnd);
    bool start = atStart;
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
        int n = DecodeUtf8(U(s), e, code);
        if (n <= 0) {
            lastError = n == 0 ? Partial : NoMapping;
            break;
        }
        uint32_t value = Find(code, table, *index, NoCode);
        if (value == NoCode) {
            if (start && code == 0xFEFF) {
                start = false;
                s += n;
                continue;
            }
            lastError = NoMapping;
            break;
        }
        if (value >= 0x100) {
            if (targetEnd - t < 3) {
                lastError = Partial;
                break;
            }
            *t++ = char(value >> 8);
        }
        *t++ = char(value);
        start = false;
        s += n;
        tally.Add(code);
    }
    atStart = start;
    source = s;
    target = t;
}

void CharSetCvtUTF8toCp::DebugMapping(unsigned from, unsigned to) const {
    DebugLog::Printf("U+%04x -> %04x\n", from, to);
}

void CharSetCvtUTF8toCp::DebugRoundTrip(unsigned from, unsigned to, unsigned back) const {
    if (back == 0xFFFE)
        DebugLog::Printf("U+%04x -> %04x -> unknown\n", from, to);
    else
        DebugLog::Printf("U+%04x -> %04x -> U+%04x\n", from, to, back);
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

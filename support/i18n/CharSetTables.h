// CharSetTables: the constant lookup tables of the table-driven converters
// (CharSetCvtTables.h). Every table is an array of {key, value} pairs sorted
// by key with no key twice, which CharSetCvt::LookupCode searches. Beside
// each double-byte table, its CharSetIndex lets the converters find a key's
// pair without a search (the single-byte ones are small enough to search).
// The arrays are generated from published mappings by
// tools/charset_tables.py into the CharSetTable*.cc files; run it again after
// changing it and commit both.
//
// Keys of the Shift-JIS and code-page tables: a one-byte code, or the lead
// byte times 256 plus the trail byte. EUC-JP keys: a one-byte code (the kana
// 8E A1-DF by their second byte alone), a two-byte code as lead times 256
// plus trail, and a JIS X 0212 code 8F hh ll as (hh * 256 + ll) - 0x8080.
//
// Process-wide state: none; the tables are constant and shared by every
// converter of every thread.
#pragma once

#include <cstdint>

struct CharSetPair {
    uint16_t key;
    uint16_t value;
};

// The index of a sorted pair table, in blocks of 16 keys (the key shifted
// right by indexShift): start[b] is where the pairs of block b begin
// (start[blocks] is the count), and bit k of bits[b] is set when the key
// b * 16 + k is in the table. The pair of a key that is there is at start[b]
// plus the number of bits set below bit k.
struct CharSetIndex {
    const uint16_t* start;
    const uint16_t* bits;
};

// One single-byte code page: the pairs from Unicode to the byte, and the
// code points of the bytes from firstByte up (U+FFFD for an undefined byte).
// Bytes below 0x80 stand for themselves; those from 0x80 to firstByte have no
// mapping.
struct CharSetSimpleRecord {
    const CharSetPair* toByte;
    int toByteCount;
    const uint16_t* toUnicode;
    int firstByte;
};

struct CharSetTables {
    static constexpr int indexShift = 4;
    static constexpr int blocks = 0x10000 >> indexShift;

    // Records 0-14: winoem, macosroman, iso8859-15, iso8859-5, koi8-r, cp1251,
    // winansi, cp850, cp858, cp1253, iso8859-7, cp737, cp1250, cp852,
    // iso8859-2.
    static const CharSetSimpleRecord simple[15];

    static const CharSetPair shiftJisToUnicode[];
    static const int shiftJisToUnicodeCount;
    static const CharSetIndex shiftJisToUnicodeIndex;
    static const CharSetPair unicodeToShiftJis[];
    static const int unicodeToShiftJisCount;
    static const CharSetIndex unicodeToShiftJisIndex;

    static const CharSetPair eucJpToUnicode[];
    static const int eucJpToUnicodeCount;
    static const CharSetIndex eucJpToUnicodeIndex;
    static const CharSetPair unicodeToEucJp[];
    static const int unicodeToEucJpCount;
    static const CharSetIndex unicodeToEucJpIndex;

    static const CharSetPair cp936ToUnicode[];
    static const int cp936ToUnicodeCount;
    static const CharSetIndex cp936ToUnicodeIndex;
    static const CharSetPair unicodeToCp936[];
    static const int unicodeToCp936Count;
    static const CharSetIndex unicodeToCp936Index;

    static const CharSetPair cp949ToUnicode[];
    static const int cp949ToUnicodeCount;
    static const CharSetIndex cp949ToUnicodeIndex;
    static const CharSetPair unicodeToCp949[];
    static const int unicodeToCp949Count;
    static const CharSetIndex unicodeToCp949Index;

    static const CharSetPair cp950ToUnicode[];
    static const int cp950ToUnicodeCount;
    static const CharSetIndex cp950ToUnicodeIndex;
    static const CharSetPair unicodeToCp950[];
    static const int unicodeToCp950Count;
    static const CharSetIndex unicodeToCp950Index;
};

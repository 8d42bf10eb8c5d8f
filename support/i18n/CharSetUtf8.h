// CharSetUtf8: the reading and writing of UTF-8 that the converters of
// CharSetCvt.cc and CharSetCvtTables.cc and the validator share, so that
// every one of them takes the same bytes for well-formed (RFC 3629): no bad
// lead or continuation byte, no overlong form, no encoded surrogate, nothing
// above U+10FFFF. Internal to support/i18n.
#pragma once

#include <cstdint>

struct CharSetUtf8 {
    // How many continuation bytes the lead byte c asks for (1-3), with the
    // range the first of them must fall in so that the character is neither
    // overlong, a surrogate nor above U+10FFFF; 0 when c cannot lead a
    // character. The later continuation bytes are always 0x80-0xBF.
    static int Continuations(unsigned c, unsigned& lo, unsigned& hi) {
        lo = 0x80;
        hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF)
            return 1;
        if (c >= 0xE0 && c <= 0xEF) {
            if (c == 0xE0)
                lo = 0xA0;
            else if (c == 0xED)
                hi = 0x9F;
            return 2;
        }
        if (c >= 0xF0 && c <= 0xF4) {
            if (c == 0xF0)
                lo = 0x90;
            else if (c == 0xF4)
                hi = 0x8F;
            return 3;
        }
        return 0;
    }

    // The character at s (s < e): its length (1-4) with code set; 0 when the
    // input ends inside it; -1 when it is not well-formed.
    static int Decode(const unsigned char* s, const unsigned char* e, uint32_t& code) {
        unsigned c = s[0];
        if (c < 0x80) {
            code = c;
            return 1;
        }
        unsigned lo, hi;
        int n = Continuations(c, lo, hi) + 1;
        if (n == 1)
            return -1;
        // The lead byte's payload: 5, 4 or 3 bits for 2, 3 or 4 bytes.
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

    // The number of bytes of c: 1-3 for the Basic Multilingual Plane (all
    // that the tables of the table-driven converters hold), 4 above it.
    static int Length(uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

    // Writes c as the n bytes Length gave for it and moves t past them.
    static void Put(char*& t, uint32_t c, int n) {
        unsigned char* p = reinterpret_cast<unsigned char*>(t);
        switch (n) {
        case 1:
            p[0] = (unsigned char)c;
            break;
        case 2:
            p[0] = (unsigned char)(0xC0 | (c >> 6));
            p[1] = (unsigned char)(0x80 | (c & 0x3F));
            break;
        case 3:
            p[0] = (unsigned char)(0xE0 | (c >> 12));
            p[1] = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
            p[2] = (unsigned char)(0x80 | (c & 0x3F));
            break;
        default:
            p[0] = (unsigned char)(0xF0 | (c >> 18));
            p[1] = (unsigned char)(0x80 | ((c >> 12) & 0x3F));
            p[2] = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
            p[3] = (unsigned char)(0x80 | (c & 0x3F));
            break;
        }
        t += n;
    }
};

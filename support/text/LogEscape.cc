// EscapeLogText and the UTF-8 reading it needs.
#include "support/text/LogEscape.h"

#include <cstddef>
#include <cstdint>

namespace {

// The length of the well-formed UTF-8 sequence of two bytes or more at p
// (before end), else 0.
uint32_t Utf8Length(const unsigned char* p, const unsigned char* end) {
    unsigned char lead = p[0];
    uint32_t n;
    unsigned char low = 0x80, high = 0xbf; // the bounds of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        n = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        n = 3;
        if (lead == 0xe0)
            low = 0xa0; // no overlong forms
        else if (lead == 0xed)
            high = 0x9f; // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        n = 4;
        if (lead == 0xf0)
            low = 0x90;
        else if (lead == 0xf4)
            high = 0x8f; // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (end - p < static_cast<ptrdiff_t>(n) || p[1] < low || p[1] > high)
        return 0;
    for (uint32_t i = 2; i < n; ++i)
        if (p[i] < 0x80 || p[i] > 0xbf)
            return 0;
    return n;
}

// Whether the well-formed sequence of n bytes at p is a character that is
// not printed: a C1 control, the line or the paragraph separator.
bool IsUnprintedCharacter(const unsigned char* p, uint32_t n) {
    if (n == 2)
        return p[0] == 0xc2 && p[1] <= 0x9f;
    return n == 3 && p[0] == 0xe2 && p[1] == 0x80 && (p[2] == 0xa8 || p[2] == 0xa9);
}

void AppendEscape(StrBuf* out, unsigned char c) {
    static const char hex[] = "0123456789abcdef";
    char escape[4] = {'\\', 'x', hex[c >> 4], hex[c & 0xf]};
    out->AppendBytes(escape, 4);
}

} // namespace

void EscapeLogText(const StrPtr& text, StrBuf* out, LogLineEnds lineEnds) {
    const bool keepLineEnds = lineEnds == LogLineEnds::Kept;
    const auto* p = reinterpret_cast<const unsigned char*>(text.Text());
    const unsigned char* end = p + text.Length();
    const unsigned char* kept = p; // the start of the bytes not yet appended
    auto keep = [&](const unsigned char* to) {
        if (to > kept)
            out->AppendBytes(reinterpret_cast<const char*>(kept), static_cast<uint32_t>(to - kept));
    };
    while (p < end) {
        unsigned char c = *p;
        bool plain = (c >= 0x20 && c < 0x7f) || c == '\t' || (c == '\n' && keepLineEnds);
        // Only where it would read as the start of an escape.
        if (c == '\\' && p + 1 < end && p[1] == 'x')
            plain = false;
        if (plain) {
            ++p;
            continue;
        }
        uint32_t n = c >= 0x80 ? Utf8Length(p, end) : 0;
        if (n && !IsUnprintedCharacter(p, n)) {
            p += n;
            continue;
        }
        keep(p);
        for (uint32_t i = 0; i < (n ? n : 1); ++i)
            AppendEscape(out, p[i]);
        p += n ? n : 1;
        kept = p;
    }
    keep(end);
    out->EnsureNul();
}

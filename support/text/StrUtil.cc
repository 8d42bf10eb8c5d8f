// StrUtil: message and variable expansion, replace-all and hexadecimal
// conversions.
#include "support/text/StrUtil.h"

#include "support/text/StrDict.h"

#include <stdexcept>
#include <utility>

namespace {

// Expands placeholders, replaces substrings and converts between bytes and hexadecimal text.
// ReplaceAll starts from an empty out, whereas BytesToHex and both expanders add to what out
// already holds. The expanders scan their template once, left to right, and look names up in a
// StrDict; inserted values are not scanned again, so a percent sign in a value stays as it is.
// HexToBytes reads a character that is no hexadecimal digit as 0, without reporting it.
int Nibble(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

} // namespace

void StrUtil::ReplaceAll(StrBuf& out, const StrPtr& text, const StrPtr& from, const StrPtr& to) {
    if (out.Capacity() && text.Text() >= out.Text() && text.Text() <= out.Text() + out.Length()) {
        // The text lies in out itself: build beside it.
        StrBuf copy;
        ReplaceAll(copy, StrBuf(text), from, to);
        out = std::move(copy);
        return;
    }
    out.Clear();
    const char* p = text.Text();
    const char* end = p + text.Length();
    uint32_t nf = from.Length();
    if (nf != 0) {
        // Matches are taken left to right without overlap, and inserted text is not searched
        // again: replacing "aa" by "b" in "aaa" gives "ba". An empty from skips the loop, so the
        // text is copied unchanged.
        while (static_cast<uint32_t>(end - p) >= nf) {
            const char* hit = nullptr;
            for (const char* q = p; static_cast<uint32_t>(end - q) >= nf; ++q) {
                if (*q == from.Text()[0] && std::memcmp(q, from.Text(), nf) == 0) {
                    hit = q;
                    break;
                }
            }
            if (!hit)
                break;
            out.AppendBytes(p, static_cast<uint32_t>(hit - p));
            out.Append(to);
            p = hit + nf;
        }
    }
    out.AppendBytes(p, static_cast<uint32_t>(end - p));
    out.EnsureNul();
}

void StrUtil::BytesToHex(const void* bytes, uint32_t n, StrBuf& out) {
    static const char digits[] = "0123456789ABCDEF";
    const unsigned char* b = static_cast<const unsigned char*>(bytes);
    // Checked in 64 bits before out is touched, as n * 2 would wrap in 32 bits from n = 2^31 on.
    if (uint64_t(n) * 2 > UINT32_MAX)
        throw std::length_error("BytesToHex: text beyond 32 bits");
    char* p = out.AppendSpace(n * 2);
    for (uint32_t i = 0; i < n; ++i) {
        p[2 * i] = digits[b[i] >> 4];
        p[2 * i + 1] = digits[b[i] & 15];
    }
    out.EnsureNul();
}

uint32_t StrUtil::HexToBytes(const StrPtr& hex, unsigned char* bytes, uint32_t n) {
    // An odd last digit is ignored: "4A7" gives one pair, the byte 74.
    uint32_t pairs = hex.Length() / 2;
    uint32_t m = n < pairs ? n : pairs;
    const char* h = hex.Text();
    for (uint32_t i = 0; i < m; ++i)
        bytes[i] = static_cast<unsigned char>(Nibble(h[2 * i]) << 4 | Nibble(h[2 * i + 1]));
    return m;
}

// Handles %name%, %% for a percent sign, literals, and sections in square brackets. Given "Open[
// file %f%| nothing]." and f = "a.c", it appends "Open file a.c."; with f absent or empty it
// appends "Open nothing.". An opening without its closing mark ends the expansion, and the rest is
// copied as it stands.
void StrUtil::ExpandMessage(StrBuf& out, const char* format, StrDict& values) {
    const char* pos = format;
    for (;;) {
        const char* open = std::strchr(pos, '%');
        if (!open) {
            out.AppendCStr(pos);
            return;
        }
        if (open[1] == '\'') {
            // A literal: copied as it stands up to its "'%", no '%' inside it read.
            const char* close = std::strstr(open + 2, "'%");
            if (!close) {
                out.AppendCStr(pos);
                return;
            }
            out.AppendBytes(pos, static_cast<uint32_t>(open - pos));
            out.AppendBytes(open + 2, static_cast<uint32_t>(close - (open + 2)));
            pos = close + 2;
            continue;
        }
        const char* close = std::strchr(open + 1, '%');
        if (!close) {
            out.AppendCStr(pos);
            return;
        }
        if (close == open + 1) {
            out.AppendBytes(pos, static_cast<uint32_t>(open - pos));
            out.Extend('%');
            out.EnsureNul();
            pos = close + 1;
            continue;
        }
        uint32_t nameLength = static_cast<uint32_t>(close - (open + 1));
        // Only the lookup uses the shortened name; copying resumes after the real closing '%'.
        if (nameLength > 63)
            nameLength = 63;
        // The value is appended before the next lookup, as BufferDict needs: it returns the same
        // result reference each time.
        const StrPtr* value = values.FindVar(StrPtr(open + 1, nameLength));
        // Only a '[' after the last handled piece counts, since earlier text has already been
        // copied out.
        const char* section = static_cast<const char*>(std::memchr(pos, '[', open - pos));
        if (!section) {
            out.AppendBytes(pos, static_cast<uint32_t>(open - pos));
            if (value)
                out.Append(*value);
            pos = close + 1;
            continue;
        }
        const char* sectionEnd = std::strchr(close + 1, ']');
        if (!sectionEnd) {
            out.AppendCStr(pos);
            return;
        }
        out.AppendBytes(pos, static_cast<uint32_t>(section - pos));
        const char* bar =
            static_cast<const char*>(std::memchr(close + 1, '|', sectionEnd - (close + 1)));
        // An empty value selects the alternative just as an absent one does. The text between the
        // placeholder and the bar or ']' is copied without expansion, so one section serves one
        // placeholder.
        if (value && value->Length()) {
            const char* branchEnd = bar ? bar : sectionEnd;
            out.AppendBytes(section + 1, static_cast<uint32_t>(open - (section + 1)));
            out.Append(*value);
            out.AppendBytes(close + 1, static_cast<uint32_t>(branchEnd - (close + 1)));
        } else if (bar) {
            out.AppendBytes(bar + 1, static_cast<uint32_t>(sectionEnd - (bar + 1)));
        }
        pos = sectionEnd + 1;
    }
}

// Works within the length of text, which needs no terminator. Unlike ExpandMessage, it keeps an
// unknown %name% with its percent signs and can collect the name in missing.
void StrUtil::ExpandVariables(StrBuf& out, const StrPtr& text, StrDict& values, StrDict* missing) {
    const char* pos = text.Text();
    const char* end = pos + text.Length();
    while (pos < end) {
        const char* open = static_cast<const char*>(std::memchr(pos, '%', end - pos));
        if (!open)
            break;
        out.AppendBytes(pos, static_cast<uint32_t>(open - pos));
        const char* close = static_cast<const char*>(std::memchr(open + 1, '%', end - (open + 1)));
        if (!close) {
            // "50% off" thus becomes "50 off": the append after the loop adds what follows the
            // sign.
            pos = open + 1; // a lone '%' is dropped
            break;
        }
        if (close == open + 1) {
            out.Extend('%');
        } else {
            StrPtr name(open + 1, static_cast<uint32_t>(close - (open + 1)));
            if (const StrPtr* value = values.FindVar(name)) {
                out.Append(*value);
            } else {
                out.AppendBytes(open, static_cast<uint32_t>(close + 1 - open));
                // Looked up first, so a name that occurs several times is listed once.
                if (missing && !missing->FindVar(name))
                    missing->SetEmptyVar(name);
            }
        }
        pos = close + 1;
    }
    out.AppendBytes(pos, static_cast<uint32_t>(end - pos));
}

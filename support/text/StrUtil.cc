// StrUtil: replace-all and hexadecimal conversions.
#include "support/text/StrUtil.h"

#include <stdexcept>
#include <utility>

namespace {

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
    uint32_t pairs = hex.Length() / 2;
    uint32_t m = n < pairs ? n : pairs;
    const char* h = hex.Text();
    for (uint32_t i = 0; i < m; ++i)
        bytes[i] = static_cast<unsigned char>(Nibble(h[2 * i]) << 4 | Nibble(h[2 * i + 1]));
    return m;
}

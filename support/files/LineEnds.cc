// LineEnds: the shuffle tables, the span copy and the plain byte path of the
// line-ending translation.
#include "support/files/LineEnds.h"

#include "support/files/FileSys.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#include <xmmintrin.h>
#define VQ_LINE_SHUFFLE 1
#endif

namespace {

// Copies the bytes before the next c from p to d, leaving p at that c (true)
// or at end when there is none (false), and d after what it copied. Sixteen
// bytes are stored at a time where sixteen remain, so d needs room for
// sixteen bytes past the point it reaches; the bytes at p must not overlap d.
// Without wide, the copy goes through memchr and memcpy alone.
// Process-wide: set by tests only (LineEnds::ForceScalar).
std::atomic<bool> forceScalar{false};

inline bool CopyToNext(const char*& p, const char* end, char*& d, char c, bool wide) {
#ifdef __SSE2__
    const __m128i wanted = _mm_set1_epi8(c);
    while (wide && end - p >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, wanted)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), x);
        if (m) {
            int i = __builtin_ctz(m);
            d += i;
            p += i;
            return true;
        }
        d += 16;
        p += 16;
    }
#endif
    const char* hit = static_cast<const char*>(memchr(p, c, static_cast<size_t>(end - p)));
    const char* stop = hit ? hit : end;
    memcpy(d, p, static_cast<size_t>(stop - p));
    d += stop - p;
    p = stop;
    return hit != nullptr;
}

#ifdef VQ_LINE_SHUFFLE
// Line-end translation eight bytes at a time without a branch per line: the
// positions of the line-end bytes among eight form an index into a table of
// byte shuffles that drop the CR of each CR LF (reading) or put a CR before
// each LF (writing), and of how many bytes the shuffle leaves.
struct ShuffleTables {
    alignas(16) unsigned char drop[256][16];
    alignas(16) unsigned char insert[256][16];
    unsigned char kept[256];
    unsigned char grown[256];

    ShuffleTables() {
        for (int m = 0; m < 256; m++) {
            int k = 0;
            int g = 0;
            for (int i = 0; i < 8; i++) {
                if (!(m & (1 << i)))
                    drop[m][k++] = static_cast<unsigned char>(i);
                if (m & (1 << i))
                    insert[m][g++] = 8; // lane 8 holds a CR
                insert[m][g++] = static_cast<unsigned char>(i);
            }
            kept[m] = static_cast<unsigned char>(k);
            grown[m] = static_cast<unsigned char>(g);
            for (; k < 16; k++)
                drop[m][k] = 0x80;
            for (; g < 16; g++)
                insert[m][g] = 0x80;
        }
    }
};

const ShuffleTables& Shuffles() {
    static const ShuffleTables tables;
    return tables;
}

bool HaveShuffle() {
    static const bool have = __builtin_cpu_supports("ssse3");
    return have && !forceScalar.load(std::memory_order_relaxed);
}

// Reading: while at least 17 bytes remain (the byte after a CR decides),
// drops the CR of every CR LF; a lone CR becomes LF when loneLf is set.
__attribute__((target("ssse3"))) void DropCrOfPairs(const char*& from, const char* end, char*& to,
                                                    bool loneLf) {
    const ShuffleTables& t = Shuffles();
    // Locals, not the references: a byte store could otherwise alias them.
    const char* p = from;
    char* d = to;
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i flip = _mm_set1_epi8('\r' ^ '\n');
    const __m128i loneFlip = loneLf ? flip : _mm_setzero_si128();
    while (end - p >= 17) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
        __m128i isCr = _mm_cmpeq_epi8(x, cr);
        __m128i nextLf = _mm_cmpeq_epi8(next, lf);
        x = _mm_xor_si128(x, _mm_and_si128(_mm_andnot_si128(nextLf, isCr), loneFlip));
        unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(isCr, nextLf)));
        unsigned lo = m & 0xff;
        unsigned hi = m >> 8;
        __m128i a =
            _mm_shuffle_epi8(x, _mm_load_si128(reinterpret_cast<const __m128i*>(t.drop[lo])));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), a);
        d += t.kept[lo];
        __m128i b = _mm_shuffle_epi8(_mm_srli_si128(x, 8),
                                     _mm_load_si128(reinterpret_cast<const __m128i*>(t.drop[hi])));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), b);
        d += t.kept[hi];
        p += 16;
    }
    from = p;
    to = d;
}

// Writing: while at least 16 bytes remain, puts a CR before every LF; d
// needs room for 16 bytes past the end of what it receives.
__attribute__((target("ssse3"))) void InsertCrBeforeLf(const char*& from, const char* end,
                                                       char*& to) {
    const ShuffleTables& t = Shuffles();
    const char* p = from;
    char* d = to;
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    while (end - p >= 16) {
        // The caller's bytes may be far from the cache; ask for them early
        // (a prefetch past the end is harmless).
        _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + 1024),
                     _MM_HINT_T0);
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, lf)));
        unsigned lo = m & 0xff;
        unsigned hi = m >> 8;
        __m128i a =
            _mm_shuffle_epi8(_mm_unpacklo_epi64(x, cr),
                             _mm_load_si128(reinterpret_cast<const __m128i*>(t.insert[lo])));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), a);
        d += t.grown[lo];
        __m128i b =
            _mm_shuffle_epi8(_mm_unpackhi_epi64(x, cr),
                             _mm_load_si128(reinterpret_cast<const __m128i*>(t.insert[hi])));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), b);
        d += t.grown[hi];
        p += 16;
    }
    from = p;
    to = d;
}
#endif

} // namespace

void LineEnds::ForceScalar(bool on) {
    forceScalar.store(on, std::memory_order_relaxed);
}

bool LineEnds::UsesShuffles() {
#ifdef VQ_LINE_SHUFFLE
    return HaveShuffle();
#else
    return false;
#endif
}

int LineEnds::FromDisk(int lineMode, char* dst, const char* src, int k, bool* crLast) {
    const char* p = src;
    const char* end = src + k;
    char* d = dst;
    const bool pairs = lineMode == FileType::LineCrlf || lineMode == FileType::LineShare;
    const char lone = lineMode == FileType::LineCrlf ? '\r' : '\n';
    const bool wide = !forceScalar.load(std::memory_order_relaxed);
    *crLast = false;
#ifdef VQ_LINE_SHUFFLE
    if (pairs && HaveShuffle())
        DropCrOfPairs(p, end, d, lone == '\n');
#endif
    // Output never outgrows the input, so copying sixteen bytes at a time
    // stays within dst's k bytes.
    while (CopyToNext(p, end, d, '\r', wide)) {
        p++;
        if (!pairs) {
            *d++ = '\n';
        } else if (p == end) {
            // The byte after this CR is not here yet; the caller decides.
            *d++ = lone;
            *crLast = true;
        } else if (*p == '\n') {
            *d++ = '\n';
            p++;
        } else {
            *d++ = lone;
        }
    }
    return static_cast<int>(d - dst);
}

char* LineEnds::ToDisk(int lineMode, const char* from, const char* end, char* to) {
    const bool crlf = lineMode == FileType::LineCrlf;
    const bool wide = !forceScalar.load(std::memory_order_relaxed);
    const char* p = from;
    char* d = to;
#ifdef VQ_LINE_SHUFFLE
    if (crlf && HaveShuffle())
        InsertCrBeforeLf(p, end, d);
#endif
    // The output has room past its end for the overhang.
    while (CopyToNext(p, end, d, '\n', wide)) {
        p++;
        *d++ = '\r';
        if (crlf)
            *d++ = '\n';
    }
    return d;
}

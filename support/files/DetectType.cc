// FileSys::DetectType: the file-type word of a local file from its status
// and the first bytes of its content, steered by the object's content
// character set.
#include "support/files/FileSys.h"

#include "support/text/TunableTable.h"
#include "support/error/Error.h"
#include "support/i18n/CharSetCvt.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

struct Sample {
    const unsigned char* b;
    int n;
    bool high = false, control = false;

    bool Starts(const char* bytes, int k) const {
        if (n < k)
            return false;
        for (int i = 0; i < k; i++)
            if (b[i] != static_cast<unsigned char>(bytes[i]))
                return false;
        return true;
    }
    unsigned Le16() const { return n >= 2 ? b[0] | (b[1] << 8) : 0x10000; }
    bool Utf16Mark() const { return Le16() == 0xFEFF || Le16() == 0xFFFE; }
};

constexpr bool IsControl(unsigned char c) {
    if (c >= 0x80)
        return false;
    if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r')
        return false;
    return c < 0x20 || c == 0x7F;
}

// What a sample byte tells, one bit per kind. A zero byte is a control byte
// too, so a sample without control bytes has no zero byte either.
enum : uint8_t { ByteHigh = 1, ByteControl = 2, ByteAll = 3 };

struct ByteClasses {
    uint8_t of[256] = {};
    constexpr ByteClasses() {
        for (int c = 0; c < 256; c++) {
            const auto u = static_cast<unsigned char>(c);
            of[c] =
                static_cast<uint8_t>((u >= 0x80 ? ByteHigh : 0) | (IsControl(u) ? ByteControl : 0));
        }
    }
};
constexpr ByteClasses kByteClasses;

// The kinds of byte in [b, b + n), one lookup per byte, after a word of eight
// bytes at a time: a word without a byte below 0x20 and without 0x7F can hold
// no control byte, only high ones; the bytes of any other word go through the
// table. It stops early once every kind is seen.
unsigned ScanWords(const unsigned char* b, int n, unsigned seen) {
    constexpr uint64_t ones = 0x0101010101010101ull;
    constexpr uint64_t highs = 0x8080808080808080ull;
    int i = 0;
    for (; i + 8 <= n && seen != ByteAll; i += 8) {
        uint64_t w;
        memcpy(&w, b + i, sizeof w);
        if (w & highs)
            seen |= ByteHigh;
        const uint64_t del = w ^ (ones * 0x7F);
        const bool low = ((w - ones * 0x20) & ~w & highs) != 0;
        const bool hasDel = ((del - ones) & ~del & highs) != 0;
        if (low || hasDel)
            for (int k = 0; k < 8; k++)
                seen |= kByteClasses.of[b[i + k]];
    }
    for (; i < n && seen != ByteAll; i++)
        seen |= kByteClasses.of[b[i]];
    return seen;
}

#ifdef __SSE2__
// Sixteen bytes at a time, without a branch per block: the control bytes are
// 0x00-0x08, 0x0E-0x1F and 0x7F, so the least byte of the sample, the least
// byte less 0x0E (wrapping) and the least byte xor 0x7F tell whether one is
// there, and the OR of all bytes whether a high byte is. The kinds are read
// out of the running minima every 256 bytes, to stop early on a binary file.
unsigned ScanBlocks(const unsigned char* b, int n, int* done) {
    const __m128i fourteen = _mm_set1_epi8(0x0E);
    const __m128i del = _mm_set1_epi8(0x7F);
    const __m128i lastBelowTab = _mm_set1_epi8(0x08);
    const __m128i lastBelowSpace = _mm_set1_epi8(0x1F - 0x0E);
    __m128i any = _mm_setzero_si128();
    __m128i least = _mm_set1_epi8(-1);
    __m128i leastPastCr = least;
    __m128i leastDel = least;
    unsigned seen = 0;
    int i = 0;
    auto take = [&](int at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at));
        any = _mm_or_si128(any, v);
        least = _mm_min_epu8(least, v);
        leastPastCr = _mm_min_epu8(leastPastCr, _mm_sub_epi8(v, fourteen));
        leastDel = _mm_min_epu8(leastDel, _mm_xor_si128(v, del));
    };
    while (i + 16 <= n && seen != ByteAll) {
        const int chunkEnd = n - i >= 256 ? i + 256 : n;
        for (; i + 64 <= chunkEnd; i += 64) {
            take(i);
            take(i + 16);
            take(i + 32);
            take(i + 48);
        }
        for (; i + 16 <= chunkEnd; i += 16)
            take(i);
        const __m128i control = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(least, lastBelowTab), least),
                         _mm_cmpeq_epi8(_mm_min_epu8(leastPastCr, lastBelowSpace), leastPastCr)),
            _mm_cmpeq_epi8(leastDel, _mm_setzero_si128()));
        seen = (_mm_movemask_epi8(any) ? ByteHigh : 0) |
               (_mm_movemask_epi8(control) ? ByteControl : 0);
    }
    *done = i;
    return seen;
}
#endif

// The kinds of byte in the sample.
unsigned ScanSample(const unsigned char* b, int n) {
    unsigned seen = 0;
    int done = 0;
#ifdef __SSE2__
    seen = ScanBlocks(b, n, &done);
#endif
    return ScanWords(b + done, n - done, seen);
}

// A character cut off at the end of the sample still counts as valid.
bool ValidUtf8(const Sample& s) {
    CharSetUTF8Valid v;
    const char* last = nullptr;
    int r = v.Check(reinterpret_cast<const char*>(s.b), static_cast<uint32_t>(s.n), &last);
    return r == 1 || r == 3;
}

bool KnownCompressed(const Sample& s) {
    if (s.n < 5)
        return false;
    return s.Starts("GIF", 3) || s.Starts("\xFF\xD8\xFF\xEE", 4) ||
           s.Starts("\xFF\xD8\xFF\xE0", 4) || s.Starts("\xFF\xD8\xFF\xE1", 4) ||
           s.Starts("\x1F\x8B", 2) || s.Starts("PK\x03\x04", 4) || s.Starts("\xFF\x1F", 2) ||
           s.Starts("\x1F\x9D", 2);
}

// Converts the sample to UTF-8 with room for `factor` times its size.
// Answers false on an untranslatable character; out holds what was produced.
bool ConvertSample(const Sample& s, int from, int factor, bool* made, std::vector<char>* out) {
    std::unique_ptr<CharSetCvt> cvt = CharSetCvt::Create(from, CharSetApi::Utf8);
    *made = cvt != nullptr;
    if (!cvt)
        return false;
    out->assign(static_cast<size_t>(s.n) * static_cast<size_t>(factor) + 4, 0);
    const char* src = reinterpret_cast<const char*>(s.b);
    char* dst = out->data();
    cvt->ExpectBom();
    cvt->Convert(src, src + s.n, dst, out->data() + out->size());
    out->resize(static_cast<size_t>(dst - out->data()));
    return cvt->GetError() != CharSetCvt::NoMapping;
}

} // namespace

int FileSys::DetectType(int sampleSize) {
    int size = sampleSize;
    if (size < 0 || TunableTable::IsSet(TUN_FILESYS_BINARYSCAN))
        size = TunableTable::Get(TUN_FILESYS_BINARYSCAN);

    int bits = Stat();
    if (bits & FileStat::Link)
        return FileType::Symlink;
    if (!(bits & FileStat::Exists))
        return FileType::Missing;
    if (bits & FileStat::Dir)
        return FileType::Directory;
    if (bits & FileStat::NotRegular)
        return FileType::Special;
    bool exec = (bits & FileStat::Exec) != 0;
    if (bits & FileStat::EmptyFile)
        return FileType::Empty;

    Error e;
    Open(0, &e);
    if (e.Test())
        return FileType::Unreadable;
    // The read fills what the sample uses: zero-filling the whole scan size
    // first would cost more than the scan of a small file.
    std::unique_ptr<unsigned char[]> buf(new unsigned char[size > 0 ? size : 1]);
    int n = size > 0 ? Read(reinterpret_cast<char*>(buf.get()), size, &e) : 0;
    Error ce;
    Close(&ce);
    if (e.Test() || n <= 0)
        return FileType::Empty;

    Sample s{buf.get(), n};
    const unsigned seen = ScanSample(s.b, n);
    s.high = (seen & ByteHigh) != 0;
    s.control = (seen & ByteControl) != 0;

    enum { Text, Binary, Trial, Unicode12 } next = Text;
    int answer = FileType::Text;
    bool utf8Mark = false;
    int utf8Mode = TunableTable::Get(TUN_FILESYS_DETECTUTF8);

    if (s.Starts("%PDF-", 5)) {
        next = Binary;
    } else if (s.Starts("\xEF\xBB\xBF", 3)) {
        utf8Mark = true;
        if (s.control)
            next = Binary;
        else if (utf8Mode >= 1 && ValidUtf8(s))
            answer = FileType::Utf8;
    }
    if (next == Text && n >= 4 && s.Utf16Mark() && (s.b[2] || s.b[3])) {
        answer = FileType::Utf16;
        contentCharSet = CharSetApi::Utf16NoBom;
        next = Trial;
    } else if (next == Text) {
        int cs = contentCharSet;
        bool plain = !s.high && !s.control;
        if (cs == CharSetApi::None) {
            if (s.control)
                next = Binary;
        } else if (cs == CharSetApi::Utf8 || cs == CharSetApi::Utf8Bom) {
            if (s.control)
                next = Binary;
            else if (s.high && answer == FileType::Text && ValidUtf8(s))
                answer = FileType::Unicode;
        } else if (cs == CharSetApi::Utf16NoBom ||
                   (cs >= CharSetApi::Utf16Le && cs <= CharSetApi::Utf16)) {
            if (!plain && !utf8Mark) {
                answer = FileType::Unicode;
                next = (s.Utf16Mark() || (n >= 2 && !s.b[0] && !s.b[1])) ? Binary : Trial;
            }
        } else if (cs >= CharSetApi::Utf32NoBom && cs <= CharSetApi::Utf32) {
            if (!plain && !utf8Mark) {
                answer = FileType::Unicode;
                uint32_t le32 =
                    n >= 4 ? static_cast<uint32_t>(s.b[0] | (s.b[1] << 8) | (s.b[2] << 16)) |
                                 (static_cast<uint32_t>(s.b[3]) << 24)
                           : 1;
                if (le32 == 0x0000FEFF || le32 == 0xFFFE0000)
                    next = Unicode12;
                else
                    next = s.Utf16Mark() ? Binary : Trial;
            }
        } else {
            if (s.control) {
                next = Binary;
            } else if (!utf8Mark && s.high) {
                bool made = false;
                std::vector<char> out;
                if (ConvertSample(s, cs, 3, &made, &out) && made)
                    answer = FileType::Unicode;
            }
        }
    }

    if (next == Trial) {
        bool made = false;
        std::vector<char> out;
        bool ok = ConvertSample(s, contentCharSet, 2, &made, &out);
        if (!made) {
            next = Text;
        } else if (!ok) {
            next = Binary;
        } else {
            size_t chars = 0, white = 0;
            for (char c : out) {
                unsigned char u = static_cast<unsigned char>(c);
                if ((u & 0xC0) != 0x80)
                    chars++;
                if (u == ' ' || u == '\t' || u == '\n' || u == '\r' || u == '\v' || u == '\f')
                    white++;
            }
            next = 40 * white >= chars ? Text : Binary;
        }
    }

    if (next == Binary) {
        if (exec)
            return FileType::Binary | FileType::Executable;
        return KnownCompressed(s) ? (FileType::Binary | FileType::Compressed) : FileType::Binary;
    }
    if (next == Unicode12 || answer == FileType::Unicode) {
        if (s.high) {
            answer = FileType::Unicode;
            if (utf8Mode == 1 && ValidUtf8(s))
                answer = FileType::Utf8;
        }
        if (answer == FileType::Unicode && !TunableTable::Get(TUN_FILESYS_DETECTUNICODE))
            answer = FileType::Text;
    }
    return exec ? answer | FileType::Executable : answer;
}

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

namespace {

struct Sample {
    const unsigned char* b;
    int n;
    bool high = false, zero = false, control = false;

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

// What a sample byte tells, one bit per kind, so that the scan of a sample
// costs one lookup per byte rather than a chain of tests.
enum : uint8_t { ByteHigh = 1, ByteZero = 2, ByteControl = 4, ByteAll = 7 };

struct ByteClasses {
    uint8_t of[256] = {};
    constexpr ByteClasses() {
        for (int c = 0; c < 256; c++) {
            const auto u = static_cast<unsigned char>(c);
            of[c] = static_cast<uint8_t>((u >= 0x80 ? ByteHigh : 0) | (u == 0 ? ByteZero : 0) |
                                         (IsControl(u) ? ByteControl : 0));
        }
    }
};
constexpr ByteClasses kByteClasses;

// The kinds of byte in the sample; it stops early once every kind is seen.
// Eight bytes are looked at in one word: a word without a byte below 0x20
// and without 0x7F can hold no zero or control byte, only high ones; the
// bytes of any other word (most often a line's end) go through the table.
unsigned ScanSample(const unsigned char* b, int n) {
    constexpr uint64_t ones = 0x0101010101010101ull;
    constexpr uint64_t highs = 0x8080808080808080ull;
    unsigned seen = 0;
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
    s.zero = (seen & ByteZero) != 0;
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
        bool plain = !s.zero && !s.high && !s.control;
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

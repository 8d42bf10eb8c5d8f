// StrPtr: compares under the case mode, number conversions and the consuming
// readers of packed records.
#include "support/text/StrPtr.h"

#include "support/text/DebugLog.h"
#include "support/text/StrBuf.h"
#include "support/text/StrUtil.h"

// Compares, searches, converts and consumes runs of bytes that carry their own length. The
// mode-dependent compares ask Mode, which prefers the calling thread's setting to caseMode;
// Compare and CompareNoCase share CompareUnder, and both ParseInt64 forms share ParseBounded. The
// Unpack readers advance buffer and shrink length by the same amount, so successive calls walk a
// record field by field. A refused string uses up the rest of the record.
const char StrPtr::emptyText[1] = {0};

std::atomic<int> StrPtr::caseMode{0};

namespace {

// The calling thread's own case mode, or -1 for the process-wide one.
thread_local int threadCaseMode = -1;

// Each compare calls this once and keeps the answer, so a change of caseMode by another thread
// cannot split one comparison between two modes.
int Mode() {
    const int t = threadCaseMode;
    return t >= 0 ? t : StrPtr::caseMode.load(std::memory_order_relaxed);
}

// A byte of a text with an explicit length; the end reads as a zero byte, as
// the terminator of a zero-terminated text would.
inline int ByteAt(const char* p, uint32_t len, uint32_t i) {
    return i < len ? static_cast<unsigned char>(p[i]) : 0;
}

bool IsSpace(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool IsDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

bool IsHex(unsigned char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Skips the identical start, then decides by mode. The first folded difference wins over an
// earlier difference in case alone: in mode 2, "abC" against "aBd" gives 'c' - 'd' = -1, although
// the exact difference at index 1 is 32. Only when everything folds equal does mode 2 return the
// exact difference, so "Ab" against "ab" gives -32, where mode 1 gives 0.
int CompareUnder(int mode, const char* a, uint32_t la, const char* b, uint32_t lb) {
    uint32_t i = 0;
    while (i < la && i < lb && a[i] == b[i])
        ++i;
    if (i >= la && i >= lb)
        return 0;
    int exact = ByteAt(a, la, i) - ByteAt(b, lb, i);
    if (mode == 0)
        return exact;
    for (uint32_t j = i; j < la || j < lb; ++j) {
        int fa = StrPtr::Fold(static_cast<unsigned char>(ByteAt(a, la, j)));
        int fb = StrPtr::Fold(static_cast<unsigned char>(ByteAt(b, lb, j)));
        if (fa != fb)
            return fa - fb;
    }
    return mode == 1 ? 0 : exact;
}

int64_t ParseBounded(const char* p, const char* end) {
    while (p < end && IsSpace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    // Gathered unsigned, since signed overflow would be undefined; too many digits wrap instead.
    // The sign is applied in unsigned arithmetic for the same reason.
    uint64_t v = 0;
    while (p < end && IsDigit(static_cast<unsigned char>(*p)))
        v = v * 10 + static_cast<uint64_t>(*p++ - '0');
    return static_cast<int64_t>(negative ? 0 - v : v);
}

} // namespace

bool StrPtr::EndsWith(const char* bytes, uint32_t n) const {
    if (n > length)
        return false;
    return n == 0 || std::memcmp(buffer + length - n, bytes, n) == 0;
}

bool StrPtr::StartsWith(const char* bytes) const {
    size_t n = std::strlen(bytes);
    return n <= length && (n == 0 || std::memcmp(buffer, bytes, n) == 0);
}

bool StrPtr::Contains(const char* bytes) const {
    const size_t n = std::strlen(bytes);
    if (n == 0)
        return true;
    if (n > length)
        return false;
    // Only where the first byte occurs can a match start.
    const char* p = buffer;
    // The last position where a match still fits. With length 5 and n = 2 it is buffer + 3, so the
    // memcmp below stays inside the text.
    const char* lastStart = buffer + (length - n);
    while (p <= lastStart) {
        p = static_cast<const char*>(
            std::memchr(p, bytes[0], static_cast<size_t>(lastStart - p) + 1));
        if (!p)
            return false;
        if (std::memcmp(p + 1, bytes + 1, n - 1) == 0)
            return true;
        ++p;
    }
    return false;
}

bool StrPtr::IsNumeric() const {
    uint32_t i = 0;
    while (i < length && IsSpace(static_cast<unsigned char>(buffer[i])))
        ++i;
    if (i < length && (buffer[i] == '+' || buffer[i] == '-'))
        ++i;
    // Marks where the digits begin, so that a lone sign fails: for "-" both i and digits are 1.
    uint32_t digits = i;
    while (i < length && IsDigit(static_cast<unsigned char>(buffer[i])))
        ++i;
    return i > digits && i == length;
}

bool StrPtr::IsHexDigest() const {
    if (length != 32)
        return false;
    for (uint32_t i = 0; i < length; ++i)
        if (!IsHex(static_cast<unsigned char>(buffer[i])))
            return false;
    return true;
}

void StrPtr::ToHex(StrBuf& out) const {
    StrUtil::BytesToHex(buffer, length, out);
}

// Walks this text against other and stops at other's terminator, so nothing after it is read. For
// "Ab" against "abc", mode 0 gives 65 - 97 = -32. Modes 1 and 2 both give 0, because no exact
// tie-break is applied here, unlike in CompareUnder.
int StrPtr::ComparePrefix(const char* other) const {
    int mode = Mode();
    uint32_t i = 0;
    for (; i < length; ++i) {
        if (other[i] == 0 || buffer[i] != other[i])
            break;
    }
    if (i == length)
        return 0;
    int exact = static_cast<unsigned char>(buffer[i]) - static_cast<unsigned char>(other[i]);
    // exact is 0 when a zero byte in this text meets the end of other; that is no match, hence the
    // 1.
    if (mode == 0)
        return exact != 0 ? exact : 1;
    for (uint32_t j = i; j < length; ++j) {
        int fa = Fold(static_cast<unsigned char>(buffer[j]));
        int fb = Fold(static_cast<unsigned char>(other[j]));
        if (fa != fb)
            return fa - fb;
        if (other[j] == 0)
            return 1; // a zero byte in this text met the end of the other
    }
    return 0;
}

void StrPtr::DebugDump() const {
    DebugLog::PrintLine(StrPtr(), *this);
}

int32_t StrPtr::UnpackInt() {
    uint32_t i = 0;
    bool negative = false;
    if (i < length && buffer[i] == '-') {
        negative = true;
        ++i;
    }
    // Kept within +-2^33 so that the sum never overflows; clamped to 32 bits below.
    const int64_t limit = int64_t(1) << 33;
    int64_t v = 0;
    // For "12", a zero byte and more, v becomes 12 and three bytes are consumed. Once v reaches
    // the limit it stays there, since a byte adds only -48 to 207 after the multiplication by 10.
    while (i < length && buffer[i] != 0) {
        v = v * 10 + (static_cast<unsigned char>(buffer[i]) - '0');
        if (v > limit)
            v = limit;
        else if (v < -limit)
            v = -limit;
        ++i;
    }
    if (i < length)
        ++i; // the zero byte
    buffer += i;
    length -= i;
    // Negated before the clamp, so that "-2147483648" arrives at INT32_MIN exactly.
    if (negative)
        v = -v;
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

bool StrPtr::UnpackString(StrBuf& out) {
    int32_t n = UnpackInt();
    // n is checked against the length left after its own digits and zero byte. After a refusal the
    // input is empty, and a further call reads n as 0 and returns true, so the false has to be
    // acted on at the call that returns it.
    if (n < 0 || static_cast<uint32_t>(n) > length) {
        out.Clear();
        buffer += length;
        length = 0;
        return false;
    }
    out.Assign(StrPtr(buffer, static_cast<uint32_t>(n)));
    buffer += n;
    length -= static_cast<uint32_t>(n);
    return true;
}

int32_t StrPtr::UnpackInt32() {
    if (length < 4)
        return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(buffer);
    // Built byte by byte, so neither the host's byte order nor the alignment of buffer matters.
    // Bytes 1, 2, 0, 0 give 1 + 2 * 256 = 513.
    uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    buffer += 4;
    length -= 4;
    return static_cast<int32_t>(v);
}

bool StrPtr::UnpackString32(StrRef& out) {
    int32_t n = UnpackInt32();
    if (n < 0 || static_cast<uint32_t>(n) > length) {
        out = StrPtr();
        buffer += length;
        length = 0;
        return false;
    }
    // With one to three bytes left, n is 0: out becomes empty, the call returns true and those
    // bytes stay unread.
    out = StrPtr(buffer, static_cast<uint32_t>(n));
    buffer += n;
    length -= static_cast<uint32_t>(n);
    return true;
}

// With "ab", a zero byte and "cd" left and n = 8, copies 3 bytes and leaves "cd". When no zero
// byte turns up within the limit, buf gets no terminator.
uint32_t StrPtr::UnpackBytes(char* buf, uint32_t n) {
    uint32_t m = n < length ? n : length;
    uint32_t i = 0;
    while (i < m) {
        char c = buffer[i];
        buf[i++] = c;
        if (c == 0)
            break;
    }
    buffer += i;
    length -= i;
    return i;
}

int StrPtr::Compare(const char* a, const char* b) {
    return CompareUnder(Mode(), a, static_cast<uint32_t>(std::strlen(a)), b,
                        static_cast<uint32_t>(std::strlen(b)));
}

int StrPtr::Compare(const StrPtr& a, const StrPtr& b) {
    return CompareUnder(Mode(), a.Text(), a.Length(), b.Text(), b.Length());
}

// Scopes nest, because each puts back the mode it found. A negative mode selects the process-wide
// one again.
StrPtr::ThreadCaseMode::ThreadCaseMode(int mode) : saved(threadCaseMode) {
    threadCaseMode = mode;
}

StrPtr::ThreadCaseMode::~ThreadCaseMode() {
    threadCaseMode = saved;
}

// In mode 2, 'A' and 'a' give 0 here while EqualChar calls them different, so the two are not
// interchangeable in that mode.
int StrPtr::CompareChar(unsigned char x, unsigned char y) {
    if (Mode() == 0)
        return x - y;
    return Fold(x) - Fold(y);
}

bool StrPtr::EqualChar(unsigned char x, unsigned char y) {
    if (Mode() == 1)
        return Fold(x) == Fold(y);
    return x == y;
}

int StrPtr::CompareNoCase(const char* a, const char* b) {
    return CompareUnder(1, a, static_cast<uint32_t>(std::strlen(a)), b,
                        static_cast<uint32_t>(std::strlen(b)));
}

int StrPtr::CompareNoCase(const StrPtr& a, const StrPtr& b) {
    return CompareUnder(1, a.Text(), a.Length(), b.Text(), b.Length());
}

int64_t StrPtr::ParseInt64(const char* text) {
    return ParseBounded(text, text + std::strlen(text));
}

int64_t StrPtr::ParseInt64(const StrPtr& text) {
    return ParseBounded(text.Text(), text.Text() + text.Length());
}

char* StrPtr::FormatInt64(int64_t value, char* end) {
    char* p = end;
    *--p = 0;
    // Unsigned magnitude, so that the most negative value converts too.
    uint64_t v = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    // Runs at least once, so that 0 yields "0". For -120 it writes 0, 2, 1 from the right, and the
    // sign follows in front.
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (value < 0)
        *--p = '-';
    return p;
}

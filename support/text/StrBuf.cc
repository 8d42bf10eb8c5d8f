// StrBuf: storage growth and the editing operations; IndexedName and
// FixedBuffer, the two small fixed-storage helpers beside it.
#include "support/text/StrBuf.h"

#include "support/text/FixedBuffer.h"
#include "support/text/IndexedName.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

// Upper bound for the storage, not for the text: a terminated text needs one byte more than its
// length, so it can hold at most UINT32_MAX - 1 bytes.
const uint64_t maxLength = UINT32_MAX;

char* Allocate(uint64_t n) {
    char* p = static_cast<char*>(std::malloc(n));
    if (!p)
        throw std::bad_alloc();
    return p;
}

} // namespace

StrBuf::StrBuf(StrBuf&& other) noexcept : StrPtr(), capacity(0) {
    TakeStorage(other);
}

StrBuf& StrBuf::operator=(const StrBuf& other) {
    if (this != &other)
        Assign(other);
    return *this;
}

StrBuf& StrBuf::operator=(StrBuf&& other) noexcept {
    // Without this test a self-move would free the storage and then take the freed pointer back.
    if (this == &other)
        return *this;
    // The shared empty text is not heap memory, so null goes to free in its place, which does
    // nothing.
    FreeStorage(IsShared() ? nullptr : buffer);
    TakeStorage(other);
    return *this;
}

void StrBuf::TakeStorage(StrBuf& other) noexcept {
    buffer = other.buffer;
    length = other.length;
    capacity = other.capacity;
    // Pointing other at the shared empty text gives the storage a single owner: other's destructor
    // then has nothing to free.
    other.buffer = const_cast<char*>(emptyText);
    other.length = 0;
    other.capacity = 0;
}

StrBuf::~StrBuf() {
    if (!IsShared())
        FreeStorage(buffer);
}

void StrBuf::FreeStorage(char* p) {
    std::free(p);
}

void StrBuf::Reset() {
    if (!IsShared())
        FreeStorage(buffer);
    buffer = const_cast<char*>(emptyText);
    length = 0;
    capacity = 0;
}

// Throws before any member changes, so a failed growth leaves the buffer as it was. The length is
// left to the caller, and *old is null when the buffer had no storage of its own.
char* StrBuf::Grow(uint64_t need, uint32_t keep, char** old) {
    if (need > maxLength)
        throw std::length_error("StrBuf: length beyond 32 bits");
    uint64_t cap;
    // A first text with need 6 gets 7 bytes; a later growth to need 7 gets (7 + 30) * 3 / 2 = 55.
    // Below 7 * 2^28 the enlarged size still fits in 32 bits, so the narrowing to capacity loses
    // nothing.
    if (IsShared())
        cap = need < 4096 ? need + 1 : need;
    else
        cap = need < 1879048192u ? (need + 30) * 3 / 2 : maxLength;
    char* p = Allocate(cap);
    if (keep)
        std::memcpy(p, buffer, keep);
    *old = IsShared() ? nullptr : buffer;
    buffer = p;
    capacity = static_cast<uint32_t>(cap);
    return p;
}

void StrBuf::Wipe() {
    length = 0;
    // Covers the whole capacity rather than the length, because bytes of an earlier, longer text
    // may remain behind the current one.
    if (!IsShared())
        explicit_bzero(buffer, capacity);
}

void StrBuf::Clear() {
    length = 0;
    if (!IsShared())
        buffer[0] = 0;
}

void StrBuf::SetLength(uint32_t n) {
    // The shared empty text is already terminated and must not be written to, which the store of
    // the zero byte below would do.
    if (n == 0 && IsShared())
        return;
    uint64_t need = uint64_t(n) + 1;
    char* old = nullptr;
    if (need > capacity)
        Grow(need, n < length ? n : length, &old);
    FreeStorage(old);
    buffer[n] = 0;
    length = n;
}

void StrBuf::Assign(const StrPtr& s) {
    // s may be this very object, in which case setting the length to 0 below would also lose the
    // length of the source.
    if (s.Text() == buffer) {
        // Our own text (perhaps shortened): only the length changes.
        if (IsShared())
            return;
        length = s.Length();
        EnsureNul(); // grows when the text filled the storage unterminated
        return;
    }
    length = 0;
    Append(s);
}

void StrBuf::AssignCStr(const char* s) {
    // The text was perhaps written straight into the storage, so the length is measured again up
    // to the first zero byte.
    if (s == buffer) {
        if (!IsShared())
            length = static_cast<uint32_t>(std::strlen(buffer));
        return;
    }
    length = 0;
    AppendCStr(s);
}

uint32_t StrBuf::Append(const StrPtr& s) {
    return AppendBytes(s.Text(), s.Length());
}

uint32_t StrBuf::AppendCStr(const char* s) {
    if (!s)
        return 0;
    return AppendBytes(s, static_cast<uint32_t>(std::strlen(s)));
}

// The old storage is freed only after the copy, so p may point into it. Appending "abc" to itself
// with a capacity of 5 needs 7 bytes: Grow moves to 55 bytes, the three source bytes are read from
// the old block, and only then is that block released.
uint32_t StrBuf::AppendBytes(const char* p, uint32_t n) {
    if (n == 0 && IsShared())
        return 0; // the shared empty text is already terminated
    uint64_t need = uint64_t(length) + n + 1;
    char* old = nullptr;
    if (need > capacity)
        Grow(need, length, &old);
    if (n)
        std::memmove(buffer + length, p, n); // p may lie in our old or current storage
    buffer[length + n] = 0;
    length += n;
    FreeStorage(old);
    return n;
}

void StrBuf::AppendRaw(const char* p, uint32_t n) {
    if (n == 0)
        return;
    // No room is reserved for a zero byte, so the text may fill the storage completely; EnsureNul
    // must run before the bytes are used as a C string.
    uint64_t need = uint64_t(length) + n;
    char* old = nullptr;
    if (need > capacity)
        Grow(need, length, &old);
    std::memmove(buffer + length, p, n);
    length += n;
    FreeStorage(old);
}

void StrBuf::Extend(char c) {
    AppendRaw(&c, 1);
}

// The n new bytes count in the length at once but are uninitialised, so the caller has to fill
// them. The pointer holds only until the storage is next replaced or freed.
char* StrBuf::AppendSpace(uint32_t n) {
    uint64_t need = uint64_t(length) + n;
    char* old = nullptr;
    if (need > capacity)
        Grow(need, length, &old);
    FreeStorage(old);
    char* p = buffer + length;
    length += n;
    return p;
}

char* StrBuf::OwnStorage() {
    char* old = nullptr;
    // Text() calls this only while the buffer is shared, so old stays null and there is nothing to
    // free. Need 1 allocates 2 bytes.
    Grow(1, 0, &old);
    buffer[0] = 0;
    return buffer;
}

const char* StrBuf::EnsureNul() {
    if (IsShared())
        return buffer;
    uint64_t need = uint64_t(length) + 1;
    char* old = nullptr;
    if (need > capacity)
        Grow(need, length, &old);
    FreeStorage(old);
    buffer[length] = 0;
    return buffer;
}

StrBuf& StrBuf::AppendInt(int64_t i) {
    char tmp[IntBufSize];
    char* end = tmp + sizeof tmp;
    char* p = FormatInt64(i, end);
    // The digits end just before the zero byte at end - 1, which this count leaves out.
    AppendBytes(p, static_cast<uint32_t>(end - 1 - p));
    return *this;
}

// Packing 12 adds three counted bytes, '1', '2' and zero; AppendBytes then puts its own uncounted
// terminator behind them.
void StrBuf::PackInt(int32_t i) {
    char tmp[IntBufSize];
    char* end = tmp + sizeof tmp;
    char* p = FormatInt64(i, end);
    AppendBytes(p, static_cast<uint32_t>(end - p)); // with its zero byte
}

void StrBuf::PackString(const StrPtr& s) {
    // The length travels as a signed 32-bit number, so a longer string could not be described by
    // its prefix. "abc" is packed as '3', a zero byte and "abc", five bytes in all.
    if (s.Length() > INT32_MAX)
        throw std::length_error("StrBuf: packed string too long");
    PackInt(static_cast<int32_t>(s.Length()));
    Append(s);
}

void StrBuf::DoublePercents(uint32_t from) {
    if (from >= length)
        return;
    // Counting first allows a single growth to the final size and gives the place where the last
    // byte must land.
    uint32_t count = 0;
    for (uint32_t i = from; i < length; ++i)
        if (buffer[i] == '%')
            ++count;
    if (count == 0)
        return;
    uint64_t need = uint64_t(length) + count + 1;
    char* old = nullptr;
    if (need > capacity)
        Grow(need, length, &old);
    FreeStorage(old);
    // Spread the text from the back so that nothing is overwritten before it moves.
    uint32_t src = length;
    uint32_t dst = length + count;
    buffer[dst] = 0;
    // For "a%b" src starts at 3 and dst at 4: 'b' goes to 3, '%' to 2, its double to 1 and 'a' to
    // 0, giving "a%%b".
    while (src > from) {
        char c = buffer[--src];
        buffer[--dst] = c;
        if (c == '%')
            buffer[--dst] = '%';
    }
    length += count;
}

void StrBuf::TrimBlanks() {
    uint32_t lead = 0;
    while (lead < length && buffer[lead] == ' ')
        ++lead;
    uint32_t end = length;
    // Stopping at lead keeps a text of blanks alone from being passed twice: three blanks give
    // lead 3 and end 3, so the length becomes 0.
    while (end > lead && buffer[end - 1] == ' ')
        --end;
    // An empty buffer also returns here, so the shared empty text is never written to.
    if (lead == 0 && end == length)
        return;
    std::memmove(buffer, buffer + lead, end - lead);
    length = end - lead;
    buffer[length] = 0;
}

void StrBuf::TrimTrailingBlanks() {
    uint32_t end = length;
    while (end > 0 && buffer[end - 1] == ' ')
        --end;
    if (end == length)
        return;
    length = end;
    buffer[length] = 0;
}

// The order matters: "\r\n" loses both bytes, while "\n\r" loses only the '\r'.
void StrBuf::StripNewline() {
    if (length && buffer[length - 1] == '\n')
        --length;
    if (length && buffer[length - 1] == '\r')
        --length;
    EnsureNul();
}

void StrBuf::ReplaceChar(char from, char to) {
    for (uint32_t i = 0; i < length && buffer[i] != 0; ++i)
        if (buffer[i] == from)
            buffer[i] = to;
}

void StrBuf::LowerCase() {
    for (uint32_t i = 0; i < length; ++i)
        buffer[i] = static_cast<char>(Fold(static_cast<unsigned char>(buffer[i])));
}

void StrBuf::Fill(const char* text, uint32_t n) {
    uint32_t m = n < length ? n : length;
    if (m)
        std::memset(buffer, text[0], m);
}

// "a\nb" is appended as "\ta\n\tb\n"; an empty text adds no line at all.
void StrBuf::AppendIndented(const StrPtr& text) {
    const char* p = text.Text();
    const char* end = p + text.Length();
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
        const char* lineEnd = nl ? nl + 1 : end;
        Extend('\t');
        AppendRaw(p, static_cast<uint32_t>(lineEnd - p));
        if (!nl)
            Extend('\n');
        p = lineEnd;
    }
    // Extend and AppendRaw leave the text unterminated, so the zero byte is added once at the end.
    EnsureNul();
}

int StrBuf::SplitLines(char** starts, int max) {
    if (length == 0 || max <= 0)
        return 0;
    // A last line without a line end has nothing to overwrite and relies on this zero byte as its
    // end.
    EnsureNul();
    int count = 0;
    uint32_t i = 0;
    // "a\n\nb\n" gives "a", an empty line and "b": a line end at the very end starts no further
    // line. When max is reached the last stored line is still cut at its end, and the rest stays
    // in the buffer without a start. The length does not change, and the starts point into the
    // storage.
    while (count < max && i < length) {
        starts[count++] = buffer + i;
        uint32_t j = i;
        while (j < length && buffer[j] != '\n' && buffer[j] != '\r')
            ++j;
        if (j >= length)
            break;
        if (buffer[j] == '\r' && j + 1 < length && buffer[j + 1] == '\n') {
            buffer[j] = buffer[j + 1] = 0;
            i = j + 2;
        } else {
            buffer[j] = 0;
            i = j + 1;
        }
    }
    return count;
}

// In "%'50%'% of %name%" the quoted part ends at the first "'%", so "50%" is appended, then " of
// ", then "%name%" with its percent signs. An opening '%' or "%'" without its close is copied as
// it stands with all that follows.
void StrBuf::AppendUnquotedFormat(const char* format) {
    const char* p = format;
    for (;;) {
        const char* open = std::strchr(p, '%');
        if (!open) {
            AppendCStr(p);
            return;
        }
        AppendBytes(p, static_cast<uint32_t>(open - p));
        if (open[1] == '\'') {
            const char* close = std::strstr(open + 2, "'%");
            if (!close) {
                AppendCStr(open);
                return;
            }
            AppendBytes(open + 2, static_cast<uint32_t>(close - (open + 2)));
            p = close + 2;
            continue;
        }
        // For "%%" the close is the very next byte, so both signs are copied.
        const char* close = std::strchr(open + 1, '%');
        if (!close) {
            AppendCStr(open);
            return;
        }
        AppendBytes(open, static_cast<uint32_t>(close + 1 - open));
        p = close + 1;
    }
}

IndexedName::IndexedName(const StrPtr& name, int index) {
    // Numbered variables mostly count from 0 to 9: one digit is written as
    // it is, without formatting.
    const bool oneDigit = index >= 0 && index <= 9;
    char tmp[StrPtr::IntBufSize];
    char* end = tmp + sizeof tmp;
    char* digits = oneDigit ? nullptr : StrPtr::FormatInt64(index, end);
    uint32_t nd = oneDigit ? 1 : static_cast<uint32_t>(end - 1 - digits);
    // With index 12 the room is 64 - 1 - 2 = 61, so a name of 70 bytes is cut to 61 and the zero
    // byte lands in the last place, buf[63].
    uint32_t room = BufSize - 1 - nd;
    uint32_t nn = name.Length() < room ? name.Length() : room;
    std::memcpy(buf, name.Text(), nn);
    if (oneDigit)
        buf[nn] = static_cast<char>('0' + index);
    else
        std::memcpy(buf + nn, digits, nd);
    buf[nn + nd] = 0;
    // The text points into this object's own buf, so a memberwise copy would refer to the buffer
    // of another object; copying is deleted.
    text.Set(buf, nn + nd);
}

FixedBuffer& FixedBuffer::operator=(FixedBuffer&& o) noexcept {
    if (this != &o) {
        std::free(data);
        data = o.data;
        size = o.size;
        o.data = nullptr;
        o.size = 0;
    }
    return *this;
}

FixedBuffer::~FixedBuffer() {
    std::free(data);
}

void FixedBuffer::Resize(uint32_t n) {
    if (n == size)
        return;
    std::free(data);
    // Cleared before allocating, so that a throw from Allocate leaves an empty buffer and the
    // destructor does not free the old block again.
    data = nullptr;
    size = 0;
    if (n) {
        data = Allocate(n);
        size = n;
    }
}

// CharSetCvt: the drivers, the Unicode and ISO 8859-1 converters, the
// factory and the per-thread cache.
//
// Process-wide state: none. The cache is thread_local, so a converter it hands
// out is only ever used by the thread that got it.
#include "support/i18n/CharSetCvt.h"

#include <cstring>

#include "support/i18n/CharSetUtf8.h"
#include "support/text/DebugLog.h"

namespace {

// Nonzero order means little-endian, in all four helpers. Bytes are stored one by one, so t needs
// no alignment and the host's own byte order plays no part. Bits above 16 are dropped, which is
// why ConvertToUnits splits larger codes into two calls.
inline void Put16(char* t, uint32_t u, int order) {
    unsigned char* p = reinterpret_cast<unsigned char*>(t);
    if (order) {
        p[0] = (unsigned char)u;
        p[1] = (unsigned char)(u >> 8);
    } else {
        p[0] = (unsigned char)(u >> 8);
        p[1] = (unsigned char)u;
    }
}

inline uint32_t Get16(const char* s, int order) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    return order ? uint32_t(p[0] | p[1] << 8) : uint32_t(p[0] << 8 | p[1]);
}

// Byte i of the value, counted from the low end, goes to p[i] in little-endian and to p[3 - i] in
// big-endian. U+FEFF thus becomes FF FE 00 00 or 00 00 FE FF.
inline void Put32(char* t, uint32_t u, int order) {
    unsigned char* p = reinterpret_cast<unsigned char*>(t);
    for (int i = 0; i < 4; i++)
        p[order ? i : 3 - i] = (unsigned char)(u >> (8 * i));
}

inline uint32_t Get32(const char* s, int order) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    uint32_t u = 0;
    for (int i = 0; i < 4; i++)
        u |= uint32_t(p[order ? i : 3 - i]) << (8 * i);
    return u;
}

// These 32 code points are refused by ConvertFromUnits with NoMapping, just as stray surrogates
// are.
inline bool IsNonCharacter(uint32_t c) {
    return c >= 0xFDD0 && c <= 0xFDEF;
}

// Bytes are compared as unsigned: where char is signed, a lead byte such as 0xEF would otherwise
// be negative and pass a test like c < 0x80.
inline const unsigned char* U(const char* p) {
    return reinterpret_cast<const unsigned char*>(p);
}

} // namespace

// CharSetCvt: the plain copy and the drivers

CharSetCvt::~CharSetCvt() = default;

std::unique_ptr<CharSetCvt> CharSetCvt::Duplicate() const {
    return std::make_unique<CharSetCvt>();
}

// A plain copy is its own inverse, so the reverse is simply another one.
std::unique_ptr<CharSetCvt> CharSetCvt::MakeReverse() const {
    return Duplicate();
}

// Copies whatever fits and sets no error. A short target shows only in source stopping before
// sourceEnd. Bytes are not examined, so lineNumber and column stay as they were and a copy may end
// inside a character.
void CharSetCvt::Convert(const char*& source, const char* sourceEnd, char*& target,
                         char* targetEnd) {
    size_t n = std::min<size_t>(sourceEnd - source, targetEnd - target);
    memcpy(target, source, n);
    source += n;
    target += n;
}

std::unique_ptr<CharStep> CharSetCvt::NewCharStep(const char* p, const char* end) const {
    return std::make_unique<CharStep>(p, end);
}

// lastError is not part of the state; the drivers clear it themselves before each attempt.
void CharSetCvt::SaveState(State& s) const {
    s.lineNumber = lineNumber;
    s.column = column;
}

void CharSetCvt::RestoreState(const State& s) {
    lineNumber = s.lineNumber;
    column = s.column;
}

// Overrides call their base first and then reset their own fields. The buffer is left alone, so a
// cached converter keeps its allocation.
void CharSetCvt::Reset() {
    lastError = NoError;
    lineNumber = 1;
    column = 0;
}

bool CharSetCvt::PutReplacement(char*& target, char* targetEnd) {
    if (target >= targetEnd)
        return false;
    *target++ = '?';
    return true;
}

void CharSetCvt::DebugMapping(unsigned from, unsigned to) const {
    DebugLog::Printf("%04x -> %04x\n", from, to);
}

// A back value of 0xFFFE stands for a code with no way back and is printed as "unknown".
void CharSetCvt::DebugRoundTrip(unsigned from, unsigned to, unsigned back) const {
    if (back == 0xFFFE)
        DebugLog::Printf("%04x -> %04x -> unknown\n", from, to);
    else
        DebugLog::Printf("%04x -> %04x -> %04x\n", from, to, back);
}

// Guesses a size and, if the text does not fit, starts again from the beginning with twice the
// room. For 20 ASCII characters going to UTF-16, the first pass has 20 bytes and stops after 10
// characters without an error; the second has 40 and finishes, with outLength 40.
std::unique_ptr<char[]> CharSetCvt::ConvertToNew(const char* source, uint32_t length,
                                                 uint32_t* outLength) {
    State start;
    SaveState(start);
    ClearError();
    // Room for at least a byte-order mark, so an empty text converts too.
    uint64_t size = std::max<uint64_t>((uint64_t(length) + 1) & ~uint64_t(1), 16);
    const char* end = source + length;
    const char* previousStop = nullptr;
    for (;;) {
        // The 2 extra bytes lie beyond the end given to Convert, so the closing zeros fit even
        // when the output is exactly full.
        std::unique_ptr<char[]> out(new char[size + 2]);
        const char* s = source;
        char* t = out.get();
        Convert(s, end, t, out.get() + size);
        if (s == end) {
            t[0] = t[1] = 0;
            if (outLength)
                *outLength = uint32_t(t - out.get());
            return out;
        }
        // A character that cannot be represented will not fit a larger buffer either. lastError
        // stays set, so the caller can read the reason with GetError.
        if (lastError == NoMapping)
            return nullptr;
        // Partial can mean too little room or a character cut off by the end of the input. More
        // room moves the stop forward in the first case; stopping twice at the same place shows it
        // is the second.
        if (lastError == Partial && s == previousStop)
            return nullptr;
        previousStop = s;
        size *= 2;
        // Keeps size + 2 and the reported length within 32 bits.
        if (size > 0xFFFFFFF0u)
            return nullptr;
        ClearError();
        // The failed pass may have used up the at-start handling, written the mark, switched the
        // byte order and counted lines. Without this the next pass would leave out the mark and
        // count the same lines twice.
        RestoreState(start);
    }
}

const char* CharSetCvt::ConvertToBuffer(const char* source, uint32_t length, uint32_t* outLength) {
    return ConvertToOwn(source, length, outLength, false);
}

const char* CharSetCvt::ConvertToBufferLossy(const char* source, uint32_t length,
                                             uint32_t* outLength) {
    return ConvertToOwn(source, length, outLength, true);
}

// Works like ConvertToNew but in the buffer the converter keeps, which grows when needed and never
// shrinks. The result is overwritten or freed by the next conversion into it.
const char* CharSetCvt::ConvertToOwn(const char* source, uint32_t length, uint32_t* outLength,
                                     bool lossy) {
    State start;
    SaveState(start);
    ClearError();
    // An old buffer is reused if it holds the source length plus the two zeros. Otherwise twice
    // the length is taken: 20 bytes of source get 42, leaving 40 for output, enough for 20 ASCII
    // characters as UTF-16 in one pass.
    if (bufferSize < uint64_t(length) + 2) {
        uint64_t size = std::max<uint64_t>(2 * uint64_t(length) + 2, 16);
        if (size > 0xFFFFFFF0u)
            return nullptr;
        buffer.reset(new char[size]);
        bufferSize = uint32_t(size);
    }
    const char* end = source + length;
    const char* previousStop = nullptr;
    for (;;) {
        const char* s = source;
        char* t = buffer.get();
        // Holds back the two bytes for the closing zeros.
        char* te = buffer.get() + bufferSize - 2;
        for (;;) {
            Convert(s, end, t, te);
            // PutReplacement comes before the step over the character. If the '?' does not fit, s
            // still points at the refused character and the outer loop repeats the conversion with
            // a larger buffer.
            if (!lossy || lastError != NoMapping || !PutReplacement(t, te))
                break;
            s = NewCharStep(s, end)->Advance();
            // Convert did not count the refused character, so it is counted here as one column.
            column++;
            ClearError();
        }
        if (s == end) {
            t[0] = t[1] = 0;
            if (outLength)
                *outLength = uint32_t(t - buffer.get());
            return buffer.get();
        }
        // In a lossy run NoMapping gets this far only when the '?' found no room, which calls for
        // a larger buffer and not for failure.
        if (lastError == NoMapping && !lossy)
            return nullptr;
        // With more than 10 bytes free, lack of room is ruled out as the cause, so the input must
        // end inside a character and the call fails without a retry. With less room, the same stop
        // on two passes decides it, as in ConvertToNew.
        if (lastError == Partial && (te - t > 10 || s == previousStop))
            return nullptr;
        previousStop = s;
        uint64_t size = 2 * uint64_t(bufferSize);
        if (size > 0xFFFFFFF0u)
            return nullptr;
        // Nothing is copied over from the old buffer, because the next pass starts again at
        // source.
        buffer.reset(new char[size]);
        bufferSize = uint32_t(size);
        ClearError();
        RestoreState(start);
    }
}

// The validator

CharSetValid::~CharSetValid() = default;

// Walks the bytes as a small state machine: due counts the continuation bytes still expected, and
// lo and hi bound the next one. A result of 3 keeps that state, so a following call can go on with
// the rest of the character. After 0 the state may be left in the middle of a character, so call
// Restart before checking other text. lastGood may be null.
int CharSetUTF8Valid::Check(const char* bytes, uint32_t length, const char** lastGood) {
    const unsigned char* p = U(bytes);
    const unsigned char* e = p + length;
    const unsigned char* good = p;
    for (; p < e; p++) {
        unsigned c = *p;
        if (due == 0) {
            // Set only at the start of a character, so on failure good points at the whole bad or
            // unfinished character and not at the byte that gave it away.
            good = p;
            if (c < 0x80)
                continue;
            unsigned first, last;
            // The lead byte decides the range of the first continuation byte alone. UTF-8 requires
            // A0 to BF after E0, for instance, which shuts out overlong forms.
            due = CharSetUtf8::Continuations(c, first, last);
            lo = (unsigned char)first;
            hi = (unsigned char)last;
            if (!due) {
                if (lastGood)
                    *lastGood = reinterpret_cast<const char*>(good);
                return 0;
            }
        } else {
            if (c < lo || c > hi) {
                if (lastGood)
                    *lastGood = reinterpret_cast<const char*>(good);
                return 0;
            }
            // From the second continuation byte on, the full range 80 to BF applies again.
            lo = 0x80;
            hi = 0xBF;
            due--;
        }
    }
    if (due) {
        if (lastGood)
            *lastGood = reinterpret_cast<const char*>(good);
        return 3;
    }
    if (lastGood)
        *lastGood = reinterpret_cast<const char*>(e);
    return 1;
}

// Converters from UTF-8: shared state

std::unique_ptr<CharStep> CharSetCvtFromUTF8::NewCharStep(const char* p, const char* end) const {
    return std::make_unique<CharStepUTF8>(p, end);
}

void CharSetCvtFromUTF8::SaveState(State& s) const {
    CharSetCvt::SaveState(s);
    s.atStart = atStart;
}

void CharSetCvtFromUTF8::RestoreState(const State& s) {
    CharSetCvt::RestoreState(s);
    atStart = s.atStart;
}

// Mark handling is off after a reset. A caller that wants a mark dropped or written calls
// ExpectBom afterwards.
void CharSetCvtFromUTF8::Reset() {
    CharSetCvt::Reset();
    atStart = false;
}

std::unique_ptr<CharStep> CharSetCvtUTF16::NewCharStep(const char* p, const char* end) const {
    return std::make_unique<CharStepUTF8>(p, end);
}

void CharSetCvtUTF16::SaveState(State& s) const {
    CharSetCvtFromUTF8::SaveState(s);
    s.order = order;
    s.markDue = markDue;
}

// order has to be put back too, since ConvertFromUnits reverses it on meeting a byte-swapped mark.
void CharSetCvtUTF16::RestoreState(const State& s) {
    CharSetCvtFromUTF8::RestoreState(s);
    order = s.order;
    markDue = s.markDue;
}

void CharSetCvtUTF16::Reset() {
    CharSetCvtFromUTF8::Reset();
    // Undoes a switch of byte order made by an earlier text, so the next one is again read in the
    // configured order.
    order = configured;
    markDue = false;
}

// UTF-8 to UTF-16 and UTF-32 and back: one loop each way for both, over
// units of 2 or 4 bytes in the converter's byte order.

namespace {

template <int width> inline void PutUnit(char* t, uint32_t u, int order) {
    if constexpr (width == 2)
        Put16(t, u, order);
    else
        Put32(t, u, order);
}

template <int width> inline uint32_t GetUnit(const char* s, int order) {
    if constexpr (width == 2)
        return Get16(s, order);
    else
        return Get32(s, order);
}

} // namespace

template <int width>
void CharSetCvtUTF16::ConvertToUnits(const char*& source, const char* sourceEnd, char*& target,
                                     char* targetEnd) {
    // The mark is written even when source is empty. markDue is cleared so that a later call does
    // not write a second one, while atStart stays set so that a mark at the start of the source is
    // still dropped below.
    if (markDue && atStart) {
        if (targetEnd - target < width + 1) {
            lastError = Partial;
            return;
        }
        PutUnit<width>(target, 0xFEFF, order);
        target += width;
        markDue = false;
    }
    // Work goes on in local cursors that move only past whole characters. They are stored back at
    // the end on each way out of the loop, so the caller's cursors stay at character boundaries.
    const char* s = source;
    char* t = target;
    const unsigned char* e = U(sourceEnd);
    while (s < sourceEnd) {
        if (targetEnd - t < width) {
            // Leftover bytes too few for a unit, such as 1 byte at width 2, are reported as
            // Partial. An exactly full target is an ordinary stop without an error.
            if (t != targetEnd)
                lastError = Partial;
            break;
        }
        unsigned char c = *U(s);
        // Shortcut for ASCII. While atStart is set, the first character takes the long way so that
        // DropsMark sees it and ends the start.
        if (c < 0x80 && !atStart) {
            PutUnit<width>(t, c, order);
            t += width;
            s++;
            Counted(c);
            continue;
        }
        uint32_t code;
        int n = CharSetUtf8::Decode(U(s), e, code);
        if (n <= 0) {
            // Decode gives 0 for a character the input cuts off and a negative value for a
            // malformed one.
            lastError = n == 0 ? Partial : NoMapping;
            break;
        }
        // A dropped mark is neither written nor counted in column.
        if (DropsMark(code)) {
            s += n;
            continue;
        }
        if (width == 2 && code > 0xFFFF) {
            // A surrogate pair.
            if (targetEnd - t < 4) {
                lastError = Partial;
                break;
            }
            // 0xD7C0 is 0xD800 less 0x40, which takes off the 0x10000 offset in the same addition.
            // For U+1F600, 0x1F600 >> 10 is 0x7D, giving D83D; the low ten bits, 0x200, give DE00.
            Put16(t, (code >> 10) + 0xD7C0, order);
            Put16(t + 2, (code & 0x3FF) | 0xDC00, order);
            t += 4;
        } else {
            PutUnit<width>(t, code, order);
            t += width;
        }
        s += n;
        Counted(code);
    }
    source = s;
    target = t;
}

// Reads only whole units and writes only whole characters, so a call that stops can be continued
// from the returned cursors. At the start a mark settles the byte order, and that order holds for
// later calls until Reset, ExpectBom or RestoreState. writeMark has no effect here.
template <int width>
void CharSetCvtUTF16::ConvertFromUnits(const char*& source, const char* sourceEnd, char*& target,
                                       char* targetEnd) {
    // The mark read in the other byte order.
    const uint32_t swappedMark = width == 2 ? 0xFFFE : 0xFFFE0000;
    const char* s = source;
    char* t = target;
    while (sourceEnd - s >= width && t < targetEnd) {
        uint32_t code = GetUnit<width>(s, order);
        if (code < 0x80 && !atStart) {
            *t++ = char(code);
            s += width;
            Counted(code);
            continue;
        }
        // Only the first unit after ExpectBom is tested as a mark; a later U+FEFF is converted
        // like any other character.
        if (atStart) {
            atStart = false;
            if (code == 0xFEFF) {
                s += width;
                continue;
            }
            // The mark came out byte-swapped, so the text is in the other order: the bytes FE FF
            // read as little-endian give 0xFFFE. From here on, units are read the other way round.
            if (code == swappedMark) {
                order = !order;
                s += width;
                continue;
            }
        }
        int used = width;
        if (width == 2 && code >= 0xD800 && code <= 0xDBFF) {
            // The low half may come with the next buffer, so s stays on the high half and both are
            // read again together.
            if (sourceEnd - s < 4) {
                lastError = Partial;
                break;
            }
            uint32_t low = Get16(s + 2, order);
            if (low < 0xDC00 || low > 0xDFFF) {
                lastError = NoMapping;
                break;
            }
            // Puts the pair back together: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200, which
            // is 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            // At width 2 a low surrogate arrives here only without its high half. At width 4 no
            // surrogate is valid, and values above 0x10FFFF are possible as well.
            used = 4;
        } else if ((code >= 0xD800 && code <= 0xDFFF) || IsNonCharacter(code) || code > 0x10FFFF) {
            lastError = NoMapping;
            break;
        }
        int n = CharSetUtf8::Length(code);
        if (targetEnd - t < n) {
            lastError = Partial;
            break;
        }
        // Put moves t forward itself; only the source is advanced here.
        CharSetUtf8::Put(t, code, n);
        s += used;
        Counted(code);
    }
    // A unit the input cuts off.
    if (!lastError && s < sourceEnd && sourceEnd - s < width && t < targetEnd)
        lastError = Partial;
    source = s;
    target = t;
}

// The '?' has to be a full unit in the current byte order, or the units after it would be out of
// step.
template <int width> bool CharSetCvtUTF16::PutUnitReplacement(char*& target, char* targetEnd) {
    if (targetEnd - target < width)
        return false;
    PutUnit<width>(target, '?', order);
    target += width;
    // A malformed first character stops ConvertToUnits before DropsMark has run. Once '?' stands
    // for it the start has passed, and a U+FEFF that follows is ordinary text.
    atStart = false;
    return true;
}

// Passes on configured and not order, so a byte order picked up from some text does not become a
// setting of the new converter. The other Duplicate and MakeReverse methods of this family do the
// same.
std::unique_ptr<CharSetCvt> CharSetCvtUTF816::Duplicate() const {
    return std::make_unique<CharSetCvtUTF816>(configured, writeMark);
}

std::unique_ptr<CharSetCvt> CharSetCvtUTF816::MakeReverse() const {
    return std::make_unique<CharSetCvtUTF168>(configured, writeMark);
}

void CharSetCvtUTF816::Convert(const char*& source, const char* sourceEnd, char*& target,
                               char* targetEnd) {
    ConvertToUnits<2>(source, sourceEnd, target, targetEnd);
}

bool CharSetCvtUTF816::PutReplacement(char*& target, char* targetEnd) {
    return PutUnitReplacement<2>(target, targetEnd);
}

std::unique_ptr<CharSetCvt> CharSetCvtUTF168::Duplicate() const {
    return std::make_unique<CharSetCvtUTF168>(configured, writeMark);
}

std::unique_ptr<CharSetCvt> CharSetCvtUTF168::MakeReverse() const {
    return std::make_unique<CharSetCvtUTF816>(configured, writeMark);
}

void CharSetCvtUTF168::Convert(const char*& source, const char* sourceEnd, char*& target,
                               char* targetEnd) {
    ConvertFromUnits<2>(source, sourceEnd, target, targetEnd);
}

std::unique_ptr<CharSetCvt> CharSetCvtUTF832::Duplicate() const {
    return std::make_unique<CharSetCvtUTF832>(configured, writeMark);
}

std::unique_ptr<CharSetCvt> CharSetCvtUTF832::MakeReverse() const {
    return std::make_unique<CharSetCvtUTF328>(configured, writeMark);
}

void CharSetCvtUTF832::Convert(const char*& source, const char* sourceEnd, char*& target,
                               char* targetEnd) {
    ConvertToUnits<4>(source, sourceEnd, target, targetEnd);
}

bool CharSetCvtUTF832::PutReplacement(char*& target, char* targetEnd) {
    return PutUnitReplacement<4>(target, targetEnd);
}

std::unique_ptr<CharSetCvt> CharSetCvtUTF328::Duplicate() const {
    return std::make_unique<CharSetCvtUTF328>(configured, writeMark);
}

std::unique_ptr<CharSetCvt> CharSetCvtUTF328::MakeReverse() const {
    return std::make_unique<CharSetCvtUTF832>(configured, writeMark);
}

void CharSetCvtUTF328::Convert(const char*& source, const char* sourceEnd, char*& target,
                               char* targetEnd) {
    ConvertFromUnits<4>(source, sourceEnd, target, targetEnd);
}

// UTF-8 to UTF-8

CharSetCvtUTF8UTF8::CharSetCvtUTF8UTF8(int direction, int flags)
    : direction(direction), flags(flags) {
    // Validation applies whichever way the text goes: both sides are UTF-8.
    if (flags & 2)
        validator = std::make_unique<CharSetUTF8Valid>();
}

std::unique_ptr<CharSetCvt> CharSetCvtUTF8UTF8::Duplicate() const {
    return std::make_unique<CharSetCvtUTF8UTF8>(direction, flags);
}

// Keeps the flags and only turns the direction. The mark flag has no effect in direction -1, but
// it survives there, so reversing twice gives back a converter that writes the mark.
std::unique_ptr<CharSetCvt> CharSetCvtUTF8UTF8::MakeReverse() const {
    return std::make_unique<CharSetCvtUTF8UTF8>(-direction, flags);
}

void CharSetCvtUTF8UTF8::Reset() {
    CharSetCvtFromUTF8::Reset();
    if (validator)
        validator->Restart();
}

// Handles the start once, then copies as many bytes as both sides allow. With a validator the copy
// is cut back to the last whole valid character; without one it may end inside a character.
void CharSetCvtUTF8UTF8::Convert(const char*& source, const char* sourceEnd, char*& target,
                                 char* targetEnd) {
    if (atStart) {
        const bool writeMark = (flags & 1) && direction == 1;
        // Room for our own mark first: the input's mark is skipped only by
        // the call that also writes ours, so a later call never takes a
        // real U+FEFF for the mark.
        if (writeMark && targetEnd - target < 3) {
            lastError = Partial;
            return;
        }
        if (source < sourceEnd && *U(source) == 0xEF) {
            // EF may be the first byte of a mark, so the decision waits until three bytes are
            // there. Nothing has been consumed or written yet, and the call can be repeated with
            // more input.
            if (sourceEnd - source < 3) {
                lastError = Partial;
                return;
            }
            if (!memcmp(source, "\xEF\xBB\xBF", 3))
                source += 3;
        }
        if (writeMark) {
            memcpy(target, "\xEF\xBB\xBF", 3);
            target += 3;
        }
        atStart = false;
    }
    uint32_t n = uint32_t(std::min<size_t>(sourceEnd - source, targetEnd - target));
    if (validator) {
        // Each call checks from a character boundary.
        validator->Restart();
        const char* good = source + n;
        int r = validator->Check(source, n, &good);
        if (r != 1) {
            // Partial covers both a character cut off by the input and one that the target has no
            // room for, since n is the smaller of the two. The valid bytes before it are still
            // copied below.
            lastError = r == 0 ? NoMapping : Partial;
            n = uint32_t(good - source);
            validator->Restart();
        }
    }
    for (const char* p = source; p < source + n; p++) {
        unsigned char c = *U(p);
        if (c == '\n') {
            lineNumber++;
            // Continuation bytes are left out of the count, so C3 A9 adds one column and not two.
            column = 0;
        } else if ((c & 0xC0) != 0x80) {
            column++;
        }
    }
    memcpy(target, source, n);
    source += n;
    target += n;
}

// ISO 8859-1

std::unique_ptr<CharSetCvt> CharSetCvtUTF8to8859_1::Duplicate() const {
    return std::make_unique<CharSetCvtUTF8to8859_1>();
}

std::unique_ptr<CharSetCvt> CharSetCvtUTF8to8859_1::MakeReverse() const {
    return std::make_unique<CharSetCvt8859_1toUTF8>();
}

void CharSetCvtUTF8to8859_1::Convert(const char*& source, const char* sourceEnd, char*& target,
                                     char* targetEnd) {
    const char* s = source;
    char* t = target;
    while (s < sourceEnd && t < targetEnd) {
        uint32_t code;
        int n = CharSetUtf8::Decode(U(s), U(sourceEnd), code);
        if (n <= 0) {
            lastError = n == 0 ? Partial : NoMapping;
            break;
        }
        // Must come before the range check: U+FEFF is above 0xFF and would otherwise be refused as
        // having no mapping.
        if (DropsMark(code)) {
            s += n;
            continue;
        }
        // ISO 8859-1 is the same as the first 256 code points, so a code up to 0xFF is itself the
        // output byte.
        if (code > 0xFF) {
            lastError = NoMapping;
            break;
        }
        *t++ = char(code);
        s += n;
        Counted(code);
    }
    source = s;
    target = t;
}

std::unique_ptr<CharSetCvt> CharSetCvt8859_1toUTF8::Duplicate() const {
    return std::make_unique<CharSetCvt8859_1toUTF8>();
}

std::unique_ptr<CharSetCvt> CharSetCvt8859_1toUTF8::MakeReverse() const {
    return std::make_unique<CharSetCvtUTF8to8859_1>();
}

void CharSetCvt8859_1toUTF8::Convert(const char*& source, const char* sourceEnd, char*& target,
                                     char* targetEnd) {
    const char* s = source;
    char* t = target;
    while (s < sourceEnd && t < targetEnd) {
        unsigned char c = *U(s);
        if (c < 0x80) {
            *t++ = char(c);
        } else {
            // Bytes from 0x80 up take two bytes in UTF-8: E9 becomes C3 A9. With one byte left the
            // character is not started.
            if (targetEnd - t < 2) {
                lastError = Partial;
                break;
            }
            CharSetUtf8::Put(t, c, 2);
        }
        s++;
        Counted(c);
    }
    source = s;
    target = t;
}

// The factory and the cache

std::unique_ptr<CharSetCvt> CharSetCvt::Create(int from, int to) {
    // This side is tested first, so UTF-8 to UTF-8 ends up here with direction 1. In the arguments
    // below, a byte order of -1 becomes little-endian in the constructor.
    if (from == Utf8) {
        switch (to) {
        case Utf8:
            return std::make_unique<CharSetCvtUTF8UTF8>(1, 2);
        case Iso8859_1:
            return std::make_unique<CharSetCvtUTF8to8859_1>();
        case Utf16NoBom:
            return std::make_unique<CharSetCvtUTF816>(-1, false);
        case Utf16Le:
            return std::make_unique<CharSetCvtUTF816>(1, false);
        case Utf16Be:
            return std::make_unique<CharSetCvtUTF816>(0, false);
        case Utf16LeBom:
            return std::make_unique<CharSetCvtUTF816>(1, true);
        case Utf16BeBom:
            return std::make_unique<CharSetCvtUTF816>(0, true);
        case Utf16:
            return std::make_unique<CharSetCvtUTF816>(-1, true);
        case Utf8Bom:
            return std::make_unique<CharSetCvtUTF8UTF8>(1, 3);
        case Utf32NoBom:
            return std::make_unique<CharSetCvtUTF832>(-1, false);
        case Utf32Le:
            return std::make_unique<CharSetCvtUTF832>(1, false);
        case Utf32Be:
            return std::make_unique<CharSetCvtUTF832>(0, false);
        case Utf32LeBom:
            return std::make_unique<CharSetCvtUTF832>(1, true);
        case Utf32BeBom:
            return std::make_unique<CharSetCvtUTF832>(0, true);
        case Utf32:
            return std::make_unique<CharSetCvtUTF832>(-1, true);
        case Utf8Unchecked:
            // The plain copy, which neither validates nor counts lines.
            return std::make_unique<CharSetCvt>();
        case Utf8UncheckedBom:
            return std::make_unique<CharSetCvtUTF8UTF8>(1, 1);
        default:
            return CreateTableDriven(from, to);
        }
    }
    if (to == Utf8) {
        switch (from) {
        case Iso8859_1:
            return std::make_unique<CharSetCvt8859_1toUTF8>();
        case Utf16NoBom:
            return std::make_unique<CharSetCvtUTF168>(-1, false);
        case Utf16Le:
        case Utf16LeBom:
            // A converter that reads UTF-16 does not use the mark flag itself. It is kept for
            // MakeReverse, whose converter then writes a mark if ExpectBom is called. The UTF-32
            // cases work the same way.
            return std::make_unique<CharSetCvtUTF168>(1, from == Utf16LeBom);
        case Utf16Be:
        case Utf16BeBom:
            return std::make_unique<CharSetCvtUTF168>(0, from == Utf16BeBom);
        case Utf16:
            return std::make_unique<CharSetCvtUTF168>(-1, true);
        case Utf8Bom:
            return std::make_unique<CharSetCvtUTF8UTF8>(-1, 3);
        case Utf32NoBom:
            return std::make_unique<CharSetCvtUTF328>(-1, false);
        case Utf32Le:
        case Utf32LeBom:
            return std::make_unique<CharSetCvtUTF328>(1, from == Utf32LeBom);
        case Utf32Be:
        case Utf32BeBom:
            return std::make_unique<CharSetCvtUTF328>(0, from == Utf32BeBom);
        case Utf32:
            return std::make_unique<CharSetCvtUTF328>(-1, true);
        case Utf8Unchecked:
            return std::make_unique<CharSetCvt>();
        case Utf8UncheckedBom:
            return std::make_unique<CharSetCvtUTF8UTF8>(-1, 1);
        default:
            return CreateTableDriven(from, to);
        }
    }
    // Neither side is UTF-8; no conversion through UTF-8 is put together here.
    return nullptr;
}

namespace {

// One slot for each character set and direction, indexed by its number. GetCached checks indexes
// against Count() only, so both arrays need at least Count() slots.
struct ConverterCache {
    std::unique_ptr<CharSetCvt> fromUtf8[38];
    std::unique_ptr<CharSetCvt> toUtf8[38];
};

} // namespace

// Calls for the same pair on one thread return the same object, and each call resets it. Asking
// again while a conversion is still running therefore loses that conversion's state.
CharSetCvt* CharSetCvt::GetCached(int from, int to) {
    if (from < 0 || from >= Count() || to < 0 || to >= Count())
        return nullptr;
    std::unique_ptr<CharSetCvt>* slot;
    // Deleted with the thread that made it.
    thread_local std::unique_ptr<ConverterCache> cache;
    if (from == Utf8 || to == Utf8) {
        if (!cache)
            cache = std::make_unique<ConverterCache>();
        // For UTF-8 to UTF-8 the first table is used, matching the branch that Create takes.
        slot = from == Utf8 ? &cache->fromUtf8[to] : &cache->toUtf8[from];
    } else {
        return nullptr;
    }
    if (!*slot) {
        *slot = Create(from, to);
        // A failed Create leaves the slot empty, so the next call for this pair tries again.
        if (!*slot)
            return nullptr;
    }
    (*slot)->Reset();
    return slot->get();
}

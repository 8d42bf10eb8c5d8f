// CharSetCvt: converters between UTF-8 and the other character sets, a buffer
// at a time, keeping enough state to go on with the next buffer, to drop or
// write a byte-order mark at the start, and to say why they stopped. This file
// holds the base class (a plain copy) with its three drivers, the UTF-8,
// UTF-16, UTF-32 and ISO 8859-1 converters, the factory and the per-thread
// cache. The table-driven converters are in CharSetCvtTables.h. Every UTF-8 reader here validates
// its input (RFC 3629) through CharSetUtf8.h: a bad continuation byte, an overlong form or an
// encoded surrogate is error 1.
#pragma once

#include <cstdint>
#include <memory>

#include "support/i18n/CharSetApi.h"

struct CharSetPair;

class CharSetCvt : public CharSetApi {
public:
    enum ErrorCode { NoError = 0, NoMapping = 1, Partial = 2 };

    CharSetCvt() = default;
    virtual ~CharSetCvt();
    CharSetCvt(const CharSetCvt&) = delete;
    CharSetCvt& operator=(const CharSetCvt&) = delete;

    // A converter of the same class and settings, with fresh state.
    virtual std::unique_ptr<CharSetCvt> Duplicate() const;
    // A converter for the opposite direction with the same settings.
    virtual std::unique_ptr<CharSetCvt> MakeReverse() const;

    // Converts character after character while input remains and the output
    // has room, moving both cursors past what it converted; never writes at
    // or past targetEnd. Stops with error 1 before a character it cannot
    // represent, 2 before one the input cuts off or the room cannot hold; the
    // source cursor is then at the start of that character. Exactly full
    // output stops without an error; success leaves the error as it was.
    virtual void Convert(const char*& source, const char* sourceEnd, char*& target,
                         char* targetEnd);

    int GetError() const { return lastError; }
    void ClearError() { lastError = NoError; }

    // The drivers convert the whole source from its start and end the result
    // with two zero bytes that outLength does not count; null on failure.
    // A new buffer owned by the caller.
    std::unique_ptr<char[]> ConvertToNew(const char* source, uint32_t length, uint32_t* outLength);
    // The converter's own buffer, valid until its next use.
    const char* ConvertToBuffer(const char* source, uint32_t length, uint32_t* outLength);
    // As ConvertToBuffer, with '?' for each character that cannot be represented.
    const char* ConvertToBufferLossy(const char* source, uint32_t length, uint32_t* outLength);

    // Re-arms the at-start handling (drop a mark in the input, write one
    // where the converter writes marks).
    virtual void ExpectBom() {}

    virtual void DebugMapping(unsigned from, unsigned to) const;
    virtual void DebugRoundTrip(unsigned from, unsigned to, unsigned back) const;

    // A stepper over the source text of this converter.
    virtual std::unique_ptr<CharStep> NewCharStep(const char* p, const char* end) const;

    // A new converter for the pair, or null (one side must be UTF-8).
    static std::unique_ptr<CharSetCvt> Create(int from, int to);
    // The calling thread's converter for the pair, reset to a clean state, or
    // null. It stays the cache's; a caller that keeps a conversion running
    // across calls (a file being written) takes its own Duplicate instead.
    static CharSetCvt* GetCached(int from, int to);
    // The table-driven converter for the pair (CharSetCvtTables.h), or null.
    static std::unique_ptr<CharSetCvt> CreateTableDriven(int from, int to);

    // The value of the pair whose key is code in a sorted pair table, or
    // fallback when there is none.
    static uint32_t LookupCode(uint32_t code, const CharSetPair* pairs, int count,
                               uint32_t fallback);

    // Line (from 1, raised at each line feed converted) and column
    // (characters since the last line feed); callers read and reset them.
    int lineNumber = 1;
    int column = 0;

protected:
    // The state a driver puts back before it redoes a conversion.
    struct State {
        bool atStart = false;
        bool markDue = false;
        int order = 1;
        int lineNumber = 1;
        int column = 0;
    };
    virtual void SaveState(State& s) const;
    virtual void RestoreState(const State& s);
    // Back to the state of a new converter (buffer kept).
    virtual void Reset();
    // Writes the lossy driver's '?' in the target's own units; false when it
    // does not fit.
    virtual bool PutReplacement(char*& target, char* targetEnd);

    void Counted(uint32_t code) {
        if (code == '\n') {
            lineNumber++;
            column = 0;
        } else {
            column++;
        }
    }

    int lastError = NoError;

private:
    const char* ConvertToOwn(const char* source, uint32_t length, uint32_t* outLength, bool lossy);

    std::unique_ptr<char[]> buffer;
    uint32_t bufferSize = 0;
};

// Validator of well-formed UTF-8, kept across calls.
class CharSetValid {
public:
    virtual ~CharSetValid();
    virtual void Restart() = 0;
    virtual int Check(const char* bytes, uint32_t length, const char** lastGood) = 0;
};

class CharSetUTF8Valid : public CharSetValid {
public:
    // 1 valid, 0 invalid, 3 the bytes end inside a character. lastGood is
    // the start of the bad or unfinished character, or the end.
    int Check(const char* bytes, uint32_t length, const char** lastGood) override;
    void Restart() override {
        due = 0;
        lo = 0x80;
        hi = 0xBF;
    }

private:
    int due = 0;                        // continuation bytes still due
    unsigned char lo = 0x80, hi = 0xBF; // the range of the next one
};

// Base of the converters whose source is UTF-8.
class CharSetCvtFromUTF8 : public CharSetCvt {
public:
    void ExpectBom() override { atStart = true; }
    std::unique_ptr<CharStep> NewCharStep(const char* p, const char* end) const override;

protected:
    void SaveState(State& s) const override;
    void RestoreState(const State& s) override;
    void Reset() override;
    // Whether code, the first character since ExpectBom, is a byte-order
    // mark, which is dropped; the start has passed either way.
    bool DropsMark(uint32_t code) {
        if (!atStart)
            return false;
        atStart = false;
        return code == 0xFEFF;
    }
    bool atStart = false;
};

// Base of the UTF-16 and UTF-32 converters: byte order 1 little-endian, 0
// big-endian (-1 given is taken as 1), and whether a mark is written.
class CharSetCvtUTF16 : public CharSetCvtFromUTF8 {
public:
    CharSetCvtUTF16(int byteOrder, bool writeMark)
        : configured(byteOrder < 0 ? 1 : byteOrder), order(configured), writeMark(writeMark) {}
    void ExpectBom() override {
        atStart = true;
        markDue = writeMark;
        order = configured;
    }
    std::unique_ptr<CharStep> NewCharStep(const char* p, const char* end) const override;

protected:
    void SaveState(State& s) const override;
    void RestoreState(const State& s) override;
    void Reset() override;
    // The conversions of the UTF-16 (width 2) and UTF-32 (width 4)
    // converters: from UTF-8 to units, from units to UTF-8, and the lossy
    // driver's '?' as a unit.
    template <int width>
    void ConvertToUnits(const char*& source, const char* sourceEnd, char*& target, char* targetEnd);
    template <int width>
    void ConvertFromUnits(const char*& source, const char* sourceEnd, char*& target,
                          char* targetEnd);
    template <int width> bool PutUnitReplacement(char*& target, char* targetEnd);
    int configured;
    int order;
    bool writeMark;
    bool markDue = false;
};

class CharSetCvtUTF816 : public CharSetCvtUTF16 {
public:
    using CharSetCvtUTF16::CharSetCvtUTF16;
    std::unique_ptr<CharSetCvt> Duplicate() const override;
    std::unique_ptr<CharSetCvt> MakeReverse() const override;
    void Convert(const char*& source, const char* sourceEnd, char*& target,
                 char* targetEnd) override;

protected:
    bool PutReplacement(char*& target, char* targetEnd) override;
};

class CharSetCvtUTF168 : public CharSetCvtUTF16 {
public:
    using CharSetCvtUTF16::CharSetCvtUTF16;
    std::unique_ptr<CharSetCvt> Duplicate() const override;
    std::unique_ptr<CharSetCvt> MakeReverse() const override;
    void Convert(const char*& source, const char* sourceEnd, char*& target,
                 char* targetEnd) override;
};

class CharSetCvtUTF832 : public CharSetCvtUTF16 {
public:
    using CharSetCvtUTF16::CharSetCvtUTF16;
    std::unique_ptr<CharSetCvt> Duplicate() const override;
    std::unique_ptr<CharSetCvt> MakeReverse() const override;
    void Convert(const char*& source, const char* sourceEnd, char*& target,
                 char* targetEnd) override;

protected:
    bool PutReplacement(char*& target, char* targetEnd) override;
};

class CharSetCvtUTF328 : public CharSetCvtUTF16 {
public:
    using CharSetCvtUTF16::CharSetCvtUTF16;
    std::unique_ptr<CharSetCvt> Duplicate() const override;
    std::unique_ptr<CharSetCvt> MakeReverse() const override;
    void Convert(const char*& source, const char* sourceEnd, char*& target,
                 char* targetEnd) override;
};

// UTF-8 to UTF-8: direction 1 from UTF-8 to the named set, -1 from it; flags
// 1 write a mark at the start (direction 1), 2 validate.
class CharSetCvtUTF8UTF8 : public CharSetCvtFromUTF8 {
public:
    CharSetCvtUTF8UTF8(int direction, int flags);
    std::unique_ptr<CharSetCvt> Duplicate() const override;
    std::unique_ptr<CharSetCvt> MakeReverse() const override;
    void Convert(const char*& source, const char* sourceEnd, char*& target,
                 char* targetEnd) override;

protected:
    void Reset() override;

private:
    int direction;
    int flags;
    std::unique_ptr<CharSetUTF8Valid> validator;
};

class CharSetCvtUTF8to8859_1 : public CharSetCvtFromUTF8 {
public:
    std::unique_ptr<CharSetCvt> Duplicate() const override;
    std::unique_ptr<CharSetCvt> MakeReverse() const override;
    void Convert(const char*& source, const char* sourceEnd, char*& target,
                 char* targetEnd) override;
};

class CharSetCvt8859_1toUTF8 : public CharSetCvt {
public:
    std::unique_ptr<CharSetCvt> Duplicate() const override;
    std::unique_ptr<CharSetCvt> MakeReverse() const override;
    void Convert(const char*& source, const char* sourceEnd, char*& target,
                 char* targetEnd) override;
};

// StrPtr: a non-owning reference to a run of bytes (pointer + 32-bit length),
// the type every text in the system travels as, plus the process-wide case
// mode and the compare and number conversions that go with it.
//
// Making one:
//   StrPtr("literal")          from a zero-terminated text (length by strlen);
//   StrPtr(p, n)               from a pointer and a length;
//   StrPtr()                   the empty text;
//   StrPtr s = buf;            a StrBuf (or any StrPtr) is copied as a reference.
// The C-string constructor is implicit, so a function taking `const StrPtr &`
// accepts a literal directly: d.SetVar("name", "value").
//
// A StrPtr never owns what it points at: the caller keeps the bytes alive.
// The referenced bytes need not be zero-terminated unless a function says so.
// The consuming readers (Unpack*) advance the reference over what they read;
// they are meant for a StrPtr copy of a received buffer, never a StrBuf.
//
// StrRef is the reference that an out-parameter re-points (StrDict::GetVarAt,
// UnpackString32). It is a StrPtr, but a StrBuf, which owns its bytes, does
// not convert to it: handing a StrBuf where a StrRef& is asked fails to
// compile instead of re-pointing the buffer at storage it would later free.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

class StrBuf;
class StrRef;

class StrPtr {
public:
    StrPtr() : buffer(const_cast<char*>(emptyText)), length(0) {}
    StrPtr(const char* text) // NOLINT: implicit on purpose (see above)
        : buffer(const_cast<char*>(text ? text : emptyText)),
          length(text ? static_cast<uint32_t>(std::strlen(text)) : 0) {}
    StrPtr(const char* text, uint32_t len)
        : buffer(const_cast<char*>(text ? text : emptyText)), length(text ? len : 0) {}
    StrPtr(const StrPtr&) = default;
    StrPtr& operator=(const StrPtr&) = default;

    const char* Text() const { return buffer; }
    uint32_t Length() const { return length; }
    bool IsEmpty() const { return length == 0; }
    // Byte at an index below the length.
    char operator[](uint32_t i) const { return buffer[i]; }

    // Points this reference elsewhere.
    void Set(const char* text, uint32_t len) {
        buffer = const_cast<char*>(text ? text : emptyText);
        length = text ? len : 0;
    }
    void Set(const StrPtr& other) { *this = other; }

    // Exact byte equality of two references (lengths and bytes).
    bool operator==(const StrPtr& o) const {
        return length == o.length && (length == 0 || std::memcmp(buffer, o.buffer, length) == 0);
    }
    bool operator!=(const StrPtr& o) const { return !(*this == o); }

    // True when the last n bytes equal bytes[0..n) exactly.
    bool EndsWith(const char* bytes, uint32_t n) const;
    // True when the text begins with, or holds anywhere, the zero-terminated
    // bytes exactly (an empty one: always).
    bool StartsWith(const char* bytes) const;
    bool Contains(const char* bytes) const;
    // Optional leading white space, optional sign, one or more digits, nothing after.
    bool IsNumeric() const;
    // Exactly 32 hexadecimal digits of either case.
    bool IsHexDigest() const;
    // Appends the bytes as upper-case hexadecimal to out.
    void ToHex(StrBuf& out) const;
    // 0 when the zero-terminated text other begins with this text under the
    // case mode, otherwise a byte difference.
    int ComparePrefix(const char* other) const;
    // Prints every byte through the debug printer as one line, escaped as
    // the log's entries are (its line ends too), then a newline.
    void DebugDump() const;

    // Consuming readers of the packed and 4-byte-length record forms. They never
    // read past the length and never write into the referenced bytes.
    //
    // Optional '-', then every byte up to and including the next zero byte (or
    // the end) as a digit; the value saturates at the 32-bit limits.
    int32_t UnpackInt();
    // A packed integer n, then n bytes copied into out. A negative n, or an n
    // larger than what remains, is refused: out is cleared, the rest of the
    // input is consumed and false is returned.
    [[nodiscard]] bool UnpackString(StrBuf& out);
    // A 4-byte little-endian integer; 0 and nothing consumed when fewer remain.
    int32_t UnpackInt32();
    // A 4-byte little-endian length, then out refers to that many following
    // bytes of the same storage (nothing copied). Fewer than 4 bytes read as
    // length 0. A negative length or one beyond what remains is refused as in
    // UnpackString.
    [[nodiscard]] bool UnpackString32(StrRef& out);
    // Copies up to min(n, remaining) bytes into buf, stopping after the first
    // zero byte (which is copied); returns the count copied.
    uint32_t UnpackBytes(char* buf, uint32_t n);

    // The process-wide case mode: 0 case-sensitive, 1 ASCII case-insensitive,
    // 2 case-insensitive with an exact tie-break. Starts at 0 on this platform.
    // Process-wide state: read and written atomically (relaxed).
    static std::atomic<int> caseMode;
    // For its scope, the calling thread compares under the given mode in
    // place of the process-wide one (other threads are not affected).
    class ThreadCaseMode {
    public:
        explicit ThreadCaseMode(int mode);
        ~ThreadCaseMode();
        ThreadCaseMode(const ThreadCaseMode&) = delete;
        ThreadCaseMode& operator=(const ThreadCaseMode&) = delete;

    private:
        int saved;
    };

    // Comparison under the case mode; negative, zero or positive.
    static int Compare(const char* a, const char* b);
    static int Compare(const StrPtr& a, const StrPtr& b);
    // x - y, both folded unless the mode is 0.
    static int CompareChar(unsigned char x, unsigned char y);
    // Folded equality in mode 1, exact equality in modes 0 and 2.
    static bool EqualChar(unsigned char x, unsigned char y);
    // Always ASCII-folded, whatever the mode.
    static int CompareNoCase(const char* a, const char* b);
    static int CompareNoCase(const StrPtr& a, const StrPtr& b);
    static unsigned char Fold(unsigned char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
    }

    // Leading ASCII white space, optional sign, digits to the first non-digit;
    // no digits give 0; overflow is not detected (the value wraps).
    static int64_t ParseInt64(const char* text);
    static int64_t ParseInt64(const StrPtr& text);
    // Writes the decimal text of value backwards so that it ends with a zero
    // byte just before end; returns where it starts. Needs 21 bytes; give 24.
    static char* FormatInt64(int64_t value, char* end);
    static constexpr int IntBufSize = 24;

protected:
    // One process-wide zero byte that every empty text points at; never written.
    static const char emptyText[1];

    char* buffer;
    uint32_t length;
};

class StrRef : public StrPtr {
public:
    StrRef() = default;
    StrRef(const char* text) : StrPtr(text) {} // NOLINT: implicit as StrPtr's
    StrRef(const char* text, uint32_t len) : StrPtr(text, len) {}
    // A reference to the same bytes (of a StrBuf too: the buffer keeps them).
    StrRef(const StrPtr& s) : StrPtr(s) {} // NOLINT: implicit on purpose
    StrRef& operator=(const StrPtr& s) {
        StrPtr::operator=(s);
        return *this;
    }
};

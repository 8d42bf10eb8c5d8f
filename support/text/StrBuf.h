// StrBuf: an owned, growable byte buffer derived from StrPtr, kept
// zero-terminated by every operation except AppendRaw, Extend and AppendSpace
// (the zero byte is not counted in the length).
//
// A new StrBuf points at the shared empty text and allocates nothing. Growth:
// the first allocation takes exactly what is needed (plus one below 4096
// bytes); later ones (need + 30) * 3 / 2 while need is below 7 * 2^28, else the
// 32-bit maximum. Sizes are computed in 64 bits; a length that would pass the
// 32-bit limit throws std::length_error (like a failed allocation) instead of
// wrapping. Appending bytes that lie inside the buffer itself is safe.
//
// Copying allocates its own storage; moving takes the other's storage and
// leaves it empty.
#pragma once

#include "support/text/StrPtr.h"

#include <cstdint>

class StrBuf : public StrPtr {
public:
    StrBuf() : capacity(0) {}
    explicit StrBuf(const StrPtr& s) : capacity(0) { Append(s); }
    explicit StrBuf(const char* s) : capacity(0) { AppendCStr(s); }
    // A copy owns its bytes: the base starts empty rather than pointing at the
    // other's buffer.
    // NOLINTNEXTLINE(bugprone-copy-constructor-init)
    StrBuf(const StrBuf& other) : StrPtr(), capacity(0) { Append(other); }
    StrBuf(StrBuf&& other) noexcept;
    StrBuf& operator=(const StrBuf& other);
    StrBuf& operator=(StrBuf&& other) noexcept;
    StrBuf& operator=(const StrPtr& s) {
        Assign(s);
        return *this;
    }
    StrBuf& operator=(const char* s) {
        AssignCStr(s);
        return *this;
    }
    ~StrBuf();

    using StrPtr::Text;
    // Writable bytes: an empty buffer takes storage of its own first, so the
    // shared empty text is never handed out for writing.
    char* Text() { return IsShared() ? OwnStorage() : buffer; }
    uint32_t Capacity() const { return capacity; }
    // The last byte of the text; call only on a non-empty buffer.
    char Last() const { return buffer[length - 1]; }

    // Length 0, storage kept, still terminated.
    void Clear();
    // Sets the length to n, growing (and keeping the bytes) when needed, and
    // terminates. New bytes are uninitialised.
    void SetLength(uint32_t n);

    void Assign(const StrPtr& s);
    void AssignCStr(const char* s);

    // Each returns the number of bytes appended.
    uint32_t Append(const StrPtr& s);
    uint32_t AppendCStr(const char* s);
    uint32_t AppendBytes(const char* p, uint32_t n);
    // Unterminated forms.
    void AppendRaw(const char* p, uint32_t n);
    void Extend(char c);
    char* AppendSpace(uint32_t n);
    // Makes sure a zero byte follows the text (length unchanged).
    const char* EnsureNul();

    StrBuf& AppendInt(int64_t i);
    // Decimal text and a zero byte, both counted in the length.
    void PackInt(int32_t i);
    // PackInt(length) and the bytes (terminated, the final zero not counted).
    void PackString(const StrPtr& s);

    // Doubles every '%' at or after byte offset from.
    void DoublePercents(uint32_t from = 0);
    // Removes leading and trailing ' ' (not tabs).
    void TrimBlanks();
    void TrimTrailingBlanks();
    // Removes one trailing "\n", then one trailing "\r".
    void StripNewline();
    // Replaces every from byte by to, up to the first zero byte.
    void ReplaceChar(char from, char to);
    // 'A'..'Z' to 'a'..'z' over the whole length.
    void LowerCase();
    // Overwrites the first min(length, n) bytes with text[0].
    void Fill(const char* text, uint32_t n);
    // Appends text with a tab before every line; a last line without "\n" gets one.
    void AppendIndented(const StrPtr& text);
    // Splits the buffer in place into at most max lines (ends "\n", "\r\n" or a
    // lone "\r", overwritten with zero bytes); stores each start; returns the count.
    int SplitLines(char** starts, int max);
    // Appends a message format with each literal ("%'" text "'%") replaced by
    // its text; "%%" and "%name%" are copied unchanged.
    void AppendUnquotedFormat(const char* format);

    // Frees the storage and points back at the shared empty text.
    void Reset();
    // Length 0 with every byte of the storage (kept) overwritten by zero
    // bytes in a way the compiler may not drop: for secrets.
    void Wipe();

    // Deleted: a StrBuf owns its storage and must not be re-pointed or consumed.
    void Set(const char*, uint32_t) = delete;
    void Set(const StrPtr&) = delete;
    int32_t UnpackInt() = delete;
    bool UnpackString(StrBuf&) = delete;
    int32_t UnpackInt32() = delete;
    bool UnpackString32(StrRef&) = delete;
    uint32_t UnpackBytes(char*, uint32_t) = delete;

private:
    // Makes room for need bytes from the start, keeping the first keep bytes.
    // The old storage is handed back through old (caller frees it after copying
    // from it) so that sources inside the buffer stay valid.
    char* Grow(uint64_t need, uint32_t keep, char** old);
    bool IsShared() const { return buffer == emptyText; }
    // Storage for an empty buffer that has none: a terminated empty text.
    char* OwnStorage();
    static void FreeStorage(char* p);
    // Takes over other's storage (this one's is already freed or never
    // was), leaving other empty.
    void TakeStorage(StrBuf& other) noexcept;

    uint32_t capacity;
};

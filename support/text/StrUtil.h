// StrUtil: functions on texts that are not tied to one buffer: catalogue
// message expansion ("%name%" placeholders, "%'literal'%", "[section|alt]"),
// the simpler variable expansion for user texts, replace-all and hexadecimal.
#pragma once

#include "support/text/StrBuf.h"

#include <cstdint>

class StrDict;

class StrUtil {
public:
    // Appends the expansion of a zero-terminated catalogue format with the
    // values of a dictionary to out.
    static void ExpandMessage(StrBuf& out, const char* format, StrDict& values);

    // Appends text with every "%name%" replaced by its value; a name without a
    // value stays as it stood and, when missing is given, is added to it with
    // an empty value. "%%" gives '%'; a lone '%' is dropped.
    static void ExpandVariables(StrBuf& out, const StrPtr& text, StrDict& values,
                                StrDict* missing = nullptr);

    // out = text with every non-overlapping occurrence of from (left to right)
    // replaced by to; an empty from replaces nothing. out is always terminated.
    static void ReplaceAll(StrBuf& out, const StrPtr& text, const StrPtr& from, const StrPtr& to);

    // Appends 2n upper-case hexadecimal digits, high nibble first.
    static void BytesToHex(const void* bytes, uint32_t n, StrBuf& out);
    // Converts up to n pairs of hexadecimal digits (either case) of hex into
    // bytes, high nibble first; stops at the end of hex; returns the bytes
    // written. Characters are not validated.
    static uint32_t HexToBytes(const StrPtr& hex, unsigned char* bytes, uint32_t n);
};

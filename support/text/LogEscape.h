// EscapeLogText: the one escaping of text that reaches a log or the debug
// trace, so that what a client or a depot server sends can neither break an
// entry up nor reach a terminal's controls.
#pragma once

#include "support/text/StrBuf.h"

// The text of a log entry as every destination receives it: printable ASCII
// and printable UTF-8 text, tabs and line ends as they are; every other byte
// as "\xHH" (lower-case hex): control bytes (NUL, ESC, VT, CR, DEL, ...), the
// C1 controls (U+0080-U+009F: NEL is "\xc2\x85"), the line and paragraph
// separators (U+2028, U+2029) and the bytes of what is not well-formed UTF-8.
// A backslash is "\x5c" where an "x" follows it, so the text reads back
// unambiguously: "\x" and two hex digits is an escape, any other backslash
// itself.
// Appends to *out. A line end is the entry's own layout (Kept) or, for text
// that must stay on one line (a trace of a command line), a byte like the
// others, "\x0a" (Escaped).
enum class LogLineEnds { Kept, Escaped };
void EscapeLogText(const StrPtr& text, StrBuf* out, LogLineEnds lineEnds = LogLineEnds::Kept);

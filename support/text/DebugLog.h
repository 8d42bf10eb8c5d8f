// DebugLog: the debug printer to standard output, and the words that set the
// debug levels of the tunable table that gate it.
#pragma once

#include "support/text/StrPtr.h"
#include "support/text/TunableTable.h"

#include <cstddef>

class DebugLog {
public:
    // Text holding '=' is a list of tunable words; otherwise it is a decimal
    // level given to every debug area.
    static void SetLevels(const char* text, size_t length);
    static void SetLevels(const char* text);

    // The level of a debug area; -1 means off.
    static int Level(TunableId area) { return TunableTable::Get(area); }

    // Formats in the printf manner and writes to standard output at once.
    // Outside text is only ever an argument, never the format.
    static void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // Writes head, then outside text as one line escaped as the log's entries
    // are (its line ends too, every byte of it, a zero byte too: the line
    // reads back byte for byte), then a line end.
    static void PrintLine(const StrPtr& head, const StrPtr& text);
    // Outside text of several lines (a block of data, a reply): each of its
    // lines, its line end with it, through PrintLine after head, so that
    // every line of the trace is one of its own and the lines' texts,
    // joined, read back as text byte for byte.
    static void PrintLines(const StrPtr& head, const StrPtr& text);

    // Makes standard output unbuffered, the first time only.
    static void UnbufferOutput();
};

// LineEnds: the translation of line endings between the system's form (lines
// ending in LF) and the forms on disk that the file-type word chooses: CR,
// CR LF, and the shared form that reads CR LF and a lone CR alike. On x86 the
// CR LF translations go sixteen bytes at a time through byte-shuffle tables
// (SSSE3) and the rest through a span copy up to the next line-end byte, also
// sixteen bytes at a time (SSE2); ForceScalar makes every call take the plain
// byte path instead, so tests run that path on any machine.
#pragma once

class LineEnds {
public:
    // Reading in line mode FileType::LineCr, LineCrlf or LineShare: the k
    // bytes at src, translated into dst (apart from src, with room for k
    // bytes); returns the bytes written. A CR that ends the input while the
    // mode pairs it with an LF is written in its lone form and sets *crLast:
    // the caller decides once the next byte is known.
    static int FromDisk(int lineMode, char* dst, const char* src, int k, bool* crLast);

    // Writing in line mode FileType::LineCr or LineCrlf: the bytes [from, end)
    // translated to the disk's form at to, which needs room for twice their
    // number plus 16 bytes; returns where the output ends.
    static char* ToDisk(int lineMode, const char* from, const char* end, char* to);

    // Process-wide: while set, every translation takes the plain byte path.
    // For tests; the server never sets it.
    static void ForceScalar(bool on);
    // Whether translations take the shuffle tables now (x86 with SSSE3, not
    // forced to the plain path).
    static bool UsesShuffles();
};

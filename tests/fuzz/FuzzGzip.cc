// The gzip reader on any bytes, in any input and output pieces: it ends with
// the trailer checked, fails with a reason, or asks for more; it never
// writes past its output. What the writer makes of the input reads back
// unchanged.
#include "support/error/Error.h"
#include "support/files/GzipStream.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Reads a gzip stream; false when the reader failed. The output stops at
// 4 MiB (a small input can expand a thousandfold).
bool Inflate(const char* in, size_t size, size_t inPiece, size_t outPiece, std::string* out,
             bool* ended) {
    GzipStream z;
    std::string room(outPiece + 8, '\x5a');
    const char* p = in;
    const char* end = in + size;
    Error e;
    *ended = false;
    for (int calls = 0; calls < 1000000 && out->size() < (4u << 20); ++calls) {
        const char* limit = std::min(end, p + inPiece);
        z.is = p;
        z.ie = limit;
        z.os = &room[0];
        z.oe = &room[0] + outPiece;
        const int r = z.Decompress(&e);
        if (z.os > z.oe || z.is < p || z.is > limit)
            std::abort();
        for (size_t i = outPiece; i < room.size(); ++i)
            if (room[i] != '\x5a')
                std::abort();
        const bool moved = z.is != p || z.os != &room[0];
        out->append(room.data(), static_cast<size_t>(z.os - &room[0]));
        p = z.is;
        if (e.Test())
            return false;
        if (z.Ended()) {
            *ended = true;
            return true;
        }
        if (r == 0 || (!moved && p == end))
            return true;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const size_t inPiece = 1 + data[0] % 97;
    const size_t outPiece = 1 + data[0] / 4 % 61;
    const char* in = reinterpret_cast<const char*>(data) + 1;
    const size_t n = size - 1;
    std::string out;
    bool ended = false;
    Inflate(in, n, inPiece, outPiece, &out, &ended);

    // The writer's stream of the same bytes reads back as they were.
    GzipStream w;
    std::string packed;
    std::string room(257, '\0');
    Error e;
    const char* p = in;
    for (int calls = 0; calls < 1000000; ++calls) {
        const bool finish = p == in + n;
        w.is = finish ? nullptr : p;
        w.ie = in + n;
        w.os = &room[0];
        w.oe = &room[0] + room.size();
        const int r = w.Compress(&e);
        if (e.Test())
            std::abort();
        packed.append(room.data(), static_cast<size_t>(w.os - &room[0]));
        if (!finish)
            p = w.is;
        if (finish && (r == 0 || w.Ended()))
            break;
    }
    std::string back;
    if (!Inflate(packed.data(), packed.size(), inPiece, outPiece, &back, &ended) || !ended ||
        back.size() != n || std::memcmp(back.data(), in, n) != 0)
        std::abort();
    return 0;
}

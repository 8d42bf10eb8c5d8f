// The network buffer's inflate: bytes of a compressed stream (after a plain
// prefix) in any chunking, read in pieces of any size. Every read either
// delivers all it asked for or ends the stream, and after a failure nothing
// stays buffered to be read again.
#include "client/net/NetBuffer.h"
#include "support/error/Error.h"
#include "tests/common/FakeTransport.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    const size_t chunk = 1 + data[0] % 128; // arrival size
    const int piece = 1 + data[1] % 200;    // read size
    const size_t plain = data[2] % 8;       // plain bytes before the switch
    data += 3;
    size -= 3;
    auto* fake = new FakeTransport;
    for (size_t at = 0; at < size; at += chunk)
        fake->incoming.emplace_back(reinterpret_cast<const char*>(data) + at,
                                    std::min(chunk, size - at));
    NetBuffer buffer{std::unique_ptr<NetTransport>(fake)};
    Error e;
    char head[8];
    if (plain && buffer.Receive(head, static_cast<int>(plain), &e) != static_cast<int>(plain))
        return 0;
    buffer.RecvCompression(&e);
    std::string out(static_cast<size_t>(piece), '\0');
    // Inflated output can be far larger than the input: stop at 4 MiB.
    for (size_t total = 0; total < (4u << 20); total += static_cast<size_t>(piece)) {
        const int got = buffer.Receive(&out[0], piece, &e);
        if (got == 0)
            break;
        if (got != piece)
            std::abort();
    }
    // A read that ends the stream or fails leaves nothing to be read again.
    if (buffer.BufferedInput() != 0)
        std::abort();
    return 0;
}

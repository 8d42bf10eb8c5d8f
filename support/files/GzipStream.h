// GzipStream: an incremental gzip (RFC 1952) writer and reader over zlib's
// raw deflate and inflate streams.
//
// The caller points the four cursors at its input and output before each
// call and reads them back after it. A null input cursor tells Compress that
// no more input follows. The reader verifies the trailer (CRC-32 and length)
// and ends only after it; until then it asks for more input.
#pragma once

#include <cstdint>
#include <memory>

class Error;
struct GzipZState;

class GzipStream {
public:
    GzipStream();
    ~GzipStream();
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;

    // 1: call again (output full or input used up); 0: finished or failed.
    int Compress(Error* e);
    int Decompress(Error* e);

    // True once Decompress has read and verified the trailer.
    bool Ended() const { return state == 11; }

    const char* is = nullptr; // input cursor (null: finish, for Compress)
    const char* ie = nullptr; // input end
    char* os = nullptr;       // output cursor
    char* oe = nullptr;       // output end

private:
    void Collect(int n);

    std::unique_ptr<GzipZState> z;
    bool deflateStarted = false;
    bool inflateStarted = false;
    int state = 0;
    unsigned char hdr[10];
    unsigned char* pendCur = nullptr;
    unsigned char* pendEnd = nullptr;
    uint32_t crc = 0;
    uint32_t total = 0; // uncompressed bytes seen (mod 2^32)
    int flags = 0;
    int extraLength = 0;
};

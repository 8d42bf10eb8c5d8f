// Md5Digest: the MD5 message digest (RFC 1321), used for file digests that the
// depot server compares with its own and for the login exchange's hashes.
// Whole 64-byte blocks are compressed straight from the caller's bytes; only a
// trailing part is copied.
#pragma once

#include <cstddef>
#include <cstdint>

class StrPtr;
class StrBuf;

class Md5Digest {
public:
    Md5Digest();

    void Update(const StrPtr& bytes);
    void Update(const void* bytes, size_t length);

    // Finishes the digest; the object is not used again afterwards.
    void FinalBytes(unsigned char out[16]);
    // FinalBytes as 32 upper-case hexadecimal digits, replacing out's contents.
    void Final(StrBuf& out);

private:
    void Transform(const unsigned char* block);

    uint64_t bitCount;
    uint32_t state[4];
    unsigned char partial[64];
    unsigned held;
};

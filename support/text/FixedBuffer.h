// FixedBuffer: a plain byte block of a fixed size, the I/O buffer of the
// buffered file classes. Resize reallocates exactly n bytes without keeping
// the contents.
#pragma once

#include <cstdint>

class FixedBuffer {
public:
    FixedBuffer() : data(nullptr), size(0) {}
    explicit FixedBuffer(uint32_t n) : data(nullptr), size(0) { Resize(n); }
    FixedBuffer(const FixedBuffer&) = delete;
    FixedBuffer& operator=(const FixedBuffer&) = delete;
    FixedBuffer(FixedBuffer&& o) noexcept : data(o.data), size(o.size) {
        o.data = nullptr;
        o.size = 0;
    }
    FixedBuffer& operator=(FixedBuffer&& o) noexcept;
    ~FixedBuffer();

    // Nothing when n equals the size; else frees and allocates exactly n bytes.
    void Resize(uint32_t n);

    char* Data() { return data; }
    const char* Data() const { return data; }
    uint32_t Size() const { return size; }

private:
    char* data;
    uint32_t size;
};

// Stopwatch: elapsed milliseconds on the system's 32-bit millisecond tick
// counter, which wraps after about 49.7 days.
#pragma once

#include <cstdint>

class Stopwatch {
public:
    void Start() { StartAt(Ticks()); }
    // Milliseconds since the start; the reading is kept for Restart.
    int64_t ElapsedMs() { return ElapsedMsAt(Ticks()); }
    // The next interval is measured from the previous reading.
    void Restart() {
        startSec = lastSec;
        startUsec = lastUsec;
    }

    // The same at a given tick count, so callers and tests can supply it.
    void StartAt(uint32_t ticks);
    int64_t ElapsedMsAt(uint32_t ticks);

    // Milliseconds since the system started, modulo 2^32.
    static uint32_t Ticks();

private:
    uint32_t startSec = 0;
    uint32_t startUsec = 0;
    uint32_t lastSec = 0;
    uint32_t lastUsec = 0;
};

// Stopwatch: elapsed time across the wrap of the 32-bit tick counter.
#include "support/sys/Stopwatch.h"

#include "support/sys/PosixSys.h"

uint32_t Stopwatch::Ticks() {
    return SysTickMs();
}

void Stopwatch::StartAt(uint32_t ticks) {
    startSec = lastSec = ticks / 1000;
    startUsec = lastUsec = ticks % 1000 * 1000;
}

int64_t Stopwatch::ElapsedMsAt(uint32_t ticks) {
    lastSec = ticks / 1000;
    lastUsec = ticks % 1000 * 1000;
    int64_t sec = lastSec;
    int64_t usec = lastUsec;
    if (sec < startSec) {
        // The counter wrapped: 2^32 ms is 4,294,967 s and 296,000 us.
        usec += 296000;
        sec += 4294967;
    }
    return (usec - static_cast<int64_t>(startUsec)) / 1000 +
           (sec - static_cast<int64_t>(startSec)) * 1000;
}

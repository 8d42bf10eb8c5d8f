// The operating-system calls of support/sys, gathered behind plain functions so
// that the rest of the module stays portable. Implemented in PosixSys.cc.
#pragma once

#include <cstdint>

struct SysCalendar {
    int year;  // full year
    int month; // 1-12
    int day;   // 1-31
    int hour;
    int minute;
    int second;
};

// Wall clock: seconds since 1970 UTC and nanoseconds.
void SysWallClock(int64_t* seconds, int32_t* nanoseconds);
// Milliseconds since the system started, modulo 2^32.
uint32_t SysTickMs();
// The local calendar time of `seconds`; false when it has none.
bool SysLocalTime(int64_t seconds, SysCalendar* out);

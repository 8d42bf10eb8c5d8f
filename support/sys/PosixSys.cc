// Operating-system calls of support/sys: clocks and local time.
#include "support/sys/PosixSys.h"

#include <time.h>

void SysWallClock(int64_t* seconds, int32_t* nanoseconds) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    *seconds = ts.tv_sec;
    *nanoseconds = static_cast<int32_t>(ts.tv_nsec);
}

uint32_t SysTickMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

bool SysLocalTime(int64_t seconds, SysCalendar* out) {
    time_t t = static_cast<time_t>(seconds);
    if (static_cast<int64_t>(t) != seconds)
        return false;
    struct tm tm;
    if (!localtime_r(&t, &tm))
        return false;
    out->year = tm.tm_year + 1900;
    out->month = tm.tm_mon + 1;
    out->day = tm.tm_mday;
    out->hour = tm.tm_hour;
    out->minute = tm.tm_min;
    out->second = tm.tm_sec;
    return true;
}

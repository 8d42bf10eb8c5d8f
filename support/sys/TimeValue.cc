// TimeValue: current time and the log text form.
#include "support/sys/TimeValue.h"

#include "support/sys/PosixSys.h"
#include "support/text/StrBuf.h"

#include <cstdio>
#include <cstring>

namespace {

// 3001-01-01 00:00:00 UTC: the first second the runtime's time call refuses.
constexpr int64_t kYear3001 = 32535216000LL;

const char kNoTime[] = "1970/01/01";

// The form has room for four-digit years only; anything else is treated as a
// time that cannot be converted, so no year can overflow the buffer.
bool Calendar(int64_t seconds, SysCalendar* cal) {
    return SysLocalTime(seconds, cal) && cal->year >= 0 && cal->year <= 9999;
}

} // namespace

int64_t TimeValue::Now() {
    int64_t s;
    int32_t ns;
    SysWallClock(&s, &ns);
    return s >= kYear3001 ? -1 : s;
}

void TimeValue::NowPrecise(TimeValue* out) {
    int64_t s;
    int32_t ns;
    SysWallClock(&s, &ns);
    out->seconds = s;
    out->nanoseconds = ns / 1000000 * 1000000;
}

void TimeValue::Format(int64_t seconds, char* out) {
    SysCalendar c;
    if (!Calendar(seconds, &c)) {
        memcpy(out, kNoTime, sizeof kNoTime);
        return;
    }
    snprintf(out, FormatSize, "%04d/%02d/%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
             c.minute, c.second);
}

void TimeValue::NowText(StrBuf* out) {
    char text[FormatSize];
    Format(Now(), text);
    out->AssignCStr(text);
}

void TimeValue::FormatPrecise(char* out) const {
    SysCalendar c;
    if (!Calendar(seconds, &c)) {
        memcpy(out, kNoTime, sizeof kNoTime);
        return;
    }
    snprintf(out, PreciseFormatSize, "%04d/%02d/%02d %02d:%02d:%02d %09d", c.year, c.month, c.day,
             c.hour, c.minute, c.second, static_cast<int>(nanoseconds));
}

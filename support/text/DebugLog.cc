// DebugLog: the debug printer and the words that set the debug levels.
#include "support/text/DebugLog.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

void DebugLog::SetLevels(const char* text, size_t length) {
    if (memchr(text, '=', length)) {
        TunableTable::SetTunables(text, length);
        return;
    }
    // A decimal level as the runtime's string-to-long conversion reads it:
    // leading white space, a sign and digits; saturated to 32 bits.
    const char* p = text;
    const char* end = text + length;
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r')))
        ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-'))
        negative = *p++ == '-';
    int64_t v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p)
        if (v <= INT32_MAX)
            v = v * 10 + (*p - '0');
    if (negative)
        v = -v;
    if (v > INT32_MAX)
        v = INT32_MAX;
    if (v < INT32_MIN)
        v = INT32_MIN;
    TunableTable::SetAllDebugLevels(static_cast<int32_t>(v));
    UnbufferOutput();
}

void DebugLog::SetLevels(const char* text) {
    SetLevels(text, strlen(text));
}

void DebugLog::Printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vfprintf(stdout, format, ap);
    va_end(ap);
    fflush(stdout);
}

void DebugLog::UnbufferOutput() {
    static std::once_flag once;
    std::call_once(once, [] { setvbuf(stdout, nullptr, _IONBF, 0); });
}

// TimeValue: a point in time as UTC seconds since 1970 and nanoseconds, with the
// one text form used in logs and messages ("YYYY/MM/DD hh:mm:ss", local time).
#pragma once

#include <cstddef>
#include <cstdint>

class StrBuf;

class TimeValue {
public:
    // Room that Format and FormatPrecise need, terminating zero included.
    static constexpr size_t FormatSize = 20;
    static constexpr size_t PreciseFormatSize = 30;

    int64_t seconds = 0;
    int32_t nanoseconds = 0;

    // The current time in whole seconds; -1 from the year 3001 on.
    static int64_t Now();
    // The current time from the system clock, at millisecond resolution.
    static void NowPrecise(TimeValue* out);

    // Time values are UTC seconds already, so file times pass unchanged.
    static int64_t AdjustFromUtc(int64_t s) { return s; }
    static int64_t AdjustToUtc(int64_t s) { return s; }

    void Assign(const TimeValue& other) {
        seconds = other.seconds;
        nanoseconds = other.nanoseconds;
    }
    bool IsLaterThan(const TimeValue& other) const {
        return seconds > other.seconds ||
               (seconds == other.seconds && nanoseconds > other.nanoseconds);
    }

    // Writes the local time of `seconds` into out (FormatSize bytes at least);
    // "1970/01/01" when it has no local time that the form can show.
    static void Format(int64_t seconds, char* out);
    // Format of this value followed by " %09d" nanoseconds (PreciseFormatSize
    // bytes at least); "1970/01/01" alone when the conversion fails.
    void FormatPrecise(char* out) const;
    // The current time in Format's form, replacing *out.
    static void NowText(StrBuf* out);
};

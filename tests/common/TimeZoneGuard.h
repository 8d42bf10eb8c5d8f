// Sets the TZ environment variable for one scope and puts back what was there
// before (or its absence), so that tests of local-time texts see one zone.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

class TimeZoneGuard {
public:
    explicit TimeZoneGuard(const char* zone) {
        const char* tz = getenv("TZ");
        hadZone = tz != nullptr;
        saved = tz ? tz : "";
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZoneGuard() {
        if (hadZone)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    TimeZoneGuard(const TimeZoneGuard&) = delete;
    TimeZoneGuard& operator=(const TimeZoneGuard&) = delete;

private:
    bool hadZone;
    std::string saved;
};

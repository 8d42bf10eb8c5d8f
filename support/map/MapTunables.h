#pragma once
// The tunables and the debug area that the view-mapping module reads, gathered
// in one place so the rest of the module does not depend on how the process-wide
// tunable table is laid out.

#include <cstdarg>

struct MapTunables {
    static int JoinMax1();
    static int JoinMax2();
    static int MaxWild();
    // The level of the "map" debug area: -1 when the area is off.
    static int Debug();
    static void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
};

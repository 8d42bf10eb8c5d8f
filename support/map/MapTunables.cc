// Reads the map.* tunables and the "map" debug area.

#include "support/map/MapTunables.h"

#include <cstdio>

int MapTunables::JoinMax1() {
    return 10000;
}
int MapTunables::JoinMax2() {
    return 1000000;
}
int MapTunables::MaxWild() {
    return 10;
}
int MapTunables::Debug() {
    return -1;
}

void MapTunables::Printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
}

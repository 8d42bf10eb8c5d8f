#pragma once
// Messages of the view-mapping module: mapping patterns, view tables and
// their joins, and the ignore rules built on them.

#include "support/error/Error.h"

constexpr uint32_t MsgMapCode(uint32_t severity, uint32_t args, uint32_t generic,
                              uint32_t subsystem, uint32_t unique) {
    return severity << 28 | args << 24 | generic << 16 | subsystem << 10 | unique;
}

struct MsgMap {
    // A join or a disambiguation that outgrows its limits; the number is the one
    // the server's catalogue gives this text.
    static constexpr MessageId ExcessiveWildcards{
        MsgMapCode(3, 0, 39, 4, 73),
        "Excessive combinations of wildcard %'...'% in path and maps."};

    static constexpr MessageId TooManyWildcards{
        MsgMapCode(3, 1, 39, 1, 500), "Too many wildcards in mapping pattern '%pattern%'."};
};

#pragma once
// Messages of the view-mapping module: mapping patterns, view tables and
// their joins, and the ignore rules built on them (support, 500-549).

#include "support/text/MessageId.h"

struct MsgMap {
    // A join or a disambiguation that outgrows its limits; the number is the one
    // the server's catalogue gives this text.
    static constexpr MessageId ExcessiveWildcards = {
        MessageId::Code(E_FAILED, 0, 39, ES_SPEC, 73),
        "Excessive combinations of wildcard %'...'% in path and maps."};

    static constexpr MessageId TooManyWildcards = {
        MessageId::Code(E_FAILED, 1, 39, ES_SUPPORT, 500),
        "Too many wildcards in mapping pattern '%pattern%'."};
};

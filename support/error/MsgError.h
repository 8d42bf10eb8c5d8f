// Messages of the Error object itself (subsystem 0, numbers 0-99, the block
// of support/error; MsgOs holds the others).
#pragma once

#include "support/text/MessageId.h"

struct MsgError {
    // A received error in a wire form that is truncated or inconsistent.
    static constexpr MessageId Malformed = {MessageId::Code(E_FAILED, 1, EV_INTERNAL, ES_OS, 20),
                                            "Malformed error message received (%form% form)."};
};

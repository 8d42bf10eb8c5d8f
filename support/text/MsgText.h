// Messages of the text module: dictionaries and arrays (support subsystem,
// numbers 0-49).
#pragma once

#include "support/text/MessageId.h"

struct MsgText {
    static constexpr MessageId RequiredParameterNotSet = {
        MessageId::Code(E_FATAL, 1, EV_SYSTEM, ES_SUPPORT, 1),
        "Required parameter '%arg%' not set!"};
};

#pragma once
// Messages of the translating dictionaries (support, from the view-mapping
// module's block).

#include "support/text/MessageId.h"

struct MsgTransDict {
    static constexpr MessageId NoTranslation = {
        MessageId::Code(E_WARN, 2, EV_NONE, ES_SUPPORT, 549),
        "No Translation for parameter '%arg%' value '%value%'!"};
};

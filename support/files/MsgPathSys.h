// Messages of the path syntaxes (support subsystem; the number is the one the
// depot server's catalogue gives this text).
#pragma once

#include "support/text/MessageId.h"

struct MsgPathSys {
    static constexpr MessageId UnknownOs = {MessageId::Code(E_FATAL, 1, EV_NONE, ES_SUPPORT, 15),
                                            "Don't know how to translate paths for OS '%arg%'!"};
};

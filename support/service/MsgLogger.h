// Messages of the logger (support catalogue, numbers 50-99).
#pragma once

#include "support/text/MessageId.h"

struct MsgLogger {
    static constexpr MessageId EventLogUnreachable = {
        MessageId::Code(E_FAILED, 0, EV_SYSTEM, ES_SUPPORT, 50),
        "The syslog cannot be reached; log entries are lost until it can be."};
};

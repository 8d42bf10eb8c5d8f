// Messages of operating-system and network failures (subsystem 0, numbers
// 0-99, the block of support/error).
#pragma once

#include "support/text/MessageId.h"

// Gives failed system and network calls their fixed codes and texts, whose placeholders take the
// arguments that follow Set.
struct MsgOs {
    static constexpr MessageId OsError = {MessageId::Code(E_FAILED, 3, EV_SYSTEM, ES_OS, 1),
                                          "%operation%: %arg%: %errmsg%"};
    static constexpr MessageId NetError = {MessageId::Code(E_FAILED, 3, EV_NETWORK, ES_OS, 2),
                                           "%operation%: %arg%: %errmsg%"};
    static constexpr MessageId NetUnknown = {MessageId::Code(E_FAILED, 3, EV_NETWORK, ES_OS, 3),
                                             "%operation%: %arg%: unknown network error %errno%"};
    // The placeholder names differ from those above because an Error answers the first value of a
    // name, so this text keeps its own values when it joins another message.
    static constexpr MessageId NetErrorText = {MessageId::Code(E_FAILED, 3, EV_SYSTEM, ES_OS, 4),
                                               "%operation2%: %arg2%: %errmsg2%"};
};

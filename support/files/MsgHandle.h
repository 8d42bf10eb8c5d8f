/*
 * Defines the three fatal messages for handle errors, each filled with the handle as its one
 * parameter; separate numbers, 600 to 602, keep their codes apart.
 */
#pragma once
// Messages of the named-handle table (operating-system catalogue, 600-649).

#include "support/text/MessageId.h"

struct MsgHandle {
    static constexpr MessageId TooMany = {MessageId::Code(E_FATAL, 1, EV_SYSTEM, ES_OS, 600),
                                          "%handle%: too many handles!"};
    static constexpr MessageId Deleted = {MessageId::Code(E_FATAL, 1, EV_SYSTEM, ES_OS, 601),
                                          "%handle%: deleted handled!"};
    static constexpr MessageId NoSuch = {MessageId::Code(E_FATAL, 1, EV_SYSTEM, ES_OS, 602),
                                         "%handle%: no such handle!"};
};

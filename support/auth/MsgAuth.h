// Messages of the password cipher and the ticket file (support subsystem,
// numbers 650-699).
#pragma once

#include "support/text/MessageId.h"

struct MsgAuth {
    static constexpr MessageId BadMangleParams = {
        MessageId::Code(E_FAILED, 0, EV_NONE, ES_SUPPORT, 650),
        "Bad parameters passed to mangler!"};
    static constexpr MessageId TicketBadText = {
        MessageId::Code(E_FAILED, 1, EV_USAGE, ES_SUPPORT, 651),
        "Ticket file entry for '%server%' refused: it holds a line break or zero byte."};
};

// Messages of the RPC layer (network catalogue, subsystem 3), with the
// numbers the protocol's catalogue gives them.
#pragma once

#include "support/text/MessageId.h"

// The second Code argument matches the number of %name% places in the text: 1 for OperationFailed,
// 0 for PartialRead.
struct MsgRpc {
    // Set when a receive yields nothing and left no error of its own, so that the dispatch loop
    // still ends.
    static constexpr MessageId PartnerExited = {MessageId::Code(E_FAILED, 0, EV_NETWORK, ES_RPC, 1),
                                                "Partner exited unexpectedly."};
    static constexpr MessageId NotAPartner = {
        MessageId::Code(E_FAILED, 0, EV_NETWORK, ES_RPC, 6),
        "RpcTransport: partner is not a Vorquill client/server."};
    // Replaces a handler's fatal error, naming the table row that ran, which may be "funcHandler".
    static constexpr MessageId OperationFailed = {
        MessageId::Code(E_FAILED, 1, EV_NETWORK, ES_RPC, 7), "Operation '%operation%' failed."};
    static constexpr MessageId PartialRead = {MessageId::Code(E_FAILED, 0, EV_NETWORK, ES_RPC, 8),
                                              "RpcTransport: partial message read"};
    static constexpr MessageId AlreadyConnected = {
        MessageId::Code(E_FATAL, 0, EV_NETWORK, ES_RPC, 9),
        "Can't connect an existing connection!"};
    // SendCall matches this id, sends the peer the error as "client-Message" and clears it, so the
    // connection stays usable.
    static constexpr MessageId TooBigToSend = {MessageId::Code(E_FATAL, 0, EV_NETWORK, ES_RPC, 18),
                                               "Rpc buffer too big to send!"};
    static constexpr MessageId Unregistered = {MessageId::Code(E_FATAL, 1, EV_NETWORK, ES_RPC, 19),
                                               "Internal function '%function%' unregistered!"};
};

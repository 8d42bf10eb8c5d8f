// Messages of the network layer: the network catalogue (subsystem 3) with
// the numbers the protocol's catalogue gives them, the compression texts of
// the support catalogue and the server's port-string text.
#pragma once

#include "support/text/MessageId.h"

// Pairs message codes with their texts for plain TCP, addresses and compression. A code is built
// from a severity, a count, a class, a subsystem and a number, and the count equals the number of
// %name% parts in the text, so both change together. The compression entries are the ones
// NetBuffer sets, and they are E_FATAL where the others are E_FAILED.
struct MsgNet {
    static constexpr MessageId AcceptFailed = {MessageId::Code(E_FAILED, 0, EV_NETWORK, ES_RPC, 11),
                                               "TCP connection accept failed."};
    static constexpr MessageId ConnectFailed = {
        MessageId::Code(E_FAILED, 1, EV_NETWORK, ES_RPC, 12), "TCP connect to %host% failed."};
    static constexpr MessageId ListenFailed = {MessageId::Code(E_FAILED, 1, EV_NETWORK, ES_RPC, 14),
                                               "TCP listen on %service% failed."};
    static constexpr MessageId RecvFailed = {MessageId::Code(E_FAILED, 0, EV_NETWORK, ES_RPC, 15),
                                             "TCP receive failed."};
    static constexpr MessageId SendFailed = {MessageId::Code(E_FAILED, 0, EV_NETWORK, ES_RPC, 16),
                                             "TCP send failed."};
    static constexpr MessageId Interrupted = {MessageId::Code(E_FAILED, 0, EV_NETWORK, ES_RPC, 21),
                                              "TCP receive interrupted by client."};
    static constexpr MessageId PortOutOfRange = {
        MessageId::Code(E_FAILED, 1, EV_NETWORK, ES_RPC, 22),
        "TCP port number %service% is out of range."};
    // The text is nothing but its argument, so the wording comes from whoever sets the error.
    static constexpr MessageId ErrorText = {MessageId::Code(E_FAILED, 1, EV_NETWORK, ES_RPC, 37),
                                            "%errortext%"};
    static constexpr MessageId MaxWait = {
        MessageId::Code(E_FAILED, 2, EV_NETWORK, ES_RPC, 39),
        "TCP %operation% exceeded maximum configured duration of %seconds% seconds."};
    static constexpr MessageId KindNotAllowed = {
        MessageId::Code(E_FAILED, 1, EV_NETWORK, ES_RPC, 100),
        "Network address '%addr%' names a kind of endpoint not allowed here."};

    // Unlike the entries above, this one belongs to ES_SERVER and EV_USAGE, so 672 is not one of
    // the ES_RPC numbers.
    static constexpr MessageId NoPortInAddress = {
        MessageId::Code(E_FAILED, 1, EV_USAGE, ES_SERVER, 672),
        "This network address '%addr%' does not include a port name or number."};

    // NetBuffer's Send and Flush set this when deflate returns neither Z_OK nor Z_BUF_ERROR.
    static constexpr MessageId DeflateFailed = {
        MessageId::Code(E_FATAL, 0, EV_SYSTEM, ES_SUPPORT, 16), "Deflate failed!"};
    static constexpr MessageId DeflateInitFailed = {
        MessageId::Code(E_FATAL, 0, EV_SYSTEM, ES_SUPPORT, 18), "DeflateInit failed!"};
    // NetBuffer::Receive sets this and then drops its input, so later calls return 0 instead of
    // decoding further.
    static constexpr MessageId InflateFailed = {
        MessageId::Code(E_FATAL, 0, EV_SYSTEM, ES_SUPPORT, 19), "Inflate failed!"};
    static constexpr MessageId InflateInitFailed = {
        MessageId::Code(E_FATAL, 0, EV_SYSTEM, ES_SUPPORT, 20), "InflateInit failed!"};
};

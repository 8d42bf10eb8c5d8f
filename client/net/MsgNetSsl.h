// Messages of TLS credentials, TLS transports and the server key trust check:
// the network catalogue (subsystem 3) with the numbers the protocol's
// catalogue gives them.
#pragma once

#include "support/text/MessageId.h"

// Holds the codes and texts for TLS setup, TLS connections and the check of a server's key. The
// numbers share the ES_RPC range with MsgNet and none occurs in both, so a new one must be unused
// in either struct. Some names, such as ConnectFailed and SendFailed, exist in both structs with
// different numbers, so the struct name decides which error is reported. The E_FATAL entries take
// no arguments, while the E_FAILED ones take up to three.
struct MsgNetSsl {
    static constexpr MessageId OperationFailed = {
        MessageId::Code(E_FAILED, 1, EV_NETWORK, ES_RPC, 7), "Operation '%operation%' failed."};
    // Takes two arguments, %host% and %error%. Its advice is the reverse of AcceptFailed's: here
    // the connecting side is told to remove the prefix, there the client is told to add it.
    static constexpr MessageId ConnectFailed = {
        MessageId::Code(E_FAILED, 2, EV_NETWORK, ES_RPC, 23),
        "SSL connect to %host% failed %error%.\n\tRemove SSL protocol prefix from VQPORT."};
    static constexpr MessageId ReceiveFailed = {
        MessageId::Code(E_FAILED, 0, EV_NETWORK, ES_RPC, 25), "SSL receive failed."};
    static constexpr MessageId SendFailed = {MessageId::Code(E_FAILED, 0, EV_NETWORK, ES_RPC, 26),
                                             "SSL send failed."};
    static constexpr MessageId CtxFailed = {MessageId::Code(E_FAILED, 1, EV_NETWORK, ES_RPC, 29),
                                            "Fail create ctx on %service%."};
    static constexpr MessageId InitFailed = {MessageId::Code(E_FATAL, 0, EV_NETWORK, ES_RPC, 32),
                                             "Failed to initialize SSL library."};
    static constexpr MessageId NotCompiled = {
        MessageId::Code(E_FATAL, 0, EV_NETWORK, ES_RPC, 35),
        "Trying to use SSL when SSL library has not been compiled into program."};
    static constexpr MessageId FilesMissing = {
        MessageId::Code(E_FATAL, 0, EV_NETWORK, ES_RPC, 36),
        "Either privatekey.txt or certificate.txt files do not exist."};
    // Only %error% is filled in, so the count is 1 where ConnectFailed has 2.
    static constexpr MessageId AcceptFailed = {
        MessageId::Code(E_FAILED, 1, EV_NETWORK, ES_RPC, 38),
        "SSL connection accept failed %error%.\n\tClient must add SSL protocol prefix to VQPORT."};
    static constexpr MessageId NoPublicKey = {MessageId::Code(E_FATAL, 0, EV_NETWORK, ES_RPC, 40),
                                              "Unable to get public key for token generation."};
    static constexpr MessageId BadSslDir = {
        MessageId::Code(E_FATAL, 0, EV_NETWORK, ES_RPC, 41),
        "VQSSLDIR not defined or does not reference a valid directory."};
    static constexpr MessageId NotSecure = {
        MessageId::Code(E_FATAL, 0, EV_NETWORK, ES_RPC, 42),
        "VQSSLDIR directory or key and certificate files not secure."};
    static constexpr MessageId BadDateRange = {MessageId::Code(E_FATAL, 0, EV_NETWORK, ES_RPC, 45),
                                               "Certificate date range invalid."};
    static constexpr MessageId NoCredentials = {MessageId::Code(E_FATAL, 0, EV_NETWORK, ES_RPC, 46),
                                                "SSL credentials do not exist."};
    // The adjacent literals join into one text with three arguments: %host%, %key% and %cmd%. The
    // line break before the last sentence stands inside the square brackets, so it belongs to the
    // %cmd% part and not to the line with the key.
    static constexpr MessageId HostUnknown = {
        MessageId::Code(E_FAILED, 3, EV_NETWORK, ES_RPC, 48),
        "The authenticity of '%host%' can't be established,\n"
        "this may be your first attempt to connect to this VQPORT.\n"
        "The fingerprint for the key sent to your client is\n"
        "%key%[\nTo allow connection use the '%cmd%' command.]"};
    // Uses the same three arguments as HostUnknown, in the same order, so both can be set from the
    // same values; only the number, 49 instead of 48, and the wording tell them apart.
    static constexpr MessageId HostChanged = {
        MessageId::Code(E_FAILED, 3, EV_NETWORK, ES_RPC, 49),
        "******* WARNING VQPORT IDENTIFICATION HAS CHANGED! *******\n"
        "It is possible that someone is intercepting your connection\n"
        "to the Vorquill VQPORT '%host%'\n"
        "If this is not a scheduled key change, then you should contact\n"
        "your Vorquill administrator.\n"
        "The fingerprint for the mismatched key sent to your client is\n"
        "%key%[\nTo allow connection use the '%cmd%' command.]"};
    static constexpr MessageId SslVersion = {MessageId::Code(E_FAILED, 1, EV_NETWORK, ES_RPC, 51),
                                             "SSL library must be at least version %sslversion%."};
    static constexpr MessageId KeyNotRsa = {MessageId::Code(E_FAILED, 0, EV_NETWORK, ES_RPC, 55),
                                            "Fail load key, not of type RSA."};
};

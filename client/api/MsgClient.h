// Messages of the client library (client catalogue, subsystem 8, numbers
// 0-399 for the client core; the login and file handlers use 400-599, the
// merge, resolve, reconcile and trust code 600-799), and the server's own
// messages that the client core recognises by subsystem and number.
#pragma once

#include "support/text/MessageId.h"

struct MsgClient {
    static constexpr MessageId ConnectFailed = {MessageId::Code(E_FAILED, 0, EV_NONE, ES_CLIENT, 1),
                                                "Connect to server failed; check $VQPORT."};
    static constexpr MessageId UnknownCharset = {
        MessageId::Code(E_FATAL, 1, EV_USAGE, ES_CLIENT, 2), "Unknown VQCHARSET %charset%."};
    static constexpr MessageId FatalError = {MessageId::Code(E_FATAL, 0, EV_NONE, ES_CLIENT, 3),
                                             "Fatal client error; disconnecting!"};
    static constexpr MessageId EofReadingTerminal = {
        MessageId::Code(E_FAILED, 0, EV_NONE, ES_CLIENT, 4), "EOF reading terminal."};
    static constexpr MessageId CantEdit = {MessageId::Code(E_FAILED, 1, EV_NONE, ES_CLIENT, 5),
                                           "%type% - can't edit this type of file!"};
    static constexpr MessageId NoMergeProgram = {
        MessageId::Code(E_FAILED, 0, EV_USAGE, ES_CLIENT, 6),
        "No merge program specified with $VQMERGE or $MERGE."};
    static constexpr MessageId EditedFileKept = {
        MessageId::Code(E_FAILED, 1, EV_NONE, ES_CLIENT, 7),
        "Edited File %file% kept due to errors."};
    // Sent by the server after a form edit that was not corrected, or rejected.
    static constexpr MessageId SpecNotCorrected = {
        MessageId::Code(E_INFO, 0, EV_NONE, ES_CLIENT, 8),
        "Specification not corrected -- giving up."};
    static constexpr MessageId ErrorInSpec = {MessageId::Code(E_FAILED, 1, EV_NONE, ES_CLIENT, 9),
                                              "Error in %domain% specification."};
    // A value the server asked to be shown.
    static constexpr MessageId Ticket = {MessageId::Code(E_INFO, 1, EV_NONE, ES_CLIENT, 10),
                                         "%ticket%"};
    // Refusals of a client that serves other users (server mode).
    static constexpr MessageId NoEditorHere = {
        MessageId::Code(E_FAILED, 0, EV_PROTECT, ES_CLIENT, 11),
        "Editing a form is not possible through this client: no editor is run here."};
    static constexpr MessageId NoToolsHere = {
        MessageId::Code(E_FAILED, 1, EV_PROTECT, ES_CLIENT, 12),
        "External program %program% is not run by this client."};
    static constexpr MessageId AutoCharsetNone = {
        MessageId::Code(E_WARN, 0, EV_NONE, ES_CLIENT, 13),
        "VQCHARSET=auto found no usable character set for this console; not translating."};
    static constexpr MessageId TrustNotAvailable = {
        MessageId::Code(E_FAILED, 0, EV_USAGE, ES_CLIENT, 15),
        "The trust command is not available in this client."};
    static constexpr MessageId ProgressHandleInUse = {
        MessageId::Code(E_FAILED, 1, EV_NONE, ES_CLIENT, 16),
        "%handle%: handle is in use by another operation."};

    // The server's own messages, matched by subsystem and number only.
    static constexpr MessageId ServerUnknownCommand = {
        MessageId::Code(E_FAILED, 0, EV_USAGE, ES_SERVER, 26), "Unknown command."};
    static constexpr MessageId ServerZeroSync = {MessageId::Code(E_INFO, 0, EV_NONE, ES_DM, 226),
                                                 "%zerosync%"};
};

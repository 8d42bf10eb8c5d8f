// Messages of the version-control command layer and its output handlers
// (FTP server subsystem, 120-139, and the no-handler failure's 201).
#pragma once

#include "ftpd/wire/MsgFtpWire.h"

struct MsgVQ {
    // A text the server sent as an error ("client-OutputError").
    static constexpr MessageId ServerText = {FtpdCode(3, 1, 0, 120), "%text%"};
    static constexpr MessageId WildcardInPath = {
        FtpdCode(3, 1, 1, 121),
        "Path '%path%' holds a depot wildcard or revision mark; such names are not served."};
    static constexpr MessageId NotConnected = {FtpdCode(3, 0, 34, 122),
                                               "Not connected to the depot server."};
    // What an operator does with a depot server key that is not trusted
    // (after the key message, in place of the client's own command).
    static constexpr MessageId TrustTheKey = {
        FtpdCode(3, 3, EV_NETWORK, 123),
        "To trust the depot server's key, put the line '%line%' in the trust file "
        "%trustFile% (the VQTRUST setting, else vqtrust.txt in the home directory of the "
        "user vqftpd runs as), in place of any line for %host% there; the next login reads it."};
    static constexpr MessageId TrustTheKeyNoFile = {
        FtpdCode(3, 1, EV_NETWORK, 124),
        "To trust the depot server's key, set VQTRUST to a trust file holding the line "
        "'%line%'; the next login reads it."};
    static constexpr MessageId NoOutputHandler = {
        FtpdCode(3, 0, 34, 201), "Internal error: No handler for Vorquill client output."};
};

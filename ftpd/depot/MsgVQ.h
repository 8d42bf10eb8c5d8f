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
    static constexpr MessageId NoOutputHandler = {
        FtpdCode(3, 0, 34, 201), "Internal error: No handler for Vorquill client output."};
};

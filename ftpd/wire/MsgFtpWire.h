// The FTP server's catalogue (subsystem 12) as its lowest folder keeps it:
// the code words of every ftpd catalogue, and the texts of the control and
// data connections. Numbers are fixed: other tools and logs know them. Code
// words are laid out as every catalogue's: severity, argument count, generic
// code, subsystem, number. Each folder above keeps its own texts in its own
// header (MsgVQ, MsgFileMgr, MsgFtpSession, MsgFtpStartup).
#pragma once

#include <cstdint>

#include "support/text/MessageId.h"

constexpr uint32_t FtpdCode(int severity, int args, int generic, int number) {
    return MessageId::Code(severity, args, generic, ES_FTPD, number);
}

struct MsgFtpWire {
    static constexpr MessageId LineTooLong = {FtpdCode(4, 0, 1, 1),
                                              "Command exceeded maximum length"};
    static constexpr MessageId NoDataPort = {FtpdCode(3, 0, 1, 211),
                                             "Send PORT/PASV command before attempting transfer."};
    // Transfers ended from the control connection.
    static constexpr MessageId AbortRequested = {FtpdCode(3, 0, 1, 749),
                                                 "Transfer aborted: the client sent ABOR."};
    static constexpr MessageId ControlEnded = {FtpdCode(3, 0, 1, 748),
                                               "Transfer aborted: the control connection ended."};
    static constexpr MessageId DataWaitStopped = {
        FtpdCode(3, 0, 1, 747), "No data connection was made: the server is stopping."};
    // A transfer that the server's stop did not wait for.
    static constexpr MessageId TransferCut = {FtpdCode(3, 0, 1, 746),
                                              "Transfer cut: the server is stopping."};
};

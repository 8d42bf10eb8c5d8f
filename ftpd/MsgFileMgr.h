// Messages of the file manager, the submit policies, the changelist and
// workspace managers and the lock-file emulation (FTP server subsystem,
// block 300-499). The manager texts that other tools know by number stay in
// MsgFtpd.h.
#pragma once

#include "ftpd/MsgFtpd.h"

struct MsgFileMgr {
    static constexpr MessageId RevertDidNotTake = {
        FtpdCode(3, 1, 34, 301), "File %clientFile%: still opened after a revert; giving up."};
    static constexpr MessageId LinkOutsideRoot = {
        FtpdCode(3, 1, 6, 302), "File %clientFile%: symbolic link points outside the workspace."};
    static constexpr MessageId BadUserName = {
        FtpdCode(3, 1, 1, 303),
        "User name %user% cannot name a workspace: letters, digits, '.', '_', '-' and '+' only, "
        "not starting with '.' or '-', at most 64 bytes."};
    static constexpr MessageId UploadInProgress = {
        FtpdCode(3, 1, 1, 304),
        "File %clientFile%: another session of this workspace is uploading it."};
    static constexpr MessageId OutsideWorkspace = {
        FtpdCode(3, 1, 6, 305), "File %clientFile%: lies outside the workspace."};
    // A further failure of a loop that visits every name.
    static constexpr MessageId AlsoFailed = {FtpdCode(3, 1, 1, 306), "%error%"};
};

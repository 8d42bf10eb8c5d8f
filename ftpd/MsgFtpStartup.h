// Start-up's own messages beyond the shared FTP server catalogue: the
// listener, the user the process runs as, the accept retries, the stop and
// the autosync password file (subsystem 12, numbers 800-829).
#pragma once

#include "ftpd/MsgFtpd.h"

// Holds the messages of the server's start, its change of user, its accept retries and its stop as
// compile-time constants. Each pairs a code from FtpdCode with a text, and the code's second
// number equals the count of %name% marks in that text. Changing the marks therefore means
// changing that number too.
struct MsgFtpStartup {
    static constexpr MessageId Listening = {FtpdCode(1, 1, 17, 800), "Listening on %address%"};
    static constexpr MessageId RunningAsRoot = {
        FtpdCode(2, 0, 17, 801),
        "Running as root: give -u with an unprivileged user to serve as that user."};
    static constexpr MessageId NoSuchUser = {FtpdCode(4, 1, 1, 802),
                                             "No such user to run as: %user%"};
    static constexpr MessageId CantDropUser = {FtpdCode(4, 1, 1, 803),
                                               "Cannot run as user %user%."};
    static constexpr MessageId RunningAs = {FtpdCode(1, 1, 17, 804), "Running as user %user%"};
    static constexpr MessageId AcceptRetry = {
        FtpdCode(2, 0, 38, 805), "Accepting a connection failed; trying again shortly."};
    static constexpr MessageId Exiting = {FtpdCode(1, 0, 17, 806), "Exiting..."};
    // Takes two values, the seconds of the wait and the sessions still running, hence the 2 in the
    // code.
    static constexpr MessageId Stopping = {
        FtpdCode(1, 2, 17, 807),
        "Stopping: waiting up to %seconds% seconds for %count% running sessions."};
    static constexpr MessageId SessionsLeft = {
        FtpdCode(2, 1, 17, 808),
        "%count% sessions still running at the end of the stop wait were ended; their "
        "unfinished work was not submitted."};
    // One text for three conditions: not a regular file, another owner, or readable by others. A
    // failed read has its own message, PasswordFileUnreadable.
    static constexpr MessageId PasswordFileInsecure = {
        FtpdCode(3, 1, 6, 809),
        "Password file %file% must be a regular file owned by the server's user and readable "
        "by that user alone; it was not used."};
    static constexpr MessageId PasswordFileUnreadable = {
        FtpdCode(3, 1, 6, 810), "Password file %file% could not be read; it was not used."};
    // The banner's last line.
    static constexpr MessageId RootBase = {FtpdCode(1, 1, 17, 829),
                                           "\tWorkspace root base: %rootBase%"};
    // Numbers 800 to 811 and 829 are taken in this table, so the next free one is 812, although
    // 829 stands just above.
    static constexpr MessageId InetdMoveFailed = {
        FtpdCode(4, 0, 1, 811), "Cannot take over the connection on standard input."};
};

// Messages of the FTP session's own checks (ftpd block 700-749): the login's
// workspace checks, the session limits, and the paths, command lines and user
// names refused from clients; and the session texts that other tools know by
// number (203-204, 206, 210, 402-403, 605-607).
#pragma once

#include "ftpd/wire/MsgFtpReply.h"
#include "ftpd/wire/MsgFtpWire.h"

struct MsgFtpSession {
    static constexpr MessageId RootOutsideBase = {
        FtpdCode(3, 1, 1, 700),
        "Client root %root% lies outside the directories this server serves."};
    static constexpr MessageId RootInState = {
        FtpdCode(3, 1, 1, 712),
        "Client root %root% lies in the server's own state directory %dir%; choose another."};
    static constexpr MessageId EmptyRoot = {FtpdCode(3, 1, 1, 701),
                                            "Client %client% has no client root."};
    static constexpr MessageId NoPasswordSet = {
        FtpdCode(3, 1, 6, 702), "User %user% has no password; this server requires one."};
    static constexpr MessageId TooManySessions = {
        FtpdCode(3, 1, 1, 703), "Too many sessions; connection from %peerAddr% refused."};
    static constexpr MessageId TooManyFromAddress = {
        FtpdCode(3, 1, 1, 704), "Too many sessions from %peerAddr%; connection refused."};
    static constexpr MessageId BadPathByte = {
        FtpdCode(3, 0, 1, 705),
        "Path names may not hold a backslash, a zero byte or a control character."};
    static constexpr MessageId TooManyCreatedDirs = {
        FtpdCode(3, 1, 1, 706), "Too many directories made in this session (limit %count%)."};
    static constexpr MessageId TooManyFailedLogins = {
        FtpdCode(3, 1, 1, 707), "Too many failed logins from %peerAddr%; disconnecting."};
    static constexpr MessageId OutsideRoot = {FtpdCode(3, 1, 1, 708),
                                              "File %clientFile% lies outside the client root."};
    // MKD's reply: the sender appends the quoted path and the text.
    static constexpr MessageId DirCreated257 = {FtpReplyCode(1, 0, 257), ""};
    // The depot connection: a login that could not reach the server, a
    // session whose connection was lost, and what its end left unsubmitted.
    static constexpr MessageId DepotUnreachable = {
        FtpdCode(3, 2, 38, 740),
        "Login of %user% from %peerAddr% failed: the depot server could not be reached."};
    static constexpr MessageId DepotLinkFailed = {
        FtpdCode(3, 2, 38, 747),
        "Login of %user% from %peerAddr% failed: the connection to the depot server failed."};
    static constexpr MessageId DepotReconnected = {
        FtpdCode(1, 2, 38, 741),
        "The depot connection of %user% (workspace %client%) was lost; connected again."};
    static constexpr MessageId DepotLost = {FtpdCode(3, 2, 38, 742),
                                            "The depot connection of %user% (workspace "
                                            "%client%) was lost and could not be made again."};
    static constexpr MessageId LeftPending = {
        FtpdCode(3, 3, 0, 743),
        "The changes of %user% in workspace %client% were not submitted; left pending: %files%"};
    static constexpr MessageId WorkspaceBusyNow = {
        FtpdCode(3, 3, 1, 745), "Workspace %client% is busy: another session of it is at work in "
                                "it; try again."};
    static constexpr MessageId OtherHost = {
        FtpdCode(3, 3, 6, 744),
        "Client %client% belongs to host %host%; this server is %ftphost% and does not serve it."};
    static constexpr MessageId WholeTree = {FtpdCode(3, 0, 1, 709),
                                            "Listing patterns may not hold \"...\"."};
    static constexpr MessageId RenameIntoItself = {
        FtpdCode(3, 1, 1, 711),
        "%clientFile% cannot be renamed to %tgtFile%, which lies below it."};
    // The reason an upload's reply gives when its open was refused without
    // an error: another user holds the file's lock.
    static constexpr MessageId MayBeLocked = {FtpdCode(3, 0, 34, 710),
                                              "The file may be locked by another user"};
    // 748 and 749, the transfers ended from the control connection, are
    // the wire's.
    // Command-line checks (720-729).
    static constexpr MessageId ZeroInLine = {FtpdCode(3, 0, 1, 720),
                                             "Command lines may not hold a zero byte."};
    static constexpr MessageId BadUserByte = {FtpdCode(3, 0, 1, 721),
                                              "User names may not hold a control character."};
    // Connections that have not logged in (730-739).
    static constexpr MessageId ReplacedBeforeLogin = {
        FtpdCode(3, 1, 1, 730),
        "Too many connections not logged in; this one, from %peerAddr%, gives way."};
    // A login whose workspace another session holds, and one that a new
    // depot connection no longer accepts.
    static constexpr MessageId WorkspaceBusy = {
        FtpdCode(3, 3, 1, 738),
        "Login of %user% from %peerAddr% not served now: workspace busy (another session of "
        "workspace %client% is still at work in it, or another process holds its lock)."};
    static constexpr MessageId LoginNoLongerValid = {
        FtpdCode(3, 2, 6, 739),
        "The login of %user% (workspace %client%) is no longer valid: a new depot connection "
        "refused it. Log in again."};
    static constexpr MessageId LoginTimedOut = {
        FtpdCode(3, 2, 1, 731),
        "Not logged in within %seconds% seconds; connection from %peerAddr% closed."};
    static constexpr MessageId RenameWildcards = {FtpdCode(3, 0, 1, 203),
                                                  "Argument to rename contains wildcards"};
    // A rename whose own step failed after another session's submit had
    // taken its opens: the client is told it was done, as the depot says.
    static constexpr MessageId RenameWholeAfterAll = {
        FtpdCode(2, 4, 1, 733),
        "Rename of %clientFile% to %tgtFile% in workspace %client%: a step failed (%error%), "
        "but the depot holds the rename whole: another session's submit took it."};
    static constexpr MessageId RenameNoOverwrite = {
        FtpdCode(3, 1, 1, 204), "Rename won't overwrite existing file %tgtFile%"};
    static constexpr MessageId NoSuchTemplate = {
        FtpdCode(3, 1, 34, 206), "Specified client template \"%template%\" does not exist"};
    static constexpr MessageId TimedOut = {
        FtpdCode(3, 1, 1, 210), "Connection from %peerAddress% timed out due to inactivity."};
    static constexpr MessageId UserTimedOut = {
        FtpdCode(3, 2, 1, 210),
        "Connection for %userName% from %peerAddress% timed out due to inactivity."};
    static constexpr MessageId LoginFailed = {
        FtpdCode(2, 3, 17, 402), "%now%: Login attempt for %user% from %peerAddr% failed."};
    static constexpr MessageId DisconnectedBeforeLogin = {
        FtpdCode(2, 1, 17, 403), "Connection from %peerAddr% disconnected prior to login"};
    static constexpr MessageId LoginSucceeded = {
        FtpdCode(1, 3, 17, 605), "%now%: Successful login for %user% from %peerAddr%"};
    static constexpr MessageId Disconnected = {
        FtpdCode(1, 3, 17, 606), "%now%: User %user% on client %peerAddr% disconnected."};
    static constexpr MessageId TransferLog = {FtpdCode(1, 3, 17, 607), "%xferlog%"};
};

// The FTP server's own log and error messages (subsystem 12). Numbers are
// fixed: other tools and logs know them. Code words are laid out as every
// catalogue's: severity, argument count, generic code, subsystem, number.
#pragma once

#include <cstdint>

#include "support/text/MessageId.h"

// Builds the code words of the FTP server's messages and holds its main catalogue, in which a
// message is a compile-time pair of code and text. FtpdCode fixes the subsystem to ES_FTPD, and
// MsgFileMgr and MsgFtpStartup build their codes through it as well, so the three tables share one
// range of numbers. A caller sets a message on an Error and streams in the values for its %name%
// marks, as CheckPlainPath does with its path. A new message needs a number that none of the three
// tables uses.
constexpr uint32_t FtpdCode(int severity, int args, int generic, int number) {
    return MessageId::Code(severity, args, generic, ES_FTPD, number);
}

// Number and severity go together in this table: 1, 4, 5 and 6 have severity 4, the 200s severity
// 3, the 400s severity 2, and the 600s severity 1, as does Usage with number 0. MsgFtpStartup does
// not follow this; its 800s mix severities 1 to 4.
struct MsgFtpd {
    // The text takes no values and holds no '%' sign, the mark that opens a value's name in these
    // texts. The defaults it states, such as port 21 or 300 seconds, are plain words here, so a
    // change of a default has to be made in this text too.
    static constexpr MessageId Usage = {
        FtpdCode(1, 0, 1, 0),
        "\n"
        "Usage: vqftpd [options]\n"
        "\n"
        "where options are:\n"
        "\n"
        "    -C charset         - Character set to use. Defaults to the value of\n"
        "                         VQCHARSET\n"
        "\n"
        "    -c client_prefix   - Prefixed to username to derive client name\n"
        "                         Defaults to \"ftp-\"\n"
        "\n"
        "    -d                 - Run as a detached daemon (UNIX)\n"
        "\n"
        "    -f                 - Run in single threaded mode\n"
        "\n"
        "    -h                 - Prints this message then exits\n"
        "\n"
        "    -i                 - Started from inetd (UNIX). Implies -f.\n"
        "\n"
        "    -l port            - TCP port on which to listen for connections\n"
        "                         If not specified defaults to 21\n"
        "\n"
        "    -L logfile         - Path to log file. If neither this flag, nor\n"
        "                         the -s flag is specified, then defaults to stderr.\n"
        "\n"
        "    -O dwlocking       - Support Macromedia Dreamweaver MX 2004's file\n"
        "                         locking scheme\n"
        "\n"
        "    -O dw4locking      - Support Macromedia Dreamweaver 4's file locking\n"
        "                         scheme (deprecated)\n"
        "\n"
        "    -O autosync        - Periodically publish changes by syncing a Vorquill\n"
        "                         client workspace. The name of the workspace to be\n"
        "                         synced and all other Vorquill settings are taken\n"
        "                         from the startup environment.\n"
        "\n"
        "                         Note: autosync is disabled in single-threaded\n"
        "                         mode\n"
        "\n"
        "    -O keepfiles       - Keep files in client workspace. Default is to\n"
        "                         sync files to #none when operations complete\n"
        "\n"
        "    -O syncdelay=<n>   - Autosync frequency in seconds. Defaults to 300\n"
        "                         if not specified. Implies autosync.\n"
        "\n"
        "    -O syncspec=<spec> - Vorquill filespec to sync to. Defaults to \n"
        "                        '//...' if not specified. Implies autosync\n"
        "\n"
        "    -p [host:]port     - Address of Vorquill server ($VQPORT)\n"
        "                         Defaults as for vq command line client.\n"
        "\n"
        "    -s                 - Log all messages via the syslog daemon\n"
        "\n"
        "    -t description     - Text to be used for change descriptions\n"
        "                         Defaults to:\n"
        "\n"
        "                         [VQFTPD] Automatic changelist for uploaded files\n"
        "\n"
        "    -T template        - Clientspec on which to base new client specs.\n"
        "                         If supplied, VQFTP will automatically create new\n"
        "                         clientspecs as required using the named client\n"
        "                         as a template.\n"
        "\n"
        "                         If not supplied, all clientspecs must be pre-created\n"
        "\n"
        "    -u username\t  Unix only. Run as the specified username.\n"
        "\n"
        "    -v ftp=level       - Debug modes 1-9 (default VQFTPDEBUG)\n"
        "\n"
        "    -V                 - Print version information and exit\n"
        "\n"
        "\n"};
    // ReadLine sets this when more than 512 bytes are buffered and no CR LF is among them. With
    // exactly 512 it still reads up to 256 more, so a line of 766 bytes plus its CR LF can get
    // through, while 513 bytes without a line end fail.
    static constexpr MessageId LineTooLong = {FtpdCode(4, 0, 1, 1),
                                              "Command exceeded maximum length"};
    static constexpr MessageId TemplateIsAutoSync = {
        FtpdCode(4, 0, 1, 4), "FTP client template and AutoSync client must not be the same."};
    // With both bits set, MakeFileAndSubmitManagers would not fail: it would build the DWFileMgr
    // with flag 1, as for dwlocking alone.
    static constexpr MessageId BothDwLockings = {
        FtpdCode(4, 0, 1, 5), "Cannot use dwlocking and dw4locking at the same time."};
    // MakeFileAndSubmitManagers tests the locking bits first, so submitatonce would be dropped
    // without a word if the pair were let through.
    static constexpr MessageId SubmitAtOnceWithDw = {
        FtpdCode(4, 0, 1, 6),
        "Incompatible options: submitatonce cannot be used with dwlocking or dw4locking."};
    static constexpr MessageId NoOutputHandler = {
        FtpdCode(3, 0, 34, 201), "Internal error: No handler for Vorquill client output."};
    // Takes no value, so the reply does not tell which of the rename's paths held the wildcard.
    static constexpr MessageId RenameWildcards = {FtpdCode(3, 0, 1, 203),
                                                  "Argument to rename contains wildcards"};
    static constexpr MessageId RenameNoOverwrite = {
        FtpdCode(3, 1, 1, 204), "Rename won't overwrite existing file %tgtFile%"};
    static constexpr MessageId FileNotFound = {FtpdCode(3, 1, 34, 205),
                                               "File %clientFile% was not found"};
    static constexpr MessageId NoSuchTemplate = {
        FtpdCode(3, 1, 34, 206), "Specified client template \"%template%\" does not exist"};
    static constexpr MessageId CircularSymlink = {
        FtpdCode(3, 1, 34, 207), "File %clientFile%: possible circular symbolic link."};
    // Concerns a lock held by another user; an upload by another session of the same workspace has
    // its own message, MsgFileMgr::UploadInProgress.
    static constexpr MessageId LockedByOther = {
        FtpdCode(3, 1, 34, 208),
        "File %clientFile%: is locked by another user. You may not override this lock."};
    // Shares number 210 with UserTimedOut. The argument counts, 1 here and 2 there, keep the two
    // code words apart, so a tool that looks at the number alone sees one kind of event.
    static constexpr MessageId TimedOut = {
        FtpdCode(3, 1, 1, 210), "Connection from %peerAddress% timed out due to inactivity."};
    static constexpr MessageId UserTimedOut = {
        FtpdCode(3, 2, 1, 210),
        "Connection for %userName% from %peerAddress% timed out due to inactivity."};
    static constexpr MessageId NoDataPort = {FtpdCode(3, 0, 1, 211),
                                             "Send PORT/PASV command before attempting transfer."};
    // Severity 2, unlike the option conflicts above with 4: the text says that AutoSync is turned
    // off, not that the start fails.
    static constexpr MessageId AutoSyncSingleThread = {
        FtpdCode(2, 0, 1, 401), "Cannot use AutoSync with -f flag. AutoSync disabled"};
    static constexpr MessageId LoginFailed = {
        FtpdCode(2, 3, 17, 402), "%now%: Login attempt for %user% from %peerAddr% failed."};
    // Unlike the other connection messages it carries neither a time nor a user, only the peer's
    // address.
    static constexpr MessageId DisconnectedBeforeLogin = {
        FtpdCode(2, 1, 17, 403), "Connection from %peerAddr% disconnected prior to login"};
    static constexpr MessageId StartBanner = {FtpdCode(1, 3, 17, 601),
                                              "Vorquill FTP Server starting...\n"
                                              "\n"
                                              "\t\tListen address: %ftpPort%\n"
                                              "\t\tVorquill server address: %vqPort%\n"
                                              "\t\tClient Prefix: \"%clientPrefix%\""};
    // Repeats StartBanner and adds the template line, which makes four values instead of three. A
    // change to the common lines has to be made in both. Neither text ends in a newline.
    static constexpr MessageId StartBannerTemplate = {FtpdCode(1, 4, 17, 602),
                                                      "Vorquill FTP Server starting...\n"
                                                      "\n"
                                                      "\t\tListen address: %ftpPort%\n"
                                                      "\t\tVorquill server address: %vqPort%\n"
                                                      "\t\tClient Prefix: \"%clientPrefix%\"\n"
                                                      "\t\tClient Template: %clientTemplate%"};
    static constexpr MessageId Connection = {FtpdCode(1, 2, 17, 603),
                                             "%now%: Connection from %peerAddr%"};
    static constexpr MessageId Consolidated = {
        FtpdCode(1, 3, 17, 604),
        "Consolidated %fileCount% files from %changeCount% numbered changelists under default "
        "changelist for client %client%."};
    // Takes the same three values as LoginFailed, but with severity 1 instead of 2, so filtering
    // by severity can separate failed logins from successful ones.
    static constexpr MessageId LoginSucceeded = {
        FtpdCode(1, 3, 17, 605), "%now%: Successful login for %user% from %peerAddr%"};
    // The word "client" in this text stands before the peer's address, not before a workspace name
    // as it does in Consolidated.
    static constexpr MessageId Disconnected = {
        FtpdCode(1, 3, 17, 606), "%now%: User %user% on client %peerAddr% disconnected."};
    static constexpr MessageId TransferLog = {FtpdCode(1, 3, 17, 607), "%xferlog%"};
};

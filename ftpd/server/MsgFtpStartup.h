// Start-up's messages: the usage text, the options refused together, the
// banner and each connection (numbers that other tools know, 0-6, 401,
// 601-603), and the listener, the user the process runs as, the accept
// retries, the stop, the autosync password file, what standard input holds
// under -i and the log's reopening (800-829); subsystem 12.
#pragma once

#include "ftpd/wire/MsgFtpWire.h"

// Holds the messages of start-up and the listener as compile-time constants, each pairing a code
// with its text. In a code the first number is the severity (1 info, 2 warning, 3 an error, 4
// fatal), the second the count of %name% places in the text, and the last the message's own
// number. Reporting code sets one on an Error and streams the values in with <<, without names, so
// they must come in the order of the places. FtpStartup's checks and banner and FtpSyncer's
// password reading use them this way.
struct MsgFtpStartup {
    static constexpr MessageId Listening = {FtpdCode(1, 1, 17, 800), "Listening on %address%"};
    // The default port 21 is below 1024, a range Unix normally keeps for privileged processes, so
    // a start as root is common; this is a warning and not a refusal.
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
    // Takes the seconds first and the count second: 30 and then 2 reads "up to 30 seconds for 2
    // running sessions".
    static constexpr MessageId Stopping = {
        FtpdCode(1, 2, 17, 807),
        "Stopping: waiting up to %seconds% seconds for %count% running sessions."};
    // The count is of the sessions left when the wait is over, so it can be lower than the one
    // given in Stopping.
    static constexpr MessageId SessionsLeft = {
        FtpdCode(2, 1, 17, 808),
        "%count% sessions still running at the end of the stop wait were ended; their "
        "unfinished work was not submitted."};
    // Severity 3, not 4: FtpSyncer's constructor reports it and carries on without setting a
    // password from the file.
    static constexpr MessageId PasswordFileInsecure = {
        FtpdCode(3, 1, 6, 809),
        "Password file %file% must be a regular file owned by the server's user and readable "
        "by that user alone; it was not used."};
    // FtpSyncer uses this for every failed result other than FTP_SECRET_INSECURE, so a result code
    // added later would also be reported as an unreadable file.
    static constexpr MessageId PasswordFileUnreadable = {
        FtpdCode(3, 1, 6, 810), "Password file %file% could not be read; it was not used."};
    static constexpr MessageId SettingsFileNotRead = {
        FtpdCode(2, 1, 17, 812),
        "VQENVIRO names the settings file %file%, which this server does not read: put its "
        "settings in the server's environment or in a VQCONFIG file."};
    // The banner's last line.
    static constexpr MessageId RootBase = {FtpdCode(1, 1, 17, 829),
                                           "\tWorkspace root base: %rootBase%"};
    static constexpr MessageId InetdMoveFailed = {
        FtpdCode(4, 0, 1, 811), "Cannot take over the connection on standard input."};
    // inetd passes the listening socket itself to a "wait" service, and systemd does so with
    // Accept=no; neither has accepted a connection yet.
    static constexpr MessageId InetdListening = {
        FtpdCode(4, 0, 1, 821), "Standard input is a listening socket, not a connection: -i "
                                "serves one connection that a super-server has accepted."};
    static constexpr MessageId InetdOtherSocket = {
        FtpdCode(4, 0, 1, 822),
        "Standard input is a socket but not an accepted connection (a datagram socket, or one "
        "not connected): -i serves one connection that a super-server has accepted."};
    static constexpr MessageId InetdTerminal = {
        FtpdCode(4, 0, 1, 823), "Standard input is a terminal, not a connection: -i serves one "
                                "connection that a super-server has accepted."};
    // Each of the three set-ups makes the super-server accept first and start one process per
    // connection, with that connection as its standard input, which is what -i needs.
    static constexpr MessageId InetdHowToRun = {
        FtpdCode(4, 0, 1, 824),
        "Run it from inetd as a \"nowait\" service, under systemd-socket-activate --inetd "
        "with --accept, or from a systemd socket unit with Accept=yes; to listen for "
        "connections itself, run it without -i (-l port)."};
    static constexpr MessageId InetdEnded = {
        FtpdCode(1, 1, 17, 826),
        "%now%: Connection on standard input ended by its client before it was served."};
    // A warning, unlike the fatal messages for a listening socket, another kind of socket or a
    // terminal: pipes are still served, with the limits the text gives.
    static constexpr MessageId InetdPipes = {
        FtpdCode(2, 0, 17, 825),
        "Standard input is not a socket: the connection is served as a pair of pipes, and the "
        "client is not watched during a transfer (an ABOR is read only after it, and the "
        "upload of a client killed mid-upload can be kept)."};
    // Log rotation usually renames the file and then sends SIGHUP. Until the log is reopened, an
    // open descriptor goes on writing to the renamed file.
    static constexpr MessageId LogReopened = {FtpdCode(1, 0, 17, 820),
                                              "Log reopened at the hang-up signal (SIGHUP)."};
    // The literals join into one string, so each row needs its own "\n". The defaults are repeated
    // by hand and must follow the code: 300 is FtpOptionSwitches::DefaultSyncDelay and '//...' is
    // set in FtpSyncer's constructor. A delay outside 1 to 0x7fffffff also becomes 300, so
    // syncdelay=0 turns autosync on with 300 seconds.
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
    // Set by CheckTemplate only when autosync is on and a template is given. The names are
    // compared byte for byte: template "web" with autosync workspace "web" is refused, while "Web"
    // passes.
    static constexpr MessageId TemplateIsAutoSync = {
        FtpdCode(4, 0, 1, 4), "FTP client template and AutoSync client must not be the same."};
    // CheckOptions tests this pair first and returns, so with dwlocking, dw4locking and
    // submitatonce all on, only this message is set.
    static constexpr MessageId BothDwLockings = {
        FtpdCode(4, 0, 1, 5), "Cannot use dwlocking and dw4locking at the same time."};
    // Either locking switch together with submitatonce is enough; start-up ends here before the
    // autosync check is reached.
    static constexpr MessageId SubmitAtOnceWithDw = {
        FtpdCode(4, 0, 1, 6),
        "Incompatible options: submitatonce cannot be used with dwlocking or dw4locking."};
    // Goes to the separate warning Error, and start-up continues with autoSync set to 0. Thread
    // mode 0 triggers it, and ThreadMode gives 0 for inetd as well as for single, so -i brings it
    // up too.
    static constexpr MessageId AutoSyncSingleThread = {
        FtpdCode(2, 0, 1, 401), "Cannot use AutoSync with -f flag. AutoSync disabled"};
    // Banner streams listen address, server address and prefix, in that order. It sets RootBase on
    // the same Error beforehand, because messages are shown newest first and the root base must
    // come last.
    static constexpr MessageId StartBanner = {FtpdCode(1, 3, 17, 601),
                                              "Vorquill FTP Server starting...\n"
                                              "\n"
                                              "\t\tListen address: %ftpPort%\n"
                                              "\t\tVorquill server address: %vqPort%\n"
                                              "\t\tClient Prefix: \"%clientPrefix%\""};
    // Chosen when Banner's template pointer is not null, even if the template's text is empty. The
    // template is the fourth value; the lines before it repeat StartBanner's, so a change to one
    // form belongs in both.
    static constexpr MessageId StartBannerTemplate = {FtpdCode(1, 4, 17, 602),
                                                      "Vorquill FTP Server starting...\n"
                                                      "\n"
                                                      "\t\tListen address: %ftpPort%\n"
                                                      "\t\tVorquill server address: %vqPort%\n"
                                                      "\t\tClient Prefix: \"%clientPrefix%\"\n"
                                                      "\t\tClient Template: %clientTemplate%"};
    // The time comes first and the peer's address second; both are plain values to the message, so
    // swapping them would go unnoticed until someone read the log.
    static constexpr MessageId Connection = {FtpdCode(1, 2, 17, 603),
                                             "%now%: Connection from %peerAddr%"};
};

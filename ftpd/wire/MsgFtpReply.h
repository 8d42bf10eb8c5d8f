// The FTP reply records: subsystem 0, generic code 0, the reply number as the
// unique number. Several numbers have more than one record; each sender picks
// its own. Texts use the numbered placeholders "%1" and "%2" filled by
// FtpReply, and every text ends with a line end unless the sender appends the
// whole text itself.
#pragma once

#include <cstdint>

#include "support/text/MessageId.h"

// Builds, at compile time, the code word of each FTP reply and pairs it with the text that goes to
// the client. A sender picks a record, supplies as many arguments as its code word declares, and
// FtpReply puts them where the placeholders stand. The declared count and the placeholders of the
// text are written by hand side by side, so a change to one needs the same change to the other.
// The records are constants and hold no state, so they can be used in whatever order a session
// calls for.
constexpr uint32_t FtpReplyCode(int severity, int args, int number) {
    return MessageId::Code(severity, args, EV_NONE, ES_OS, number);
}

// Code words are not unique here: severity, argument count and number are all that vary, so
// ReasonFollows450, Failed450 and InternalError450 share FtpReplyCode(3, 1, 450) and differ in
// text alone. Code that must tell such records apart cannot do it by comparing code words. The
// severity changes between 350 and 421: the intermediate replies 331 and 350 count as positive,
// though the client still has a command to send.
struct MsgFtpReply {
    // Positive replies carry severity 1 (info), negative ones severity 3
    // (failed); nothing reads the severity when a reply is sent.
    static constexpr MessageId Opening150 = {FtpReplyCode(1, 1, 150),
                                             "Opening %1 mode data connection.\n"};
    static constexpr MessageId CommandOk200 = {FtpReplyCode(1, 1, 200), "%1 command OK.\n"};
    static constexpr MessageId Unnecessary202 = {FtpReplyCode(1, 1, 202),
                                                 "Unnecessary %1 command not implemented here.\n"};
    static constexpr MessageId Status211 = {FtpReplyCode(1, 0, 211),
                                            "Vorqill FTP server status:\n\n"};
    // A text of several lines: each feature stands on its own line after one space, the form in
    // which clients expect the answer to FEAT, and the unindented End closes the list. Losing the
    // space would make a feature line look like something else to a client.
    static constexpr MessageId Features211 = {FtpReplyCode(1, 0, 211),
                                              "Supported features\n SIZE\n MDTM\n LANG EN*\nEnd\n"};
    // The same list as Features211 with the UTF8 line added. A feature added to one of the two has
    // to be added to the other as well, or clients see it depend on the record chosen.
    static constexpr MessageId FeaturesUnicode211 = {
        FtpReplyCode(1, 0, 211), "Supported features\n SIZE\n MDTM\n UTF8\n LANG EN*\nEnd\n"};
    // Empty, with no line end of its own: the sender appends the whole text, line end included.
    // Help214 works the same way.
    static constexpr MessageId FileStatus213 = {FtpReplyCode(1, 0, 213), ""};
    static constexpr MessageId Help214 = {FtpReplyCode(1, 0, 214), ""};
    // Many clients read the first word of this answer to decide how to parse a directory listing,
    // so a change of wording can change how they read LIST output.
    static constexpr MessageId System215 = {FtpReplyCode(1, 0, 215), "DOS L8\n"};
    static constexpr MessageId Ready220 = {FtpReplyCode(1, 0, 220),
                                           "Vorquill vqftpd FTP Server ready\n"};
    static constexpr MessageId Goodbye221 = {FtpReplyCode(1, 0, 221),
                                             "Goodbye, may Vorquill be with you.\n"};
    static constexpr MessageId TransferComplete226 = {FtpReplyCode(1, 0, 226),
                                                      "Transfer complete.\n"};
    static constexpr MessageId AbortSuccessful226 = {FtpReplyCode(1, 0, 226),
                                                     "Transfer abort successful.\n"};
    // By the FTP standard the parentheses hold six numbers, four for the host and two for the
    // port, where the port is p1 * 256 + p2: port 5001 is sent as 19,137, since 19 * 256 + 137 =
    // 5001. Clients pick the numbers out of the text, so the argument has to arrive in that form.
    static constexpr MessageId Passive227 = {FtpReplyCode(1, 1, 227),
                                             "Entering Passive mode (%1)\n"};
    static constexpr MessageId LoggedIn230 = {FtpReplyCode(1, 1, 230), "User %1 logged in.\n"};
    static constexpr MessageId Successful250 = {FtpReplyCode(1, 1, 250), "%1 command successful\n"};
    // The quotes belong to the reply's form: clients take the directory name from between them.
    static constexpr MessageId CurrentDir257 = {FtpReplyCode(1, 1, 257),
                                                "\"%1\" is current directory\n"};
    static constexpr MessageId DirCreated257 = {FtpReplyCode(1, 1, 257), "Directory %1 created\n"};
    static constexpr MessageId PasswordRequired331 = {FtpReplyCode(1, 1, 331),
                                                      "Password required for user %1.\n"};
    static constexpr MessageId SupplyDestination350 = {FtpReplyCode(1, 0, 350),
                                                       "Supply destination for rename.\n"};
    // The 421 records share one code word and differ only in the cause they give. In FTP this
    // number announces that the control connection is being closed, so it does not suit a failure
    // after which the session goes on.
    static constexpr MessageId NotAvailable421 = {FtpReplyCode(3, 0, 421),
                                                  "FTP Service not available. Disconnecting.\n"};
    static constexpr MessageId DepotUnavailable421 = {
        FtpReplyCode(3, 0, 421), "Depot server not available; try again later.\n"};
    static constexpr MessageId TryLater421 = {FtpReplyCode(3, 0, 421),
                                              "Service not available now; try again later.\n"};
    static constexpr MessageId TimedOut421 = {FtpReplyCode(3, 0, 421),
                                              "Session timed out due to inactivity.\n"};
    // For a data connection that never came about; one that was lost or cut after it opened is
    // TransferAborted426.
    static constexpr MessageId OpenFailed425 = {FtpReplyCode(3, 0, 425),
                                                "Failed to open data connection.\n"};
    static constexpr MessageId TransferAborted426 = {FtpReplyCode(3, 0, 426),
                                                     "Connection closed. Transfer aborted\n"};
    static constexpr MessageId ReasonFollows450 = {
        FtpReplyCode(3, 1, 450), "%1 command failed. Vorquill error. Reason follows.\n"};
    static constexpr MessageId Failed450 = {FtpReplyCode(3, 1, 450), "%1 command failed.\n"};
    static constexpr MessageId InternalError450 = {
        FtpReplyCode(3, 1, 450),
        "%1 command failed. Internal error - contact your system administrator.\n"};
    static constexpr MessageId ReopenFailed451 = {
        FtpReplyCode(3, 0, 451),
        "Error reopening file for add to ensure correct file type. Transfer failed.\n"};
    static constexpr MessageId PassiveFailed451 = {
        FtpReplyCode(3, 0, 451), "Error opening a passive listen address.Command aborted.\n"};
    static constexpr MessageId NotRecognised500 = {FtpReplyCode(3, 1, 500),
                                                   "Syntax error. Command %1 not recognised.\n"};
    static constexpr MessageId BadArguments501 = {FtpReplyCode(3, 1, 501),
                                                  "Syntax error in arguments to %1 command.\n"};
    static constexpr MessageId NotImplemented502 = {FtpReplyCode(3, 1, 502),
                                                    "%1 command not implemented.\n"};
    static constexpr MessageId BadSequence503 = {FtpReplyCode(3, 0, 503),
                                                 "Invalid sequence of commands.\n"};
    // Takes two arguments, the command first and then the parameter it was given: with TYPE and E
    // the client reads "TYPE command not implemented for E parameter."
    static constexpr MessageId NotForParameter504 = {
        FtpReplyCode(3, 2, 504), "%1 command not implemented for %2 parameter.\n"};
    static constexpr MessageId NotLoggedIn530 = {FtpReplyCode(3, 0, 530), "Not logged in.\n"};
    static constexpr MessageId NotPlainFile550 = {FtpReplyCode(3, 1, 550),
                                                  "%1 not a plain file.\n"};
    static constexpr MessageId NoSuchFile550 = {FtpReplyCode(3, 1, 550),
                                                "%1 command failed: No such file or directory.\n"};
    static constexpr MessageId FileExists550 = {FtpReplyCode(3, 1, 550),
                                                "%1 command failed: File already exists.\n"};
    static constexpr MessageId ReasonFollows550 = {
        FtpReplyCode(3, 1, 550), "%1 command failed: Vorquill Error. Reason follows.\n"};
    static constexpr MessageId DirNotEmpty550 = {FtpReplyCode(3, 1, 550),
                                                 "%1 command failed: Directory not empty\n"};
    static constexpr MessageId InternalError550 = {
        FtpReplyCode(3, 1, 550),
        "%1 command failed: Internal error - contact your systems administrator\n"};
    static constexpr MessageId WriteFailed552 = {
        FtpReplyCode(3, 1, 552), "%1 command failed: the data could not be stored.\n"};
    // The arguments are the old name and then the new one. With two arguments its code word
    // differs from those of the other 553 records, which take one.
    static constexpr MessageId TargetExists553 = {FtpReplyCode(3, 2, 553),
                                                  "Can't rename %1 to %2. Target exists.\n"};
    // This record and the three after it repeat the texts of their 550 namesakes word for word, so
    // only the number tells the client which reply it got. A change of wording belongs in both
    // places.
    static constexpr MessageId NotPlainFile553 = {FtpReplyCode(3, 1, 553),
                                                  "%1 not a plain file.\n"};
    static constexpr MessageId NoSuchFile553 = {FtpReplyCode(3, 1, 553),
                                                "%1 command failed: No such file or directory.\n"};
    static constexpr MessageId ReasonFollows553 = {
        FtpReplyCode(3, 1, 553), "%1 command failed: Vorquill Error. Reason follows.\n"};
    static constexpr MessageId InternalError553 = {
        FtpReplyCode(3, 1, 553),
        "%1 command failed: Internal error - contact your systems administrator\n"};
};

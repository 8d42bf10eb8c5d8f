// FTP helpers that belong to no one object: the Telnet commands taken out of
// the control connection, the escaping of a client's text
// shown in replies and traces, the line-ending conversions of ASCII transfers (file and record
// structure), the time texts of listings and MDTM, and the check of a PORT argument;
// and the entry of the server program itself.
#pragma once

#include <cstdint>

#include "support/sys/TimeValue.h"
#include "support/text/StrBuf.h"

// Takes the Telnet commands out of the control connection's bytes as they
// arrive, so that one split across two receives, or one standing between a
// line's CR and its LF, goes too: IAC IAC stands for one 0xFF byte; IAC with
// WILL, WONT, DO or DONT and its option, IAC SB up to IAC SE, and IAC with any
// other command (IP, DM, NOP, ...) go; an IAC before a byte that is no command
// goes alone.
class TelnetFilter {
public:
    // Appends to *out what the bytes hold besides Telnet commands.
    void Feed(const char* p, uint32_t n, StrBuf* out);

private:
    enum class State { Data, Command, Option, Sub, SubCommand };
    State state = State::Data;
};

struct FtpUtil {
    // The server program: settings and options, the listener, the accept
    // loop and the stop (FtpServerMain.cc). Answers 0.
    static int ServerMain(int argc, char** argv);
    // Set by the entry point before ServerMain when the program runs as a
    // service under the service manager.
    static void SetServiceMode(bool on);
    static bool IsServiceMode();

    // Appends in to *out with CR, LF, NUL and tab shown as \r, \n, \0 and \t,
    // and every other control byte (below 0x20, and 0x7f) as \x and two hex
    // digits, so that a client cannot forge lines of a reply, a log or a trace,
    // nor steer the terminal that shows them.
    static void AppendEscaped(const StrPtr& in, StrBuf* out);
    // True when the text holds a control byte (below 0x20, or 0x7f).
    static bool HasControlByte(const StrPtr& in);

    // Takes the Telnet commands out of a text as TelnetFilter does.
    static void StripTelnet(StrBuf* line);

    // Each replaces *out with the converted bytes of in.
    static void LfToCrLf(const StrPtr& in, StrBuf* out);
    static void LfToRecordMark(const StrPtr& in, StrBuf* out);
    static void CrLfToLf(const StrPtr& in, StrBuf* out);
    static void RecordMarkToLf(const StrPtr& in, StrBuf* out);

    // The date column of a LIST line, in local time: month, day and year for
    // times 90 days or more before now, else month, day, hour and minute.
    static void FormatListTime(const TimeValue& t, StrBuf* out);
    static void FormatListTime(int64_t seconds, int64_t now, StrBuf* out);

    // The MDTM text, in UTC: YYYYMMDDhhmmss.
    static void FormatMdtmTime(const TimeValue& t, StrBuf* out);
    // Appends value in decimal, padded on the left with pad to width.
    static void AppendPadded(StrBuf* out, int64_t value, int width, char pad);

    // Reads "h1,h2,h3,h4,p1,p2". Every number must be 0-255, the host the
    // control connection's peer (so no third party receives data) and the
    // port 1024-65535. On success *address is "h1.h2.h3.h4:port"; otherwise
    // false with *reason the line that explains the refusal.
    [[nodiscard]] static bool ParsePortArgument(const StrPtr& arg, const StrPtr& peer,
                                                StrBuf* address, const char** reason);
};

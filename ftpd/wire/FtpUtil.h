// FTP helpers that belong to no one object: the Telnet commands taken out of
// the control connection, the escaping of a client's text
// shown in replies and traces, the line-ending conversions of ASCII transfers (file and record
// structure), the time texts of listings and MDTM, and the check of a PORT argument.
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

// A PORT argument, read: what it asks for and whether the server goes there.
struct FtpPortArgument {
    // Accepted; not six numbers of 0-255 with commas between; a host other
    // than the control connection's peer; a port below 1024.
    enum class Verdict { Accepted, Malformed, ThirdParty, PrivilegedPort };
    Verdict verdict = Verdict::Malformed;
    // "h1.h2.h3.h4" and p1 * 256 + p2, once the six numbers were read
    // (every verdict but Malformed); empty and 0 otherwise.
    StrBuf host;
    int port = 0;

    // The line that explains a refusal; null when accepted.
    const char* Reason() const;
    // "host:port", where the data connection connects.
    StrBuf Address() const;
};

namespace FtpUtil {
// Appends in to *out with CR, LF, NUL and tab shown as \r, \n, \0 and \t,
// and every other control byte (below 0x20, and 0x7f) as \x and two hex
// digits, so that a client cannot forge lines of a reply,
// nor steer the terminal that shows them.
void AppendEscaped(const StrPtr& in, StrBuf* out);
// True when the text holds a control byte (below 0x20, or 0x7f).
bool HasControlByte(const StrPtr& in);

// Takes the Telnet commands out of a text as TelnetFilter does.
void StripTelnet(StrBuf* line);

// Each replaces *out with the converted bytes of in.
void LfToCrLf(const StrPtr& in, StrBuf* out);
void LfToRecordMark(const StrPtr& in, StrBuf* out);
void CrLfToLf(const StrPtr& in, StrBuf* out);
void RecordMarkToLf(const StrPtr& in, StrBuf* out);

// The date column of a LIST line, in local time: month, day and year for
// times 90 days or more before now, else month, day, hour and minute.
void FormatListTime(const TimeValue& t, StrBuf* out);
void FormatListTime(int64_t seconds, int64_t now, StrBuf* out);

// The MDTM text, in UTC: YYYYMMDDhhmmss.
void FormatMdtmTime(const TimeValue& t, StrBuf* out);
// Appends value in decimal, padded on the left with pad to width.
void AppendPadded(StrBuf* out, int64_t value, int width, char pad);

// Reads "h1,h2,h3,h4,p1,p2". Every number must be 0-255 in at most three
// digits, the host the control connection's peer (its address text, with or
// without ":port"), so that no third party receives data, and the port
// 1024-65535.
[[nodiscard]] FtpPortArgument ParsePortArgument(const StrPtr& arg, const StrPtr& peer);
} // namespace FtpUtil

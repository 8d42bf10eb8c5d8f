// One FTP reply under construction: a catalogue record (MsgFtpReply.h) whose
// "%1" and "%2" are filled and to which text is appended, then formatted once
// into the wire form, single- or multi-line. Placeholders are looked for in
// the record's own text only, each part of it once: neither a filled value
// nor appended text is ever read for one.
#pragma once

#include <cstdint>

#include "support/error/Error.h"
#include "support/text/StrBuf.h"

class FtpReply {
public:
    FtpReply& Set(const MessageId& id);
    FtpReply& SetParam(const MessageId& id, const StrPtr& value);

    // Each fills the next placeholder of the record's text: the first '%'
    // after the last value filled, when a digit follows it. Line breaks and
    // zero bytes in a value are shown escaped, so a client's argument can
    // never add a line of its own to a reply.
    FtpReply& Param(const char* value);
    FtpReply& ParamBuf(const StrPtr& value);
    FtpReply& ParamWord(const StrPtr* word);

    FtpReply& Append(const char* text);
    FtpReply& Append(const StrPtr& text);
    FtpReply& AppendError(const Error* e);

    void Format(StrBuf* out) const;

    int Number() const { return static_cast<int>(code & 0xffff); }
    // A 421 closes the control connection once it has gone.
    bool ClosesConnection() const { return Number() == 421; }
    // The connection's last reply: a 421, or the 221 that answers QUIT.
    bool IsLastReply() const { return ClosesConnection() || Number() == 221; }
    uint32_t Code() const { return code; }
    const StrBuf& Text() const { return text; }

private:
    StrBuf text;
    uint32_t code = 0;
    // The part of the record's text not yet searched for a placeholder:
    // its offset in text and its length.
    uint32_t unread = 0;
    uint32_t unreadLength = 0;
};

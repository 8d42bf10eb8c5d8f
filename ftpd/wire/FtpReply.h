// One FTP reply under construction: a catalogue record (MsgFtpReply.h) whose
// "%1" and "%2" are filled and to which text is appended, then formatted once
// into the wire form, single- or multi-line.
#pragma once

#include <cstdint>

#include "support/error/Error.h"
#include "support/text/StrBuf.h"

class FtpReply {
public:
    FtpReply& Set(const MessageId& id);
    FtpReply& SetParam(const MessageId& id, const StrPtr& value);

    // Each fills the first placeholder of the text. Line breaks and zero
    // bytes in a value are shown escaped, so a client's argument can never
    // add a line of its own to a reply.
    FtpReply& Param(const char* value);
    FtpReply& ParamBuf(const StrPtr& value);
    FtpReply& ParamWord(const StrPtr* word);

    FtpReply& Append(const char* text);
    FtpReply& Append(const StrPtr& text);
    FtpReply& AppendError(const Error* e);

    void Format(StrBuf* out) const;

    int Number() const { return static_cast<int>(code & 0xffff); }
    uint32_t Code() const { return code; }
    const StrBuf& Text() const { return text; }

private:
    StrBuf text;
    uint32_t code = 0;
};

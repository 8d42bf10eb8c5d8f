// Placeholder filling and the wire form of FTP replies.
#include "ftpd/wire/FtpReply.h"

#include <cstring>
#include <utility>

#include "ftpd/wire/FtpUtil.h"

FtpReply& FtpReply::Set(const MessageId& id) {
    text.Assign(id.fmt);
    code = id.code;
    unread = 0;
    unreadLength = text.Length();
    return *this;
}

FtpReply& FtpReply::SetParam(const MessageId& id, const StrPtr& value) {
    Set(id);
    return ParamBuf(value);
}

FtpReply& FtpReply::Param(const char* value) {
    return ParamBuf(StrPtr(value, static_cast<uint32_t>(strlen(value))));
}

FtpReply& FtpReply::ParamBuf(const StrPtr& value) {
    // Only the next '%' counts: one not followed by a digit stops the fill,
    // even when a placeholder comes later.
    if (unreadLength == 0)
        return *this;
    const char* t = text.Text() + unread;
    const char* pct = static_cast<const char*>(memchr(t, '%', unreadLength));
    if (!pct || pct + 1 >= t + unreadLength || pct[1] < '0' || pct[1] > '9')
        return *this;
    uint32_t at = static_cast<uint32_t>(pct - text.Text());
    // Sized once for a value with nothing to escape; the text is replaced
    // only once the value (which may lie in it) has been copied.
    StrBuf filled;
    filled.SetLength(text.Length() - 2 + value.Length());
    filled.SetLength(0);
    filled.AppendBytes(text.Text(), at);
    FtpUtil::AppendEscaped(value, &filled);
    uint32_t resume = filled.Length();
    filled.AppendBytes(text.Text() + at + 2, text.Length() - at - 2);
    unreadLength -= at + 2 - unread;
    unread = resume;
    text = std::move(filled);
    return *this;
}

FtpReply& FtpReply::ParamWord(const StrPtr* word) {
    return ParamBuf(word ? *word : StrPtr());
}

FtpReply& FtpReply::Append(const char* more) {
    text.Append(more);
    return *this;
}

FtpReply& FtpReply::Append(const StrPtr& more) {
    text.Append(more);
    return *this;
}

FtpReply& FtpReply::AppendError(const Error* e) {
    StrBuf formatted;
    e->Format(formatted, EF_NEWLINE);
    text.Append(formatted);
    return *this;
}

void FtpReply::Format(StrBuf* out) const {
    // Room for a reply of one or two lines, taken at once.
    out->SetLength(text.Length() + 2 * StrPtr::IntBufSize);
    out->Clear();
    char digits[StrPtr::IntBufSize];
    const char* number = StrPtr::FormatInt64(Number(), digits + sizeof digits);
    // Up to the zero byte that ends the digits.
    const auto numberLength = static_cast<uint32_t>(digits + sizeof digits - 1 - number);

    // Lines end at "\n", "\r\n" or a lone "\r"; a line end at the very end
    // starts no further line.
    const char* p = text.Text();
    const char* end = p + text.Length();
    bool first = true;
    do {
        const char* q = p;
        while (q < end && *q != '\n' && *q != '\r')
            q++;
        const char* next = q;
        if (q < end)
            next = (*q == '\r' && q + 1 < end && q[1] == '\n') ? q + 2 : q + 1;
        bool last = next >= end;
        if (first || last) {
            out->AppendBytes(number, numberLength);
            out->Extend(last ? ' ' : '-');
        }
        out->AppendBytes(p, static_cast<uint32_t>(q - p));
        out->Append("\r\n");
        first = false;
        p = next;
    } while (p < end);
}

// Line-ending conversions, listing and MDTM times, PORT argument checks.
#include "ftpd/wire/FtpUtil.h"

#include <charconv>
#include <cstring>
#include <ctime>

namespace {

// Converts between the bytes an FTP client sends or sees and the forms used inside: Telnet
// sequences, control bytes, line ends, times and PORT arguments. TelnetFilter keeps its state from
// one Feed to the next, so a sequence split over two reads is still recognised; the FtpUtil
// functions keep nothing between calls. The line-end conversions clear their output before they
// read, so input and output must be different buffers, whereas the padding, escaping and time
// functions append to what is there.
const char* const monthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// From this age on, a listing shows the year in place of the hour and minute.
const int64_t listYearAge = 7776000; // 90 days

// Times are shown within the years 1 to 9999, so that a time near the 64-bit
// limits prints as a date instead of overflowing the calendar.
const int64_t firstShownTime = -62135596800; // 0001-01-01 00:00:00 UTC
const int64_t lastShownTime = 253402300799;  // 9999-12-31 23:59:59 UTC

time_t Shown(int64_t seconds) {
    return static_cast<time_t>(seconds < firstShownTime  ? firstShownTime
                               : seconds > lastShownTime ? lastShownTime
                                                         : seconds);
}

// The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would be negative
// there and pass for control bytes.
bool IsControlByte(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

} // namespace

// Copies data bytes and drops Telnet sequences, one byte per step. For 'A', 255, 253, 1, 'B' the
// state goes Data, Command, Option, Data, and out gains "AB".
void TelnetFilter::Feed(const char* p, uint32_t n, StrBuf* out) {
    constexpr unsigned char iac = 255, sb = 250, se = 240, will = 251, dont = 254;
    // The whole block may be copied only when no sequence is open from an earlier call; otherwise
    // its first bytes may belong to that sequence.
    if (state == State::Data && !memchr(p, iac, n)) {
        out->AppendBytes(p, n);
        return;
    }
    for (uint32_t i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        switch (state) {
        case State::Data:
            if (c == iac)
                state = State::Command;
            else
                out->Extend(static_cast<char>(c));
            break;
        case State::Command:
            if (c == iac) {
                // A doubled 255 stands for one data byte of that value.
                out->Extend(static_cast<char>(iac));
                state = State::Data;
            } else if (c >= will && c <= dont) {
                // WILL, WONT, DO and DONT (251 to 254) are followed by one option byte, which is
                // dropped too.
                state = State::Option;
            } else if (c == sb) {
                state = State::Sub;
            } else {
                // A byte that is no Telnet command stays, so that a stray
                // IAC cannot take the CR of a line's end.
                if (c < se)
                    out->Extend(static_cast<char>(c));
                state = State::Data;
            }
            break;
        case State::Option:
            state = State::Data;
            break;
        case State::Sub:
            if (c == iac)
                state = State::SubCommand;
            break;
        case State::SubCommand:
            // Only 255, 240 ends a subnegotiation. After any other pair, a doubled 255 included,
            // the skipping goes on.
            state = c == se ? State::Data : State::Sub;
            break;
        }
    }
}

void FtpUtil::StripTelnet(StrBuf* line) {
    if (!memchr(line->Text(), 255, line->Length()))
        return;
    // The filter is new for each line, so a sequence cut off by the line's end is dropped and does
    // not reach into the next line.
    TelnetFilter filter;
    StrBuf out;
    filter.Feed(line->Text(), line->Length(), &out);
    line->Assign(out);
}

// The digits are made on the stack: a listing pads several numbers a line.
void FtpUtil::AppendPadded(StrBuf* out, int64_t value, int width, char pad) {
    // The longest value, -9223372036854775808, takes 20 bytes, so to_chars cannot run out of room.
    // It writes no zero byte, hence the length taken from its end pointer.
    char digits[24];
    const std::to_chars_result made = std::to_chars(digits, digits + sizeof digits, value);
    const int length = static_cast<int>(made.ptr - digits);
    for (int i = length; i < width; i++)
        out->Extend(pad);
    out->AppendBytes(digits, static_cast<uint32_t>(length));
}

void FtpUtil::AppendEscaped(const StrPtr& in, StrBuf* out) {
    static const char hex[] = "0123456789abcdef";
    const char* p = in.Text();
    const char* end = p + in.Length();
    while (p < end) {
        // The bytes up to the next control byte go in as they are.
        const char* run = p;
        while (p < end && !IsControlByte(*p))
            p++;
        if (p > run)
            out->AppendBytes(run, static_cast<uint32_t>(p - run));
        if (p == end)
            break;
        switch (*p) {
        case '\r':
            out->AppendBytes("\\r", 2);
            break;
        case '\n':
            out->AppendBytes("\\n", 2);
            break;
        case '\0':
            out->AppendBytes("\\0", 2);
            break;
        case '\t':
            out->AppendBytes("\\t", 2);
            break;
        default: {
            const auto u = static_cast<unsigned char>(*p);
            // Byte 0x1b gives "\x1b": the high half 1 and the low half 11 pick '1' and 'b'. The
            // array has no closing zero, so its length is passed.
            const char shown[4] = {'\\', 'x', hex[u >> 4], hex[u & 0xf]};
            out->AppendBytes(shown, 4);
        }
        }
        p++;
    }
}

// Uses the same test as AppendEscaped, so it is true exactly when escaping would change the text.
bool FtpUtil::HasControlByte(const StrPtr& in) {
    for (uint32_t i = 0; i < in.Length(); i++) {
        if (IsControlByte(in.Text()[i]))
            return true;
    }
    return false;
}

void FtpUtil::LfToCrLf(const StrPtr& in, StrBuf* out) {
    out->Clear();
    const char* p = in.Text();
    for (uint32_t i = 0; i < in.Length(); i++) {
        if (p[i] == '\n')
            out->Extend('\r');
        out->Extend(p[i]);
    }
    out->EnsureNul();
}

// In FTP's record structure the two bytes 0xff 0x01 end a record, so "a\nb" becomes 'a', 0xff,
// 0x01, 'b'.
void FtpUtil::LfToRecordMark(const StrPtr& in, StrBuf* out) {
    out->Clear();
    const char* p = in.Text();
    for (uint32_t i = 0; i < in.Length(); i++) {
        if (p[i] == '\n') {
            out->Extend('\xff');
            out->Extend('\x01');
        } else {
            out->Extend(p[i]);
        }
    }
    out->EnsureNul();
}

// Drops a CR only when an LF follows in the same text: "a\r\r\n" becomes "a\r\n". A CR at the very
// end stays, so a pair split over two calls keeps its CR.
void FtpUtil::CrLfToLf(const StrPtr& in, StrBuf* out) {
    out->Clear();
    const char* p = in.Text();
    uint32_t n = in.Length();
    for (uint32_t i = 0; i < n; i++) {
        if (p[i] == '\r' && i + 1 < n && p[i + 1] == '\n')
            continue;
        out->Extend(p[i]);
    }
    out->EnsureNul();
}

void FtpUtil::RecordMarkToLf(const StrPtr& in, StrBuf* out) {
    out->Clear();
    const char* p = in.Text();
    uint32_t n = in.Length();
    for (uint32_t i = 0; i < n; i++) {
        if (p[i] == '\xff' && i + 1 < n && (p[i + 1] == '\x01' || p[i + 1] == '\x02')) {
            out->Extend('\n');
            // Steps over the mark's second byte; a 0xff before any other byte, or at the end, is
            // copied as data.
            i++;
            continue;
        }
        out->Extend(p[i]);
    }
    out->EnsureNul();
}

void FtpUtil::FormatListTime(const TimeValue& t, StrBuf* out) {
    FormatListTime(t.seconds, TimeValue::Now(), out);
}

// The date is in local time. With now at 10000000, a time of 2224000 is exactly 7776000 seconds
// old and shows its year, while 2224001 shows its clock time, as does a time in the future.
void FtpUtil::FormatListTime(int64_t seconds, int64_t now, StrBuf* out) {
    struct tm tm;
    time_t when = Shown(seconds);
    // On failure tm may be unset, and tm_mon indexes the month table below, so the epoch is used
    // instead.
    if (!localtime_r(&when, &tm)) {
        when = 0;
        localtime_r(&when, &tm);
    }
    out->Append(monthNames[tm.tm_mon]);
    out->Extend(' ');
    AppendPadded(out, tm.tm_mday, 2, ' ');
    out->Extend(' ');
    // The age in unsigned arithmetic: exact for any two times in order.
    if (seconds <= now && static_cast<uint64_t>(now) - static_cast<uint64_t>(seconds) >=
                              static_cast<uint64_t>(listYearAge)) {
        // Five columns, as wide as "hh:mm", keep the names that follow aligned.
        AppendPadded(out, int64_t{tm.tm_year} + 1900, 5, ' ');
    } else {
        AppendPadded(out, tm.tm_hour, 2, '0');
        out->Extend(':');
        AppendPadded(out, tm.tm_min, 2, '0');
    }
}

// Gives 14 digits in UTC, as MDTM requires: second 0 becomes "19700101000000". The clamp in Shown
// keeps the year within four digits.
void FtpUtil::FormatMdtmTime(const TimeValue& t, StrBuf* out) {
    struct tm tm;
    time_t when = Shown(t.seconds);
    if (!gmtime_r(&when, &tm)) {
        when = 0;
        gmtime_r(&when, &tm);
    }
    AppendPadded(out, int64_t{tm.tm_year} + 1900, 4, '0');
    AppendPadded(out, tm.tm_mon + 1, 2, '0');
    AppendPadded(out, tm.tm_mday, 2, '0');
    AppendPadded(out, tm.tm_hour, 2, '0');
    AppendPadded(out, tm.tm_min, 2, '0');
    AppendPadded(out, tm.tm_sec, 2, '0');
}

// Null means accepted, so callers must test for it before using the text.
const char* FtpPortArgument::Reason() const {
    switch (verdict) {
    case Verdict::Accepted:
        return nullptr;
    case Verdict::Malformed:
        return "Port address malformed";
    case Verdict::ThirdParty:
        return "Won't connect to third party host.";
    case Verdict::PrivilegedPort:
        return "Transfer to privileged port not permitted";
    }
    return nullptr;
}

StrBuf FtpPortArgument::Address() const {
    StrBuf address(host);
    address.Extend(':');
    address.AppendInt(port);
    return address;
}

FtpPortArgument FtpUtil::ParsePortArgument(const StrPtr& arg, const StrPtr& peer) {
    FtpPortArgument out;
    int numbers[6];
    int count = 0;
    const char* p = arg.Text();
    const char* end = p + arg.Length();
    while (count < 6) {
        int value = 0;
        int digits = 0;
        // Reading up to four digits lets the check below refuse an overlong number such as "0001",
        // and keeps value under 10000, so it cannot overflow.
        while (p < end && *p >= '0' && *p <= '9' && digits < 4) {
            value = value * 10 + (*p++ - '0');
            digits++;
        }
        if (!digits || digits > 3 || value > 255)
            break;
        numbers[count++] = value;
        if (count < 6) {
            if (p >= end || *p != ',')
                break;
            p++;
        }
    }
    // Bytes left after the sixth number, even a space or comma, refuse the argument before host or
    // port is filled.
    if (count < 6 || p != end)
        return out;

    // Rebuilding the host from the numbers removes leading zeros, so "010" compares as "10" with
    // the peer's text.
    for (int i = 0; i < 4; i++) {
        if (i)
            out.host.Extend('.');
        out.host.AppendInt(numbers[i]);
    }
    // Both numbers are at most 255, so the port is at most 65535; 19 and 137 give 5001.
    out.port = numbers[4] * 256 + numbers[5];
    const char* colon = static_cast<const char*>(memchr(peer.Text(), ':', peer.Length()));
    uint32_t peerLength = colon ? static_cast<uint32_t>(colon - peer.Text()) : peer.Length();
    // The host is tested first, so a foreign host with a port below 1024 is reported as a third
    // party. Host and port stay filled whatever the verdict.
    if (out.host != StrPtr(peer.Text(), peerLength))
        out.verdict = FtpPortArgument::Verdict::ThirdParty;
    else if (out.port < 1024)
        out.verdict = FtpPortArgument::Verdict::PrivilegedPort;
    else
        out.verdict = FtpPortArgument::Verdict::Accepted;
    return out;
}

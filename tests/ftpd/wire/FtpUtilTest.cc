/*
 * Checks the FTP server's helpers for line ends, listing and MDTM times, padded numbers, PORT
 * arguments and Telnet bytes, mostly as tables of input and expected output. The tests that depend
 * on the time zone use a fixture that pins it; the others touch no shared state. Many rows sit on
 * a boundary, one step to each side of it, so a changed comparison shows up as a single failing
 * row. Output buffers often start with text in them, which settles whether a helper replaces or
 * appends.
 */
#include "ftpd/wire/FtpUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "tests/common/TimeZoneGuard.h"

namespace {

// Takes the size from the string, so zero bytes inside a row reach the code under test.
StrPtr Ptr(const std::string& s) {
    return StrPtr(s.data(), static_cast<uint32_t>(s.size()));
}

std::string Str(const StrBuf& b) {
    return std::string(b.Text(), b.Length());
}

// Listing times are local: the tests pin the zone to UTC.
class FtpTimes : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so the guard is made before each test body
    // and destroyed after it.
    TimeZoneGuard zone{"UTC"};
};

} // namespace

TEST(FtpUtil, LineEndConversions) {
    using Convert = void (*)(const StrPtr&, StrBuf*);
    // Some literals are split after a hex escape because C++ reads every hex digit that follows
    // into it: "\x01b" would be the single value 0x1b, not 0x01 and then "b". RecordMarkToLf turns
    // 0xFF with 0x01 or 0x02 into a line feed and leaves any other 0xFF alone, also at the end of
    // the input.
    static const struct {
        Convert convert;
        std::string in;
        std::string out;
    } cases[] = {
        {FtpUtil::LfToCrLf, "a\nb\n", "a\r\nb\r\n"},
        // A CR already before the LF stays: CR, CR, LF.
        {FtpUtil::LfToCrLf, "a\r\n", "a\r\r\n"},
        {FtpUtil::LfToRecordMark, "a\nb\n",
         "a\xff\x01"
         "b\xff\x01"},
        {FtpUtil::CrLfToLf, "a\r\nb\rc\nd\r", "a\nb\rc\nd\r"},
        {FtpUtil::RecordMarkToLf,
         "a\xff\x01"
         "b\xff\x02",
         "a\nb\n"},
        {FtpUtil::RecordMarkToLf,
         "a\xff"
         "b\xff",
         "a\xff"
         "b\xff"},
        {FtpUtil::CrLfToLf, std::string("x\0y", 3), std::string("x\0y", 3)},
    };
    for (const auto& c : cases) {
        StrBuf out;
        // The converters must replace what the buffer held; one that appended would leave "stale"
        // in front.
        out.Assign("stale");
        c.convert(Ptr(c.in), &out);
        EXPECT_EQ(Str(out), c.out) << c.in;
    }
}

// The limit is 90 * 86400 = 7776000 seconds. At exactly that age the year is shown, and one second
// less still shows the hour.
TEST_F(FtpTimes, ListDateShowsYearFromNinetyDaysOn) {
    // 2016-03-05 07:08:09 UTC
    const int64_t t = 1457161689;
    static const struct {
        int64_t age;
        const char* text;
    } cases[] = {
        {7776000, "Mar  5  2016"},     {7775999, "Mar  5 07:08"}, {10 * 86400, "Mar  5 07:08"},
        {-3600, "Mar  5 07:08"}, // a time in the future shows the hour
        {400 * 86400, "Mar  5  2016"},
    };
    for (const auto& c : cases) {
        StrBuf out;
        // The current time is made from the age, so the row with -3600 has a clock one hour behind
        // the file's time.
        FtpUtil::FormatListTime(t, t + c.age, &out);
        EXPECT_EQ(Str(out), c.text) << c.age;
    }
    StrBuf out;
    // File time and current time are equal, so the age is 0. The day has two digits here and takes
    // no extra padding space.
    FtpUtil::FormatListTime(1455952509 /* 2016-02-20 */, 1455952509, &out);
    EXPECT_EQ(Str(out), "Feb 20 07:15");
}

// Dates are held between the start of year 1 and the end of year 9999. The age must not come from
// a plain 64-bit subtraction: the largest value minus the smallest does not fit in int64_t. The
// year form is still expected for that first row, and the hour form for its reverse, where the
// file lies in the future.
TEST_F(FtpTimes, TimesNearTheLimitsShowAClampedDate) {
    const int64_t least = std::numeric_limits<int64_t>::min();
    const int64_t most = std::numeric_limits<int64_t>::max();
    static const struct {
        int64_t seconds, now;
        const char* text;
    } cases[] = {
        {least, most, "Jan  1     1"},     {most, least, "Dec 31 23:59"},
        {most, most, "Dec 31 23:59"},      {least, 0, "Jan  1     1"},
        {-70000000000, 0, "Jan  1     1"}, {300000000000, most, "Dec 31  9999"},
    };
    for (const auto& c : cases) {
        StrBuf out;
        FtpUtil::FormatListTime(c.seconds, c.now, &out);
        EXPECT_EQ(Str(out), c.text) << c.seconds << " " << c.now;
    }
    TimeValue t;
    t.seconds = most;
    StrBuf out;
    FtpUtil::FormatMdtmTime(t, &out);
    EXPECT_EQ(Str(out), "99991231235959");
    t.seconds = least;
    // Emptied so that the second check holds whether FormatMdtmTime appends or replaces.
    out.Clear();
    FtpUtil::FormatMdtmTime(t, &out);
    EXPECT_EQ(Str(out), "00010101000000");
}

TEST_F(FtpTimes, MdtmIsUtcWhateverTheLocalZone) {
    // Overrides the fixture's UTC, and tzset makes the C library read the new value. Local time
    // would be 02:08:09 here, five hours behind the expected 07:08:09.
    setenv("TZ", "America/New_York", 1);
    tzset();
    TimeValue t;
    t.seconds = 1457161689; // 2016-03-05 07:08:09 UTC
    StrBuf out;
    FtpUtil::FormatMdtmTime(t, &out);
    EXPECT_EQ(Str(out), "20160305070809");
}

// The width is a minimum: 123 in a width of 2 keeps its three digits. INT64_MIN is included
// because its positive counterpart does not fit in int64_t, so its sign cannot simply be flipped.
TEST(FtpUtil, PaddedNumbersKeepEveryDigit) {
    static const struct {
        int64_t value;
        int width;
        char pad;
        const char* text;
    } cases[] = {
        {7, 2, '0', "07"},
        {123, 2, ' ', "123"},
        {1, 8, ' ', "       1"},
        {-5, 3, ' ', " -5"},
        {INT64_MAX, 1, ' ', "9223372036854775807"},
        {INT64_MIN, 1, ' ', "-9223372036854775808"},
    };
    for (const auto& c : cases) {
        // The "x" must still be there afterwards, as this helper appends.
        StrBuf out("x");
        FtpUtil::AppendPadded(&out, c.value, c.width, c.pad);
        EXPECT_EQ(std::string(out.Text()), std::string("x") + c.text) << c.value;
    }
}

// The last two numbers are the high and low byte of the port: 195 * 256 + 80 = 50000. The lowest
// accepted port is 4 * 256 + 0 = 1024, and 3 * 256 + 255 = 1023 is refused as privileged. Leading
// zeros are read as decimal, so "010" is 10, but the four digits of "0080" are malformed.
TEST(FtpUtil, PortArgumentChecks) {
    using V = FtpPortArgument::Verdict;
    static const struct {
        const char* arg;
        const char* peer;
        V verdict;
        // A third-party or privileged verdict still reports the host and port it read; only a
        // malformed argument leaves them empty and 0.
        const char* host; // as read, "" when malformed
        int port;
        const char* reason; // null when accepted
    } cases[] = {
        {"10,0,0,7,195,80", "10.0.0.7", V::Accepted, "10.0.0.7", 50000, nullptr},
        {"10,0,0,7,4,0", "10.0.0.7:21", V::Accepted, "10.0.0.7", 1024, nullptr},
        {"10,0,0,7,255,255", "10.0.0.7", V::Accepted, "10.0.0.7", 65535, nullptr},
        {"010,0,0,007,195,80", "10.0.0.7", V::Accepted, "10.0.0.7", 50000, nullptr},
        {"10,0,0,8,195,80", "10.0.0.7", V::ThirdParty, "10.0.0.8", 50000,
         "Won't connect to third party host."},
        {"127,0,0,1,195,80", "10.0.0.7", V::ThirdParty, "127.0.0.1", 50000,
         "Won't connect to third party host."},
        // The whole host must match, not a prefix of it, with or without a port.
        {"10,0,0,70,195,80", "10.0.0.7", V::ThirdParty, "10.0.0.70", 50000,
         "Won't connect to third party host."},
        {"10,0,0,70,195,80", "10.0.0.7:21", V::ThirdParty, "10.0.0.70", 50000,
         "Won't connect to third party host."},
        {"10,0,0,7,195,80", "10.0.0.70", V::ThirdParty, "10.0.0.7", 50000,
         "Won't connect to third party host."},
        {"10,0,0,7,195,80", "10.0.0.70:21", V::ThirdParty, "10.0.0.7", 50000,
         "Won't connect to third party host."},
        {"10,0,0,7,3,255", "10.0.0.7", V::PrivilegedPort, "10.0.0.7", 1023,
         "Transfer to privileged port not permitted"},
        {"10,0,0,7,0,21", "10.0.0.7", V::PrivilegedPort, "10.0.0.7", 21,
         "Transfer to privileged port not permitted"},
        {"10,0,0,7", "10.0.0.7", V::Malformed, "", 0, "Port address malformed"},
        {"10,0,0,7,256,1", "10.0.0.7", V::Malformed, "", 0, "Port address malformed"},
        {"10,0,0,7,-1,1", "10.0.0.7", V::Malformed, "", 0, "Port address malformed"},
        // 266 would wrap to the peer's 10 if taken modulo 256.
        {"266,0,0,7,195,80", "10.0.0.7", V::Malformed, "", 0, "Port address malformed"},
        {"10,0,0,7,195,80,1", "10.0.0.7", V::Malformed, "", 0, "Port address malformed"},
        {"10,0,0,7,195,80x", "10.0.0.7", V::Malformed, "", 0, "Port address malformed"},
        {"10,0,0,7,195,0080", "10.0.0.7", V::Malformed, "", 0, "Port address malformed"},
        {"", "10.0.0.7", V::Malformed, "", 0, "Port address malformed"},
    };
    for (const auto& c : cases) {
        std::string arg = c.arg;
        std::string peer = c.peer;
        const FtpPortArgument got = FtpUtil::ParsePortArgument(Ptr(arg), Ptr(peer));
        EXPECT_EQ(got.verdict, c.verdict) << c.arg;
        EXPECT_EQ(Str(got.host), c.host) << c.arg;
        EXPECT_EQ(got.port, c.port) << c.arg;
        if (c.reason)
            EXPECT_STREQ(got.Reason(), c.reason) << c.arg;
        else
            EXPECT_EQ(got.Reason(), nullptr) << c.arg;
        if (c.verdict == V::Accepted) {
            EXPECT_EQ(Str(got.Address()), std::string(c.host) + ":" + std::to_string(c.port))
                << c.arg;
        }
    }
}

// Commands are removed wherever they stand in the line, together with their option byte or
// subnegotiation. A doubled 0xFF is data and leaves one 0xFF behind. When the byte after 0xFF is
// no command, only the 0xFF goes: 0xFF and "OP" leave "OP".
TEST(FtpUtil, TelnetCommandsLeaveTheLine) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"NOOP", "NOOP"},
        {"\xff\xf4\xff\xf2"
         "ABOR",
         "ABOR"},                                 // IP and Synch
        {"NO\xff\xf1OP", "NOOP"},                 // NOP inside
        {"\xff\xfd\x01\xff\xfb\x03NOOP", "NOOP"}, // DO and WILL, each with an option
        {"\xff\xfa\x18\x01\xff\xf0NOOP", "NOOP"}, // a subnegotiation
        {"CWD a\xff\xff"
         "b",
         "CWD a\xff"
         "b"},                // IAC IAC is one 0xFF
        {"NOOP\xff", "NOOP"}, // a lone IAC at the end
        {"NO\xff"
         "OP\xff\r",
         "NOOP\r"},                                     // an IAC before bytes that are no commands
        {std::string("A\xff\xff\xff\xf4", 5), "A\xff"}, // 0xFF, then IP
    };
    for (const Case& c : cases) {
        StrBuf line;
        line.AppendBytes(c.in.data(), static_cast<uint32_t>(c.in.size()));
        FtpUtil::StripTelnet(&line);
        EXPECT_EQ(std::string(line.Text(), line.Length()), c.out) << c.in;
        // The same, a byte a receive.
        TelnetFilter filter;
        StrBuf fed;
        // Each command is cut at every possible place, so the filter must remember its position
        // between calls: for 0xFF 0xFD 0x01 the three bytes come in three separate calls and none
        // may reach the output.
        for (char b : c.in)
            filter.Feed(&b, 1, &fed);
        EXPECT_EQ(std::string(fed.Text(), fed.Length()), c.out) << c.in;
    }
}

// Tests of TimeValue.
#include "support/sys/TimeValue.h"

#include "support/text/StrBuf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

class UtcZone : public ::testing::Test {
protected:
    // The zone is process-wide and FormatFollowsTheTimeZone leaves another one behind, so it is
    // set before each test here. tzset makes the C library take up the new value.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

} // namespace

TEST_F(UtcZone, FormatGivesTheLocalTimeText) {
    // 951782400 is the start of 29 February 2000, so adding 86399 gives the last second of a leap
    // day. 253402300799 is the last second of year 9999; one second more falls back to the fixed
    // text, as do both ends of the 64-bit range.
    struct Case {
        int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "1970/01/01 00:00:00"},
        {951782400 + 86399, "2000/02/29 23:59:59"},
        {32535215999LL, "3000/12/31 23:59:59"},
        {253402300799LL, "9999/12/31 23:59:59"},
        // Years that need more than four digits have no text in this form.
        {253402300800LL, "1970/01/01"},
        {INT64_MAX, "1970/01/01"},
        {INT64_MIN, "1970/01/01"},
    };
    for (const Case& c : cases) {
        // The eight extra bytes are a guard: the text and its terminator must fit in FormatSize,
        // so the byte at that index keeps its 'x'.
        char out[TimeValue::FormatSize + 8];
        memset(out, 'x', sizeof out);
        TimeValue::Format(c.seconds, out);
        EXPECT_STREQ(c.text, out) << c.seconds;
        EXPECT_EQ('x', out[TimeValue::FormatSize]) << c.seconds;
    }
}

TEST_F(UtcZone, FormatPreciseAddsNineDigitNanoseconds) {
    TimeValue t;
    t.seconds = 0;
    // The fraction is padded with zeros to nine digits, so 5 becomes 000000005 and not 5, which
    // would read as half a second.
    t.nanoseconds = 5;
    char out[TimeValue::PreciseFormatSize];
    t.FormatPrecise(out);
    EXPECT_STREQ("1970/01/01 00:00:00 000000005", out);

    t.nanoseconds = 999999999;
    t.FormatPrecise(out);
    EXPECT_STREQ("1970/01/01 00:00:00 999999999", out);

    // nanoseconds still holds 999999999 here, yet the fallback text stands alone with no fraction
    // added.
    t.seconds = INT64_MAX;
    t.FormatPrecise(out);
    EXPECT_STREQ("1970/01/01", out);
}

TEST(TimeValue, FormatFollowsTheTimeZone) {
    // In POSIX notation EST5 is five hours behind UTC without daylight saving, so second 0 falls
    // at 19:00 on the day before.
    setenv("TZ", "EST5", 1);
    tzset();
    char out[TimeValue::FormatSize];
    TimeValue::Format(0, out);
    EXPECT_STREQ("1969/12/31 19:00:00", out);
}

TEST(TimeValue, IsLaterThanComparesSecondsThenNanoseconds) {
    // Seconds decide first: 11.0 is later than 10.999999999 although its nanoseconds are smaller.
    // Equal times are not later than each other.
    struct Case {
        int64_t s1;
        int32_t n1;
        int64_t s2;
        int32_t n2;
        bool later;
    } cases[] = {
        {10, 0, 10, 0, false}, {11, 0, 10, 999999999, true}, {10, 1, 10, 0, true},
        {10, 0, 10, 1, false}, {9, 999999999, 10, 0, false},
    };
    for (const Case& c : cases) {
        TimeValue a, b;
        a.seconds = c.s1;
        a.nanoseconds = c.n1;
        b.seconds = c.s2;
        b.nanoseconds = c.n2;
        EXPECT_EQ(c.later, a.IsLaterThan(b))
            << c.s1 << "." << c.n1 << " vs " << c.s2 << "." << c.n2;
    }
}

namespace {

// The system clock's seconds. Not time(): glibc answers that from the coarse
// clock, which can trail the precise one by a tick across a second boundary.
int64_t SystemSeconds() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

} // namespace

TEST(TimeValue, NowAgreesWithTheSystemClock) {
    // The order of the calls matters: both values under test are taken between the two outer
    // readings, so they must lie in that range even if a second passes meanwhile.
    int64_t before = SystemSeconds();
    int64_t now = TimeValue::Now();
    TimeValue precise;
    TimeValue::NowPrecise(&precise);
    int64_t after = SystemSeconds();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    EXPECT_LE(before, precise.seconds);
    EXPECT_LE(precise.seconds, after);
    // The precise time has millisecond steps: 123000000 would pass, 123456789 would not.
    EXPECT_EQ(0, precise.nanoseconds % 1000000);
    EXPECT_LT(precise.nanoseconds, 1000000000);
}

TEST(TimeValue, NowTextIsTheFormOfTheCurrentTime) {
    // Taken between two readings of the clock, it is the text of one of them
    // or of a second between.
    const int64_t before = TimeValue::Now();
    // The earlier text must disappear, since the comparison below is with the whole buffer.
    StrBuf text("replaced");
    TimeValue::NowText(&text);
    const int64_t after = TimeValue::Now();
    bool found = false;
    // Usually this runs once; if the clock ticked between the readings, each second in the range
    // is tried.
    for (int64_t s = before; s <= after && !found; ++s) {
        char expected[TimeValue::FormatSize];
        TimeValue::Format(s, expected);
        found = text == StrPtr(expected);
    }
    EXPECT_TRUE(found) << text.Text();
}

TEST(TimeValue, UtcAdjustmentsAreIdentity) {
    EXPECT_EQ(1234567890, TimeValue::AdjustFromUtc(1234567890));
    EXPECT_EQ(1234567890, TimeValue::AdjustToUtc(1234567890));
}

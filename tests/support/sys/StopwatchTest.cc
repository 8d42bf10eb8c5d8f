// Tests of Stopwatch.
#include "support/sys/Stopwatch.h"

#include <gtest/gtest.h>

TEST(Stopwatch, MeasuresAcrossTheCounterWrap) {
    struct Case {
        uint32_t start;
        uint32_t read;
        int64_t elapsed;
    } cases[] = {
        {1000, 1000, 0},     {1000, 3500, 2500},
        {999, 1001, 2},      {4294967286u, 10, 20}, // 10 ms before the wrap, read 10 ms after it
        {4294967295u, 0, 1}, {4294966000u, 4294967295u, 1295},
    };
    for (const Case& c : cases) {
        Stopwatch w;
        // StartAt and ElapsedMsAt take the counter value as an argument, which lets the wrap be
        // tested without waiting for it.
        w.StartAt(c.start);
        EXPECT_EQ(c.elapsed, w.ElapsedMsAt(c.read)) << c.start << " -> " << c.read;
    }
}

TEST(Stopwatch, RestartMeasuresFromThePreviousReading) {
    Stopwatch w;
    w.StartAt(5000);
    EXPECT_EQ(300, w.ElapsedMsAt(5300));
    w.Restart();
    // The start is now 5300, the last reading, hence 5500 - 5300 = 200.
    EXPECT_EQ(200, w.ElapsedMsAt(5500));
    EXPECT_EQ(700, w.ElapsedMsAt(6000)); // a reading alone moves no start
    w.Restart();
    // Called only to leave a reading for Restart; 4294967290 is 6 before the wrap, so 10 lies 6 +
    // 10 = 16 after it.
    w.ElapsedMsAt(4294967290u);
    w.Restart();
    EXPECT_EQ(16, w.ElapsedMsAt(10));
}

TEST(Stopwatch, RealCounterNeverRunsBackwards) {
    Stopwatch w;
    w.Start();
    EXPECT_GE(w.ElapsedMs(), 0);
}

// Progress reports: the rate limit of ordinary reports, final reports, and
// what a report passes on.
#include "client/api/ProgressReport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Turns each call into one line of text, so a test can compare the order and the values of the
// calls at once.
struct Log : ClientProgress {
    std::vector<std::string> calls;
    void Description(const StrPtr& d, int units) override {
        calls.push_back("desc " + std::string(d.Text()) + " " + std::to_string(units));
    }
    void Total(int t) override { calls.push_back("total " + std::to_string(t)); }
    void Position(int p) override { calls.push_back("position " + std::to_string(p)); }
    void Done(int f) override { calls.push_back("done " + std::to_string(f)); }
};

// A report whose clock the test sets.
struct Timed : ClientProgressReport {
    // Starts the stopwatch at 0 on the test's clock, so elapsed times follow from "now" alone.
    explicit Timed(ClientProgress* p) : ClientProgressReport(p) { stopwatch.StartAt(0); }
    uint32_t now = 0;
    // Only ordinary reports wait for the interval; other modes go out at once. The stopwatch
    // restarts only when a report passes, so suppressed ones do not prolong the wait.
    void MaybeReport(int mode) override {
        if (mode == Ordinary) {
            if (stopwatch.ElapsedMsAt(now) < IntervalMs)
                return;
            stopwatch.Restart();
        }
        Report(mode);
    }
};

TEST(ProgressReport, OrdinaryReportsComeAtMostEveryHalfSecond) {
    Log log;
    Timed r(&log);
    r.SetDescription("file");
    r.SetUnits(3);
    r.SetTotal(10);
    r.now = 100;
    r.SetPosition(1);
    EXPECT_TRUE(log.calls.empty());
    r.now = 500;
    r.SetPosition(2);
    // Nothing is lost by waiting: at 500 the description and total held back earlier go out too.
    // Position 1 is never seen, as 2 has replaced it.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"desc file 3", "total 10", "position 2"}));
    r.now = 600;
    r.SetPosition(3);
    EXPECT_EQ(log.calls.size(), 3u);
}

TEST(ProgressReport, AFinalReportPassesEveryChangeAndDone) {
    for (int mode : {ProgressReport::Finished, ProgressReport::Failed}) {
        Log log;
        Timed r(&log);
        r.SetDescription("f");
        // The clock still stands at 0, so only the final mode can let this through.
        r.SetPosition(5, mode);
        EXPECT_EQ(log.calls,
                  (std::vector<std::string>{"desc f 0", "position 5",
                                            mode == ProgressReport::Failed ? "done 1" : "done 0"}));
    }
}

TEST(ProgressReport, AnUnchangedPositionStillReportsOtherChanges) {
    Log log;
    Timed r(&log);
    r.now = 1000;
    r.SetPosition(0);
    EXPECT_EQ(r.GetChanged(), 0);
    EXPECT_TRUE(log.calls.empty()); // the construction bit alone passes nothing
    // Still at 1000, when a report has just passed, so the total waits until the clock reads 2000.
    r.SetTotal(7);
    r.now = 2000;
    r.Advance(0);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"total 7"}));
    r.now = 3000;
    r.Advance(0);
    EXPECT_EQ(log.calls.size(), 1u);
}

TEST(ProgressReport, WithoutADisplayNothingHappens) {
    ClientProgressReport r(nullptr);
    r.SetPosition(3, ProgressReport::Finished);
    // The position is kept even though there is nobody to pass it to.
    EXPECT_EQ(r.GetPosition(), 3);
}

} // namespace

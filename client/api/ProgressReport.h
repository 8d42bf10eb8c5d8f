// Progress of long operations: ClientProgress is what a ClientUser hands out
// to show progress; ProgressReport collects description, units, total and
// position and passes the changes on at most every 500 ms unless the caller
// forces a report; ClientProgressReport passes them to a ClientProgress.
// ProgressHandle keeps a ClientProgress alive between "client-Progress"
// messages under the server's handle name.
#pragma once

#include "support/files/HandleTable.h"
#include "support/sys/Stopwatch.h"
#include "support/text/StrBuf.h"

#include <memory>

class ClientProgress {
public:
    // Units of ClientProgress::Description.
    enum Units {
        UnitsUnspecified = 0,
        UnitsPercent = 1,
        UnitsFiles = 2,
        UnitsKBytes = 3,
        UnitsMBytes = 4
    };

    virtual ~ClientProgress();
    virtual void Description(const StrPtr& description, int units) = 0;
    virtual void Total(int total) = 0;
    virtual void Position(int position) = 0;
    // The end of the operation: from a ProgressReport 0 finished, 1 failed;
    // from "client-Progress" 1 done, 2 when the server's "done" is not 0.
    virtual void Done(int failed) = 0;
};

class ProgressReport {
public:
    // Modes of SetPosition, Advance and MaybeReport.
    enum Mode { Ordinary = 0, Finished = 1, Failed = 2 };
    // Change bits.
    enum {
        ChangedDescription = 1,
        ChangedUnits = 2,
        ChangedTotal = 4,
        ChangedPosition = 8,
        ChangedNew = 16
    };
    // Ordinary reports are at least this far apart.
    static constexpr int IntervalMs = 500;

    ProgressReport();
    virtual ~ProgressReport();
    ProgressReport(const ProgressReport&) = delete;
    ProgressReport& operator=(const ProgressReport&) = delete;

    virtual void SetDescription(const StrPtr& text);
    virtual void SetUnits(int units);
    virtual void SetTotal(int total);
    virtual void SetPosition(int position, int mode = Ordinary);
    virtual void Advance(int step, int mode = Ordinary);
    virtual void MaybeReport(int mode);
    virtual void Report(int mode);

    int GetChanged() const { return changed; }
    const StrBuf& GetDescription() const { return description; }
    int GetUnits() const { return units; }
    int GetTotal() const { return total; }
    int GetPosition() const { return position; }
    // The stopwatch, so tests can drive time.
    Stopwatch& GetStopwatch() { return stopwatch; }

protected:
    int changed = ChangedNew;
    StrBuf description;
    int units = 0;
    int total = -1;
    int position = 0;
    int finalPending = 0;
    Stopwatch stopwatch;
};

class ClientProgressReport : public ProgressReport {
public:
    // progress is borrowed; the caller deletes it after the last report.
    explicit ClientProgressReport(ClientProgress* progress) : progress(progress) {}
    void Report(int mode) override;

private:
    ClientProgress* progress;
};

// A ClientProgress kept in the handle table between "client-Progress" calls.
class ProgressHandle : public LastChance {
public:
    explicit ProgressHandle(std::unique_ptr<ClientProgress> p) : progress(std::move(p)) {}
    ~ProgressHandle() override;
    ClientProgress* Get() { return progress.get(); }

private:
    std::unique_ptr<ClientProgress> progress;
};

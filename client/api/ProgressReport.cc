// Progress reports: changes collected and passed on at most every 500 ms
// unless the caller forces a report.
#include "client/api/ProgressReport.h"

// Setters store a value and mark its bit in changed; SetPosition and Advance then go through
// MaybeReport, which drops Ordinary calls that come too early. The bits of a dropped call stay
// set, so the next report carries the newest values. ClientProgressReport::Report passes on what
// is marked and clears the bits.
ProgressReport::ProgressReport() {
    stopwatch.Start();
}

ProgressReport::~ProgressReport() = default;

void ProgressReport::SetDescription(const StrPtr& text) {
    description.Assign(text);
    changed |= ChangedDescription;
}

void ProgressReport::SetUnits(int u) {
    units = u;
    changed |= ChangedUnits;
}

void ProgressReport::SetTotal(int t) {
    total = t;
    changed |= ChangedTotal;
}

void ProgressReport::SetPosition(int p, int mode) {
    if (p != position) {
        position = p;
        changed |= ChangedPosition;
    }
    MaybeReport(mode);
}

void ProgressReport::Advance(int step, int mode) {
    if (step) {
        position += step;
        changed |= ChangedPosition;
    }
    MaybeReport(mode);
}

void ProgressReport::MaybeReport(int mode) {
    if (mode == Ordinary) {
        // At 499 ms the call is dropped, at 500 ms it passes and a new interval starts; Finished
        // and Failed skip this test.
        if (stopwatch.ElapsedMs() < IntervalMs)
            return;
        stopwatch.Restart();
    }
    Report(mode);
}

void ProgressReport::Report(int) {}

void ClientProgressReport::Report(int mode) {
    if (!progress)
        return;
    if (changed & (ChangedDescription | ChangedUnits))
        progress->Description(description, units);
    if (changed & ChangedTotal)
        progress->Total(total);
    if (changed & ChangedPosition)
        progress->Position(position);
    changed = 0;
    if (mode == Finished || mode == Failed) {
        progress->Done(mode == Failed ? 1 : 0);
        finalPending = 0;
    }
}

ProgressHandle::~ProgressHandle() = default;

#pragma once
// A view: an ordered list of mapping lines, a later line taking precedence over
// an earlier one. Translates paths from one side to the other and composes two
// views into one. The lines are disambiguated (each made to leave out what later
// lines take over) before the first translation or join after a change.

#include <memory>

#include "support/error/Error.h"
#include "support/map/MapRuleTable.h"
#include "support/text/StrBuf.h"

// A view line's left side read for its kind. A line carries one kind, so one
// leading mark is read: '-' an unmap line (ViewMap::Insert type 1), '+' a '+'
// line (type 2), anything else a map line (0); "-+x" is an unmap line of "+x".
struct ViewLineMark {
    int type = 0;
    // The left side past its mark.
    StrPtr side;
};
ViewLineMark ReadViewLineMark(const StrPtr& left);

class ViewMap {
public:
    ViewMap();
    ~ViewMap();
    ViewMap(const ViewMap&) = delete;
    ViewMap& operator=(const ViewMap&) = delete;

    // Appends a line: type 1 an unmap line, 2 a '+' line, 3 an '&' line,
    // anything else a map line. Callers read a view line's leading mark with
    // ReadViewLineMark. Fails when a pattern has too many wildcards.
    void Insert(const StrPtr& left, const StrPtr& right, int type, Error* e);

    // Translates right to left when dir is 1, left to right otherwise. False,
    // out untouched, when no line maps the path; also false, with e set, when
    // the view cannot be disambiguated within its limits.
    [[nodiscard]] bool Translate(const StrPtr& from, StrBuf* out, int dir, Error* e);
    // As Translate, comparing under the given case mode (StrPtr::caseMode
    // values) on the calling thread alone.
    [[nodiscard]] bool Translate(const StrPtr& from, StrBuf* out, int dir, int caseMode, Error* e);

    // Joins this view's right half (dir 0) or left half (1) with the other's
    // left half (otherDir 0) or right half (1); Join(0, other, 0) composes the
    // two views. Null with e set when the join outgrows its limits.
    std::unique_ptr<ViewMap> Join(int dir, ViewMap& other, int otherDir, Error* e);

    // The steps and the budget of this view's last disambiguation, and of the
    // last join made through Join, whether it succeeded or not.
    const MapWork& CleanWork() const { return table_->LastWork(); }
    const MapWork& JoinWork() const { return joinWork_; }

    int Count() const { return table_->Count(); }
    MapRuleTable* Table() { return table_.get(); }

private:
    void Clean(Error* e);

    std::unique_ptr<MapRuleTable> table_;
    bool dirty_ = false;
    // Why the lines could not be disambiguated, kept until the next Insert,
    // so that a view over its limits fails at once instead of working to its
    // limits again on every translation.
    Error cleanFailure_;
    MapWork joinWork_;
};

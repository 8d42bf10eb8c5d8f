#pragma once
// One half of a view line: a path text in which "*" and "%%" with a digit stand
// for any run within one path component and "..." for any run at all. Holds the
// parsed elements, the sort order used by the view tables' search trees, matching
// with backtracking, expansion of bound text into another pattern, coverage, and
// the join of two patterns into every pattern that both describe.

#include <cstdint>
#include <vector>

#include "support/error/Error.h"
#include "support/text/StrBuf.h"

// The stretch [start, end) of a source text that one wildcard took.
struct MapBinding {
    int start = 0;
    int end = 0;
};

// Bindings are indexed by wildcard number: "%%n" is n, the k-th "*" is 10 + k and
// the k-th "..." is 20 + k (k from 0).
static constexpr int kMapBindings = 30;

class Joiner;

class MapPattern {
public:
    enum Class { End = 0, Char = 1, Slash = 2, Percent = 3, Star = 4, Dots = 5 };

    struct Elem {
        unsigned char ch;
        unsigned char wild; // wildcard number, for the three wildcard classes
        int cls;
    };

    // At most 10 "*", 10 "..." and 20 wildcards in all: the bindings and the
    // backtrack stacks hold no more.
    static constexpr int kMaxStars = 10;
    static constexpr int kMaxDots = 10;
    static constexpr int kMaxWild = 20;

    MapPattern();

    // Parses the text; a pattern with more wildcards than the limits above is
    // refused and left empty.
    void Set(const StrPtr& text, Error* e);

    const StrBuf& Text() const { return text_; }
    const Elem* Elems() const { return elems_.data(); }
    int FixedLen() const { return fixed_; }
    int TailStart() const { return tail_; }
    int EndIndex() const { return end_; }
    bool HasWild() const { return wild_; }
    int WildCount() const { return wildCount_; }

    int Compare(const MapPattern& other) const;
    int CommonFixed(const MapPattern& other) const;
    int CompareHead(const MapPattern& other) const;
    int TailDiffers(const MapPattern& other) const;
    int MatchHead(const StrPtr& path, int* pos) const;
    bool Match(const StrPtr& path, MapBinding* bindings) const;
    void Expand(const StrPtr& source, StrBuf* out, const MapBinding* bindings) const;
    // True when every path the other pattern matches, this one matches. With a
    // joiner, each step is charged to its budget; once the budget is spent the
    // answer is false.
    bool Covers(const MapPattern& other, Joiner* budget = nullptr) const;

    // Calls joiner->Emit once for each way in which the two patterns describe
    // common paths; stops when Emit fails or the joiner's limits are reached.
    static void Join(const MapPattern& p1, const MapPattern& p2, Joiner* joiner, Error* e);

private:
    StrBuf text_;
    std::vector<Elem> elems_;
    int tail_ = 0;
    int end_ = 0;
    int fixed_ = 0;
    bool wild_ = false;
    int wildCount_ = 0;
};

// The callback of a pattern join. It holds the joined text and, for each of the
// two patterns, the stretch of that text that each of its wildcards took.
class Joiner {
public:
    Joiner();
    virtual ~Joiner();

    // Called once per way of joining; the joined text is text, the bindings of
    // the first pattern bind1 and those of the second bind2.
    virtual void Emit(Error* e) = 0;

    // Work budget, in steps (a step of a pattern join or of a coverage search,
    // a few nanoseconds each), shared by every pattern join made through this
    // joiner: a base amount and some more for each line of the tables worked
    // on. A view from a depot server is hostile text; so any view of a few
    // hundred bytes ends within milliseconds, while a view of thousands of
    // plain lines needs a small part of its budget.
    static constexpr long kBaseSteps = 1L << 19;
    static constexpr long kStepsPerLine = 1L << 10;
    static long BudgetForLines(long lines) { return kBaseSteps + kStepsPerLine * lines; }

    StrBuf text;
    MapBinding bind1[kMapBindings];
    MapBinding bind2[kMapBindings];
    // Set when a join needed more new wildcards than map.maxwild allows, or
    // more steps than the budget.
    bool tooManyWild = false;
    long steps = 0;
    long budget = kBaseSteps;
};

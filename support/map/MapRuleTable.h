#pragma once
// The table of lines under a view: each line pairs a left and a right pattern
// and has a kind and a slot (its place in insertion order; a higher slot takes
// precedence). Translates a path from one half to the other through the best
// matching line, found in a per-direction search tree over the lines sorted by
// fixed prefix; rewrites the lines so that each leaves out what later lines take
// over (disambiguation); and joins two tables into one.

#include <memory>
#include <vector>

#include "support/error/Error.h"
#include "support/map/MapPattern.h"
#include "support/text/StrBuf.h"

enum MapKind {
    MapMap = 0,
    MapUnmap = 1,  // '-': a translation that ends here fails
    MapPlus = 2,   // '+': maps without hiding earlier lines
    MapDollar = 3, // '$': like '+' for hiding and duplicates
    MapAt = 4,     // '@': hides earlier lines like a map line
    MapAmp = 5,    // '&': kept apart in translation and disambiguation
};

// The work of a disambiguation or a join: the steps it took and the budget it
// had (a join that would need more fails as having too many wildcards).
struct MapWork {
    long steps = 0;
    long budget = 0;
};

class MapRule {
public:
    // One half of a line with its place in that half's search tree.
    struct Half {
        MapPattern pattern;
        MapRule* lower = nullptr;
        MapRule* middle = nullptr;
        MapRule* higher = nullptr;
        int maxSlot = -1;    // highest slot in the subtree below this node
        int shared = 0;      // fixed prefix shared with the parent node
        bool hasAmp = false; // an '&' line lies in the subtree
        int maxNonAmp = -1;  // highest slot of a line that is not '&' there
    };

    int kind = MapMap;
    int slot = 0;
    Half half[2];

    char KindChar() const;
};

class MapRuleTable {
public:
    MapRuleTable();
    ~MapRuleTable();
    MapRuleTable(const MapRuleTable&) = delete;
    MapRuleTable& operator=(const MapRuleTable&) = delete;

    int Count() const { return static_cast<int>(rules_.size()); }
    // Lines by slot, 0 the oldest.
    const MapRule* Get(int slot) const { return rules_[slot].get(); }

    bool HasMaps() const { return hasMaps_; }
    bool HasAmp() const { return hasAmp_; }
    const MessageId* EmptyReason() const { return emptyReason_; }
    bool JoinError() const { return joinError_; }

    // Adds a line with the next slot; fails when a pattern is refused.
    void Insert(const StrPtr& left, const StrPtr& right, int kind, Error* e);
    // As Insert, unless one of the 8 newest lines already covers the line.
    // With a joiner, the coverage tests are charged to its step budget; when
    // they exhaust it the line is left out and the joiner's tooManyWild set.
    void InsertNoDups(const StrPtr& left, const StrPtr& right, int kind, Error* e,
                      Joiner* budget = nullptr);
    // Appends every line of other (its halves swapped when swapHalves), keeping
    // their order of precedence above the lines already held.
    void InsertTable(const MapRuleTable& other, bool swapHalves);
    void Clear();
    // Reverses the order of precedence.
    void Reverse();

    // The line that translates the path from half dir (0 left, 1 right) to the
    // other half, with the translation in out; null, out untouched, when no line
    // matches or the line found is an unmap line.
    const MapRule* Translate(int dir, const StrPtr& from, StrBuf* out);

    // Makes each line leave out what later lines take over. On failure the
    // table is left as it was. Its work is kept in LastWork either way.
    void Disambiguate(Error* e);
    const MapWork& LastWork() const { return work_; }

    // Joins half dirA of table a with half dirB of table b: each line of the
    // result pairs a's other half with b's other half. On failure (a join that
    // outgrows its limits) returns null with e set. The join's work goes to
    // *work when given.
    static std::unique_ptr<MapRuleTable> Join(const MapRuleTable& a, int dirA,
                                              const MapRuleTable& b, int dirB,
                                              const MessageId* emptyReason, MapWork* work,
                                              Error* e);

    // True when the path matches the pattern text.
    static bool Match(const StrPtr& pattern, const StrPtr& path);

    void Dump(const char* title, bool inOrder = false) const;

private:
    struct Sorted {
        std::vector<MapRule*> lines;
        MapRule* root = nullptr;
        int depth = 0;
        bool built = false;
    };

    void Add(const MapPattern& left, const MapPattern& right, int kind);
    void DropTrees();
    void MakeTree(int dir);
    MapRule* Search(int dir, const StrPtr& path) const;
    bool IsDuplicate(const MapPattern& left, const MapPattern& right, int kind,
                     Joiner* budget) const;

    friend class MapJoiner2;
    friend class MapDisambiguate;

    std::vector<std::unique_ptr<MapRule>> rules_; // by slot
    Sorted sorted_[2];
    const MessageId* emptyReason_ = nullptr;
    bool joinError_ = false;
    bool hasMaps_ = false;
    bool hasPlus_ = false;
    bool hasDollar_ = false;
    bool hasAmp_ = false;
    MapWork work_;
};

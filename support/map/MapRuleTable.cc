// View tables: lines, the per-direction search trees, translation,
// disambiguation and joins.
//
// The search tree of a direction is built over the lines sorted by that half's
// fixed prefix. A node's middle subtree holds exactly the lines whose fixed
// prefix extends the node's own; its lower and higher subtrees hold lines whose
// prefix differs from the node's within the node's prefix. So a path that agrees
// with a node's prefix can only match the node or its middle subtree, and one
// that does not can only match on the side it sorts to: a search descends one
// path, and stops once nothing below can beat the best line found.

#include "support/map/MapRuleTable.h"

#include <algorithm>
#include <cstdint>

#include "support/text/DebugLog.h"
#include "support/map/MsgMap.h"

namespace {

// Duplicate checks look at this many of the newest lines.
constexpr int kDupWindow = 8;

bool IsPlusKind(int kind) {
    return kind == MapPlus || kind == MapDollar;
}

// True when a's fixed prefix is a prefix of b's under the sort order.
bool PrefixOf(const MapPattern& a, const MapPattern& b) {
    return a.FixedLen() <= b.FixedLen() && a.CommonFixed(b) == a.FixedLen();
}

// Kind of a joined line by the kinds of the two lines joined.
const int kJoinKind[6][6] = {
    {MapMap, MapUnmap, MapPlus, MapDollar, MapAt, MapAmp},
    {MapUnmap, MapUnmap, MapUnmap, MapUnmap, MapUnmap, MapUnmap},
    {MapPlus, MapUnmap, MapPlus, MapDollar, MapAt, MapAmp},
    {MapDollar, MapUnmap, MapDollar, MapDollar, MapDollar, MapAmp},
    {MapAt, MapUnmap, MapAt, MapDollar, MapAt, MapAmp},
    {MapAmp, MapUnmap, MapAmp, MapAmp, MapAt, MapAmp},
};

} // namespace

char MapRule::KindChar() const {
    static const char chars[] = " -+$@&";
    return kind >= 0 && kind < 6 ? chars[kind] : '?';
}

// Inserts, as unmap lines of the target, line n restricted to what a newer line
// takes over. Line n is the second pattern of each join.
class MapDisambiguate : public Joiner {
public:
    explicit MapDisambiguate(MapRuleTable* target) : target_(target) {}
    void Emit(Error* e) override {
        n->half[0].pattern.Expand(text, &left_, bind2);
        n->half[1].pattern.Expand(text, &right_, bind2);
        target_->InsertNoDups(left_, right_, MapUnmap, e, this);
    }
    const MapRule* n = nullptr;

private:
    MapRuleTable* target_;
    StrBuf left_, right_;
};

// Inserts the composition of line a (first pattern) and line b (second).
class MapJoiner2 : public Joiner {
public:
    MapJoiner2(MapRuleTable* target, int dirA, int dirB)
        : target_(target), dirA_(dirA), dirB_(dirB) {}
    void Emit(Error* e) override {
        a->half[1 - dirA_].pattern.Expand(text, &left_, bind1);
        b->half[1 - dirB_].pattern.Expand(text, &right_, bind2);
        target_->InsertNoDups(left_, right_, kJoinKind[a->kind][b->kind], e, this);
    }
    const MapRule* a = nullptr;
    const MapRule* b = nullptr;

private:
    MapRuleTable* target_;
    int dirA_, dirB_;
    StrBuf left_, right_;
};

MapRuleTable::MapRuleTable() = default;
MapRuleTable::~MapRuleTable() = default;

void MapRuleTable::Add(const MapPattern& left, const MapPattern& right, int kind) {
    auto rule = std::make_unique<MapRule>();
    rule->kind = kind;
    rule->slot = Count();
    rule->half[0].pattern = left;
    rule->half[1].pattern = right;
    rules_.push_back(std::move(rule));
    hasMaps_ = hasMaps_ || kind != MapUnmap;
    hasPlus_ = hasPlus_ || IsPlusKind(kind);
    hasDollar_ = hasDollar_ || kind == MapDollar;
    hasAmp_ = hasAmp_ || kind == MapAmp;
    DropTrees();
}

void MapRuleTable::Insert(const StrPtr& left, const StrPtr& right, int kind, Error* e) {
    MapPattern l, r;
    l.Set(left, e);
    if (e->Test())
        return;
    r.Set(right, e);
    if (e->Test())
        return;
    Add(l, r, kind);
}

bool MapRuleTable::IsDuplicate(const MapPattern& left, const MapPattern& right, int kind,
                               Joiner* budget) const {
    int stop = Count() > kDupWindow ? Count() - kDupWindow : 0;
    for (int i = Count() - 1; i >= stop; i--) {
        const MapRule& r = *rules_[i];
        if (IsPlusKind(kind) || IsPlusKind(r.kind)) {
            if (r.half[0].pattern.Text() == left.Text() && r.half[1].pattern.Text() == right.Text())
                return true;
        } else if (r.half[0].pattern.Covers(left, budget) &&
                   r.half[1].pattern.Covers(right, budget)) {
            return true;
        }
        if (budget && budget->steps > budget->budget) {
            // Coverage is work of the join too: a view must not escape the
            // budget through it.
            budget->tooManyWild = true;
            return true;
        }
    }
    return false;
}

void MapRuleTable::InsertNoDups(const StrPtr& left, const StrPtr& right, int kind, Error* e,
                                Joiner* budget) {
    if (budget) {
        // Making the line (expanding, parsing, copying) takes time in
        // proportion to its text: a join that emits many long lines spends
        // its budget on them.
        budget->steps += static_cast<long>(left.Length()) + right.Length();
        if (budget->steps > budget->budget) {
            budget->tooManyWild = true;
            return;
        }
    }
    MapPattern l, r;
    l.Set(left, e);
    if (e->Test())
        return;
    r.Set(right, e);
    if (e->Test())
        return;
    if (!IsDuplicate(l, r, kind, budget))
        Add(l, r, kind);
}

void MapRuleTable::InsertTable(const MapRuleTable& other, bool swapHalves) {
    for (const auto& rule : other.rules_) {
        if (swapHalves)
            Add(rule->half[1].pattern, rule->half[0].pattern, rule->kind);
        else
            Add(rule->half[0].pattern, rule->half[1].pattern, rule->kind);
    }
}

void MapRuleTable::Clear() {
    rules_.clear();
    DropTrees();
    hasMaps_ = hasPlus_ = hasDollar_ = hasAmp_ = false;
}

void MapRuleTable::Reverse() {
    std::reverse(rules_.begin(), rules_.end());
    for (int i = 0; i < Count(); i++)
        rules_[i]->slot = i;
    DropTrees();
}

void MapRuleTable::DropTrees() {
    for (Sorted& s : sorted_) {
        s.lines.clear();
        s.root = nullptr;
        s.depth = 0;
        s.built = false;
    }
}

void MapRuleTable::MakeTree(int dir) {
    Sorted& s = sorted_[dir];
    s.lines.clear();
    for (const auto& rule : rules_)
        s.lines.push_back(rule.get());
    std::sort(s.lines.begin(), s.lines.end(), [dir](const MapRule* a, const MapRule* b) {
        int c = a->half[dir].pattern.Compare(b->half[dir].pattern);
        return c != 0 ? c < 0 : a->slot > b->slot;
    });

    // Built with an explicit stack: a table of a million equal prefixes is a
    // chain a million nodes deep.
    struct Work {
        int lo, hi;
        MapRule* parent;
        MapRule** link;
        int depth;
    };
    std::vector<Work> work;
    std::vector<MapRule*> made;
    MapRule* root = nullptr;
    work.push_back(Work{0, Count(), nullptr, &root, 1});
    s.depth = 0;
    const std::vector<MapRule*>& v = s.lines;
    while (!work.empty()) {
        Work w = work.back();
        work.pop_back();
        if (w.lo >= w.hi) {
            *w.link = nullptr;
            continue;
        }
        int mid = w.lo + (w.hi - w.lo) / 2;
        const MapPattern& mp = v[mid]->half[dir].pattern;
        int k = w.lo;
        while (!PrefixOf(v[k]->half[dir].pattern, mp))
            k++;
        const MapPattern& kp = v[k]->half[dir].pattern;
        // The lines extending k's prefix run from k to ext.
        int lo = mid, hi = w.hi - 1;
        while (lo < hi) {
            int m = lo + (hi - lo + 1) / 2;
            if (PrefixOf(kp, v[m]->half[dir].pattern))
                lo = m;
            else
                hi = m - 1;
        }
        int ext = lo;
        MapRule* node = v[k];
        MapRule::Half& h = node->half[dir];
        *w.link = node;
        h.shared = w.parent ? kp.CommonFixed(w.parent->half[dir].pattern) : 0;
        s.depth = std::max(s.depth, w.depth);
        made.push_back(node);
        work.push_back(Work{w.lo, k, node, &h.lower, w.depth + 1});
        work.push_back(Work{k + 1, ext + 1, node, &h.middle, w.depth + 1});
        work.push_back(Work{ext + 1, w.hi, node, &h.higher, w.depth + 1});
    }
    // Children were made after their parents.
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        MapRule* node = *it;
        MapRule::Half& h = node->half[dir];
        bool amp = node->kind == MapAmp;
        h.maxSlot = node->slot;
        h.hasAmp = amp;
        h.maxNonAmp = amp ? -1 : node->slot;
        for (MapRule* c : {h.lower, h.middle, h.higher}) {
            if (!c)
                continue;
            const MapRule::Half& ch = c->half[dir];
            h.maxSlot = std::max(h.maxSlot, ch.maxSlot);
            h.hasAmp = h.hasAmp || ch.hasAmp;
            h.maxNonAmp = std::max(h.maxNonAmp, ch.maxNonAmp);
        }
    }
    s.root = root;
    s.built = true;
}

MapRule* MapRuleTable::Search(int dir, const StrPtr& path) const {
    MapBinding b[kMapBindings];
    MapRule* best = nullptr;
    int bestSlot = -1;
    // Tables with '&' lines keep every matching line on the way down.
    const bool keepAll = hasAmp_;
    std::vector<MapRule*> list;
    int known = 0;
    for (MapRule* node = sorted_[dir].root; node;) {
        const MapRule::Half& h = node->half[dir];
        if (!keepAll && bestSlot > h.maxSlot)
            break;
        if (h.shared < known)
            known = h.shared;
        if (known < h.pattern.FixedLen()) {
            int r = h.pattern.MatchHead(path, &known);
            if (r < 0) {
                node = h.lower;
                continue;
            }
            if (r > 0) {
                node = h.higher;
                continue;
            }
        }
        if ((keepAll || node->slot > bestSlot) && h.pattern.Match(path, b)) {
            if (node->slot > bestSlot) {
                best = node;
                bestSlot = node->slot;
            }
            if (keepAll)
                list.push_back(node);
        }
        node = h.middle;
    }
    if (!keepAll || !best)
        return best;
    // The best line answers unless it is '&'; then the next line that is not
    // '&' answers when it is not an unmap line, else the '&' line does.
    std::sort(list.begin(), list.end(),
              [](const MapRule* x, const MapRule* y) { return x->slot > y->slot; });
    for (MapRule* r : list) {
        if (r->kind == MapAmp)
            continue;
        if (r->kind != MapUnmap)
            best = r;
        break;
    }
    return best;
}

const MapRule* MapRuleTable::Translate(int dir, const StrPtr& from, StrBuf* out) {
    dir = dir == 1 ? 1 : 0;
    if (!sorted_[dir].built)
        MakeTree(dir);
    MapRule* r = Search(dir, from);
    if (!r || r->kind == MapUnmap)
        return nullptr;
    MapBinding b[kMapBindings];
    r->half[dir].pattern.Match(from, b);
    StrBuf result;
    r->half[1 - dir].pattern.Expand(from, &result, b);
    if (DebugLog::Level(DT_MAP) >= 5)
        DebugLog::Printf("MapTrans: %.*s (%d) -> %s\n", static_cast<int>(from.Length()),
                         from.Text(), r->slot, result.Text());
    out->Assign(result);
    return r;
}

void MapRuleTable::Disambiguate(Error* e) {
    MapRuleTable target;
    MapDisambiguate j(&target);
    j.budget = Joiner::BudgetForLines(Count());
    // Recorded however the disambiguation ends.
    struct Record {
        const Joiner& j;
        MapWork& work;
        ~Record() { work = MapWork{j.steps, j.budget}; }
    } record{j, work_};
    for (int n = Count() - 1; n >= 0; n--) {
        const MapRule& rn = *rules_[n];
        if (rn.kind != MapUnmap) {
            j.n = &rn;
            for (int m = Count() - 1; m > n; m--) {
                const MapRule& rm = *rules_[m];
                if (IsPlusKind(rm.kind))
                    continue;
                const MapPattern& ml = rm.kind == MapAmp ? rm.half[1].pattern : rm.half[0].pattern;
                MapPattern::Join(ml, rn.half[0].pattern, &j, e);
                if (!e->Test() && !j.tooManyWild)
                    MapPattern::Join(rm.half[1].pattern, rn.half[1].pattern, &j, e);
                if (e->Test())
                    return;
                if (j.tooManyWild) {
                    e->Set(MsgMap::ExcessiveWildcards);
                    return;
                }
            }
        }
        target.Add(rn.half[0].pattern, rn.half[1].pattern, rn.kind);
    }
    target.Reverse();
    Clear();
    InsertTable(target, false);
}

std::unique_ptr<MapRuleTable> MapRuleTable::Join(const MapRuleTable& a, int dirA,
                                                 const MapRuleTable& b, int dirB,
                                                 const MessageId* emptyReason, MapWork* work,
                                                 Error* e) {
    const int debug = DebugLog::Level(DT_MAP);
    if (debug >= 3) {
        a.Dump(dirA ? "rhs" : "lhs");
        b.Dump(dirB ? "rhs" : "lhs");
    }
    auto target = std::make_unique<MapRuleTable>();
    MapJoiner2 j(target.get(), dirA, dirB);
    j.budget = Joiner::BudgetForLines(static_cast<long>(a.Count()) + b.Count());
    struct Record {
        const Joiner& j;
        MapWork* work;
        ~Record() {
            if (work)
                *work = MapWork{j.steps, j.budget};
        }
    } record{j, work};
    int64_t limit =
        static_cast<int64_t>(a.Count()) + b.Count() + TunableTable::Get(TUN_MAP_JOINMAX1);
    limit = std::min<int64_t>(limit, TunableTable::Get(TUN_MAP_JOINMAX2));

    for (int i = a.Count() - 1; i >= 0 && target->Count() < limit; i--) {
        const MapRule& ra = *a.rules_[i];
        const MapPattern& pa = ra.half[dirA].pattern;
        j.a = &ra;
        for (int k = b.Count() - 1; k >= 0 && target->Count() < limit; k--) {
            const MapRule& rb = *b.rules_[k];
            const MapPattern& pb = rb.half[dirB].pattern;
            if (pa.CompareHead(pb) != 0 || pa.TailDiffers(pb))
                continue;
            j.b = &rb;
            MapPattern::Join(pa, pb, &j, e);
            if (e->Test())
                return nullptr;
            if (j.tooManyWild) {
                target->joinError_ = true;
                target->emptyReason_ = &MsgMap::ExcessiveWildcards;
                e->Set(MsgMap::ExcessiveWildcards);
                return nullptr;
            }
        }
    }
    target->Reverse();
    if (target->Count() >= limit) {
        target->emptyReason_ = &MsgMap::ExcessiveWildcards;
        target->Clear();
        e->Set(MsgMap::ExcessiveWildcards);
        return nullptr;
    }
    if (!a.hasMaps_ && a.emptyReason_)
        target->emptyReason_ = a.emptyReason_;
    else if (!b.hasMaps_ && b.emptyReason_)
        target->emptyReason_ = b.emptyReason_;
    else if (!target->hasMaps_ && emptyReason)
        target->emptyReason_ = emptyReason;
    if (debug >= 3)
        target->Dump("map joined");
    return target;
}

bool MapRuleTable::Match(const StrPtr& pattern, const StrPtr& path) {
    Error e;
    MapPattern p;
    p.Set(pattern, &e);
    if (e.Test())
        return false;
    int pos = 0;
    if (p.MatchHead(path, &pos) != 0)
        return false;
    MapBinding b[kMapBindings];
    return p.Match(path, b);
}

void MapRuleTable::Dump(const char* title, bool inOrder) const {
    DebugLog::Printf("map %s: %d items, joinError %d, emptyReason %d\n", title, Count(),
                     joinError_ ? 1 : 0,
                     emptyReason_ ? static_cast<int>(emptyReason_->code & 0x3ff) : 0);
    for (int i = 0; i < Count(); i++) {
        const MapRule& r = *rules_[inOrder ? i : Count() - 1 - i];
        DebugLog::Printf("\t%c %s -> %s\n", r.KindChar(), r.half[0].pattern.Text().Text(),
                         r.half[1].pattern.Text().Text());
    }
}

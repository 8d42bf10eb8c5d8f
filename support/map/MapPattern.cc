// Parsing, ordering, matching, expansion, coverage and joining of mapping
// patterns.
//
// Matching and coverage backtrack: each wildcard first takes as much as it can
// and gives back one character at a time. Since nothing after a wildcard depends
// on what earlier wildcards took, a resume point (wildcard, position) that failed
// once fails again; once a match has taken more than a few hundred steps such
// points are remembered, so that patterns with several "..." stay polynomial
// instead of exponential.

#include "support/map/MapPattern.h"

#include <cstring>
#include <string>
#include <utility>

#include "support/text/DebugLog.h"
#include "support/map/MsgMap.h"

namespace {

// "Equal" in the sense of the mapping rules: the same byte, or bytes that differ
// only in case where the case mode folds them.
inline bool Equal(int a, int b) {
    // The two cases of an ASCII letter differ in just bit 0x20, so other unequal bytes are turned
    // down without a call. The bit alone is not enough, since '@' and '`' differ by it too;
    // EqualChar decides.
    return a == b || (((a ^ b) == 0x20) && StrPtr::EqualChar(a, b));
}

// Relies on the order of Class: the three wildcard classes have the highest values, so a new class
// for fixed text must be numbered below Percent.
inline bool IsWild(int cls) {
    return cls >= MapPattern::Percent;
}

inline bool IsFixed(int cls) {
    return cls == MapPattern::Char || cls == MapPattern::Slash;
}

// Join shortens its text with this when it backtracks. n is the end saved in a frame, and between
// cuts the text is only appended to, so n does not exceed the present length.
void CutTo(StrBuf* b, int n) {
    b->SetLength(n);
    b->EnsureNul();
}

// Failed resume points of one match, switched on after kMemoAfter steps.
class FailMemo {
public:
    static constexpr int kMemoAfter = 256;

    // Callers pass the text length plus one as positions, because a wildcard may end right at the
    // end of the text.
    FailMemo(int wilds, int positions) : wilds_(wilds), positions_(positions) {}

    // The bits are allocated once, when step 256 is reached. Failures before that go unrecorded,
    // which is harmless: a missing mark means a stretch is tried again, not that a match is lost.
    void Step() {
        if (++steps_ == kMemoAfter)
            bits_.assign((static_cast<size_t>(wilds_) * positions_ + 63) / 64, 0);
    }
    bool Failed(int wild, int pos) const {
        if (bits_.empty())
            return false;
        size_t i = static_cast<size_t>(wild) * positions_ + pos;
        return (bits_[i / 64] >> (i % 64)) & 1;
    }
    void MarkFailed(int wild, int pos) {
        if (bits_.empty())
            return;
        size_t i = static_cast<size_t>(wild) * positions_ + pos;
        bits_[i / 64] |= uint64_t(1) << (i % 64);
    }

private:
    int wilds_;
    int positions_;
    long steps_ = 0;
    std::vector<uint64_t> bits_;
};

// One backtrack entry: the element after a wildcard, which wildcard it is, and
// the stretch it currently takes.
struct Track {
    // The wildcard itself is at next - 1, which is how Match finds the binding to change.
    int next;
    // Place of the wildcard in its pattern, counted from 0, which selects its row in the memo. It
    // is not the number that indexes the bindings.
    int ordinal;
    int start;
    int end;
};

// Gives back one character from the newest wildcard that still can, dropping
// the entries that cannot and marking each resume point left as failed; that
// wildcard's entry, or nullptr when none can give back. Each point looked at
// counts in *steps when given: this is most of the work of a long search.
Track* GiveBack(Track* stack, int& depth, FailMemo& memo, long* steps = nullptr) {
    while (depth > 0) {
        if (steps)
            ++*steps;
        Track& t = stack[depth - 1];
        // Whatever follows has failed for this end, so it is marked before shrinking. A wildcard
        // on [3, 5) is retried ending at 4, then at 3, where it takes nothing; after that its
        // entry is dropped and the one before it gives back.
        memo.MarkFailed(t.ordinal, t.end);
        if (--t.end < t.start) {
            depth--;
            continue;
        }
        if (memo.Failed(t.ordinal, t.end))
            continue;
        return &t;
    }
    return nullptr;
}

} // namespace

// Even an empty pattern needs its End element, since Match, Covers and Join read an element before
// they test for the end.
MapPattern::MapPattern() {
    elems_.push_back(Elem{0, 0, End});
}

void MapPattern::Set(const StrPtr& text, Error* e) {
    elems_.clear();
    text_.Clear();
    tail_ = end_ = fixed_ = wildCount_ = 0;
    wild_ = false;

    const char* p = text.Text();
    uint32_t n = text.Length();
    elems_.reserve(n + 1);
    int stars = 0, dots = 0;
    for (uint32_t i = 0; i < n;) {
        unsigned char c = p[i];
        // Without a digit after it, "%%" is two plain characters. "%%12" is wildcard 1 followed by
        // the character '2'. A number used twice shares one binding, which after a match holds the
        // later stretch.
        if (c == '%' && i + 2 < n && p[i + 1] == '%' && p[i + 2] >= '0' && p[i + 2] <= '9') {
            elems_.push_back(Elem{c, static_cast<unsigned char>(p[i + 2] - '0'), Percent});
            i += 3;
        } else if (c == '.' && i + 2 < n && p[i + 1] == '.' && p[i + 2] == '.') {
            elems_.push_back(Elem{c, static_cast<unsigned char>(20 + dots++), Dots});
            i += 3;
        } else if (c == '*') {
            elems_.push_back(Elem{c, static_cast<unsigned char>(10 + stars++), Star});
            i++;
        } else {
            elems_.push_back(Elem{c, 0, c == '/' ? Slash : Char});
            i++;
        }
        if (IsWild(elems_.back().cls))
            wildCount_++;
    }
    // Beyond the limits the numbers would collide: an eleventh "*" gets 20, the number of the
    // first "...". text_ is still empty and the lengths are 0 here, so the refused pattern equals
    // a default one.
    if (stars > kMaxStars || dots > kMaxDots || wildCount_ > kMaxWild) {
        elems_.clear();
        elems_.push_back(Elem{0, 0, End});
        wildCount_ = 0;
        e->Set(MsgMap::TooManyWildcards).AddArg(text);
        return;
    }
    text_.Assign(text);
    elems_.push_back(Elem{0, 0, End});
    end_ = static_cast<int>(elems_.size()) - 1;
    while (fixed_ < end_ && IsFixed(elems_[fixed_].cls))
        fixed_++;
    wild_ = fixed_ < end_;
    // Without a wildcard this walks back to 0, so the whole text counts as tail, and TailDiffers
    // then compares from the end of the full text.
    tail_ = end_;
    while (tail_ > 0 && IsFixed(elems_[tail_ - 1].cls))
        tail_--;
}

// Orders by fixed prefix alone. "//a/..." sorts before "//a/b/..." because the first 4 characters
// agree and 4 is less than 6. MakeTree depends on this: the lines that extend a prefix follow it
// in one run.
int MapPattern::Compare(const MapPattern& other) const {
    int n = fixed_ < other.fixed_ ? fixed_ : other.fixed_;
    for (int i = 0; i < n; i++) {
        int d = StrPtr::CompareChar(elems_[i].ch, other.elems_[i].ch);
        if (d)
            return d;
    }
    // At the first wildcard or end of either side the order is settled: more
    // fixed text sorts higher.
    if (fixed_ == other.fixed_)
        return 0;
    return fixed_ < other.fixed_ ? -1 : 1;
}

// Uses the same character order as Compare. The search tree keeps this count for a node and its
// parent, so that a search need not compare those characters again.
int MapPattern::CommonFixed(const MapPattern& other) const {
    int n = fixed_ < other.fixed_ ? fixed_ : other.fixed_;
    int i = 0;
    while (i < n && StrPtr::CompareChar(elems_[i].ch, other.elems_[i].ch) == 0)
        i++;
    return i;
}

// Zero when the shorter prefix agrees with the start of the longer, so that common paths are
// possible. The sign is that of other against this, the opposite of Compare; the table join tests
// only for zero.
int MapPattern::CompareHead(const MapPattern& other) const {
    int n = fixed_ < other.fixed_ ? fixed_ : other.fixed_;
    for (int i = 0; i < n; i++) {
        int d = StrPtr::CompareChar(other.elems_[i].ch, elems_[i].ch);
        if (d)
            return d;
    }
    return 0;
}

// A cheap test before a join: "*.c" and "*.h" differ in the last character, so no path fits both.
// Only the length of the shorter tail is compared.
int MapPattern::TailDiffers(const MapPattern& other) const {
    int a = end_ - tail_, b = other.end_ - other.tail_;
    int n = a < b ? a : b;
    for (int i = 1; i <= n; i++)
        if (!Equal(elems_[end_ - i].ch, other.elems_[other.end_ - i].ch))
            return 1;
    return 0;
}

// The first *pos characters are taken as agreeing already, so the caller must pass a count that
// holds for this pattern; Search carries it from node to node. On return *pos is the count that
// agrees. A path that ends inside the prefix sorts below it.
int MapPattern::MatchHead(const StrPtr& path, int* pos) const {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(path.Text());
    int len = static_cast<int>(path.Length());
    for (int i = *pos; i < fixed_; i++) {
        if (i >= len) {
            *pos = i;
            return -1;
        }
        int d = StrPtr::CompareChar(s[i], elems_[i].ch);
        if (d) {
            *pos = i;
            return d;
        }
    }
    *pos = fixed_;
    return 0;
}

// Refuses by length, tail and prefix first, and backtracks only for paths that pass. b needs room
// for kMapBindings entries; it is reset on every call and can hold leftovers of a failed try when
// the result is false.
bool MapPattern::Match(const StrPtr& path, MapBinding* b) const {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(path.Text());
    const int len = static_cast<int>(path.Length());
    for (int i = 0; i < kMapBindings; i++)
        b[i] = MapBinding();
    if (len < fixed_)
        return false;
    if (wild_) {
        int tailLen = end_ - tail_;
        // Keeps prefix and tail from overlapping: "a*a" needs two characters, so the path "a" is
        // refused. It also keeps the tail loop inside the path.
        if (len < fixed_ + tailLen)
            return false;
        for (int i = 1; i <= tailLen; i++)
            if (!Equal(s[len - i], elems_[end_ - i].ch))
                return false;
    }
    // The prefix is compared here too (the search compared it under the sort
    // order, which in case mode 2 folds where matching does not).
    for (int i = 0; i < fixed_; i++)
        if (!Equal(s[i], elems_[i].ch))
            return false;
    if (!wild_)
        return len == fixed_;

    const bool trace = DebugLog::Level(DT_MAP) >= 6;
    Track stack[kMaxWild];
    int depth = 0;
    FailMemo memo(wildCount_, len + 1);
    int pi = fixed_, pos = fixed_;
    for (;;) {
        memo.Step();
        const Elem& el = elems_[pi];
        if (trace)
            DebugLog::Printf("matching %c vs %.*s\n", el.cls == End ? '$' : el.ch, len - pos,
                             reinterpret_cast<const char*>(s) + pos);
        if (el.cls == End) {
            if (pos == len)
                return true;
        } else if (!IsWild(el.cls)) {
            if (pos < len && Equal(s[pos], el.ch)) {
                pi++;
                pos++;
                continue;
            }
        } else {
            // The longest stretch is tried first. For "a*b" against "axbyb" the star takes [1, 5),
            // finds no 'b' after it, gives back to [1, 4) and matches there, not at the earlier
            // 'b'.
            int end = len;
            if (el.cls != Dots) {
                const void* slash = memchr(s + pos, '/', len - pos);
                if (slash)
                    end = static_cast<int>(static_cast<const unsigned char*>(slash) - s);
            }
            // The stack has one entry per wildcard passed, in pattern order, so depth doubles as
            // the ordinal and stays within the kMaxWild that Set allows.
            stack[depth] = Track{pi + 1, depth, pos, end};
            b[el.wild] = MapBinding{pos, end};
            pi++;
            pos = end;
            // depth is raised whatever the test says, so when this stretch is known to fail,
            // GiveBack below shrinks this same wildcard.
            if (!memo.Failed(depth++, pos))
                continue;
        }
        const Track* t = GiveBack(stack, depth, memo);
        if (!t)
            return false;
        // Only the shrunk wildcard is rebound; later ones are written again when the match passes
        // them anew.
        b[elems_[t->next - 1].wild] = MapBinding{t->start, t->end};
        pi = t->next;
        pos = t->end;
    }
}

// In a join the source is the joined text, whose stretches may hold "..." or "%%1", so the result
// is again a pattern to parse. out is emptied first, so source must not be out's own text.
void MapPattern::Expand(const StrPtr& source, StrBuf* out, const MapBinding* b) const {
    const bool trace = DebugLog::Level(DT_MAP) >= 6;
    if (trace)
        DebugLog::Printf("Expand %s\n", text_.Text());
    out->Clear();
    const int len = static_cast<int>(source.Length());
    int i = 0;
    while (i < end_) {
        if (!IsWild(elems_[i].cls)) {
            int j = i;
            while (j < end_ && !IsWild(elems_[j].cls))
                j++;
            for (int k = i; k < j; k++) {
                char c = static_cast<char>(elems_[k].ch);
                out->AppendBytes(&c, 1);
            }
            i = j;
            continue;
        }
        const MapBinding& w = b[elems_[i].wild];
        // Stretches are cut to the source: with 6 characters, a binding of [4, 9) yields the last
        // two, and an unset binding yields nothing.
        int st = w.start < 0 ? 0 : w.start;
        int en = w.end > len ? len : w.end;
        if (trace)
            DebugLog::Printf("... %d %p to '%.*s'\n", elems_[i].wild, static_cast<const void*>(&w),
                             en > st ? en - st : 0, source.Text() + st);
        if (en > st)
            out->AppendBytes(source.Text() + st, static_cast<uint32_t>(en - st));
        i++;
    }
    if (trace)
        DebugLog::Printf("Expanded to %s\n", out->Text());
}

bool MapPattern::Covers(const MapPattern& other, Joiner* budget) const {
    long* steps = budget ? &budget->steps : nullptr;
    const Elem* o = other.elems_.data();
    const int oend = other.end_;
    Track stack[kMaxWild];
    int depth = 0;
    FailMemo memo(wildCount_, oend + 1);
    int pi = 0, pos = 0;
    for (;;) {
        memo.Step();
        // False here means undecided, so a caller that passes a joiner has to compare steps with
        // budget afterwards, as IsDuplicate does.
        if (budget && ++budget->steps > budget->budget)
            return false;
        const Elem& el = elems_[pi];
        if (el.cls == End) {
            if (pos == oend)
                return true;
        } else if (!IsWild(el.cls)) {
            // The class must agree too: the element of a "..." also carries '.' as its character
            // and must not pass for a plain dot. At the end of other, End equals no fixed class,
            // so the position never moves beyond it.
            if (o[pos].cls == el.cls && o[pos].ch == el.ch) {
                pi++;
                pos++;
                continue;
            }
        } else {
            int end = pos;
            if (el.cls == Dots) {
                end = oend;
            } else {
                // A one-component wildcard may take characters and its own kind, but not '/' nor
                // "...", which can stand for a '/'.
                while (end < oend && o[end].cls != Slash && o[end].cls != Dots)
                    end++;
            }
            stack[depth] = Track{pi + 1, depth, pos, end};
            pi++;
            pos = end;
            if (!memo.Failed(depth++, pos))
                continue;
        }
        const Track* t = GiveBack(stack, depth, memo, steps);
        if (!t)
            return false;
        pi = t->next;
        pos = t->end;
    }
}

Joiner::Joiner() = default;
Joiner::~Joiner() = default;

namespace {

// WILD starts a wildcard on an empty stretch, NEXT lets it take one more element of the other
// pattern, and STAR is two wildcards meeting. State 0 looks at both positions afresh; states 1 and
// 2 continue a wildcard of the first or second pattern. The order must stay that of kActionNames.
enum Action {
    OK,
    MISS,
    MATCH,
    LHS_WILD,
    RHS_WILD,
    LHS_NEXT,
    RHS_NEXT,
    BOTH_STAR,
    LHS_STAR,
    RHS_STAR
};

const char* const kActionNames[] = {"OK",       "MISS",     "MATCH",     "LHS-WILD", "RHS-WILD",
                                    "LHS-NEXT", "RHS-NEXT", "BOTH-STAR", "LHS-STAR", "RHS-STAR"};

// [state][class of pattern 1][class of pattern 2]
const Action kActions[3][6][6] = {
    {
        {OK, MISS, MISS, RHS_WILD, RHS_WILD, RHS_WILD},
        {MISS, MATCH, MISS, RHS_WILD, RHS_WILD, RHS_WILD},
        {MISS, MISS, MATCH, RHS_WILD, RHS_WILD, RHS_WILD},
        {LHS_WILD, LHS_WILD, LHS_WILD, BOTH_STAR, BOTH_STAR, BOTH_STAR},
        {LHS_WILD, LHS_WILD, LHS_WILD, BOTH_STAR, BOTH_STAR, BOTH_STAR},
        {LHS_WILD, LHS_WILD, LHS_WILD, BOTH_STAR, BOTH_STAR, BOTH_STAR},
    },
    {
        {OK, MISS, MISS, MISS, MISS, MISS},
        {MISS, MATCH, MISS, RHS_NEXT, RHS_NEXT, RHS_NEXT},
        {MISS, MISS, MATCH, MISS, MISS, RHS_NEXT},
        {MISS, LHS_NEXT, MISS, LHS_STAR, LHS_STAR, LHS_STAR},
        {MISS, LHS_NEXT, MISS, LHS_STAR, LHS_STAR, LHS_STAR},
        {MISS, LHS_NEXT, LHS_NEXT, LHS_STAR, LHS_STAR, LHS_STAR},
    },
    {
        {OK, MISS, MISS, MISS, MISS, MISS},
        {MISS, MATCH, MISS, RHS_NEXT, RHS_NEXT, RHS_NEXT},
        {MISS, MISS, MATCH, MISS, MISS, RHS_NEXT},
        {MISS, LHS_NEXT, MISS, RHS_STAR, RHS_STAR, RHS_STAR},
        {MISS, LHS_NEXT, MISS, RHS_STAR, RHS_STAR, RHS_STAR},
        {MISS, LHS_NEXT, LHS_NEXT, RHS_STAR, RHS_STAR, RHS_STAR},
    },
};

// One point to come back to: both positions, the state, the wildcard counter,
// and the binding the frame extends with its value when the frame was saved.
struct Frame {
    int p1;
    int p2;
    int side; // 0: a binding of pattern 1, 1: of pattern 2
    int wild;
    MapBinding bind;
    int state;
    // Put back on return, so that the digits of wildcards cut from the text are used again.
    int counter;
};

// Room for a frame per wildcard of both patterns, 2 * 20, and two more. Join checks the bound
// before it adds frames.
constexpr int kFrames = 2 * MapPattern::kMaxWild + 2;

// The loop includes the End element, so that a position at the end of the pattern is marked too.
void TracePattern(StrBuf* out, const MapPattern& p, int at, char mark) {
    const MapPattern::Elem* el = p.Elems();
    for (int i = 0; i <= p.EndIndex(); i++) {
        if (i == at)
            out->AppendBytes(&mark, 1);
        if (el[i].cls == MapPattern::End)
            break;
        if (el[i].cls == MapPattern::Dots)
            out->AppendCStr("...");
        else if (el[i].cls == MapPattern::Percent) {
            char w[3] = {'%', '%', static_cast<char>('0' + el[i].wild)};
            out->AppendBytes(w, 3);
        } else {
            char c = static_cast<char>(el[i].ch);
            out->AppendBytes(&c, 1);
        }
    }
}

} // namespace

// Walks both patterns depth first, with frames to return to. The text gathers only what wildcards
// take; Expand supplies each pattern's own fixed text. For "//a/..." and "//a/b/..." the first
// wildcard takes "b/" one character at a time, then the two meet: the text is "b/...", bound as
// [0, 5) in the first pattern and [2, 5) in the second.
void MapPattern::Join(const MapPattern& p1, const MapPattern& p2, Joiner* j, Error* e) {
    const int debug = DebugLog::Level(DT_MAP);
    // A new wildcard is written as "%%" and one digit, so no more than nine can
    // be told apart whatever map.maxwild says.
    int maxWild = TunableTable::Get(TUN_MAP_MAXWILD);
    if (maxWild > 9)
        maxWild = 9;

    j->text.Clear();
    for (int i = 0; i < kMapBindings; i++)
        j->bind1[i] = j->bind2[i] = MapBinding();
    if (debug >= 4)
        DebugLog::Printf("--- '%s','%s' ----\n", p1.text_.Text(), p2.text_.Text());

    const Elem* e1 = p1.elems_.data();
    const Elem* e2 = p2.elems_.data();
    int common = p1.fixed_ < p2.fixed_ ? p1.fixed_ : p2.fixed_;
    // Checked with Equal because the table join compared the prefixes under the sort order, which
    // can fold case where matching does not.
    for (int i = common - 1; i >= 0; i--)
        if (!Equal(e1[i].ch, e2[i].ch))
            return;

    Frame frames[kFrames];
    int depth = 0;
    int a = common, b = common, state = 0, counter = 0;
    MapBinding* tables[2] = {j->bind1, j->bind2};

    auto push = [&](const Frame& f) -> bool {
        if (depth == kFrames)
            return false;
        frames[depth++] = f;
        return true;
    };
    auto appendWild = [&](bool dots) {
        if (dots) {
            j->text.AppendCStr("...");
        } else {
            // Digits start at 1. A tenth would be written as 0, but the count check at OK stops
            // the join before such a text is emitted.
            char w[3] = {'%', '%', static_cast<char>('0' + (++counter % 10))};
            j->text.AppendBytes(w, 3);
        }
    };

    for (;;) {
        // steps is not reset between joins, so all joins made through one joiner draw on the same
        // budget. A spent budget sets the same flag as too many wildcards.
        if (++j->steps > j->budget) {
            j->tooManyWild = true;
            return;
        }
        Action act = kActions[state][e1[a].cls][e2[b].cls];
        // The action table knows classes alone, so two plain characters still have to be compared.
        if (act == MATCH && !Equal(e1[a].ch, e2[b].ch))
            act = MISS;
        if (debug >= 4) {
            StrBuf line;
            line.AppendCStr("(");
            TracePattern(&line, p1, a, state == 1 ? '=' : '-');
            line.AppendCStr(") (");
            TracePattern(&line, p2, b, state == 2 ? '=' : '-');
            DebugLog::Printf("%s) %d-> %s\n", line.Text(), depth, kActionNames[act]);
            for (int i = 0; i < depth; i++) {
                const MapBinding& w = frames[i].bind;
                DebugLog::Printf("\t\t\t\t%p %*s\"%.*s\"\n", static_cast<const void*>(&frames[i]),
                                 w.start, "", w.end > w.start ? w.end - w.start : 0,
                                 j->text.Text() + w.start);
            }
            DebugLog::Printf("\t\t\t\t%p  %s\n", static_cast<const void*>(j),
                             std::string(j->text.Length(), '*').c_str());
        }
        // A resumed state holds for one action; a case that needs it longer sets it again.
        state = 0;
        switch (act) {
        case MATCH:
            a++;
            b++;
            break;
        case LHS_WILD:
        case RHS_WILD: {
            int side = act == LHS_WILD ? 0 : 1;
            int w = side == 0 ? e1[a].wild : e2[b].wild;
            int at = static_cast<int>(j->text.Length());
            tables[side][w] = MapBinding{at, at};
            // The frame comes back to this wildcard in its own state once the empty stretch has
            // been tried. Stretches grow from nothing here, the reverse of Match.
            if (!push(Frame{a, b, side, w, tables[side][w], side + 1, counter})) {
                j->tooManyWild = true;
                return;
            }
            if (side == 0)
                a++;
            else
                b++;
            break;
        }
        case LHS_NEXT:
        case RHS_NEXT: {
            // The frame popped by the last MISS is the one extended here.
            Frame& f = frames[depth];
            int side = act == LHS_NEXT ? 0 : 1;
            char c = static_cast<char>(side == 0 ? e2[b].ch : e1[a].ch);
            j->text.AppendBytes(&c, 1);
            if (side == 0)
                b++;
            else
                a++;
            // The frame now stands for the longer stretch, so the next return to it goes on after
            // the element just taken.
            f.p1 = side == 0 ? f.p1 : a;
            f.p2 = side == 0 ? b : f.p2;
            tables[f.side][f.wild].end = static_cast<int>(j->text.Length());
            f.bind = tables[f.side][f.wild];
            depth++;
            // When the other pattern is now at a wildcard, the current state is kept. State 0 at
            // these positions would choose BOTH_STAR, which sets a new start and loses what this
            // wildcard has already taken.
            Action next = kActions[side + 1][e1[a].cls][e2[b].cls];
            if (next == (side == 0 ? LHS_STAR : RHS_STAR)) {
                state = side + 1;
                depth--; // still the current frame
            } else if (side == 0) {
                a++;
            } else {
                b++;
            }
            break;
        }
        case BOTH_STAR:
        case LHS_STAR:
        case RHS_STAR: {
            int at = static_cast<int>(j->text.Length());
            int w1 = e1[a].wild, w2 = e2[b].wild;
            MapBinding& b1 = j->bind1[w1];
            MapBinding& b2 = j->bind2[w2];
            // A wildcard already under way keeps its start, and a fresh one begins at the new
            // text.
            if (act != LHS_STAR)
                b1.start = at;
            if (act != RHS_STAR)
                b2.start = at;
            // Only two "..." meet in a "..."; with any other pair the common part must stay within
            // one path component.
            appendWild(e1[a].cls == Dots && e2[b].cls == Dots);
            b1.end = b2.end = static_cast<int>(j->text.Length());
            if (depth + 2 > kFrames) {
                j->tooManyWild = true;
                return;
            }
            // The current frame, when there is one, becomes the first (or for
            // RHS-STAR the second) of the two.
            frames[depth++] = Frame{a, b + 1, 0, w1, b1, 1, counter};
            // Both wildcards ending together is tried first. The frames keep the other choices:
            // the first pattern's wildcard going on past the second's, and the reverse. counter
            // already includes the new wildcard, which stays in the text when it is cut to this
            // end.
            frames[depth++] = Frame{a + 1, b, 1, w2, b2, 2, counter};
            if (act == RHS_STAR)
                std::swap(frames[depth - 1], frames[depth - 2]);
            a++;
            b++;
            break;
        }
        case OK:
            // Tested only when a way is complete, so an abandoned way does not fail the join. A
            // "..." is not counted.
            if (counter > maxWild) {
                j->tooManyWild = true;
                return;
            }
            // The bindings fit the text only during this call; the search then goes on as after a
            // miss to find further ways.
            j->Emit(e);
            if (e->Test())
                return;
            [[fallthrough]];
        case MISS: {
            // With no frame left, every way has been tried.
            if (depth == 0)
                return;
            Frame& f = frames[--depth];
            a = f.p1;
            b = f.p2;
            state = f.state;
            counter = f.counter;
            tables[f.side][f.wild] = f.bind;
            // Drops what was appended after the frame was saved, so the text again ends where this
            // wildcard's stretch does.
            CutTo(&j->text, f.bind.end);
            if (depth > 0)
                tables[f.side][f.wild].end = frames[depth - 1].bind.end;
            break;
        }
        }
    }
}

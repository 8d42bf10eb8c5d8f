// Mapping patterns: parsing, order, matching, expansion, coverage and joins.

#include "support/map/MapPattern.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/common/StrTestHelpers.h"

namespace {

// A refused text is reported through a non-fatal expectation, so the test goes on with whatever
// pattern Set left behind. Texts that ought to be refused therefore call Set directly instead of
// coming through here.
MapPattern Pat(const std::string& s) {
    Error e;
    MapPattern p;
    p.Set(Ref(s), &e);
    EXPECT_FALSE(e.Test()) << s;
    return p;
}

// Parses and matches in one go under the case mode in force at the call, and drops the bindings.
// Tests that look at the bound stretches call Match themselves.
bool Matches(const std::string& pattern, const std::string& path) {
    MapBinding b[kMapBindings];
    return Pat(pattern).Match(Ref(path), b);
}

// Collects every emitted join as the two expanded patterns.
class Collect : public Joiner {
public:
    // Keeps references, not copies, so both patterns must outlive the collector; a temporary
    // passed here would dangle before the join runs.
    Collect(const MapPattern& p1, const MapPattern& p2) : p1_(p1), p2_(p2) {}
    void Emit(Error*) override {
        StrBuf a, b;
        p1_.Expand(text, &a, bind1);
        p2_.Expand(text, &b, bind2);
        first.push_back(std::string(a.Text(), a.Length()));
        second.push_back(std::string(b.Text(), b.Length()));
        joined.push_back(std::string(text.Text(), text.Length()));
    }
    // The three lists grow together, so one index names the same emit in each of them.
    std::vector<std::string> first, second, joined;

private:
    const MapPattern& p1_;
    const MapPattern& p2_;
};

} // namespace

TEST(MapPattern, ParsesElementsPrefixAndTail) {
    MapPattern p = Pat("//depot/.../*.txt");
    const MapPattern::Elem* el = p.Elems();
    // Elements are counted, not characters: 8 for "//depot/", then one for "...", one for "/", one
    // for "*" and 4 for ".txt" make 15, which is also the index of the end element.
    ASSERT_EQ(p.EndIndex(), 15);
    EXPECT_EQ(p.FixedLen(), 8);
    EXPECT_TRUE(p.HasWild());
    EXPECT_EQ(p.WildCount(), 2);
    EXPECT_EQ(el[8].cls, MapPattern::Dots);
    // The binding slot tells the kinds of wildcard apart: the first "..." takes slot 20, the first
    // "*" slot 10, and "%%n" slot n. Tests below index their bindings by these numbers.
    EXPECT_EQ(el[8].wild, 20);
    EXPECT_EQ(el[9].cls, MapPattern::Slash);
    EXPECT_EQ(el[10].cls, MapPattern::Star);
    EXPECT_EQ(el[10].wild, 10);
    EXPECT_EQ(el[11].cls, MapPattern::Char);
    EXPECT_EQ(el[11].ch, '.');
    EXPECT_EQ(p.TailStart(), 11);

    // Near misses stay literal: a lone '%', "%%" before a letter, two dots and one dot. The single
    // wildcard is "%%3", so the fixed prefix is the six characters "a%b%%x".
    MapPattern q = Pat("a%b%%x%%3..c.");
    EXPECT_EQ(q.WildCount(), 1);
    EXPECT_EQ(q.Elems()[q.FixedLen()].cls, MapPattern::Percent);
    EXPECT_EQ(q.Elems()[q.FixedLen()].wild, 3);
    EXPECT_FALSE(Pat("//depot/a").HasWild());
}

TEST(MapPattern, RefusesMoreWildcardsThanTheBindingsHold) {
    struct Case {
        std::string text;
        bool refused;
    } cases[] = {
        {std::string(10, '*'), false},
        {std::string(11, '*'), true},
        {"....../......./......./......./.../...", false},
        {"..././.../.../.../.../.../.../.../.../.../...", true},
        {"*/*/*/*/*/*/*/*/*/*/.../.../.../.../.../.../.../.../.../...", false},
        {"*/*/*/*/*/*/*/*/*/*/.../.../.../.../.../.../.../.../.../.../%%1", true},
    };
    // Runs of dots are cut into threes from the left: six dots are two wildcards, seven are two
    // and a literal '.'. The third row thus holds 2+2+2+2+1+1 = 10 of them and is still accepted.
    for (const Case& c : cases) {
        Error e;
        MapPattern p;
        p.Set(Ref(c.text), &e);
        EXPECT_EQ(e.Test(), c.refused) << c.text;
        if (c.refused) {
            // A refused text leaves an empty pattern behind, not the elements read before the
            // limit was met.
            EXPECT_EQ(p.EndIndex(), 0);
        }
    }
}

// Mode 1 folds case, while modes 0 and 2 give the same answers in these rows. Brackets are plain
// characters, so "[a]" meets "[A]" under folding and is no character class.
TEST(MapPattern, MatchesInEachCaseMode) {
    struct Case {
        const char* pattern;
        const char* path;
        bool mode0, mode1, mode2;
    } cases[] = {
        {"//depot/a/*", "//depot/a/f", true, true, true},
        {"//depot/a/*", "//depot/a/b/f", false, false, false},
        {"//depot/a/...", "//depot/a/b/f", true, true, true},
        {"//depot/a/...", "//depot/a/", true, true, true},
        {"//depot/a/...", "//depot/a", false, false, false},
        {"//Depot/...", "//depot/x", false, true, false},
        {"//depot/*.C", "//depot/x.c", false, true, false},
        {"//depot/%%1/%%2", "//depot/a/b", true, true, true},
        {"//depot/%%1/%%2", "//depot/a/b/c", false, false, false},
        {"//depot/...x...y", "//depot/axbxy", true, true, true},
        {"//depot/*x*", "//depot/ab", false, false, false},
        {"//depot/file", "//depot/file", true, true, true},
        {"//depot/file", "//depot/filex", false, false, false},
        {"//depot/[a]", "//depot/[A]", false, true, false},
    };
    for (const Case& c : cases) {
        bool want[] = {c.mode0, c.mode1, c.mode2};
        for (int mode = 0; mode < 3; mode++) {
            // The mode has to be in force before Matches runs, since the pattern is both parsed
            // and matched inside that call.
            CaseMode m(mode);
            EXPECT_EQ(Matches(c.pattern, c.path), want[mode])
                << c.pattern << " " << c.path << " mode " << mode;
        }
    }
}

TEST(MapPattern, WildcardsTakeTheLongestStretchThatLetsTheRestMatch) {
    MapBinding b[kMapBindings];
    MapPattern p = Pat("//depot/.../x");
    ASSERT_TRUE(p.Match(StrPtr("//depot/a/x/b/x", 15), b));
    // The "..." cannot stop at the first "/x", because the pattern must use up the whole path. It
    // runs from 8 to 13, which leaves the last "/x" for the literal tail.
    EXPECT_EQ(std::string("//depot/a/x/b/x").substr(b[20].start, b[20].end - b[20].start), "a/x/b");

    MapPattern q = Pat("//d/*.c/...");
    ASSERT_TRUE(q.Match(StrPtr("//d/a.c.c/y", 11), b));
    // The star may not cross the '/' at 9. Ends 9 and 8 leave no ".c" to follow, so it settles on
    // 4 to 7, "a.c", and the second ".c" meets the literal.
    EXPECT_EQ(b[10].start, 4);
    EXPECT_EQ(b[10].end, 7);
}

TEST(MapPattern, ExpandsBoundStretches) {
    MapPattern p = Pat("//ws/%%1/%%2");
    MapBinding b[kMapBindings];
    // Bindings are half-open offsets into the source given to Expand: 0 to 1 is "a" and 1 to 2 is
    // "b".
    b[1] = MapBinding{0, 1};
    b[2] = MapBinding{1, 2};
    StrBuf out;
    p.Expand(StrPtr("ab", 2), &out, b);
    EXPECT_STREQ(out.Text(), "//ws/a/b");

    // A wildcard that the source did not bind expands to nothing.
    MapPattern q = Pat("//ws/.../*");
    MapBinding none[kMapBindings];
    // The buffer still holds the result from above; the expected text shows that Expand replaces
    // it instead of appending.
    q.Expand(StrPtr("ab", 2), &out, none);
    EXPECT_STREQ(out.Text(), "//ws//");
}

TEST(MapPattern, SortsByFixedPrefixThenByItsLength) {
    struct Case {
        const char* a;
        const char* b;
        int sign0, sign1;
    } cases[] = {
        {"//depot/a/...", "//depot/b/...", -1, -1}, {"//depot/...", "//depot/a/...", -1, -1},
        {"//depot/...", "//depot/*", 0, 0},         {"//depot/", "//depot/...", 0, 0},
        {"//depot/x", "//depot/...", 1, 1},         {"//Depot/x", "//depot/x", -1, 0},
    };
    auto sign = [](int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; };
    for (const Case& c : cases) {
        for (int mode = 0; mode < 2; mode++) {
            CaseMode m(mode);
            int want = mode == 0 ? c.sign0 : c.sign1;
            EXPECT_EQ(sign(Pat(c.a).Compare(Pat(c.b))), want) << c.a << " " << c.b;
            // Swapping the operands must flip the sign, or a sort or search tree built on Compare
            // would contradict itself.
            EXPECT_EQ(sign(Pat(c.b).Compare(Pat(c.a))), -want) << c.b << " " << c.a;
        }
    }
}

// The sign places the path relative to the fixed prefix, here the ten characters "//depot/m/", and
// the position counts the leading characters that agree. "//depot/a/x" parts from it at 8, where
// 'a' is below 'm'; "//dep" ends after 5 and sorts before.
TEST(MapPattern, MatchHeadReportsWhereThePathSorts) {
    MapPattern p = Pat("//depot/m/...");
    struct Case {
        const char* path;
        int sign;
        int pos;
    } cases[] = {
        {"//depot/m/x", 0, 10}, {"//depot/a/x", -1, 8}, {"//depot/z", 1, 8}, {"//dep", -1, 5}};
    for (const Case& c : cases) {
        int pos = 0;
        int r = p.MatchHead(StrPtr(c.path, static_cast<uint32_t>(strlen(c.path))), &pos);
        EXPECT_EQ(r < 0 ? -1 : r > 0 ? 1 : 0, c.sign) << c.path;
        EXPECT_EQ(pos, c.pos) << c.path;
    }
}

// One pattern covers another when it matches whatever the other can match. A "*" takes in literals
// and another "*" but not a "...", which could hold a '/'. No case mode is set here, and the last
// row expects case to count.
TEST(MapPattern, CoversByElements) {
    struct Case {
        const char* a;
        const char* b;
        bool covers;
    } cases[] = {
        {"//depot/...", "//depot/a/...", true},   {"//depot/a/...", "//depot/...", false},
        {"//depot/*", "//depot/a*b", true},       {"//depot/*", "//depot/a/b", false},
        {"//depot/*", "//depot/...", false},      {"//depot/...", "//depot/*/x", true},
        {"//depot/%%1/x", "//depot/*/x", true},   {"//depot/a", "//depot/*", false},
        {"//depot/a/...", "//depot/a/...", true}, {"//depot/A/...", "//depot/a/...", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Pat(c.a).Covers(Pat(c.b)), c.covers) << c.a << " " << c.b;
}

TEST(MapPattern, JoinEmitsEachWayTwoPatternsMeet) {
    struct Case {
        const char* p1;
        const char* p2;
        std::vector<std::string> joined; // text of each emit, in order
    } cases[] = {
        {"//ws/...", "//ws/a/*", {"a/%%1"}},
        {"//a/b/...", "//a/d/...", {}},
        {"//a/...", "//a/...", {"..."}},
        {"//a/*", "//a/*", {"%%1"}},
        {"//a/*/b", "//a/x/*", {"xb"}},
        {"//a/x", "//a/y", {}},
        {"//a/x", "//a/x", {""}},
    };
    for (const Case& c : cases) {
        MapPattern p1 = Pat(c.p1), p2 = Pat(c.p2);
        Collect j(p1, p2);
        Error e;
        MapPattern::Join(p1, p2, &j, &e);
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(j.joined, c.joined) << c.p1 << " " << c.p2;
        for (size_t i = 0; i < j.first.size(); i++)
            EXPECT_EQ(j.first[i], j.second[i]) << c.p1 << " " << c.p2;
    }

    MapPattern p1 = Pat("//ws/..."), p2 = Pat("//ws/a/*");
    Collect j(p1, p2);
    Error e;
    MapPattern::Join(p1, p2, &j, &e);
    // Fatal, because the next line indexes the first emit. The bindings read after it are those
    // the joiner still holds from that emit.
    ASSERT_EQ(j.first.size(), 1u);
    EXPECT_EQ(j.first[0], "//ws/a/%%1");
    EXPECT_EQ(j.bind1[20].start, 0);
    EXPECT_EQ(j.bind1[20].end, 5);
}

TEST(MapPattern, JoinWithMoreNewWildcardsThanAllowedSetsTheFlag) {
    // Ten "*" meeting ten "*" need ten new wildcards; one digit tells nine apart.
    MapPattern p1 = Pat("//a/*/*/*/*/*/*/*/*/*/*"), p2 = Pat("//a/*/*/*/*/*/*/*/*/*/*");
    Collect j(p1, p2);
    Error e;
    MapPattern::Join(p1, p2, &j, &e);
    // The flag is how a join says that it gave up. Having no emits is not enough to tell, since
    // patterns that do not meet produce none either.
    EXPECT_TRUE(j.tooManyWild);
    EXPECT_TRUE(j.first.empty());

    MapPattern q1 = Pat("//a/*/*/*/*/*/*/*/*/*"), q2 = Pat("//a/*/*/*/*/*/*/*/*/*");
    Collect k(q1, q2);
    MapPattern::Join(q1, q2, &k, &e);
    EXPECT_FALSE(k.tooManyWild);
    ASSERT_EQ(k.first.size(), 1u);
    EXPECT_EQ(k.first[0], "//a/%%1/%%2/%%3/%%4/%%5/%%6/%%7/%%8/%%9");
}

TEST(MapPattern, HostilePatternsFinish) {
    // Exponential for plain backtracking; must come back, matched or not.
    std::string path = "//d/" + std::string(300, 'a');
    std::string dots;
    for (int i = 0; i < 10; i++)
        dots += "...";
    // No "/b" occurs in the path, so a plain search would try each way of sharing 300 characters
    // among ten wildcards before it could say no. The coverage search further down faces the same
    // explosion.
    EXPECT_FALSE(Matches("//d/" + dots + "/b", path));
    EXPECT_TRUE(Matches("//d/" + dots + "/a", path + "/a"));
    EXPECT_FALSE(Matches("//d/*a*a*a*a*a*a*a*a*a*b", path));
    EXPECT_FALSE(Pat("//d/" + dots + "/b").Covers(Pat("//d/" + std::string(200, 'a'))));
}

namespace {

// Random patterns and paths over a small alphabet, so that they meet often.
struct Gen {
    std::mt19937 rng;
    explicit Gen(unsigned seed) : rng(seed) {}
    // Takes the remainder of the raw generator output, whose sequence the standard fixes for a
    // seed, so a failing round comes back on another platform. The bound n must be above zero.
    int Pick(int n) { return static_cast<int>(rng() % n); }
    std::string Pattern() {
        static const char* const parts[] = {"a", "b", "/", "*", "...", "%%1", "%%2", "ab", "/a"};
        // "%%n" stands once in a pattern: a repeated number names one binding.
        std::string s = "//";
        int n = 1 + Pick(5);
        bool used1 = false, used2 = false;
        for (int i = 0; i < n; i++) {
            int k = Pick(9);
            // Indexes 5 and 6 are the numbered wildcards; a second use becomes "*". With at most
            // five parts, a pattern stays below the wildcard limit, so parsing it is not refused.
            if ((k == 5 && used1) || (k == 6 && used2))
                k = 3;
            used1 = used1 || k == 5;
            used2 = used2 || k == 6;
            s += parts[k];
        }
        return s;
    }
    std::string Path() {
        static const char* const parts[] = {"a", "b", "/", "ab"};
        std::string s = "//";
        int n = Pick(7);
        for (int i = 0; i < n; i++)
            s += parts[Pick(4)];
        return s;
    }
};

} // namespace

// Checks the join as a set: a path matched by both inputs must match at least one joined pattern,
// and a path that misses either input must match none of them.
TEST(MapPattern, JoinDescribesExactlyThePathsBothPatternsMatch) {
    for (int mode = 0; mode < 3; mode++) {
        CaseMode m(mode);
        Gen g(1234 + mode);
        for (int round = 0; round < 3000; round++) {
            std::string s1 = g.Pattern(), s2 = g.Pattern();
            MapPattern p1 = Pat(s1), p2 = Pat(s2);
            Collect j(p1, p2);
            Error e;
            MapPattern::Join(p1, p2, &j, &e);
            // A join that gave up makes no statement about the shared paths, so the round is left
            // out.
            if (j.tooManyWild)
                continue;
            std::vector<MapPattern> joined;
            for (size_t i = 0; i < j.first.size(); i++) {
                // Both expansions describe the same paths.
                MapPattern a = Pat(j.first[i]), b = Pat(j.second[i]);
                if (mode == 0) {
                    ASSERT_EQ(j.first[i], j.second[i]) << s1 << " " << s2;
                }
                joined.push_back(a);
            }
            for (int k = 0; k < 20; k++) {
                std::string path = g.Path();
                MapBinding b[kMapBindings];
                // The bindings are mere scratch space here, overwritten by each match; just the
                // yes or no is compared.
                bool both = p1.Match(Ref(path), b) && p2.Match(Ref(path), b);
                bool any = false;
                for (const MapPattern& q : joined)
                    any = any || q.Match(Ref(path), b);
                ASSERT_EQ(both, any) << s1 << " " << s2 << " " << path << " mode " << mode;
            }
        }
    }
}

namespace {

// Plain backtracking, as the matching rules read: each wildcard takes as much
// as it can and gives back one character at a time.
bool NaiveMatch(const MapPattern& p, int pi, const std::string& s, int pos, MapBinding* b) {
    const MapPattern::Elem& el = p.Elems()[pi];
    if (el.cls == MapPattern::End)
        return pos == static_cast<int>(s.size());
    if (el.cls == MapPattern::Char || el.cls == MapPattern::Slash)
        return pos < static_cast<int>(s.size()) && s[pos] == static_cast<char>(el.ch) &&
               NaiveMatch(p, pi + 1, s, pos + 1, b);
    // A "..." may run to the end of the text; other wildcards stop before the next '/'.
    int end = static_cast<int>(s.size());
    if (el.cls != MapPattern::Dots) {
        size_t slash = s.find('/', pos);
        if (slash != std::string::npos)
            end = static_cast<int>(slash);
    }
    // Going down from the longest end makes the first success the greedy one. The loop includes e
    // == pos, the empty stretch.
    for (int e = end; e >= pos; e--) {
        b[el.wild] = MapBinding{pos, e};
        if (NaiveMatch(p, pi + 1, s, e, b))
            return true;
    }
    return false;
}

} // namespace

TEST(MapPattern, LongMatchesBindWhatPlainBacktrackingBinds) {
    // Needed because NaiveMatch does not fold case.
    CaseMode m(0);
    std::mt19937 rng(42);
    static const char* const parts[] = {"a", "b", "/", "*", "...", "ab", "/a", "...a"};
    for (int round = 0; round < 2000; round++) {
        std::string pattern = "//";
        int n = 2 + static_cast<int>(rng() % 6);
        for (int i = 0; i < n; i++)
            pattern += parts[rng() % 8];
        std::string path = "//";
        int len = 20 + static_cast<int>(rng() % 40);
        for (int i = 0; i < len; i++)
            path += "aab/"[rng() % 4];
        MapPattern p = Pat(pattern);
        MapBinding got[kMapBindings], want[kMapBindings];
        bool ok = p.Match(Ref(path), got);
        bool naive = NaiveMatch(p, 0, path, 0, want);
        ASSERT_EQ(ok, naive) << pattern << " " << path;
        if (!ok)
            continue;
        // The parts hold no "%%n", so the slots in use start at 10. A used slot cannot be 0 to 0,
        // as the leading "//" puts its start at 2 or later; that is how unused ones are told
        // apart.
        for (int w = 10; w < kMapBindings; w++) {
            if (!want[w].end && !want[w].start)
                continue;
            ASSERT_EQ(got[w].start, want[w].start) << pattern << " " << path << " " << w;
            ASSERT_EQ(got[w].end, want[w].end) << pattern << " " << path << " " << w;
        }
    }
}

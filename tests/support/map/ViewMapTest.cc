// Views: translation in both directions, disambiguation, joins, and the search
// tree checked against a plain reading of the lines.

#include "support/map/ViewMap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/common/TunableScope.h"
#include "support/map/MsgMap.h"
#include "tests/common/StrTestHelpers.h"

namespace {

// In type, 0 is a plain mapping, 1 an unmap line, 2 a '+' line and 3 an '&' line.
struct Line {
    std::string left, right;
    int type; // as ViewMap::Insert takes it
};

// Appends, so it can be called repeatedly on one view. The fatal assertion leaves this helper
// alone, and the calling test runs on with the lines inserted so far.
void Build(ViewMap* v, const std::vector<Line>& lines) {
    for (const Line& l : lines) {
        Error e;
        v->Insert(Ref(l.left), Ref(l.right), l.type, &e);
        ASSERT_FALSE(e.Test()) << l.left;
    }
}

// The translation, or "-" when the view does not map the path.
std::string Tr(ViewMap& v, const std::string& path, int dir) {
    StrBuf out;
    Error e;
    bool ok = v.Translate(Ref(path), &out, dir, &e);
    EXPECT_FALSE(e.Test());
    return ok ? std::string(out.Text(), out.Length()) : "-";
}

} // namespace

// Two plain lines onto "//ws/x/..." make the later one the owner of that side, so "//depot/a/f" is
// no longer mapped even though its own line matches. When the later line is '+', both left sides
// still translate forward, but the way back from "//ws/a/f" leads to the later one.
TEST(ViewMap, TranslatesByTheLastMatchingLine) {
    struct Case {
        std::vector<Line> view;
        std::string from;
        int dir;
        std::string want;
    } cases[] = {
        {{{"//depot/...", "//ws/...", 0}, {"//depot/secret/...", "//ws/secret/...", 1}},
         "//depot/a/f",
         0,
         "//ws/a/f"},
        {{{"//depot/...", "//ws/...", 0}, {"//depot/secret/...", "//ws/secret/...", 1}},
         "//depot/secret/f",
         0,
         "-"},
        {{{"//depot/...", "//ws/...", 0}, {"//depot/secret/...", "//ws/secret/...", 1}},
         "//ws/secret/f",
         1,
         "-"},
        {{{"//depot/a/...", "//ws/x/...", 0}, {"//depot/b/...", "//ws/x/...", 0}},
         "//ws/x/f",
         1,
         "//depot/b/f"},
        {{{"//depot/a/...", "//ws/x/...", 0}, {"//depot/b/...", "//ws/x/...", 0}},
         "//depot/a/f",
         0,
         "-"},
        {{{"//depot/a/...", "//ws/a/...", 0}, {"//depot/b/...", "//ws/a/...", 2}},
         "//depot/a/f",
         0,
         "//ws/a/f"},
        {{{"//depot/a/...", "//ws/a/...", 0}, {"//depot/b/...", "//ws/a/...", 2}},
         "//depot/b/f",
         0,
         "//ws/a/f"},
        {{{"//depot/a/...", "//ws/a/...", 0}, {"//depot/b/...", "//ws/a/...", 2}},
         "//ws/a/f",
         1,
         "//depot/b/f"},
        {{{"//depot/%%1/%%2", "//ws/%%2/%%1", 0}}, "//depot/a/b", 0, "//ws/b/a"},
        {{{"//depot/.../*.c", "//ws/*/...", 0}}, "//depot/x/y/f.c", 0, "//ws/f/x/y"},
        {{{"//depot/...", "//ws/...", 0}}, "//other/f", 0, "-"},
        {{}, "//depot/f", 0, "-"},
        // An '&' line answers only where the next line that is not '&' unmaps.
        {{{"//d/...", "//w/...", 0}, {"//d/a/...", "//x/a/...", 3}}, "//d/a/f", 0, "//w/a/f"},
        {{{"//d/...", "//w/...", 0}, {"//d/a/...", "//w/a/...", 1}, {"//d/a/...", "//x/a/...", 3}},
         "//d/a/f",
         0,
         "//x/a/f"},
        {{{"//d/...", "//w/...", 0}, {"//e/...", "//x/...", 3}}, "//e/f", 0, "//x/f"},
    };
    for (const Case& c : cases) {
        ViewMap v;
        Build(&v, c.view);
        EXPECT_EQ(Tr(v, c.from, c.dir), c.want) << c.from;
    }
}

// A refused insert must leave the table as it was, since a half-made line would shift the slots on
// which precedence rests.
TEST(ViewMap, LineWithTooManyWildcardsIsRefused) {
    ViewMap v;
    Error e;
    v.Insert(Ref("//d/" + std::string(11, '*')), Ref("//w/" + std::string(11, '*')), 0, &e);
    EXPECT_TRUE(e.Test());
    EXPECT_EQ(v.Count(), 0);
}

// Folding applies to the match, not to the output: the stretch taken by "..." keeps its case, as
// "//ws/A/F" shows. It also widens the unmap line, so in mode 1 "//ws/Secret/f" is caught by
// "secret" and loses its mapping.
TEST(ViewMap, FollowsTheCaseMode) {
    struct Case {
        std::string from;
        int dir;
        std::string want[3];
    } cases[] = {
        {"//depot/a/f", 0, {"//ws/a/f", "//ws/a/f", "//ws/a/f"}},
        {"//DEPOT/a/f", 0, {"-", "//ws/a/f", "-"}},
        {"//depot/A/F", 0, {"//ws/A/F", "//ws/A/F", "//ws/A/F"}},
        {"//WS/Secret/f", 1, {"-", "-", "-"}},
        {"//ws/Secret/f", 1, {"//depot/Secret/f", "-", "//depot/Secret/f"}},
    };
    for (int mode = 0; mode < 3; mode++) {
        // Set ahead of the view, so that the lines are inserted, disambiguated and searched under
        // one mode.
        CaseMode m(mode);
        ViewMap v;
        Build(&v, {{"//depot/...", "//ws/...", 0}, {"//depot/secret/...", "//ws/secret/...", 1}});
        for (const Case& c : cases)
            EXPECT_EQ(Tr(v, c.from, c.dir), c.want[mode]) << c.from << " mode " << mode;
    }
}

TEST(ViewMap, DisambiguationAddsUnmapLinesForWhatLaterLinesTakeOver) {
    ViewMap v;
    Build(&v, {{"//depot/a/...", "//ws/x/...", 0}, {"//depot/b/...", "//ws/x/...", 0}});
    // Called for its effect, which is to disambiguate the view; the answer is dropped.
    Tr(v, "//ws/x/f", 1);
    MapRuleTable* t = v.Table();
    // The new line sits between the two inserted ones. Reading from the highest slot down,
    // "//ws/x/f" meets the "b" line at slot 2 first, while "//depot/a/f" misses that and meets the
    // unmap line at slot 1 before its own mapping at slot 0.
    ASSERT_EQ(t->Count(), 3);
    EXPECT_EQ(t->Get(1)->kind, MapUnmap);
    EXPECT_STREQ(t->Get(1)->half[0].pattern.Text().Text(), "//depot/a/...");
    EXPECT_STREQ(t->Get(1)->half[1].pattern.Text().Text(), "//ws/x/...");
}

TEST(ViewMap, JoinComposesTwoViews) {
    ViewMap a, b;
    Build(&a, {{"//depot/...", "//ws/...", 0}});
    Build(&b, {{"//ws/...", "/root/...", 0}});
    Error e;
    // The direction given for each view is the way it is travelled: left to right through a, then
    // left to right through b. They meet on "//ws/...", which drops out of the result.
    std::unique_ptr<ViewMap> j = a.Join(0, b, 0, &e);
    ASSERT_FALSE(e.Test());
    ASSERT_EQ(j->Count(), 1);
    EXPECT_STREQ(j->Table()->Get(0)->half[0].pattern.Text().Text(), "//depot/...");
    EXPECT_STREQ(j->Table()->Get(0)->half[1].pattern.Text().Text(), "/root/...");

    ViewMap c, d;
    Build(&c, {{"//depot/...", "//ws/...", 0},
               {"//depot/b/...", "//ws/b/...", 1},
               {"//depot/c/*.c", "//ws/src/*.c", 2}});
    Build(&d, {{"//ws/...", "/root/...", 0}, {"//ws/src/x.c", "/root/x.c", 1}});
    // The composed view has to keep what each input hides. "//depot/c/x.c" goes to "//ws/src/x.c"
    // by the '+' line and is then unmapped by d, whereas "//depot/c/y.c" passes through to
    // "/root/src/y.c".
    std::unique_ptr<ViewMap> k = c.Join(0, d, 0, &e);
    ASSERT_FALSE(e.Test());
    struct Case {
        std::string from;
        int dir;
        std::string want;
    } cases[] = {{"//depot/a/f", 0, "/root/a/f"},       {"//depot/b/f", 0, "-"},
                 {"//depot/c/y.c", 0, "/root/src/y.c"}, {"//depot/c/x.c", 0, "-"},
                 {"/root/src/y.c", 1, "//depot/c/y.c"}, {"/root/a/f", 1, "//depot/a/f"}};
    for (const Case& t : cases)
        EXPECT_EQ(Tr(*k, t.from, t.dir), t.want) << t.from;
}

TEST(ViewMap, JoinThatReachesItsLimitIsAnError) {
    // Every line of one view meets every line of the other: 100 joined lines
    // against a limit of 5 + 10 + 1.
    ViewMap a, b;
    for (int k = 0; k < 5; k++) {
        std::string n = std::to_string(k);
        Build(&a, {{"//d" + n + "/...", "//ws/" + n + "/...", 0}});
    }
    for (int k = 0; k < 10; k++) {
        std::string n = std::to_string(k);
        Build(&b, {{"//ws/.../x" + n, "/r/" + n + "/...", 0}});
    }
    {
        // Scoped to this block, so the second join below runs without the lowered limit.
        TunableScope tunables("map.joinmax1=1");
        Error e;
        std::unique_ptr<ViewMap> j = a.Join(0, b, 0, &e);
        EXPECT_TRUE(e.Test());
        EXPECT_TRUE(e.MatchesId(MsgMap::ExcessiveWildcards));
        // A join that hits its limit hands back no view at all instead of one that lacks some
        // lines.
        EXPECT_EQ(j, nullptr);
    }

    Error ok;
    std::unique_ptr<ViewMap> k = a.Join(0, b, 0, &ok);
    EXPECT_FALSE(ok.Test());
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->Count(), 100); // two ways for each pair
    EXPECT_EQ(Tr(*k, "//d3/a/b/x7", 0), "/r/7/3/a/b");
}

// Ten stars are within the limit for a single line, so both inserts succeed. The trouble comes
// with the first translation: the second line takes over the first, and joining the two patterns
// would need ten numbered wildcards where nine can be told apart.
TEST(ViewMap, DisambiguationNeedingTooManyWildcardsIsAnError) {
    ViewMap v;
    std::string many = "//d";
    for (int i = 0; i < 10; i++)
        many += "/*";
    Build(&v, {{many, many, 0}, {many, many, 0}});
    StrBuf out;
    Error e;
    // False here does not mean unmapped. Callers have to look at the error to tell a view that
    // could not be disambiguated from a path without a mapping.
    EXPECT_FALSE(v.Translate(Ref("//d/a/b/c/d/e/f/g/h/i/j"), &out, 0, &e));
    EXPECT_TRUE(e.MatchesId(MsgMap::ExcessiveWildcards));
}

TEST(ViewMap, AFailedDisambiguationIsRememberedUntilTheNextInsert) {
    ViewMap v;
    std::string many = "//d";
    for (int i = 0; i < 10; i++)
        many += "/*";
    Build(&v, {{many, many, 0}, {many, many, 0}});
    // The map traces show each pattern join of a disambiguation.
    TunableScope tunables("map=4");
    // Returns whether a disambiguation did any pattern joins, judged by its trace on standard
    // output. The translation must fail with the same error on each call, whether the work was
    // done again or the failure was remembered.
    auto joins = [&v] {
        testing::internal::CaptureStdout();
        StrBuf out;
        Error e;
        EXPECT_FALSE(v.Translate(Ref("//d/a/b/c/d/e/f/g/h/i/j"), &out, 0, &e));
        EXPECT_TRUE(e.MatchesId(MsgMap::ExcessiveWildcards));
        const std::string trace = testing::internal::GetCapturedStdout();
        return trace.find("--- ") != std::string::npos;
    };
    EXPECT_TRUE(joins());
    EXPECT_FALSE(joins()); // the failure is known: no work again
    Error e;
    // The new line has nothing to do with the clash, so the retry fails as before; what counts is
    // that it is tried at all.
    v.Insert(Ref("//e/..."), Ref("//e/..."), 0, &e);
    EXPECT_TRUE(joins()); // a change is tried afresh
}

// The rows share one table and the counts are running totals. Both halves must be covered for a
// line to be skipped: "//depot/a/..." to "//other/a/..." is kept although its left half is
// covered. The '+' line under "b" is kept too, as its text is new.
TEST(MapRuleTable, InsertNoDupsSkipsLinesTheNewestLinesCover) {
    struct Case {
        std::string left, right;
        int kind;
        int count;
    } cases[] = {
        {"//depot/...", "//ws/...", MapMap, 1},
        {"//depot/a/...", "//ws/a/...", MapUnmap, 1}, // covered by the first
        {"//depot/a/...", "//other/a/...", MapMap, 2},
        {"//depot/...", "//ws/...", MapPlus, 2}, // '+' duplicates only by equal text
        {"//depot/b/...", "//ws/b/...", MapPlus, 3},
        {"//depot/b/...", "//ws/b/...", MapMap, 3},
    };
    MapRuleTable t;
    for (const Case& c : cases) {
        Error e;
        t.InsertNoDups(Ref(c.left), Ref(c.right), c.kind, &e);
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(t.Count(), c.count) << c.left << " " << c.right;
    }
    // Only the 8 newest lines are looked at.
    for (int i = 0; i < 8; i++) {
        Error e;
        std::string l = "//x/" + std::to_string(i);
        t.Insert(Ref(l), Ref(l), MapMap, &e);
    }
    Error e;
    int n = t.Count();
    t.InsertNoDups(Ref("//depot/c/..."), Ref("//ws/c/..."), MapMap, &e);
    EXPECT_EQ(t.Count(), n + 1);
}

TEST(MapRuleTable, CoverageTestsAreChargedToTheJoinBudget) {
    // Serves as a step counter: a coverage test charges its work to the joiner it is given and has
    // no joined patterns to emit.
    struct Budget : Joiner {
        void Emit(Error*) override {}
    };
    MapRuleTable t;
    Error e;
    t.Insert(Ref("//d/.../x/.../y"), Ref("//w/.../x/.../y"), MapMap, &e);
    Budget plenty;
    t.InsertNoDups(Ref("//d/a/x/b/y"), Ref("//w/a/x/b/y"), MapMap, &e, &plenty);
    EXPECT_EQ(t.Count(), 1); // covered
    EXPECT_GT(plenty.steps, 0);
    EXPECT_FALSE(plenty.tooManyWild);

    Budget spent;
    // Leaves two steps, too few for the search. The name ends in "z" where the pattern wants "y",
    // so with enough budget the line would be found uncovered and added.
    spent.steps = spent.budget - 2;
    t.InsertNoDups(Ref("//d/a/b/c/x/d/e/f/y/z"), Ref("//w/a/b/c/x/d/e/f/y/z"), MapMap, &e, &spent);
    // Running out leaves the line out and sets no error. The flag is the sole sign of it, so a
    // caller that ignores the flag would take the line for a duplicate.
    EXPECT_TRUE(spent.tooManyWild);
    EXPECT_EQ(t.Count(), 1);
    EXPECT_FALSE(e.Test());
}

TEST(MapRuleTable, ACoverageSearchChargesEveryPointItGivesBack) {
    // Three "..." against a long name: most of the work is giving back,
    // which the budget must see too (some 600 steps here, half of them in
    // giving back).
    struct Budget : Joiner {
        void Emit(Error*) override {}
    };
    MapRuleTable t;
    Error e;
    t.Insert(Ref("//d/.../.../.../x"), Ref("//w/..."), MapMap, &e);
    // Ends in "/y" where the pattern needs "/x", so the search cannot succeed early and has to
    // give back what the wildcards took.
    const std::string name = "//d/" + std::string(300, 'a') + "/y";
    Budget nearlySpent;
    // The 450 steps left would pay for the forward half of some 600 but not for both halves, so
    // the flag stays clear if giving back goes uncharged.
    nearlySpent.steps = nearlySpent.budget - 450;
    t.InsertNoDups(Ref(name), Ref("//w/y"), MapMap, &e, &nearlySpent);
    EXPECT_TRUE(nearlySpent.tooManyWild);
    EXPECT_EQ(t.Count(), 1);
}

TEST(MapRuleTable, MatchTestsOnePatternText) {
    EXPECT_TRUE(MapRuleTable::Match(Ref("/ws/.../*.o"), Ref("/ws/a/b.o")));
    EXPECT_FALSE(MapRuleTable::Match(Ref("/ws/.../*.o"), Ref("/ws/a/b.c")));
    // A pattern that cannot be parsed matches nothing; this call has no error to report it
    // through.
    EXPECT_FALSE(MapRuleTable::Match(Ref(std::string(11, '*')), Ref("x")));
}

// The left halves all compare equal, so a tree that hangs equals below one another would grow
// 100,000 deep, and a walk that recursed along it could exhaust the stack. The lines go straight
// into a table, which keeps the pairwise work of disambiguation out of the test.
TEST(MapRuleTable, DeepChainsOfEqualPrefixes) {
    MapRuleTable t;
    for (int i = 0; i < 100000; i++) {
        Error e;
        t.Insert(Ref("//d/..."), Ref("//w/" + std::to_string(i) + "/..."), MapMap, &e);
    }
    StrBuf out;
    const MapRule* r = t.Translate(0, Ref("//d/f"), &out);
    ASSERT_NE(r, nullptr);
    // Slots count from 0 in insertion order, and the highest matching one wins.
    EXPECT_EQ(r->slot, 99999);
    EXPECT_STREQ(out.Text(), "//w/99999/f");
}

namespace {

// Random views whose lines have the same wildcards on both sides, each a whole
// path component (so every path splits over a line in one way only).
struct ViewGen {
    std::mt19937 rng;
    explicit ViewGen(unsigned seed) : rng(seed) {}
    int Pick(int n) { return static_cast<int>(rng() % n); }

    std::vector<std::string> Tokens() {
        static const char* const fixed[] = {"a", "b", "c", "A"};
        static const char* const wild[] = {"*", "*.c", "%%1", "%%2", "..."};
        std::vector<std::string> t;
        bool used[5] = {};
        int n = 1 + Pick(3);
        for (int i = 0; i < n; i++) {
            int w = Pick(5);
            // Tokens 0 and 1, the star forms, may repeat because each star gets a slot of its own.
            // The numbered wildcards and "..." appear at most once and give way to a fixed name on
            // a second draw.
            if (Pick(2) == 0 || (used[w] && w >= 2)) {
                t.push_back(fixed[Pick(4)]);
                continue;
            }
            used[w] = true;
            t.push_back(wild[w]);
        }
        return t;
    }
    // Joins tokens to text with '/' and has nothing to do with pattern joins. The root must bring
    // its own trailing slash, since none is put before the first token.
    static std::string Join(const char* root, const std::vector<std::string>& t) {
        std::string s = root;
        for (size_t i = 0; i < t.size(); i++)
            s += (i ? "/" : "") + t[i];
        return s;
    }
    // The right half starts as a copy of the left, so both hold the same wildcards and no stretch
    // is lost in either direction. Single-letter names may then change, which makes different
    // lines collide on one side but not on the other.
    Line MakeLine() {
        std::vector<std::string> l = Tokens(), r = l;
        for (std::string& tok : r)
            if (tok.size() == 1 && tok != "*" && Pick(2) == 0)
                tok = std::string(1, "abcA"[Pick(4)]);
        auto has = [&](const char* w) { return std::find(l.begin(), l.end(), w) != l.end(); };
        // Stars are bound by their order, so moving them would change what they pair with.
        // Numbered wildcards keep their binding wherever they stand, which makes swapping them
        // harmless.
        if (has("%%1") && has("%%2") && Pick(2) == 0) {
            // The numbered wildcards may change places.
            for (std::string& tok : r)
                tok = tok == "%%1" ? "%%2" : tok == "%%2" ? "%%1" : tok;
        }
        // An extra leading component makes the two halves differ in depth.
        if (Pick(4) == 0)
            r.insert(r.begin(), "x");
        int type = Pick(7);
        // One line in seven is an unmap line, one in seven a '+' line and the rest are plain. Type
        // 3 is left out, because PlainReading has no rule for '&' lines.
        return Line{Join("//d/", l), Join("//w/", r), type == 0 ? 1 : type == 1 ? 2 : 0};
    }
    std::vector<Line> View() {
        std::vector<Line> v;
        int n = 1 + Pick(50);
        for (int i = 0; i < n; i++)
            v.push_back(MakeLine());
        return v;
    }
    std::string Path(const char* root) {
        // Includes "x.c" so that "*.c" has something to match, and "x" to reach the halves with
        // the extra leading component.
        static const char* const comps[] = {"a", "b", "c", "A", "x.c", "x"};
        std::string s = root;
        int n = 1 + Pick(4);
        for (int i = 0; i < n; i++)
            s += (i ? "/" : "") + std::string(comps[Pick(6)]);
        return s;
    }
};

// Relies on the same MapPattern::Match as the view, so the readings built on it check the choice
// of lines and not the matching itself. Parse errors are ignored; the generated lines hold at most
// three wildcards and stay within the limit.
bool MatchText(const std::string& pattern, const std::string& path, MapBinding* b) {
    Error e;
    MapPattern p;
    p.Set(Ref(pattern), &e);
    return p.Match(Ref(path), b);
}

// The source must be the very string that was matched, since the bindings are offsets into it.
std::string ExpandText(const std::string& pattern, const std::string& source, const MapBinding* b) {
    Error e;
    MapPattern p;
    p.Set(Ref(pattern), &e);
    StrBuf out;
    p.Expand(Ref(source), &out, b);
    return std::string(out.Text(), out.Length());
}

// What the view says, read from its lines as written: the last line whose
// half matches decides; the path is not mapped when that is an unmap line, or
// when a later line that hides (not '+') claims the translation on its side.
std::string PlainReading(const std::vector<Line>& view, const std::string& path, int dir) {
    MapBinding b[kMapBindings];
    for (int n = static_cast<int>(view.size()) - 1; n >= 0; n--) {
        const Line& l = view[n];
        const std::string& from = dir ? l.right : l.left;
        if (!MatchText(from, path, b))
            continue;
        if (l.type == 1)
            return "-";
        std::string to = ExpandText(dir ? l.left : l.right, path, b);
        // Unmap lines count as claimants too: a later one that matches the translated path hides
        // it as a mapping would.
        for (size_t m = n + 1; m < view.size(); m++) {
            if (view[m].type == 2)
                continue;
            // Separate bindings, as just the yes or no of the claim matters.
            MapBinding mb[kMapBindings];
            if (MatchText(dir ? view[m].left : view[m].right, to, mb))
                return "-";
        }
        return to;
    }
    return "-";
}

// The same lines read one by one after disambiguation: the highest slot whose
// half matches wins.
std::string LinearReading(const MapRuleTable& t, const std::string& path, int dir) {
    MapBinding b[kMapBindings];
    for (int s = t.Count() - 1; s >= 0; s--) {
        const MapRule* r = t.Get(s);
        if (!r->half[dir].pattern.Match(Ref(path), b))
            continue;
        if (r->kind == MapUnmap)
            return "-";
        StrBuf out;
        // The match was made on the half of the given direction, so the other half supplies the
        // result.
        r->half[1 - dir].pattern.Expand(Ref(path), &out, b);
        return std::string(out.Text(), out.Length());
    }
    return "-";
}

std::string Show(const std::vector<Line>& view) {
    std::string s;
    for (const Line& l : view)
        s += "\n  " +
             std::string(l.type == 1   ? "-"
                         : l.type == 2 ? "+"
                                       : "") +
             l.left + " " + l.right;
    return s;
}

} // namespace

// Two references split the blame. PlainReading works from the lines as written and so covers
// disambiguation and search together; LinearReading goes through the view's own table, so a
// mismatch there points at the search tree.
TEST(ViewMap, TranslationAgreesWithAPlainReadingOfTheView) {
    for (int mode = 0; mode < 3; mode++) {
        CaseMode m(mode);
        ViewGen g(77 + mode);
        for (int round = 0; round < 300; round++) {
            std::vector<Line> lines = g.View();
            ViewMap v;
            Build(&v, lines);
            for (int k = 0; k < 60; k++) {
                int dir = k % 2;
                std::string path = g.Path(dir ? "//w/" : "//d/");
                std::string got = Tr(v, path, dir);
                ASSERT_EQ(got, PlainReading(lines, path, dir))
                    << "mode " << mode << " dir " << dir << " " << path << Show(lines);
                // Reads the table after the translation, which has disambiguated it by then.
                ASSERT_EQ(got, LinearReading(*v.Table(), path, dir)) << path;
            }
        }
    }
}

// Here the halves of a line are unrelated and may bind wildcards the other side lacks, so the
// table is searched as inserted, with no disambiguation. The claim is a narrow one: the tree finds
// the same line as a scan from the highest slot down.
TEST(ViewMap, SearchTreeAgreesWithLinearReadingForAnyPatterns) {
    static const char* const parts[] = {"a", "b", "/", "*", "...", "%%1", "%%2", "ab", "/a", "B"};
    for (int mode = 0; mode < 3; mode++) {
        CaseMode m(mode);
        std::mt19937 rng(500 + mode);
        auto pattern = [&](const char* root) {
            std::string s = root;
            int n = static_cast<int>(rng() % 5);
            for (int i = 0; i < n; i++)
                s += parts[rng() % 10];
            return s;
        };
        for (int round = 0; round < 300; round++) {
            MapRuleTable t;
            int n = 1 + static_cast<int>(rng() % 50);
            for (int i = 0; i < n; i++) {
                Error e;
                int kind = static_cast<int>(rng() % 8);
                t.Insert(Ref(pattern("//")), Ref(pattern("//")),
                         kind == 0   ? MapUnmap
                         : kind == 1 ? MapPlus
                                     : MapMap,
                         &e);
            }
            for (int k = 0; k < 60; k++) {
                int dir = k % 2;
                std::string path = "//";
                int len = static_cast<int>(rng() % 7);
                for (int i = 0; i < len; i++)
                    path += "ab/B"[rng() % 4];
                StrBuf out;
                const MapRule* r = t.Translate(dir, Ref(path), &out);
                std::string got = r ? std::string(out.Text(), out.Length()) : "-";
                ASSERT_EQ(got, LinearReading(t, path, dir)) << path << " mode " << mode;
            }
        }
    }
}

namespace {

// The text of a literal that may hold zero bytes.
template <size_t N> std::string Bytes(const char (&text)[N]) {
    // The length comes from the array type, less the closing zero, because a plain conversion from
    // a character pointer would stop at the first zero byte inside the text.
    return std::string(text, N - 1);
}

} // namespace

// The literal for give is cut before "5%5" and "e/" on purpose: an octal or hex escape takes in
// the digits that follow it, so merging the pieces would change the bytes.
TEST(ViewMap, HostileViewsEndWithinABudgetOfMilliseconds) {
    // Views a fuzzer found (each one line per pair of halves, the same on
    // both sides): their disambiguation and self-join took from half a second
    // to seconds under the former budget of 2^28 steps. Their work is now
    // counted against a budget of about a million steps, a few milliseconds.
    const std::string give = Bytes("/d/\x10//\xea\0d%%1%%2%%3%%4\0\0\0\0\0\0\0<\0\0\0\0\0\0\0"
                                   "5%5\0<\0\0\0\0\0\0\0<\0\0\0\0\0\0\0%%6f\x0f\x99"
                                   "e/");
    const std::string runs = Bytes("\0%%1%%3\"\0%%%\x02\0\0\0%%1%%2%%3\xf7\xf7\xf7\xf7\xf7\x01"
                                   "\x19%-%4\0\0\0%7\0\xfe%\xff\xff\xff\xff\xff\xff\x0ft");
    const std::vector<std::vector<Line>> views = {
        {{give, give, 3}},
        {{".t/.***", ".t/.***", 0},
         {"**~~~~~~~~~~~~~~~~***", "**~~~~~~~~~~~~~~~~***", 2},
         {"**~~~~~~~~~~~~~~~ot", "**~~~~~~~~~~~~~~~ot", 2}},
        {{runs, runs, 2}},
    };
    // Work is charged in steps of a pattern join or a coverage search, and by
    // the length of each line made: it may pass the budget by one line.
    auto withinBudget = [](const MapWork& w, const Error& e, size_t lines) {
        // The factor two stands for a self-join, in which the same lines are counted once for each
        // side.
        EXPECT_LE(w.budget, Joiner::BudgetForLines(static_cast<long>(2 * lines)));
        EXPECT_LE(w.budget, 1L << 21);
        EXPECT_LE(w.steps, w.budget + 1024);
        // Passing the budget has to surface as an error, or a caller would take an unfinished view
        // for a complete one. The reverse is not asserted.
        if (w.steps > w.budget) {
            EXPECT_TRUE(e.MatchesId(MsgMap::ExcessiveWildcards));
        }
    };
    int refused = 0;
    for (const auto& lines : views) {
        ViewMap v;
        Build(&v, lines);
        StrBuf out;
        Error te;
        (void)v.Translate(Ref("//depot/a/b.c"), &out, 0, &te);
        withinBudget(v.CleanWork(), te, lines.size());
        refused += te.Test();
        Error je;
        // Both operands are the same object, so the join must cope with reading and disambiguating
        // one view as first and second input.
        std::unique_ptr<ViewMap> joined = v.Join(0, v, 0, &je);
        withinBudget(v.JoinWork(), je, lines.size());
        EXPECT_EQ(joined == nullptr, je.Test());
        refused += je.Test();
    }
    // Each view runs out of its budget in one of the two.
    EXPECT_EQ(refused, 3);
}

// Guards against a budget so tight that ordinary views are refused. The directories share 50
// parents, so lines have long prefixes in common, yet each line can meet few others.
TEST(ViewMap, PlainViewsOfThousandsOfLinesJoinWellWithinTheirBudget) {
    ViewMap a, b;
    for (int k = 0; k < 1000; k++) {
        const std::string d = "p" + std::to_string(k % 50) + "/m" + std::to_string(k);
        Build(&a, {{"//depot/" + d + "/...", "//ws/" + d + "/...", 0},
                   {"//depot/" + d + "/tmp/...", "//ws/" + d + "/tmp/...", 1}});
        Build(&b, {{"//ws/" + d + "/...", "/root/" + d + "/...", 0}});
    }
    Error e;
    std::unique_ptr<ViewMap> j = a.Join(0, b, 0, &e);
    ASSERT_FALSE(e.Test());
    ASSERT_NE(j, nullptr);
    // Asking for less than a quarter leaves headroom for larger views. Both counters are read from
    // a, the view on which Join was called.
    EXPECT_LT(a.CleanWork().steps, a.CleanWork().budget / 4);
    EXPECT_LT(a.JoinWork().steps, a.JoinWork().budget / 4);
    EXPECT_EQ(Tr(*j, "//depot/p3/m3/a.c", 0), "/root/p3/m3/a.c");
    // The unmap line for "tmp" comes after the mapping that contains it, and this precedence has
    // to survive the join.
    EXPECT_EQ(Tr(*j, "//depot/p3/m3/tmp/x", 0), "-");
}

TEST(ViewMap, AJoinOfFewStepsButLongLinesStopsWithinItsBudget) {
    // Each pair of lines joins in a few dozen steps over "//ws/<k>/...",
    // but makes a line of some 128 KB: the lines made are work the budget
    // counts, so the join stops once their length passes it, at most one
    // line beyond.
    const std::string longName(64 * 1024, 'a');
    ViewMap a, b;
    for (int k = 0; k < 8; k++) {
        const std::string n = std::to_string(k);
        std::string left = "//depot/" + n;
        left += "/";
        left += longName;
        left += "/...";
        Build(&a, {{left, "//ws/" + n + "/...", 0}});
    }
    Build(&b, {{"//ws/...", "/root/" + longName + "/...", 0}});
    Error e;
    std::unique_ptr<ViewMap> j = a.Join(0, b, 0, &e);
    const MapWork& w = a.JoinWork();
    EXPECT_EQ(j, nullptr);
    EXPECT_TRUE(e.MatchesId(MsgMap::ExcessiveWildcards));
    // Eight lines of a and one of b: the budget depends on the number of lines, not on their
    // length.
    EXPECT_EQ(w.budget, Joiner::BudgetForLines(9));
    // The counter keeps the overshoot instead of being cut back to the budget, which lets the next
    // check bound it: one line holds the long name twice, 2 * 65,536 characters, with 1,024 spare
    // for the short parts and the search steps.
    EXPECT_GT(w.steps, w.budget);
    EXPECT_LE(w.steps, w.budget + 2 * static_cast<long>(longName.size()) + 1024);
}

TEST(ViewMap, AOneLineViewJoinsWithAVeryLargeOne) {
    // The budget grows with the lines of both views: a one-line view joined
    // either way with one of 2,000 long lines still succeeds, though making
    // those lines takes more than the budget of a few lines.
    const std::string deep = "/" + std::string(100, 'd');
    ViewMap one, large;
    Build(&one, {{"//depot/...", "//ws/...", 0}});
    for (int k = 0; k < 2000; k++) {
        const std::string d = "p" + std::to_string(k % 100) + "/m" + std::to_string(k) + deep;
        Build(&large, {{"//ws/" + d + "/...", "/root/" + d + "/...", 0}});
    }
    struct Case {
        ViewMap* first;
        std::string from, want;
    } cases[] = {
        {&one, "//depot/p7/m1907" + deep + "/a.c", "/root/p7/m1907" + deep + "/a.c"},
        {&large, "/root/p7/m1907" + deep + "/a.c", "//depot/p7/m1907" + deep + "/a.c"},
    };
    for (const Case& c : cases) {
        Error e;
        // The second case travels both views right to left, from "/root" through "//ws" to
        // "//depot". The starting side becomes the left half of the result, so both joins are then
        // translated in direction 0.
        std::unique_ptr<ViewMap> j =
            c.first == &one ? one.Join(0, large, 0, &e) : large.Join(1, one, 1, &e);
        ASSERT_FALSE(e.Test()) << c.from;
        ASSERT_NE(j, nullptr);
        // The work is kept by the view on which Join was called, which is a different one in each
        // case.
        const MapWork& w = c.first->JoinWork();
        EXPECT_EQ(j->Count(), 2000);
        // Shows that the case means something: a budget for two lines would not have been enough.
        EXPECT_GT(w.steps, Joiner::BudgetForLines(2));
        EXPECT_LE(w.steps, w.budget);
        EXPECT_EQ(Tr(*j, c.from, 0), c.want);
    }
}

// One mark is taken off and the rest is left alone, so in "-+//depot/x/..." the '+' becomes part
// of the path. An '&' is not read as a mark here, although Insert knows a type for it. A lone "-"
// gives an unmap line with an empty side, and empty text a plain one.
TEST(ViewMap, AViewLineCarriesOneLeadingKindMark) {
    struct Case {
        const char* left;
        int type;
        const char* side;
    } cases[] = {
        {"//depot/x/...", 0, "//depot/x/..."},
        {"-//depot/x/...", 1, "//depot/x/..."},
        {"+//depot/x/...", 2, "//depot/x/..."},
        {"-+//depot/x/...", 1, "+//depot/x/..."},
        {"+-//depot/x/...", 2, "-//depot/x/..."},
        {"--//depot/x/...", 1, "-//depot/x/..."},
        {"&//depot/x/...", 0, "&//depot/x/..."},
        {"-", 1, ""},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        const ViewLineMark mark = ReadViewLineMark(StrPtr(c.left));
        EXPECT_EQ(mark.type, c.type) << c.left;
        EXPECT_EQ(std::string(mark.side.Text(), mark.side.Length()), c.side) << c.left;
    }
}

// Tests of the diff engine: the shape of its result for the edge cases, hash
// collisions, the cost limit, and a property test against a
// dynamic-programming longest common subsequence on random inputs.
#include "support/diff/DiffEngine.h"

#include "DiffTestUtil.h"
#include "tests/common/TunableScope.h"
#include "support/diff/DiffSequence.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Checks the list of common runs that DiffEngine finds between two lists of lines. Pair writes
// both lists to files, reads them into sequences and sets up the engine, all while it is being
// built; Result and CheckSnakes then walk the linked list from Head. A run is a pair of half-open
// ranges, and the gaps between runs are the changes. Fixed cases compare the exact list, while
// random ones compare the summed length with Lcs, a slow but simple reference. Lowering
// diff.slimit2 before a Pair is built gives a valid list that may not be a longest one.
std::string Join(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines)
        s += l + "\n";
    return s;
}

// Repeated blanks yield no empty words, and an empty string yields an empty list, which stands for
// an empty file.
std::vector<std::string> Split(const std::string& words) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < words.size()) {
        size_t sp = words.find(' ', pos);
        if (sp == std::string::npos)
            sp = words.size();
        if (sp > pos)
            out.push_back(words.substr(pos, sp - pos));
        pos = sp + 1;
    }
    return out;
}

struct Pair {
    Pair(const TempDir& dir, const std::vector<std::string>& a, const std::vector<std::string>& b)
        : fa(InputFile(dir.Write("a", Join(a)))), fb(InputFile(dir.Write("b", Join(b)))),
          sa(fa.get(), DiffOptions(), &e), sb(fb.get(), DiffOptions(), &e), engine(&sa, &sb, 0) {}
    // Members are built in this order: the sequences need the error and the files, and the engine
    // needs both sequences. Moving a field can make a constructor use something not yet built.
    Error e;
    std::unique_ptr<FileSys> fa, fb;
    DiffSequence sa, sb;
    DiffEngine engine;
};

using Snakes = std::vector<std::array<int, 4>>;

Snakes Result(const DiffEngine& engine) {
    Snakes out;
    for (const Snake* s = engine.Head(); s; s = s->next)
        out.push_back({s->xStart, s->xEnd, s->yStart, s->yEnd});
    return out;
}

// Checks the list's shape and that every run is truly common; answers the
// common length.
int CheckSnakes(const DiffEngine& engine, const std::vector<std::string>& a,
                const std::vector<std::string>& b) {
    const Snake* s = engine.Head();
    // The list starts at 0, 0 even if the files differ from their first line; the first run is
    // then empty.
    EXPECT_TRUE(s && s->xStart == 0 && s->yStart == 0);
    int common = 0;
    const Snake* last = nullptr;
    for (; s; s = s->next) {
        EXPECT_EQ(s->xEnd - s->xStart, s->yEnd - s->yStart);
        EXPECT_LE(s->xStart, s->xEnd);
        // Runs go forward in both files without overlap. Only the last one may touch its
        // predecessor in both.
        if (last) {
            EXPECT_GE(s->xStart, last->xEnd);
            EXPECT_GE(s->yStart, last->yEnd);
            // Touching runs would have been merged.
            EXPECT_TRUE(s->xStart > last->xEnd || s->yStart > last->yEnd || !s->next);
        }
        for (int i = s->xStart, j = s->yStart; i < s->xEnd; i++, j++)
            if (a[i] != b[j]) {
                ADD_FAILURE() << "lines " << i << " and " << j << " reported common";
                // No common length is negative, so -1 makes the caller's own check fail as well.
                return -1;
            }
        common += s->xEnd - s->xStart;
        last = s;
    }
    // The last run reaches the end of both files, if need be as an empty run, so that a change in
    // the final lines is bounded too.
    EXPECT_TRUE(last && last->xEnd == static_cast<int>(a.size()) &&
                last->yEnd == static_cast<int>(b.size()));
    return common;
}

int Lcs(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // A row depends only on the one before it, so two rows are enough. prev[j] is the best length
    // for the lines of a handled so far against the first j lines of b; index 0 stays 0.
    std::vector<int> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
    for (size_t i = 1; i <= a.size(); i++) {
        for (size_t j = 1; j <= b.size(); j++)
            cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
        std::swap(prev, cur);
    }
    // The swap has put the finished row in prev. With an empty a the loop did not run and this is
    // 0.
    return prev[b.size()];
}

// One-letter lines from a small alphabet give many equal lines and so many competing ways to
// match.
std::vector<std::string> RandomLines(std::mt19937& rng, int n, int alphabet) {
    std::vector<std::string> out;
    for (int i = 0; i < n; i++)
        out.push_back(std::string(1, static_cast<char>('a' + rng() % alphabet)));
    return out;
}

// B as A with random deletions, insertions and replacements.
std::vector<std::string> Edit(std::mt19937& rng, const std::vector<std::string>& a, int alphabet,
                              int percent) {
    std::vector<std::string> out;
    for (const std::string& l : a) {
        unsigned r = rng() % 100;
        // At 30 percent, draws 0 to 9 drop the line. Below 3 percent the division gives 0 and no
        // line is dropped.
        if (r < static_cast<unsigned>(percent) / 3)
            continue;
        if (r < static_cast<unsigned>(percent) * 2 / 3)
            out.push_back(std::string(1, static_cast<char>('a' + rng() % alphabet)));
        else if (r < static_cast<unsigned>(percent))
            out.push_back(std::string(1, static_cast<char>('a' + rng() % alphabet)));
        out.push_back(l);
    }
    return out;
}

} // namespace

TEST(DiffEngine, EdgeCaseShapes) {
    // The closing run is empty when the files end in a change: "a b" against "a b Y" needs {2, 2,
    // 3, 3} to bound the added line. "X a b" against "a b" ends in common lines and needs no such
    // run.
    struct Case {
        const char* a;
        const char* b;
        Snakes snakes;
    } cases[] = {
        {"", "", {{0, 0, 0, 0}}},
        {"", "x y z", {{0, 0, 0, 0}, {0, 0, 3, 3}}},
        {"x y z", "", {{0, 0, 0, 0}, {3, 3, 0, 0}}},
        {"a b c", "a b c", {{0, 3, 0, 3}}},
        {"a b c X e f", "a b c Y e f", {{0, 3, 0, 3}, {4, 6, 4, 6}}},
        {"X a b", "a b", {{0, 0, 0, 0}, {1, 3, 0, 2}}},
        {"a b", "a b Y", {{0, 2, 0, 2}, {2, 2, 3, 3}}},
        {"a b c d", "e f g", {{0, 0, 0, 0}, {4, 4, 3, 3}}},
        // Common runs are pushed as far forward as equality allows.
        {"a x a", "a", {{0, 1, 0, 1}, {3, 3, 1, 1}}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        Pair p(dir, Split(c.a), Split(c.b));
        ASSERT_FALSE(p.e.Test());
        EXPECT_EQ(Result(p.engine), c.snakes) << c.a << " / " << c.b;
    }
}

// The two lines hash alike: the engine must still report them as a change.
TEST(DiffEngine, HashCollisionsAreNeverCommon) {
    TempDir dir;
    Pair p(dir, Split("p q Zq9l6Tzn r s"), Split("p q krZxPWYO r s"));
    // The test proves something only while these two words share a hash. A change to the hash
    // function stops it here, and another colliding pair is then needed.
    ASSERT_EQ(p.sa.Hash(2), p.sb.Hash(2));
    EXPECT_EQ(Result(p.engine), (Snakes{{0, 2, 0, 2}, {3, 5, 3, 5}}));

    Pair whole(dir, Split("Zq9l6Tzn"), Split("krZxPWYO"));
    EXPECT_EQ(Result(whole.engine), (Snakes{{0, 0, 0, 0}, {1, 1, 1, 1}}));
}

TEST(DiffEngine, CostLimitFollowsInputSize) {
    TempDir dir;
    std::vector<std::string> lines(1000, "l");
    Pair small(dir, lines, lines);
    EXPECT_EQ(small.engine.Limit(), 1000);

    // Has to come before large is built, as the engine is constructed inside Pair.
    TunableScope g("diff.slimit2=10000");
    Pair large(dir, lines, lines);
    EXPECT_EQ(large.engine.Limit(), 42);
}

TEST(DiffEngine, RandomPairsMatchLongestCommonSubsequence) {
    // With a fixed seed a failing round can be repeated, and taking remainders of mt19937 gives
    // the same numbers with any standard library.
    std::mt19937 rng(20261215);
    TempDir dir;
    for (int round = 0; round < 60; round++) {
        int alphabet = 2 + rng() % 7;
        std::vector<std::string> a = RandomLines(rng, rng() % 2001, alphabet);
        // Every third round compares unrelated files; the others edit a, so that long common runs
        // occur as well. Edit can lengthen the list, hence the cut to 2000 below.
        std::vector<std::string> b = round % 3 == 0 ? RandomLines(rng, rng() % 2001, alphabet)
                                                    : Edit(rng, a, alphabet, 1 + rng() % 40);
        if (b.size() > 2000)
            b.resize(2000);
        Pair p(dir, a, b);
        ASSERT_FALSE(p.e.Test());
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(CheckSnakes(p.engine, a, b), Lcs(a, b));
    }
}

// With the limit forced down, boxes are cut at their centre: the result stays
// a valid list of truly common runs, only not always a longest one.
TEST(DiffEngine, OverBudgetBoxesStayValid) {
    TunableScope g("diff.slimit2=10000");
    std::mt19937 rng(7);
    TempDir dir;
    for (int round = 0; round < 20; round++) {
        int alphabet = 2 + rng() % 5;
        std::vector<std::string> a = RandomLines(rng, 500 + rng() % 1500, alphabet);
        std::vector<std::string> b =
            round % 2 ? RandomLines(rng, 500 + rng() % 1500, alphabet) : Edit(rng, a, alphabet, 30);
        Pair p(dir, a, b);
        ASSERT_EQ(p.engine.Limit(), 42);
        SCOPED_TRACE("round " + std::to_string(round));
        // No list of common runs can beat the longest common subsequence, so Lcs is an upper bound
        // here and not the expected value.
        int common = CheckSnakes(p.engine, a, b);
        EXPECT_LE(common, Lcs(a, b));
        EXPECT_GT(common, 0);
    }
}

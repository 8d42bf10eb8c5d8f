// Tests of VarArray growth, the VVarArray quicksort, StrBufArray and
// StrViewArray.
#include "support/text/VarArray.h"

#include "tests/common/TunableScope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Sorts pointers to ints and counts comparisons.
class IntArray : public VVarArray {
public:
    // The array holds pointers into the copied vector, so that vector must not grow or shrink
    // afterwards. The copy is complete before the first Put, since members are initialized before
    // the body runs.
    explicit IntArray(const std::vector<int>& v) : values(v) {
        for (int& x : values)
            Put(&x);
    }
    int Compare(const void* a, const void* b) const override {
        ++compares;
        int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
        // Subtracting instead could overflow, as the random inputs span the whole int range.
        return (x > y) - (x < y);
    }
    // The elements belong to the values vector, so there is nothing to free here.
    void Destroy(void*) override {}
    std::vector<int> Sorted() const {
        std::vector<int> out;
        for (int i = 0; i < Count(); ++i)
            out.push_back(*static_cast<int*>(Get(i)));
        return out;
    }
    // Mutable because Compare is const and still has to count.
    mutable long compares = 0;

private:
    std::vector<int> values;
};

} // namespace

TEST(VarArray, GrowsToSeventyFiveThenOneAndAHalfTimesPlusSeventyFive) {
    VarArray a;
    int x;
    std::vector<int> capacities;
    for (int i = 1; i <= 188; ++i) {
        int before = a.Capacity();
        a.Put(&x);
        // Records the number of the Put that caused growth. Capacity 75 is full at the 76th and
        // becomes 75 + 37 + 75 = 187; that is full at the 188th and becomes 187 + 93 + 75 = 355,
        // with halves rounded down.
        if (a.Capacity() != before)
            capacities.push_back(i);
        if (i == 1) {
            EXPECT_EQ(75, a.Capacity());
        }
        if (i == 76) {
            EXPECT_EQ(187, a.Capacity());
        }
    }
    EXPECT_EQ(355, a.Capacity());
    EXPECT_EQ((std::vector<int>{1, 76, 188}), capacities);
}

TEST(VarArray, RemoveAtMovesLaterElementsDownAndIgnoresBadIndexes) {
    VarArray a;
    int v[4] = {0, 1, 2, 3};
    for (int& x : v)
        a.Put(&x);
    a.RemoveAt(1);
    a.RemoveAt(-1);
    // After the first removal 3 elements remain at indexes 0 to 2, so 3 is just past the end.
    a.RemoveAt(3);
    ASSERT_EQ(3, a.Count());
    EXPECT_EQ(&v[0], a.Get(0));
    EXPECT_EQ(&v[2], a.Get(1));
    EXPECT_EQ(&v[3], a.Get(2));
}

TEST(VarArray, TracesGrowthAndDestructionAtRecordsLevels) {
    TunableScope tunables("records=5");
    testing::internal::CaptureStdout();
    {
        VarArray a;
        // Only the address is stored; the value is not read.
        int x;
        a.Put(&x);
    }
    // The inner block has ended by now, so the destructor's line is in the capture too. It shows
    // the count and then the capacity, 1/75.
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ("VarArray extend 75\n~VarArray 1/75\n", out);
}

TEST(VVarArray, MedianOfThree) {
    struct Case {
        int a, b, c, median;
    } cases[] = {{1, 2, 3, 1}, {3, 2, 1, 1}, {2, 1, 3, 0}, {2, 3, 1, 0},
                 {1, 3, 2, 2}, {3, 1, 2, 2}, {2, 2, 2, 2}, {1, 1, 2, 0}};
    for (const Case& c : cases) {
        IntArray a({c.a, c.b, c.c});
        // The result is a position, not a value. With ties several positions would be correct, but
        // the table fixes one: 2 for three equal values and 0 for 1, 1, 2.
        int m = a.MedianOfThree(0, 1, 2);
        EXPECT_EQ(c.median, m) << c.a << c.b << c.c;
    }
}

TEST(VVarArray, SortsEveryShapeOfInput) {
    // The fixed seed yields the same numbers in every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<int> sizes = {0, 1, 2, 6, 7, 8, 40, 41, 100, 1000, 5000};
    for (int n : sizes) {
        std::vector<std::vector<int>> inputs;
        std::vector<int> v(n);
        for (int i = 0; i < n; ++i)
            v[i] = i;
        inputs.push_back(v); // sorted
        std::reverse(v.begin(), v.end());
        inputs.push_back(v); // reversed
        for (int& x : v)
            x = static_cast<int>(rng() % 5); // many duplicates
        inputs.push_back(v);
        for (int& x : v)
            x = static_cast<int>(rng());
        inputs.push_back(v);
        // Rises and then falls: n = 6 gives 0, 1, 2, 3, 2, 1.
        for (int i = 0; i < n; ++i)
            v[i] = i < n / 2 ? i : n - i; // organ pipe
        inputs.push_back(v);
        for (const auto& in : inputs) {
            IntArray a(in);
            a.SortRange(0, a.Count());
            std::vector<int> want = in;
            std::sort(want.begin(), want.end());
            EXPECT_EQ(want, a.Sorted()) << "n=" << n;
        }
    }
}

TEST(VVarArray, SortsOnlyTheGivenRange) {
    // The largest value stands first and the smallest last, so both would move if the sort reached
    // beyond its range.
    IntArray a({9, 5, 4, 3, 2, 1, 0, 8, -1});
    a.SortRange(1, 7);
    EXPECT_EQ((std::vector<int>{9, 0, 1, 2, 3, 4, 5, 8, -1}), a.Sorted());
}

TEST(VVarArray, EqualElementsTakeOnePassAndNoRecursion) {
    for (int n : {41, 100, 1000}) {
        IntArray a(std::vector<int>(n, 3));
        a.SortRange(0, n);
        // Pivot choice (at most 12 compares) plus one compare per other element.
        EXPECT_LE(a.compares, n - 1 + 12) << n;
    }
}

TEST(StrBufArray, SortFoldedOrExact) {
    StrBufArray a;
    for (const char* s : {"b", "A", "a", "B"})
        a.AppendNew()->Assign(s);
    a.Sort(false);
    ASSERT_EQ(4, a.Count());
    // Folded, "a" and "A" are equal and may come in either order, so only the folded letter is
    // checked.
    EXPECT_EQ('a', StrPtr::Fold(a.Get(0)->Text()[0]));
    EXPECT_EQ('a', StrPtr::Fold(a.Get(1)->Text()[0]));
    EXPECT_EQ('b', StrPtr::Fold(a.Get(2)->Text()[0]));
    EXPECT_EQ('b', StrPtr::Fold(a.Get(3)->Text()[0]));
    a.Sort(true);
    std::string order;
    for (int i = 0; i < a.Count(); ++i)
        order += a.Get(i)->Text();
    // The exact order puts capitals first, as their byte values are lower.
    EXPECT_EQ("ABab", order);
    EXPECT_EQ(nullptr, a.Get(4));
    EXPECT_EQ(nullptr, a.Get(-1));
    // Clearing must leave the array usable, which the append after it checks.
    a.Clear();
    EXPECT_EQ(0, a.Count());
    a.AppendNew()->Assign("again");
    EXPECT_STREQ("again", a.Get(0)->Text());
}

TEST(StrViewArray, KeepsBorrowedReferencesAcrossGrowth) {
    StrViewArray a;
    std::vector<std::string> texts;
    for (int i = 0; i < 25; ++i)
        texts.push_back("t" + std::to_string(i));
    // Appending starts only once texts is complete: growing that vector could move its strings and
    // leave the stored references dangling.
    for (const std::string& t : texts)
        a.Append(StrPtr(t.c_str()));
    ASSERT_EQ(25, a.Count());
    for (int i = 0; i < 25; ++i)
        EXPECT_EQ(texts[i].c_str(), a.Get(i).Text());
    a.Clear();
    EXPECT_EQ(0, a.Count());
}

// Tests of the diff output: flags parsing, the six forms on small cases, the
// stream and file line-end rules, and real tools as oracles: GNU patch must
// turn the first file into the second with our unified and context output,
// and our normal output must equal GNU diff's where the minimal script is
// unique.
#include "support/diff/DiffOutput.h"

#include "DiffTestUtil.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Runs one diff of two texts with the flags; to an output file unless
// toStream is set.
std::string RunDiff(const TempDir& dir, const std::string& a, const std::string& b,
                    const char* flags, bool toStream = false) {
    // The names a and b matter beyond this function: the GNU diff test runs the tool on the files
    // left behind here.
    auto fa = InputFile(dir.Write("a", a));
    auto fb = InputFile(dir.Write("b", b));
    DiffOptions o;
    o.Parse(StrPtr(flags));
    DiffOutput d;
    Error e;
    // Write later copies lines back from the two inputs, so fa and fb have to live until Finish is
    // done.
    d.Analyze(fa.get(), fb.get(), o, &e);
    EXPECT_FALSE(e.Test());
    FILE* stream = nullptr;
    if (toStream) {
        stream = tmpfile();
        d.UseStream(stream);
    } else {
        d.CreateOutputFile(StrPtr(dir.Path("out").c_str()), &e);
    }
    d.Write(o);
    // Has to come before the output is read. It also reports failures met in Write, which takes no
    // Error of its own.
    d.Finish(&e);
    EXPECT_FALSE(e.Test());
    if (!toStream)
        return ReadFile(dir.Path("out"));
    // The stream was written last, and C requires a flush or a reposition before it may be read.
    std::fflush(stream);
    std::rewind(stream);
    std::string got;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, stream)) > 0;)
        got.append(buf, n);
    // The stream handed to UseStream is still open after Finish, so it is closed here, once its
    // text has been read.
    std::fclose(stream);
    return got;
}

// Each line holds its own number, so the ranges in a hunk header can be checked against the text
// by eye. If from is above to, the result is empty.
std::string Lines(int from, int to) {
    std::string s;
    for (int i = from; i <= to; i++)
        s += std::to_string(i) + "\n";
    return s;
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

} // namespace

TEST(DiffOptions, ParseFlags) {
    // Letters are read from left to right and the last one for a field wins: "cub" ends with form
    // 2, "hl" with reader 2 but "lh" with reader 1, because h sets a reader as well. Digits gather
    // into one number even across a letter, so "1u2" gives 12. Unknown characters are skipped, and
    // a context of -1 means that no digits were given.
    struct Case {
        const char* flags;
        int form, reader, mode, context;
    } cases[] = {
        {"", 0, 0, 0, -1},     {"c", 1, 0, 0, -1},  {"U", 2, 0, 0, -1},  {"u5", 2, 0, 0, 5},
        {"1u2", 2, 0, 0, 12},  {"n", 3, 0, 0, -1},  {"s", 5, 0, 0, -1},  {"h", 4, 1, 0, -1},
        {"v", 4, 5, 0, -1},    {"hl", 4, 2, 0, -1}, {"lh", 4, 1, 0, -1}, {"cub", 2, 3, 0, -1},
        {"w", 0, 4, 0, -1},    {"g", 0, 0, 1, -1},  {"Tg", 0, 0, 1, -1}, {"t", 0, 0, 2, -1},
        {"xyz?0", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        DiffOptions o;
        o.Parse(StrPtr(c.flags));
        EXPECT_EQ(o.form, c.form) << c.flags;
        EXPECT_EQ(o.reader, c.reader) << c.flags;
        EXPECT_EQ(o.mode, c.mode) << c.flags;
        EXPECT_EQ(o.context, c.context) << c.flags;
    }
    DiffOptions o;
    o.ParseOptional(nullptr);
    // With a null pointer the four fields add up to 0, whereas Parse of an empty string leaves
    // context at -1 and would give -1.
    EXPECT_EQ(o.form + o.reader + o.mode + o.context, 0);
    StrPtr u("u");
    o.ParseOptional(&u);
    EXPECT_EQ(o.form, 2);
}

TEST(DiffOutput, FormsOnSmallCases) {
    // Equal files give no output except with s, which prints its three lines of zeros. Looser
    // comparison counts as equality too: "uw" treats "a b" and "ab" as the same line and prints
    // nothing. Under "ub" the unchanged line is printed as the first file has it.
    struct Case {
        const char* flags;
        std::string a, b, expected;
    } cases[] = {
        {"", "a\nb\n", "a\nb\n", ""},
        {"c", "a\nb\n", "a\nb\n", ""},
        {"u", "a\nb\n", "a\nb\n", ""},
        {"n", "a\nb\n", "a\nb\n", ""},
        {"h", "a\nb\n", "a\nb\n", ""},
        {"s", "a\nb\n", "a\nb\n",
         "add 0 chunks 0 lines\ndeleted 0 chunks 0 lines\nchanged 0 chunks 0 / 0 lines\n"},
        {"", Lines(1, 5), Lines(1, 7), "5a6,7\n> 6\n> 7\n"},
        {"", Lines(1, 5), "1\n2\n5\n", "3,4d2\n< 3\n< 4\n"},
        {"", "x\n", "y\n", "1c1\n< x\n---\n> y\n"},
        {"u", "", "a\nb\nc\n", "@@ -0,0 +1,3 @@\n+a\n+b\n+c\n"},
        {"u", "a\nb\n", "", "@@ -1,2 +0,0 @@\n-a\n-b\n"},
        {"u", "a\nb\n", "a\nc\n", "@@ -1,2 +1,2 @@\n a\n-b\n+c\n"},
        {"u0", Lines(1, 20), Lines(1, 9) + "x\n" + Lines(11, 20), "@@ -10,1 +10,1 @@\n-10\n+x\n"},
        {"u0", Lines(1, 5), Lines(1, 3) + "x\n" + Lines(4, 5), "@@ -3,0 +4,1 @@\n+x\n"},
        {"u1", Lines(1, 20), Lines(1, 9) + "x\n" + Lines(11, 20),
         "@@ -9,3 +9,3 @@\n 9\n-10\n+x\n 11\n"},
        {"u", "a\nb", "a\nc",
         "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n"
         "\\ No newline at end of file\n"},
        {"", "a\nb", "a\nc", "2c2\n< b---\n> c"},
        {"c", "a\nb\nc\nd\ne\n", "a\nb\nX\nd\ne\n",
         "***************\n*** 1,5 ****\n  a\n  b\n! c\n  d\n  e\n--- 1,5 ----\n  a\n  b\n! X\n"
         "  d\n  e\n"},
        {"c", "a\nb\n", "a\nb\nc\n",
         "***************\n*** 1,2 ****\n--- 1,3 ----\n  a\n  b\n+ c\n"},
        {"c1", "a\nb\nc\n", "a\nc\n",
         "***************\n*** 1,3 ****\n  a\n- b\n  c\n--- 1,2 ----\n"},
        {"n", "a\nb\nc\n", "a\nX\nc\n", "d2 1\na2 1\nX\n"},
        {"n", "b\n", "a\nb\n", "a0 1\na\n"},
        {"s", "a\nb\nc\nd\n", "a\nX\nc\nd\ne\n",
         "add 1 chunks 1 lines\ndeleted 0 chunks 0 lines\nchanged 1 chunks 1 / 1 lines\n"},
        {"h", "the quick fox\n", "the slow fox\n",
         "the <font color=red>quick </font><font color=blue>slow </font>fox\n"},
        {"v", "x+=1;\n", "x-=1;\n", "x<font color=red>+=</font><font color=blue>-=</font>1;\n"},
        {"hl", "a\r\nb\n", "a\nc\n", "a\r\n<font color=red>b\n</font><font color=blue>c\n</font>"},
        {"ub", "a  b\nc\n", "a b\nd\n", "@@ -1,2 +1,2 @@\n a  b\n-c\n+d\n"},
        {"uw", "a b\nc\n", "ab\r\nc", ""},
        {"ul", "a\r\nb\r\n", "a\nb", ""},
    };
    TempDir dir;
    for (const Case& c : cases)
        EXPECT_EQ(RunDiff(dir, c.a, c.b, c.flags), c.expected)
            << "flags '" << c.flags << "' on '" << c.a << "' / '" << c.b << "'";
}

TEST(DiffOutput, HunksJoinAcrossAtMostTwiceTheContext) {
    TempDir dir;
    std::string a = Lines(1, 30);
    // Lines 5 and 12 changed: six unchanged lines between them.
    std::string near = Lines(1, 4) + "x\n" + Lines(6, 11) + "y\n" + Lines(13, 30);
    // Lines 5 and 13 changed: seven unchanged lines between them.
    std::string far = Lines(1, 4) + "x\n" + Lines(6, 12) + "y\n" + Lines(14, 30);
    // The default context is 3, so two changes share a hunk as long as the 3 lines after one and
    // the 3 before the next leave no line out: a gap of 6 joins, a gap of 7 splits.
    EXPECT_EQ(Count(RunDiff(dir, a, near, "u"), "@@ -"), 1);
    EXPECT_EQ(Count(RunDiff(dir, a, far, "u"), "@@ -"), 2);
    EXPECT_EQ(Count(RunDiff(dir, a, near, "c"), "***************"), 1);
    EXPECT_EQ(Count(RunDiff(dir, a, far, "c"), "***************"), 2);
    EXPECT_EQ(RunDiff(dir, a, near, "u5").substr(0, 19), "@@ -1,17 +1,17 @@\n ");
}

TEST(DiffOutput, StreamsGetLfAndFilesKeepLineEnds) {
    TempDir dir;
    std::string a = "a\r\nb\r\n", b = "a\r\nc\r\n";
    // The last argument selects the stream, where CR LF comes out as LF; the same diff to a file
    // keeps the CR.
    EXPECT_EQ(RunDiff(dir, a, b, "u", true), "@@ -1,2 +1,2 @@\n a\n-b\n+c\n");
    EXPECT_EQ(RunDiff(dir, a, b, "u"), "@@ -1,2 +1,2 @@\n a\r\n-b\r\n+c\r\n");
}

TEST(DiffOutput, UnreadableSecondFileShowsFirstWhollyDeleted) {
    TempDir dir;
    // Such a long line has to come out whole, as one deleted line. The unfinished line "last" gets
    // a line end and, unlike in the ordinary unified form, no note that it lacked one.
    std::string longLine(9000, 'z');
    struct Case {
        std::string a, expected;
    } cases[] = {
        {"x\ny\n", "@@ -1,2 +0,0 @@\n-x\n-y\n"},
        {"x\n" + longLine + "\nlast", "@@ -1,3 +0,0 @@\n-x\n-" + longLine + "\n-last\n"},
    };
    for (const Case& c : cases) {
        auto fa = InputFile(dir.Write("a", c.a));
        auto fb = InputFile(dir.Path("missing"));
        DiffOptions o;
        o.Parse(StrPtr("u"));
        DiffOutput d;
        Error e;
        d.Analyze(fa.get(), fb.get(), o, &e);
        // The second file does not exist, so Analyze has to fail before the fallback makes sense.
        // The same e is passed on, and it must be clear again once WriteAllDeleted is done.
        ASSERT_TRUE(e.Test());
        d.CreateOutputFile(StrPtr(dir.Path("out").c_str()), &e);
        d.WriteAllDeleted(fa.get(), &e);
        EXPECT_FALSE(e.Test());
        d.Finish(&e);
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(ReadFile(dir.Path("out")), c.expected);
    }
}

// Lines copied back for the output can fail to read too: Finish says so.
TEST(DiffOutput, ReadFailureWhileWritingIsReported) {
    TempDir dir;
    // At 108894 bytes the file is large enough that writing the first lines means reading them
    // from the file again.
    std::string a = Lines(1, 20000);
    FailingFile fa;
    fa.SetPath(StrPtr(dir.Write("a", a).c_str()));
    fa.good = static_cast<int64_t>(a.size());
    auto fb = InputFile(dir.Write("b", "x\n" + a));
    DiffOptions o;
    o.Parse(StrPtr("u"));
    DiffOutput d;
    Error e;
    d.Analyze(&fa, fb.get(), o, &e);
    ASSERT_FALSE(e.Test());
    // good was the full size during Analyze, which therefore succeeded. Setting it to 0 only now
    // makes sure that the failure comes from copying lines back for the output.
    fa.good = 0;
    d.CreateOutputFile(StrPtr(dir.Path("out").c_str()), &e);
    d.Write(o);
    d.Finish(&e);
    EXPECT_TRUE(e.Test());
}

TEST(DiffOutput, OutputFileThatCannotBeMadeFails) {
    TempDir dir;
    DiffOutput d;
    Error e;
    // The directories above the file do not exist, so it cannot be created.
    d.CreateOutputFile(StrPtr(dir.Path("no/such/dir").c_str()), &e);
    EXPECT_TRUE(e.Test());
}

// GNU patch applies our unified and context output to the first file and
// must produce the second.
TEST(DiffOutput, PatchTurnsFirstFileIntoSecond) {
    std::mt19937 rng(1215);
    TempDir dir;
    const char* flags[] = {"u", "u0", "u1", "c", "c1"};
    for (int round = 0; round < 40; round++) {
        int alphabet = 2 + rng() % 6;
        std::string a, b;
        // Rounds 0, 1 and 8 have an empty first file, and rounds 2, 3 and 9 an empty second one.
        // With the flags chosen by round % 5, this covers u, u0 and c for the first kind and u1, c
        // and c1 for the second.
        int na = round < 2 || round == 8 ? 0 : rng() % 400;
        int nb = round == 2 || round == 3 || round == 9 ? 0 : rng() % 400;
        for (int i = 0; i < na; i++)
            a += std::string(1, 'a' + rng() % alphabet) + "\n";
        for (int i = 0; i < nb; i++)
            b += std::string(1, 'a' + rng() % alphabet) + "\n";
        const char* f = flags[round % 5];
        // Unified output marks a missing last line end; context output cannot.
        if (f[0] == 'u' && round % 3 == 0) {
            // pop_back on an empty string is undefined, so both texts are checked. The character
            // removed is the closing line end.
            if (!a.empty())
                a.pop_back();
            if (!b.empty())
                b.pop_back();
        }
        std::string diff = RunDiff(dir, a, b, f);
        dir.Write("patch", diff);
        dir.Write("orig", a);
        SCOPED_TRACE("round " + std::to_string(round) + " flags " + f + "\n" + diff);
        // -f keeps patch from asking questions, -u or -c names the format so that it need not be
        // guessed, and -o sends the result elsewhere and leaves orig as it was.
        int rc = RunProgram({"patch", "-s", "-f", f[0] == 'u' ? "-u" : "-c", "-o",
                             dir.Path("result"), "-i", dir.Path("patch"), dir.Path("orig")},
                            "");
        // Equal files give an empty diff, which holds no patch to apply, so the exit status is
        // checked only for files that differ.
        if (a == b) {
            EXPECT_EQ(diff, "");
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(ReadFile(dir.Path("result")), b);
    }
}

// Lines unique within each file and B made from A by deletions and
// insertions of new lines: the minimal script is unique, so GNU diff and we
// must write the same normal output.
TEST(DiffOutput, NormalOutputMatchesGnuDiff) {
    std::mt19937 rng(4242);
    TempDir dir;
    for (int round = 0; round < 20; round++) {
        std::string a, b;
        // Counts up through the whole round, so that no added line occurs twice; the prefix "new"
        // keeps these lines apart from those of a.
        int fresh = 100000;
        int n = rng() % 1500;
        int percent = 1 + rng() % 30;
        for (int i = 0; i < n; i++) {
            std::string line = "line " + std::to_string(i) + "\n";
            a += line;
            // This draw may put one to three new lines before the current line, as k starts at 0
            // to 2 and the loop includes 0. A separate draw further down may drop the line itself.
            // Both together produce a change instead of a plain addition or deletion.
            unsigned r = rng() % 100;
            if (r < static_cast<unsigned>(percent))
                for (int k = rng() % 3; k >= 0; k--)
                    b += "new " + std::to_string(fresh++) + "\n";
            if (rng() % 100 >= static_cast<unsigned>(percent))
                b += line;
        }
        std::string ours = RunDiff(dir, a, b, "");
        std::string theirs;
        int rc = RunProgram({"diff", dir.Path("a"), dir.Path("b")}, dir.Path("gnu"));
        // GNU diff exits with 0 for equal files, 1 for different ones and 2 for trouble, so a
        // failed run stops the test before the outputs are compared.
        ASSERT_EQ(rc, a == b ? 0 : 1);
        EXPECT_EQ(ours, ReadFile(dir.Path("gnu"))) << "round " << round;
    }
}

// Ignore rules: pattern expansion, the defaults, ignore files up the directory
// chain, '!' rules, the where text and the rule-list cache.

#include "support/map/IgnoreRules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/StrTestHelpers.h"

namespace {

std::vector<std::string> Texts(const StrBufArray& a) {
    std::vector<std::string> v;
    for (int i = 0; i < a.Count(); i++)
        v.emplace_back(a.Get(i)->Text(), a.Get(i)->Length());
    return v;
}

class IgnoreRulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ignoreXXXXXX").string();
        // mkdtemp replaces the X characters in place, so the real directory name is known only
        // after the call. Each test gets its own tree.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        ws = root + "/ws";
        std::filesystem::create_directories(ws);
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    void Write(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // before the rules read it. Binary mode keeps line ends such as "\r\n" as given.
        std::ofstream(path, std::ios::binary) << text;
    }
    // All calls in a test share one rules object and with it the cached list, so the order of
    // calls matters. The setting is read at each call and a test may change it first.
    int File(const std::string& path, StrBuf* where = nullptr) {
        return rules.IsIgnored(Ref(path), Ref(setting), nullptr, where);
    }
    int Dir(const std::string& path) {
        return rules.IsIgnoredDir(Ref(path), Ref(setting), nullptr, nullptr);
    }

    std::string root, ws;
    std::string setting = ".vqignore";
    IgnoreRules rules;
};

} // namespace

// A pattern without a leading slash applies at the directory itself and at any depth, one with it
// only at the directory. Each form is added once for the name and once for what lies below it,
// while a trailing slash leaves only the latter: "build/" gives /ws/build/... and
// /ws/.../build/... but no rule for build itself.
TEST(IgnoreRules, PatternsBecomeRules) {
    struct Case {
        std::string pattern;
        std::vector<std::string> rules; // last added first
    } cases[] = {
        {"*.o", {"/ws/....o/...", "/ws/....o"}},
        {"build/", {"/ws/.../build/...", "/ws/build/..."}},
        {"/tmp", {"/ws/tmp/...", "/ws/tmp"}},
        {"foo", {"/ws/.../foo/...", "/ws/foo/...", "/ws/.../foo", "/ws/foo"}},
        {"!keep.o", {"!/ws/.../keep.o/...", "!/ws/keep.o/...", "!/ws/.../keep.o", "!/ws/keep.o"}},
        {"**/bar", {"/ws/.../bar/...", "/ws/.../bar"}},
        {"a/*/b", {"/ws/.../a/*/b/...", "/ws/a/*/b/...", "/ws/.../a/*/b", "/ws/a/*/b"}},
        {"**", {"/ws/..."}},
        {"a...b",
         {"### SENSELESS JUXTAPOSITION /ws/.../a...b/...",
          "### SENSELESS JUXTAPOSITION /ws/a...b/...", "### SENSELESS JUXTAPOSITION /ws/.../a...b",
          "### SENSELESS JUXTAPOSITION /ws/a...b"}},
    };
    for (const Case& c : cases) {
        StrBufArray block;
        IgnoreRules::AddPattern(&block, Ref(c.pattern), "/ws", 7);
        std::vector<std::string> got = Texts(block);
        ASSERT_FALSE(got.empty());
        // The marker with line number and pattern is added after its rules, so that a reader going
        // from the end of the list meets it first.
        EXPECT_EQ(got.back(), "#LINE 7:" + c.pattern);
        got.pop_back();
        // The table lists rules in reading order, last added first, so it is reversed to match the
        // order in the block.
        std::vector<std::string> want(c.rules.rbegin(), c.rules.rend());
        EXPECT_EQ(got, want) << c.pattern;
    }
}

// The marker name gets a rule for its contents as well, the configuration file only one for
// itself. Hence /ws/.vqroot/x is ignored and /ws/.vqconfig/x is not.
TEST(IgnoreRules, DefaultsIgnoreTheMarkerAndTheConfigurationFile) {
    StrBufArray block;
    StrPtr config(".vqconfig");
    IgnoreRules::AddDefaults(&block, &config);
    EXPECT_EQ(Texts(block),
              (std::vector<std::string>{"#FILE - defaults", "#LINE 2:**/.vqroot", ".../.vqroot/...",
                                        ".../.vqroot", "#LINE 1:**/.vqconfig", ".../.vqconfig"}));

    struct Case {
        const char* path;
        int dir;
        int ignored;
    } cases[] = {
        {"/ws/.vqroot", 0, 1},     {"/ws/a/.vqroot", 0, 1},   {"/ws/.vqroot/x", 0, 1},
        {"/ws/a/.vqconfig", 0, 1}, {"/ws/.vqconfig/x", 0, 0}, {"/ws/a.o", 0, 0},
        {"/ws/.vqroot", 1, 1},     {"/ws/a", 1, 0},
    };
    IgnoreRules r;
    for (const Case& c : cases) {
        StrBuf where;
        int got = c.dir ? r.IsIgnoredDir(c.path, "unset", &config, &where)
                        : r.IsIgnored(c.path, "unset", &config, &where);
        EXPECT_EQ(got, c.ignored) << c.path;
        if (got) {
            // Calling rfind with position 0 tests only the start of the text, so this asks whether
            // it begins with "- defaults:".
            EXPECT_EQ(std::string(where.Text()).rfind("- defaults:", 0), 0u) << where.Text();
        }
    }
}

// The last matching line wins, and a file in a deeper directory is asked before those above it.
// With "!keep.o" followed by "*.o" the second line decides and keep.o is ignored. A "!keep.o" in
// sub takes back sub/keep.o but has no say over keep.o one level up.
TEST_F(IgnoreRulesTest, LaterLinesAndDeeperFilesDecideFirst) {
    struct Case {
        std::string top, sub; // ignore files in ws and ws/sub ("" for none)
        std::string file;
        int ignored;
    } cases[] = {
        {"*.o\n!keep.o\n", "", "sub/a.o", 1},
        {"*.o\n!keep.o\n", "", "sub/keep.o", 0},
        {"!keep.o\n*.o\n", "", "sub/keep.o", 1},
        {"*.o\n", "!keep.o\n", "sub/keep.o", 0},
        {"*.o\n", "!keep.o\n", "keep.o", 1},
        {"!keep.o\n", "*.o\n", "sub/keep.o", 1},
        {"/tmp\n", "", "tmp", 1},
        {"/tmp\n", "", "sub/tmp", 0},
        {"build/\n", "", "sub/build/x", 1},
        {"build/\n", "", "sub/build", 0},
        {"\\#x\n  # comment\n", "", "#x", 1},
        {"\\#x\n  # comment\n", "", "comment", 0},
        {"  a.txt  \r\n", "", "a.txt", 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case has its own numbered directory, so the ignore files of one case are not on the
        // path of another.
        std::string dir = ws + "/" + std::to_string(n++);
        Write(dir + "/.vqignore", c.top);
        if (!c.sub.empty())
            Write(dir + "/sub/.vqignore", c.sub);
        IgnoreRules fresh;
        EXPECT_EQ(fresh.IsIgnored(Ref(dir + "/" + c.file), Ref(setting), nullptr, nullptr),
                  c.ignored)
            << c.top << " | " << c.sub << " | " << c.file;
    }
}

// A directory counts as ignored only if nothing inside it is taken back; otherwise a walk that
// skips ignored directories would never reach build/keep.txt. The other files in build stay
// ignored. The "!" rule names a path in build, so x/out is not affected.
TEST_F(IgnoreRulesTest, DirectoryHoldingATakenBackFileIsKept) {
    Write(ws + "/.vqignore", "build/\n!build/keep.txt\n");
    EXPECT_EQ(Dir(ws + "/build"), 0);
    EXPECT_EQ(File(ws + "/build/other"), 1);
    EXPECT_EQ(File(ws + "/build/keep.txt"), 0);
    Write(ws + "/x/.vqignore", "out/\n");
    EXPECT_EQ(Dir(ws + "/x/out"), 1);
}

TEST_F(IgnoreRulesTest, ATakenBackFileKeepsDirectoriesOnly) {
    // "tmp" is a plain file: the rule for a file inside tmpdir does not keep it.
    Write(ws + "/.vqignore", "tmp*\n!tmpdir/keep.txt\n");
    EXPECT_EQ(File(ws + "/tmp"), 1);
    // The same path gives different answers: asked about as a file it matches "tmp*", asked about
    // as a directory it is kept for the sake of keep.txt.
    EXPECT_EQ(File(ws + "/tmpdir"), 1);
    EXPECT_EQ(Dir(ws + "/tmpdir"), 0);
    EXPECT_EQ(File(ws + "/tmpdir/keep.txt"), 0);
    EXPECT_EQ(File(ws + "/tmpdir/other"), 1);
}

TEST_F(IgnoreRulesTest, WhereNamesTheFileLineAndPattern) {
    Write(ws + "/ignore.txt", "# first\n*.o\n");
    setting = ws + "/ignore.txt";
    StrBuf where;
    EXPECT_EQ(File(ws + "/a/b.o", &where), 1);
    EXPECT_EQ(std::string(where.Text()), ws + "/ignore.txt:2:*.o");
}

TEST_F(IgnoreRulesTest, SeveralNamesSeparatedBySemicolons) {
    Write(ws + "/.one", "*.a\n");
    Write(ws + "/.two", "*.b\n");
    // The empty name between the two semicolons is skipped, and the names on both sides of it
    // still take effect.
    setting = ".one;;.two";
    EXPECT_EQ(File(ws + "/x.a"), 1);
    EXPECT_EQ(File(ws + "/x.b"), 1);
    EXPECT_EQ(File(ws + "/x.c"), 0);
}

TEST_F(IgnoreRulesTest, CachedListIsReusedOnlyForTheSameDirectoryOrAbove) {
    Write(ws + "/.vqignore", "*.o\n");
    Write(ws + "/a/.vqignore", "*.tmp\n");
    // This first call builds the list for /ws/ab, so the next one can go wrong only if the cache
    // compares plain text prefixes. The calls below depend on this order.
    EXPECT_EQ(File(ws + "/ab/f.tmp"), 0);
    // "/ws/a" is a prefix of "/ws/ab" but not a directory above it.
    EXPECT_EQ(File(ws + "/a/f.tmp"), 1);
    EXPECT_EQ(File(ws + "/a/b/c/f.tmp"), 1);
    EXPECT_EQ(File(ws + "/a/b/f.tmp"), 1); // upward, list kept
    EXPECT_EQ(File(ws + "/f.tmp"), 0);     // above the deepest file: rebuilt
    EXPECT_EQ(File(ws + "/f.o"), 1);
}

// The three columns are the results for case modes 0, 1 and 2. Only mode 1 treats upper and lower
// case as equal, so "Build/" matches /build/y there and not in the other two.
TEST_F(IgnoreRulesTest, PatternsFollowTheCaseMode) {
    Write(ws + "/.vqignore", "*.o\nBuild/\n");
    struct Case {
        const char* file;
        int ignored[3];
    } cases[] = {
        {"/x.o", {1, 1, 1}},
        {"/x.O", {0, 1, 0}},
        {"/build/y", {0, 1, 0}},
        {"/Build/y", {1, 1, 1}},
    };
    for (int mode = 0; mode < 3; mode++) {
        CaseMode m(mode);
        for (const Case& c : cases) {
            // A new object for each check means that no list built under an earlier mode is
            // reused.
            IgnoreRules fresh;
            EXPECT_EQ(fresh.IsIgnored(Ref(ws + c.file), Ref(setting), nullptr, nullptr),
                      c.ignored[mode])
                << c.file << " mode " << mode;
        }
    }
}

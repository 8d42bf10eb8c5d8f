// Tests of the client's file-type decoding, the new-file classification
// table and the permitted-path rule.
#include "client/api/ClientFileRules.h"

#include "client/api/ClientUser.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "WorkspaceDir.h"
#include "common/StrTestHelpers.h"

TEST(ClientUtil, DecodesServerTypeCodes) {
    // Rows with two characters show how the parts combine: "d" alone gives 0x0202, and a second
    // character 3 adds 0x3000, making 0x3202. A second character of 5 adds nothing. Letters count
    // in either case, and unknown codes fall back to 0x0002.
    struct {
        const char* type;
        int word;
    } cases[] = {
        {"0", 0x0001},   {"1", 0x0002},   {"2", 0x0101},  {"3", 0x0102},  {"4", 0x0006},
        {"5", 0x0007},   {"6", 0x0106},   {"7", 0x0107},  {"8", 0x000C},  {"9", 0x1001},
        {"a", 0x010C},   {"B", 0x1101},   {"c", 0x0201},  {"d", 0x0202},  {"e", 0x0301},
        {"F", 0x0302},   {"k", 0x000F},   {"m", 0x010F},  {"o", 0x000E},  {"q", 0x010E},
        {"101", 0x0C02}, {"301", 0x0D02}, {"g", 0x0002},  {"z", 0x0002},  {"102", 0x0002},
        {"01", 0x1001},  {"02", 0x2001},  {"03", 0x3001}, {"04", 0x4001}, {"05", 0x0001},
        {"91", 0x1001},  {"12", 0x2002},  {"d3", 0x3202}, {"", 0x0001},   {"0000", 0x0001},
        {"?", 0x0002},
    };
    for (const auto& c : cases) {
        StrPtr t(c.type);
        EXPECT_EQ(ClientUtil::DecodeFileType(&t), c.word) << c.type;
    }
    // A missing type is treated like an empty one and gives 0x0001, not the 0x0002 of an unknown
    // code.
    EXPECT_EQ(ClientUtil::DecodeFileType(nullptr), 0x0001);
}

TEST(ClientFileRules, ClassifiesDetectedTypesByTheServersLevel) {
    // Pins the size of the table, so adding or removing a row must be matched by a change here.
    EXPECT_EQ(ClientFileRules::TypeRowCount(), 20);
    struct {
        int detected;
        int xfiles;
        const char* name;
        int action;
    } cases[] = {
        {0x001, -1, "text", CTA_NAME},      {0x001, 0, "text", CTA_COMPRESSED},
        {0x101, -1, "xtext", CTA_BASE},     {0x102, 5, "xbinary", CTA_NAME},
        {0x202, 3, "apple", CTA_BASE},      {0x202, 4, "apple", CTA_NAME},
        {0x402, 2, "ubinary", CTA_BASE},    {0x006, 0, "symlink", CTA_REFUSE},
        {0x006, 1, "symlink", CTA_NAME},    {0x007, 2, "resource", CTA_NAME},
        {0x008, 99, "special", CTA_REFUSE}, {0x005, 99, "directory", CTA_REFUSE},
        {0x009, -1, "missing", CTA_ASSUME}, {0x00B, 7, "empty", CTA_ASSUME},
        {0x00C, 4, "unicode", CTA_BASE},    {0x10E, 6, "xutf16", CTA_COMPRESSED},
        {0x00F, 7, "utf8", CTA_COMPRESSED}, {0x10F, 6, "xutf8", CTA_BASE},
        {0x777, 0, "text", CTA_COMPRESSED},
    };
    for (const auto& c : cases) {
        // A type with no row of its own, such as 0x777, is given the text row.
        const ClientTypeRow& r = ClientFileRules::FindTypeRow(c.detected);
        EXPECT_STREQ(r.name, c.name) << std::hex << c.detected;
        // The action depends on the level as well as the type. For 0x202, level 3 still gets the
        // base type while level 4 gets the type's own name; for 0x006, level 0 is refused and
        // level 1 accepted.
        EXPECT_EQ(r.ActionFor(c.xfiles), c.action) << std::hex << c.detected << " " << c.xfiles;
    }
    EXPECT_STREQ(ClientFileRules::FindTypeRow(0x101).alternative, "text+Cx");
    EXPECT_STREQ(ClientFileRules::FindTypeRow(0x00E).base, "binary");
    // A row without an alternative type holds null, so a caller has to test it before use.
    EXPECT_EQ(ClientFileRules::FindTypeRow(0x002).alternative, nullptr);
}

TEST(ClientFileRules, AReservedNameIsAWholeComponentInAnyCase) {
    struct Case {
        const char* path;
        bool has;
    } cases[] = {{"/w/.state/x", true},   {"/w/.STATE", true},
                 {".state", true},        {"/w/a/.state/", true},
                 {"/w/.states/x", false}, {"/w/x.state", false},
                 {"/w/.stat/x", false},   {"", false}};
    for (const Case& c : cases)
        EXPECT_EQ(ClientFileRules::HasComponent(StrPtr(c.path), StrPtr(".state")), c.has) << c.path;
    StrPtr upTo;
    ASSERT_TRUE(ClientFileRules::HasComponent(StrPtr("/w/.State/x"), StrPtr(".state"), &upTo));
    // The result ends with the matched component and keeps the path's own spelling. Here it is the
    // first 9 characters of the path, so it must be read by length.
    EXPECT_EQ(std::string(upTo.Text(), upTo.Length()), "/w/.State");
    // An empty name matches nothing; otherwise every path would count as reserved.
    EXPECT_FALSE(ClientFileRules::HasComponent(StrPtr("/w/x"), StrPtr("")));
}

// Each test gets a new fixture and so a new directory tree: a root with a subdirectory, a sibling
// outside it, and links that either stay within the root or lead out of it.
class PermittedPath : public ::testing::Test {
protected:
    void SetUp() override {
        root = ws / "root";
        outside = ws / "outside";
        // A failed assertion in SetUp keeps the test body from running on a half-built tree.
        ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((root + "/dir").c_str(), 0700), 0);
        WriteBytes(outside + "/secret", "s");
        ASSERT_EQ(symlink(outside.c_str(), (root + "/out").c_str()), 0);
        ASSERT_EQ(symlink((outside + "/secret").c_str(), (root + "/leak").c_str()), 0);
        // A relative link is resolved from the directory that holds it, so this one stays inside
        // the root.
        ASSERT_EQ(symlink("dir", (root + "/inner").c_str()), 0);
        WriteBytes(root + "/dir/file", "f");
        ASSERT_EQ(symlink("file", (root + "/dir/same").c_str()), 0);
    }
    bool Permitted(const std::string& path, const std::string& roots, bool follow = false) {
        // Several roots can be given in one string, separated by semicolons. With follow set, a
        // link in the last place is judged by its target.
        return ClientFileRules::IsPermittedPath(Ref(path), Ref(roots), follow);
    }

    WorkspaceDir ws;
    std::string root, outside;
};

TEST_F(PermittedPath, DecidesOnResolvedParents) {
    EXPECT_TRUE(Permitted(root + "/a", root));
    // Parents that do not exist yet are no obstacle, so a file can be checked before its
    // directories are made.
    EXPECT_TRUE(Permitted(root + "/new/deeper/a", root));
    EXPECT_TRUE(Permitted(root + "/inner/file", root));
    EXPECT_TRUE(Permitted(root + "//dir/./file", root));
    // Being under one of the listed roots is enough, whatever its position in the list.
    EXPECT_TRUE(Permitted(root + "/a", outside + ";" + root));
    EXPECT_TRUE(Permitted(root + "/a", root + "/"));
    // A symlinked parent leading out of the root.
    EXPECT_FALSE(Permitted(root + "/out/secret", root));
    EXPECT_FALSE(Permitted(root + "/out/new/file", root));
    // Text that only looks as if it were under the root.
    EXPECT_FALSE(Permitted(root + "x/a", root));
    EXPECT_FALSE(Permitted(root + "/../outside/secret", root));
    EXPECT_FALSE(Permitted(root + "/dir/..", root));
    // The root itself is not under the root, with or without a trailing slash.
    EXPECT_FALSE(Permitted(root, root));
    EXPECT_FALSE(Permitted(root + "/", root));
    EXPECT_FALSE(Permitted("", root));
    EXPECT_FALSE(Permitted(outside + "/secret", root));
    // A root reached through a link is the same root.
    ASSERT_EQ(symlink(root.c_str(), (ws / "alias").c_str()), 0);
    // Path and root are both resolved before they are compared, so the link may be on either side.
    EXPECT_TRUE(Permitted(ws / "alias/a", root));
    EXPECT_TRUE(Permitted(root + "/a", ws / "alias"));
}

TEST_F(PermittedPath, KeptRootsHoldThePlaceTheyFirstResolvedTo) {
    ResolvedRoots kept;
    std::string later = ws / "later";
    EXPECT_TRUE(ClientFileRules::IsPermittedPath(Ref(root + "/a"), Ref(root), false, &kept));
    // A root not there yet is resolved again until it is.
    EXPECT_TRUE(ClientFileRules::IsPermittedPath(Ref(later + "/a"), Ref(later), false, &kept));
    ASSERT_EQ(symlink(outside.c_str(), later.c_str()), 0);
    EXPECT_TRUE(ClientFileRules::IsPermittedPath(Ref(later + "/a"), Ref(later), false, &kept));
    // The root replaced by a link elsewhere: its paths now lead out of it.
    EXPECT_TRUE(ClientFileRules::IsPermittedPath(Ref(root + "/a"), Ref(root), false, &kept));
    ASSERT_EQ(rename(root.c_str(), (ws / "moved").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), root.c_str()), 0);
    // The path now resolves into the outside directory, while the kept root still stands for the
    // place it had at the first call, so the two no longer match.
    EXPECT_FALSE(ClientFileRules::IsPermittedPath(Ref(root + "/a"), Ref(root), false, &kept));
    EXPECT_FALSE(ClientFileRules::IsPermittedPath(Ref(root + "/secret"), Ref(root), true, &kept));
    // Without kept roots the link is followed as the root.
    EXPECT_TRUE(Permitted(root + "/a", root));
}

TEST_F(PermittedPath, JudgesALinkInTheLastPlaceByWhatTheCallerDoes) {
    // Removing, renaming or replacing the link touches only the link.
    EXPECT_TRUE(Permitted(root + "/leak", root));
    EXPECT_TRUE(Permitted(root + "/out", root));
    // Reading through it would reach the outside.
    EXPECT_FALSE(Permitted(root + "/leak", root, true));
    EXPECT_FALSE(Permitted(root + "/out", root, true));
    EXPECT_TRUE(Permitted(root + "/dir/same", root, true));
    ASSERT_EQ(symlink("nowhere", (root + "/dangling").c_str()), 0);
    // A link to nothing is refused when it would be followed, although its target's name would lie
    // inside the root.
    EXPECT_FALSE(Permitted(root + "/dangling", root, true));
    EXPECT_TRUE(Permitted(root + "/dangling", root, false));
}

TEST_F(PermittedPath, EmptyRootsPermitAllButDotDot) {
    EXPECT_TRUE(Permitted(outside + "/secret", ""));
    EXPECT_TRUE(Permitted("relative/name", ""));
    EXPECT_FALSE(Permitted(root + "/../outside/secret", ""));
    // Only a component that is exactly two dots is refused, wherever it stands. Names that merely
    // contain dots, such as "..a" or "...", are ordinary, and a single dot is harmless.
    const struct {
        const char* path;
        bool permitted;
    } dots[] = {
        {"..", false},       {"../a", false},   {"a/..", false}, {"a/../b", false},
        {"a//..//b", false}, {"a/..b", true},   {"a/b..", true}, {"..a/b", true},
        {"a/.../b", true},   {"a/./b/.", true}, {".a/b.", true}, {"...", true},
        {"a/...", true},     {"a/.", true},     {".", true},     {"/x/y..z/..", false},
    };
    for (const auto& c : dots)
        EXPECT_EQ(c.permitted, Permitted(c.path, "")) << c.path;
}

TEST_F(PermittedPath, RelativePathsAreTakenFromTheCurrentDirectory) {
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(root.c_str()), 0);
    // The current directory belongs to the whole process, so the answers are stored and the
    // directory is put back before they are checked.
    bool inside = Permitted("dir/file", root);
    bool viaLink = Permitted("out/secret", root);
    // A relative root is resolved from the current directory too, just as the path is.
    bool relativeRoot = Permitted("dir/file", ".");
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_TRUE(inside);
    EXPECT_FALSE(viaLink);
    EXPECT_TRUE(relativeRoot);
}

TEST_F(PermittedPath, SamePathSeesThroughLinkedDirectories) {
    ASSERT_EQ(symlink(root.c_str(), (ws / "alias").c_str()), 0);
    EXPECT_TRUE(ClientFileRules::SamePath(Ref(root + "/dir/file"), Ref(ws / "alias/dir/file")));
    EXPECT_TRUE(ClientFileRules::SamePath(Ref(root + "/t"), Ref(root + "/./t")));
    // Only the directories are resolved. The last name is compared as written, so a link and its
    // target in the same directory count as two paths.
    EXPECT_FALSE(ClientFileRules::SamePath(Ref(root + "/dir/file"), Ref(root + "/dir/same")));
    // Empty paths name nothing and are not the same even as each other.
    EXPECT_FALSE(ClientFileRules::SamePath(Ref(""), Ref("")));
    // The names decide first, whatever the directories.
    EXPECT_FALSE(ClientFileRules::SamePath(Ref(root + "/dir/file"), Ref(ws / "alias/dir/fil")));
    // A trailing slash leaves the last name empty, which differs from "dir".
    EXPECT_FALSE(ClientFileRules::SamePath(Ref(root + "/dir/"), Ref(root + "/dir")));
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir((root + "/dir").c_str()), 0);
    const bool relative = ClientFileRules::SamePath(Ref("file"), Ref(root + "/dir/file"));
    const bool relativeOther = ClientFileRules::SamePath(Ref("same"), Ref(root + "/dir/file"));
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_TRUE(relative);
    EXPECT_FALSE(relativeOther);
}

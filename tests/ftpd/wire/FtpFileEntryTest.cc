/*
 * Checks how one file entry is rendered as text for a client, how entries are copied, and how
 * lists of entries and names hold, find and drop them. Tests build entries from a path, a time, a
 * size and a kind, then compare the formatted text or the remaining paths with literal
 * expectations. The tests that format times run under a fixture that pins the zone, and the LIST
 * test also passes in a fixed current time, so its lines do not depend on the machine. One test
 * changes the process-wide path case mode and must put it back for those that follow.
 */
#include "ftpd/wire/FtpFileEntry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "ftpd/depot/FtpUserInfo.h"
#include "support/text/StrDict.h"
#include "tests/common/TimeZoneGuard.h"

namespace {

// The length comes from strlen, so a text with a NUL inside would be cut there.
StrPtr Ptr(const char* s) {
    return StrPtr(s, static_cast<uint32_t>(strlen(s)));
}

// Builds from the stored length instead of looking for a terminator, so stray bytes after the
// expected text would show up in a comparison.
std::string Str(const StrPtr& b) {
    return std::string(b.Text(), b.Length());
}

TimeValue At(int64_t seconds) {
    TimeValue t;
    t.seconds = seconds;
    return t;
}

// The expected texts spell out clock times such as 09:05, which hold only in UTC; the guard member
// covers the whole test body.
class FtpListing : public ::testing::Test {
protected:
    TimeZoneGuard zone{"UTC"};
};

// 2016-03-03 09:05:00 UTC, and ten days later.
const int64_t march3 = 1456995900;
// Serves as the current time of the listing, so march3 is recent and march3 minus 200 days is 210
// days old.
const int64_t tenDaysOn = march3 + 10 * 86400;

} // namespace

TEST_F(FtpListing, ListLinesByteForByte) {
    static const struct {
        const char* path;
        int kind;
        // Right-aligned in eight columns: 2048 gets four spaces of padding, while the nine digits
        // of 123456789 widen the line instead of being cut.
        int64_t size;
        // Recent times print as hour and minute; the one 210 days back prints its year instead, as
        // in "Aug 16  2015".
        int64_t time;
        // When empty, even a symlink is listed by its bare name, without an arrow.
        const char* target;
        // Fills both the owner and the group column, each padded to eight characters; a longer
        // name pushes the rest to the right.
        const char* user;
        const char* line;
    } cases[] = {
        {"/ws/ftp-ann/index.html", FtpFileEntry::File, 2048, march3, "", "ann",
         "-rw-rw-rw-    1 ann      ann          2048 Mar  3 09:05 index.html"},
        {"/ws/ftp-ann/empty", FtpFileEntry::File, 0, march3, "", "ann",
         "-rw-rw-rw-    1 ann      ann             1 Mar  3 09:05 empty"},
        {"/ws/ftp-ann/web", FtpFileEntry::Directory, 0, tenDaysOn, "", "ann",
         "drwxrwxrwx    1 ann      ann             1 Mar 13 09:05 web"},
        {"/ws/ftp-ann/old", FtpFileEntry::File, 123456789, march3 - 200 * 86400, "", "ann",
         "-rw-rw-rw-    1 ann      ann      123456789 Aug 16  2015 old"},
        {"/ws/ftp-ann/link", FtpFileEntry::Symlink, 9, march3, "", "ann",
         "lrw-rw-rw-    1 ann      ann             9 Mar  3 09:05 link"},
        {"/ws/ftp-ann/link", FtpFileEntry::Symlink, 9, march3, "web/index.html", "ann",
         "lrw-rw-rw-    1 ann      ann             9 Mar  3 09:05 link -> web/index.html"},
        {"/ws/ftp-ann/f", FtpFileEntry::File, 5, march3, "", "longusername",
         "-rw-rw-rw-    1 longusername longusername        5 Mar  3 09:05 f"},
    };
    for (const auto& c : cases) {
        FtpFileEntry entry(Ptr(c.path), At(c.time), c.size, c.kind);
        entry.linkTarget.Assign(c.target);
        StrBuf line;
        entry.FormatListLine(Ptr(c.user), tenDaysOn, &line);
        EXPECT_EQ(Str(line), c.line) << c.path;
    }
}

TEST_F(FtpListing, NameSizeAndMdtmTexts) {
    // 1457161689 is 2016-03-05 07:08:09 UTC, so each month, day, hour, minute and second has a
    // leading zero that the MDTM text must keep.
    FtpFileEntry entry(Ptr("/ws/ftp-ann/web/index.html"), At(1457161689), 0, FtpFileEntry::File);
    StrBuf out;
    entry.FormatNameLine(&out);
    EXPECT_EQ(Str(out), "index.html");
    out.Clear();
    entry.FormatSize(&out);
    EXPECT_EQ(Str(out), "0"); // SIZE says 0 where LIST shows 1
    out.Clear();
    entry.FormatMdtm(&out);
    EXPECT_EQ(Str(out), "20160305070809");
}

TEST(FtpFileEntry, CopyLeavesTheLinkTargetEmpty) {
    FtpFileEntry a(Ptr("/ws/a"), At(5), 7, FtpFileEntry::Symlink);
    a.depotFile.Assign("//depot/a");
    a.headAction.Assign("edit");
    a.action.Assign("add");
    a.linkTarget.Assign("b");
    a.locked = 1;
    a.headRev = 3;
    // Starts with a different path, time, size and kind, so the checks below can pass only if Copy
    // overwrites them.
    auto b = FtpFileEntry::ForDirectory("/ws/d", At(1), 0, FtpFileEntry::Directory);
    b->Copy(a);
    EXPECT_EQ(Str(b->localPath), "/ws/a");
    EXPECT_EQ(Str(b->depotFile), "//depot/a");
    EXPECT_EQ(Str(b->headAction), "edit");
    EXPECT_EQ(Str(b->action), "add");
    EXPECT_EQ(b->linkTarget.Length(), 0u);
    EXPECT_EQ(b->kind, FtpFileEntry::Symlink);
    EXPECT_EQ(b->size, 7);
    EXPECT_EQ(b->time.seconds, 5);
    EXPECT_EQ(b->locked, 1);
    EXPECT_EQ(b->headRev, 3);
}

TEST(FtpFileEntry, ListsOwnAndClearTheirElements) {
    FtpFileList files;
    files.Add(FtpFileEntry::ForDirectory("/ws/d", At(1), 0, FtpFileEntry::Directory));
    files.Add(std::make_unique<FtpFileEntry>(Ptr("/ws/f"), At(1), 3, FtpFileEntry::File));
    // An assertion that ends the test here keeps Get(1) from being reached with too few elements.
    ASSERT_EQ(files.Count(), 2);
    EXPECT_EQ(Str(files.Get(1)->localPath), "/ws/f");
    files.Clear();
    EXPECT_EQ(files.Count(), 0);

    FtpNameList names;
    names.Add(Ptr("a"));
    names.Add(Ptr("b"));
    EXPECT_EQ(Str(*names.Get(1)), "b");
    names.Clear();
    EXPECT_EQ(names.Count(), 0);
}

TEST(FtpUserInfo, CopiesTheFormFieldsItHas) {
    StrBufDict form;
    form.SetVarCStr("User", "ann");
    form.SetVarCStr("Email", "ann@example.com");
    FtpUserInfo info(&form);
    EXPECT_EQ(Str(info.User), "ann");
    EXPECT_EQ(Str(info.Email), "ann@example.com");
    // The form has no full name, and a missing field leaves its member empty.
    EXPECT_EQ(info.FullName.Length(), 0u);
    EXPECT_TRUE(info.IsUser(Ptr("ann")));
    EXPECT_FALSE(info.IsUser(Ptr("bob")));
}

namespace {

// Keeps the list's order, so comparing the result checks the order of entries as well as which
// ones are present.
std::vector<std::string> Paths(const FtpFileList& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list.Count(); i++)
        out.push_back(Str(list.Get(i)->localPath));
    return out;
}

} // namespace

TEST(FtpFileList, CreatedDirectoriesAreAddedOnceFoundAndRemoved) {
    FtpFileList dirs;
    // The result tells whether the path was new: 1 when added, 0 when the list already held it and
    // stays as it was.
    EXPECT_EQ(dirs.AddDirectory(Ptr("/ws/ftp-ann/web")), 1);
    EXPECT_EQ(dirs.AddDirectory(Ptr("/ws/ftp-ann/web")), 0);
    EXPECT_EQ(dirs.AddDirectory(Ptr("/ws/ftp-ann/img")), 1);
    ASSERT_EQ(dirs.Count(), 2);
    EXPECT_EQ(dirs.Get(0)->kind, FtpFileEntry::Directory);
    EXPECT_EQ(dirs.Get(0)->size, 0);
    // The caller gives no time, yet the entry must carry a nonzero one.
    EXPECT_GT(dirs.Get(0)->time.seconds, 0);
    EXPECT_EQ(dirs.Contains(Ptr("/ws/ftp-ann/img")), 1);
    EXPECT_EQ(dirs.Contains(Ptr("/ws/ftp-ann/IMG")), 0);

    EXPECT_EQ(dirs.Remove(Ptr("/ws/ftp-ann/web")), 1);
    EXPECT_EQ(dirs.Remove(Ptr("/ws/ftp-ann/web")), 0);
    EXPECT_EQ(Paths(dirs), std::vector<std::string>{"/ws/ftp-ann/img"});
}

// With caseMode at 1, paths differing only in letter case count as the same for adding, finding
// and removing.
TEST(FtpFileList, PathComparesFollowTheCaseMode) {
    int saved = StrPtr::caseMode.load();
    StrPtr::caseMode = 1;
    FtpFileList dirs;
    dirs.AddDirectory(Ptr("/ws/ftp-ann/Web"));
    EXPECT_EQ(dirs.AddDirectory(Ptr("/ws/ftp-ann/web")), 0);
    EXPECT_EQ(dirs.Contains(Ptr("/WS/ftp-ann/WEB")), 1);
    EXPECT_EQ(dirs.Remove(Ptr("/ws/ftp-ann/web")), 1);
    // Later tests in this process share the mode. The checks above are EXPECTs, which continue
    // after a failure; an ASSERT there could return early and skip this restore.
    StrPtr::caseMode = saved;
}

TEST(FtpFileList, CopyMatchingTakesTheQueriedDirectoryOnly) {
    FtpFileList dirs;
    dirs.AddDirectory(Ptr("/ws/ftp-ann/web"));
    dirs.AddDirectory(Ptr("/ws/ftp-ann/img"));
    dirs.AddDirectory(Ptr("/ws/ftp-ann/web/css"));
    static const struct {
        const char* query;
        std::vector<std::string> found;
    } cases[] = {
        {"/ws/ftp-ann/*", {"/ws/ftp-ann/web", "/ws/ftp-ann/img"}},
        {"/ws/ftp-ann/img", {"/ws/ftp-ann/img"}},
        {"/ws/ftp-ann/web/*", {"/ws/ftp-ann/web/css"}},
        {"/ws/ftp-ann/we*", {}}, // only a leaf of "*" is a wildcard here
        {"/ws/ftp-ann/docs", {}},
        {"/ws/*", {}},
    };
    for (const auto& c : cases) {
        FtpFileList out;
        dirs.CopyMatching(Ptr(c.query), &out);
        EXPECT_EQ(Paths(out), c.found) << c.query;
    }
}

TEST(FtpFileList, CopyMatchingSkipsPathsTheOutputHoldsAndCopiesFields) {
    FtpFileList dirs;
    dirs.AddDirectory(Ptr("/ws/ftp-ann/web"));
    dirs.AddDirectory(Ptr("/ws/ftp-ann/img"));
    // Set only so that the check on the copy can show that the link target is left behind.
    dirs.Get(1)->linkTarget.Assign("x");

    FtpFileList out;
    // Time 5 marks this entry, so a replacement by the list's own web entry would be noticed.
    out.Add(
        std::make_unique<FtpFileEntry>(Ptr("/ws/ftp-ann/web"), At(5), 0, FtpFileEntry::Directory));
    dirs.CopyMatching(Ptr("/ws/ftp-ann/*"), &out);
    ASSERT_EQ(Paths(out), (std::vector<std::string>{"/ws/ftp-ann/web", "/ws/ftp-ann/img"}));
    EXPECT_EQ(out.Get(0)->time.seconds, 5); // the output's own entry stays
    EXPECT_EQ(out.Get(1)->kind, FtpFileEntry::Directory);
    EXPECT_EQ(out.Get(1)->linkTarget.Length(), 0u);
    EXPECT_EQ(out.Get(1)->time.seconds, dirs.Get(1)->time.seconds);
}

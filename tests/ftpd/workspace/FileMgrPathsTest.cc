/*
 * Checks the static path helpers of FileMgr without a server: which paths may go into a server
 * command as they stand, how a refusal is reported, and what a spare name looks like. Spare names
 * are also put to UploadJournal, since both classes must agree on their form.
 */
#include "ftpd/workspace/FileMgr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ftpd/depot/MsgVQ.h"
#include "ftpd/workspace/UploadJournal.h"
#include "support/error/Error.h"

TEST(FileMgrPaths, ServerWildcardsAndRevisionMarksAreRefused) {
    // "%%" is refused only with a digit after it, so "%%" at the end passes and "x%%1" does not.
    // Likewise two dots pass and three do not.
    static const struct {
        const char* path;
        bool plain;
        bool listing;
    } cases[] = {
        {"/ws/ftp-ann/index.html", true, true},
        {"/ws/ftp-ann/a b/c.d.e", true, true},
        {"/ws/ftp-ann/x..y", true, true},
        {"/ws/ftp-ann/50%", true, true},
        {"/ws/ftp-ann/%1", true, true},
        {"/ws/ftp-ann/%%", true, true},
        {"/ws/ftp-ann/*", false, true},
        {"/ws/ftp-ann/a*b", false, true},
        {"/ws/ftp-ann/...", false, false},
        {"/ws/ftp-ann/a...b", false, false},
        {"/ws/ftp-ann/x%%1", false, false},
        {"/ws/ftp-ann/x%%9y", false, false},
        {"/ws/ftp-ann/x#1", false, false},
        {"/ws/ftp-ann/x#none", false, false},
        {"/ws/ftp-ann/x@2016/01/01", false, false},
        {"/ws/ftp-ann/mail@depot.example", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileMgr::IsPlainPath(StrPtr(c.path)), c.plain) << c.path;
        // The listing flag lets '*' through as a pattern and relaxes nothing else.
        EXPECT_EQ(FileMgr::IsPlainPath(StrPtr(c.path), true), c.listing) << c.path;
    }
}

TEST(FileMgrPaths, RefusalNamesThePath) {
    Error e;
    EXPECT_TRUE(FileMgr::CheckPlainPath(StrPtr("/ws/a"), false, &e));
    EXPECT_FALSE(e.Test());
    EXPECT_FALSE(FileMgr::CheckPlainPath(StrPtr("/ws/a#1"), false, &e));
    ASSERT_TRUE(e.Test());
    EXPECT_TRUE(e.MatchesId(MsgVQ::WildcardInPath));
    Error pattern;
    // With the listing flag set the '*' is accepted, so the refusal here comes from the "..."
    // alone.
    EXPECT_FALSE(FileMgr::CheckPlainPath(StrPtr("/ws/x*.../y"), true, &pattern));
    StrBuf text;
    pattern.Format(text);
    EXPECT_NE(std::string(text.Text()).find("'/ws/x*.../y'"), std::string::npos) << text.Text();
}

TEST(FileMgrPaths, ASpareNameIsTheMarkAndSixteenHexDigitsBesideTheFile) {
    static const struct {
        const char* path;
        const char* directory;
    } cases[] = {
        {"/ws/ftp-ann/dir/index.html", "/ws/ftp-ann/dir/"},
        {"/a", "/"},
        {"name", ""},
    };
    for (const auto& c : cases) {
        // Into a buffer that held a longer name before: nothing of it shows.
        StrBuf spare(std::string(200, 'x').c_str());
        FileMgr::MakeSpareName(StrPtr(c.path), &spare);
        const std::string text(spare.Text(), spare.Length());
        const std::string prefix = std::string(c.directory) + ".vqftpd@";
        // For "name" this is 8 characters of mark plus 16 digits, 24 in all; "/a" adds its slash
        // and gives 25.
        ASSERT_EQ(text.size(), prefix.size() + 16) << text;
        EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos)
            << text;
        // The terminator must sit right at the new end, or C-string readers would run on into the
        // old 200 characters.
        EXPECT_EQ(std::strlen(spare.Text()), spare.Length()) << text;
        // The form the upload journal reads back as a spare, and no other.
        const size_t leaf = std::strlen(c.directory);
        // Only the last path component is passed, so the directory part is skipped first.
        EXPECT_TRUE(UploadJournal::IsSpareLeaf(
            StrPtr(spare.Text() + leaf, static_cast<uint32_t>(text.size() - leaf))))
            << text;
    }
    StrBuf one, two;
    FileMgr::MakeSpareName(StrPtr("/ws/a"), &one);
    FileMgr::MakeSpareName(StrPtr("/ws/a"), &two);
    // The digits must differ between calls, or two spares for the same file would collide.
    EXPECT_NE(std::string(one.Text()), std::string(two.Text()));
}

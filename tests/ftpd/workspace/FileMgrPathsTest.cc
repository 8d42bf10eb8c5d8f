#include "ftpd/workspace/FileMgr.h"

#include <gtest/gtest.h>

#include <string>

#include "ftpd/depot/MsgVQ.h"
#include "support/error/Error.h"

TEST(FileMgrPaths, ServerWildcardsAndRevisionMarksAreRefused) {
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
    EXPECT_FALSE(FileMgr::CheckPlainPath(StrPtr("/ws/x*.../y"), true, &pattern));
    StrBuf text;
    pattern.Format(text);
    EXPECT_NE(std::string(text.Text()).find("'/ws/x*.../y'"), std::string::npos) << text.Text();
}

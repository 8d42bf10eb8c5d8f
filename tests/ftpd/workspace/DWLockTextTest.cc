/*
 * Checks two static helpers without a server or workspace: which paths count as lock files, and
 * the exact owner text built from a user's fields in each of two schemes.
 */
#include "ftpd/workspace/DWFileMgr.h"

#include <gtest/gtest.h>

#include "ftpd/depot/FtpUserInfo.h"
#include "support/text/StrDict.h"

TEST(DWLockText, LockFileNamesEndInLckOfAnyCase) {
    // Something must stand before the suffix: "x.LCK" passes, a bare ".LCK" does not.
    static const struct {
        const char* path;
        int lock;
    } cases[] = {
        {"/ws/a.html.LCK", 1}, {"/ws/a.html.lck", 1},
        {"/ws/a.Lck", 1},      {"x.LCK", 1},
        {".LCK", 0},           {"LCK", 0},
        {"/ws/a.LCKx", 0},     {"/ws/aLCK", 0},
        {"/ws/a.html", 0},     {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DWFileMgr::IsLockFile(StrPtr(c.path)), c.lock) << c.path;
}

TEST(DWLockText, BothSchemesByteForByte) {
    StrBufDict form;
    form.SetVar("User", "ann");
    form.SetVar("FullName", "Ann Example");
    form.SetVar("Email", "ann@depot.example");
    FtpUserInfo ann(&form);
    StrBuf text;
    DWFileMgr::LockFileText(ann, 1, &text);
    EXPECT_STREQ(text.Text(), "Ann Example (ann)||ann@depot.example");
    // 11 for the full name, 6 for " (ann)", 2 bars and 17 for the address.
    EXPECT_EQ(text.Length(), 36u);
    DWFileMgr::LockFileText(ann, 0, &text);
    EXPECT_STREQ(text.Text(), "ann|ann@depot.example");

    StrBufDict bare;
    bare.SetVar("User", "bob");
    FtpUserInfo bob(&bare);
    DWFileMgr::LockFileText(bob, 1, &text);
    // Missing fields come out empty, but their separators stay.
    EXPECT_STREQ(text.Text(), " (bob)||");
    DWFileMgr::LockFileText(bob, 0, &text);
    EXPECT_STREQ(text.Text(), "bob|");
}

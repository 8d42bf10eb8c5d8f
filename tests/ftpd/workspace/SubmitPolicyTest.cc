/*
 * Table-driven checks, with no depot simulator behind them, of the rules that decide when uploads
 * are submitted. They compare the step each policy holds for each session event, the text a
 * changelist description expands to, and the managers that a set of option bits yields. Each loop
 * streams its row's name, text or bits, so a failure tells which case broke.
 */
#include "ftpd/workspace/SubmitMgr.h"

#include <gtest/gtest.h>

#include "ftpd/workspace/DWFileMgr.h"
#include "ftpd/workspace/FtpManagers.h"
#include "support/text/StrDict.h"

TEST(SubmitPolicy, MatrixOfTheThreePolicies) {
    using S = SubmitStep;
    // The five steps share one type, so swapped columns would still compile; keep them in the
    // order of the fields below.
    static const struct {
        const SubmitPolicy* policy;
        S sessionEnd, rename, unlock, store, del;
    } rows[] = {
        {&SubmitPolicy::Default, S::SubmitPending, S::SubmitPending, S::Nothing, S::Nothing,
         S::Nothing},
        {&SubmitPolicy::Instant, S::SubmitPending, S::SubmitPending, S::Nothing, S::SubmitFile,
         S::SubmitFile},
        {&SubmitPolicy::LockFiles, S::Nothing, S::SubmitPending, S::SubmitPending, S::SubmitNewFile,
         S::SubmitUnlessLockFile},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.policy->onSessionEnd, r.sessionEnd) << r.policy->name;
        EXPECT_EQ(r.policy->onRename, r.rename) << r.policy->name;
        EXPECT_EQ(r.policy->onUnlock, r.unlock) << r.policy->name;
        EXPECT_EQ(r.policy->onStore, r.store) << r.policy->name;
        EXPECT_EQ(r.policy->onDelete, r.del) << r.policy->name;
    }
}

TEST(SubmitPolicy, DescriptionExpandsTheFourVariables) {
    static const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {SubmitMgr::DefaultDescription, "[VQFTPD] Automatic changelist for uploaded files"},
        {"%user% on %client% via %ftphost% at %time%",
         "ann on ftp-ann via ftp.depot.example at 2016/03/05 07:08:09"},
        {"100%% by %user%", "100% by ann"},
        {"%unknown% stays", "%unknown% stays"},
    };
    for (const auto& c : cases) {
        StrBuf out;
        // The time comes in as ready text, which keeps the expected string fixed. Client, host,
        // user and time are passed alike, and the second case would expose a mix-up.
        SubmitMgr::ExpandDescription(StrPtr(c.text), StrPtr("ftp-ann"), StrPtr("ftp.depot.example"),
                                     StrPtr("ann"), StrPtr("2016/03/05 07:08:09"), &out);
        EXPECT_STREQ(out.Text(), c.expected) << c.text;
    }
}

// With both locking bits set, DwLocking wins: the scheme flag is 1, where Dw4Locking alone gives
// 0.
TEST(SubmitPolicy, OptionBitsChooseTheManagers) {
    static const struct {
        int bits;
        const SubmitPolicy* policy;
        int lockFiles; // -1 no lock-file manager, else its scheme flag
        int keep;
    } cases[] = {
        {0, &SubmitPolicy::Default, -1, 0},
        {FtpManagers::KeepFiles, &SubmitPolicy::Default, -1, 1},
        {FtpManagers::SubmitAtOnce, &SubmitPolicy::Instant, -1, 0},
        {FtpManagers::DwLocking, &SubmitPolicy::LockFiles, 1, 0},
        {FtpManagers::Dw4Locking | FtpManagers::KeepFiles, &SubmitPolicy::LockFiles, 0, 1},
        {FtpManagers::DwLocking | FtpManagers::Dw4Locking, &SubmitPolicy::LockFiles, 1, 0},
    };
    for (const auto& c : cases) {
        FtpManagers m;
        StrBufDict session;
        m.MakeFileAndSubmitManagers(c.bits, &session);
        // Compares addresses, so an equal copy of the policy would fail.
        EXPECT_EQ(&m.submit->Policy(), c.policy) << c.bits;
        auto* dw = dynamic_cast<DWFileMgr*>(m.fileMgr.get());
        // The cast gives null for a file manager without lock files; -1 keeps that apart from
        // scheme flag 0.
        EXPECT_EQ(dw ? dw->IsMxScheme() : -1, c.lockFiles) << c.bits;
        EXPECT_EQ(m.fileMgr->GetKeepFiles(), c.keep) << c.bits;
    }
}

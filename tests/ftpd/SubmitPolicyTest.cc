/*
 * Checks two tables against the submit code: the step that each of three policies names for five
 * events, and the text that a changelist description expands to. Both tests loop over rows of
 * input and expected result and print the policy name or the template on a failure, so that the
 * failing row can be told from the others.
 */
#include "ftpd/SubmitMgr.h"

#include <gtest/gtest.h>

TEST(SubmitPolicy, MatrixOfTheThreePolicies) {
    using S = SubmitStep;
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
    // Each row is a template and its expansion. "%%" gives one percent sign, and a name that is no
    // known variable stays as written, percent signs included.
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
        SubmitMgr::ExpandDescription(StrPtr(c.text), StrPtr("ftp-ann"), StrPtr("ftp.depot.example"),
                                     StrPtr("ann"), StrPtr("2016/03/05 07:08:09"), &out);
        EXPECT_STREQ(out.Text(), c.expected) << c.text;
    }
}

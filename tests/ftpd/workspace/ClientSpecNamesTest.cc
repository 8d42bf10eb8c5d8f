/*
 * Checks which user names are accepted for a template workspace, and that CheckUserName turns a
 * refusal into a BadUserName error. In the cases here a name may begin with a letter, digit,
 * underscore or plus, but a dot or hyphen is accepted only further on.
 */
#include "ftpd/workspace/ClientSpecMgr.h"

#include <gtest/gtest.h>

#include <string>

#include "ftpd/workspace/MsgFileMgr.h"
#include "support/error/Error.h"

TEST(ClientSpecNames, UserNamesThatMayNameATemplateWorkspace) {
    // Both sides of the length limit: 64 characters pass and 65 fail. Data and length are handed
    // over explicitly.
    std::string longest(64, 'a');
    std::string tooLong(65, 'a');
    static const struct {
        const char* name;
        bool ok;
    } cases[] = {
        {"ann", true},     {"Ann.Example", true}, {"ann_1-b+c", true}, {"9lives", true},
        {"_ann", true},    {"+ann", true},        {"", false},         {".ann", false},
        {"-ann", false},   {"ann bob", false},    {"ann/..", false},   {"..", false},
        {"ann%x%", false}, {"ann@x", false},      {"a\tb", false},     {"ann\xc3\xa9", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClientSpecMgr::IsAcceptableUserName(StrPtr(c.name)), c.ok) << c.name;
    EXPECT_TRUE(ClientSpecMgr::IsAcceptableUserName(
        StrPtr(longest.data(), static_cast<uint32_t>(longest.size()))));
    EXPECT_FALSE(ClientSpecMgr::IsAcceptableUserName(
        StrPtr(tooLong.data(), static_cast<uint32_t>(tooLong.size()))));
    // A zero byte inside the name is no letter.
    EXPECT_FALSE(ClientSpecMgr::IsAcceptableUserName(StrPtr("ann\0x", 5)));

    Error e;
    EXPECT_FALSE(ClientSpecMgr::CheckUserName(StrPtr("../ann"), &e));
    EXPECT_TRUE(e.MatchesId(MsgFileMgr::BadUserName));
}

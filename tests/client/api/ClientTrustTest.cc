// The trust command inside a process: its log tag is the calling thread's
// alone, and on a plain connection it only says that no trust is needed.
#include "client/api/Client.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "ApiTestSupport.h"
#include "support/service/Logger.h"

TEST(ClientTrust, LogTagChangesForTheCallingThreadOnly) {
    const std::string before = ProcessLogger().GetTag() ? ProcessLogger().GetTag() : "";
    std::string tagThere;
    std::vector<std::string> calls;
    int result = -1;
    std::thread session([&] {
        ScriptedClient sc;
        sc.Connect();
        sc.Run("trust");
        result = sc.Finish();
        calls = sc.user.calls;
        tagThere = ProcessLogger().GetTag();
    });
    session.join();
    EXPECT_EQ(tagThere, "trust");
    EXPECT_EQ(std::string(ProcessLogger().GetTag() ? ProcessLogger().GetTag() : ""), before);
    EXPECT_EQ(result, 0);
    bool said = false;
    for (const std::string& c : calls)
        said |= c.find("Only SSL connections require trust") != std::string::npos;
    EXPECT_TRUE(said);
}

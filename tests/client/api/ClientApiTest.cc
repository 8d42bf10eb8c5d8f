// ClientApi forwards to its Client: arguments given through the facade
// travel with the command, and the getters answer the Client's values.
#include "ApiTestSupport.h"

#include "client/api/ClientApi.h"

#include <gtest/gtest.h>

namespace {

// The setters run before Connect because the protocol variables leave in the first message to the
// server, while the command's own variables and arguments leave with Run. Both are read back from
// the server's record at the end.
TEST(ClientApi, RunsACommandWithItsArgumentsAndFinishes) {
    ScriptServer server;
    server.On("files", {ScriptServer::Send({{"data", "listed"}, {"func", "client-OutputInfo"}})});
    ClientApi api;
    api.SetPort(server.Port().c_str());
    api.SetUser("ann");
    api.SetClientName("ws");
    api.SetProtocol("api", "99");
    api.SetServerMode(true);
    Error e;
    api.Connect(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    const StrPtr prog("vqftpd");
    // SetProg takes a pointer, and prog lives to the end of the test, so the pointer stays valid
    // through Run and Finish.
    api.SetProg(&prog);
    const char* args[] = {"//depot/...", "-m1"};
    api.SetArgs(2, args);
    api.SetCwd("/ws");
    RecordingUser user;
    api.Run("files", &user);
    EXPECT_EQ(user.calls, (std::vector<std::string>{"info 0 listed", "done"}));
    EXPECT_EQ(std::string(api.GetProtocol("server2")->Text()), "57");
    EXPECT_EQ(std::string(api.GetClientName()->Text()), "ws");
    EXPECT_EQ(std::string(api.GetCwd()->Text()), "/ws");
    EXPECT_EQ(api.Finish(&e), 0);
    // The record is read only after the connection has closed, so everything sent up to Finish is
    // in it.
    server.WaitClosed();
    const std::vector<ScriptServer::Vars> got = server.Received();
    EXPECT_EQ(ScriptServer::Get(got[0], "api"), "99");
    const ScriptServer::Vars cmd = server.ReceivedCalls("user-files").at(0);
    // Arguments carry no name: each arrives as a pair with an empty key, ahead of the named
    // variables and in the order of args.
    EXPECT_EQ(cmd[0], (std::pair<std::string, std::string>{"", "//depot/..."}));
    EXPECT_EQ(cmd[1], (std::pair<std::string, std::string>{"", "-m1"}));
    EXPECT_EQ(ScriptServer::Get(cmd, "prog"), "vqftpd");
    EXPECT_EQ(ScriptServer::Get(cmd, "client"), "ws");
}

TEST(ClientApi, ANullUserSeesNothingAndStillCountsErrors) {
    ScriptServer server;
    // The second step leaves out the "data" variable that client-OutputInfo requires. With no user
    // to tell, neither this nor the error text before it may reach the console.
    server.On("bad", {ScriptServer::Send({{"data", "oops"}, {"func", "client-OutputError"}}),
                      ScriptServer::Send({{"func", "client-OutputInfo"}})});
    ClientApi api;
    api.SetPort(server.Port().c_str());
    Error e;
    api.Connect(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // The captures cover descriptors 1 and 2, standard output and standard error, and start after
    // Connect so that they hold just what Run and Finish write.
    Capture out(1), err(2);
    api.Run("bad", nullptr);
    EXPECT_EQ(api.Finish(&e), 1);
    EXPECT_EQ(out.Text(), "");
    EXPECT_EQ(err.Text(), "");
}

} // namespace

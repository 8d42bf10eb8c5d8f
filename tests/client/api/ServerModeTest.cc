// A Client in server mode acts for other users: each of its refusals (no
// password from tickets or VQPASSWD, no configuration files from the
// workspace, no program from a setting or from server text).
#include "ApiTestSupport.h"

#include "support/auth/TicketFile.h"
#include "support/files/FileSys.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using Vars = ScriptServer::Vars;

// Checks what a Client refuses to do once SetServerMode(true) is called. The tests plant a
// temptation first, such as a stored ticket, an environment variable or a script that would leave
// a file named "ran", then drive the Client and look for traces of its use. Three of them repeat
// the steps with the mode off, which proves that the planted item does work otherwise. Two use a
// ScriptedClient, whose server side sends a prepared message and may await the reply. S copies by
// length, so that values compare as std::string.
std::string S(const StrPtr& p) {
    return std::string(p.Text(), p.Length());
}

TEST(ServerMode, ThePasswordComesOnlyFromTheCaller) {
    TestDir dir;
    EnvGuard env;
    env.Set("VQTICKETS", dir.File("tickets")).Set("VQPASSWD", "server-account");
    StrBuf path(dir.File("tickets").c_str());
    TicketFile tickets(&path);
    Error e;
    // Stored under the same port and user that the Clients below are given, since the lookup has
    // to match both. With the mode off this ticket becomes GetPassword, while VQPASSWD appears as
    // GetSecondPassword.
    tickets.Update("vqd.example:1666", "ann", "0123456789ABCDEF0123456789ABCDEF", false, &e);
    for (bool serverMode : {false, true}) {
        // A fresh Client per round keeps the "given" password of the first round out of the
        // second.
        Client client;
        client.SetServerMode(serverMode);
        client.SetPort("vqd.example:1666");
        client.SetUser("ann");
        EXPECT_EQ(S(client.GetPassword()), serverMode ? "" : "0123456789ABCDEF0123456789ABCDEF");
        EXPECT_EQ(S(client.GetSecondPassword()), serverMode ? "" : "server-account");
        EXPECT_EQ(client.GetFlags() & Client::NoPasswdSetting, serverMode ? 8 : 0);
        client.SetPassword("given");
        EXPECT_EQ(S(client.GetPassword()), "given");
    }
}

TEST(ServerMode, TheWorkspaceDirectoryConfiguresNothing) {
    TestDir dir;
    dir.Write(".vqconfig", "VQUSER=mallory\n");
    EnvGuard env;
    // File and environment name different users, so the result shows which one won: with the mode
    // off the workspace file overrides the environment, with it on the environment's "ann" stays.
    env.Set("VQCONFIG", ".vqconfig").Set("VQUSER", "ann");
    for (bool serverMode : {false, true}) {
        Client client;
        client.SetServerMode(serverMode);
        client.SetCwd(StrPtr(dir.Path().c_str()));
        EXPECT_EQ(S(client.GetUser()), serverMode ? "ann" : "mallory");
    }
}

TEST(ServerMode, FormsAreNotEditedHere) {
    TestDir dir;
    // The marker goes beside the script through $0, so it lands in the test directory whatever
    // directory the script is started in.
    dir.WriteScript("edit.sh", "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n");
    EnvGuard env;
    env.Set("VQEDITOR", dir.File("edit.sh"));
    ScriptedClient c;
    c.client->SetServerMode(true);
    // The message offers two replies, dm-Edited to confirm and dm-Declined to decline. The refusal
    // must still answer the server, with the second one, and the command ends with 1.
    const int rc = c.RunScript("ed", {ScriptServer::Send({{"data", "Form:\tx\n"},
                                                          {"confirm", "dm-Edited"},
                                                          {"decline", "dm-Declined"},
                                                          {"func", "client-EditData"}}),
                                      ScriptServer::Await("dm-Declined")});
    EXPECT_EQ(rc, 1);
    EXPECT_FALSE(dir.Exists("ran"));
    EXPECT_TRUE(c.server.ReceivedCalls("dm-Edited").empty());
    ASSERT_FALSE(c.user.calls.empty());
    EXPECT_EQ(c.user.calls.front(),
              "handle Editing a form is not possible through this client: no editor is run here.");
}

TEST(ServerMode, TheZeroSyncHookDoesNotRun) {
    TestDir dir;
    dir.WriteScript("hook.sh", "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n");
    EnvGuard env;
    env.Set("VQZEROSYNC", dir.File("hook.sh"));
    const std::string code = std::to_string(MessageId::Code(E_INFO, 0, 0, ES_DM, 226));
    for (bool serverMode : {false, true}) {
        ScriptedClient c;
        c.client->SetServerMode(serverMode);
        c.RunScript("z", {ScriptServer::Send({{"code0", code},
                                              {"fmt0", "zero sync"},
                                              {"zerosync", "1"},
                                              {"func", "client-Message"}})});
        EXPECT_EQ(dir.Exists("ran"), !serverMode);
        // Removes the marker left by the round with the mode off; otherwise the server mode round
        // would find it and fail.
        unlink(dir.File("ran").c_str());
    }
}

TEST(ServerMode, DiffsUseNoExternalProgramOrPagerAndMergesAreRefused) {
    TestDir dir;
    dir.WriteScript("tool", "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n");
    dir.Write("a", "one\n");
    dir.Write("b", "two\n");
    EnvGuard env;
    env.Set("VQDIFF", dir.File("tool"))
        .Set("VQPAGER", dir.File("tool"))
        .Set("VQMERGE", dir.File("tool"));
    Client client;
    client.SetServerMode(true);
    ClientUser ui;
    ui.SetClient(&client, client.GetSettings());
    auto f = [&](const char* n) {
        std::unique_ptr<FileSys> file = FileSys::NewForType(FileType::Text);
        file->SetPath(StrPtr(dir.File(n).c_str()));
        return file;
    };
    auto a = f("a"), b = f("b");
    {
        Capture out(1);
        Error e;
        ui.DiffFiles(a.get(), b.get(), 1, "", &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        // The expected text is the client's own diff on standard output, although VQDIFF and
        // VQPAGER both name a program.
        EXPECT_EQ(out.Text(), "1c1\n< one\n---\n> two\n");
    }
    Error e;
    ui.MergeFiles(a.get(), b.get(), a.get(), b.get(), &e);
    EXPECT_EQ(ErrorText(e), "External program VQMERGE is not run by this client.");
    // A separate Error, because e already holds the merge refusal and would pass the check by
    // itself.
    Error edit;
    ui.EditFile(a.get(), &edit);
    EXPECT_TRUE(edit.Test());
    EXPECT_FALSE(dir.Exists("ran"));
}

} // namespace

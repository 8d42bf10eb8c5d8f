// The Client's settings getters: their sources in order, their defaults, and
// the password sources (tickets, VQPASSWD, the second password).
#include "ApiTestSupport.h"

#include "support/auth/TicketFile.h"
#include "support/config/EnvSettings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Copies by length and not up to a terminator, so the comparison covers the whole value.
std::string S(const StrPtr& p) {
    return std::string(p.Text(), p.Length());
}

TEST(ClientSettings, GettersTakeTheSettingElseTheirDefault) {
    // "otherwise" is the text expected without a setting, and "unset" is literally what some
    // getters return. A null there means the default is not checked.
    struct Case {
        const char* name;
        const StrPtr& (Client::*get)();
        const char* value;
        const char* otherwise;
    } cases[] = {
        {"VQIGNORE", &Client::GetIgnoreFile, ".ignore", "unset"},
        {"VQLOGINSSO", &Client::GetLoginSSO, "sso %user%", "unset"},
        {"VQZEROSYNC", &Client::GetZeroSync, "hook", "unset"},
        {"VQINITROOT", &Client::GetInitRoot, "/roots", ""},
        {"VQLANGUAGE", &Client::GetLanguage, "fr", ""},
        {"VQPORT", &Client::GetPort, "ssl:vqd.example:1777", "vqd:1666"},
        {"VQCLIENTPATH", &Client::GetClientPath, "/allowed", ""},
        {"VQTICKETS", &Client::GetTicketFile, "/tmp/t.txt", nullptr},
        {"VQTRUST", &Client::GetTrustFile, "/tmp/tr.txt", nullptr},
        {"VQHOST", &Client::GetHost, "h.depot.example", nullptr},
        {"VQUSER", &Client::GetUser, "bob", nullptr},
    };
    for (const Case& k : cases) {
        {
            // The inner scope ends the first guard and client before the second pair is made, so
            // the two halves of a case do not share a client.
            EnvGuard env;
            env.Set(k.name, k.value);
            Client client;
            // The parentheses are required: a call binds tighter than the .* operator.
            EXPECT_EQ(S((client.*k.get)()), k.value) << k.name;
        }
        if (!k.otherwise)
            continue;
        EnvGuard env;
        env.Set(k.name, nullptr);
        Client client;
        EXPECT_EQ(S((client.*k.get)()), k.otherwise) << k.name;
    }
    // The system name has no variable in the table, so it is checked on its own.
    Client client;
    EXPECT_EQ(S(client.GetOs()), "UNIX");
}

TEST(ClientSettings, ACallersValueWinsOverEverySource) {
    EnvGuard env;
    // All three variables are set, so each getter has a competing value that the caller's must
    // beat.
    env.Set("VQUSER", "bob").Set("VQPORT", "vqd.example:1").Set("VQCLIENT", "ws-env");
    Client client;
    client.SetUser("ann");
    client.SetPort("other:2");
    client.SetClientName("ws-set");
    EXPECT_EQ(S(client.GetUser()), "ann");
    EXPECT_EQ(S(client.GetPort()), "other:2");
    EXPECT_EQ(S(client.GetClientName()), "ws-set");
}

TEST(ClientSettings, BlanksInTheUserNameBecomeUnderscores) {
    Client client;
    client.SetUser("ann van dam");
    EXPECT_EQ(S(client.GetUser()), "ann_van_dam");
}

TEST(ClientSettings, TheClientNameIsTheHostUpToItsFirstDot) {
    struct Case {
        const char* host;
        const char* name;
    } cases[] = {{"ws7.depot.example", "ws7"}, {"plainhost", "plainhost"}};
    for (const Case& k : cases) {
        EnvGuard env;
        // Setting the host keeps the expected name independent of the machine. "ws7.depot.example"
        // is cut to "ws7", and a host without a dot is used whole.
        env.Set("VQHOST", k.host);
        Client client;
        EXPECT_EQ(S(client.GetClientName()), k.name);
    }
}

TEST(ClientSettings, TheCharsetComesFromVqcharsetElseThePerServerVariable) {
    EnvGuard env;
    // The variable name is built from the port with '=' replaced by '@', because an environment
    // variable's name cannot contain '='.
    env.Set("VQPORT", "ssl:srv=1:1666").Set("VQ_ssl:srv@1:1666_CHARSET", "utf8");
    {
        Client client;
        EXPECT_EQ(S(client.GetCharset()), "utf8");
        EXPECT_EQ(S(client.GetCharsetVarName()), "VQ_ssl:srv@1:1666_CHARSET");
    }
    // The per-server variable is still set here, so this shows that VQCHARSET comes first.
    env.Set("VQCHARSET", "iso8859-1");
    Client client;
    EXPECT_EQ(S(client.GetCharset()), "iso8859-1");
}

TEST(ClientSettings, TheClientPathFallsBackToTheInitialRootOnNewerServers) {
    EnvGuard env;
    env.Set("VQINITROOT", "/roots/ws");
    Client client;
    EXPECT_EQ(S(client.GetClientPath()), "");
    // The same client is asked again, so the empty answer from before the protocol was known must
    // not stick.
    client.SetPeerProtocol(39);
    EXPECT_EQ(S(client.GetClientPath()), "/roots/ws");
}

TEST(ClientSettings, TheCwdIsPwdElseTheProcessDirectory) {
    EnvGuard env;
    env.Set("PWD", "/some/where");
    Client client;
    EXPECT_EQ(S(client.GetCwd()), "/some/where");
    client.SetCwd("/else");
    EXPECT_EQ(S(client.GetCwd()), "/else");
}

TEST(ClientSettings, ATicketWinsAndVqpasswdBecomesTheSecondPassword) {
    TestDir dir;
    EnvGuard env;
    env.Set("VQTICKETS", dir.File("tickets")).Set("VQPASSWD", "plain");
    {
        // The ticket has to be in the file before a client looks for its password.
        StrBuf path(dir.File("tickets").c_str());
        TicketFile tickets(&path);
        Error e;
        tickets.Update("vqd.example:1666", "ann", "0123456789ABCDEF0123456789ABCDEF", false, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    Client client;
    client.SetPort("vqd.example:1666");
    client.SetUser("ann");
    // Ann has a ticket for this port, so it becomes the password and VQPASSWD moves to second
    // place. Bob has none, so VQPASSWD is his password and nothing is left for the second.
    EXPECT_EQ(S(client.GetPassword()), "0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(S(client.GetSecondPassword()), "plain");
    EXPECT_EQ(S(client.PasswordResolvedFor()), "vqd.example:1666");

    Client other;
    other.SetPort("vqd.example:1666");
    other.SetUser("bob");
    EXPECT_EQ(S(other.GetPassword()), "plain");
    EXPECT_EQ(S(other.GetSecondPassword()), "");
}

TEST(ClientSettings, OptionBitEightIgnoresVqpasswd) {
    EnvGuard env;
    env.Set("VQPASSWD", "plain");
    Client client;
    client.SetFlags(Client::NoPasswdSetting);
    EXPECT_EQ(S(client.GetPassword()), "");
}

TEST(ClientSettings, AtSecurityTwoARegistryVqpasswdIsNotUsed) {
    EnvSettings store;
    Error e;
    // Stored through the settings and not in the environment, which is the difference the cases
    // below depend on. Other settings objects see the value too, so it must be removed at the end.
    store.Set("VQPASSWD", "fromregistry", &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    {
        // The security level arrives in the server's protocol message, so the password is asked
        // for after Run.
        ScriptedClient c({{"server2", "57"}, {"security", "2"}, {"func", "protocol"}});
        c.Connect();
        c.Run("x");
        EXPECT_EQ(S(c.client->GetPassword()), "");
        c.Finish();
    }
    {
        // The same stored value is used at level 1, so the empty password above comes from the
        // level and not from a failed lookup.
        ScriptedClient c({{"server2", "57"}, {"security", "1"}, {"func", "protocol"}});
        c.Connect();
        c.Run("x");
        EXPECT_EQ(S(c.client->GetPassword()), "fromregistry");
        c.Finish();
    }
    {
        EnvGuard env;
        // At level 2 a value from the environment still counts, and it wins over the stored one.
        env.Set("VQPASSWD", "fromenv");
        ScriptedClient c({{"server2", "57"}, {"security", "2"}, {"func", "protocol"}});
        c.Connect();
        c.Run("x");
        EXPECT_EQ(S(c.client->GetPassword()), "fromenv");
        c.Finish();
    }
    // A null value removes the entry, so that later tests do not find this password.
    store.Set("VQPASSWD", nullptr, &e);
}

} // namespace

// Tests of the login handlers against a scripted server: the "client-Crypto"
// tokens (levels 28 and 29, ticket and VQPASSWD, an address the server names),
// the digest and mangle answers of "client-Prompt", "client-SetPassword" and
// its ticket file, "client-SSO", and what server mode refuses.
#include "client/api/Client.h"

#include <gtest/gtest.h>

#include <string>

#include "ApiTestSupport.h"
#include "WorkspaceDir.h"
#include "client/api/ClientAuth.h"
#include "common/StrTestHelpers.h"
#include "support/auth/PasswordCipher.h"

namespace {

using Vars = ScriptServer::Vars;

// Copies by length rather than up to a terminator, so a value that holds a zero byte still
// compares whole.
std::string S(const StrPtr& s) {
    return std::string(s.Text(), s.Length());
}

// Hashes the two pieces through the client's own Md5Hex. The expected values below therefore check
// which pieces are joined, in what order and how often, while the hash itself is taken as given.
// With one argument the second piece is empty.
std::string Md5(const std::string& a, const std::string& b = "") {
    StrBuf out;
    ClientAuth::Md5Hex(Ref(a), Ref(b), out);
    return S(out);
}

// The level under test travels as text in "server2". The tests pass "28" or "29", and the extra
// step with the peer address is expected at 29 alone.
Vars Protocol(const char* level) {
    return {{"xfiles", "7"}, {"server", "2"}, {"server2", level}, {"func", "protocol"}};
}

// The token is fixed so that replies can be computed in advance. "confirm" names the function the
// client answers with, which is the name the tests then look up among the received calls.
ScriptServer::Step Crypto(Vars extra = {}) {
    Vars v = {{"func", "client-Crypto"}, {"token", "6F4ACD18ED666554"}, {"confirm", "dm-Crypto"}};
    v.insert(v.end(), extra.begin(), extra.end());
    return ScriptServer::Send(v);
}

// A wrong number of calls is recorded without ending the test. With no call at all the caller gets
// an empty list, so the checks that follow report a mismatch instead of indexing an empty vector.
Vars OnlyCall(ScriptServer& s, const std::string& func) {
    std::vector<Vars> calls = s.ReceivedCalls(func);
    EXPECT_EQ(calls.size(), 1u) << func;
    return calls.empty() ? Vars() : calls[0];
}

// An unset VQTICKETS becomes the empty string, because a std::string must not be built from a null
// pointer.
std::string TicketPath() {
    const char* p = getenv("VQTICKETS");
    return p ? p : "";
}

// Each test starts and ends without a ticket file, so a ticket stored by one login cannot answer
// for the next. The user is fixed to "ann" because ticket lines have the form address=user:ticket
// and must match on the user as well.
class ClientLogin : public ::testing::Test {
protected:
    void SetUp() override {
        // The result is ignored: a missing file is the normal case here.
        unlink(TicketPath().c_str());
        guard.Set("VQUSER", "ann");
    }
    void TearDown() override { unlink(TicketPath().c_str()); }
    EnvGuard guard;
};

} // namespace

// The reply carries a single token because the password is the only secret: the fixture has
// removed the ticket file.
TEST_F(ClientLogin, CryptoMixesThePeerAddressFromLevel29) {
    const std::string hash = Md5("ann-secret");
    for (const char* level : {"28", "29"}) {
        ScriptedClient sc(Protocol(level));
        sc.client->SetPassword("ann-secret");
        sc.RunScript("info", {Crypto()});
        Vars reply = OnlyCall(sc.server, "dm-Crypto");
        std::string peer = sc.server.Port();
        // The peer address travels at both levels; the token changes at 29.
        EXPECT_EQ(ScriptServer::Get(reply, "daddr"), peer);
        // The server's token comes first and the password's hash second. At 29 the hex result is
        // hashed once more with the peer address after it, so swapping either pair gives a
        // different token.
        std::string token = Md5("6F4ACD18ED666554", hash);
        if (std::string(level) == "29")
            token = Md5(token, peer);
        EXPECT_EQ(ScriptServer::Get(reply, "token"), token) << level;
        EXPECT_FALSE(ScriptServer::Has(reply, "token2"));
    }
}

// With a ticket on file and another value in VQPASSWD, the client answers for both: the ticket in
// "token", the password in "token2". When both hold the same text, the second answer is left out.
TEST_F(ClientLogin, CryptoAnswersForTheTicketAndForADifferentVqpasswd) {
    const std::string ticket = "0123456789ABCDEF0123456789ABCDEF";
    for (bool same : {false, true}) {
        ScriptedClient sc(Protocol("28"));
        WriteBytes(TicketPath(), sc.server.Port() + "=ann:" + ticket + "\n");
        EnvGuard pw;
        pw.Set("VQPASSWD", same ? ticket.c_str() : "ann-secret");
        sc.RunScript("info", {Crypto()});
        Vars reply = OnlyCall(sc.server, "dm-Crypto");
        // The ticket goes into the digest as it stands, whereas the plain password below is hashed
        // first and only then mixed with the token.
        EXPECT_EQ(ScriptServer::Get(reply, "token"), Md5("6F4ACD18ED666554", ticket));
        if (same) {
            EXPECT_FALSE(ScriptServer::Has(reply, "token2"));
        } else {
            EXPECT_EQ(ScriptServer::Get(reply, "token2"),
                      Md5("6F4ACD18ED666554", Md5("ann-secret")));
        }
    }
}

// The ticket file keeps user names in UTF-8. A user the server names
// arrives in UTF-8; only the client's own user name is in the message
// charset and converted.
TEST_F(ClientLogin, CryptoFindsTheTicketOfANonAsciiUserUnderAnotherCharset) {
    const std::string ticket = "0123456789ABCDEF0123456789ABCDEF";
    // The same name in two encodings: the last letter is the two bytes C3 A9 in UTF-8 and the
    // single byte E9 in ISO 8859-1.
    const std::string jose = "jos\xC3\xA9";
    for (bool named : {true, false}) {
        SCOPED_TRACE(named ? "named by the server" : "the client's own user");
        ScriptedClient sc(Protocol("28"));
        sc.client->SetCharset("iso8859-1");
        // In the named case the client's own user is "ann", who has no line in the file, so only
        // the server's name can find the ticket. In the other case E9 has to become C3 A9 before
        // the lookup matches.
        sc.client->SetUser(named ? "ann" : "jos\xE9");
        std::string line = sc.server.Port();
        line.append("=").append(jose).append(":").append(ticket).append("\n");
        WriteBytes(TicketPath(), line);
        sc.RunScript("info", {Crypto(named ? Vars{{"user", jose}} : Vars{})});
        Vars reply = OnlyCall(sc.server, "dm-Crypto");
        EXPECT_EQ(ScriptServer::Get(reply, "token"), Md5("6F4ACD18ED666554", ticket));
    }
}

TEST_F(ClientLogin, CryptoIgnoresAServerAddressThatWasNotReached) {
    const std::string mine = "11111111111111111111111111111111";
    const std::string other = "22222222222222222222222222222222";
    ScriptedClient sc(Protocol("28"));
    // The other server's line stands first, so a lookup that took the first line for "ann" would
    // fail here as well.
    WriteBytes(TicketPath(),
               "other.example:1666=ann:" + other + "\n" + sc.server.Port() + "=ann:" + mine + "\n");
    sc.RunScript("info", {Crypto({{"serverAddress", "other.example:1666"}}),
                          Crypto({{"serverAddress", sc.server.Port()}})});
    std::vector<Vars> replies = sc.server.ReceivedCalls("dm-Crypto");
    // Fatal, because both replies are indexed below.
    ASSERT_EQ(replies.size(), 2u);
    // Never the other server's ticket; the address reached is taken as named.
    EXPECT_EQ(ScriptServer::Get(replies[0], "token"), Md5("6F4ACD18ED666554", mine));
    EXPECT_EQ(ScriptServer::Get(replies[1], "token"), Md5("6F4ACD18ED666554", mine));
}

// With nothing to answer for, the token is sent but empty. The peer step of level 29 must not run
// on it either, since hashing an empty token with the address would give 32 hex digits.
TEST_F(ClientLogin, CryptoWithoutAnyPasswordSendsAnEmptyToken) {
    ScriptedClient sc(Protocol("29"));
    sc.RunScript("info", {Crypto()});
    Vars reply = OnlyCall(sc.server, "dm-Crypto");
    // Checked apart from the value, so that a reply lacking the variable cannot pass for one that
    // sends it empty.
    EXPECT_TRUE(ScriptServer::Has(reply, "token"));
    EXPECT_EQ(ScriptServer::Get(reply, "token"), "");
}

TEST_F(ClientLogin, DigestPromptAnswersWithThePeerStepAt29) {
    const std::string hash = Md5("bob-pass");
    for (const char* level : {"28", "29"}) {
        ScriptedClient sc(Protocol(level));
        sc.user.answers = {"bob-pass"};
        sc.RunScript("login", {ScriptServer::Send({{"func", "client-Prompt"},
                                                   {"data", "Enter password: "},
                                                   {"noecho", ""},
                                                   {"digest", "1F2E3D4C5B6A7988"},
                                                   {"confirm", "dm-Login"}})});
        Vars reply = OnlyCall(sc.server, "dm-Login");
        // The order is the reverse of the one for "client-Crypto": here the password's hash comes
        // first and the server's digest second.
        std::string data = Md5(hash, "1F2E3D4C5B6A7988");
        if (std::string(level) == "29")
            data = Md5(data, sc.server.Port());
        EXPECT_EQ(ScriptServer::Get(reply, "data"), data) << level;
        EXPECT_EQ(ScriptServer::Get(reply, "daddr"), sc.server.Port());
        // The hash of the typed password outlives the prompt, because a later "mangle" prompt
        // takes it as part of its key.
        EXPECT_EQ(S(sc.client->StoredPasswordHash()), hash);
    }
}

TEST_F(ClientLogin, MangleAnswerIsKeyedByTheStoredHash) {
    ScriptedClient sc(Protocol("29"));
    sc.user.answers = {"old-pass", "new-pass"};
    // The order of the two prompts matters: the first leaves the hash of the old password in the
    // client, and the second encrypts the new password under a key made from that hash.
    sc.RunScript("passwd", {ScriptServer::Send({{"func", "client-Prompt"},
                                                {"data", "Enter old password: "},
                                                {"noecho", ""},
                                                {"digest", "1F2E3D4C5B6A7988"},
                                                {"confirm", "dm-Old"}}),
                            ScriptServer::Send({{"func", "client-Prompt"},
                                                {"data", "Enter new password: "},
                                                {"noecho", ""},
                                                {"mangle", "MANGLE123"},
                                                {"user", "ann"},
                                                {"data2", ""},
                                                {"confirm", "dm-New"}})});
    Vars reply = OnlyCall(sc.server, "dm-New");
    // The key is MD5 of the mangle string followed by the user name and the old password's hash,
    // with no separator between the last two.
    std::string key = Md5("MANGLE123", "ann" + Md5("old-pass"));
    PasswordCipher c;
    StrBuf expected;
    Error e;
    c.Mangle("new-pass", Ref(key), expected, &e);
    EXPECT_EQ(ScriptServer::Get(reply, "data"), S(expected));
    // "data2" ends the stored hash's life.
    EXPECT_EQ(sc.client->StoredPasswordHash().Length(), 0u);
}

TEST_F(ClientLogin, SetPasswordUnmasksAndStoresTheTicketForItsOwnUser) {
    ScriptedClient sc(Protocol("29"));
    sc.client->SetPassword("ann-secret");
    const std::string ticket = "00112233445566778899AABBCCDDEEFF";
    const std::string digest = "0F0E0D0C0B0A09080706050403020100";
    // The server masks the ticket with the password hash.
    StrBuf mask;
    Error e;
    // Unmask also does the masking here: applied twice with the same digest and hash it gives back
    // its input. The client, which holds the same password, can thus recover the ticket.
    ClientAuth::Unmask(Ref(ticket), Ref(digest), Ref(Md5("ann-secret")), mask, &e);
    ASSERT_FALSE(e.Test());
    sc.RunScript("login", {ScriptServer::Send({{"func", "client-SetPassword"},
                                               {"data", S(mask)},
                                               {"digest", digest},
                                               {"data2", "login"}})});
    // The ticket replaces the plain password in the client as well as going to the file.
    EXPECT_EQ(S(sc.client->PasswordBuffer()), ticket);
    // No "user": the ticket belongs to the client's user, not to any user.
    EXPECT_EQ(ReadBytes(TicketPath()), sc.server.Port() + "=ann:" + ticket + "\n");
    // No permission bit may be set for group or others: 0600 & 077 is 0, while 0640 & 077 would
    // leave 040.
    EXPECT_EQ(ModeOf(TicketPath()) & 077, 0);
}

// With "output" present the value goes to the user and nowhere else: no ticket file appears and
// the client's password stays empty.
TEST_F(ClientLogin, SetPasswordWithOutputOnlyShowsTheValue) {
    ScriptedClient sc(Protocol("29"));
    sc.RunScript("login", {ScriptServer::Send({{"func", "client-SetPassword"},
                                               {"data", "00112233445566778899AABBCCDDEEFF"},
                                               {"output", ""},
                                               {"data2", "login"}})});
    ASSERT_FALSE(sc.user.calls.empty());
    EXPECT_NE(sc.user.calls[0].find("00112233445566778899AABBCCDDEEFF"), std::string::npos);
    EXPECT_FALSE(Exists(TicketPath()));
    EXPECT_EQ(sc.client->PasswordBuffer().Length(), 0u);
}

TEST_F(ClientLogin, LogoutRemovesTheTicket) {
    ScriptedClient sc(Protocol("29"));
    WriteBytes(TicketPath(), sc.server.Port() + "=ann:00112233445566778899AABBCCDDEEFF\n");
    // Empty data is the order to remove a ticket. The file held just this one line, so nothing is
    // left in it.
    sc.RunScript(
        "logout",
        {ScriptServer::Send(
            {{"func", "client-SetPassword"}, {"data", ""}, {"user", "ann"}, {"data2", "logout"}})});
    EXPECT_EQ(ReadBytes(TicketPath()), "");
}

TEST_F(ClientLogin, ServerModeKeepsTicketsInMemoryAndRunsNoSignOn) {
    WorkspaceDir ws;
    // The sign-on command would create this file, so its absence at the end proves that the
    // command did not run.
    std::string marker = ws / "ran";
    guard.Set("VQLOGINSSO", "touch " + marker);
    ScriptedClient sc(Protocol("29"));
    WriteBytes(TicketPath(), sc.server.Port() + "=ann:99999999999999999999999999999999\n");
    sc.client->SetServerMode(true);
    sc.client->SetPassword("ann-secret");
    sc.RunScript("login", {Crypto(),
                           ScriptServer::Send({{"func", "client-SetPassword"},
                                               {"data", "00112233445566778899AABBCCDDEEFF"},
                                               {"data2", "login"}}),
                           ScriptServer::Send({{"func", "client-SSO"}, {"confirm", "dm-SSO"}})});
    // The caller's password, not the ticket file's.
    Vars crypto = OnlyCall(sc.server, "dm-Crypto");
    // Level 29 applies in server mode too: the token is mixed with the hash of the password set
    // above, then with the peer address.
    EXPECT_EQ(ScriptServer::Get(crypto, "token"),
              Md5(Md5("6F4ACD18ED666554", Md5("ann-secret")), sc.server.Port()));
    // The old line is still there, so the new ticket was not written to disk; the next check finds
    // it in the client's memory instead.
    EXPECT_EQ(ReadBytes(TicketPath()),
              sc.server.Port() + "=ann:99999999999999999999999999999999\n");
    EXPECT_EQ(S(sc.client->PasswordBuffer()), "00112233445566778899AABBCCDDEEFF");
    Vars sso = OnlyCall(sc.server, "dm-SSO");
    // The same status a client reports when no command is configured, although VQLOGINSSO is set
    // here.
    EXPECT_EQ(ScriptServer::Get(sso, "status"), "unset");
    EXPECT_FALSE(Exists(marker));
}

TEST_F(ClientLogin, SignOnCommandOutputIsCutAndValuesStayOneArgument) {
    {
        // This part must come first, while VQLOGINSSO has not yet been set by the test.
        ScriptedClient sc(Protocol("29"));
        sc.RunScript("login",
                     {ScriptServer::Send({{"func", "client-SSO"}, {"confirm", "dm-SSO"}})});
        EXPECT_EQ(ScriptServer::Get(OnlyCall(sc.server, "dm-SSO"), "status"), "unset");
    }
    {
        guard.Set("VQLOGINSSO", "python3 -c \"import sys; sys.stdout.write('x' * 200000)\"");
        ScriptedClient sc(Protocol("29"));
        sc.RunScript("login",
                     {ScriptServer::Send({{"func", "client-SSO"}, {"confirm", "dm-SSO"}})});
        Vars sso = OnlyCall(sc.server, "dm-SSO");
        EXPECT_EQ(ScriptServer::Get(sso, "status"), "pass");
        // The command writes 200000 bytes and 131072 of them (128 * 1024) are sent. Cutting the
        // output does not turn the status into a failure.
        EXPECT_EQ(ScriptServer::Get(sso, "sso").size(), 131072u);
    }
    {
        // Python counts "-c" as its first argument, so the count is 2 if the server's value
        // arrives as one argument. Split at the space it would be 3, and a shell would also run
        // the part after the semicolon.
        guard.Set("VQLOGINSSO",
                  "python3 -c \"import sys; print(len(sys.argv)); sys.exit(3)\" %serverName%");
        ScriptedClient sc(Protocol("29"));
        sc.RunScript("login", {ScriptServer::Send({{"func", "client-SSO"},
                                                   {"serverName", "a b; touch c"},
                                                   {"confirm", "dm-SSO"}})});
        Vars sso = OnlyCall(sc.server, "dm-SSO");
        EXPECT_EQ(ScriptServer::Get(sso, "status"), "fail");
        // The output is sent even though exit code 3 makes the status "fail", and the newline that
        // print adds is gone.
        EXPECT_EQ(ScriptServer::Get(sso, "sso"), "2");
    }
}

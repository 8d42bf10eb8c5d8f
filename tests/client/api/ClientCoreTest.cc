// Client against a scripted server: the protocol and per-command variables,
// discovery of the server's character set, the ring of commands in flight,
// dropped connections, the error frame and the error count.
#include "ApiTestSupport.h"

#include "client/api/MsgClient.h"
#include "client/rpc/MsgRpc.h"
#include "support/config/EnvSettings.h"
#include "support/i18n/CharSetApi.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Vars = ScriptServer::Vars;
using Steps = std::vector<ScriptServer::Step>;
ScriptServer::Step Send(Vars v) {
    return ScriptServer::Send(std::move(v));
}

// Keeps the order and any repeated or empty names, so a comparison also catches a variable that is
// sent twice or in the wrong place.
std::vector<std::string> Names(const Vars& v) {
    std::vector<std::string> n;
    for (const auto& p : v)
        n.push_back(p.first);
    return n;
}

// Packs severity, subsystem and number into one message code and writes it in decimal, the form in
// which "code0" carries it.
std::string MessageCode(int severity, int subsystem, int unique) {
    return std::to_string(MessageId::Code(severity, 0, 0, subsystem, unique));
}

// The server's record starts with the protocol message, followed by the command, and ends with the
// release2 that closes the session.
TEST(Client, ProtocolAndCommandVariablesTravelInTheirOrder) {
    ScriptedClient c;
    c.client->SetUser("ann smith");
    c.client->SetClientName("ws1");
    c.client->SetHost("host1.depot.example");
    c.client->SetCwd("/work/ws1");
    c.client->SetProg("tester");
    c.client->SetProtocol("tag", "1");
    c.Connect();
    // An empty name makes the value a positional argument, which then travels ahead of the named
    // variables.
    c.client->SetVar("", StrPtr("arg1"));
    c.Run("info");
    EXPECT_EQ(0, c.Finish());

    const std::vector<Vars> got = c.server.Received();
    // The indexes below need at least the protocol message, the command and the release, so a
    // shorter record ends the test here.
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(Names(got[0]), (std::vector<std::string>{"cmpfile", "client", "tag", "host", "port",
                                                       "sndbuf", "rcvbuf", "func"}));
    // In the protocol message "client" holds the client's protocol level. The workspace name "ws1"
    // uses the same key, but in the command.
    EXPECT_EQ(ScriptServer::Get(got[0], "client"), "81");
    EXPECT_EQ(ScriptServer::Get(got[0], "host"), "host1.depot.example");
    EXPECT_EQ(ScriptServer::Get(got[0], "port"), c.server.Port());
    // The space in the user name travels as an underscore. Positions matter in this list: the
    // first seven entries run from the argument to "user", so inserting at index 7 puts "charset"
    // between "user" and "clientCase".
    Vars expected = {{"", "arg1"},
                     {"prog", "tester"},
                     {"client", "ws1"},
                     {"cwd", "/work/ws1"},
                     {"host", "host1.depot.example"},
                     {"os", "UNIX"},
                     {"user", "ann_smith"},
                     {"clientCase", "0"},
                     {"func", "user-info"}};
    // The console's set travels when it is a Unicode one.
    if (int console = Client::GuessCharset())
        expected.insert(expected.begin() + 7, {"charset", std::to_string(console)});
    EXPECT_EQ(got[1], expected);
    EXPECT_EQ(ScriptServer::Get(got.back(), "func"), "release2");
}

// The per-command variables from "client" to "clientCase", as a command
// with these values sends them.
struct CommandVars {
    // These defaults must agree with the values the test sets on the client before connecting,
    // since Build is compared with the whole received message.
    std::string client = "ws1", cwd = "/work/ws1", host = "host1.depot.example";
    std::string initRoot, language, user = "ann", clientCase = "0";
    // Zero means that no translation is on, in which case Build falls back to the console's set.
    int translatedTo = 0;

    // Vars is compared pair by pair, so the order of the calls here is part of what is checked,
    // with "func" last.
    Vars Build() const {
        Vars v = {{"client", client}, {"cwd", cwd}};
        // The initial root takes the place of the host; the two are never sent together.
        if (initRoot.empty())
            v.emplace_back("host", host);
        else
            v.emplace_back("initroot", initRoot);
        if (!language.empty())
            v.emplace_back("language", language);
        v.emplace_back("os", "UNIX");
        v.emplace_back("user", user);
        // A translation in force wins over the console's set and is announced by an empty
        // "unicode" just before "charset". With neither, no charset is sent.
        if (translatedTo) {
            v.emplace_back("unicode", "");
            v.emplace_back("charset", std::to_string(translatedTo));
        } else if (int console = Client::GuessCharset()) {
            v.emplace_back("charset", std::to_string(console));
        }
        v.emplace_back("clientCase", clientCase);
        v.emplace_back("func", "user-info");
        return v;
    }
};

TEST(Client, EveryChangeBetweenCommandsReachesTheNextCommand) {
    // The variables of one command are sent again as they were encoded while
    // nothing they come from changes: each change must reach the next
    // command whole, with nothing left of a longer value before it.
    struct Case {
        const char* what;
        // The optional first function prepares the client before it connects; the second makes the
        // change between commands. Each updates the expected values alongside the client, so the
        // two must be edited together.
        std::function<void(Client*, CommandVars*)> before;
        std::function<void(Client*, CommandVars*)> change;
    } cases[] = {
        {"cwd", nullptr,
         [](Client* c, CommandVars* v) {
             // The new value is much shorter than "/work/ws1", so any leftover of the old encoding
             // would show behind it.
             c->SetCwd("/w");
             v->cwd = "/w";
         }},
        {"user", nullptr,
         [](Client* c, CommandVars* v) {
             c->SetUser("bo");
             v->user = "bo";
         }},
        {"workspace", nullptr,
         [](Client* c, CommandVars* v) {
             c->SetClientName("w");
             v->client = "w";
         }},
        {"host", nullptr,
         [](Client* c, CommandVars* v) {
             c->SetHost("h.example");
             v->host = "h.example";
         }},
        {"language", nullptr,
         [](Client* c, CommandVars* v) {
             c->SetLanguage("de");
             v->language = "de";
         }},
        {"language dropped",
         [](Client* c, CommandVars* v) {
             // The language must already have been sent once, or dropping it would change nothing
             // in the next command.
             c->SetLanguage("fr");
             v->language = "fr";
         },
         [](Client* c, CommandVars* v) {
             c->SetLanguage("");
             v->language = "";
         }},
        {"initial root", nullptr,
         [](Client* c, CommandVars* v) {
             c->SetInitRoot("/roots/ws");
             v->initRoot = "/roots/ws";
         }},
        {"case mode", nullptr,
         [](Client*, CommandVars* v) {
             // The case mode is a static shared by the whole process, not a setting of this
             // client, so the loop has to put it back.
             StrPtr::caseMode = 1;
             v->clientCase = "1";
         }},
        {"translation", nullptr,
         [](Client* c, CommandVars* v) {
             c->SetTranslation(CharSetApi::Iso8859_1, -2, -2, -2);
             v->translatedTo = CharSetApi::Iso8859_1;
         }},
        // Last: the setting is stored, and cleared after the table.
        {"language setting", nullptr,
         [](Client* c, CommandVars* v) {
             Error e;
             // The language changes here through the stored setting, without a call to
             // SetLanguage, and must still reach the next command.
             c->GetSettings()->Set("VQLANGUAGE", "fr", &e);
             // A failing assertion leaves only this function and not the test, so the loop would
             // go on with the expected language unset.
             ASSERT_FALSE(e.Test()) << ErrorText(e);
             v->language = "fr";
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ScriptedClient c;
        CommandVars expected;
        c.client->SetUser("ann");
        c.client->SetClientName("ws1");
        c.client->SetHost("host1.depot.example");
        c.client->SetCwd("/work/ws1");
        if (k.before)
            k.before(c.client.get(), &expected);
        c.Connect();
        // The first run encodes the variables and the second sends them again unchanged. The same
        // pair follows the change, so both paths are checked on each side of it.
        c.Run("info");
        c.Run("info");
        // Taken before the change runs, because the change edits the expected values in place.
        const Vars unchanged = expected.Build();
        k.change(c.client.get(), &expected);
        c.Run("info");
        c.Run("info");
        // The process-wide state is restored before the assertion below, which can leave the test
        // early and would otherwise pass the changed case mode on to later tests.
        StrPtr::caseMode = 0;
        // The translation also sets the process-wide set for file names, so it must be switched
        // off and not merely dropped with the client.
        c.client->SetTranslation(0, -2, -2, -2);
        EXPECT_EQ(0, c.Finish());
        const std::vector<Vars> got = c.server.ReceivedCalls("user-info");
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0], unchanged);
        EXPECT_EQ(got[1], unchanged);
        EXPECT_EQ(got[2], expected.Build());
        EXPECT_EQ(got[3], expected.Build());
    }
    // The stored setting goes again: later tests of this process read the
    // settings' defaults.
    ScriptedClient c;
    Error e;
    c.client->GetSettings()->Set("VQLANGUAGE", "", &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TEST(Client, InitialRootReplacesTheHostAndLanguageAndProgressJoin) {
    ScriptedClient c;
    c.client->SetInitRoot("/roots/ws");
    c.client->SetLanguage("fr");
    c.client->SetUser("ann");
    c.user.wantsProgress = 3;
    c.Connect();
    // A null command name is sent as the help command, as the check for "user-help" shows.
    c.Run(nullptr);
    c.Finish();
    const std::vector<Vars> got = c.server.Received();
    // The host is left out of the protocol message as well as the command once an initial root is
    // set.
    EXPECT_FALSE(ScriptServer::Has(got[0], "host"));
    const Vars& cmd = got[1];
    EXPECT_EQ(ScriptServer::Get(cmd, "func"), "user-help");
    EXPECT_EQ(ScriptServer::Get(cmd, "initroot"), "/roots/ws");
    EXPECT_FALSE(ScriptServer::Has(cmd, "host"));
    EXPECT_EQ(ScriptServer::Get(cmd, "language"), "fr");
    // The number comes from the user object, which asked for progress kind 3 before the command
    // ran.
    EXPECT_EQ(ScriptServer::Get(cmd, "progress"), "3");
}

TEST(Client, DiscoveryChoosesTheCharsetFromTheUnicodeAnnouncement) {
    struct Case {
        bool unicode;
        bool knowsDiscover;
        const char* charset;
    } cases[] = {
        {false, true, "none"}, {true, true, "auto"}, {false, false, "none"}, {true, false, "auto"}};
    for (const Case& k : cases) {
        Vars protocol = ScriptServer::DefaultProtocol();
        // The server announces Unicode by the mere presence of the variable; its value is empty.
        if (k.unicode)
            protocol.insert(protocol.begin(), {"unicode", ""});
        // With true as the second argument, connecting runs a discover command. The clients built
        // without it go straight from the protocol message to their first command.
        ScriptedClient c(protocol, true);
        // A server that does not know the command answers with a failure. The set is then chosen
        // from the announcement alone, and the failure must neither reach the error count nor
        // leave the set undecided.
        if (!k.knowsDiscover)
            c.server.On("discover", {Send({{"code0", MessageCode(E_FAILED, ES_SERVER, 26)},
                                           {"fmt0", "Unknown command.  Try 'vq help' for info."},
                                           {"func", "client-Message"}})});
        c.Connect();
        EXPECT_EQ(std::string(c.client->GetCharset().Text()), k.charset);
        EXPECT_FALSE(c.client->IsCharsetUndecided());
        EXPECT_EQ(c.client->GetErrorCount(), 0);
        const Vars discover = c.server.ReceivedCalls("user-discover").at(0);
        EXPECT_EQ(ScriptServer::Get(discover, "prog"), Client::DefaultProg);
        // The discovered set is stored under the per-server name.
        EnvSettings fresh;
        const std::string var = "VQ_" + c.server.Port() + "_CHARSET";
        // The setting's name contains the server's port, so sets found for different servers are
        // kept apart.
        EXPECT_EQ(std::string(c.client->GetCharsetVarName().Text()), var);
        const char* stored = fresh.Get(var.c_str());
        // A missing setting comes back as null and is compared as an empty string, which matches
        // neither "none" nor "auto" and so fails cleanly.
        EXPECT_STREQ(stored ? stored : "", k.charset);
        c.Run("info");
        EXPECT_EQ(0, c.Finish());
        // Another Client finds the stored set and skips discovery.
        ScriptedClient again(protocol, true);
        // The port decides which stored setting is looked up, so the second client takes the first
        // one's port. It never connects: its answer can come only from the stored set.
        again.client->SetPort(StrPtr(c.server.Port().c_str()));
        EXPECT_EQ(std::string(again.client->GetCharset().Text()), k.charset);
        Error cleanup;
        // Removes the stored set, since a later server might be given the same port and would then
        // find it.
        fresh.Set(var.c_str(), nullptr, &cleanup);
    }
}

TEST(Client, AnUnknownCharsetFailsTheConnect) {
    Error e;
    ScriptedClient d(ScriptServer::DefaultProtocol(), true);
    d.client->SetCharset("klingon");
    d.client->Connect(&e);
    // The general connection failure comes first and the reason follows on its own line. The whole
    // text is compared, so nothing else may be added.
    EXPECT_EQ(ErrorText(e), "Connect to server failed; check $VQPORT.\nUnknown VQCHARSET klingon.");
}

TEST(Client, AutoWithoutAUnicodeConsoleTranslatesNothingAndWarns) {
    struct Case {
        const char* locale;
        bool translating;
    } cases[] = {{"C", false}, {"C.UTF-8", true}};
    for (const Case& k : cases) {
        // Declared before the client and therefore destroyed after it, so the client lives
        // entirely under these variables.
        EnvGuard env;
        env.Set("LC_ALL", k.locale).Set("VQCHARSET", "auto");
        Vars protocol = ScriptServer::DefaultProtocol();
        protocol.insert(protocol.begin(), {"unicode", ""});
        ScriptedClient c(protocol, true);
        Capture err(2);
        c.Connect();
        EXPECT_EQ(c.client->IsTranslating(), k.translating) << k.locale;
        // Only part of the warning is searched for, because other text may surround it on standard
        // error.
        const bool warned =
            err.Text().find("VQCHARSET=auto found no usable character set") != std::string::npos;
        // Exactly one of the two must hold: either the client translates or it warns.
        EXPECT_EQ(warned, !k.translating) << err.Text();
        c.Run("x");
        EXPECT_EQ(c.Finish(), 0);
        c.client->SetTranslation(0, -2, -2, -2);
    }
}

TEST(Client, TheConsoleCharsetIsReadOncePerProcess) {
    const int first = Client::GuessCharset();
    EnvGuard env;
    // Chooses the locale that would give a different answer if it were read again: plain "C" when
    // the first answer was UTF-8, and a UTF-8 locale otherwise.
    env.Set("LC_ALL", first == CharSetApi::Utf8 ? "C" : "C.UTF-8");
    EXPECT_EQ(Client::GuessCharset(), first);
}

TEST(Client, ConnectToNothingNamesThePortSetting) {
    Client client;
    client.SetCharset("none");
    client.SetPort("127.0.0.1:1");
    Error e;
    client.Connect(&e);
    ASSERT_TRUE(e.Test());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The system's reason after it is free to vary.
    EXPECT_EQ(ErrorText(e).rfind("Connect to server failed; check $VQPORT.", 0), 0u)
        << ErrorText(e);
}

TEST(Client, BackToBackStartsWaitWhenTheRingIsFull) {
    ScriptedClient c;
    for (const char* cmd : {"c0", "c1", "c2", "c3", "c4"})
        c.server.On(cmd, {Send({{"data", cmd}, {"func", "client-OutputInfo"}})});
    c.Connect();
    // The first command after construction is waited for at once.
    c.client->StartCommand("c0", &c.user);
    EXPECT_EQ(c.user.calls, (std::vector<std::string>{"info 0 c0", "done"}));
    c.user.calls.clear();
    c.client->StartCommand("c1", &c.user);
    // StartCommand returns without reading the answer, so c1, c2 and c3 are all outstanding when
    // the check below finds no calls.
    c.client->StartCommand("c2", &c.user);
    c.client->StartCommand("c3", &c.user);
    EXPECT_TRUE(c.user.calls.empty());
    // A fourth in flight would fill the ring: the oldest is finished first.
    c.client->StartCommand("c4", &c.user);
    EXPECT_EQ(c.user.calls, (std::vector<std::string>{"info 0 c1", "done"}));
    // A null argument waits for all the commands still in flight, and their answers arrive in the
    // order they were started.
    c.client->WaitForCommand(nullptr);
    EXPECT_EQ(c.user.calls, (std::vector<std::string>{"info 0 c1", "done", "info 0 c2", "done",
                                                      "info 0 c3", "done", "info 0 c4", "done"}));
    EXPECT_EQ(0, c.Finish());
}

TEST(Client, SettingTheUserOrPasswordMakesTheNextCommandWait) {
    ScriptedClient c;
    c.server.On("a", {Send({{"data", "a"}, {"func", "client-OutputInfo"}})});
    c.Connect();
    // Uses up the first command after construction, which is waited for anyway. Any wait seen
    // below is then due to the password alone.
    c.Run("a");
    c.user.calls.clear();
    c.client->SetPassword("pw");
    c.client->StartCommand("a", &c.user);
    EXPECT_EQ(c.user.calls, (std::vector<std::string>{"info 0 a", "done"}));
    c.Finish();
}

TEST(Client, ADroppedConnectionIsReportedOnce) {
    ScriptedClient c;
    c.server.On("drop",
                {Send({{"data", "partial"}, {"func", "client-OutputInfo"}}), ScriptServer::Drop()});
    c.Connect();
    c.Run("drop");
    int reports = 0;
    // The whole call list is counted, not just its last entry, because a second report could come
    // from the command or from its cleanup.
    for (const std::string& call : c.user.calls)
        reports += call.find("Partner exited unexpectedly.") != std::string::npos;
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(c.user.calls.front(), "info 0 partial");
    Error e;
    EXPECT_EQ(1, c.client->Finish(&e));
    EXPECT_TRUE(e.Test());
}

TEST(Client, AMissingVariableEndsTheCommandWithTheFatalClientError) {
    ScriptedClient c;
    // The first message has a level but lacks its required "data". The second is complete and sits
    // behind it in the stream to show that reading stops.
    const int rc = c.RunScript("bad", {Send({{"level", "1"}, {"func", "client-OutputInfo"}}),
                                       Send({{"data", "never"}, {"func", "client-OutputInfo"}})});
    EXPECT_EQ(rc, 1);
    ASSERT_FALSE(c.user.calls.empty());
    // The error text runs from the general failure to the operation and then to the missing
    // parameter, and reaches the user in a single call.
    EXPECT_EQ(c.user.calls[0], "handle Fatal client error; disconnecting!\n"
                               "Operation 'client-OutputInfo' failed.\n"
                               "Required parameter 'data' not set!");
    for (const std::string& call : c.user.calls)
        EXPECT_EQ(call.find("never"), std::string::npos);
}

TEST(Client, AfterTheFatalClientErrorNoLaterCommandSeesTheRestOfTheStream) {
    ScriptedClient c;
    c.server.On("bad", {Send({{"func", "client-OutputInfo"}}),
                        Send({{"data", "left over"}, {"func", "client-OutputInfo"}})});
    c.server.On("good", {Send({{"data", "fresh"}, {"func", "client-OutputInfo"}})});
    c.Connect();
    c.Run("bad");
    c.user.calls.clear();
    // The client is still usable as an object, but its connection has ended: the second command
    // must report that instead of taking "left over" for its own answer.
    c.Run("good");
    for (const std::string& call : c.user.calls)
        EXPECT_EQ(call.find("left over"), std::string::npos) << call;
    ASSERT_FALSE(c.user.calls.empty());
    EXPECT_EQ(c.user.calls[0].rfind("message 3 Partner exited unexpectedly.", 0), 0u)
        << c.user.calls[0];
    EXPECT_EQ(c.Finish(), 1);
}

TEST(Client, AnUnknownFunctionEndsTheConnection) {
    ScriptedClient c;
    // An unregistered function takes the same route as a missing parameter: one call to the user
    // that opens with the fatal client error.
    c.RunScript("x", {Send({{"func", "client-NoSuchFunction"}})});
    ASSERT_FALSE(c.user.calls.empty());
    EXPECT_EQ(c.user.calls[0], "handle Fatal client error; disconnecting!\n"
                               "Internal function 'client-NoSuchFunction' unregistered!");
}

TEST(Client, OnlyFailuresCountTowardTheResultOfFinish) {
    struct Case {
        int severity;
        bool packed;
        int finish;
    } cases[] = {{E_INFO, false, 0},  {E_WARN, false, 0}, {E_FAILED, false, 1},
                 {E_FATAL, false, 1}, {E_WARN, true, 0},  {E_FAILED, true, 1}};
    for (const Case& k : cases) {
        ScriptedClient c;
        Vars msg;
        // A server can send a message in two forms: a whole marshalled Error inside "data", or a
        // code and format in separate variables. Both must count by severity alone, with failed
        // and fatal counting and info and warning not.
        if (k.packed) {
            Error e;
            const MessageId id = {MessageId::Code(k.severity, 0, 0, ES_DM, 5), "server says"};
            e.Set(id);
            StrBuf packed;
            e.MarshallPacked(packed);
            // The marshalled form is copied by length, since it may contain zero bytes that would
            // cut off a plain C string.
            msg = {{"data", std::string(packed.Text(), packed.Length())},
                   {"func", "client-HandleError"}};
        } else {
            msg = {{"code0", MessageCode(k.severity, ES_DM, 5)},
                   {"fmt0", "server says"},
                   {"func", "client-Message"}};
        }
        EXPECT_EQ(c.RunScript("m", {Send(msg)}), k.finish) << k.severity << k.packed;
        ASSERT_FALSE(c.user.calls.empty());
        EXPECT_NE(c.user.calls[0].find("server says"), std::string::npos) << c.user.calls[0];
    }
}

TEST(Client, GetProtocolAnswersTheServersAnnouncement) {
    Vars protocol = {{"server2", "44"}, {"security", "2"}, {"unicode", ""}, {"func", "protocol"}};
    ScriptedClient c(protocol);
    c.Connect();
    c.Run("x");
    EXPECT_EQ(std::string(c.client->GetProtocol("server2")->Text()), "44");
    // The plain name "server" answers the same value that the server announced as "server2".
    EXPECT_EQ(std::string(c.client->GetProtocol("server")->Text()), "44");
    EXPECT_EQ(std::string(c.client->GetProtocol("security")->Text()), "2");
    // The announcement has an empty value, but the getter turns its presence into "1".
    EXPECT_EQ(std::string(c.client->GetProtocol("unicode")->Text()), "1");
    // A missing "nocase" gives null, as an unknown name does. A missing "unicode" is different and
    // gives "0", as the second client below shows.
    EXPECT_EQ(c.client->GetProtocol("nocase"), nullptr);
    EXPECT_EQ(c.client->GetProtocol("other"), nullptr);
    c.Finish();

    Vars nocase = {{"server2", "44"}, {"nocase", ""}, {"func", "protocol"}};
    ScriptedClient d(nocase);
    d.Connect();
    d.Run("x");
    // Guards the next line, which would otherwise read through a null pointer.
    ASSERT_NE(d.client->GetProtocol("nocase"), nullptr);
    EXPECT_EQ(std::string(d.client->GetProtocol("nocase")->Text()), "1");
    EXPECT_EQ(std::string(d.client->GetProtocol("unicode")->Text()), "0");
    d.Finish();
}

TEST(Client, ConfirmCopiesTheReceivedVariablesButFuncAndData) {
    ScriptedClient c;
    c.RunScript("in", {Send({{"confirm", "dm-Input"},
                             {"token", "t1"},
                             {"data", "old"},
                             {"func", "client-InputData"}}),
                       ScriptServer::Await("dm-Input")});
    // The reply takes its function name from "confirm". The received "data" is not echoed: the
    // reply has its own, here empty, where copying would have sent "old".
    const Vars reply = c.server.ReceivedCalls("dm-Input").at(0);
    EXPECT_EQ(reply,
              (Vars{{"data", ""}, {"confirm", "dm-Input"}, {"token", "t1"}, {"func", "dm-Input"}}));
}

TEST(Client, EveryCommandAndReplyNameIsWholeAfterLongerOnes) {
    // Command and reply names share their storage from one call to the next:
    // nothing of a longer name may remain behind a shorter one.
    ScriptedClient c;
    // Builds a message that asks for the given reply, then a wait for that reply, so the script
    // moves on only after the client has answered.
    auto ack = [](const char* reply) {
        return std::vector<ScriptServer::Step>{Send({{"confirm", reply}, {"func", "client-Ack"}}),
                                               ScriptServer::Await(reply)};
    };
    // The longer reply name comes first and the shorter second within one command. The next
    // command then has a shorter name itself, so both kinds of name are tested after a longer one.
    std::vector<ScriptServer::Step> longer = ack("dm-LongerReplyName");
    for (const auto& step : ack("dm-R"))
        longer.push_back(step);
    c.server.On("long-command-name", longer);
    c.server.On("c", ack("dm-R"));
    c.Connect();
    c.Run("long-command-name");
    c.Run("c");
    EXPECT_EQ(0, c.Finish());
    std::vector<std::string> names;
    for (const Vars& v : c.server.Received()) {
        const std::string f = ScriptServer::Get(v, "func");
        // Keeps commands and replies only; the protocol message and the release do not belong to
        // the expected list.
        if (f.rfind("user-", 0) == 0 || f.rfind("dm-", 0) == 0)
            names.push_back(f);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"user-long-command-name", "dm-LongerReplyName",
                                               "dm-R", "user-c", "dm-R"}));
}

TEST(Client, OldServersGetTheCommandVariablesWithEveryReply) {
    ScriptedClient c({{"server2", "5"}, {"func", "protocol"}});
    c.client->SetUser("bob");
    c.RunScript("in", {Send({{"confirm", "dm-Input"}, {"func", "client-InputData"}}),
                       ScriptServer::Await("dm-Input")});
    const Vars reply = c.server.ReceivedCalls("dm-Input").at(0);
    // The reply in the confirm test above holds no "user". Here the announced level of 5 makes the
    // client add it.
    EXPECT_EQ(ScriptServer::Get(reply, "user"), "bob");
}

TEST(Client, SetTranslationUsesOneDictionaryForAllPurposesOrNone) {
    Client client;
    client.SetCwd("/tmp");
    // With -2 for the other three, they follow the first argument: messages and file names share
    // one dictionary, and dialogs have a converter too.
    client.SetTranslation(CharSetApi::Iso8859_1, -2, -2, -2);
    EXPECT_TRUE(client.IsTranslating());
    // Without translation the Client serves as its own dictionary, so a different pointer shows
    // that a translating one stands in front of it. The cast gives both sides the same pointer
    // type.
    EXPECT_NE(client.GetMessageDict(), static_cast<StrDict*>(&client));
    EXPECT_EQ(client.GetMessageDict(), client.GetFileNameDict());
    EXPECT_NE(client.GetDialogFromUtf8(), nullptr);
    EXPECT_EQ(CharSetApi::FileNameCharSet(), CharSetApi::Iso8859_1);
    // Separate values now give messages and file names dictionaries of their own, and the final 0
    // leaves dialogs without a converter.
    client.SetTranslation(CharSetApi::Iso8859_1, -2, CharSetApi::Utf16Le, 0);
    EXPECT_NE(client.GetMessageDict(), client.GetFileNameDict());
    EXPECT_EQ(client.GetDialogFromUtf8(), nullptr);
    client.SetTranslation(0, -2, -2, -2);
    EXPECT_FALSE(client.IsTranslating());
    EXPECT_EQ(client.GetMessageDict(), static_cast<StrDict*>(&client));
    EXPECT_EQ(client.GetFileNameDict(), static_cast<StrDict*>(&client));
    EXPECT_EQ(CharSetApi::FileNameCharSet(), 0);
}

TEST(Client, TranslationConvertsTextsBothWays) {
    ScriptedClient c;
    // The literal is split because "a" is itself a hexadecimal digit and would be read as part of
    // the escape before it.
    c.client->SetUser("b\xe9"
                      "a"); // Latin-1
    c.Connect();
    c.client->SetTranslation(CharSetApi::Iso8859_1, -2, -2, -2);
    // The two bytes c3 a9 are one character that Latin-1 holds as e9. The three bytes e2 82 ac are
    // the euro sign, which Latin-1 lacks, so it serves both for the refusal and for the '?'.
    c.server.On("t", {Send({{"data", "caf\xc3\xa9"}, {"func", "client-OutputInfo"}}),
                      Send({{"data", "\xe2\x82\xac"}, {"func", "client-OutputInfo"}}),
                      Send({{"code0", MessageCode(E_INFO, ES_DM, 9)},
                            {"fmt0", "%v% \xe2\x82\xac"},
                            {"v", "na\xc3\xafve"},
                            {"func", "client-Message"}})});
    c.Run("t");
    c.Finish();
    ASSERT_GE(c.user.calls.size(), 3u);
    EXPECT_EQ(c.user.calls[0], "info 0 caf\xe9");
    // A text the client's set cannot show is refused with a warning...
    EXPECT_EQ(c.user.calls[1].rfind("handle No Translation for parameter 'data' value", 0), 0u)
        << c.user.calls[1];
    // ...except in messages, where it is shown with '?'.
    EXPECT_EQ(c.user.calls[2], "message 1 na\xefve ?");
    // The user name was set before the translation was switched on, yet the command carries it
    // converted, with e9 sent as c3 a9.
    const Vars cmd = c.server.ReceivedCalls("user-t").at(0);
    EXPECT_EQ(ScriptServer::Get(cmd, "user"), "b\xc3\xa9"
                                              "a");
    EXPECT_TRUE(ScriptServer::Has(cmd, "unicode"));
    EXPECT_EQ(ScriptServer::Get(cmd, "charset"), std::to_string(CharSetApi::Iso8859_1));
    c.client->SetTranslation(0, -2, -2, -2);
}

} // namespace

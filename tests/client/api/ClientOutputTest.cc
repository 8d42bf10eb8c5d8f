// The output and message handlers against a scripted server: what reaches
// the ClientUser, what is replied, and what counts as an error.
#include "ApiTestSupport.h"

#include "client/api/MsgClient.h"
#include "support/files/Md5Digest.h"
#include "support/i18n/CharSetApi.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using Vars = ScriptServer::Vars;
using Steps = std::vector<ScriptServer::Step>;

// Taking the pairs by value lets a script pass a braced list directly, or a named const Vars such
// as "longer", which is copied and stays usable afterwards.
ScriptServer::Step Send(Vars v) {
    return ScriptServer::Send(std::move(v));
}
ScriptServer::Step Await(const char* f) {
    return ScriptServer::Await(f);
}

// Builds the expected digest with the library's own Md5Digest, so the prompt test checks when an
// answer is digested, not the algorithm itself.
std::string Md5(const std::string& s) {
    Md5Digest d;
    d.Update(s.data(), s.size());
    StrBuf out;
    d.Final(out);
    return out.Text();
}

// Drops the "done" calls and keeps the others in order, so a test can compare a whole call list
// without counting command ends.
std::vector<std::string> WithoutDone(const std::vector<std::string>& calls) {
    std::vector<std::string> out;
    for (const std::string& c : calls)
        if (c != "done")
            out.push_back(c);
    return out;
}

TEST(ClientOutput, InfoLevelsErrorsAndTextReachTheUser) {
    ScriptedClient c;
    c.client->SetTranslation(CharSetApi::Iso8859_1, -2, -2, -2);
    // The first step sends no "level" and is shown at level 0, while the second asks for 2. The
    // two text steps hold the same UTF-8 bytes and differ only in "trans". The binary data is
    // built with an explicit length of 3, because its leading zero byte would otherwise end the
    // string at once.
    const int rc = c.RunScript(
        "out", {Send({{"data", "plain"}, {"func", "client-OutputInfo"}}),
                Send({{"data", "deeper"}, {"level", "2"}, {"func", "client-OutputData"}}),
                Send({{"data", "caf\xc3\xa9"}, {"trans", "no"}, {"func", "client-OutputText"}}),
                Send({{"data", "caf\xc3\xa9"}, {"func", "client-OutputText"}}),
                Send({{"data", std::string("\0\1\2", 3)}, {"func", "client-OutputBinary"}}),
                Send({{"data", "careful"}, {"warning", ""}, {"func", "client-OutputError"}})});
    // With "trans" set to "no" the bytes C3 A9 arrive untouched; without it they are translated to
    // the single Latin-1 byte E9.
    EXPECT_EQ(WithoutDone(c.user.calls),
              (std::vector<std::string>{"info 0 plain", "info 2 deeper", "text caf\xc3\xa9",
                                        "text caf\xe9", "binary " + std::string("\0\1\2", 3),
                                        "error careful"}));
    // The error text does not fail the command because its step carries "warning". The same
    // function without that variable gives 1 in ErrorOutputFailsTheCommand.
    EXPECT_EQ(rc, 0);
    c.client->SetTranslation(0, -2, -2, -2);
}

// Gives a message code as the decimal text that goes into a "codeN" variable. Only the severity
// and the unique number vary between the test messages.
std::string Code(int severity, int unique) {
    return std::to_string(MessageId::Code(severity, 0, 0, ES_DM, unique));
}

// Each message it is shown as a line; the first one it is shown, it first
// dispatches what the server sends next, so that a message arrives while
// that one is being shown.
class NestingUser : public RecordingUser {
public:
    // One-shot switch: true until the first message is shown, then false for the rest of this
    // user's life, so later commands run with the same user do not nest.
    bool nestNext = true;
    void Message(Error* e) override {
        if (nestNext && client) {
            // Cleared before dispatching, because the nested message comes back into this same
            // method and would otherwise try to dispatch yet another one.
            nestNext = false;
            client->Dispatch(0, client->GetService()->GetDispatcher());
        }
        // Recorded only after the nested dispatch has returned, so the inner message is logged
        // first and the outer error must still hold its own text by then.
        RecordingUser::Message(e);
    }
};

TEST(ClientOutput, EachMessageIsShownWholeAfterLongerOnesAndWhileAnotherIsShown) {
    ScriptedClient c;
    // Two code and format pairs make one message of two lines. The expected text has the
    // higher-numbered one first: "second", then "first of ann".
    const Vars longer = {{"code0", Code(E_FAILED, 1)},
                         {"fmt0", "first of %name%"},
                         {"code1", Code(E_FAILED, 2)},
                         {"fmt1", "second"},
                         {"name", "ann"},
                         {"func", "client-Message"}};
    const Vars during = {
        {"code0", Code(E_WARN, 3)}, {"fmt0", "while shown"}, {"func", "client-Message"}};
    // Uses %name% without sending a "name", so a value left over from the longer message would
    // show up here as "short ann".
    const Vars shorter = {
        {"code0", Code(E_INFO, 4)}, {"fmt0", "short %name%"}, {"func", "client-Message"}};
    // Both messages go out back to back with no reply awaited between them, so the second is there
    // to be read while the first is being shown.
    c.server.On("one", {Send(longer), Send(during)});
    c.server.On("two", {Send(shorter)});
    c.Connect();
    NestingUser ui;
    // Both commands share one connection and one user; the second run would reveal anything the
    // client kept from the messages of the first.
    c.client->Run("one", &ui);
    c.client->Run("two", &ui);
    c.Finish();
    // The number after "message" follows the severity: 2 for E_WARN, 3 for E_FAILED, 1 for E_INFO.
    // "while shown" leads although it was sent second, since it was recorded inside the display of
    // the first.
    EXPECT_EQ(WithoutDone(ui.calls),
              (std::vector<std::string>{
                  "message 2 while shown", "message 3 second\nfirst of ann",
                  "message 1 short ", // the earlier message's value stays with it
              }));
}

TEST(ClientOutput, ErrorOutputFailsTheCommand) {
    ScriptedClient c;
    EXPECT_EQ(c.RunScript("e", {Send({{"data", "bad thing"}, {"func", "client-OutputError"}})}), 1);
    EXPECT_EQ(c.client->GetErrorCount(), 1);
    EXPECT_EQ(c.user.calls.front(), "error bad thing");
}

TEST(ClientOutput, TaggedRecordsArriveWholeAndPartialOnesAccumulate) {
    ScriptedClient c;
    // With 2, the first partial reply is logged as "partial" and the second and third as
    // "partial-done".
    c.user.partialAfter = 2;
    c.RunScript("f", {Send({{"depotFile", "//depot/a"}, {"func", "client-FstatInfo"}}),
                      Send({{"depotFile", "//depot/b"}, {"func", "client-FstatPartial"}}),
                      Send({{"headRev", "3"}, {"func", "client-FstatPartial"}}),
                      Send({{"depotFile", "//depot/c"}, {"func", "client-FstatPartial"}}),
                      // Output outside a record drops the half-built one.
                      Send({{"data", "x"}, {"func", "client-OutputInfo"}}),
                      Send({{"depotFile", "//depot/d"}, {"func", "client-FstatInfo"}})});
    // The second partial reply shows the fields of both, including each one's "func", which proves
    // that they accumulate. The record for //depot/c holds nothing of //depot/b, so a finished
    // record does not leak into the next, and //depot/d likewise starts empty.
    EXPECT_EQ(WithoutDone(c.user.calls),
              (std::vector<std::string>{
                  "fstat depotFile=//depot/a func=client-FstatInfo",
                  "partial depotFile=//depot/b func=client-FstatPartial",
                  std::string("partial-done depotFile=//depot/b func=client-FstatPartial ") +
                      "headRev=3 func=client-FstatPartial",
                  "partial-done depotFile=//depot/c func=client-FstatPartial", "info 0 x",
                  "fstat depotFile=//depot/d func=client-FstatInfo"}));
}

TEST(ClientOutput, PromptAnswersAreSentAsTypedOrAsTheirDigest) {
    // One prompt and the "data" its reply must carry. A prompt that mentions a password, in mixed
    // case too, gets the digest, and so does "noecho" on a prompt that does not mention one. An
    // empty answer goes back empty, not as the digest of an empty string.
    struct Case {
        Vars extra;
        const char* prompt;
        const char* answer;
        std::string sent;
    } cases[] = {
        {{}, "Enter a name: ", "ann", "ann"},
        {{}, "Enter PassWord: ", "secret", Md5("secret")},
        {{{"noecho", ""}}, "Token: ", "secret", Md5("secret")},
        {{}, "Password: ", "", ""},
    };
    for (const Case& k : cases) {
        ScriptedClient c;
        c.user.answers = {k.answer};
        Vars prompt = {{"data", k.prompt}, {"confirm", "dm-Answer"}};
        prompt.insert(prompt.end(), k.extra.begin(), k.extra.end());
        prompt.emplace_back("func", "client-Prompt");
        c.RunScript("p", {Send(prompt), Await("dm-Answer")});
        // Using at(0) throws when no reply came, which fails the test instead of reading past the
        // end.
        const Vars reply = c.server.ReceivedCalls("dm-Answer").at(0);
        EXPECT_EQ(ScriptServer::Get(reply, "data"), k.sent) << k.prompt;
        // The user is told "noecho" only where the server sent it: "Enter PassWord: " is answered
        // with a digest, yet is logged without that mark.
        EXPECT_EQ(c.user.calls.front(),
                  std::string("prompt ") + k.prompt + (k.extra.empty() ? "" : " noecho"));
    }
}

TEST(ClientOutput, NopromptResendsThePreviousAnswer) {
    ScriptedClient c;
    // Only one answer is supplied, so asking the user a second time would meet the end of input.
    c.user.answers = {"first"};
    c.RunScript("p", {Send({{"data", "Name: "}, {"confirm", "dm-A"}, {"func", "client-Prompt"}}),
                      Await("dm-A"),
                      Send({{"data", "Name: "},
                            {"confirm", "dm-B"},
                            {"noprompt", ""},
                            {"func", "client-Prompt"}}),
                      Await("dm-B")});
    EXPECT_EQ(ScriptServer::Get(c.server.ReceivedCalls("dm-B").at(0), "data"), "first");
    // A single prompt call shows that the second reply came from the remembered answer, not from
    // the user.
    EXPECT_EQ(WithoutDone(c.user.calls), (std::vector<std::string>{"prompt Name: "}));
}

TEST(ClientOutput, AFailedPromptEndsTheConnection) {
    ScriptedClient c; // no answers: the prompt meets the end of input
    EXPECT_EQ(
        c.RunScript("p",
                    {Send({{"data", "Name: "}, {"confirm", "dm-A"}, {"func", "client-Prompt"}})}),
        1);
    // Checked first because the next line reads the second call; the prompt itself is the first.
    ASSERT_GE(c.user.calls.size(), 2u);
    EXPECT_EQ(c.user.calls[1], "handle Fatal client error; disconnecting!\n"
                               "EOF reading terminal.");
    EXPECT_TRUE(c.server.ReceivedCalls("dm-A").empty());
}

TEST(ClientOutput, InputDataIsRepliedEvenWhenReadingFails) {
    for (bool fail : {false, true}) {
        ScriptedClient c;
        c.user.input = "form text\n";
        c.user.failInput = fail;
        // The script awaits "dm-In" in both rounds: a failed read still sends the reply, with the
        // text that was read, and shows only in the result, 1 instead of 0.
        const int rc = c.RunScript(
            "i", {Send({{"confirm", "dm-In"}, {"func", "client-InputData"}}), Await("dm-In")});
        EXPECT_EQ(ScriptServer::Get(c.server.ReceivedCalls("dm-In").at(0), "data"), "form text\n");
        EXPECT_EQ(rc, fail ? 1 : 0);
    }
}

TEST(ClientOutput, PingSendsAtMostAMillionLetters) {
    ScriptedClient c;
    // The first ping asks for 5000000 letters and gets 1000000 back, with "value", "tag" and
    // "time" echoed unchanged. The second asks for 0.
    c.RunScript("ping", {Send({{"fileSize", "5000000"},
                               {"value", "v"},
                               {"tag", "t"},
                               {"time", "12"},
                               {"func", "client-Ping"}}),
                         Await("dm-Ping"), Send({{"fileSize", "0"}, {"func", "client-Ping"}}),
                         Await("dm-Ping")});
    const std::vector<Vars> pings = c.server.ReceivedCalls("dm-Ping");
    ASSERT_EQ(pings.size(), 2u);
    EXPECT_EQ(ScriptServer::Get(pings[0], "desc"), std::string(1000000, 'b'));
    EXPECT_EQ(ScriptServer::Get(pings[0], "value"), "v");
    EXPECT_EQ(ScriptServer::Get(pings[0], "tag"), "t");
    EXPECT_EQ(ScriptServer::Get(pings[0], "time"), "12");
    // A size of zero leaves "desc" out altogether rather than sending it empty.
    EXPECT_FALSE(ScriptServer::Has(pings[1], "desc"));
}

TEST(ClientOutput, AckSendsTheSyncTimeOnceAndDeclinesAfterFailures) {
    ScriptedClient c;
    c.Connect();
    c.client->SetSyncTime(1700000000);
    // A failed object kept under "h" leaves its mark when it goes.
    struct Failed : LastChance {
        Failed() { failed = 1; }
    };
    Error e;
    auto gone = std::make_unique<Failed>();
    c.client->GetHandles().SetHandle("h", gone.get(), &e);
    // The object is destroyed before the script runs, so the third ack can learn of the failure
    // only from what was left under "h".
    gone.reset();
    // Three acks on one connection: the first takes the sync time with it, the second finds it
    // already used, and the third names the failed handle and so is answered with its "decline"
    // function.
    c.server.On("a", {Send({{"confirm", "dm-Yes"}, {"func", "client-Ack"}}), Await("dm-Yes"),
                      Send({{"confirm", "dm-Yes"}, {"func", "client-Ack"}}), Await("dm-Yes"),
                      Send({{"confirm", "dm-Yes"},
                            {"decline", "dm-No"},
                            {"handle", "h"},
                            {"func", "client-Ack"}}),
                      Await("dm-No")});
    c.Run("a");
    c.Finish();
    const std::vector<Vars> acks = c.server.ReceivedCalls("dm-Yes");
    // Two, not three: the declined ack must not be confirmed as well.
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(ScriptServer::Get(acks[0], "syncTime"), "1700000000");
    EXPECT_FALSE(ScriptServer::Has(acks[1], "syncTime"));
    EXPECT_EQ(c.server.ReceivedCalls("dm-No").size(), 1u);
}

TEST(ClientOutput, ProgressIsCreatedUpdatedAndDone) {
    ScriptedClient c;
    std::vector<std::string> log;
    c.user.progressLog = &log;
    c.RunScript(
        "pr",
        {Send({{"handle", "p1"},
               {"type", "2"},
               {"desc", "sending"},
               {"units", "3"},
               {"total", "100"},
               {"func", "client-Progress"}}),
         Send({{"handle", "p1"}, {"update", "40"}, {"func", "client-Progress"}}),
         Send({{"handle", "p1"}, {"update", "100"}, {"done", "0"}, {"func", "client-Progress"}}),
         Send({{"handle", "p2"}, {"done", "1"}, {"func", "client-Progress"}})});
    // The first message creates the display, then sets description and total. An update is applied
    // before "done" in the same message. The logged done value is one above the one sent, 0 giving
    // 1 and 1 giving 2, and the display is deleted right after. "p2" was never set up, so its
    // "done" alone creates a display of type 0 and finishes it.
    EXPECT_EQ(log, (std::vector<std::string>{"create 2", "desc sending 3", "total 100",
                                             "position 40", "position 100", "done 1", "deleted",
                                             "create 0", "done 2", "deleted"}));
}

TEST(ClientOutput, AHandleHeldByAnotherOperationIsNotTakenForAProgressDisplay) {
    // Stands for some other operation's object and reports its own destruction through the flag.
    struct Held : LastChance {
        bool* gone;
        explicit Held(bool* g) : gone(g) {}
        ~Held() override { *gone = true; }
    };
    // Declared before the client so that it outlives it: the handle table deletes the object
    // later, and its destructor writes through this pointer.
    bool gone = false;
    ScriptedClient c;
    std::vector<std::string> log;
    c.user.progressLog = &log;
    c.Connect();
    Error e;
    // The table owns what it keeps.
    c.client->GetHandles().SetHandle("h1", new Held(&gone), &e);
    // Carries both "update" and "done", so a mistaken handler would use the object as a display
    // and then remove it.
    c.server.On(
        "pr",
        {Send({{"handle", "h1"}, {"update", "5"}, {"done", "1"}, {"func", "client-Progress"}})});
    c.Run("pr");
    // Tested before Finish, while the connection is still up, since the table may rightly delete
    // the object later on.
    EXPECT_FALSE(gone);
    EXPECT_EQ(c.Finish(), 1);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(c.user.calls.front(), "handle h1: handle is in use by another operation.");
}

TEST(ClientOutput, ProgressWithoutADisplayIsIgnored) {
    ScriptedClient c; // no progress log: CreateProgress gives none
    // Having no display to show is not an error, so the command still ends with 0.
    EXPECT_EQ(
        c.RunScript("pr", {Send({{"handle", "p1"}, {"desc", "x"}, {"func", "client-Progress"}})}),
        0);
}

TEST(ClientOutput, ErrorPauseShowsTheText) {
    ScriptedClient c;
    c.RunScript("ep", {Send({{"data", "stop here"}, {"func", "client-ErrorPause"}})});
    EXPECT_EQ(c.user.calls.front(), "pause stop here");
}

TEST(ClientOutput, EditDataRunsTheEditorAndRepliesTheNewText) {
    // One editor and the reply it leads to. The first script exits without touching the file,
    // giving "same" and the original text; the second overwrites the file named by its first
    // argument, giving "diff" and "changed".
    struct Case {
        const char* script; // the editor, run on the file
        const char* reply;
        const char* compare;
        const char* data;
    } cases[] = {
        {"#!/bin/sh\nexit 0\n", "dm-Edited", "same", "Field:\tvalue\n"},
        {"#!/bin/sh\nprintf changed > \"$1\"\n", "dm-Edited", "diff", "changed"},
    };
    for (const Case& k : cases) {
        TestDir dir;
        dir.WriteScript("edit.sh", k.script);
        EnvGuard env;
        env.Set("VQEDITOR", dir.File("edit.sh"));
        ScriptedClient c;
        c.RunScript("ed", {Send({{"data", "Field:\tvalue\n"},
                                 {"confirm", "dm-Edited"},
                                 {"decline", "dm-Declined"},
                                 {"compare", ""},
                                 {"func", "client-EditData"}}),
                           Await(k.reply)});
        const Vars reply = c.server.ReceivedCalls(k.reply).at(0);
        EXPECT_EQ(ScriptServer::Get(reply, "compare"), k.compare);
        EXPECT_EQ(ScriptServer::Get(reply, "data"), k.data);
        // The edited file waits for the server's verdict.
        ASSERT_FALSE(c.user.GetEditedFile().IsEmpty());
        // A result of 0 proves that the file was still on disk after the command, and removes it.
        EXPECT_EQ(unlink(c.user.GetEditedFile().Text()), 0);
    }
}

TEST(ClientOutput, ZeroSyncHookGetsTheServersValuesAsArguments) {
    TestDir dir;
    EnvGuard env;
    // The hook writes each argument followed by a bar into "args" beside itself, so the file shows
    // where one argument ends and the next begins.
    dir.WriteScript("hook.sh", "#!/bin/sh\nprintf '%s|' \"$@\" > \"$(dirname \"$0\")/args\"\n");
    env.Set("VQZEROSYNC", dir.File("hook.sh") + " %zerosync% %user%");
    ScriptedClient c;
    const std::string code = std::to_string(MessageId::Code(E_INFO, 0, 0, ES_DM, 226));
    // The values hold spaces, a semicolon and a command substitution, which a shell would split or
    // run if they were pasted into a command line.
    c.RunScript("z", {Send({{"code0", code},
                            {"fmt0", "zero sync"},
                            {"zerosync", "a b; rm -rf /"},
                            {"user", "$(id)"},
                            {"func", "client-Message"}})});
    // Exactly two bars mean two arguments: "a b; rm -rf /" was not split at its spaces, and
    // "$(id)" arrived as literal text.
    EXPECT_EQ(dir.Read("args"), "a b; rm -rf /|$(id)|");
}

} // namespace

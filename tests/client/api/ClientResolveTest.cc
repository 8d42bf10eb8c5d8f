// Tests of the resolve dialogues driven by scripted answers: the
// suggestions and their prompts, the confirmations, edits that change the
// suggestion, the command matching, the two-way dialogue, and the action
// resolve handler against a scripted server.
#include "client/api/ClientMerge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ApiTestSupport.h"
#include "WorkspaceDir.h"
#include "client/api/Client.h"
#include "support/config/EnvSettings.h"
#include "support/files/FileSys.h"

namespace {

using Vars = ScriptServer::Vars;

// Records the dialogue's tools by the role of the file they get; an edit
// writes the next scripted text into the file.
class DialogueUser : public RecordingUser {
public:
    // Borrowed from the test that owns the merge. While it is null, Role answers "?" for any file,
    // so calls made before it is set carry no role.
    ClientMerge* merge = nullptr;
    // Taken from the front, one for each EditFile call. Once the list is empty, an edit leaves the
    // file as it was.
    std::vector<std::string> edits;

    // Files are told apart by object identity, not by path or content, and the first match in the
    // order base, theirs, yours, result decides the name.
    std::string Role(FileSys* f) {
        if (!merge)
            return "?";
        if (f == merge->GetBaseFile())
            return "base";
        if (f == merge->GetTheirFile())
            return "theirs";
        if (f == merge->GetYourFile())
            return "yours";
        if (f == merge->GetResultFile())
            return "result";
        return "?";
    }
    // The call is recorded even when no text is scripted, so "et" and "ey" can be checked without
    // changing the merge.
    void EditFile(FileSys* f, Error*) override {
        calls.push_back("edit " + Role(f));
        if (!edits.empty()) {
            WriteBytes(f->GetPath().Text(), edits.front());
            edits.erase(edits.begin());
        }
    }
    // Page and flags are part of the record. The three-way cases end in "-u" because Merge sets
    // those flags; the two-way cases set none and end in "-", the mark for a null pointer.
    void DiffFiles(FileSys* a, FileSys* b, int page, const char* flags, Error*) override {
        calls.push_back("diff " + Role(a) + " " + Role(b) + " " + std::to_string(page) + " " +
                        (flags ? flags : "-"));
    }
    // Fails on every call, so the dialogue has to report the error and prompt again. The error is
    // built apart and then assigned, which replaces whatever the caller's Error held.
    void MergeFiles(FileSys*, FileSys*, FileSys*, FileSys*, Error* e) override {
        calls.push_back("merge");
        Error none;
        none.Set(MessageId{MessageId::Code(E_FAILED, 0, EV_USAGE, ES_CLIENT, 6),
                           "No merge program specified with $VQMERGE or $MERGE."});
        *e = none;
    }
    // Keeps the first line alone, so the expected calls depend on the title of the help and not on
    // its whole text. The array must hold at least one line.
    void WriteHelp(const char* const* lines) override {
        calls.push_back(std::string("help ") + lines[0]);
    }
};

// One chunk of a merge. In the mask, MergeBits::Yours marks text that belongs to the user's own
// file.
struct Block {
    int bits;
    const char* data;
};

// Masks 15 and 12 include the Yours bit and 10 does not, so yours reads a, c, Y while theirs reads
// a, T, c. Each side has a line of its own without a conflict, and "am" is suggested.
const std::vector<Block> clean = {{15, "a\n"}, {10, "T\n"}, {15, "c\n"}, {12, "Y\n"}};
// Yours is just "a" here, with no change to lose, so "at" is suggested and taken without a
// confirmation.
const std::vector<Block> theirsOnly = {{15, "a\n"}, {10, "T\n"}};
// The result of these blocks still has change markers, so the dialogue opens with "e" and asks
// before it takes "a" or "am".
const std::vector<Block> conflict = {{15, "a\n"}, {17, "B\n"}, {26, "T\n"}, {28, "Y\n"}};

// Returns a merge that is ready to resolve. It prompts through the user given to Create, so the
// user must outlive it, and user.merge is valid only while the returned object lives.
std::unique_ptr<ClientMerge> Merge(DialogueUser& user, const WorkspaceDir& ws,
                                   const std::vector<Block>& blocks) {
    // Yours is put together from the same blocks, so the file on disk agrees with what the chunks
    // say about it. The conflict blocks, for example, give "a\nY\n".
    std::string mine;
    for (const Block& b : blocks)
        if (b.bits & MergeBits::Yours)
            mine += b.data;
    WriteBytes(ws / "f.txt", mine);
    std::unique_ptr<ClientMerge> m = ClientMerge::Create(&user, 1, 1, 1, 1, 1);
    m->SetDiffFlags(StrPtr("-u"));
    Error e;
    m->Open(StrPtr((ws / "f.txt").c_str()), &e, nullptr, 0);
    for (const Block& b : blocks) {
        // The mask is passed as decimal text: 15 is written as "15".
        StrBuf bits;
        bits.AppendInt(b.bits);
        m->Write(StrPtr(b.data), &bits, &e);
    }
    m->Close(&e);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and do not compile
    // in a function that returns one.
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    user.merge = m.get();
    return m;
}

// The calls after the chunk message, prompts shortened to their suggestion.
std::vector<std::string> Dialogue(const RecordingUser& u) {
    std::vector<std::string> out;
    // Starts at 1 because calls[0] is the chunk message. With no calls at all the loop does not
    // run.
    for (size_t i = 1; i < u.calls.size(); ++i) {
        std::string c = u.calls[i];
        // Searching backwards from position 0 is a prefix test. A main prompt ending in "[am]: "
        // becomes "prompt [am]: ", while the confirmation questions begin differently and stay
        // whole. The prompt must contain a '[', since substr throws when find returns npos.
        if (c.rfind("prompt Accept(a)", 0) == 0)
            c = "prompt " + c.substr(c.find('['));
        out.push_back(c);
    }
    return out;
}

// Shared by the three-way and two-way cases. The digit after "message" is the severity, 3 for
// E_FAILED and 1 for E_INFO.
const char* const unknown = "message 3 Unknown flag.  Try ? for help.";
// Follows "a" while the suggestion is "e". Answering "n" leads back to the main prompt and "y"
// returns MergeEdit.
const char* const markersQ = "prompt There are still change markers: confirm accept (y/n)? ";
// Follows "at" when yours has changes. Answering "n" leads back to the main prompt, while an
// answer such as "x" repeats this question.
const char* const theirsQ = "prompt This overrides your changes: confirm accept (y/n)? ";
// Follows "am" while the suggestion is "e"; "y" then returns MergeMerged.
const char* const mergeQ =
    "prompt Use 'ae' to indicate original edits: confirm accept merge (y/n)? ";

// The user consumes answers and edits in order. The expected calls are compared with the output of
// Dialogue, so they leave out the chunk message and use the shortened prompts.
struct DialogueCase {
    const char* name;
    const std::vector<Block>* blocks;
    std::vector<std::string> answers;
    std::vector<std::string> edits;
    int status;
    std::vector<std::string> calls;
};

// The full list of calls is compared, so an extra or missing prompt fails a case as surely as a
// wrong status. Command matching differs by command: "atx" is taken as "at", but "sx" is refused.
TEST(ThreeWayResolve, ScriptedAnswers) {
    // With three empty answers on the conflict, the first takes "e" and the edit leaves a ">>>>
    // ORIGINAL " line, so "e" is suggested again. The second edit has no marker, the suggestion
    // becomes "ae", and the third answer returns MergeEdit. An edit that gives exactly theirs (a,
    // T, c) suggests "at" but still asks, because yours has changes; one that gives exactly yours
    // suggests "ae", not "ay".
    const std::vector<DialogueCase> cases = {
        {"clean merge: empty answer accepts the merge",
         &clean,
         {""},
         {},
         MergeMerged,
         {"prompt [am]: "}},
        {"theirs only: at asks nothing", &theirsOnly, {"at"}, {}, MergeTheirs, {"prompt [at]: "}},
        {"yours changed: at asks, again on other answers",
         &clean,
         {"at", "x", "y"},
         {},
         MergeTheirs,
         {"prompt [am]: ", theirsQ, theirsQ}},
        {"at declined prompts again",
         &clean,
         {"at", "n", "ay"},
         {},
         MergeYours,
         {"prompt [am]: ", theirsQ, "prompt [am]: "}},
        {"atx is at", &theirsOnly, {"atx"}, {}, MergeTheirs, {"prompt [at]: "}},
        {"sx is no command",
         &clean,
         {"sx", "s"},
         {},
         MergeSkip,
         {"prompt [am]: ", unknown, "prompt [am]: "}},
        {"markers remain: empty answer edits again, then ae once they are gone",
         &conflict,
         {"", "", ""},
         {">>>> ORIGINAL \nstill\n", "a\nresolved\n"},
         MergeEdit,
         {"prompt [e]: ", "edit result", "prompt [e]: ", "edit result", "prompt [ae]: "}},
        {"a with a suggestion of edit asks about markers",
         &conflict,
         {"a", "n", "a", "y"},
         {},
         MergeEdit,
         {"prompt [e]: ", markersQ, "prompt [e]: ", markersQ}},
        {"am on an edit suggestion asks",
         &conflict,
         {"am", "y"},
         {},
         MergeMerged,
         {"prompt [e]: ", mergeQ}},
        {"edit equal to yours is an edit",
         &clean,
         {"e", ""},
         {"a\nc\nY\n"},
         MergeEdit,
         {"prompt [am]: ", "edit result", "prompt [ae]: "}},
        {"edit equal to theirs suggests theirs",
         &clean,
         {"e", "", "y"},
         {"a\nT\nc\n"},
         MergeTheirs,
         {"prompt [am]: ", "edit result", "prompt [at]: ", theirsQ}},
        {"diffs, edits of the others, help, merge tool",
         &clean,
         {"d", "dm", "dt", "dy", "et", "ey", "?", "h", "m", "s"},
         {},
         MergeSkip,
         {"prompt [am]: ",
          "diff yours result 1 -u",
          "prompt [am]: ",
          "diff base result 1 -u",
          "prompt [am]: ",
          "diff base theirs 1 -u",
          "prompt [am]: ",
          "diff base yours 1 -u",
          "prompt [am]: ",
          "edit theirs",
          "prompt [am]: ",
          "edit yours",
          "prompt [am]: ",
          "help Three-way merge options:",
          "prompt [am]: ",
          "help Three-way merge options:",
          "prompt [am]: ",
          "merge",
          "message 3 No merge program specified with $VQMERGE or $MERGE.",
          "prompt [am]: "}},
        {"end of input quits", &clean, {}, {}, MergeQuit, {"prompt [am]: "}},
    };
    for (const DialogueCase& c : cases) {
        SCOPED_TRACE(c.name);
        WorkspaceDir ws;
        DialogueUser user;
        user.answers = c.answers;
        user.edits = c.edits;
        // Declared after the directory and the user, so it is destroyed before them, while both
        // still exist.
        std::unique_ptr<ClientMerge> m = Merge(user, ws, *c.blocks);
        Error e;
        EXPECT_EQ(c.status, user.ResolveMerge(m.get(), &e));
        EXPECT_EQ(c.calls, Dialogue(user));
    }
}

TEST(ThreeWayResolve, EditedResultStaysATemporary) {
    TestDir tools;
    // The script overwrites the file named by its first argument, so a real editor run yields a
    // known text without a terminal.
    tools.WriteScript("edit.sh", "#!/bin/sh\nprintf 'a\\nedited\\n' > \"$1\"\n");
    EnvGuard env;
    env.Set("VQEDITOR", tools.File("edit.sh"));
    EnvSettings settings;
    WorkspaceDir ws;
    // A plain RecordingUser, because DialogueUser replaces EditFile and the script would not run.
    RecordingUser user;
    user.SetClient(nullptr, &settings);
    user.answers = {"e", "s"};
    {
        // The inner scope ends this object's life before the directory entries are counted.
        std::unique_ptr<ClientMerge> m2 = ClientMerge::Create(&user, 1, 1, 1, 1, 1);
        // The same text that Merge derives from the clean blocks: all of them but T.
        WriteBytes(ws / "f.txt", "a\nc\nY\n");
        Error e;
        m2->Open(StrPtr((ws / "f.txt").c_str()), &e, nullptr, 0);
        for (const Block& b : clean) {
            StrBuf bits;
            bits.AppendInt(b.bits);
            m2->Write(StrPtr(b.data), &bits, &e);
        }
        m2->Close(&e);
        // Skipping does not discard the edit at once; the result file can still be read while the
        // merge object lives.
        EXPECT_EQ(MergeSkip, m2->Resolve(&e));
        EXPECT_EQ("a\nedited\n", ReadBytes(m2->GetResultFile()->GetPath().Text()));
        // The three calls are the chunk message, the first prompt and the prompt after the edit.
        // The check also guards the index used next.
        ASSERT_EQ(3u, user.calls.size());
        EXPECT_NE(std::string::npos, user.calls[2].find("[ae]")) << user.calls[2];
    }
    EXPECT_EQ(1, CountEntries(ws.Path())); // the edited result went with the object
}

// The server's side of one interactive merge of the clean blocks: open,
// the blocks, and the close that asks the user ("dm-Done" or "dm-Skip").
std::vector<ScriptServer::Step> MergeSteps(const char* open, const std::string& path) {
    // The handle "m" is repeated in each step and ties the chunks and the close to the merge
    // opened here.
    std::vector<ScriptServer::Step> steps = {
        ScriptServer::Send({{"func", open}, {"path", path}, {"handle", "m"}})};
    for (const Block& b : clean)
        steps.push_back(ScriptServer::Send({{"func", "client-WriteMerge"},
                                            {"handle", "m"},
                                            {"data", b.data},
                                            {"bits", std::to_string(b.bits)}}));
    // The two values name the calls the client sends back: accepting leads to dm-Done and "s" to
    // dm-Skip.
    steps.push_back(ScriptServer::Send({{"func", "client-CloseMerge"},
                                        {"handle", "m"},
                                        {"mergeConfirm", "dm-Done"},
                                        {"mergeDecline", "dm-Skip"}}));
    return steps;
}

TEST(ThreeWayResolve, ServerModeRunsNoEditorOrMergeTool) {
    TestDir tools;
    // The script leaves a file "ran" beside itself, so one look into the tools directory tells
    // whether either program was started.
    tools.WriteScript("tool.sh", "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n");
    EnvGuard env;
    env.Set("VQEDITOR", tools.File("tool.sh")).Set("VQMERGE", tools.File("tool.sh"));
    WorkspaceDir ws;
    WriteBytes(ws / "f.txt", "a\nc\nY\n");
    ScriptedClient sc;
    // Must be set before the script runs, because "e" and "m" are answered during it.
    sc.client->SetServerMode(true);
    sc.client->SetCwd(StrPtr(ws.Path().c_str()));
    // The refused "e" and "m" do not end the dialogue, so "s" is needed to finish it.
    sc.user.answers = {"e", "m", "s"};
    sc.RunScript("resolve", MergeSteps("client-OpenMerge3", ws / "f.txt"));
    EXPECT_FALSE(tools.Exists("ran"));
    EXPECT_EQ(1u, sc.server.ReceivedCalls("dm-Skip").size());
    // Comparing find with 0 is a prefix test, and each call adds 0 or 1. One refused "e" and one
    // refused "m" make 2.
    int refusals = 0;
    for (const std::string& c : sc.user.calls)
        refusals += c.find("message 3 Editing a form is not possible") == 0 ||
                    c.find("message 3 External program VQMERGE is not run") == 0;
    EXPECT_EQ(2, refusals);
    EXPECT_EQ(1, CountEntries(ws.Path()));
}

// Answers prompts from a list and keeps the default handling of messages
// (with the clean-up of the pending edited file), recording what it shows.
class CleaningUser : public ClientUser {
public:
    std::vector<std::string> answers;
    std::vector<std::string> shown;

    // Running out of answers is an error and not an empty reply, because an empty reply is itself
    // an answer that takes the suggestion.
    void Prompt(const StrPtr*, StrBuf* response, int, Error* e) override {
        if (answers.empty()) {
            e->Set(MessageId{MessageId::Code(E_FAILED, 0, EV_NONE, ES_CLIENT, 1), "no answer"});
            return;
        }
        // The text has to be assigned before erase destroys the string it points to.
        response->Assign(StrPtr(answers.front().c_str()));
        answers.erase(answers.begin());
    }
    int OutputInfo(char, const char* text) override {
        shown.push_back(text);
        return 0;
    }
    // Errors share the list with the info messages; the prefix keeps the two apart.
    void HandleError(Error* e) override { shown.push_back("error " + ErrorText(*e)); }
};

TEST(Resolve, YourFileEditedInPlaceOutlivesTheNextMessage) {
    TestDir tools;
    tools.WriteScript("edit.sh", "#!/bin/sh\nprintf 'edited\\n' > \"$1\"\n");
    EnvGuard env;
    env.Set("VQEDITOR", tools.File("edit.sh"));
    // Variables are sent as text, so the numeric code is turned into decimal digits.
    const std::string resolved = std::to_string(MessageId::Code(E_INFO, 0, 0, ES_DM, 1));
    for (const char* open : {"client-OpenMerge2", "client-OpenMerge3"}) {
        SCOPED_TRACE(open);
        WorkspaceDir ws;
        WriteBytes(ws / "f.txt", "a\nc\nY\n");
        std::vector<ScriptServer::Step> steps = MergeSteps(open, ws / "f.txt");
        // The wait puts the message after the edit and the accept. Sent earlier, it would arrive
        // before there was an edited file to lose.
        steps.push_back(ScriptServer::Await("dm-Done"));
        steps.push_back(ScriptServer::Send(
            {{"code0", resolved}, {"fmt0", "f.txt - resolved"}, {"func", "client-Message"}}));
        ScriptedClient sc;
        CleaningUser user;
        // "ey" runs the editor on f.txt itself, not on a temporary, and "ay" then accepts it,
        // which sends dm-Done.
        user.answers = {"ey", "ay"};
        sc.server.On("resolve", steps);
        sc.Connect();
        sc.client->Run("resolve", &user);
        sc.Finish();
        EXPECT_EQ(1u, sc.server.ReceivedCalls("dm-Done").size());
        // Proves that the message was handled; without that, the file's survival below would show
        // nothing.
        EXPECT_NE(user.shown.end(),
                  std::find(user.shown.begin(), user.shown.end(), "f.txt - resolved"));
        EXPECT_TRUE(Exists(ws / "f.txt"));
        EXPECT_EQ("edited\n", ReadBytes(ws / "f.txt"));
        EXPECT_EQ(1, CountEntries(ws.Path()));
        // No file may stay noted for clean-up, or a later message could still delete the user's
        // own file.
        EXPECT_TRUE(user.GetEditedFile().IsEmpty());
    }
}

TEST(TwoWayResolve, PromptsAndCommands) {
    // Identical texts suggest "at", so an empty answer accepts theirs. When the contents differ
    // the brackets are empty, and an empty answer is an unknown command. Type 2 offers no "et" or
    // "ey" in its prompt, and "at" is taken here without a confirmation.
    const struct {
        const char* name;
        int type;
        const char* theirs;
        std::vector<std::string> answers;
        int status;
        std::vector<std::string> calls;
    } cases[] = {
        {"different binaries: nothing suggested",
         2,
         "new",
         {"", "at"},
         MergeTheirs,
         {"message 1 Non-text file merge.", "prompt Accept (at/ay) Skip (s) Help (?) []: ", unknown,
          "prompt Accept (at/ay) Skip (s) Help (?) []: "}},
        {"identical texts: theirs suggested",
         1,
         "mine",
         {""},
         MergeTheirs,
         {"message 1 Non-text diff: 0 yours + 0 theirs + 1 both + 0 conflicting",
          "prompt Accept (at/ay) Edit (et/ey) Skip (s) Help (?) [at]: "}},
        {"commands",
         1,
         "new",
         {"d", "et", "ey", "h", "ay"},
         MergeYours,
         {"message 1 Non-text file merge.",
          "prompt Accept (at/ay) Edit (et/ey) Skip (s) Help (?) []: ", "diff theirs yours 1 -",
          "prompt Accept (at/ay) Edit (et/ey) Skip (s) Help (?) []: ", "edit theirs",
          "prompt Accept (at/ay) Edit (et/ey) Skip (s) Help (?) []: ", "edit yours",
          "prompt Accept (at/ay) Edit (et/ey) Skip (s) Help (?) []: ",
          "help Two-way merge options:",
          "prompt Accept (at/ay) Edit (et/ey) Skip (s) Help (?) []: "}},
        {"s skips, end of input quits",
         2,
         "new",
         {"s"},
         MergeSkip,
         {"message 1 Non-text file merge.", "prompt Accept (at/ay) Skip (s) Help (?) []: "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkspaceDir ws;
        WriteBytes(ws / "f", "mine");
        DialogueUser user;
        user.answers = c.answers;
        // For type 1 this differs from the Create call in Merge only in the last argument, 0
        // instead of 1.
        std::unique_ptr<ClientMerge> m =
            ClientMerge::Create(&user, c.type, c.type, c.type, c.type, 0);
        user.merge = m.get();
        Error e;
        m->Open(StrPtr((ws / "f").c_str()), &e, nullptr, 0);
        // Theirs arrives whole in one write, with a null mask instead of block bits.
        m->Write(StrPtr(c.theirs), nullptr, &e);
        m->Close(&e);
        EXPECT_EQ(c.status, m->Resolve(&e));
        // Compared before the second Resolve, which prompts again and would add to the calls.
        EXPECT_EQ(c.calls, user.calls);
        EXPECT_EQ(MergeQuit, m->Resolve(&e)); // no answers left
    }
}

// The action resolve, against a scripted server.

void Int32(std::string& out, int32_t v) {
    // Lowest byte first: 300 becomes 2C 01 00 00. The cast to unsigned makes the shift of a
    // negative value well defined, so -1 gives four FF bytes.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(static_cast<uint32_t>(v) >> (8 * i)));
}

void Str32(std::string& out, const std::string& s) {
    // The length goes first and no terminator follows: "at" becomes 02 00 00 00 and the two
    // letters.
    Int32(out, static_cast<int32_t>(s.size()));
    out += s;
}

// One info message in the binary form, ready for one argument.
std::string Msg(const std::string& format) {
    // The fields must be appended in exactly this order. The result contains zero bytes, so it has
    // to stay a std::string; passed as a C string it would be cut inside the first integer.
    std::string b;
    Int32(b, E_INFO);
    Int32(b, 0);
    Int32(b, 1);
    Int32(b, static_cast<int32_t>(MessageId::Code(E_INFO, 1, EV_NONE, ES_DM, 1)));
    Str32(b, format);
    b.push_back(0);
    Str32(b, "errorMarshall2WalkOffset");
    Str32(b, "0");
    return b;
}

Vars ActionQuestion(bool withMerge) {
    // rAutoResult holds the name of a variable, not an answer: rOptTheirs leads to "at", which
    // fills %default% in the prompt. The rAction texts fill %action%, so "binary" gives "theirs:
    // binary". Keep "decline" third, since a test below erases it by position.
    Vars v = {{"func", "client-ActionResolve"},
              {"confirm", "dm-ResolveDone"},
              {"decline", "dm-ResolveSkip"},
              {"rAutoResult", "rOptTheirs"},
              {"rActionType", Msg("filetype")},
              {"rPromptType", Msg("%type% resolve:")},
              {"rActionTheirs", Msg("binary")},
              {"rPromptTheirs", Msg("theirs: %action%")},
              {"rActionYours", Msg("text")},
              {"rPromptYours", Msg("yours: %action%")},
              {"rOptTheirs", Msg("at")},
              {"rOptYours", Msg("ay")},
              {"rOptMerge", Msg("am")},
              {"rOptSkip", Msg("s")},
              {"rOptHelp", Msg("?")},
              {"rOptAuto", Msg("a")},
              {"rUserHelp", Msg("help for %type%")},
              {"rUserPrompt", Msg("Choose (%default%): ")},
              {"rUserError", Msg("bad answer %answer%")}};
    // Without these two variables "am" is answered with rUserError and the question is asked
    // again.
    if (withMerge) {
        v.push_back({"rActionMerge", Msg("both")});
        v.push_back({"rPromptMerge", Msg("merge: %action%")});
    }
    return v;
}

TEST(ActionResolveHandler, AnswersAndReplies) {
    // The reply carries the name of the chosen option, such as rOptYours, and not the typed "ay".
    // "a" takes the option named by rAutoResult, and the end of input counts as a skip.
    const struct {
        const char* name;
        bool withMerge;
        std::vector<std::string> answers;
        const char* reply;
        const char* result;
        std::vector<std::string> shown;
    } cases[] = {
        {"suggestion", false, {""}, "dm-ResolveDone", "rOptTheirs", {"prompt Choose (at): "}},
        {"auto", false, {"a"}, "dm-ResolveDone", "rOptTheirs", {}},
        {"yours", false, {"ay"}, "dm-ResolveDone", "rOptYours", {}},
        {"skip", false, {"s"}, "dm-ResolveSkip", "rOptSkip", {}},
        {"merge without a merge action is refused",
         false,
         {"am", "h", "ay"},
         "dm-ResolveDone",
         "rOptYours",
         {"message 1 bad answer am", "message 1 help for filetype"}},
        {"merge", true, {"am"}, "dm-ResolveDone", "rOptMerge", {"message 1 merge: both"}},
        {"end of input", false, {}, "dm-ResolveSkip", "rOptSkip", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedClient sc;
        sc.user.answers = c.answers;
        sc.RunScript("resolve", {ScriptServer::Send(ActionQuestion(c.withMerge))});
        auto reply = sc.server.ReceivedCalls(c.reply);
        // Stops the test here if there is no reply, since reply[0] is read next.
        ASSERT_EQ(1u, reply.size());
        EXPECT_EQ(c.result, ScriptServer::Get(reply[0], "rUserResult"));
        EXPECT_EQ("message 1 filetype resolve:", sc.user.calls.at(0));
        EXPECT_EQ("message 1 theirs: binary", sc.user.calls.at(1));
        EXPECT_EQ("message 1 yours: text", sc.user.calls.at(2));
        // These are looked for anywhere in the calls; only the three opening messages have a fixed
        // position.
        for (const std::string& s : c.shown)
            EXPECT_NE(sc.user.calls.end(), std::find(sc.user.calls.begin(), sc.user.calls.end(), s))
                << s;
    }
}

TEST(ActionResolveHandler, PreviewShowsAndSendsNothing) {
    ScriptedClient sc;
    Vars q = ActionQuestion(false);
    q.push_back({"preview", ""});
    sc.RunScript("resolve", {ScriptServer::Send(q)});
    EXPECT_EQ(0u, sc.server.ReceivedCalls("dm-ResolveDone").size());
    EXPECT_EQ(0u, sc.server.ReceivedCalls("dm-ResolveSkip").size());
    // Guards the at(2) below: a preview still shows the three opening messages, but no prompt.
    ASSERT_LE(3u, sc.user.calls.size());
    EXPECT_EQ(0, std::count_if(sc.user.calls.begin(), sc.user.calls.end(),
                               [](const std::string& c) { return c.rfind("prompt", 0) == 0; }));
    EXPECT_EQ("message 1 yours: text", sc.user.calls.at(2));
}

TEST(ActionResolveHandler, MissingRepliesAreReported) {
    ScriptedClient sc;
    Vars q = ActionQuestion(false);
    q.erase(q.begin() + 2); // no "decline"
    sc.RunScript("resolve", {ScriptServer::Send(q)});
    EXPECT_EQ(0u, sc.server.ReceivedCalls("dm-ResolveDone").size());
    ASSERT_FALSE(sc.user.calls.empty());
    // The error is the first call, so it is reported before any part of the question is shown.
    EXPECT_NE(std::string::npos,
              sc.user.calls[0].find("Required parameter 'confirm/decline' not set!"))
        << sc.user.calls[0];
}

} // namespace

// The console defaults of ClientUser: output prefixes and quiet, tagged
// records, binary runs, prompts, messages and the edited file, the editor
// choice, diffs, and ClientUserNULL.
#include "ApiTestSupport.h"

#include "client/api/MsgClient.h"
#include "support/config/EnvSettings.h"
#include "support/files/FileSys.h"
#include "support/text/StrDict.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// The type given here decides how the tests below see the file treated: text can be edited and
// diffed by line, binary can't. The caller owns the object.
std::unique_ptr<FileSys> FileAt(const std::string& path, int type) {
    std::unique_ptr<FileSys> f = FileSys::NewForType(type);
    f->SetPath(StrPtr(path.c_str()));
    return f;
}

// The level is a character, and its digit gives the number of "... " prefixes: '0' none, '1' one,
// '2' two. After SetQuiet the info "hidden" is missing from standard output, while the error still
// reaches standard error.
TEST(ClientUser, InfoLevelsArePrefixedAndQuietSilencesOnlyInfo) {
    ClientUser ui;
    Capture out(1), err(2);
    ui.OutputInfo('0', "zero");
    ui.OutputInfo('1', "one");
    ui.OutputInfo('2', "two");
    ui.SetQuiet();
    ui.OutputInfo('1', "hidden");
    ui.OutputError("still\n");
    EXPECT_EQ(out.Text(), "zero\n... one\n... ... two\n");
    EXPECT_EQ(err.Text(), "still\n");
}

// Records each info text; the first one it shows brings another message
// with it, shown while the first is being shown.
class NestingInfoUser : public ClientUser {
public:
    std::vector<std::string> shown;
    // Borrowed, and used once: the first OutputInfo call takes it and leaves null.
    Error* during = nullptr;
    // The pointer is cleared before Message is called, because that call comes back into this
    // method and would otherwise nest without end. The outer text is recorded only after the
    // nested message, so it must still be intact by then.
    int OutputInfo(char level, const char* text) override {
        if (Error* e = std::exchange(during, nullptr))
            Message(e);
        shown.push_back(std::string(1, level) + " " + text);
        return 0;
    }
};

TEST(ClientUser, EachInfoMessageIsShownWholeAfterLongerOnesAndWhileAnotherIsShown) {
    // The third number of the code is the info level, which comes back as the first character of
    // the recorded text: 1 here, 2 for the nested message and 0 for the short one.
    const MessageId longId = {MessageId::Code(E_INFO, 0, 1, ES_CLIENT, 1), "a longer text, %arg%"};
    const MessageId duringId = {MessageId::Code(E_INFO, 0, 2, ES_CLIENT, 2), "during"};
    const MessageId shortId = {MessageId::Code(E_INFO, 0, 0, ES_CLIENT, 3), "short"};
    Error longer, during, shorter;
    longer.Set(longId) << std::string(100, 'x').c_str();
    during.Set(duringId);
    shorter.Set(shortId);
    NestingInfoUser ui;
    ui.during = &during;
    ui.Message(&longer);
    ui.Message(&shorter);
    // "2 during" comes first because the outer call records its own text last. "0 short" must
    // carry no remains of the long text shown before it.
    EXPECT_EQ(ui.shown, (std::vector<std::string>{
                            "2 during", "1 a longer text, " + std::string(100, 'x'), "0 short"}));
}

// Of the four variables two are printed: func and specFormatted are left out. otherOpen0 gets a
// second "... ", and an empty line closes the record.
TEST(ClientUser, TaggedRecordsPrintByNameSkippingFuncAndFormattedSpecs) {
    ClientUser ui;
    StrBufDict record;
    record.SetVar("func", "client-FstatInfo");
    record.SetVar("depotFile", "//depot/a");
    record.SetVar("specFormatted", "");
    record.SetVar("otherOpen0", "bob@ws");
    Capture out(1);
    ui.OutputFstatInfo(&record);
    EXPECT_EQ(out.Text(), "... depotFile //depot/a\n... ... otherOpen0 bob@ws\n\n");
}

// An empty write outside a run starts none. Writing "ab" turns binary output on, and the next
// empty write turns it off without adding a byte to the output.
TEST(ClientUser, AZeroLengthBinaryWriteEndsABinaryRun) {
    ClientUser ui;
    Capture out(1);
    ui.WriteBinary("", 0);
    EXPECT_FALSE(ui.IsBinaryOutput());
    ui.WriteBinary("ab", 2);
    EXPECT_TRUE(ui.IsBinaryOutput());
    ui.WriteBinary("", 0);
    EXPECT_FALSE(ui.IsBinaryOutput());
    EXPECT_EQ(out.Text(), "ab");
}

TEST(ClientUser, PromptsStripTheLineEndAndReportTheEndOfInput) {
    ClientUser ui;
    const StrPtr message("Name: ");
    {
        // One input serves both prompts, with a different line end for each, so the first read
        // must leave "bob" for the second. The inner block ends this redirection before the next
        // one begins.
        StdinFrom in("ann\r\nbob\n");
        Capture out(1);
        StrBuf answer;
        Error e;
        ui.Prompt(&message, &answer, 0, &e);
        EXPECT_EQ(std::string(answer.Text()), "ann");
        ui.Prompt(&message, &answer, 0, &e);
        EXPECT_EQ(std::string(answer.Text()), "bob");
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(out.Text(), "Name: Name: ");
    }
    StdinFrom in("");
    Capture out(1);
    // Begins with a value to show that the end of input clears the answer instead of leaving the
    // old one behind.
    StrBuf answer("old");
    Error e;
    ui.Prompt(&message, &answer, 1, &e);
    EXPECT_EQ(answer.Length(), 0u);
    EXPECT_EQ(ErrorText(e), "EOF reading terminal.");
}

// The old content must be replaced, not added to. The input is 100000 bytes long, so a read that
// stops after a smaller buffer would be noticed.
TEST(ClientUser, InputDataReadsStandardInputToItsEnd) {
    ClientUser ui;
    std::string big(100000, 'x');
    StdinFrom in(big);
    StrBuf data("old");
    Error e;
    ui.InputData(&data, &e);
    EXPECT_EQ(std::string(data.Text(), data.Length()), big);
}

// The severity alone does not decide: of the two info messages one keeps the file and one deletes
// it, and the same holds for the two failures. The message's id makes the difference.
TEST(ClientUser, TheEditedFileIsKeptOrDeletedByTheServersVerdict) {
    struct Case {
        int severity;
        const MessageId* id;
        bool kept;
    } cases[] = {
        {E_INFO, &MsgClient::SpecNotCorrected, true},
        {E_INFO, &MsgClient::Ticket, false},
        {E_FAILED, &MsgClient::ErrorInSpec, false},
        {E_FAILED, &MsgClient::ConnectFailed, true},
    };
    for (const Case& k : cases) {
        TestDir dir;
        // An editor that succeeds at once and changes nothing, so the test needs no terminal.
        dir.WriteScript("edit.sh", "#!/bin/sh\nexit 0\n");
        dir.Write("form", "text\n");
        EnvSettings settings;
        EnvGuard env;
        env.Set("VQEDITOR", dir.File("edit.sh"));
        ClientUser ui;
        ui.SetClient(nullptr, &settings);
        std::unique_ptr<FileSys> f = FileAt(dir.File("form"), FileType::Text);
        // Asks for the file to be deleted with its object. EditFile has to undo this, because the
        // form must still exist when the server's verdict arrives.
        f->SetRemoveOnClose();
        Error e;
        ui.EditFile(f.get(), &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        f.reset(); // the file survives its object
        ASSERT_TRUE(dir.Exists("form"));
        Error verdict;
        verdict.Set(*k.id) << "x";
        Capture out(1), err(2);
        ui.Message(&verdict);
        EXPECT_EQ(dir.Exists("form"), k.kept) << k.id->fmt;
        const bool reported = err.Text().find("Edited File " + dir.File("form") +
                                              " kept due to errors.") != std::string::npos;
        EXPECT_EQ(reported, k.kept);
        // The remembered path is dropped whether the file was kept or deleted, so a later message
        // can't act on it again.
        EXPECT_TRUE(ui.GetEditedFile().IsEmpty());
    }
}

// Each row takes away the setting that won the row before: "ed1" gives way to "ed2", then to "vi"
// while SHELL is set, and to "notepad" once that is gone too.
TEST(ClientUser, TheEditorIsVqeditorElseEditorElseViWithAShellElseNotepad) {
    struct Case {
        const char* vqeditor;
        const char* editor;
        const char* shell;
        const char* chosen;
    } cases[] = {{"ed1", "ed2", "/bin/sh", "ed1"},
                 {nullptr, "ed2", "/bin/sh", "ed2"},
                 {nullptr, nullptr, "/bin/sh", "vi"},
                 {nullptr, nullptr, nullptr, "notepad"}};
    for (const Case& k : cases) {
        EnvGuard env;
        env.Set("VQEDITOR", k.vqeditor).Set("EDITOR", k.editor).Set("SHELL", k.shell);
        EnvSettings settings;
        StrBuf editor;
        ClientUtil::EditorCommand(&settings, editor);
        EXPECT_EQ(std::string(editor.Text()), k.chosen);
    }
}

// The refusal rests on the type the object was made with; the content "x" would pass as text.
TEST(ClientUser, OnlyTextFilesCanBeEdited) {
    TestDir dir;
    dir.Write("bin", "x");
    EnvSettings settings;
    std::unique_ptr<FileSys> f = FileAt(dir.File("bin"), FileType::Binary);
    Error e;
    ClientUtil::RunEditor(f.get(), &settings, &e);
    EXPECT_EQ(ErrorText(e), dir.File("bin") + " - can't edit this type of file!");
}

TEST(ClientUser, BinaryFilesOnlySayWhetherTheyDiffer) {
    TestDir dir;
    // The length is given because the text starts with a zero byte, at which a plain C string
    // would end.
    dir.Write("a", std::string("\0\1", 2));
    dir.Write("b", std::string("\0\2", 2));
    dir.Write("c", std::string("\0\1", 2));
    ClientUser ui;
    std::unique_ptr<FileSys> a = FileAt(dir.File("a"), FileType::Binary);
    std::unique_ptr<FileSys> b = FileAt(dir.File("b"), FileType::Binary);
    std::unique_ptr<FileSys> c = FileAt(dir.File("c"), FileType::Binary);
    Capture out(1);
    Error e;
    ui.DiffFiles(a.get(), b.get(), 0, "", &e);
    ui.DiffFiles(a.get(), c.get(), 0, "", &e);
    EXPECT_FALSE(e.Test());
    // One line for two comparisons: a and b have the same size but differ in the second byte,
    // while a and c are equal and print nothing.
    EXPECT_EQ(out.Text(), "(... files differ ...)\n");
}

TEST(ClientUser, TextFilesAreDiffedInternallyOrByVqdiff) {
    TestDir dir;
    dir.Write("a", "one\ntwo\n");
    dir.Write("b", "one\n2\n");
    std::unique_ptr<FileSys> a = FileAt(dir.File("a"), FileType::Text);
    std::unique_ptr<FileSys> b = FileAt(dir.File("b"), FileType::Text);
    EnvSettings settings;
    ClientUser ui;
    ui.SetClient(nullptr, &settings);
    {
        Capture out(1);
        Error e;
        ui.DiffFiles(a.get(), b.get(), 0, "", &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(out.Text(), "2c2\n< two\n---\n> 2\n");
    }
    // Prints its arguments, so the output shows exactly how the tool was called: the flag "u"
    // becomes "-u" and stands before the two paths.
    dir.WriteScript("mydiff", "#!/bin/sh\necho \"mydiff $*\"\n");
    EnvGuard env;
    env.Set("VQDIFF", dir.File("mydiff"));
    EnvSettings withDiff;
    ui.SetClient(nullptr, &withDiff);
    Capture out(1);
    Error e;
    ui.DiffFiles(a.get(), b.get(), 0, "u", &e);
    EXPECT_EQ(out.Text(), "mydiff -u " + dir.File("a") + " " + dir.File("b") + "\n");
}

// The tool prints only its first argument, so "tool arg one" proves that the blank did not split
// it in two. The "paged: " prefix proves that the output went through the pager and not straight
// to the terminal.
TEST(ClientUser, TheToolsOutputCanGoThroughAPager) {
    TestDir dir;
    dir.WriteScript("tool", "#!/bin/sh\necho \"tool $1\"\n");
    dir.WriteScript("pager", "#!/bin/sh\nsed 's/^/paged: /'\n");
    Capture out(1);
    Error e;
    ClientUtil::RunExternalTool(dir.File("tool").c_str(), "arg one", nullptr, nullptr, nullptr,
                                nullptr, dir.File("pager").c_str(), &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(out.Text(), "paged: tool arg one\n");
}

TEST(ClientUser, MergeNeedsAProgram) {
    TestDir dir;
    for (const char* n : {"base", "theirs", "yours", "result"})
        dir.Write(n, "x\n");
    EnvSettings settings;
    ClientUser ui;
    ui.SetClient(nullptr, &settings);
    auto f = [&](const char* n) { return FileAt(dir.File(n), FileType::Text); };
    auto base = f("base"), theirs = f("theirs"), yours = f("yours"), result = f("result");
    Error e;
    ui.MergeFiles(base.get(), theirs.get(), yours.get(), result.get(), &e);
    EXPECT_EQ(ErrorText(e), "No merge program specified with $VQMERGE or $MERGE.");

    // Writes all its arguments into the fourth, so the result file itself shows the order: base,
    // theirs, yours, result.
    dir.WriteScript("merge", "#!/bin/sh\necho \"$@\" > \"$4\"\n");
    EnvGuard env;
    // Only MERGE is set here, the second of the two names in the error above, so this run covers
    // the fallback.
    env.Set("MERGE", dir.File("merge"));
    EnvSettings withMerge;
    ui.SetClient(nullptr, &withMerge);
    Error ok;
    ui.MergeFiles(base.get(), theirs.get(), yours.get(), result.get(), &ok);
    EXPECT_FALSE(ok.Test()) << ErrorText(ok);
    EXPECT_EQ(dir.Read("result"), dir.File("base") + " " + dir.File("theirs") + " " +
                                      dir.File("yours") + " " + dir.File("result") + "\n");
}

// The message ends up in the Error given to the constructor, which the user only points to, so it
// must outlive the user object.
TEST(ClientUser, TheNullUserPrintsNothingAndKeepsTheError) {
    Error target;
    ClientUserNULL ui(&target);
    Capture out(1), err(2);
    ui.OutputInfo('1', "x");
    ui.OutputText("y", 1);
    Error e;
    e.Set(MsgClient::ConnectFailed);
    ui.Message(&e);
    EXPECT_EQ(out.Text(), "");
    EXPECT_EQ(err.Text(), "");
    EXPECT_EQ(ErrorText(target), "Connect to server failed; check $VQPORT.");
}

} // namespace

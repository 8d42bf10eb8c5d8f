// The console defaults of ClientUser, ClientUserNULL and the launchers of
// ClientUtil. Programs are started from argument vectors through
// ChildRunner: a configured command line is split into its arguments and
// every file name is one argument of its own.
#include "client/api/ClientUser.h"

#include "client/api/Client.h"
#include "client/api/MsgClient.h"
#include "client/api/PosixClient.h"
#include "client/api/ProgressReport.h"
#include "support/config/EnvSettings.h"
#include "support/diff/DiffOptions.h"
#include "support/diff/DiffOutput.h"
#include "support/error/Error.h"
#include "support/files/FileSys.h"
#include "support/i18n/CharSetCvt.h"
#include "support/sys/ChildRunner.h"
#include "support/sys/ConsoleEchoOff.h"
#include "support/sys/InterruptCleanup.h"
#include "support/text/StrDict.h"

#include <cstdio>
#include <cstring>

namespace {

// Console output goes through small Write helpers onto stdout or stderr, and Message formats an
// Error and sends it to OutputInfo or HandleError. Message also settles what becomes of the file
// EditFile leaves behind: its path is shared state in editedFile, which a later message,
// ErrorPause or ForgetEditedFile clears. A diff first tries a configured program; failing that, it
// makes working copies, writes the internal diff, converts its text if needed and pages it.
// Editors, diff and merge tools and pagers all end in RunEditor or RunExternalTool, which do not
// look at server mode themselves, so their callers here check it first.
constexpr int maxPromptLine = 2048;

// The text of an info message is kept for the next while its storage is at
// most this size.
constexpr uint32_t keptInfoBytes = 64 * 1024;

// Only the kind part of the type is compared, so a type that also carries line-ending bits is
// still recognised.
bool IsUnicodeKind(int type) {
    switch (FileType::Kind(type)) {
    case FileType::Unicode:
    case FileType::Utf16:
    case FileType::Utf8:
        return true;
    default:
        return false;
    }
}

// A user without settings behaves as if the name were unset, so callers need no null check of
// their own.
const char* Setting(EnvSettings* settings, const char* name) {
    return settings ? settings->Get(name) : nullptr;
}

// The first name wins whenever its value is non-null, even an empty string; the second is a
// fallback for an unset name only.
const char* FirstSetting(EnvSettings* settings, const char* a, const char* b) {
    const char* v = Setting(settings, a);
    return v ? v : Setting(settings, b);
}

// The arguments of a configured command line, split as the command rule says.
void CommandArgs(const char* program, ChildArgs& args) {
    StrBuf line;
    ChildRunner::AppendQuotedCommand(line, StrPtr(program));
    ChildRunner::SplitCommandLine(line, args);
}

// Runs the child attached to the console, interrupts ignored meanwhile.
void RunAttached(const ChildArgs& args, Error* e) {
    // Text still buffered here would otherwise appear after the child's own output.
    std::fflush(stdout);
    InterruptCleanup::IgnoreInterrupts();
    ChildRunner child;
    child.RunAttachedArgs(args, e);
    InterruptCleanup::CatchInterrupts();
}

// A null out means standard output; otherwise the file is opened, written and closed here.
void WriteToOutput(FileSys* out, const char* text, Error* e) {
    if (!out) {
        std::fputs(text, stdout);
        return;
    }
    out->Open(1, e);
    if (e->Test())
        return;
    out->Write(text, static_cast<int>(std::strlen(text)), e);
    // After a failed write the close reports into a throwaway Error, so that e keeps the first
    // failure; a close failure reaches e only when the write succeeded.
    Error ce;
    out->Close(e->Test() ? &ce : e);
}

// Never returns null: RunExternalTool leaves out null arguments, so an unnamed character set would
// shift the file names into the wrong positions of the tool's command line.
const char* CharsetName(int cs) {
    const char* n = CharSetApi::ToName(cs);
    return n ? n : "none";
}

} // namespace

ClientUser::ClientUser() = default;

ClientUser::~ClientUser() = default;

ClientProgress::~ClientProgress() = default;

// A user with no client attached counts as an ordinary one, so it may start programs.
bool ClientUser::InServerMode() const {
    return client && client->IsServerMode();
}

// Reads standard input to its end, replacing whatever data held.
void ClientUser::InputData(StrBuf* data, Error*) {
    data->Clear();
    const int chunk = FileSys::IoBufferSize();
    for (;;) {
        char* space = data->AppendSpace(static_cast<uint32_t>(chunk));
        const int n = ClientReadStdin(space, chunk);
        // The room was added in full before the read, so the unused part is taken off again. With
        // a chunk of 4096 and 100 bytes read, the length goes from 0 to 4096 and back to 100; a
        // final read of 0 leaves it at 100.
        data->SetLength(data->Length() - static_cast<uint32_t>(chunk) +
                        static_cast<uint32_t>(n > 0 ? n : 0));
        if (n <= 0)
            break;
    }
    data->EnsureNul();
}

// The newline is asked for in the formatting because WriteError adds none, unlike WriteInfo, which
// ends the line itself.
void ClientUser::HandleError(Error* e) {
    StrBuf text;
    e->Format(text, EF_NEWLINE);
    OutputError(text.Text());
}

void ClientUser::Message(Error* e) {
    bool keep;
    if (e->IsInfo()) {
        // The text goes into storage kept for the next message, unless this
        // one arrives while another's text is being shown.
        StrBuf nested;
        const bool showing = showingInfo;
        StrBuf& text = showing ? nested : infoText;
        showingInfo = true;
        text.Clear();
        e->Format(text);
        // The generic code of an info message serves as its indent level: generic 1 becomes '1',
        // which WriteInfo shows with one "... " in front.
        OutputInfo(static_cast<char>('0' + e->GetGeneric()), text.Text());
        // The former value is restored rather than false, so that the flag stays set for the outer
        // message when a nested one returns.
        showingInfo = showing;
        if (infoText.Capacity() > keptInfoBytes)
            infoText.Reset(); // an idle user keeps no room of a long message
        // The two branches decide in opposite ways: an info message gives up the edited file
        // unless it is SpecNotCorrected, while an error keeps it unless it is ErrorInSpec. An
        // empty Error keeps it too.
        keep = e->MatchesId(MsgClient::SpecNotCorrected);
    } else {
        HandleError(e);
        keep = e->IsEmpty() || !e->MatchesId(MsgClient::ErrorInSpec);
    }
    if (editedFile.IsEmpty())
        return;
    if (keep) {
        Error kept;
        kept.Set(MsgClient::EditedFileKept) << editedFile;
        // Goes straight to HandleError: Message would arrive here again with editedFile still set.
        HandleError(&kept);
        editedFile.Clear();
    } else {
        DropEditedFile();
    }
}

// The path is forgotten even when the file could not be removed, so removal is tried once and its
// failure stays unreported.
void ClientUser::DropEditedFile() {
    if (std::unique_ptr<FileSys> f = CreateFileSys(FileType::Text)) {
        f->SetPath(editedFile);
        Error ignored;
        f->Unlink(&ignored);
    }
    editedFile.Clear();
}

// Ends the tracking of this one path without touching the file on disk; a different remembered
// path is left as it is.
void ClientUser::ForgetEditedFile(const StrPtr& path) {
    if (editedFile == path)
        editedFile.Clear();
}

int ClientUser::OutputError(const char* text) {
    WriteError(text);
    return 0;
}

void ClientUser::WriteError(const char* text) {
    // Standard output is buffered apart from standard error; flushing it first keeps the two in
    // order on a shared terminal.
    std::fflush(stdout);
    std::fputs(text, stderr);
}

int ClientUser::OutputInfo(char level, const char* text) {
    WriteInfo(level, text);
    return 0;
}

// Quiet mode suppresses info lines here, while WriteError, WriteText, WriteBinary and WriteHelp do
// not consult it. Levels other than '1' and '2' are printed without a prefix.
void ClientUser::WriteInfo(char level, const char* text) {
    if (quiet)
        return;
    if (level == '1')
        std::fputs("... ", stdout);
    else if (level == '2')
        std::fputs("... ... ", stdout);
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
}

int ClientUser::OutputBinary(const char* data, int length) {
    WriteBinary(data, length);
    return 0;
}

// The first call with data turns the flag on and flushes, so earlier text precedes the binary run;
// further data calls only write. A call with length 0 turns the flag off and flushes the run.
void ClientUser::WriteBinary(const char* data, int length) {
    // Standard output has no text mode here; the flag still marks where a
    // binary run ends, as a zero-length call does.
    if ((!binaryOutput && length) || (binaryOutput && !length)) {
        binaryOutput = !binaryOutput;
        std::fflush(stdout);
    }
    if (length > 0)
        std::fwrite(data, 1, static_cast<size_t>(length), stdout);
}

int ClientUser::OutputText(const char* data, int length) {
    WriteText(data, length);
    return 0;
}

void ClientUser::WriteText(const char* data, int length) {
    if (length > 0)
        std::fwrite(data, 1, static_cast<size_t>(length), stdout);
}

// Prints one field a line, as name and value. A field "depotFile" comes out at level '1' as "...
// depotFile value", and a name starting with "other" at level '2' with a double prefix.
void ClientUser::OutputFstatInfo(StrDict* record) {
    StrRef name, value;
    for (int i = 0; record && record->GetVarAt(i, name, value); ++i) {
        if (name == StrPtr("func") || name == StrPtr("specFormatted"))
            continue;
        StrBuf line(name);
        line.AppendCStr(" ");
        line.Append(value);
        // The length test must come first, since a shorter name does not have the five bytes that
        // memcmp reads.
        const bool other = name.Length() >= 5 && std::memcmp(name.Text(), "other", 5) == 0;
        OutputInfo(other ? '2' : '1', line.Text());
    }
    // An empty line closes the record, and is written for a null or empty record as well.
    WriteInfo('0', "");
}

int ClientUser::OutputFstatPartial(StrDict*) {
    return 0;
}

void ClientUser::PromptFull(const StrPtr* message, StrBuf* response, int noEcho, int noOutput,
                            Error* e) {
    if (!noOutput && message)
        std::fwrite(message->Text(), 1, message->Length(), stdout);
    // The prompt usually ends without a newline, so it could stay in the buffer while the user is
    // being waited for.
    std::fflush(stdout);
    ClientDiscardTypeAhead();
    // Declared outside the condition so that the object lasts until the method returns and covers
    // the whole read loop.
    std::unique_ptr<ConsoleEchoOff> echoOff;
    if (noEcho)
        echoOff = std::make_unique<ConsoleEchoOff>();

    response->Clear();
    // One byte at a time, so that input after the line stays for the next reader.
    bool any = false;
    char c;
    // Stops after 2048 bytes even within a line: of a line of 3000 bytes, the first 2048 are
    // returned and this call leaves the rest unread.
    while (response->Length() < maxPromptLine && ClientReadStdin(&c, 1) == 1) {
        any = true;
        if (c == '\n')
            break;
        response->Extend(c);
    }
    response->EnsureNul();
    if (response->Length() && response->Last() == '\r')
        response->SetLength(response->Length() - 1);
    // Tells an empty answer from the end of input: a lone newline sets any and gives an empty
    // response without an error, while input that ends before the first byte sets e.
    if (!any) {
        response->Clear();
        e->Set(MsgClient::EofReadingTerminal);
    }
}

void ClientUser::Prompt(const StrPtr* message, StrBuf* response, int noEcho, Error* e) {
    PromptFull(message, response, noEcho, 0, e);
}

void ClientUser::ErrorPause(const char* text, Error* e) {
    OutputError(text);
    StrBuf response;
    const StrPtr message("Hit return to continue...");
    Prompt(&message, &response, 0, e);
    // The file goes once the prompt is over, whether or not reading the answer failed.
    if (editedFile.Length())
        DropEditedFile();
}

void ClientUser::EditFile(FileSys* file, Error* e) {
    if (InServerMode()) {
        e->Set(MsgClient::NoEditorHere);
        return;
    }
    ClientUtil::RunEditor(file, settings, e);
    // The path is remembered even if the editor failed, leaving its fate to the next Message.
    // Clearing remove-on-close lets the file outlive this FileSys object; from here on
    // DropEditedFile is what deletes it.
    editedFile.Assign(file->GetPath());
    file->ClearRemoveOnClose();
}

void ClientUser::DiffFiles(FileSys* a, FileSys* b, int page, const char* diffFlags, Error* e) {
    DiffFilesToOutput(a, b, nullptr, page, diffFlags, e);
}

namespace {

// What a diff of two text files runs and in which character sets.
struct DiffPlan {
    const char* diffProgram = nullptr;
    const char* pager = nullptr;
    const char* unicodeProgram = nullptr;
    bool unicodeA = false;
    int csA = 0;
    int outCs = 0;
    // "-" and the diff flags, or empty.
    StrBuf flags;

    // Null rather than an empty string, so that RunExternalTool omits the argument instead of
    // passing an empty one.
    const char* FlagArg() const { return flags.Length() ? flags.Text() : nullptr; }
};

// The programs of the settings (none for a client acting for other users)
// and the character set the text is shown in.
DiffPlan PlanDiff(EnvSettings* settings, bool serverMode, int outputCharset, FileSys* a, FileSys* b,
                  int page, const char* diffFlags) {
    DiffPlan plan;
    // In server mode the three programs stay null, so a diff quietly falls back to the internal
    // one, where EditFile and MergeFiles report an error.
    const bool external = !serverMode;
    plan.diffProgram = external ? FirstSetting(settings, "VQDIFF", "DIFF") : nullptr;
    plan.pager = external && page ? FirstSetting(settings, "VQPAGER", "PAGER") : nullptr;
    plan.outCs = outputCharset;
    plan.unicodeA = IsUnicodeKind(a->GetType());
    plan.csA = a->GetContentCharSet();
    if (plan.unicodeA) {
        plan.unicodeProgram = external ? Setting(settings, "VQDIFFUNICODE") : nullptr;
        // With no output set chosen and both files in the same set, the text is shown in that set.
        // MakeWorkingCopies then finds csA equal to outCs and reads the files in place without
        // converting.
        if (!plan.outCs && plan.csA == b->GetContentCharSet())
            plan.outCs = plan.csA;
    }
    if (diffFlags && *diffFlags) {
        // Flags arrive without their dash: "du" becomes the single argument "-du".
        plan.flags.AppendCStr("-");
        plan.flags.AppendCStr(diffFlags);
    }
    return plan;
}

// Runs the diff program of the settings, if any; true when one ran.
[[nodiscard]] bool RunDiffProgram(const DiffPlan& plan, FileSys* a, FileSys* b, Error* e) {
    // The Unicode program takes precedence, and is told the character set between the flags and
    // the two paths.
    if (plan.unicodeProgram)
        ClientUtil::RunExternalTool(plan.unicodeProgram, plan.FlagArg(), CharsetName(plan.csA),
                                    a->GetPath().Text(), b->GetPath().Text(), nullptr, plan.pager,
                                    e);
    else if (plan.diffProgram)
        ClientUtil::RunExternalTool(plan.diffProgram, plan.FlagArg(), a->GetPath().Text(),
                                    b->GetPath().Text(), nullptr, nullptr, plan.pager, e);
    // True means a program was configured, even if running it set e; the caller then stops and
    // does not add an internal diff.
    return plan.unicodeProgram || plan.diffProgram;
}

// Points the working copies the internal diff reads at the files, or fills
// them with the files in UTF-8 when a's character set is neither the
// output's nor UTF-8. Whether the diff's text then needs converting to the
// output's character set; false with e set when a copy failed.
[[nodiscard]] bool MakeWorkingCopies(FileSys* a, FileSys* b, FileSys* wa, FileSys* wb,
                                     const DiffPlan& plan, bool& convertOutput, Error* e) {
    if (!plan.unicodeA || plan.csA == plan.outCs || plan.csA == CharSetApi::Utf8) {
        // The working objects now name the user's own files, so they must not be marked
        // remove-on-close as the temporaries below are.
        wa->SetPath(a->GetPath());
        wb->SetPath(b->GetPath());
        // Within this branch the result is true only for a UTF-8 file whose output set differs;
        // equal sets and files that are not Unicode need no conversion.
        convertOutput = plan.unicodeA && plan.csA != plan.outCs;
        return true;
    }
    for (auto [from, to] : {std::pair<FileSys*, FileSys*>{a, wa}, {b, wb}}) {
        to->SetRemoveOnClose();
        to->SetTempPathInTempDir();
        std::unique_ptr<CharSetCvt> cvt = CharSetCvt::Create(plan.csA, CharSetApi::Utf8);
        from->SetContentConverter(cvt.get());
        from->CopyTo(to, 4, e);
        // The converter dies at the end of this pass while the source file lives on, so the
        // pointer is taken back before the error test can return.
        from->SetContentConverter(nullptr);
        if (e->Test())
            return false;
    }
    // The copies are in UTF-8, so the diff text is too; only an output set numbered above Utf8
    // asks for another conversion.
    convertOutput = plan.outCs > CharSetApi::Utf8;
    return true;
}

// Writes the internal diff of the working copies into out, into a temporary
// (kept in written) when it is paged or converted afterwards, or onto
// standard output. False when e failed.
[[nodiscard]] bool WriteInternalDiff(FileSys* a, FileSys* wa, FileSys* wb, FileSys* out,
                                     const char* diffFlags, bool toTemporary,
                                     std::unique_ptr<FileSys>& written, Error* e) {
    DiffOptions options;
    options.Parse(StrPtr(diffFlags ? diffFlags : ""));
    DiffOutput diff;
    // Analysis has an Error of its own because its failure is not fatal to every form: a unified
    // diff goes on and shows the first file as all deleted, while other forms hand the failure to
    // e and stop.
    Error analysis;
    diff.Analyze(wa, wb, options, &analysis);
    const bool unified = options.form == DiffOptions::Unified;
    if (analysis.Test() && !unified) {
        e->CopyFrom(analysis);
        return false;
    }
    // A given output file wins over a temporary, and then written stays null.
    if (out) {
        diff.CreateOutputFile(out->GetPath(), e);
    } else if (toTemporary) {
        // The temporary takes over a's line-ending bits. It is owned through written, so it
        // survives this function for the conversion and the pager.
        written = FileSys::NewForType(FileType::Unicode | (a->GetType() & FileType::LineEndMask));
        written->SetRemoveOnClose();
        written->SetTempPathInTempDir();
        diff.CreateOutputFile(written->GetPath(), e);
    } else {
        diff.UseStream(stdout);
    }
    if (e->Test())
        return false;
    if (analysis.Test())
        diff.WriteAllDeleted(wa, &analysis);
    else
        diff.Write(options);
    diff.Finish(e);
    return !e->Test();
}

// Copies the file onto standard output through the converter.
void WriteConvertedToStdout(FileSys* reader, CharSetCvt* cvt, Error* e) {
    reader->Open(0, e);
    char chunk[2048];
    // Holds 4 * 2048 + 8 = 8200 bytes, which leaves four output bytes for each byte of a full
    // chunk and a few to spare.
    char converted[4 * 2048 + 8];
    while (!e->Test()) {
        const int n = reader->Read(chunk, sizeof chunk, e);
        if (n <= 0)
            break;
        const char* s = chunk;
        char* t = converted;
        // Convert advances t, so the count written is t minus the start of the buffer. Without a
        // converter the bytes are copied unchanged.
        if (cvt)
            cvt->Convert(s, chunk + n, t, converted + sizeof converted);
        else
            t = std::copy(chunk, chunk + n, converted);
        std::fwrite(converted, 1, static_cast<size_t>(t - converted), stdout);
    }
    // A close failure is dropped, so that e holds only what opening or reading reported.
    Error ce;
    reader->Close(&ce);
}

// The diff's UTF-8 text in result, converted to the output's character set:
// into a new temporary for the pager (result then points at it), or onto
// standard output when it went to a temporary of its own.
void ConvertDiffText(FileSys* a, FileSys* out, FileSys*& result, std::unique_ptr<FileSys>& written,
                     const DiffPlan& plan, Error* e) {
    std::unique_ptr<FileSys> reader = FileSys::NewForType(FileType::Binary);
    reader->SetPath(result->GetPath());
    std::unique_ptr<CharSetCvt> cvt = CharSetCvt::Create(CharSetApi::Utf8, plan.outCs);
    if (plan.pager) {
        std::unique_ptr<FileSys> converted = FileSys::NewForType(a->GetType());
        converted->SetRemoveOnClose();
        converted->SetTempPathInTempDir();
        converted->SetContentCharSet(plan.outCs);
        converted->SetContentConverter(cvt.get());
        reader->CopyTo(converted.get(), 4, e);
        // The file may be moved into written and outlive cvt, so it must not keep the pointer.
        converted->SetContentConverter(nullptr);
        if (!out)
            written = std::move(converted);
        // Moving into written destroys the earlier temporary that result pointed at, so result
        // must be set again before the pager uses it.
        result = out ? out : written.get();
    } else if (!out) {
        WriteConvertedToStdout(reader.get(), cvt.get(), e);
    }
}

} // namespace

void ClientUser::DiffFilesToOutput(FileSys* a, FileSys* b, FileSys* out, int page,
                                   const char* diffFlags, Error* e) {
    if (!FileType::IsTextKind(FileType::Kind(a->GetType())) ||
        !FileType::IsTextKind(FileType::Kind(b->GetType()))) {
        // Files that are not both text get no line comparison: a fixed notice when they differ,
        // nothing when they are equal or the comparison failed.
        if (a->ContentsDiffer(b, e) && !e->Test())
            WriteToOutput(out, "(... files differ ...)\n", e);
        return;
    }
    const DiffPlan plan = PlanDiff(settings, InServerMode(), outputCharset, a, b, page, diffFlags);
    if (RunDiffProgram(plan, a, b, e))
        return;

    // The internal difference, on working copies in UTF-8 where needed.
    std::unique_ptr<FileSys> wa = FileSys::NewForType(FileType::Binary);
    std::unique_ptr<FileSys> wb = FileSys::NewForType(FileType::Binary);
    bool convertOutput = false;
    if (!MakeWorkingCopies(a, b, wa.get(), wb.get(), plan, convertOutput, e))
        return;
    std::unique_ptr<FileSys> written;
    if (!WriteInternalDiff(a, wa.get(), wb.get(), out, diffFlags, plan.pager || convertOutput,
                           written, e))
        return;
    // Null here means the diff has already gone to standard output, which leaves nothing to
    // convert or page.
    FileSys* result = out ? out : written.get();
    if (convertOutput && result)
        ConvertDiffText(a, out, result, written, plan, e);
    // The temporary is still owned by written at this point, so it exists while the pager reads
    // it. No pager is passed on, so the call takes the attached path and not the pipe.
    if (plan.pager && !e->Test() && result)
        ClientUtil::RunExternalTool(plan.pager, result->GetPath().Text(), nullptr, nullptr, nullptr,
                                    nullptr, nullptr, e);
}

void ClientUser::MergeFiles(FileSys* base, FileSys* theirs, FileSys* yours, FileSys* result,
                            Error* e) {
    const char* unicodeProgram = Setting(settings, "VQMERGEUNICODE");
    // The Unicode program needs a Unicode result with a known character set; if either is lacking,
    // the ordinary merge program is used. It gets the character set name ahead of the four paths.
    if (IsUnicodeKind(result->GetType()) && result->GetContentCharSet() && unicodeProgram) {
        if (InServerMode()) {
            e->Set(MsgClient::NoToolsHere) << "VQMERGEUNICODE";
            return;
        }
        ClientUtil::RunExternalTool(unicodeProgram, CharsetName(result->GetContentCharSet()),
                                    base->GetPath().Text(), theirs->GetPath().Text(),
                                    yours->GetPath().Text(), result->GetPath().Text(), nullptr, e);
        return;
    }
    const char* program = FirstSetting(settings, "VQMERGE", "MERGE");
    // Tested before server mode, so a client with no merge program reports that in either mode.
    if (!program) {
        e->Set(MsgClient::NoMergeProgram);
        return;
    }
    if (InServerMode()) {
        e->Set(MsgClient::NoToolsHere) << "VQMERGE";
        return;
    }
    ClientUtil::RunExternalTool(program, base->GetPath().Text(), theirs->GetPath().Text(),
                                yours->GetPath().Text(), result->GetPath().Text(), nullptr, nullptr,
                                e);
}

int ClientUser::Help(const char* const* lines) {
    WriteHelp(lines);
    return 0;
}

void ClientUser::WriteHelp(const char* const* lines) {
    // The array is ended by a null pointer; a null array prints nothing.
    for (; lines && *lines; ++lines) {
        std::fputs(*lines, stdout);
        std::fputc('\n', stdout);
    }
}

std::unique_ptr<FileSys> ClientUser::CreateFileSys(int fileType) {
    return FileSys::NewForType(fileType);
}

std::unique_ptr<ClientProgress> ClientUser::CreateProgress(int) {
    return nullptr;
}

int ClientUser::WantsProgress() {
    return 0;
}

void ClientUser::CommandDone() {}

void ClientUser::SetOutputCharset(int cs) {
    outputCharset = cs;
}

void ClientUser::DisableInterruptCleanup() {
    InterruptCleanup::SetDisabled(true);
}

void ClientUser::SetQuiet() {
    quiet = 1;
}

int ClientUser::IsInteractive() {
    // The terminals are examined only when prompting is on and quiet is off.
    return prompting && !quiet && ClientAllTerminals() ? 1 : 0;
}

int ClientUser::WantsMessageType() {
    return messageType;
}

// Nothing is printed: the error is kept in target, or dropped when there is none.
void ClientUserNULL::HandleError(Error* e) {
    if (!target)
        return;
    target->CopyFrom(*e);
    target->MakeSelfContained();
}

void ClientUtil::EditorCommand(EnvSettings* settings, StrBuf& out) {
    const char* editor = FirstSetting(settings, "VQEDITOR", "EDITOR");
    if (!editor)
        editor = Setting(settings, "SHELL") ? "vi" : "notepad";
    out.AssignCStr(editor);
}

void ClientUtil::RunEditor(FileSys* file, EnvSettings* settings, Error* e) {
    if (!FileType::IsTextKind(FileType::Kind(file->GetType()))) {
        e->Set(MsgClient::CantEdit) << file->GetPath();
        return;
    }
    StrBuf editor;
    EditorCommand(settings, editor);
    ChildArgs args;
    CommandArgs(editor.Text(), args);
    // Added after the split, so a path with spaces stays whole: "vi -n" and "my file.txt" give the
    // three arguments "vi", "-n" and "my file.txt".
    args.AddArg(file->GetPath());
    RunAttached(args, e);
}

void ClientUtil::RunExternalTool(const char* program, const char* a1, const char* a2,
                                 const char* a3, const char* a4, const char* a5, const char* pager,
                                 Error* e) {
    ChildArgs args;
    CommandArgs(program, args);
    // A null is skipped and does not end the list, so a caller may leave out the flags in front
    // and still pass the paths behind them.
    for (const char* a : {a1, a2, a3, a4, a5})
        if (a)
            args.AddArgCStr(a);
    if (!pager) {
        RunAttached(args, e);
        return;
    }
    // The tool and the pager run as two children joined by a pipe.
    ChildArgs pagerArgs;
    CommandArgs(pager, pagerArgs);
    int fds[2];
    if (int rc = ClientPipe(fds)) {
        e->SetOsError("pipe", StrPtr(pager), rc);
        return;
    }
    std::fflush(stdout);
    InterruptCleanup::IgnoreInterrupts();
    ChildRunner tool, viewer;
    // The tool writes its standard output into the pipe and keeps the console for input and
    // errors.
    const bool started = tool.CreateChild(args, 0, 0, fds[1], 2, e);
    // The parent's write end must be closed before the viewer starts: while any copy of it stays
    // open, the viewer would never see the end of its input.
    ClientClose(fds[1]);
    if (started)
        viewer.CreateChild(pagerArgs, 0, fds[0], 1, 2, e);
    // Closed before waiting, so that the viewer holds the last read end. If the user quits it
    // early, the tool's writes then fail instead of blocking on a full pipe, which would hang the
    // wait below.
    ClientClose(fds[0]);
    tool.WaitForExit();
    viewer.WaitForExit();
    InterruptCleanup::CatchInterrupts();
}

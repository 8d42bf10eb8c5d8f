// The resolve dialogues: the console questions of a two-way and a three-way
// merge (ClientMerge2::Resolve, ClientMerge3::Resolve), the action resolve
// (ActionResolve::Resolve) with its handler "client-ActionResolve", and the
// ClientUser defaults that run them. Everything goes through the current
// ClientUser (Message, Prompt, WriteHelp, DiffFiles, EditFile, MergeFiles),
// so a client in server mode runs no editor or external tool here either.
#include "client/api/Client.h"
#include "client/api/ClientMerge.h"
#include "client/api/ClientUser.h"
#include "client/api/MsgClientMerge.h"
#include "support/files/FileSys.h"
#include "support/text/MsgText.h"

#include <cstring>
#include <string>

namespace {

// Answers a dialogue takes before it quits: a user, or a program answering
// for one, that keeps giving answers the dialogue cannot act on would
// otherwise keep it asking for ever.
constexpr int kMaxAnswers = 100;

// The list ends with a null pointer, which must stay last: Help gets the array without a count.
const char* const twoWayHelp[] = {
    "Two-way merge options:",
    "",
    "    Accept:",
    "            at              Keep only changes to their file.",
    "            ay              Keep only changes to your file.",
    "",
    "    Diff:",
    "            d               Diff their file against yours->",
    "",
    "    Edit:",
    "            et              Edit their file (read/write).",
    "            ey              Edit your file (read/write).",
    "",
    "    Misc:",
    "            s               Skip this file.",
    "            h               Print this help message.",
    "            ^C              Quit the resolve operation.",
    "",
    nullptr,
};

// Null-terminated like the two-way list. The commands named here are matched in
// ClientMerge3::RunCommand, so a command added or renamed there needs its line here too.
const char* const threeWayHelp[] = {
    "Three-way merge options:",
    "",
    "    Accept:",
    "            at              Keep only changes to their file.",
    "            ay              Keep only changes to your file.",
    "            am              Keep merged file.",
    "            ae              Keep merged and edited file.",
    "            a               Keep autoselected file.",
    "",
    "    Diff:",
    "            dt              See their changes alone.",
    "            dy              See your changes alone.",
    "            dm              See merged changes.",
    "            d               Diff your file against merged file.",
    "",
    "    Edit:",
    "            et              Edit their file (read only).",
    "            ey              Edit your file (read/write).",
    "            e               Edit merged file (read/write).",
    "",
    "    Misc:",
    "            m               Run '$VQMERGE base theirs yours merged'.",
    "            s               Skip this file.",
    "            h               Print this help message.",
    "            ^C              Quit the resolve operation.",
    "",
    "The autoselected 'accept' option is shown in []'s on the prompt.",
    "",
    nullptr,
};

// A two-character command matches an answer that begins with it, a
// one-character command only exactly that answer.
bool Is(const StrPtr& answer, const char* command) {
    // The exact match for one character keeps "a" from catching "at" or "am", and "d" from
    // catching "dt", whatever order the callers test them in. "att" still counts as "at", while
    // "skip" is not "s". An empty answer matches nothing, and the length test comes before memcmp
    // so that no byte past the answer is read.
    const uint32_t n = static_cast<uint32_t>(std::strlen(command));
    if (n == 1)
        return answer.Length() == 1 && answer.Text()[0] == command[0];
    return answer.Length() >= n && std::memcmp(answer.Text(), command, n) == 0;
}

// Prompts with the message formatted with its one argument. False when the
// prompt failed.
[[nodiscard]] bool Ask(ClientUser* ui, const MessageId& id, const StrPtr& arg, StrBuf& answer) {
    Error msg;
    msg.Set(id) << arg;
    StrBuf text;
    msg.Format(text);
    // The prompt's error stays local: callers see only false and end their dialogue with
    // MergeQuit.
    Error e;
    ui->Prompt(&text, &answer, 0, &e);
    return !e.Test();
}

// Edits a file through the user. The file stays the merge object's: a
// temporary stays a temporary, and no file of the dialogue is left pending
// for the edited-form clean-up, which would delete your file, edited in
// place, at the server's next message.
void Edit(ClientUser* ui, FileSys* f, Error* e) {
    // Read before the edit and set again after it, because the edit may leave the flag cleared.
    // The restore runs even when EditFile has set an error, so a failed edit does not turn a
    // temporary into a lasting file.
    const bool temporary = f->IsRemoveOnClose();
    ui->EditFile(f, e);
    ui->ForgetEditedFile(f->GetPath());
    if (temporary)
        f->SetRemoveOnClose();
}

// Shows a failure of a command that did not end the dialogue, and clears it.
void ShowAndClear(ClientUser* ui, Error* e) {
    // Clearing matters where the caller goes on using the same Error: a failure left in it would
    // count against the next step.
    if (e->Test()) {
        ui->Message(e);
        e->Clear();
    }
}

std::string Formatted(const Error& e) {
    StrBuf out;
    e.Format(out);
    return std::string(out.Text(), out.Length());
}

// True for a message that is set and carries at least one message id. ActionResolve uses it to
// tell which actions are on offer.
bool Holds(const Error& e) {
    return !e.IsEmpty() && e.GetIdCount() > 0;
}

} // namespace

// Two-way dialogue.

int ClientMerge2::Resolve(Error*) {
    // The automatic result only picks the suggestion here; nothing is accepted until the user
    // answers. Any status other than theirs or yours suggests nothing.
    const int status = AutoResolve(MergeForce);
    const char* suggested = status == MergeTheirs ? "at" : status == MergeYours ? "ay" : "";
    // The text form of the prompt is used only if both files are of a text kind; one binary side
    // is enough for the other form.
    const bool text = FileType::IsTextKind(FileType::LowKind(yours->GetType())) &&
                      FileType::IsTextKind(FileType::LowKind(theirs->GetType()));
    // Every answer counts towards the limit, including help, diffs and edits, not just unknown
    // ones.
    for (int asked = 0; asked < kMaxAnswers; ++asked) {
        StrBuf answer;
        if (!Ask(ui, text ? MsgClientMerge::PromptTwoWayText : MsgClientMerge::PromptTwoWay,
                 StrPtr(suggested), answer))
            return MergeQuit;
        // Enter takes the suggestion. With an empty suggestion the answer stays empty, matches no
        // command below and is reported as an unknown flag, after which the question is asked
        // again.
        if (!answer.Length())
            answer.Assign(suggested);
        Error e;
        if (Is(answer, "?") || Is(answer, "h"))
            ui->Help(twoWayHelp);
        else if (Is(answer, "at"))
            return MergeTheirs;
        else if (Is(answer, "ay"))
            return MergeYours;
        else if (Is(answer, "s"))
            return MergeSkip;
        else if (Is(answer, "d"))
            ui->DiffFiles(theirs.get(), yours.get(), 1, nullptr, &e);
        else if (Is(answer, "et"))
            Edit(ui, theirs.get(), &e);
        else if (Is(answer, "ey"))
            Edit(ui, yours.get(), &e);
        else
            e.Set(MsgClientMerge::UnknownFlag);
        // A failed diff or edit is shown and the dialogue goes on; only an accept, a skip, a
        // failed prompt or the answer limit ends it.
        ShowAndClear(ui, &e);
    }
    return MergeQuit;
}

// Three-way dialogue.

bool ClientMerge3::AskYesNo(Error* question, Error*) {
    // Formatted once and asked again with the same text until the answer is clear. Only the first
    // character counts, in either case, so "yes" and "Y" both agree; an empty answer yields 0 and
    // repeats the question. A failed prompt or kMaxAnswers unclear answers mean no, so the step
    // being confirmed is not taken.
    StrBuf text;
    question->Format(text);
    for (int asked = 0; asked < kMaxAnswers; ++asked) {
        StrBuf answer;
        Error pe;
        ui->Prompt(&text, &answer, 0, &pe);
        if (pe.Test())
            return false;
        const char c = answer.Length() ? answer.Text()[0] : 0;
        if (c == 'y' || c == 'Y')
            return true;
        if (c == 'n' || c == 'N')
            return false;
    }
    return false;
}

// Classes the merged file again after an edit or an external merge has changed it. A result
// identified as yours is kept as MergeEdit, so the next suggestion is "ae" rather than "ay".
void ClientMerge3::Reidentify(int& status) {
    const int r = IdentifyResult();
    Error e;
    // The flag can only go from true to false. The file is searched for markers only if some were
    // written and the result is still an edit; any other outcome clears the flag unread. This
    // tests r, before yours is mapped to MergeEdit below.
    markersWritten = markersWritten && r == MergeEdit && HasMarkerLine(result.get(), &e);
    status = r == MergeYours ? MergeEdit : r;
}

// Carries out one answer. True means the dialogue is over and out holds its result; false means
// ask again, with any failure left in e for the caller to show. A refused confirmation also
// returns false, with nothing set in e by this method, so the prompt simply returns.
bool ClientMerge3::RunCommand(const StrPtr& answer, int& status, int& out, Error* e) {
    auto confirm = [&](const MessageId& id) {
        Error q;
        q.Set(id);
        return AskYesNo(&q, e);
    };
    // Empty flags are passed to DiffFiles as a null pointer, not as an empty string.
    const char* flags = diffFlags.Length() ? diffFlags.Text() : nullptr;
    if (Is(answer, "?") || Is(answer, "h")) {
        // "a" stands for "ae" while the status is MergeEdit, so this branch must come before the
        // plain "a" below. Both then pass through the same question about markers left in the
        // file.
        ui->Help(threeWayHelp);
    } else if (Is(answer, "ae") || (Is(answer, "a") && status == MergeEdit)) {
        if (markersWritten && !confirm(MsgClientMerge::ConfirmMarkers))
            return false;
        out = MergeEdit;
        return true;
    } else if (Is(answer, "a")) {
        // Reached only for a status other than MergeEdit, which is returned as it stands.
        out = status;
        return true;
    } else if (Is(answer, "am")) {
        // While the status is MergeEdit, keeping the file as merely merged needs a yes first.
        if (status == MergeEdit && !confirm(MsgClientMerge::ConfirmMerge))
            return false;
        out = MergeMerged;
        return true;
    } else if (Is(answer, "at")) {
        // Taking theirs drops your side of the merge, so it is confirmed when there are
        // conflicting chunks or chunks changed only in yours. "ay" asks nothing.
        if ((chunksConflict || chunksYours) && !confirm(MsgClientMerge::ConfirmTheirs))
            return false;
        out = MergeTheirs;
        return true;
    } else if (Is(answer, "ay")) {
        out = MergeYours;
        return true;
    } else if (Is(answer, "s")) {
        out = MergeSkip;
        return true;
    } else if (Is(answer, "dm")) {
        // "dm", "dt" and "dy" all compare against the base, each showing one set of changes; "d"
        // instead compares yours with the merged result.
        ui->DiffFiles(base.get(), result.get(), 1, flags, e);
    } else if (Is(answer, "dt")) {
        ui->DiffFiles(base.get(), theirs.get(), 1, flags, e);
    } else if (Is(answer, "dy")) {
        ui->DiffFiles(base.get(), yours.get(), 1, flags, e);
    } else if (Is(answer, "d")) {
        ui->DiffFiles(yours.get(), result.get(), 1, flags, e);
    } else if (Is(answer, "et")) {
        Edit(ui, theirs.get(), e);
    } else if (Is(answer, "ey")) {
        Edit(ui, yours.get(), e);
    } else if (Is(answer, "e")) {
        Edit(ui, result.get(), e);
        // Only a successful edit leads to a new classification; after a failure the old status and
        // suggestion stand. The external merge below follows the same rule.
        if (!e->Test())
            Reidentify(status);
    } else if (Is(answer, "m")) {
        ui->MergeFiles(base.get(), theirs.get(), yours.get(), result.get(), e);
        if (!e->Test())
            Reidentify(status);
    } else {
        e->Set(MsgClientMerge::UnknownFlag);
    }
    return false;
}

int ClientMerge3::Resolve(Error*) {
    // Unlike the two-way dialogue, this status is live: RunCommand updates it by reference, and
    // the suggestion is worked out anew for each prompt.
    int status = AutoResolve(MergeForce);
    for (int asked = 0; asked < kMaxAnswers; ++asked) {
        // While markers remain, the suggestion is "e", so pressing Enter opens the editor instead
        // of accepting the file. Once an edit has removed them and the result is still MergeEdit,
        // the next prompt suggests "ae".
        const char* suggested = status == MergeMerged   ? "am"
                                : status == MergeEdit   ? (markersWritten ? "e" : "ae")
                                : status == MergeTheirs ? "at"
                                : status == MergeYours  ? "ay"
                                                        : "s";
        StrBuf answer;
        if (!Ask(ui, MsgClientMerge::PromptThreeWay, StrPtr(suggested), answer))
            return MergeQuit;
        if (!answer.Length())
            answer.Assign(suggested);
        Error e;
        int out = MergeQuit;
        if (RunCommand(answer, status, out, &e))
            return out;
        ShowAndClear(ui, &e);
    }
    return MergeQuit;
}

// Action resolve.

ActionResolve::~ActionResolve() = default;

int ActionResolve::Resolve(int preview, Error*) {
    // The option words are messages held by the record, so they are formatted first and answers
    // are compared with the resulting text, in full and not by prefix as in the merge dialogues.
    const std::string autoText = Formatted(rOptAuto);
    const std::string skipText = Formatted(rOptSkip);
    const std::string helpText = Formatted(rOptHelp);
    const std::string theirsText = Formatted(rOptTheirs);
    const std::string yoursText = Formatted(rOptYours);
    const std::string mergeText = Formatted(rOptMerge);
    const std::string typeText = Formatted(rActionType);
    // Refers to one of the strings above without copying it, so those must outlive the loop.
    const std::string& suggestion = suggested == MergeMerged   ? mergeText
                                    : suggested == MergeTheirs ? theirsText
                                    : suggested == MergeYours  ? yoursText
                                                               : skipText;
    // Works on a copy because << adds an argument to the message; adding it to the record's own
    // message would pile up one more on each round.
    auto show = [this](const Error& prompt, const std::string& arg) {
        Error msg(prompt);
        msg << StrPtr(arg.c_str());
        ui->Message(&msg);
    };
    for (int asked = 0; asked < kMaxAnswers; ++asked) {
        if (Holds(rPromptType))
            show(rPromptType, typeText);
        if (Holds(rActionTheirs))
            show(rPromptTheirs, Formatted(rActionTheirs));
        if (Holds(rActionYours))
            show(rPromptYours, Formatted(rActionYours));
        if (Holds(rActionMerge))
            show(rPromptMerge, Formatted(rActionMerge));
        // A preview shows the possible actions once and returns before anything is asked.
        if (preview)
            return MergeSkip;
        Error prompt(rUserPrompt);
        prompt << StrPtr(suggestion.c_str());
        StrBuf text;
        prompt.Format(text);
        StrBuf answerBuf;
        Error pe;
        ui->Prompt(&text, &answerBuf, 0, &pe);
        if (pe.Test())
            return MergeQuit;
        std::string answer(answerBuf.Text(), answerBuf.Length());
        if (answer.empty())
            answer = suggestion;
        if (answer == skipText)
            return MergeSkip;
        // Accepting the automatic choice works only if there is one; with MergeSkip suggested, the
        // word falls through to the tests below.
        if (answer == autoText && suggested != MergeSkip)
            return suggested;
        // An action is accepted only if the record holds its message; otherwise its word is
        // answered with the error text like any unknown one.
        if (answer == theirsText && Holds(rActionTheirs))
            return MergeTheirs;
        if (answer == yoursText && Holds(rActionYours))
            return MergeYours;
        if (answer == mergeText && Holds(rActionMerge))
            return MergeMerged;
        // Plain "h" asks for help whatever word the help option has.
        if (answer == helpText || answer == "h")
            show(rUserHelp, typeText);
        else
            show(rUserError, answer);
    }
    return MergeQuit;
}

void Client::HandleActionResolve(Client* c, Error* e) {
    // Runs parallel to slots below: entry i names the variable decoded into slot i, so both lists
    // must keep the same order and length. Entry 8, for example, is rOptTheirs in both.
    static const char* const names[] = {
        "rActionMerge",  "rActionYours", "rActionTheirs", "rPromptMerge", "rPromptYours",
        "rPromptTheirs", "rOptMerge",    "rOptYours",     "rOptTheirs",   "rOptHelp",
        "rOptSkip",      "rOptAuto",     "rActionType",   "rPromptType",  "rUserHelp",
        "rUserPrompt",   "rUserError",
    };
    // Called only for the error it sets when the variable is absent; the value is read in the loop
    // below.
    c->GetRequiredVar("rActionType", e);
    const StrPtr* autoResult = c->GetRequiredVar("rAutoResult", e);
    const bool preview = c->GetVar("preview") != nullptr;
    const StrPtr* confirm = c->GetVar("confirm");
    const StrPtr* decline = c->GetVar("decline");
    // A preview sends no reply, so it alone may come without the two callback names.
    if (!e->Test() && !preview && (!confirm || !decline))
        e->Set(MsgText::RequiredParameterNotSet) << "confirm/decline";
    if (e->Test()) {
        c->ReportError(e);
        return;
    }
    ActionResolve record(c->GetUi());
    Error* slots[] = {
        &record.rActionMerge, &record.rActionYours,  &record.rActionTheirs, &record.rPromptMerge,
        &record.rPromptYours, &record.rPromptTheirs, &record.rOptMerge,     &record.rOptYours,
        &record.rOptTheirs,   &record.rOptHelp,      &record.rOptSkip,      &record.rOptAuto,
        &record.rActionType,  &record.rPromptType,   &record.rUserHelp,     &record.rUserPrompt,
        &record.rUserError,
    };
    // A variable that is absent leaves its message empty, and Holds then keeps that action from
    // being offered.
    for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); ++i)
        if (const StrPtr* v = c->GetVar(names[i]))
            slots[i]->UnMarshall2(*v);
    // autoResult cannot be null here, since its absence set e and returned above. An unrecognised
    // value becomes MergeSkip, meaning no automatic choice.
    record.suggested = *autoResult == StrPtr("rOptTheirs")  ? MergeTheirs
                       : *autoResult == StrPtr("rOptMerge") ? MergeMerged
                       : *autoResult == StrPtr("rOptYours") ? MergeYours
                                                            : MergeSkip;
    // Copied before the dialogue runs and before SetVar below, so that Confirm does not depend on
    // pointers into the client's variables.
    StrBuf confirmName = confirm ? StrBuf(*confirm) : StrBuf();
    StrBuf declineName = decline ? StrBuf(*decline) : StrBuf();

    int status = c->GetUi()->ResolveAction(&record, preview ? 1 : 0, e);
    if (e->Test()) {
        c->GetUi()->Message(e);
        e->Clear();
        // A failed dialogue is shown to the user and then treated as quitting, so the server still
        // gets an answer.
        status = MergeQuit;
    }
    if (preview)
        return;
    // Any status besides the three accepts, MergeQuit included, is sent as rOptSkip and so goes to
    // the decline callback.
    const char* chosen = status == MergeMerged   ? "rOptMerge"
                         : status == MergeTheirs ? "rOptTheirs"
                         : status == MergeYours  ? "rOptYours"
                                                 : "rOptSkip";
    c->SetVar("rUserResult", chosen);
    c->Confirm(StrPtr(chosen) == StrPtr("rOptSkip") ? declineName : confirmName);
}

// The ClientUser defaults: the console dialogues.

int ClientUser::ResolveAction(ActionResolve* resolve, int preview, Error* e) {
    return resolve->Resolve(preview, e);
}

int ClientUser::ResolveMerge(ClientMerge* merger, Error* e) {
    return merger->Resolve(e);
}

// The command output handlers: what each server command's replies mean to
// the FTP server.
#include "ftpd/depot/VQCmd.h"

#include "ftpd/depot/MsgVQ.h"
#include "ftpd/wire/FtpFileEntry.h"
#include "support/files/FileSys.h"
#include "support/spec/FormSpec.h"
#include "support/spec/SpecData.h"
#include "support/sys/TimeValue.h"
#include "support/text/StrDict.h"

#include <cstring>

namespace {

bool Is(const StrPtr& text, const char* what) {
    return text == StrPtr(what);
}

// A type word with a '+' followed later by an 'l': the exclusive-open modifier.
bool IsExclusiveType(const StrPtr& type) {
    // The search is bounded by the length, from the plus to the end. For "binary+l" the plus is at
    // 6 of 8, so the last 2 characters are searched and the 'l' is found; "symlink" has an 'l' but
    // no plus, so it is not exclusive.
    const char* plus = static_cast<const char*>(std::memchr(type.Text(), '+', type.Length()));
    if (!plus)
        return false;
    uint32_t rest = type.Length() - static_cast<uint32_t>(plus - type.Text());
    return std::memchr(plus, 'l', rest) != nullptr;
}

TimeValue Seconds(int64_t s) {
    TimeValue t;
    t.seconds = s;
    return t;
}

TimeValue Now() {
    return Seconds(TimeValue::Now());
}

// The text that ends every expansion of the format, whatever its values:
// what follows its last '%' (all of it when it has none). A ']' there may
// close a section that expansion drops, so such a format has none.
StrPtr FixedTail(const char* format) {
    // With the format "%file% - no such file(s)." the last '%' closes the name, so the tail is " -
    // no such file(s).".
    const char* last = std::strrchr(format, '%');
    const char* tail = last ? last + 1 : format;
    return std::strchr(tail, ']') ? StrPtr() : StrPtr(tail);
}

// True when a harmless text lies in the fixed tail of a message's format,
// so that the formatted error holds it whatever the values are. False says
// nothing: the text may still come from a value.
bool HarmlessByFormat(Error& reported, const char* const* harmless) {
    // A false here only sends ClearIfHarmless on to format the whole text, so giving up early
    // costs time, not correctness.
    StrDict* values = reported.GetDict();
    for (int i = 0; i < reported.GetIdCount(); ++i) {
        // A localised format takes the place of the message's own.
        if (!values || values->GetNumberedVar("lfmt", i))
            return false;
        const StrPtr tail = FixedTail(reported.GetId(i)->fmt);
        for (const char* const* h = harmless; *h; ++h)
            if (tail.Contains(*h))
                return true;
    }
    return false;
}

} // namespace

VQCmd::~VQCmd() = default;

// For the slots that are handed no Error: the failure waits in the kept error until Result or
// Report copies it to the caller.
void VQCmd::NoHandler() {
    kept.Set(MsgVQ::NoOutputHandler);
}

void VQCmd::WriteInfo(char, const char*) {
    NoHandler();
}
void VQCmd::OutputFstatInfo(StrDict*) {
    NoHandler();
}
void VQCmd::HandleError(Error* reported) {
    CopyError(*reported, &kept);
}
// This slot is handed an Error, so the failure goes there and the kept error stays as it was;
// Prompt does the same.
void VQCmd::InputData(StrBuf*, Error* e) {
    e->Set(MsgVQ::NoOutputHandler);
}
void VQCmd::WriteText(const char*, int) {
    NoHandler();
}
void VQCmd::Prompt(const StrPtr*, StrBuf*, int, Error* e) {
    e->Set(MsgVQ::NoOutputHandler);
}

int VQCmd::Result(Error* caller) {
    return StatusResult(1, caller);
}

void VQCmd::Report(Error* caller) const {
    if (kept.Test())
        CopyError(kept, caller);
}

// A kept failure outranks the status a handler worked out. Without one, the caller's Error is not
// touched, so a 0 can also be a plain "no" with no error behind it.
int VQCmd::StatusResult(int status, Error* caller) {
    Report(caller);
    return kept.Test() ? 0 : status;
}

void VQCmd::CopyError(const Error& from, Error* to) {
    // Packing is finished before the target is cleared; the other order would lose the messages if
    // both were the same Error.
    StrBuf packed;
    from.MarshallPacked(packed);
    to->Clear();
    to->UnMarshallPacked(packed);
}

bool VQCmd::ClearIfHarmless(Error* reported, const char* const* harmless) {
    // The cheap test comes first: a match in the fixed part of a format spares formatting the
    // message.
    if (HarmlessByFormat(*reported, harmless)) {
        reported->Clear();
        return true;
    }
    StrBuf text;
    reported->Format(text);
    for (; *harmless; ++harmless) {
        if (text.Contains(*harmless)) {
            reported->Clear();
            return true;
        }
    }
    return false;
}

// The base HandleError is called by its qualified name because the overrides call this method; a
// virtual call would come straight back here without end.
void VQCmd::KeepUnlessHarmless(Error* reported, const char* const* harmless) {
    if (!ClearIfHarmless(reported, harmless))
        VQCmd::HandleError(reported);
}

void VQCmdChanges::OutputFstatInfo(StrDict* record) {
    const StrPtr* ws = record->GetVar("client");
    const StrPtr* change = record->GetVar("change");
    // Records of other workspaces, or without either field, are passed over silently and do not
    // fail the command.
    if (ws && change && *ws == workspace)
        out->Add(*change);
}

void VQCmdClients::OutputFstatInfo(StrDict* record) {
    const StrPtr* ws = record->GetVar("client");
    // Only ever raised to 1, so later records for other workspaces do not undo a match; with none,
    // Result returns 0 without setting an error.
    if (ws && *ws == wanted)
        found = 1;
}

void VQCmdDirs::OutputFstatInfo(StrDict* record) {
    // Only the name is taken from the record, so the entry gets the current time and size 0.
    const StrPtr* dir = record->GetVar("dir");
    if (dir)
        out->Add(
            FtpFileEntry::ForDirectory(StrBuf(*dir).Text(), Now(), 0, FtpFileEntry::Directory));
}

// Walks the fields once in the record's order, gathering into the entry and into locals. What
// depends on several fields, such as the lock state, is settled after the walk.
void VQCmdFstat::OutputFstatInfo(StrDict* record) {
    // The texts go straight into the entry: one copy each.
    auto entry = std::make_unique<FtpFileEntry>(StrPtr(), TimeValue(), 0, FtpFileEntry::File);
    // These refer into the entry itself, so assigning to them fills it; they must not be used once
    // the entry has been moved into the list.
    StrBuf& localPath = entry->localPath;
    StrBuf& headAction = entry->headAction;
    StrBuf& action = entry->action;
    int kind = FtpFileEntry::File;
    int64_t size = 0;
    int64_t time = 0;
    bool timeSet = false;
    int headRev = 0;
    int lockSigns = 0;
    bool exclusiveType = false;

    StrRef name, value;
    for (int i = 0; record->GetVarAt(i, name, value); ++i) {
        if (Is(name, "depotFile")) {
            entry->depotFile = value;
        } else if (Is(name, "clientFile")) {
            localPath = value;
        } else if (Is(name, "headAction")) {
            headAction = value;
        } else if (Is(name, "headRev")) {
            headRev = static_cast<int>(StrPtr::ParseInt64(value));
        } else if (Is(name, "headTime")) {
            // The head time only fills a gap, while headModTime below always replaces: with
            // headTime 100 and headModTime 90 the result is 90 in either order.
            if (!timeSet) {
                time = StrPtr::ParseInt64(value);
                timeSet = true;
            }
        } else if (Is(name, "headModTime")) {
            time = StrPtr::ParseInt64(value);
            timeSet = true;
        } else if (Is(name, "headType")) {
            if (Is(value, "symlink")) {
                kind = FtpFileEntry::Symlink;
            } else {
                kind = FtpFileEntry::File;
                // Only noted here, since the action that makes it count as a lock may come before
                // or after the type.
                if (IsExclusiveType(value))
                    exclusiveType = true;
            }
        } else if (Is(name, "action")) {
            action = value;
            if (Is(value, "add"))
                ++lockSigns;
            // The server names the path: only a file inside the workspace is
            // looked at, so no other file of the host shows its size or time.
            if ((Is(value, "add") || (Is(value, "edit") && !localPath.IsEmpty())) &&
                !root.IsEmpty() &&
                FileSys::IsUnderRoot(localPath, root.Text(), static_cast<int>(root.Length()))) {
                std::unique_ptr<FileSys> f = FileSys::NewForType(FileType::Binary);
                f->SetPath(localPath);
                // When the file is not there, the values gathered from the server's record stand.
                if (f->Stat() & FileStat::Exists) {
                    size = f->Size();
                    time = f->GetModTime();
                    timeSet = true;
                    kind = FtpFileEntry::File;
                    entry->workspaceCopy = true;
                }
            }
        } else if (Is(name, "fileSize")) {
            // A size already read from the workspace copy is not replaced by the server's.
            if (size == 0)
                size = StrPtr::ParseInt64(value);
        } else if (Is(name, "ourLock") || Is(name, "otherLock")) {
            ++lockSigns;
        }
    }

    // Tested after the walk, when the entry's texts are filled; an entry dropped here is freed on
    // return.
    if (!includeDeleted && entry->IsDeleted())
        return;
    // An exclusive type locks only while the file is open: "binary+l" with action "edit" gives one
    // sign and locked 1, the same type with no action gives none.
    if (exclusiveType && !action.IsEmpty())
        ++lockSigns;
    entry->time = Seconds(time);
    entry->size = size;
    entry->kind = kind;
    entry->headRev = headRev;
    entry->locked = lockSigns > 0 ? 1 : 0;
    out->Add(std::move(entry));
}

void VQCmdFstat::HandleError(Error* reported) {
    // Messages cleared by these texts leave the list as it is and Result at 1, so a path that is
    // denied or unmapped reads like one with no files.
    static const char* const harmless[] = {"file(s) not in client view.",
                                           "no mappings in client view.",
                                           "no such file(s)",
                                           "access denied",
                                           "no permission for operation",
                                           nullptr};
    KeepUnlessHarmless(reported, harmless);
}

// Result tells three outcomes apart: 1 for a plain success, 2 when everything was already
// integrated, 0 when another error was kept.
void VQCmdInteg::HandleError(Error* reported) {
    static const char* const harmless[] = {"all revision(s) already integrated", nullptr};
    if (ClearIfHarmless(reported, harmless))
        status = 2;
    else
        VQCmd::HandleError(reported);
}

// Any line but a refusal counts as success, and silence does not: the status starts at 0. The
// refusal is latched, so a refusal followed by an ordinary line still gives 0.
void VQCmdLock::WriteInfo(char, const char* text) {
    if (StrPtr(text).Contains("already locked by"))
        refused = true;
    status = refused ? 0 : 1;
}

void VQCmdLock::OutputFstatInfo(StrDict*) {
    status = 1;
}

void VQCmdLock::HandleError(Error* reported) {
    // Another workspace's lock is an answer, not a failure, however it comes.
    static const char* const taken[] = {"already locked by", nullptr};
    // The error has been cleared and is not kept, so Result returns 0 with the caller's Error
    // untouched; that is how a refusal differs from a failure.
    if (ClearIfHarmless(reported, taken))
        refused = true;
    else
        VQCmd::HandleError(reported);
}

// The user and the lock signs may come in either order within a record, so both are gathered first
// and judged after the loop. When several records carry locks, the last one with a user names the
// owner.
void VQCmdLocker::OutputFstatInfo(StrDict* record) {
    StrPtr user;
    bool hasUser = false;
    int signs = 0;
    StrRef name, value;
    for (int i = 0; record->GetVarAt(i, name, value); ++i) {
        if (Is(name, "user")) {
            user = value;
            hasUser = true;
        } else if (Is(name, "ourLock") || Is(name, "otherLock"))
            ++signs;
        else if (Is(name, "type") && IsExclusiveType(value))
            ++signs;
        else if (Is(name, "action") && Is(value, "add"))
            ++signs;
    }
    // Signs are added up, not files: one record with action "add" and type "text+l" adds 2. Zero
    // is the value that means no lock was seen.
    locks += signs;
    // The owner is the user of the record that carries the lock, not merely
    // the last record seen after one did.
    if (signs > 0 && hasUser)
        *owner = user;
}

// A user without a password needs no login, so that reply is cleared and the command counts as
// successful.
void VQCmdLogin::HandleError(Error* reported) {
    static const char* const harmless[] = {"'login' not necessary, no password set for this user.",
                                           nullptr};
    KeepUnlessHarmless(reported, harmless);
}

// Each prompt gets the same password, whatever its message asks.
void VQCmdLogin::Prompt(const StrPtr*, StrBuf* response, int, Error*) {
    *response = password;
}

void VQCmdOpened::OutputFstatInfo(StrDict* record) {
    const StrPtr* change = record->GetVar("change");
    if (!change)
        return;
    // Counted before the filter below: with numberedOnly set, a file in the "default" change
    // raises the count but is not listed.
    records++;
    const StrPtr* file = record->GetVar("clientFile");
    if (file && (!numberedOnly || !Is(*change, "default"))) {
        out->Add(*file);
        const StrPtr* action = record->GetVar("action");
        // The two extra lists hold files that are in the main list as well, so a file filtered out
        // above is in none of them.
        if (deleting && action && Is(*action, "delete"))
            deleting->Add(*file);
        if (merging && action && Is(*action, "integrate"))
            merging->Add(*file);
    }
}

void VQCmdPrint::WriteText(const char* data, int length) {
    // The check must come before the cast: a length of -1 would turn into 4294967295.
    if (length > 0)
        out->AppendBytes(data, static_cast<uint32_t>(length));
}

// Having nothing to resolve counts as success.
void VQCmdResolve::HandleError(Error* reported) {
    static const char* const harmless[] = {"no file(s) to resolve", nullptr};
    KeepUnlessHarmless(reported, harmless);
}

void VQCmdRevert::WriteInfo(char, const char* text) {
    // The line is cut at its first '#': "//depot/a.txt#3 - was edit, reverted" gives the 13
    // characters of "//depot/a.txt". A line without '#' is added whole.
    const char* hash = std::strchr(text, '#');
    if (!std::strstr(text, "reverted"))
        return;
    out->Add(hash ? StrPtr(text, static_cast<uint32_t>(hash - text)) : StrPtr(text));
}

// The tagged form of the same report; it feeds the same list as the info lines.
void VQCmdRevert::OutputFstatInfo(StrDict* record) {
    const StrPtr* action = record->GetVar("action");
    const StrPtr* depotFile = record->GetVar("depotFile");
    if (action && depotFile && Is(*action, "reverted"))
        out->Add(*depotFile);
}

void VQCmdRevert::HandleError(Error* reported) {
    static const char* const harmless[] = {"File(s) not opened for edit.",
                                           "File(s) not opened on this client.", nullptr};
    KeepUnlessHarmless(reported, harmless);
}

// Takes a form in two shapes: as one text under "data", parsed by its definition, or as separate
// fields stored one by one. The definition is saved first because InputData later formats the
// table by it.
void VQCmdSpec::OutputFstatInfo(StrDict* record) {
    const StrPtr* def = record->GetVar("specdef");
    if (!def)
        return;
    *definition = *def;
    const StrPtr* data = record->GetVar("data");
    if (data) {
        // This slot is handed no Error, so a failure is collected locally and kept through
        // HandleError. It does not fall through to the field copy below.
        Error e;
        FormSpec spec(*definition, StrPtr(), &e);
        if (!e.Test())
            spec.Parse(*data, table, &e, true);
        if (e.Test())
            HandleError(&e);
        return;
    }
    StrRef name, value;
    // The definition describes the form and is not one of its fields, so it stays out of the
    // table.
    for (int i = 0; record->GetVarAt(i, name, value); ++i)
        if (!Is(name, "specdef"))
            table->Dict()->SetVar(name, value);
}

// Needs the definition already in place, from an earlier OutputFstatInfo or from the caller. A
// failure ends up in both places: e still carries it for the running command, and HandleError
// keeps a copy for Result.
void VQCmdSpec::InputData(StrBuf* data, Error* e) {
    FormSpec spec(*definition, StrPtr(), e);
    if (e->Test()) {
        HandleError(e);
        return;
    }
    spec.Format(table, *data, e);
    if (e->Test())
        HandleError(e);
}

void VQCmdSubmit::WriteInfo(char, const char* text) {
    // "add //depot/a b#1": an action word, then a depot path, then '#' and
    // a revision of digits.
    StrPtr t(text);
    // The first space and the last '#' bound the path, so spaces within it do no harm: in the
    // example they are at 3 and 15. Lines of another shape are ignored, not treated as errors.
    const char* space = static_cast<const char*>(memchr(t.Text(), ' ', t.Length()));
    const char* hash = strrchr(t.Text(), '#');
    if (!space || !hash || hash < space || strncmp(space + 1, "//", 2) != 0)
        return;
    // At least one digit is required and nothing may follow the digits, so "add //depot/a#" and
    // "add //depot/a#1 done" are not counted.
    const char* p = hash + 1;
    if (!*p)
        return;
    for (; *p; ++p)
        if (*p < '0' || *p > '9')
            return;
    ++committed;
}

// These replies mean there was nothing to bring over, which leaves Result at 1.
void VQCmdSync::HandleError(Error* reported) {
    static const char* const harmless[] = {"file(s) up-to-date.", "- no such file(s).",
                                           "- no file(s) at that revision.", nullptr};
    KeepUnlessHarmless(reported, harmless);
}

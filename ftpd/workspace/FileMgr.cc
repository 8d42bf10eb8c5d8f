// The file manager's operations: listings, syncing, opening for write,
// deleting and following symbolic links, as depot commands through the
// session's VQClient.
#include "ftpd/workspace/FileMgr.h"

#include <cstring>
#include <optional>
#include <vector>

#include "ftpd/depot/VQClient.h"
#include "ftpd/wire/FtpPath.h"
#include "ftpd/workspace/FtpManagers.h"
#include "ftpd/workspace/MsgFileMgr.h"
#include "ftpd/workspace/SubmitMgr.h"
#include "ftpd/workspace/UploadJournal.h"
#include "ftpd/workspace/WorkspaceGate.h"
#include "support/error/Error.h"
#include "support/files/FileSys.h"
#include "support/files/PosixFs.h"
#include "ftpd/wire/PosixFtpd.h"
#include "support/service/Logger.h"

namespace {

// Chains longer than this are taken for loops.
constexpr int MaxLinkHops = 20;

// Names per "sync" command when many files are synced at once: the
// command stays a message of bounded size.
constexpr int SyncBatch = 256;

// Adds one name's failure to the failures so far, with its own values.
void Accumulate(const Error& one, Error* e) {
    if (one.Test())
        e->Append(one);
}

// The depot's word is how the record's file was opened: an upload's add
// or edit, a rename's branch (an integrate onto a file deleted at head) or
// delete.
bool OpenedAs(UploadJournal::Open open, const StrPtr& action) {
    switch (open) {
    case UploadJournal::Open::Add:
        return action == StrPtr("add");
    case UploadJournal::Open::Edit:
        return action == StrPtr("edit");
    case UploadJournal::Open::Branch:
        return action == StrPtr("branch") || action == StrPtr("integrate");
    case UploadJournal::Open::Delete:
        return action == StrPtr("delete");
    }
    return false;
}

// The record of an upload of path that opened it so, with its spare name
// and what it found.
UploadJournal::Entry UploadEntry(const StrPtr& path, FileMgr::WriteOpen opened, const StrPtr& spare,
                                 const FileMgr::UploadFound& found) {
    UploadJournal::Entry entry;
    entry.open =
        opened == FileMgr::WriteOpen::ForAdd ? UploadJournal::Open::Add : UploadJournal::Open::Edit;
    entry.found = found.open;
    entry.target.Assign(path);
    entry.spare.Assign(spare);
    entry.before.Assign(found.before);
    entry.deletedRev = found.deletedRev;
    entry.bare = found.bare;
    return entry;
}

// A record of a rename's (its target's branch, its source's delete).
bool IsRenameRecord(const UploadJournal::Entry& entry) {
    return entry.open == UploadJournal::Open::Branch || entry.open == UploadJournal::Open::Delete;
}

// What a record says its upload found.
FileMgr::UploadFound FoundOf(const UploadJournal::Entry& entry) {
    FileMgr::UploadFound found;
    found.open = entry.found;
    found.before.Assign(entry.before);
    found.deletedRev = entry.deletedRev;
    found.bare = entry.bare;
    return found;
}

} // namespace

FileMgr::FileMgr(VQClient* c, FtpManagers* m) : client(c), managers(m) {}

FileMgr::~FileMgr() = default;

WorkspaceGate* FileMgr::Gate() const {
    return managers ? managers->Gate() : nullptr;
}

void FileMgr::GetWorkspaceRoot(StrBuf* root) {
    root->Assign(client->GetCwd());
}

void FileMgr::RemoveLocal(const StrPtr& path) {
    StrBuf root;
    GetWorkspaceRoot(&root);
    // Paths come from the server's records: nothing outside the workspace
    // is ever touched.
    if (!root.Length() || !FileSys::IsUnderRoot(path, root.Text(), static_cast<int>(root.Length())))
        return;
    std::unique_ptr<FileSys> f = FileSys::NewForType(FileType::Text);
    f->SetPath(path);
    f->SetWriteRoot(root);
    Error ignored;
    f->Unlink(&ignored);
    Error ignoredToo;
    f->removeStop.Assign(root);
    f->RemoveEmptyParents(path, &ignoredToo);
}

void FileMgr::List(const StrPtr& path, FtpFileList* out, Error* e) {
    WorkspaceHold hold(Gate());
    Dirs(path, out, e);
    if (e->Test())
        return;
    Fstat(path, out, 0, e);
    out->RemoveUnplaced();
}

void FileMgr::Dirs(const StrPtr& path, FtpFileList* out, Error* e) {
    if (!CheckPlain(path, true, e))
        return;
    {
        WorkspaceHold hold(Gate());
        int before = client->CommandCount();
        client->Dirs(path, out, e);
        // A listing changes nothing: an answer kept from before still holds.
        if (remembered.commandsAt == before)
            remembered.commandsAt = client->CommandCount();
    }
    createdDirs.CopyMatching(path, out);
}

void FileMgr::Fstat(const StrPtr& path, FtpFileList* out, int includeDeleted, Error* e) {
    if (!CheckPlain(path, true, e))
        return;
    WorkspaceHold hold(Gate());
    client->Fstat(path, out, includeDeleted, e);
}

int FileMgr::SyncHead(StrBuf* path, int follow, Error* e) {
    return Sync(path, "#head", follow, e);
}

int FileMgr::SyncNone(StrBuf* path, int follow, Error* e) {
    if (keepFiles)
        return 1;
    return Sync(path, "#none", follow, e);
}

void FileMgr::SyncNoneAll(const FtpNameList& names, Error* e) {
    if (keepFiles)
        return;
    WorkspaceHold hold(Gate());
    std::vector<StrBuf> words;
    auto flush = [&]() {
        if (words.empty())
            return;
        std::vector<StrPtr> args(words.begin(), words.end());
        Error one;
        (void)client->SyncFiles(args, &one);
        Accumulate(one, e);
        words.clear();
    };
    for (int i = 0; i < names.Count(); i++) {
        const StrBuf& name = *names.Get(i);
        Error one;
        if (!CheckPlainPath(name, false, &one)) {
            Accumulate(one, e);
            continue;
        }
        StrBuf word(name);
        word.Append("#none");
        words.push_back(word);
        if (static_cast<int>(words.size()) == SyncBatch)
            flush();
    }
    flush();
}

int FileMgr::Sync(StrBuf* path, const char* revision, int follow, Error* e) {
    if (!CheckPlain(*path, false, e))
        return 0;
    WorkspaceHold hold(Gate());
    // A missing file is no failure here: the server says what it has.
    if (follow && FollowSymlinks(path, e) == LinkWalk::Failed)
        return 0;
    return client->Sync(*path, StrPtr(revision), e) && !e->Test() ? 1 : 0;
}

FileMgr::WriteOpen FileMgr::OpenForWrite(const StrPtr& path, Error* e) {
    if (!CheckPlain(path, false, e))
        return WriteOpen::Failed;
    WorkspaceHold hold(Gate());
    return OpenForWriteOnce(path, 1, false, e);
}

// revertsLeft bounds the reverts: a revert that leaves the file opened
// for delete is not tried again and again.
FileMgr::WriteOpen FileMgr::OpenForWriteOnce(const StrPtr& path, int revertsLeft, bool known,
                                             Error* e) {
    FtpFileList list;
    if (!known || !TakeRememberedFstat(path, &list)) {
        Fstat(path, &list, 1, e);
        if (e->Test())
            return WriteOpen::Failed;
    }
    return OpenListed(path, list, revertsLeft, e);
}

FileMgr::WriteOpen FileMgr::OpenListed(const StrPtr& path, const FtpFileList& list, int revertsLeft,
                                       Error* e) {
    WriteOpen opened;
    // An open already there is not this one's to revert.
    bool own = true;
    if (!list.Count()) {
        OpenForAdd(path, e);
        opened = WriteOpen::ForAdd;
    } else {
        const FtpFileEntry* entry = list.Get(0);
        const StrBuf& action = entry->action;
        StrBuf synced(path);
        if (action == StrPtr("add")) {
            opened = WriteOpen::ForAdd;
            own = false;
        } else if (action == StrPtr("edit")) {
            opened = WriteOpen::ForEdit;
            own = false;
        } else if (action == StrPtr("delete")) {
            if (!revertsLeft) {
                e->Set(MsgFileMgr::RevertDidNotTake) << path;
                return WriteOpen::Failed;
            }
            Revert(path, e);
            if (e->Test())
                return WriteOpen::Failed;
            return OpenForWriteOnce(path, revertsLeft - 1, false, e);
        } else if (action.Length()) {
            // integrate, branch and the like
            if (!SyncHead(&synced, 1, e))
                return WriteOpen::Failed;
            OpenForEdit(path, e);
            opened = WriteOpen::ForEdit;
        } else if (entry->headAction == StrPtr("delete")) {
            OpenForAdd(path, e);
            opened = WriteOpen::ForAdd;
        } else {
            if (!SyncHead(&synced, 0, e))
                return WriteOpen::Failed;
            OpenForEdit(path, e);
            opened = WriteOpen::ForEdit;
        }
    }
    return LockOpened(path, opened, own, e);
}

FileMgr::WriteOpen FileMgr::ReopenForAdd(const StrPtr& path, Error* e) {
    if (!CheckPlain(path, false, e))
        return WriteOpen::Failed;
    WorkspaceHold hold(Gate());
    OpenForAdd(path, e);
    return LockOpened(path, WriteOpen::ForAdd, true, e);
}

FileMgr::WriteOpen FileMgr::LockOpened(const StrPtr& path, WriteOpen opened, bool own, Error* e) {
    if (e->Test())
        return WriteOpen::Failed;
    switch (Lock(path, e)) {
    case LockResult::Locked:
        return opened;
    case LockResult::LockedByOther:
        // Undone; a failure of the undoing is what the caller then sees.
        if (own)
            Revert(path, e);
        return e->Test() ? WriteOpen::Failed : WriteOpen::LockedByOther;
    case LockResult::Failed:
        break;
    }
    // Undone; the failure of the lock stays what the caller sees.
    Error scratch;
    if (own)
        Revert(path, &scratch);
    return WriteOpen::Failed;
}

int FileMgr::Delete(StrBuf* path, Error* e) {
    if (!CheckPlain(*path, false, e))
        return 0;
    WorkspaceHold hold(Gate());
    if (UploadByOther(*path, e)) {
        e->Set(MsgFileMgr::UploadInProgress) << *path;
        return 0;
    }
    if (e->Test())
        return 0;
    // The delete takes the file over from a cut rename, as an upload does:
    // the rename's settling never reverts what is told 250 here.
    DropDeadRenameRecord(*path);
    return DeleteOnce(path, 1, e);
}

bool FileMgr::HasRenameRecord(const StrPtr& path, UploadJournal::Entry* found) {
    UploadJournal* j = Journal();
    UploadJournal::Entry entry;
    Error journalError;
    const bool has = j && j->Find(path, &entry, &journalError) && IsRenameRecord(entry);
    if (journalError.Test())
        ProcessLogger().Report(&journalError);
    if (has && found)
        *found = entry;
    return has;
}

void FileMgr::DropDeadRenameRecord(const StrPtr& path) {
    UploadJournal::Entry entry;
    if (HasRenameRecord(path, &entry) && !entry.live)
        (void)DropDeadRecord(path);
}

int FileMgr::DeleteOnce(StrBuf* path, int revertsLeft, Error* e) {
    FtpFileList list;
    Fstat(*path, &list, 1, e);
    // Exactly one record, so that an ambiguous name deletes nothing.
    if (e->Test() || list.Count() != 1)
        return 0;
    const FtpFileEntry* entry = list.Get(0);
    StrBuf p(entry->localPath.Length() ? entry->localPath : *path);
    StrBuf action(entry->action);

    if (action == StrPtr("add")) {
        Revert(p, e);
        if (e->Test())
            return 0;
        RemoveLocal(p);
        path->Assign(p);
        return 1;
    }
    if (action.Length()) {
        // edit, integrate, branch and the like: revert, then delete what
        // the depot holds.
        if (!revertsLeft) {
            e->Set(MsgFileMgr::RevertDidNotTake) << p;
            return 0;
        }
        Revert(p, e);
        if (e->Test())
            return 0;
        int done = DeleteOnce(&p, revertsLeft - 1, e);
        if (done)
            path->Assign(p);
        return done;
    }
    if (!SyncHead(&p, 0, e))
        return 0;
    OpenForDelete(p, e);
    if (e->Test())
        return 0;
    RemoveLocal(p);
    path->Assign(p);
    return 1;
}

void FileMgr::ClientStep(void (VQClient::*step)(const StrPtr&, Error*), const StrPtr& path,
                         Error* e) {
    if (!CheckPlain(path, false, e))
        return;
    WorkspaceHold hold(Gate());
    (client->*step)(path, e);
}

void FileMgr::Revert(const StrPtr& path, Error* e) {
    ClientStep(&VQClient::Revert, path, e);
}

FileMgr::LockResult FileMgr::Lock(const StrPtr& path, Error* e) {
    if (!CheckPlain(path, false, e))
        return LockResult::Failed;
    WorkspaceHold hold(Gate());
    return client->Lock(path, e);
}

void FileMgr::OpenForAdd(const StrPtr& path, Error* e) {
    ClientStep(&VQClient::Add, path, e);
}

void FileMgr::OpenForEdit(const StrPtr& path, Error* e) {
    ClientStep(&VQClient::Edit, path, e);
}

void FileMgr::OpenForDelete(const StrPtr& path, Error* e) {
    ClientStep(&VQClient::Delete, path, e);
}

UploadJournal* FileMgr::Journal() {
    // The connection's own text, which nothing below changes: asked three
    // times an upload, it is not copied.
    const StrPtr root = client->GetCwd();
    if (!root.Length() || !managers || !managers->RootBase().Length())
        return nullptr;
    if (!journal || journalRoot != root) {
        // Its files are named by the root as resolved, whatever its spelling.
        std::string real = FtpSysRealPathAllowMissing(std::string(root.Text(), root.Length()));
        // The state lies in the resolved root, whatever this server's root
        // base: every server over the root meets every other there.
        StrBuf stateDir;
        (void)UploadJournal::StateDirFor(StrPtr(real.data(), static_cast<uint32_t>(real.size())),
                                         &stateDir);
        journal = std::make_unique<UploadJournal>(
            stateDir, StrPtr(real.data(), static_cast<uint32_t>(real.size())), root);
        journalRoot.Assign(root);
        journalShared = false;
    }
    WorkspaceGate* gate = Gate();
    if (gate && !journalShared) {
        WorkspaceHold hold(gate);
        Error shared;
        journal->OpenFile(&shared);
        journalBusy =
            !shared.Test() && !gate->ShareAcrossProcesses(journal->StateDir(), journal->LocksName(),
                                                          journal->UploadsName(), &shared);
        journalShared = !shared.Test() && !journalBusy;
        if (shared.Test() && !journalFailureLogged)
            ProcessLogger().Report(&shared);
        journalFailureLogged = shared.Test();
    }
    return journal.get();
}

bool FileMgr::ShareWorkspace() {
    (void)Journal();
    return !journalBusy;
}

FileMgr::WriteOpen FileMgr::StartUpload(const StrPtr& path, const StrPtr& spare, Error* e) {
    UploadFound found;
    return StartUpload(path, spare, &found, e);
}

FileMgr::WriteOpen FileMgr::StartUpload(const StrPtr& path, const StrPtr& spare, UploadFound* found,
                                        Error* e) {
    *found = UploadFound();
    if (!CheckPlain(path, false, e))
        return WriteOpen::Failed;
    WorkspaceHold hold(Gate());
    UploadJournal* j = Journal();
    if (!j) {
        e->Set(MsgFileMgr::NoJournal) << path;
        return WriteOpen::Failed;
    }
    // Taken before the open, so that no other session can take it meanwhile.
    switch (j->Begin(path, e)) {
    case UploadJournal::Claim::Taken:
        break;
    case UploadJournal::Claim::Busy:
        e->Set(MsgFileMgr::UploadInProgress) << path;
        return WriteOpen::Failed;
    case UploadJournal::Claim::Failed:
        return WriteOpen::Failed;
    }
    // OpenForWrite, with what the depot has just said about the path.
    FtpFileList list;
    if (!TakeRememberedFstat(path, &list))
        Fstat(path, &list, 1, e);
    if (!e->Test())
        FoundOpenOf(path, list, found);
    // A delete found is reverted before the open: recorded first, so that
    // a kill from then on leaves it to be made again.
    if (!e->Test() && found->open == UploadJournal::Found::Delete)
        j->Put(UploadEntry(path, WriteOpen::ForEdit, spare, *found), e);
    if (e->Test()) {
        j->End(path, false);
        return WriteOpen::Failed;
    }
    WriteOpen opened = OpenListed(path, list, 1, e);
    if (IsOpened(opened)) {
        j->Put(UploadEntry(path, opened, spare, *found), e);
        if (e->Test()) {
            // Never received unrecorded: a kill would leave an open that
            // nothing tells from a finished upload.
            Error scratch;
            if (found->open == UploadJournal::Found::None) {
                Revert(path, &scratch);
                if (opened == WriteOpen::ForAdd)
                    RemoveNewFileCopy(path);
            } else {
                (void)RestoreFound(path, opened, spare, *found, &scratch);
            }
            opened = WriteOpen::Failed;
        }
    } else if (found->open == UploadJournal::Found::Delete) {
        // Refused: the delete it found stands again.
        Error scratch;
        if (!RestoreFound(path, WriteOpen::ForEdit, spare, *found, &scratch))
            ProcessLogger().Report(&scratch);
    }
    if (!IsOpened(opened))
        j->End(path, false);
    return opened;
}

void FileMgr::FoundOpenOf(const StrPtr& path, const FtpFileList& list, UploadFound* found) {
    *found = UploadFound();
    if (!list.Count())
        return;
    // (An integrate and the like is synced and opened anew by the upload,
    // and reverted by its undo, as ever.)
    static const struct {
        const char* action;
        UploadJournal::Found found;
    } kinds[] = {{"add", UploadJournal::Found::Add},
                 {"edit", UploadJournal::Found::Edit},
                 {"delete", UploadJournal::Found::Delete}};
    for (const auto& k : kinds)
        if (list.Get(0)->action == StrPtr(k.action))
            found->open = k.found;
    if (found->open == UploadJournal::Found::None)
        return;
    // The bytes there are the open's: kept while this upload's data may
    // yet be undone.
    if (found->open == UploadJournal::Found::Delete) {
        found->deletedRev = list.Get(0)->headRev;
        return;
    }
    MakeSpareName(path, &found->before);
    std::unique_ptr<FileSys> local = FileSys::NewForType(FileType::Binary);
    local->SetPath(path);
    found->bare = !local->Stat();
}

void FileMgr::MakeSpareName(const StrPtr& path, StrBuf* out) {
    const char* t = path.Text();
    const char* slash = static_cast<const char*>(memrchr(t, '/', path.Length()));
    // The mark and sixteen lower-case hex digits of a random number.
    static const char digits[] = "0123456789abcdef";
    char tail[] = ".vqftpd@0000000000000000";
    constexpr int markLength = 8;
    uint64_t r = PosixFs::Random64();
    for (int i = 15; i >= 0; i--, r >>= 4)
        tail[markLength + i] = digits[r & 15];
    out->Assign(StrPtr(t, slash ? static_cast<uint32_t>(slash - t + 1) : 0));
    out->AppendBytes(tail, sizeof tail - 1);
}

void FileMgr::FinishUpload(const StrPtr& path) {
    UploadJournal* j = Journal();
    if (!j)
        return;
    const bool placed = j->WasPlaced(path);
    if (placed) {
        // Every record of the target is the session's, or a stale copy.
        Error journalError;
        j->Clear(path, &journalError);
        if (journalError.Test())
            ProcessLogger().Report(&journalError);
    }
    // (An earlier upload of the file that waits for its submit still waits:
    // an undo that reverts the open says so, Submitted.)
    // The End of StartUpload's Begin, kept record or not: a record left to
    // undo holds its target by a hold of its own (KeepUnfinished).
    // Held on for its submit, unless that has come already (at once).
    const bool waits =
        placed && (!managers || !managers->submit || managers->submit->IsPending(path));
    j->End(path, waits);
}

void FileMgr::Submitted(const StrPtr* path) {
    if (!journal)
        return;
    if (path)
        journal->Drop(*path);
    else
        journal->DropAll();
}

void FileMgr::UploadPlaced(const StrPtr& path) {
    UploadJournal* j = Journal();
    if (!j)
        return;
    Error journalError;
    j->Place(path, &journalError);
    if (journalError.Test())
        ProcessLogger().Report(&journalError);
}

void FileMgr::UploadFoundBare(const StrPtr& path, WriteOpen opened, const StrPtr& spare,
                              UploadFound* found) {
    if (found->bare)
        return;
    found->bare = true;
    UploadJournal* j = Journal();
    if (!j)
        return;
    WorkspaceHold hold(Gate());
    Error journalError;
    j->Put(UploadEntry(path, opened, spare, *found), &journalError);
    if (journalError.Test())
        ProcessLogger().Report(&journalError);
}

void FileMgr::UploadUnplaced(const StrPtr& path) {
    UploadJournal* j = Journal();
    if (!j)
        return;
    Error journalError;
    j->Unplace(path, &journalError);
    if (journalError.Test())
        ProcessLogger().Report(&journalError);
}

void FileMgr::RestoreUnderWaiting(const FtpNameList& paths) {
    WorkspaceHold hold(Gate());
    UploadJournal* j = Journal();
    if (!j || !paths.Count())
        return;
    std::vector<UploadJournal::Entry> entries;
    Error e;
    j->Read(&entries, &e);
    for (const UploadJournal::Entry& entry : entries) {
        if (e.Test())
            break;
        if (!entry.live && !entry.placed && entry.found != UploadJournal::Found::None &&
            paths.Contains(entry.target))
            (void)RevertUnfinishedUpload(entry.target, &e);
    }
    if (e.Test())
        ProcessLogger().Report(&e);
}

bool FileMgr::WasPlaced(const StrPtr& path) {
    UploadJournal* j = Journal();
    return j && j->WasPlaced(path);
}

bool FileMgr::UploadStillHeld(const StrPtr& path, Error* e) {
    UploadJournal* j = Journal();
    if (!j) {
        e->Set(MsgFileMgr::NoJournal) << path;
        return false;
    }
    if (j->HoldsAtName(path, e))
        return true;
    ProcessLogger().Report(e);
    return false;
}

bool FileMgr::UploadHeldOnLost(const StrPtr& path) {
    UploadJournal* j = Journal();
    // Asked of the lock file at the name: one lost since the last look is
    // found now.
    Error unknown;
    return j && !j->HoldsAtName(path, &unknown) && j->HeldOnLost(path);
}

bool FileMgr::UndoUploadHeldOnLost(const StrPtr& path, WriteOpen opened, const StrPtr& spare,
                                   const UploadFound& found) {
    WorkspaceHold hold(Gate());
    // Its own data, never placed.
    if (spare.Length())
        RemoveNewFileCopy(spare);
    UploadJournal* j = Journal();
    if (!j)
        return false;
    // The locks nobody saw go; what others did meanwhile is theirs.
    j->End(path, false);
    Error e;
    switch (j->ClaimDead(path, &e)) {
    case UploadJournal::Claim::Taken:
        break;
    case UploadJournal::Claim::Busy:
        // Another session has the file now: its records, its open.
        j->Forget(path, &e);
        if (e.Test())
            ProcessLogger().Report(&e);
        return false;
    case UploadJournal::Claim::Failed:
        ProcessLogger().Report(&e);
        return false;
    }
    if (!IsOpened(opened)) {
        // Its open went before: a new file the depot does not know is what
        // it placed; anything else is another's.
        FtpFileList list;
        Fstat(path, &list, 0, &e);
        if (!e.Test() && !list.Count())
            RemoveNewFileCopy(path);
        if (e.Test())
            ProcessLogger().Report(&e);
        j->Forget(path, &e);
        j->End(path, false);
        return false;
    }
    // Recorded on the files at their names, so that a kill from here on
    // leaves the undo to the next login.
    j->Put(UploadEntry(path, opened, spare, found), &e);
    UploadJournal::Found restored = UploadJournal::Found::None;
    const bool undone = !e.Test() && RevertClaimed(j, path, &restored, &e);
    if (e.Test()) {
        ProcessLogger().Report(&e);
        // Left for the session's end or the next login, held meanwhile.
        Error kept;
        UploadJournal::Entry there;
        if (j->Find(path, &there, &kept)) {
            j->KeepUnfinished(path);
            return false;
        }
    }
    j->End(path, false);
    return undone;
}

void FileMgr::RecordUnfinished(const StrPtr& path, WriteOpen opened, const StrPtr& spare,
                               const UploadFound& found) {
    WorkspaceHold hold(Gate());
    UploadJournal* j = Journal();
    if (!j)
        return;
    Error journalError;
    j->Put(UploadEntry(path, opened, spare, found), &journalError);
    if (journalError.Test())
        ProcessLogger().Report(&journalError);
    else
        j->KeepUnfinished(path);
}

FileMgr::UploadRecord FileMgr::UploadRecordOf(const StrPtr& path) {
    UploadJournal* j = Journal();
    if (!j || PlacedAndWaiting(path))
        return UploadRecord::None;
    UploadJournal::Entry entry;
    Error journalError;
    bool found = j->Find(path, &entry, &journalError);
    if (journalError.Test()) {
        // What cannot be known is taken for an upload that may go on.
        ProcessLogger().Report(&journalError);
        return UploadRecord::Unplaced;
    }
    if (!found || entry.placed)
        return UploadRecord::None;
    // Another session's upload goes on (or this one's, unless it is one this
    // session kept to undo).
    return !entry.live || j->KeptUnfinished(path) ? UploadRecord::Unfinished
                                                  : UploadRecord::Unplaced;
}

bool FileMgr::PlacedAndWaiting(const StrPtr& path) {
    UploadJournal* j = Journal();
    if (!j || !j->Waits(path))
        return false;
    // Cleared with the target held, as every record but a new one is
    // written.
    Error journalError;
    if (j->Begin(path, &journalError) == UploadJournal::Claim::Taken) {
        RemoveUploadTemp(path);
        j->End(path, false);
    }
    if (journalError.Test())
        ProcessLogger().Report(&journalError);
    return true;
}

void FileMgr::DropStaleRecords(const FtpNameList& paths) {
    WorkspaceHold hold(Gate());
    UploadJournal* j = Journal();
    bool waits = false;
    for (int i = 0; j && !waits && i < paths.Count(); i++)
        waits = j->Waits(*paths.Get(i));
    if (!waits)
        return;
    // An earlier version's record of them would be taken in at the next
    // login, when nobody knows any more that they were placed.
    TakeInEarlier(j);
    for (int i = 0; i < paths.Count(); i++)
        (void)PlacedAndWaiting(*paths.Get(i));
}

void FileMgr::TakeInEarlier(UploadJournal* j) {
    Error earlier;
    StrBuf earlierState;
    UploadJournal::EarlierStateDirFor(managers->RootBase(), &earlierState);
    j->TakeInEarlier(earlierState, &earlier);
    if (earlier.Test())
        ProcessLogger().Report(&earlier);
}

bool FileMgr::HasUnfinishedUpload(const StrPtr& path) {
    return UploadRecordOf(path) == UploadRecord::Unfinished;
}

bool FileMgr::UploadByOther(const StrPtr& path, Error* e) {
    UploadJournal* j = Journal();
    return j && j->HeldByOther(path, false, e);
}

bool FileMgr::AnyUploadByOther(Error* e) {
    UploadJournal* j = Journal();
    return j && j->AnyHeldByOther(e);
}

bool FileMgr::UploadByOtherBelow(const StrPtr& dir, Error* e) {
    UploadJournal* j = Journal();
    return j && j->HeldByOther(dir, true, e);
}

void FileMgr::RemoveUploadTemp(const StrPtr& path) {
    UploadJournal* j = Journal();
    if (!j)
        return;
    UploadJournal::Entry entry;
    Error journalError;
    j->Clear(path, &journalError, &entry);
    if (journalError.Test())
        ProcessLogger().Report(&journalError);
    for (const StrBuf* spare : {&entry.spare, &entry.before})
        if (spare->Length())
            RemoveNewFileCopy(*spare);
}

bool FileMgr::DropDeadRecord(const StrPtr& path) {
    UploadJournal* j = Journal();
    Error journalError;
    if (!j || j->ClaimDead(path, &journalError) != UploadJournal::Claim::Taken) {
        if (journalError.Test())
            ProcessLogger().Report(&journalError);
        return false;
    }
    RemoveUploadTemp(path);
    j->End(path, false);
    return true;
}

void FileMgr::ForgetRevertedUploads(const FtpNameList& depotFiles) {
    UploadJournal* j = Journal();
    if (!j || !depotFiles.Count())
        return;
    std::vector<UploadJournal::Entry> entries;
    Error journalError;
    j->Read(&entries, &journalError);
    if (journalError.Test()) {
        ProcessLogger().Report(&journalError);
        return;
    }
    for (const UploadJournal::Entry& entry : entries) {
        if (entry.live)
            continue;
        // A record is kept by the local path it was written with: the
        // depot names its file for it.
        StrBuf depotFile;
        Error asked;
        GetDepotPath(entry.target, &depotFile, &asked);
        if (asked.Test() || !depotFiles.Contains(depotFile))
            continue;
        if (entry.found != UploadJournal::Found::Delete) {
            (void)DropDeadRecord(entry.target);
            continue;
        }
        // Its own edit went as unchanged: the delete it found is made again.
        Error restoreError;
        if (j->ClaimDead(entry.target, &restoreError) == UploadJournal::Claim::Taken) {
            if (PutBackFound(entry.target, FoundOf(entry), &restoreError))
                LogUploadUndone(entry.target, false);
            j->End(entry.target, false);
        }
        if (restoreError.Test())
            ProcessLogger().Report(&restoreError);
    }
}

bool FileMgr::IsBelow(const StrPtr& path, const StrPtr& dir) {
    uint32_t n = dir.Length();
    while (n && dir.Text()[n - 1] == '/')
        n--;
    if (path.Length() <= n + 1 || path.Text()[n] != '/')
        return false;
    for (uint32_t i = 0; i < n; i++)
        if (!StrPtr::EqualChar(static_cast<unsigned char>(path.Text()[i]),
                               static_cast<unsigned char>(dir.Text()[i])))
            return false;
    return true;
}

void FileMgr::RemoveNewFileCopy(const StrPtr& path) {
    std::unique_ptr<FileSys> f = FileSys::NewForType(FileType::Binary);
    f->SetPath(path);
    int st = f->Stat();
    if (!st || ((st & FileStat::Dir) && !(st & FileStat::Link)))
        return;
    RemoveLocal(path);
}

bool FileMgr::RevertUnfinishedUpload(const StrPtr& path, Error* e) {
    UploadJournal::Found restored = UploadJournal::Found::None;
    return RevertUnfinishedUpload(path, &restored, e);
}

bool FileMgr::RevertUnfinishedUpload(const StrPtr& path, UploadJournal::Found* restored, Error* e) {
    UploadJournal* j = Journal();
    if (!j)
        return false;
    // Dead only while nobody holds its target: proved by holding it for
    // the time of the undoing.
    switch (j->ClaimDead(path, e)) {
    case UploadJournal::Claim::Taken:
        break;
    case UploadJournal::Claim::Busy:
    case UploadJournal::Claim::Failed:
        return false;
    }
    const bool undone = RevertClaimed(j, path, restored, e);
    j->End(path, false);
    return undone;
}

bool FileMgr::RevertClaimed(UploadJournal* j, const StrPtr& path, UploadJournal::Found* restored,
                            Error* e) {
    UploadJournal::Entry entry;
    // Without a record, what is left is taken for an existing file's.
    entry.open = UploadJournal::Open::Edit;
    if (!j->Find(path, &entry, e) && e->Test())
        return false;
    // The record outlives its open when another session has reverted it
    // since: a live session may then have opened the file again (a DELE,
    // a rename), which is not the upload's to undo. Only the open the
    // upload made is reverted; otherwise the record alone goes. An open it
    // found stays as it found it: only what it changed goes back.
    // (A rename's delete is listed only with the deleted files.)
    FtpFileList list;
    Fstat(path, &list, entry.open == UploadJournal::Open::Delete ? 1 : 0, e);
    if (e->Test())
        return false;
    const bool opened = list.Count() == 1 && list.Get(0)->action.Length();
    const bool own = opened && OpenedAs(entry.open, list.Get(0)->action);
    if (entry.found != UploadJournal::Found::None && (entry.UndoKeepsOpen() ? opened : own)) {
        if (PutBackFound(path, FoundOf(entry), e)) {
            *restored = entry.found;
            LogUploadUndone(path, false);
        }
        return false;
    }
    if (!opened && PutBackTakenAway(path, entry, list, e)) {
        *restored = entry.found;
        LogUploadUndone(path, false);
        return false;
    }
    if (e->Test())
        return false;
    if (entry.found != UploadJournal::Found::None || !own) {
        RemoveUploadTemp(path);
        return false;
    }
    Revert(path, e);
    if (e->Test())
        return false;
    RemoveUploadTemp(path);
    // The open is gone: a local copy left behind is no failure of this.
    if (entry.open == UploadJournal::Open::Add) {
        RemoveNewFileCopy(path);
    } else {
        StrBuf p(path);
        Error ignored;
        (void)SyncNone(&p, 0, &ignored);
    }
    LogUploadUndone(path, false);
    return true;
}

bool FileMgr::RestoreFound(const StrPtr& path, WriteOpen opened, const StrPtr& spare,
                           const UploadFound& found, Error* e) {
    if (PutBackFound(path, found, e))
        return true;
    // Left for the session's end or the next login, held meanwhile.
    RecordUnfinished(path, opened, spare, found);
    return false;
}

bool FileMgr::PutBackTakenAway(const StrPtr& path, const UploadJournal::Entry& entry,
                               const FtpFileList& list, Error* e) {
    if (entry.found == UploadJournal::Found::Delete) {
        // Only of the revision it was of: a record whose file was submitted
        // since (or a stale copy of one) deletes nothing.
        const FtpFileEntry* head = list.Count() == 1 ? list.Get(0) : nullptr;
        return head && entry.deletedRev > 0 && head->headRev == entry.deletedRev &&
               head->headAction != StrPtr("delete") && PutBackFound(path, FoundOf(entry), e);
    }
    // An add: the depot knows nothing of the file (a file submitted since
    // is no add to make again). Its bytes first, then its open, then the
    // record goes: each step done again from the record after a kill.
    if (entry.found != UploadJournal::Found::Add || list.Count())
        return false;
    if (!PutBackBefore(path, entry.before, e) && !e->Test() && entry.bare)
        RemoveNewFileCopy(path);
    if (e->Test())
        return false;
    std::unique_ptr<FileSys> local = FileSys::NewForType(FileType::Binary);
    local->SetPath(path);
    const int st = local->Stat();
    if (!st || (st & FileStat::Dir))
        return false;
    if (!IsOpened(ReopenForAdd(path, e)))
        return false;
    RemoveUploadTemp(path);
    return true;
}

bool FileMgr::PutBackFound(const StrPtr& path, const UploadFound& found, Error* e) {
    if (found.open == UploadJournal::Found::Delete) {
        // Its own edit goes, and the delete it found is made again (a file
        // the depot no longer holds has nothing to delete).
        WorkspaceHold hold(Gate());
        StrBuf p(path);
        if (!DeleteOnce(&p, 1, e) && e->Test())
            return false;
    } else {
        // Nothing kept where nothing was: what is there is the upload's.
        if (!PutBackBefore(path, found.before, e) && !e->Test() && found.bare)
            RemoveNewFileCopy(path);
        if (e->Test())
            return false;
    }
    RemoveUploadTemp(path);
    return true;
}

bool FileMgr::PutBackBefore(const StrPtr& path, const StrPtr& before, Error* e) {
    StrBuf root;
    GetWorkspaceRoot(&root);
    if (!before.Length() || !root.Length() ||
        !FileSys::IsUnderRoot(before, root.Text(), static_cast<int>(root.Length())))
        return false;
    std::unique_ptr<FileSys> kept = FileSys::NewForType(FileType::Binary);
    kept->SetPath(before);
    kept->SetWriteRoot(root);
    // As an upload leaves a file it writes.
    kept->perms = FileSys::ParsePerms(StrPtr("rw"));
    const int st = kept->Stat();
    if (!st || (st & (FileStat::Dir | FileStat::Link)))
        return false;
    std::unique_ptr<FileSys> target = FileSys::NewForType(FileType::Binary);
    target->SetPath(path);
    target->SetWriteRoot(root);
    kept->Rename(target.get(), e);
    // Where they were the target's bytes still, the name stays: it goes.
    if (!e->Test())
        RemoveNewFileCopy(before);
    return !e->Test();
}

void FileMgr::UndoUnfinishedUploads(Error* e) {
    UploadJournal* j = Journal();
    if (!j)
        return;
    // What an earlier version of the server left is undone as its own,
    // but for what a process of that version still holds.
    TakeInEarlier(j);
    std::vector<UploadJournal::Entry> entries;
    j->Read(&entries, e);
    if (e->Test())
        return;
    StrBuf root;
    GetWorkspaceRoot(&root);
    for (const UploadJournal::Entry& entry : entries) {
        // A cut rename is settled by the next submit (SubmitMgr): a session
        // holding it on a lock file that lost its name may go on meanwhile.
        // (But for a target whose delete it found: that delete is made
        // again now, as an upload's found one, of the revision it was of.)
        if (entry.live || (IsRenameRecord(entry) && entry.found != UploadJournal::Found::Delete))
            continue;
        Error one;
        if (entry.placed) {
            // Its data was in place when its process died: nothing to undo.
            (void)DropDeadRecord(entry.target);
            continue;
        }
        if (!FileSys::IsUnderRoot(entry.target, root.Text(), static_cast<int>(root.Length()))) {
            // Nothing of this workspace to undo: the record goes, said, and
            // nothing outside the root is removed for it.
            one.Set(MsgFileMgr::OutsideWorkspace) << entry.target;
            ProcessLogger().Report(&one);
            Error dropped;
            if (j->ClaimDead(entry.target, &dropped) == UploadJournal::Claim::Taken) {
                j->Clear(entry.target, &dropped);
                j->End(entry.target, false);
            }
            if (dropped.Test())
                ProcessLogger().Report(&dropped);
            continue;
        }
        (void)RevertUnfinishedUpload(entry.target, &one);
        // One that cannot be undone now stays for the next chance; the
        // others go on.
        if (one.Test())
            ProcessLogger().Report(&one);
    }
}

void FileMgr::UndoDeadUploads(const StrPtr& path, bool dir, Error* e) {
    UploadJournal* j = Journal();
    if (!j)
        return;
    std::vector<UploadJournal::Entry> entries;
    j->Read(&entries, e);
    if (e->Test())
        return;
    for (const UploadJournal::Entry& entry : entries) {
        if (entry.live || entry.placed ||
            !(dir ? IsBelow(entry.target, path) : entry.target == path))
            continue;
        (void)RevertUnfinishedUpload(entry.target, e);
        if (e->Test())
            return;
    }
}

bool FileMgr::StartRename(const StrPtr& source, const StrPtr& target,
                          const UploadFound& targetFound, Error* e) {
    UploadJournal::Entry entries[2];
    entries[0] = UploadEntry(target, WriteOpen::ForEdit, StrPtr(""), targetFound);
    entries[0].open = UploadJournal::Open::Branch;
    entries[1].open = UploadJournal::Open::Delete;
    entries[1].target.Assign(source);
    if (!RecordPair(source, target, entries, e))
        return false;
    renameRecorded = true;
    return true;
}

bool FileMgr::StartMove(const StrPtr& source, const StrPtr& target, Error* e) {
    // Neither bare nor with bytes kept aside: whichever name has the file
    // is added again, the other one is left alone.
    UploadFound found;
    found.open = UploadJournal::Found::Add;
    UploadJournal::Entry entries[2] = {UploadEntry(target, WriteOpen::ForAdd, StrPtr(""), found),
                                       UploadEntry(source, WriteOpen::ForAdd, StrPtr(""), found)};
    if (!RecordPair(source, target, entries, e))
        return false;
    moveRecorded = true;
    return true;
}

void FileMgr::EndMove(const StrPtr& source, const StrPtr& target, bool whole) {
    UploadJournal* j = Journal();
    if (!j || !moveRecorded)
        return;
    moveRecorded = false;
    WorkspaceHold hold(Gate());
    for (const StrPtr* path : {&target, &source}) {
        Error e;
        UploadJournal::Found restored = UploadJournal::Found::None;
        if (whole)
            j->Clear(*path, &e);
        else
            (void)RevertClaimed(j, *path, &restored, &e);
        if (e.Test()) {
            ProcessLogger().Report(&e);
            j->KeepUnfinished(*path);
        }
        j->End(*path, false);
    }
}

bool FileMgr::RecordPair(const StrPtr& source, const StrPtr& target,
                         UploadJournal::Entry (&entries)[2], Error* e) {
    WorkspaceHold hold(Gate());
    UploadJournal* j = Journal();
    if (!j) {
        e->Set(MsgFileMgr::NoJournal) << target;
        return false;
    }
    const StrPtr* const paths[] = {&target, &source};
    int taken = 0;
    for (; taken < 2; taken++) {
        const UploadJournal::Claim claim = j->Begin(*paths[taken], e);
        if (claim == UploadJournal::Claim::Busy)
            e->Set(MsgFileMgr::UploadInProgress) << *paths[taken];
        if (claim != UploadJournal::Claim::Taken)
            break;
    }
    for (int i = 0; taken == 2 && i < 2 && !e->Test(); i++)
        j->Put(entries[i], e);
    if (e->Test()) {
        Error scratch;
        for (int i = 0; i < taken; i++) {
            j->Clear(*paths[i], &scratch);
            j->End(*paths[i], false);
        }
        return false;
    }
    return true;
}

bool FileMgr::RenameDone(const StrPtr& source, const StrPtr& target, Error* e) {
    UploadJournal* j = Journal();
    if (!j || !renameRecorded)
        return true;
    Error lost;
    if (!j->HoldsAtName(target, &lost) || !j->HoldsAtName(source, &lost)) {
        // Another session may have met its records as dead meanwhile: the
        // depot says whether both halves stand.
        FtpFileList to;
        FtpFileList from;
        Fstat(target, &to, 1, e);
        if (!e->Test())
            Fstat(source, &from, 1, e);
        if (e->Test())
            return false;
        // Each half stands opened, or submitted by another session since.
        const FtpFileEntry* t = to.Count() == 1 ? to.Get(0) : nullptr;
        const FtpFileEntry* f = from.Count() == 1 ? from.Get(0) : nullptr;
        const bool whole = t && f &&
                           (OpenedAs(UploadJournal::Open::Branch, t->action) ||
                            (!t->action.Length() && t->headAction.Length() && !t->IsDeleted())) &&
                           (OpenedAs(UploadJournal::Open::Delete, f->action) ||
                            (!f->action.Length() && f->IsDeleted()));
        if (!whole) {
            e->CopyFrom(lost);
            return false;
        }
    }
    WorkspaceHold hold(Gate());
    for (const StrPtr* path : {&target, &source})
        if (!e->Test())
            j->Clear(*path, e);
    if (e->Test())
        return false;
    for (const StrPtr* path : {&target, &source})
        j->End(*path, false);
    renameRecorded = false;
    return true;
}

void FileMgr::EndRename(const StrPtr& source, const StrPtr& target) {
    UploadJournal* j = Journal();
    if (!j || !renameRecorded)
        return;
    renameRecorded = false;
    WorkspaceHold hold(Gate());
    for (const StrPtr* path : {&target, &source}) {
        // Only what the rename opened is reverted (RevertClaimed), while its
        // record stands: one gone was taken for dead by another session,
        // which may have opened the file since.
        Error e;
        UploadJournal::Entry there;
        UploadJournal::Found restored = UploadJournal::Found::None;
        if (j->Find(*path, &there, &e) && IsRenameRecord(there))
            (void)RevertClaimed(j, *path, &restored, &e);
        if (e.Test()) {
            ProcessLogger().Report(&e);
            Error kept;
            if (j->Find(*path, &there, &kept))
                j->KeepUnfinished(*path);
        }
        j->End(*path, false);
    }
}

void FileMgr::LogUploadUndone(const StrPtr& path, bool cut) {
    Error note;
    note.Set(cut ? MsgFileMgr::UploadCut : MsgFileMgr::UploadUndone)
        << path << client->GetUserName() << client->GetClient();
    ProcessLogger().Report(&note);
}

FileMgr::IntegResult FileMgr::Integrate(const StrPtr& from, const StrPtr& to, int flags, Error* e) {
    if (!CheckPlain(from, false, e) || !CheckPlain(to, false, e))
        return IntegResult::Failed;
    WorkspaceHold hold(Gate());
    return client->Integrate(from, to, flags, e);
}

void FileMgr::Resolve(const StrPtr& path, const char* flag, Error* e) {
    if (!CheckPlain(path, false, e))
        return;
    WorkspaceHold hold(Gate());
    client->Resolve(path, StrPtr(flag), e);
}

int FileMgr::GetLockOwner(const StrPtr& path, StrBuf* owner, Error* e) {
    if (!CheckPlain(path, false, e))
        return 0;
    WorkspaceHold hold(Gate());
    return client->GetLockOwner(path, owner, e);
}

void FileMgr::GetDepotPath(const StrPtr& path, StrBuf* depotPath, Error* e) {
    if (!CheckPlain(path, false, e))
        return;
    FtpFileList list;
    Fstat(path, &list, 1, e);
    if (e->Test())
        return;
    if (list.Count() != 1) {
        e->Set(MsgFileMgr::FileNotFound) << path;
        return;
    }
    depotPath->Assign(list.Get(0)->depotFile);
}

namespace {

// Yes for exactly one entry, whose form path then takes.
FileMgr::Found OneEntry(const FtpFileList& list, StrBuf* path, Error* e) {
    if (e->Test())
        return FileMgr::Found::Failed;
    if (list.Count() != 1)
        return FileMgr::Found::No;
    path->Assign(list.Get(0)->localPath);
    return FileMgr::Found::Yes;
}

} // namespace

FileMgr::Found FileMgr::IsDirectory(StrBuf* path, Error* e) {
    if (!CheckPlain(*path, false, e))
        return Found::Failed;
    // A directory made in this session is one whatever the depot holds:
    // the depot is not asked.
    if (createdDirs.Contains(*path))
        return Found::Yes;
    FtpFileList list;
    Dirs(*path, &list, e);
    return OneEntry(list, path, e);
}

FileMgr::Found FileMgr::IsFile(StrBuf* path, int includeDeleted, Error* e) {
    if (!CheckPlain(*path, false, e))
        return Found::Failed;
    FtpFileList list;
    Fstat(*path, &list, includeDeleted, e);
    return OneEntry(list, path, e);
}

FileMgr::LinkWalk FileMgr::FollowSymlinks(StrBuf* path, Error* e) {
    if (!CheckPlain(*path, false, e))
        return LinkWalk::Failed;
    WorkspaceHold hold(Gate());
    // Made at the first link: most walks end at once, at a plain file.
    std::optional<FtpPath> walk;
    for (int hops = 0;; hops++) {
        if (hops == MaxLinkHops) {
            e->Set(MsgFileMgr::CircularSymlink) << *path;
            return LinkWalk::Failed;
        }
        // Deleted records too, as an upload's open asks: the walk itself
        // looks at the others only.
        FtpFileList all;
        Fstat(*path, &all, 1, e);
        if (e->Test())
            return LinkWalk::Failed;
        FtpFileEntry* entry = nullptr;
        int shown = 0;
        for (int i = 0; i < all.Count(); i++) {
            if (all.Get(i)->IsDeleted())
                continue;
            if (!shown++)
                entry = all.Get(i);
        }
        if (shown != 1) {
            RememberFstat(*path, &all);
            return LinkWalk::NotFound;
        }
        StrBuf asked(*path);
        if (entry->localPath.Length())
            path->Assign(entry->localPath);
        if (entry->kind != FtpFileEntry::Symlink) {
            RememberFstat(asked, &all);
            return LinkWalk::Resolved;
        }

        ReadSymlink(entry, e);
        if (e->Test())
            return LinkWalk::Failed;
        // The target resolves against the link's directory and must stay
        // inside the workspace root.
        if (!walk) {
            StrBuf root;
            GetWorkspaceRoot(&root);
            walk.emplace(root);
        }
        if (!walk->JoinLocalStr(*path)) {
            e->Set(MsgFileMgr::LinkOutsideRoot) << *path;
            return LinkWalk::Failed;
        }
        walk->UpOneLevel();
        if (!walk->JoinLocalStr(entry->linkTarget)) {
            e->Set(MsgFileMgr::LinkOutsideRoot) << *path;
            return LinkWalk::Failed;
        }
        path->Assign(walk->GetLocal());
        if (!CheckPlain(*path, false, e))
            return LinkWalk::Failed;
    }
}

bool FileMgr::CheckUploadName(const StrPtr& path, Error* e) {
    // A tab or another control byte never gets this far (the path rule).
    if (path.Length() && path.Text()[path.Length() - 1] == ' ') {
        e->Set(MsgFileMgr::TrailingBlank) << path;
        return false;
    }
    uint32_t part = 0;
    for (uint32_t i = 0; i < path.Length(); i++) {
        part = path.Text()[i] == '/' ? 0 : part + 1;
        if (part > MaxNameBytes) {
            e->Set(MsgFileMgr::NameTooLong) << path << MaxNameBytes;
            return false;
        }
    }
    return true;
}

uint64_t FileMgr::GateHandovers() const {
    WorkspaceGate* gate = Gate();
    return gate ? gate->Handovers() : 0;
}

void FileMgr::RememberFstat(const StrPtr& path, FtpFileList* list) {
    remembered.path.Assign(path);
    remembered.list = std::move(*list);
    remembered.commandsAt = client->CommandCount();
    remembered.handoversAt = GateHandovers();
}

bool FileMgr::TakeRememberedFstat(const StrPtr& path, FtpFileList* out) {
    bool fresh = remembered.commandsAt >= 0 && remembered.commandsAt == client->CommandCount() &&
                 remembered.handoversAt == GateHandovers() && remembered.path == path;
    if (fresh)
        *out = std::move(remembered.list);
    remembered.list.Clear();
    remembered.commandsAt = -1;
    return fresh;
}

void FileMgr::ReadSymlink(FtpFileEntry* entry, Error* e) {
    if (!CheckPlain(entry->localPath, false, e))
        return;
    StrBuf text;
    {
        WorkspaceHold hold(Gate());
        client->Print(entry->localPath, &text, e);
    }
    if (e->Test())
        return;
    // The depot keeps a link's target as one line.
    if (text.Length() && text.Last() == '\n')
        text.SetLength(text.Length() - 1);
    entry->linkTarget.Assign(text);
    entry->size = text.Length();
}

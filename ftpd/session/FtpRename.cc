// Rename: RNFR with its RNTO, a file renamed by integrating it to the new
// name and deleting the old one (a file only added in this session is moved
// on the disk), and a directory renamed file by file, every file's name
// checked before the first one moves.
#include <cstring>

#include "ftpd/depot/VQClient.h"
#include "ftpd/session/FtpService.h"
#include "ftpd/session/MsgFtpSession.h"
#include "ftpd/wire/FtpFileEntry.h"
#include "ftpd/wire/MsgFtpReply.h"
#include "ftpd/workspace/FileMgr.h"
#include "ftpd/workspace/MsgFileMgr.h"
#include "ftpd/workspace/SubmitMgr.h"
#include "support/files/FileSys.h"
#include "support/service/Logger.h"

void FtpService::CmdRnto(FtpReply* r, Error*) {
    r->Set(MsgFtpReply::BadSequence503);
}

bool FtpService::CheckRenameSource(StrBuf* path, FtpReply* reply, Error* e) {
    // The name itself was checked by RNFR's row.
    if (FindFileOrDirectory(verbPath, path, e))
        return true;
    if (!e->Test())
        reply->Set(MsgFtpReply::NoSuchFile550).ParamBuf(*words[0]);
    return false;
}

bool FtpService::CheckRenameTarget(const StrPtr& source, StrBuf* path, FtpReply* reply, Error* e) {
    // RNTO's name: refused with 553 and the reason, as its other refusals.
    static constexpr ArgumentRule rule = {ArgumentUse::PlainPath, &MsgFtpReply::ReasonFollows553,
                                          RefusalReason::Both};
    if (!CheckArgument(rule, reply, e))
        return false;
    // As a STOR's target: every link on the way followed, before the depot
    // is asked anything.
    Error refused;
    if (FileMgr::IsBelow(verbPath, source))
        refused.Set(MsgFtpSession::RenameIntoItself) << source << verbPath;
    else if (FileMgr::CheckUploadName(verbPath, &refused))
        (void)CheckBeneathRoot(verbPath, &refused);
    if (refused.Test()) {
        reply->Set(MsgFtpReply::ReasonFollows553).ParamBuf(*words[0]).AppendError(&refused);
        return false;
    }
    StrBuf found;
    bool exists = FindFileOrDirectory(verbPath, &found, e);
    if (e->Test())
        return false;
    path->Assign(verbPath);
    if (exists)
        return false;
    // As a STOR's: the name lies in a directory, never below a file or a
    // link to one.
    if (!CheckParentDirectory(verbPath, reply, e)) {
        path->Clear();
        return false;
    }
    return true;
}

bool FtpService::FindFileOrDirectory(const StrPtr& local, StrBuf* found, Error* e) {
    FileMgr* files = GetFileMgr();
    found->Assign(local);
    if (files->IsFile(found, 0, e) == FileMgr::Found::Yes)
        return true;
    if (e->Test())
        return false;
    found->Assign(local);
    return files->IsDirectory(found, e) == FileMgr::Found::Yes;
}

void FtpService::CmdRnfr(FtpReply* r, Error* e) {
    StrBuf source;
    if (!CheckRenameSource(&source, r, e)) {
        if (e->Test())
            r->Set(MsgFtpReply::ReasonFollows450).ParamBuf(*words[0]).AppendError(e);
        return;
    }
    FtpReply supply;
    supply.Set(MsgFtpReply::SupplyDestination350);
    Reply(supply, e);
    if (e->Test())
        return;

    Error readError;
    ReadNextCommand(&readError);
    if (readError.Test()) {
        // The session cannot go on: the client hears why before it closes,
        // as when the session waits for its next command.
        SayReadFailure(readError);
        quit = 1;
        return;
    }
    if (RefuseLineWithZero(e))
        return;
    if (!VerbIs("rnto")) {
        r->Set(MsgFtpReply::BadSequence503);
        return;
    }
    if (!RequireArgument(r))
        return;
    // The target's checks and the rename are one sequence of the
    // workspace's depot commands: no other session of the workspace changes
    // its files between them (one may have since RNFR: the rename looks at
    // the source again).
    if (!HoldWorkspace(r))
        return;
    StrBuf target;
    if (!CheckRenameTarget(source, &target, r, e)) {
        if (e->Test())
            r->Set(MsgFtpReply::ReasonFollows450).ParamBuf(*words[0]).AppendError(e);
        else if (target.Length())
            r->Set(MsgFtpReply::TargetExists553).ParamBuf(source).ParamBuf(target);
        // else: a refused name, its reply set
        return;
    }
    Rename(source, target, r, e);
}

void FtpService::Rename(const StrPtr& source, const StrPtr& target, FtpReply* r, Error* e) {
    FileMgr* files = GetFileMgr();
    StrBuf probe(source);
    const bool file = files->IsFile(&probe, 0, e) == FileMgr::Found::Yes;
    const bool dir = !file && !e->Test() &&
                     (probe.Assign(source), files->IsDirectory(&probe, e) == FileMgr::Found::Yes);
    if (!file && !dir && !e->Test()) {
        // The source went away between RNFR and RNTO.
        r->Set(MsgFtpReply::NoSuchFile550).ParamBuf(*words[0]);
        return;
    }
    StrBuf uploading;
    if (!e->Test() && UploadInTheWay(probe, target, dir, &uploading, e)) {
        // Nothing moved: the client may try again once that upload ended.
        Error busy;
        busy.Set(MsgFileMgr::UploadInProgress) << uploading;
        r->Set(MsgFtpReply::ReasonFollows450).ParamBuf(*words[0]).AppendError(&busy);
        return;
    }
    // What a dead upload left opened of what moves (a file opened and never
    // written) is undone before anything moves; one that cannot be undone
    // refuses the rename, nothing moved.
    for (const StrPtr* path : {static_cast<const StrPtr*>(&probe), &target})
        if (!e->Test())
            files->UndoDeadUploads(*path, dir, e);
    if (e->Test()) {
        r->Set(MsgFtpReply::ReasonFollows450).ParamBuf(*words[0]).AppendError(e);
        return;
    }
    if (file) {
        // The reply tells what the depot holds: a step that failed after
        // another session's submit took the rename's opens left it whole.
        Error failed;
        const bool integrated = RenameFile(probe, target, &failed);
        if (!failed.Test())
            GetSubmitMgr()->OnRename(&failed);
        if (failed.Test() && !RenameWholeAfterAll(probe, target, integrated, failed))
            e->CopyFrom(failed);
        files->EndRename(probe, target);
    } else if (dir) {
        // Every file of the tree is checked before the first one moves.
        FtpFileList tree;
        if (!ListRenamedTree(probe, target, &tree, r, e)) {
            if (e->Test())
                r->Set(MsgFtpReply::InternalError553).ParamBuf(*words[0]).AppendError(e);
            return;
        }
        int handled = RenameDirectory(probe, target, tree, e);
        if (handled > 0 && !e->Test()) {
            GetSubmitMgr()->OnRename(e);
            files->ClearCreatedDirs();
            createdDirs = 0;
        }
    }
    if (e->Test())
        r->Set(MsgFtpReply::InternalError553).ParamBuf(*words[0]).AppendError(e);
    else
        r->Set(MsgFtpReply::Successful250).ParamBuf(*words[0]);
}

bool FtpService::UploadInTheWay(const StrPtr& source, const StrPtr& target, bool dir,
                                StrBuf* uploading, Error* e) {
    // Every process's sessions, as a STOR asks: the journal's locks know
    // them all.
    FileMgr* files = GetFileMgr();
    for (const StrPtr* path : {&source, &target}) {
        if (dir ? files->UploadByOtherBelow(*path, e) : files->UploadByOther(*path, e)) {
            uploading->Assign(*path);
            return true;
        }
        if (e->Test())
            return false;
    }
    return false;
}

bool FtpService::RenameFile(const StrPtr& source, const StrPtr& target, Error* e) {
    RenameTarget onto;
    if (!TakeRenameTarget(target, &onto, e))
        return false;
    StrBuf action;
    if (!FindRenameSource(source, &action, e))
        return false;
    if (action == StrPtr("add")) {
        MoveAddedFile(source, target, e);
        return false;
    }
    if (action == StrPtr("edit") || action == StrPtr("branch") || action == StrPtr("integrate")) {
        GetFileMgr()->Resolve(source, "-ay", e);
        if (e->Test())
            return false;
        GetSubmitMgr()->OnRename(e);
        if (e->Test())
            return false;
    }
    return RenameByIntegration(source, target, onto, e);
}

bool FtpService::RenameWholeAfterAll(const StrPtr& source, const StrPtr& target, bool integrated,
                                     const Error& failure) {
    FileMgr* files = GetFileMgr();
    Error asked;
    FtpFileList from;
    FtpFileList to;
    files->Fstat(source, &from, 1, &asked);
    if (!asked.Test())
        files->Fstat(target, &to, 1, &asked);
    if (asked.Test()) {
        ProcessLogger().Report(&asked);
        return false;
    }
    const FtpFileEntry* s = from.Count() == 1 ? from.Get(0) : nullptr;
    const FtpFileEntry* t = to.Count() == 1 ? to.Get(0) : nullptr;
    if (s && t && !s->action.Length() && s->IsDeleted() && !t->action.Length() &&
        t->headAction.Length() && !t->IsDeleted()) {
        StrBuf why;
        failure.Format(why);
        Error note;
        note.Set(MsgFtpSession::RenameWholeAfterAll)
            << source << target << VarText("clientName") << why;
        ProcessLogger().Report(&note);
        return true;
    }
    if (!integrated)
        return false;
    // Half a rename (a copy, or a delete) never waits for a submit.
    Error undone;
    if (t && (t->action == StrPtr("branch") || t->action == StrPtr("integrate")))
        files->Revert(target, &undone);
    if (!undone.Test() && s && s->action == StrPtr("delete"))
        files->Revert(source, &undone);
    if (undone.Test())
        ProcessLogger().Report(&undone);
    return false;
}

bool FtpService::TakeRenameTarget(const StrPtr& target, RenameTarget* onto, Error* e) {
    FileMgr* files = GetFileMgr();
    FtpFileList targets;
    files->Fstat(target, &targets, 1, e);
    if (e->Test())
        return false;
    if (targets.Count() > 1) {
        e->Set(MsgFtpSession::RenameWildcards);
        return false;
    }
    if (targets.Count() == 0)
        return true;
    const FtpFileEntry* t = targets.Get(0);
    bool openedForDelete = t->action == StrPtr("delete");
    bool deletedAtHead = !t->action.Length() && t->headAction == StrPtr("delete");
    if (!openedForDelete && !deletedAtHead) {
        e->Set(MsgFtpSession::RenameNoOverwrite) << target;
        return false;
    }
    if (openedForDelete) {
        onto->openedForDelete = true;
        onto->deletedRev = t->headRev;
    }
    onto->existed = true;
    onto->deleted = t->headAction == StrPtr("delete");
    return true;
}

bool FtpService::FindRenameSource(const StrPtr& source, StrBuf* action, Error* e) {
    FtpFileList sources;
    GetFileMgr()->Fstat(source, &sources, 0, e);
    if (e->Test())
        return false;
    if (sources.Count() > 1) {
        e->Set(MsgFtpSession::RenameWildcards);
        return false;
    }
    if (sources.Count() == 0) {
        e->Set(MsgFileMgr::FileNotFound) << source;
        return false;
    }
    action->Assign(sources.Get(0)->action);
    return true;
}

void FtpService::MoveAddedFile(const StrPtr& source, const StrPtr& target, Error* e) {
    // Never submitted: the local file moves and is added again. The target
    // (and every directory it would make) must lie beneath the root before
    // anything changes, so that a refused rename leaves the file opened and
    // creates nothing; and again after the parents are made.
    if (!CheckBeneathRoot(target, e))
        return;
    FileMgr* files = GetFileMgr();
    // Both names recorded before the add is reverted: a kill (or a failure)
    // at any step leaves the bytes added again under the name they have.
    if (!files->StartMove(source, target, e))
        return;
    MoveLocalFile(source, target, e);
    files->EndMove(source, target, !e->Test());
}

void FtpService::MoveLocalFile(const StrPtr& source, const StrPtr& target, Error* e) {
    FileMgr* files = GetFileMgr();
    files->Revert(source, e);
    if (e->Test())
        return;
    std::unique_ptr<FileSys> from = OpenLocalFile(source, false, e);
    if (e->Test())
        return;
    Error ignored;
    from->Close(&ignored);
    std::unique_ptr<FileSys> to = FileSys::NewForType(FileType::Binary);
    to->SetPath(target);
    to->SetWriteRoot(from->GetWriteRoot());
    to->MakeParentDirs(target, e);
    if (!e->Test() && !CheckBeneathRoot(target, e))
        return;
    if (!e->Test())
        from->Rename(to.get(), e);
    if (e->Test())
        return;
    if (files->OpenForWrite(target, e) == FileMgr::WriteOpen::LockedByOther)
        e->Set(MsgFileMgr::LockedByOther) << target;
}

bool FtpService::RenameByIntegration(const StrPtr& source, const StrPtr& target,
                                     const RenameTarget& onto, Error* e) {
    FileMgr* files = GetFileMgr();
    StrBuf from(source);
    if (!files->SyncHead(&from, 0, e))
        return false;
    // Recorded before its first step that changes anything (the revert of
    // a delete it goes onto), so that a kill from here on leaves no half of
    // it to be submitted and the delete to be made again.
    FileMgr::UploadFound found;
    if (onto.openedForDelete) {
        found.open = UploadJournal::Found::Delete;
        found.deletedRev = onto.deletedRev;
    }
    if (!files->StartRename(source, target, found, e))
        return false;
    if (onto.openedForDelete) {
        files->Revert(target, e);
        if (e->Test())
            return false;
    }
    if (onto.existed) {
        StrBuf to(target);
        if (!files->SyncHead(&to, 0, e))
            return false;
    }
    FileMgr::IntegResult done =
        files->Integrate(source, target, onto.deleted ? VQClient::IntegDeletedTarget : 0, e);
    if (e->Test())
        return false;
    if (done == FileMgr::IntegResult::AlreadyIntegrated &&
        files->Integrate(source, target, VQClient::IntegForce, e) == FileMgr::IntegResult::Failed)
        return false;
    // The target was free when the rename took it, but a session that came
    // in on a lock file that lost its name may have made it since: an
    // integration onto a file that is there is a merge, never a rename.
    FtpFileList now;
    files->Fstat(target, &now, 1, e);
    if (e->Test())
        return true;
    if (now.Count() == 1 && now.Get(0)->action == StrPtr("integrate")) {
        e->Set(MsgFtpSession::RenameNoOverwrite) << target;
        return true;
    }
    // The source was just synced and integrated: it is there to delete.
    StrBuf old(source);
    (void)files->Delete(&old, e);
    if (!e->Test())
        (void)files->RenameDone(source, target, e);
    return true;
}

namespace {

// A record of the fstat of a directory's tree that lies below it.
bool InTree(const StrPtr& file, const StrPtr& dir) {
    return file.Length() > dir.Length() + 1 && memcmp(file.Text(), dir.Text(), dir.Length()) == 0 &&
           file.Text()[dir.Length()] == '/';
}

// A file's path below the renamed directory, under the target.
void MovedPath(const StrPtr& old, const StrPtr& source, const StrPtr& target, StrBuf* moved) {
    moved->Assign(target);
    moved->Append(StrPtr(old.Text() + source.Length(), old.Length() - source.Length()));
}

} // namespace

bool FtpService::ListRenamedTree(const StrPtr& source, const StrPtr& target, FtpFileList* tree,
                                 FtpReply* reply, Error* e) {
    StrBuf below(source);
    below.Append("/...");
    GetClient()->Fstat(below, tree, 0, e);
    if (e->Test())
        return false;
    for (int i = 0; i < tree->Count(); i++) {
        const StrBuf& old = tree->Get(i)->localPath;
        if (!InTree(old, source))
            continue;
        // A name that the depot would read as a wildcard or a revision, or
        // that a file may not take, stops the rename here, named.
        StrBuf moved;
        MovedPath(old, source, target, &moved);
        Error refused;
        if (!FileMgr::CheckPlainPath(old, false, &refused) ||
            !FileMgr::CheckPlainPath(moved, false, &refused) ||
            !FileMgr::CheckUploadName(moved, &refused)) {
            reply->Set(MsgFtpReply::ReasonFollows553).ParamBuf(*words[0]).AppendError(&refused);
            return false;
        }
    }
    return true;
}

int FtpService::RenameDirectory(const StrPtr& source, const StrPtr& target, const FtpFileList& tree,
                                Error* e) {
    FileMgr* files = GetFileMgr();
    const StrPtr* rootVar = GetVar("clientRoot");
    int handled = 0;
    for (int i = 0; i < tree.Count(); i++) {
        const StrBuf& old = tree.Get(i)->localPath;
        if (!InTree(old, source))
            continue;
        StrBuf moved;
        MovedPath(old, source, target, &moved);
        Error failed;
        const bool integrated = RenameFile(old, moved, &failed);
        const bool whole = !failed.Test() || RenameWholeAfterAll(old, moved, integrated, failed);
        files->EndRename(old, moved);
        if (!whole) {
            // The files before it stay renamed; nothing of this one waits.
            e->CopyFrom(failed);
            break;
        }
        handled++;
        std::unique_ptr<FileSys> f = FileSys::NewForType(FileType::Binary);
        if (rootVar)
            f->removeStop.Assign(*rootVar);
        Error ignored;
        f->RemoveEmptyParents(old, &ignored);
    }
    if (!e->Test() && files->IsCreatedDir(source)) {
        files->RemoveCreatedDir(source);
        files->AddCreatedDir(target);
    }
    return handled;
}

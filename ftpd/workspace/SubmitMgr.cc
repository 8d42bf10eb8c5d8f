// The submit policies' steps: submitting everything pending, one file or a
// list, reverting unchanged files and releasing submitted ones.
#include "ftpd/workspace/SubmitMgr.h"

#include "ftpd/depot/VQClient.h"
#include "ftpd/wire/FtpFileEntry.h"
#include "ftpd/workspace/ChangeMgr.h"
#include "ftpd/workspace/FileMgr.h"
#include "ftpd/workspace/FtpManagers.h"
#include "ftpd/workspace/LockFileName.h"
#include "ftpd/workspace/MsgFileMgr.h"
#include "ftpd/workspace/WorkspaceGate.h"
#include "support/error/Error.h"
#include "support/files/FileSys.h"
#include "support/service/Logger.h"
#include "support/sys/TimeValue.h"
#include "support/text/StrDict.h"

namespace {

StrPtr Variable(StrDict* session, const char* name) {
    if (!session)
        return StrPtr();
    const StrPtr* v = session->GetVar(name);
    return v ? *v : StrPtr();
}

} // namespace

SubmitMgr::SubmitMgr(StrDict* s, FtpManagers* m) : session(s), managers(m) {}

SubmitMgr::~SubmitMgr() = default;

void SubmitMgr::Run(SubmitStep step, const StrPtr* path, bool added, Error* e) {
    switch (step) {
    case SubmitStep::Nothing:
        return;
    case SubmitStep::SubmitPending:
        SubmitPending(e);
        return;
    case SubmitStep::SubmitFile:
        SubmitFile(*path, e);
        return;
    case SubmitStep::SubmitNewFile:
        if (added && !IsLockFileName(*path))
            SubmitFile(*path, e);
        return;
    case SubmitStep::SubmitUnlessLockFile:
        if (!IsLockFileName(*path))
            SubmitFile(*path, e);
        return;
    }
}

void SubmitMgr::OnSessionEnd(Error* e) {
    Run(Policy().onSessionEnd, nullptr, false, e);
    // What waits for a later submit (or for one that failed) and the
    // session placed keeps no stale record to be undone at the next login.
    if (managers->fileMgr && !pending.empty()) {
        FtpNameList waiting;
        GetPending(&waiting);
        managers->fileMgr->DropStaleRecords(waiting);
    }
}

void SubmitMgr::OnRename(Error* e) {
    Run(Policy().onRename, nullptr, false, e);
}

void SubmitMgr::OnUnlock(Error* e) {
    Run(Policy().onUnlock, nullptr, false, e);
}

void SubmitMgr::OnStore(const StrPtr& path, FileMgr::WriteOpen opened, Error* e) {
    NotePending(path);
    Run(Policy().onStore, &path, opened == FileMgr::WriteOpen::ForAdd, e);
}

void SubmitMgr::OnDelete(const StrPtr& path, Error* e) {
    NotePending(path);
    Run(Policy().onDelete, &path, false, e);
}

void SubmitMgr::NotePending(const StrPtr& path) {
    // A session can store thousands of files before its submit: the index
    // keeps each store from reading the whole list.
    if (pendingIndex.emplace(path.Text(), path.Length()).second)
        pending.emplace_back(path);
}

void SubmitMgr::ForgetPending(const StrPtr* path) {
    // Submitted (or its open gone): nothing of it is held for its submit.
    if (managers->fileMgr)
        managers->fileMgr->Submitted(path);
    if (!path) {
        pending.clear();
        pendingIndex.clear();
        return;
    }
    if (!pendingIndex.erase(std::string(path->Text(), path->Length())))
        return;
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (*it == *path) {
            pending.erase(it);
            return;
        }
    }
}

void SubmitMgr::GetPending(FtpNameList* out) const {
    for (const StrBuf& p : pending)
        out->Add(p);
}

void SubmitMgr::SubmitAll(Error* e) {
    // Nothing was opened when the session began and nothing since: there is
    // nothing to revert or submit.
    if (managers->client && managers->client->KnowsNothingOpened())
        return;
    WorkspaceGate* gate = managers->Gate();
    WorkspaceHold hold(gate);
    if (managers->fileMgr && !pending.empty()) {
        FtpNameList waiting;
        GetPending(&waiting);
        managers->fileMgr->RestoreUnderWaiting(waiting);
    }
    // While another session of the workspace receives a file, "revert -a"
    // could take that file from under it, and the whole default changelist
    // would take it half written: then the files are named one by one (as
    // when the locks cannot say).
    Error asked;
    bool othersUploading = managers->fileMgr->AnyUploadByOther(&asked);
    if (asked.Test()) {
        ProcessLogger().Report(&asked);
        othersUploading = true;
    }
    if (!othersUploading) {
        RevertUnchanged(e);
        if (e->Test())
            return;
    }
    FtpNameList opened;
    FtpNameList deleting;
    FtpNameList merging;
    managers->changes->Opened(&opened, e, &deleting, &merging);
    if (e->Test())
        return;
    if (merging.Count()) {
        SettleMerges(merging, e);
        if (e->Test())
            return;
        opened.Clear();
        deleting.Clear();
        managers->changes->Opened(&opened, e, &deleting);
        if (e->Test())
            return;
    }
    // An open whose upload never completed (the server was killed or
    // stopped while receiving it) is reverted, never submitted; so is an
    // open for add or edit whose file is not there, which would fail the
    // whole submit. A file opened since by a live session (the upload's
    // open gone) is that session's to submit: only its record goes. A file
    // whose upload's data is not in place is never submitted, whoever
    // seems to hold it (a dead upload's byte shared with a file that waits
    // for its submit looks live): the files are then named one by one. A
    // file this session placed and waits on is submitted whatever a record
    // says (UploadRecordOf): what the session knows outranks the file.
    int unfinished = 0;
    FtpNameList undoneNames;
    bool unplacedLeft = false;
    for (int i = 0; i < opened.Count(); i++) {
        const StrBuf& name = *opened.Get(i);
        if (ReceivedByOther(name))
            continue;
        FileMgr::UploadRecord record = managers->fileMgr->UploadRecordOf(name);
        if (record == FileMgr::UploadRecord::Unfinished) {
            // A half of a cut rename: the files are named, so that the
            // other half, which a live session holding it on a lock file
            // that lost its name may open meanwhile, is not taken with the
            // default changelist (it meets this when it goes on).
            if (managers->fileMgr->HasRenameRecord(name))
                unplacedLeft = true;
            // (One that found the file opened puts that back: it is then
            // submitted as it was, a delete it found as one.)
            UploadJournal::Found restored = UploadJournal::Found::None;
            const bool undone = managers->fileMgr->RevertUnfinishedUpload(name, &restored, e);
            if (e->Test())
                return;
            if (undone) {
                unfinished++;
                undoneNames.Add(name);
                continue;
            }
            if (restored == UploadJournal::Found::Delete)
                deleting.Add(name);
            // Its record went (the open was not the upload's), or someone
            // holds it now.
            record = managers->fileMgr->UploadRecordOf(name);
        }
        if (record != FileMgr::UploadRecord::None) {
            unplacedLeft = true;
            continue;
        }
        if (deleting.Contains(name) || HasLocalFile(name))
            continue;
        managers->fileMgr->Revert(name, e);
        if (e->Test())
            return;
        Error note;
        Error why;
        why.Set(MsgFileMgr::FileNotFound) << name;
        StrBuf text;
        why.Format(text);
        note.Set(MsgFileMgr::SubmitRefusedFile)
            << Variable(session, "userName") << Variable(session, "clientName") << name << text;
        ProcessLogger().Report(&note);
        unfinished++;
    }
    if (unfinished == opened.Count()) {
        ForgetPending(nullptr);
        return;
    }
    FtpNameList files;
    if (othersUploading || unplacedLeft) {
        FtpNameList names;
        FtpNameList depotPaths;
        for (int i = 0; i < opened.Count(); i++) {
            const StrBuf& name = *opened.Get(i);
            if (undoneNames.Contains(name) || SkippedBySubmit(name))
                continue;
            StrBuf depotPath;
            managers->fileMgr->GetDepotPath(name, &depotPath, e);
            if (e->Test())
                return;
            names.Add(name);
            depotPaths.Add(depotPath);
        }
        // The policy's own step, for the files that nobody receives: an
        // unchanged one is reverted, not submitted (as one that a dead
        // upload left opened without a record, its bytes the old ones).
        FtpNameList reverted;
        if (othersUploading && names.Count()) {
            RevertUnchangedOf(&names, &reverted, e);
            if (e->Test())
                return;
        }
        for (int i = 0; i < depotPaths.Count(); i++)
            if (!reverted.Contains(*depotPaths.Get(i)))
                files.Add(*depotPaths.Get(i));
        if (!files.Count())
            return;
    }
    SubmitFiles(&files, e);
    if (!e->Test())
        ForgetPending(nullptr);
}

bool SubmitMgr::HasLocalFile(const StrPtr& path) {
    std::unique_ptr<FileSys> f = FileSys::NewForType(FileType::Binary);
    f->SetPath(path);
    return f->Stat() != 0;
}

void SubmitMgr::SubmitFile(const StrPtr& path, Error* e) {
    WorkspaceHold hold(managers->Gate());
    StrBuf depotPath;
    managers->fileMgr->GetDepotPath(path, &depotPath, e);
    if (e->Test())
        return;
    FtpNameList one;
    one.Add(depotPath);
    StrBuf description;
    MakeDescription(&description);
    int committed = 0;
    managers->changes->Submit(description, &one, e, &committed);
    if (committed < 1)
        ReportLeftOut(&path);
    if (!e->Test())
        ForgetPending(&path);
}

void SubmitMgr::SubmitFiles(FtpNameList* files, Error* e) {
    WorkspaceHold hold(managers->Gate());
    StrBuf description;
    MakeDescription(&description);
    int committed = 0;
    managers->changes->Submit(description, files, e, &committed);
    if (committed < files->Count())
        ReportLeftOut(nullptr);
    if (e->Test())
        return;
    ReleaseFiles(files, e);
}

bool SubmitMgr::ReceivedByOther(const StrPtr& name) const {
    // One that cannot be known is left alone, said.
    Error asked;
    bool other = managers->fileMgr->UploadByOther(name, &asked);
    if (asked.Test())
        ProcessLogger().Report(&asked);
    return other || asked.Test();
}

bool SubmitMgr::SkippedBySubmit(const StrPtr& name) const {
    return ReceivedByOther(name) ||
           managers->fileMgr->UploadRecordOf(name) != FileMgr::UploadRecord::None;
}

void SubmitMgr::ReportLeftOut(const StrPtr* only) {
    FtpNameList left;
    if (only) {
        left.Add(*only);
    } else {
        // Which files those were, the depot says: the ones still opened.
        Error asked;
        FtpNameList opened;
        managers->changes->Opened(&opened, &asked);
        if (asked.Test())
            return;
        for (int i = 0; i < opened.Count(); i++)
            if (!SkippedBySubmit(*opened.Get(i)))
                left.Add(*opened.Get(i));
    }
    for (int i = 0; i < left.Count(); i++) {
        Error note;
        note.Set(MsgFileMgr::LeftOutOfSubmit)
            << Variable(session, "userName") << Variable(session, "clientName") << *left.Get(i);
        ProcessLogger().Report(&note);
    }
}

void SubmitMgr::SettleMerges(const FtpNameList& merging, Error* e) {
    // Only a rename integrates in a workspace of the server's, and a rename
    // never leaves its integration opened but when it was cut.
    for (int i = 0; i < merging.Count(); i++) {
        managers->fileMgr->Resolve(*merging.Get(i), "-ay", e);
        if (e->Test())
            return;
    }
    FtpNameList reverted;
    RevertUnchangedOf(&merging, &reverted, e);
}

void SubmitMgr::RevertUnchanged(Error* e) {
    FtpNameList reverted;
    RevertUnchangedOf(nullptr, &reverted, e);
}

void SubmitMgr::RevertUnchangedOf(const FtpNameList* names, FtpNameList* reverted, Error* e) {
    WorkspaceHold hold(managers->Gate());
    if (names)
        managers->changes->RevertUnchanged(*names, reverted, e);
    else
        managers->changes->RevertUnchanged(reverted, e);
    if (e->Test() || !reverted->Count())
        return;
    // An existing file whose upload never completed still holds its
    // revision, so it is reverted here; the part received goes with it.
    managers->fileMgr->ForgetRevertedUploads(*reverted);
    ReleaseFiles(reverted, e);
}

void SubmitMgr::MakeDescription(StrBuf* out) {
    StrPtr text = Variable(session, "changeDesc");
    if (!text.Length())
        text = StrPtr(DefaultDescription);
    StrBuf now;
    TimeValue::NowText(&now);
    ExpandDescription(text, Variable(session, "clientName"), Variable(session, "hostName"),
                      Variable(session, "userName"), now, out);
}

int SubmitMgr::ReleaseFiles(FtpNameList* files, Error* e) {
    WorkspaceHold hold(managers->Gate());
    // One depot command for all of them, not one per file.
    managers->fileMgr->SyncNoneAll(*files, e);
    return files->Count();
}

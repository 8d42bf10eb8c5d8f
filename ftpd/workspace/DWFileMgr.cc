// The lock-file modes' file manager: listings that show a lock file after
// each locked file, lock files served from the lock owner's user record,
// and storing and deleting lock files as taking and releasing server locks.
#include "ftpd/workspace/DWFileMgr.h"

#include "ftpd/depot/VQClient.h"
#include "ftpd/workspace/ChangeMgr.h"
#include "ftpd/workspace/FtpManagers.h"
#include "ftpd/workspace/FtpUserCache.h"
#include "ftpd/workspace/MsgFileMgr.h"
#include "ftpd/workspace/SubmitMgr.h"
#include "ftpd/workspace/WorkspaceGate.h"
#include "support/error/Error.h"
#include "support/files/FileSys.h"

DWFileMgr::DWFileMgr(VQClient* c, FtpManagers* m, int mx, FtpUserCache* u, ChangeMgr* ch,
                     SubmitMgr* s)
    : FileMgr(c, m), mxScheme(mx), users(u), changes(ch), submit(s) {}

void DWFileMgr::RemoveLocalFile(const StrPtr& path, Error*) {
    RemoveLocal(path);
}

const FtpUserInfo* DWFileMgr::LockOwnerRecord(const StrPtr& base, Error* e) {
    StrBuf owner;
    int locked = FileMgr::GetLockOwner(base, &owner, e);
    if (e->Test() || !locked || !owner.Length())
        return nullptr;
    return users->Get(owner, e);
}

void DWFileMgr::CheckOwner(const StrPtr& base, Error* e) {
    // Nobody holding the lock leaves owner empty, which is not the user.
    StrBuf owner;
    (void)FileMgr::GetLockOwner(base, &owner, e);
    if (e->Test())
        return;
    if (StrPtr::Compare(owner, client->GetUserName()) != 0)
        e->Set(MsgFileMgr::LockedByOther) << base;
}

void DWFileMgr::WriteLockFile(const StrPtr& lockPath, Error* e) {
    if (!CheckPlain(lockPath, false, e))
        return;
    const FtpUserInfo* owner = LockOwnerRecord(BaseFile(lockPath), e);
    if (e->Test())
        return;
    if (!owner) {
        e->Set(MsgFileMgr::FileNotFound) << lockPath;
        return;
    }
    StrBuf root;
    GetWorkspaceRoot(&root);
    if (!root.Length() ||
        !FileSys::IsUnderRoot(lockPath, root.Text(), static_cast<int>(root.Length()))) {
        e->Set(MsgFileMgr::OutsideWorkspace) << lockPath;
        return;
    }
    StrBuf text;
    LockFileText(*owner, mxScheme, &text);
    std::unique_ptr<FileSys> f = FileSys::NewForType(FileType::Text);
    f->SetPath(lockPath);
    // The check above judges a dangling link by its own name; the write
    // itself never leaves the root, whatever lies on its way.
    f->SetWriteRoot(root);
    f->perms = 1;
    f->MakeParentDirs(lockPath, e);
    if (e->Test())
        return;
    f->WriteWhole(text, e);
}

void DWFileMgr::Fstat(const StrPtr& query, FtpFileList* out, int includeDeleted, Error* e) {
    WorkspaceHold hold(Gate());
    // A pattern is refused below unless '*' is what makes it no plain path.
    bool wild = !IsPlainPath(query);
    bool lockQuery = IsLockFile(query) != 0;
    StrBuf ask(lockQuery ? BaseFile(query) : StrBuf(query));

    FtpFileList found;
    FileMgr::Fstat(ask, &found, includeDeleted, e);
    if (e->Test())
        return;
    for (int i = 0; i < found.Count(); i++) {
        const FtpFileEntry* entry = found.Get(i);
        // Lock files kept in the depot are never shown.
        if (IsLockFile(entry->localPath))
            continue;
        if (entry->locked && (wild || lockQuery)) {
            const FtpUserInfo* owner = LockOwnerRecord(entry->localPath, e);
            if (e->Test())
                return;
            if (owner) {
                StrBuf text;
                LockFileText(*owner, mxScheme, &text);
                auto lock = std::make_unique<FtpFileEntry>(entry->localPath, entry->time,
                                                           entry->size, entry->kind);
                lock->Copy(*entry);
                lock->localPath.Append(".LCK");
                lock->size = text.Length();
                lock->action.Clear();
                out->Add(std::move(lock));
            }
        }
        if (!lockQuery) {
            auto copy = std::make_unique<FtpFileEntry>(entry->localPath, entry->time, entry->size,
                                                       entry->kind);
            copy->Copy(*entry);
            out->Add(std::move(copy));
        }
    }
}

int DWFileMgr::SyncHead(StrBuf* path, int follow, Error* e) {
    if (!IsLockFile(*path))
        return FileMgr::SyncHead(path, follow, e);
    WorkspaceHold hold(Gate());
    WriteLockFile(*path, e);
    return e->Test() ? 0 : 1;
}

int DWFileMgr::SyncNone(StrBuf* path, int follow, Error* e) {
    if (!IsLockFile(*path))
        return FileMgr::SyncNone(path, follow, e);
    RemoveLocalFile(*path, e);
    return e->Test() ? 0 : 1;
}

void DWFileMgr::SyncNoneAll(const FtpNameList& names, Error* e) {
    FtpNameList depotNames;
    for (int i = 0; i < names.Count(); i++) {
        const StrBuf& name = *names.Get(i);
        if (IsLockFile(name))
            RemoveLocalFile(name, e);
        else
            depotNames.Add(name);
    }
    FileMgr::SyncNoneAll(depotNames, e);
}

void DWFileMgr::Revert(const StrPtr& path, Error* e) {
    if (IsLockFile(path))
        return;
    FileMgr::Revert(path, e);
    StrBuf lock(path);
    lock.Append(".LCK");
    RemoveLocal(lock);
}

DWFileMgr::LockResult DWFileMgr::Lock(const StrPtr& path, Error* e) {
    if (!IsLockFile(path))
        return FileMgr::Lock(path, e);
    return LockResult::Locked;
}

void DWFileMgr::OpenForAdd(const StrPtr& path, Error* e) {
    if (!IsLockFile(path))
        return FileMgr::OpenForAdd(path, e);
    WorkspaceHold hold(Gate());
    StrBuf base = BaseFile(path);
    WriteOpen opened = OpenForWrite(base, e);
    if (e->Test())
        return;
    // The base file opened but its lock went to somebody else: the lock
    // file is not ours to store.
    if (opened == WriteOpen::LockedByOther) {
        e->Set(MsgFileMgr::LockedByOther) << base;
        return;
    }
    RemoveLocalFile(path, e);
}

DWFileMgr::WriteOpen DWFileMgr::ReopenForAdd(const StrPtr& path, Error* e) {
    if (IsLockFile(path))
        return OpenForWrite(path, e);
    return FileMgr::ReopenForAdd(path, e);
}

void DWFileMgr::OpenForEdit(const StrPtr& path, Error* e) {
    if (!IsLockFile(path))
        return FileMgr::OpenForEdit(path, e);
    WorkspaceHold hold(Gate());
    CheckOwner(BaseFile(path), e);
    // The lock file written to check it is not left behind for a refusal.
    if (e->Test())
        RemoveLocal(path);
}

void DWFileMgr::OpenForDelete(const StrPtr& path, Error* e) {
    if (!IsLockFile(path))
        return FileMgr::OpenForDelete(path, e);
    WorkspaceHold hold(Gate());
    StrBuf base = BaseFile(path);
    ReleaseLock(base, e);
    // The lock file written to serve this deletion goes, whatever happened.
    RemoveLocalFile(path, e);
}

void DWFileMgr::ReleaseLock(const StrPtr& base, Error* e) {
    // Another user's lock file: nothing is submitted or unlocked.
    CheckOwner(base, e);
    if (e->Test())
        return;

    FtpNameList opened;
    changes->Opened(&opened, e);
    if (e->Test())
        return;
    FtpFileList before;
    for (int i = 0; i < opened.Count(); i++) {
        Fstat(*opened.Get(i), &before, 1, e);
        if (e->Test())
            return;
    }
    submit->OnUnlock(e);
    if (e->Test())
        return;
    // The submit released every lock; the files still being edited, other
    // than the unlocked one, are locked again. One whose lock another user
    // took meanwhile is left unopened: its edit is submitted already.
    for (int i = 0; i < before.Count(); i++) {
        const FtpFileEntry* entry = before.Get(i);
        if (entry->localPath == base || entry->action != StrPtr("edit"))
            continue;
        if (OpenForWrite(entry->localPath, e) == WriteOpen::Failed)
            return;
    }
}

void DWFileMgr::FinishUpload(const StrPtr& path) {
    FileMgr::FinishUpload(path);
    if (IsLockFile(path))
        RemoveLocal(path);
}

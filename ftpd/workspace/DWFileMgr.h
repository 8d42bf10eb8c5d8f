// DWFileMgr: the file manager of the lock-file modes. A web editor marks a
// file X that a user works on by uploading "X.LCK" beside it with the user's
// identity, reads it to see who holds X and deletes it when done. Here a
// lock file stands for the server lock of its base file: it is listed after
// each locked file, its text is made from the lock owner's user record,
// storing it opens and locks the base file, and deleting it submits the
// pending work and releases the lock. Lock files kept in the depot are
// never shown.
#pragma once

#include "ftpd/workspace/FileMgr.h"
#include "ftpd/workspace/LockFileName.h"

class ChangeMgr;
class FtpUserCache;
class FtpUserInfo;
class SubmitMgr;

class DWFileMgr : public FileMgr {
public:
    // mxScheme: 1 for the newer scheme ("dwlocking"), 0 for the older one
    // ("dw4locking"). The user cache names lock owners; the changelist
    // manager lists what is opened and the submit policy submits it when a
    // lock file is deleted.
    DWFileMgr(VQClient* client, FtpManagers* managers, int mxScheme, FtpUserCache* users,
              ChangeMgr* changes, SubmitMgr* submit);

    // A path longer than 4 bytes ending in ".LCK" in any case.
    static int IsLockFile(const StrPtr& path) { return IsLockFileName(path) ? 1 : 0; }
    // The lock-file text of a lock owner (no line end).
    static void LockFileText(const FtpUserInfo& owner, int mxScheme, StrBuf* out);

    void RemoveLocalFile(const StrPtr& path, Error* e);
    void WriteLockFile(const StrPtr& lockPath, Error* e);

    void Fstat(const StrPtr& path, FtpFileList* out, int includeDeleted, Error* e) override;
    [[nodiscard]] int SyncHead(StrBuf* path, int follow, Error* e) override;
    [[nodiscard]] int SyncNone(StrBuf* path, int follow, Error* e) override;
    // Lock files are removed locally; the other names go to the depot.
    void SyncNoneAll(const FtpNameList& names, Error* e) override;
    void Revert(const StrPtr& path, Error* e) override;
    [[nodiscard]] LockResult Lock(const StrPtr& path, Error* e) override;
    void OpenForAdd(const StrPtr& path, Error* e) override;
    // A lock file is never new to the server once its base file is opened:
    // it is opened as OpenForWrite does.
    [[nodiscard]] WriteOpen ReopenForAdd(const StrPtr& path, Error* e) override;
    void OpenForEdit(const StrPtr& path, Error* e) override;
    void OpenForDelete(const StrPtr& path, Error* e) override;
    // The uploaded bytes of a lock file are never kept: its local file goes
    // when the transfer ends.
    void FinishUpload(const StrPtr& path) override;

    int IsMxScheme() const { return mxScheme; }

private:
    // Base file of a lock-file path.
    static StrBuf BaseFile(const StrPtr& lockPath);
    // The lock owner of a base file and his user record; null (with e
    // failed, or clean when nobody holds a lock).
    const FtpUserInfo* LockOwnerRecord(const StrPtr& base, Error* e);
    // Fails with "is locked by another user" when somebody other than the
    // connection's user holds the base file's lock.
    void CheckOwner(const StrPtr& base, Error* e);
    // Submits the pending work and locks again the other files being edited.
    void ReleaseLock(const StrPtr& base, Error* e);

    int mxScheme;
    FtpUserCache* users;
    ChangeMgr* changes;
    SubmitMgr* submit;
};

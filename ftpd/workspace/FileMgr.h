// FileMgr: the FTP session's file operations as depot commands on its
// workspace. The verbs hand it local paths under the workspace root (made by
// FtpPath); it lists, syncs files in before they are read, opens and locks
// them before they are written, syncs them away ("#none") when the session
// is done with them, and remembers the directories made in this session,
// which the server cannot hold while they are empty. DWFileMgr derives from
// it for the lock-file modes.
//
// Paths from the FTP side are never read by the server as wildcards or
// revision specifiers by accident: every operation but the listings refuses
// a path holding '*', "...", "%%" with a digit, '#' or '@' before any server
// command (IsPlainPath); the listings keep '*' as their wildcard.
#pragma once

#include "ftpd/wire/FtpFileEntry.h"
#include "support/text/StrBuf.h"

class Error;
class FtpManagers;
class VQClient;
class WorkspaceGate;

class FileMgr {
public:
    // Results of OpenForWrite.
    enum { OpenFailed = 0, OpenedForAdd = 1, OpenedForEdit = 2 };

    // Where following symbolic links ended: at a file (the path names it),
    // at nothing (no such file; the Error stays clean) or at a failure (the
    // Error says why).
    enum class LinkWalk { Resolved, NotFound, Failed };

    // managers may be null (no workspace gate, no shared upload table).
    FileMgr(VQClient* client, FtpManagers* managers);
    virtual ~FileMgr();
    FileMgr(const FileMgr&) = delete;
    FileMgr& operator=(const FileMgr&) = delete;

    // Directories first (from the depot and made in this session), then
    // files, without deleted ones.
    virtual void List(const StrPtr& path, FtpFileList* out, Error* e);
    virtual void Dirs(const StrPtr& path, FtpFileList* out, Error* e);
    virtual void Fstat(const StrPtr& path, FtpFileList* out, int includeDeleted, Error* e);
    // 1 on success. follow: first resolve symbolic links (path then names
    // the final target).
    virtual int SyncHead(StrBuf* path, int follow, Error* e);
    // Removes the workspace copy; with keep-files set, 1 at once.
    virtual int SyncNone(StrBuf* path, int follow, Error* e);
    virtual int Sync(StrBuf* path, const char* revision, int follow, Error* e);
    // Opens for add or edit and locks: OpenedForAdd, OpenedForEdit, or
    // OpenFailed (a file locked by another user gives OpenFailed with a
    // clean Error).
    virtual int OpenForWrite(const StrPtr& path, Error* e);
    // OpenForWrite of a file known to be new (its add just reverted): opens
    // it for add and locks it without asking the server about it first.
    virtual int ReopenForAdd(const StrPtr& path, Error* e);
    // 1 when deleted (opened for delete, or an add reverted), 0 when not;
    // acts only when exactly one record matches.
    virtual int Delete(StrBuf* path, Error* e);
    virtual void Revert(const StrPtr& path, Error* e);
    virtual int Lock(const StrPtr& path, Error* e);
    virtual void OpenForAdd(const StrPtr& path, Error* e);
    virtual void OpenForEdit(const StrPtr& path, Error* e);
    virtual void OpenForDelete(const StrPtr& path, Error* e);

    // Uploads (STOR): StartUpload is OpenForWrite for a file that no other
    // session of the workspace is receiving, and records the upload until
    // FinishUpload, which the verb calls when the transfer has ended, also
    // after a failure. A submit leaves out what other sessions receive.
    int StartUpload(const StrPtr& path, Error* e);
    virtual void FinishUpload(const StrPtr& path);
    // An upload is received into a file of this name beside its target and
    // moved onto the target only once complete; the file still being there
    // (a server killed or stopped mid-upload) marks the open as holding no
    // completed upload.
    static void UploadTempPath(const StrPtr& path, StrBuf* out);
    static bool HasUnfinishedUpload(const StrPtr& path);
    static void RemoveUploadTemp(const StrPtr& path);
    // Reverts such an open and removes the part received and the local copy.
    void RevertUnfinishedUpload(const StrPtr& path, Error* e);

    // 2 when the pair is already integrated, 1 done, 0 on error.
    int Integrate(const StrPtr& from, const StrPtr& to, int flags, Error* e);
    void Resolve(const StrPtr& path, const char* flag, Error* e);
    // Non-zero when the file is locked; owner then holds the holder.
    int GetLockOwner(const StrPtr& path, StrBuf* owner, Error* e);
    // "File %clientFile% was not found" unless exactly one record matches.
    void GetDepotPath(const StrPtr& path, StrBuf* depotPath, Error* e);
    // 1 when exactly one directory (or file) matches; path then takes the
    // form the server gives it.
    int IsDirectory(StrBuf* path, Error* e);
    int IsFile(StrBuf* path, int includeDeleted, Error* e);
    // Resolves a chain of symbolic links inside the workspace root.
    LinkWalk FollowSymlinks(StrBuf* path, Error* e);
    void ReadSymlink(FtpFileEntry* entry, Error* e);

    // Directories made with MKD in this session.
    int AddCreatedDir(const StrPtr& path) { return createdDirs.AddDirectory(path); }
    int IsCreatedDir(const StrPtr& path) const { return createdDirs.Contains(path); }
    int RemoveCreatedDir(const StrPtr& path) { return createdDirs.Remove(path); }
    void ClearCreatedDirs() { createdDirs.Clear(); }

    void SetKeepFiles(int on) { keepFiles = on; }
    int GetKeepFiles() const { return keepFiles; }

    // True when the path holds none of '*', "...", "%%" followed by a digit,
    // '#' and '@'; a listing pattern may hold '*'.
    static bool IsPlainPath(const StrPtr& path, bool listing = false);
    // Sets "File %clientFile%: names holding ..." and answers false for a
    // path that IsPlainPath refuses.
    static bool CheckPlainPath(const StrPtr& path, bool listing, Error* e);

    VQClient* GetClient() const { return client; }

protected:
    WorkspaceGate* Gate() const;
    const void* SessionToken() const;
    // The workspace directory that the connection works in (its root).
    void GetWorkspaceRoot(StrBuf* root);
    // Unlinks a local file and the directories above it left empty, never
    // the workspace root or anything above it; failures are ignored.
    void RemoveLocal(const StrPtr& path);

    VQClient* client;
    FtpManagers* managers;
    FtpFileList createdDirs;
    int keepFiles = 0;

private:
    int OpenForWriteOnce(const StrPtr& path, int revertsLeft, Error* e);
    // Locks a file just opened (code: how); an unlocked file is reverted.
    int LockOpened(const StrPtr& path, int code, Error* e);
    int DeleteOnce(StrBuf* path, int revertsLeft, Error* e);
};

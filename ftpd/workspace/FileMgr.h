// FileMgr: the FTP session's file operations as depot commands on its
// workspace. The verbs hand it local paths under the workspace root (made by
// FtpPath); it lists, syncs files in before they are read, opens and locks
// them before they are written, syncs them away ("#none") when the session
// is done with them, and remembers the directories made in this session,
// which the server cannot hold while they are empty. DWFileMgr derives from
// it for the lock-file modes.
//
// Paths from the FTP side are never read by the server as wildcards or
// revision specifiers by accident: every operation refuses a path that the
// command layer's rule (VQClient::CheckPathWord) refuses before any server
// command (IsPlainPath); the listings keep '*' as their wildcard.
#pragma once

#include <memory>

#include "ftpd/depot/VQClient.h"
#include "ftpd/wire/FtpFileEntry.h"
#include "ftpd/workspace/UploadJournal.h"
#include "support/text/StrBuf.h"

#include <cstdint>

class Error;
class FtpManagers;
class WorkspaceGate;

class FileMgr {
public:
    // What an open for write came to: opened for add or for edit, and
    // locked; refused because another user holds the file's lock (the Error
    // stays clean); or failed (the Error says why).
    enum class WriteOpen { ForAdd, ForEdit, LockedByOther, Failed };
    static bool IsOpened(WriteOpen w) { return w == WriteOpen::ForAdd || w == WriteOpen::ForEdit; }
    using LockResult = VQClient::LockResult;
    using IntegResult = VQClient::IntegResult;
    // The answer of a question about the depot that a failure cannot pass
    // for: yes, no, or failed (the Error says why).
    enum class Found { Yes, No, Failed };

    // Where following symbolic links ended: at a file (the path names it),
    // at nothing (no such file; the Error stays clean) or at a failure (the
    // Error says why).
    enum class LinkWalk { Resolved, NotFound, Failed };

    // managers may be null (no workspace gate, no uploads).
    FileMgr(VQClient* client, FtpManagers* managers);
    virtual ~FileMgr();
    FileMgr(const FileMgr&) = delete;
    FileMgr& operator=(const FileMgr&) = delete;

    // Directories first (from the depot and made in this session), then
    // files, without deleted ones nor uploads not yet in place.
    virtual void List(const StrPtr& path, FtpFileList* out, Error* e);
    virtual void Dirs(const StrPtr& path, FtpFileList* out, Error* e);
    virtual void Fstat(const StrPtr& path, FtpFileList* out, int includeDeleted, Error* e);
    // 1 on success. follow: first resolve symbolic links (path then names
    // the final target).
    [[nodiscard]] virtual int SyncHead(StrBuf* path, int follow, Error* e);
    // Removes the workspace copy; with keep-files set, 1 at once.
    [[nodiscard]] virtual int SyncNone(StrBuf* path, int follow, Error* e);
    [[nodiscard]] virtual int Sync(StrBuf* path, const char* revision, int follow, Error* e);
    // SyncNone of every name, in as few depot commands as the names allow
    // (one "sync" takes many files); a refused or failing name does not
    // stop the others, and the failures accumulate in e.
    virtual void SyncNoneAll(const FtpNameList& names, Error* e);
    // Opens for add or edit and locks; a file whose lock another user holds
    // is left as it was.
    [[nodiscard]] virtual WriteOpen OpenForWrite(const StrPtr& path, Error* e);
    // OpenForWrite of a file known to be new (its add just reverted): opens
    // it for add and locks it without asking the server about it first.
    [[nodiscard]] virtual WriteOpen ReopenForAdd(const StrPtr& path, Error* e);
    // 1 when deleted (opened for delete, or an add reverted), 0 when not;
    // acts only when exactly one record matches.
    [[nodiscard]] virtual int Delete(StrBuf* path, Error* e);
    virtual void Revert(const StrPtr& path, Error* e);
    [[nodiscard]] virtual LockResult Lock(const StrPtr& path, Error* e);
    virtual void OpenForAdd(const StrPtr& path, Error* e);
    virtual void OpenForEdit(const StrPtr& path, Error* e);
    virtual void OpenForDelete(const StrPtr& path, Error* e);

    // Uploads (STOR): StartUpload is OpenForWrite for a file that no other
    // session of the workspace (in this process or another) is receiving,
    // and holds the upload (UploadJournal's locks) until FinishUpload, which
    // the verb calls when the transfer of an upload opened has ended, also
    // after a failure (an upload refused at StartUpload holds nothing), and
    // then, once its data is in place, until the session ends, for its
    // submit. When FollowSymlinks has just asked the depot about the same
    // path and nothing has run on the workspace since but directory
    // listings, its answer is the open's: the depot is not asked twice. The
    // open enters the workspace's uploads file before StartUpload returns,
    // with spare, the name its data may have on its way; an open that
    // cannot be recorded is undone and the upload refused (Failed, e says
    // why), so that no upload runs unrecorded. The record is marked once
    // the data is in place (UploadPlaced: nothing to undo after a kill from
    // then on) and cleared at FinishUpload, or once the open has been
    // undone (RemoveUploadTemp).
    //
    // An upload's undo puts back what the file was just before it began:
    // an open it found (an earlier upload's add or edit, a waiting delete)
    // stays or is made again, and the bytes its data replaced come back.
    // What it found goes into found (and into its record): for an add or
    // edit, the spare name (found->before) under which the upload keeps
    // the bytes its data is to replace (FileSys::LinkAs, before it places
    // its data) until it is decided.
    struct UploadFound {
        UploadJournal::Found open = UploadJournal::Found::None;
        StrBuf before;
        // A delete found: the head revision it was of.
        int deletedRev = 0;
        // An add or edit found with no local file (UploadJournal::Entry).
        bool bare = false;
    };
    [[nodiscard]] WriteOpen StartUpload(const StrPtr& path, const StrPtr& spare, UploadFound* found,
                                        Error* e);
    // The same, what it found not wanted.
    [[nodiscard]] WriteOpen StartUpload(const StrPtr& path, const StrPtr& spare, Error* e);
    virtual void FinishUpload(const StrPtr& path);
    // Undoes the session's own upload of path, which found an open
    // (found.open not None) and opened it as opened: the bytes kept under
    // found.before go back to path, or the delete found is made again (its
    // own edit reverted), and its record goes. False with e set when the
    // depot refused that (the record then stays for a later undo).
    [[nodiscard]] bool RestoreFound(const StrPtr& path, WriteOpen opened, const StrPtr& spare,
                                    const UploadFound& found, Error* e);
    // A fresh name beside path for FileSys::OpenUnnamed, which no FTP path
    // can name (it holds '@') and no depot file has (it is random).
    static void MakeSpareName(const StrPtr& path, StrBuf* out);
    // Records an upload again whose open could not be undone (the depot is
    // away) after its record had left, so that the session's end or the
    // next login undoes it and no submit takes it meanwhile; a failure is
    // logged.
    void RecordUnfinished(const StrPtr& path, WriteOpen opened, const StrPtr& spare,
                          const UploadFound& found);
    void UploadPlaced(const StrPtr& path);
    // Before the data of an upload over an add or edit takes the name:
    // nothing was there after all (found->bare set, and recorded), so that
    // a kill from then on leaves its bytes to go.
    void UploadFoundBare(const StrPtr& path, WriteOpen opened, const StrPtr& spare,
                         UploadFound* found);
    // Before a step of a placed upload that takes away the open it found
    // (an add reverted to be made again): its record is unplaced again, so
    // that a kill within the step leaves the open to be put back.
    void UploadUnplaced(const StrPtr& path);
    // Before a submit, of the files the session waits on (local paths,
    // stored or deleted): a dead upload that took away the open it found
    // (killed within a step) has that put back, so that the submit takes
    // it; a live one is left to its session.
    void RestoreUnderWaiting(const FtpNameList& paths);
    // UploadPlaced was called for path's upload since its start.
    [[nodiscard]] bool WasPlaced(const StrPtr& path);
    // Whether path's upload may place its data: the lock file it holds the
    // upload's locks on still stands at its name. False with e set (and
    // logged) when not, or when that cannot be told.
    [[nodiscard]] bool UploadStillHeld(const StrPtr& path, Error* e);
    // The upload's locks lie on a lock file that lost its name (asked of
    // the one at the name): others may have taken the file since.
    [[nodiscard]] bool UploadHeldOnLost(const StrPtr& path);
    // Undoes such an upload: its spare goes, and its open (opened; Failed:
    // the upload's own open is gone already) is reverted only once the
    // file is claimed on the lock file at the name and the depot still has
    // the open it made, which takes with it what the upload placed; an
    // open that cannot be reverted now is recorded for a later undo. Of an
    // upload whose open is gone, what it placed goes only while the depot
    // knows nothing of the file. True when it reverted the open.
    [[nodiscard]] bool UndoUploadHeldOnLost(const StrPtr& path, WriteOpen opened,
                                            const StrPtr& spare, const UploadFound& found);
    // The session's uploads of path (null: of every file) no longer wait
    // for their submit.
    void Submitted(const StrPtr* path);
    // What the uploads file holds of path's upload: nothing (or an upload
    // whose data is in place); one whose data is not in place that no
    // session holds (or that this session kept to undo), which then never
    // completed (a server killed, stopped or cut from the depot while
    // receiving it); or one whose data is not in place that a session
    // seems to hold (receiving it, or waiting to submit a file whose byte
    // it shares), or that cannot be read.
    enum class UploadRecord { None, Unfinished, Unplaced };
    // The session's own knowledge outranks any record: of a file it
    // placed and waits to submit (it holds its pending byte), nothing is
    // to undo, and a record of it is none.
    [[nodiscard]] UploadRecord UploadRecordOf(const StrPtr& path);
    // The session placed path and waits to submit it: a record of it (a
    // copy of the uploads file put back, an earlier version's, a dead
    // upload that found the open in place) is stale, and goes, unless
    // another session holds the file now.
    [[nodiscard]] bool PlacedAndWaiting(const StrPtr& path);
    // At the session's end, of the files that still wait for a submit
    // (local paths): no record of one the session placed outlives it (an
    // earlier version's taken in first), so that no later login undoes it.
    void DropStaleRecords(const FtpNameList& paths);
    // UploadRecordOf(path) is Unfinished.
    [[nodiscard]] bool HasUnfinishedUpload(const StrPtr& path);
    // Whether another session of the workspace, in this process or
    // another, is receiving path; AnyUploadByOther: any file at all;
    // UploadByOtherBelow: a file below the directory dir. False with e set
    // when that cannot be known.
    [[nodiscard]] bool UploadByOther(const StrPtr& path, Error* e);
    [[nodiscard]] bool AnyUploadByOther(Error* e);
    [[nodiscard]] bool UploadByOtherBelow(const StrPtr& dir, Error* e);
    // Takes path's upload out of the uploads file (its open is gone), with
    // the file at its spare name.
    void RemoveUploadTemp(const StrPtr& path);
    // After "revert -a", which names the depot files it reverted: takes
    // the dead uploads of those files out of the uploads file.
    void ForgetRevertedUploads(const FtpNameList& depotFiles);
    // Whether path lies below dir (compared under the case mode).
    [[nodiscard]] static bool IsBelow(const StrPtr& path, const StrPtr& dir);
    // Reverts such an open, removes what the upload left locally and logs
    // the undo (user, workspace, file); an open the upload did not make (a
    // live session opened the file since its open went) is left alone and
    // only the record goes. True when it undid the open; false also when
    // the upload is live after all. An upload that found the file opened
    // (its record says so) is undone by putting that back (its kept bytes,
    // the delete it found): false, restored set to what it found
    // (unchanged when it restored nothing).
    [[nodiscard]] bool RevertUnfinishedUpload(const StrPtr& path, UploadJournal::Found* restored,
                                              Error* e);
    [[nodiscard]] bool RevertUnfinishedUpload(const StrPtr& path, Error* e);
    // At login: takes in the records of the journal's earlier form, and
    // undoes every upload of the uploads file that no session holds; one
    // that cannot be undone is logged and does not stop the others (one
    // whose target lies outside the workspace is dropped).
    void UndoUnfinishedUploads(Error* e);
    // Before a rename of path (dir: a directory, and everything below it):
    // undoes the dead uploads of what it moves; e says why one could not be.
    void UndoDeadUploads(const StrPtr& path, bool dir, Error* e);
    // A rename of source to target by integration records itself before
    // its first depot step: both are held as an upload holds its target,
    // each with a record (the target's branch, the source's delete), so
    // that a kill at any step leaves the undo of the next login (or of a
    // rename of them) to revert what it opened, and no half of it (a copy,
    // a delete) is ever submitted. False with e set when either is busy or
    // cannot be recorded (nothing is held then).
    // A target found opened for delete is recorded so (its head revision
    // with it) before the rename reverts that delete: a kill before the
    // rename is whole leaves the next login or submit to make the delete
    // again, of that revision only.
    [[nodiscard]] bool StartRename(const StrPtr& source, const StrPtr& target,
                                   const UploadFound& targetFound, Error* e);
    // A move of a file only added (its local file moved, added again under
    // target) records both names before the add is reverted, each as an
    // upload that found an add: a kill at any step leaves the next login
    // (or submit) to add again whichever of the two names has the bytes.
    // False with e set when either is busy or cannot be recorded.
    [[nodiscard]] bool StartMove(const StrPtr& source, const StrPtr& target, Error* e);
    // The recorded move is done (whole: its add made under target), or it
    // failed: then whichever name has the bytes is added again as the
    // records say. Its records and holds go.
    void EndMove(const StrPtr& source, const StrPtr& target, bool whole);
    // The recorded rename is whole in the workspace (its delete done): its
    // records and holds go, and any submit takes it whole. False with e set
    // when it is not whole after all (its holds lay on a lock file that
    // lost its name, and another session took its records for dead and
    // reverted half of it) or its records could not go: EndRename then
    // reverts what is left of it.
    [[nodiscard]] bool RenameDone(const StrPtr& source, const StrPtr& target, Error* e);
    // Ends a rename that StartRename recorded and RenameDone did not end:
    // what it left opened (the target's branch, the source's delete) is
    // reverted and its records go; one the depot refuses to revert stays
    // recorded, held while the session lives, for the next undo (logged).
    // Nothing for a rename not recorded.
    void EndRename(const StrPtr& source, const StrPtr& target);
    // A record of a rename of path's (its target's or its source's) is in
    // the journal: a submit that meets one dead reverts what it opened
    // (UploadRecordOf: Unfinished), never taking half of it. The record
    // into found, when given.
    [[nodiscard]] bool HasRenameRecord(const StrPtr& path, UploadJournal::Entry* found = nullptr);
    // A dead record of a cut rename of path goes, what it opened left (a
    // DELE of the file takes it over).
    void DropDeadRenameRecord(const StrPtr& path);
    // At login, once the root is known: the workspace's command lock holds
    // across processes from now on (see WorkspaceGate), taken within the
    // bound of the hold it is called in. False when another process held
    // the workspace for the whole of that wait.
    [[nodiscard]] bool ShareWorkspace();
    // A new file's local copy after its open was reverted: removed, unless
    // it is a directory (an empty parent left goes with it).
    void RemoveNewFileCopy(const StrPtr& path);
    // Logs that an upload did not complete (cut: by the server's stop).
    void LogUploadUndone(const StrPtr& path, bool cut);

    [[nodiscard]] IntegResult Integrate(const StrPtr& from, const StrPtr& to, int flags, Error* e);
    void Resolve(const StrPtr& path, const char* flag, Error* e);
    // Non-zero when the file is locked; owner then holds the holder.
    [[nodiscard]] int GetLockOwner(const StrPtr& path, StrBuf* owner, Error* e);
    // "File %clientFile% was not found" unless exactly one record matches.
    void GetDepotPath(const StrPtr& path, StrBuf* depotPath, Error* e);
    // Yes when exactly one directory (or file) matches; path then takes the
    // form the server gives it. A directory made in this session is one
    // without asking the depot.
    [[nodiscard]] Found IsDirectory(StrBuf* path, Error* e);
    [[nodiscard]] Found IsFile(StrBuf* path, int includeDeleted, Error* e);
    // Resolves a chain of symbolic links inside the workspace root; the
    // depot's answer about the final path is kept for an upload's open.
    [[nodiscard]] LinkWalk FollowSymlinks(StrBuf* path, Error* e);
    void ReadSymlink(FtpFileEntry* entry, Error* e);

    // Directories made with MKD in this session.
    int AddCreatedDir(const StrPtr& path) { return createdDirs.AddDirectory(path); }
    int IsCreatedDir(const StrPtr& path) const { return createdDirs.Contains(path); }
    int RemoveCreatedDir(const StrPtr& path) { return createdDirs.Remove(path); }
    void ClearCreatedDirs() { createdDirs.Clear(); }

    void SetKeepFiles(int on) { keepFiles = on; }
    int GetKeepFiles() const { return keepFiles; }

    // VQClient::CheckPathWord for a literal path, or with listing for a
    // listing pattern (which may hold '*'); a path through the name of the
    // server's state directories (UploadJournal::HasReservedName) is
    // refused too.
    [[nodiscard]] static bool IsPlainPath(const StrPtr& path, bool listing = false);
    // Sets the command layer's refusal and answers false for a path that
    // IsPlainPath refuses.
    [[nodiscard]] static bool CheckPlainPath(const StrPtr& path, bool listing, Error* e);

    // The longest name between slashes that the file systems the server
    // runs on hold (NAME_MAX).
    static constexpr uint32_t MaxNameBytes = 255;
    // False, with e failed saying why, for a name an upload may not take:
    // one ending in a blank, which the changelist form would trim, so that
    // the file would be opened and never submitted; one with a part longer
    // than MaxNameBytes, which the file could never be given.
    [[nodiscard]] static bool CheckUploadName(const StrPtr& path, Error* e);

    VQClient* GetClient() const { return client; }

protected:
    // CheckPlainPath for the operations of this session: the text accepted
    // last (as a literal, or as a pattern for a listing) passes again
    // without a second scan.
    [[nodiscard]] bool CheckPlain(const StrPtr& path, bool listing, Error* e);
    WorkspaceGate* Gate() const;
    // The workspace directory that the connection works in (its root).
    void GetWorkspaceRoot(StrBuf* root);
    // Unlinks a local file and the directories above it left empty, never
    // the workspace root or anything above it; failures are ignored.
    void RemoveLocal(const StrPtr& path);

    VQClient* client;
    FtpManagers* managers;
    // The journal of the workspace root it was made for (made at first
    // use), and that root as the workspace spells it.
    std::unique_ptr<UploadJournal> journal;
    StrBuf journalRoot;
    // The gate's lock holds across processes through the journal's lock
    // file (not yet: false).
    bool journalShared = false;
    // The last try of sharing it found the workspace held by another
    // process for the whole of the hold's wait.
    bool journalBusy = false;
    bool journalFailureLogged = false;
    // A rename's records are in the journal (StartRename until RenameDone
    // or EndRename).
    bool renameRecorded = false;
    // The same for a move of an added file (StartMove until EndMove).
    bool moveRecorded = false;
    FtpFileList createdDirs;
    int keepFiles = 0;

private:
    // Holds target and source and records each with its entry; false with
    // e set (nothing held) when either is busy or cannot be recorded.
    [[nodiscard]] bool RecordPair(const StrPtr& source, const StrPtr& target,
                                  UploadJournal::Entry (&entries)[2], Error* e);
    // The journal of the workspace root; null while there is no root (or
    // no root base).
    UploadJournal* Journal();
    // RevertUnfinishedUpload with the target held.
    [[nodiscard]] bool RevertClaimed(UploadJournal* j, const StrPtr& path,
                                     UploadJournal::Found* restored, Error* e);
    // What RestoreFound does but for keeping the record on a failure: the
    // target held.
    [[nodiscard]] bool PutBackFound(const StrPtr& path, const UploadFound& found, Error* e);
    // A dead upload's step took away the open it found and was cut before
    // its own open: the depot now holds the file as the record says (a new
    // file it knows nothing of; the revision the delete was of, not opened)
    // and that open is made again. False when it is not such a case.
    [[nodiscard]] bool PutBackTakenAway(const StrPtr& path, const UploadJournal::Entry& entry,
                                        const FtpFileList& list, Error* e);
    // Puts the bytes kept under before back at path, when they are there
    // (true when it did).
    [[nodiscard]] bool PutBackBefore(const StrPtr& path, const StrPtr& before, Error* e);
    // What the depot's record of path (list) says an upload of it finds.
    static void FoundOpenOf(const StrPtr& path, const FtpFileList& list, UploadFound* found);
    // Takes in the records of the journal's earlier forms (a failure is
    // logged).
    void TakeInEarlier(UploadJournal* j);
    // Clears a dead record of path, its target held meanwhile; false when
    // it is live.
    bool DropDeadRecord(const StrPtr& path);
    struct RememberedFstat {
        StrBuf path;
        FtpFileList list;
        // The connection's command count and the gate's handovers when the
        // answer came; -1: nothing held.
        int commandsAt = -1;
        uint64_t handoversAt = 0;
    };
    RememberedFstat remembered;
    struct PlainSeen {
        StrBuf text;
        bool literal = false;
        bool held = false;
    };
    PlainSeen plainSeen;

    // known: the depot's record of the path may be taken from the last
    // symbolic-link walk.
    [[nodiscard]] WriteOpen OpenForWriteOnce(const StrPtr& path, int revertsLeft, bool known,
                                             Error* e);
    // OpenForWriteOnce with what the depot holds of path (Fstat, deleted
    // records too) in list.
    [[nodiscard]] WriteOpen OpenListed(const StrPtr& path, const FtpFileList& list, int revertsLeft,
                                       Error* e);
    // The last walk's answer about a path, held until a command other than
    // a directory listing runs on the workspace (by this session or another).
    void RememberFstat(const StrPtr& path, FtpFileList* list);
    [[nodiscard]] bool TakeRememberedFstat(const StrPtr& path, FtpFileList* out);
    uint64_t GateHandovers() const;
    // Locks a file just opened (opened: how); an unlocked file is reverted,
    // unless its open was there before (own false).
    [[nodiscard]] WriteOpen LockOpened(const StrPtr& path, WriteOpen opened, bool own, Error* e);
    [[nodiscard]] int DeleteOnce(StrBuf* path, int revertsLeft, Error* e);
    // A plain path's one command on the connection, the workspace held.
    void ClientStep(void (VQClient::*step)(const StrPtr&, Error*), const StrPtr& path, Error* e);
};

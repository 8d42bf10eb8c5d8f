// Submit policies: when the files that an FTP user stores or deletes reach
// the depot. Files are opened in the session's workspace; the policy, chosen
// once per session from the option bits, decides at five session events
// what is submitted:
//   SubmitMgr         everything pending at the end of the session and at
//                     each rename (the default);
//   InstantSubmitMgr  each stored or deleted file at once ("submitatonce");
//   DWSubmitMgr       the lock-file modes: a new file and a deletion at
//                     once, everything pending when a lock file is deleted
//                     or a rename happens, nothing at the end.
// The three differ only in their row of the policy table below.
#pragma once

#include "ftpd/workspace/FileMgr.h"
#include "support/text/StrBuf.h"

#include <string>
#include <unordered_set>
#include <vector>

class Error;
class FtpManagers;
class FtpNameList;
class StrDict;

// What a policy does at one event.
enum class SubmitStep {
    Nothing,
    SubmitPending,        // every file opened in the workspace
    SubmitFile,           // the stored or deleted file alone
    SubmitNewFile,        // that file, when it was opened for add and is no lock file
    SubmitUnlessLockFile, // that file, unless it is a lock file
};

struct SubmitPolicy {
    const char* name;
    SubmitStep onSessionEnd;
    SubmitStep onRename;
    SubmitStep onUnlock;
    SubmitStep onStore;
    SubmitStep onDelete;

    static const SubmitPolicy Default;
    static const SubmitPolicy Instant;
    static const SubmitPolicy LockFiles;
};

class SubmitMgr {
public:
    static constexpr const char* DefaultDescription =
        "[VQFTPD] Automatic changelist for uploaded files";

    // session: the session's variables ("clientName", "userName",
    // "hostName", "changeDesc"); managers: the file and changelist managers.
    SubmitMgr(StrDict* session, FtpManagers* managers);
    virtual ~SubmitMgr();
    SubmitMgr(const SubmitMgr&) = delete;
    SubmitMgr& operator=(const SubmitMgr&) = delete;

    virtual const SubmitPolicy& Policy() const { return SubmitPolicy::Default; }

    // The five events. opened is what the upload's open gave.
    virtual void OnSessionEnd(Error* e);
    virtual void OnRename(Error* e);
    virtual void OnUnlock(Error* e);
    virtual void OnStore(const StrPtr& path, FileMgr::WriteOpen opened, Error* e);
    virtual void OnDelete(const StrPtr& path, Error* e);

    // Reverts unchanged files and submits every file still opened, except
    // those another session of the workspace is receiving and those whose
    // upload's data is not in place (an upload's record says so).
    virtual void SubmitAll(Error* e);
    void SubmitPending(Error* e) { SubmitAll(e); }
    // One file in a changelist of its own; it stays in the workspace.
    virtual void SubmitFile(const StrPtr& path, Error* e);
    // With an empty list: the whole default changelist, whose names then
    // fill the list. Submitted files are released.
    virtual void SubmitFiles(FtpNameList* files, Error* e);
    virtual void RevertUnchanged(Error* e);
    // "changeDesc" with %client%, %ftphost%, %user% and %time% expanded.
    virtual void MakeDescription(StrBuf* out);
    // Syncs each name to "#none" (unless keep-files is set), visiting every
    // name whatever fails; returns the number of names.
    virtual int ReleaseFiles(FtpNameList* files, Error* e);

    // The files this session stored or deleted that no submit has taken yet
    // (local paths), appended to out.
    void GetPending(FtpNameList* out) const;
    // The session's store or delete of path waits for its submit.
    [[nodiscard]] bool IsPending(const StrPtr& path) const {
        return pendingIndex.count(std::string(path.Text(), path.Length())) > 0;
    }

    // The expansion of MakeDescription over given values (time as text).
    static void ExpandDescription(const StrPtr& templateText, const StrPtr& client,
                                  const StrPtr& host, const StrPtr& user, const StrPtr& time,
                                  StrBuf* out);

protected:
    // added: the file was opened for add.
    void Run(SubmitStep step, const StrPtr* path, bool added, Error* e);
    // After a submit that committed fewer files than it named: logs each
    // file the session meant to submit that is still opened (only, when
    // given, is the one file that was meant).
    void ReportLeftOut(const StrPtr* only);
    // RevertUnchanged of the named files alone (local paths; null: of
    // every file); reverted gets the depot files reverted.
    void RevertUnchangedOf(const FtpNameList* names, FtpNameList* reverted, Error* e);
    // Settles the merges that a cut rename left opened (local paths), which
    // would fail every submit: each is resolved as the workspace has it, and
    // reverted when that is its own revision (no upload told 226 wrote it).
    void SettleMerges(const FtpNameList& merging, Error* e);
    // True for a file opened in the workspace that a submit of this session
    // leaves out on purpose: another session receives it, or its upload's
    // data is not in place.
    [[nodiscard]] bool SkippedBySubmit(const StrPtr& name) const;
    // Another session receives the file, or nobody can say.
    [[nodiscard]] bool ReceivedByOther(const StrPtr& name) const;
    // Whether the workspace holds a file (or a link) at path.
    [[nodiscard]] static bool HasLocalFile(const StrPtr& path);
    void NotePending(const StrPtr& path);
    void ForgetPending(const StrPtr* path);

    StrDict* session;
    FtpManagers* managers;
    // The files noted, in the order first noted, and the same set for
    // lookups.
    std::vector<StrBuf> pending;
    std::unordered_set<std::string> pendingIndex;
};

class InstantSubmitMgr : public SubmitMgr {
public:
    using SubmitMgr::SubmitMgr;
    const SubmitPolicy& Policy() const override { return SubmitPolicy::Instant; }
};

class DWSubmitMgr : public SubmitMgr {
public:
    using SubmitMgr::SubmitMgr;
    const SubmitPolicy& Policy() const override { return SubmitPolicy::LockFiles; }
};

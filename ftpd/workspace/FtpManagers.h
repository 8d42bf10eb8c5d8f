// FtpManagers: the per-session holder of the session's connection to the
// depot server and of the managers around it. It also holds the session's
// share of its workspace's gate (WorkspaceGate), which orders the depot
// commands of several sessions of one workspace.
#pragma once

#include <memory>

#include "support/text/StrBuf.h"

class ChangeMgr;
class ClientSpecMgr;
class FileMgr;
class FtpUserCache;
class StrDict;
class SubmitMgr;
class VQClient;
class WorkspaceGate;

class FtpManagers {
public:
    // The session's option bits that choose the file manager and the
    // submit policy.
    enum OptionBits : int {
        KeepFiles = 0x01,
        Dw4Locking = 0x10,
        DwLocking = 0x20,
        SubmitAtOnce = 0x40,
    };

    FtpManagers();
    // Deletes the client, the file manager, the submit policy, the user
    // cache, the spec manager and the changelist manager, in this order
    // (the file manager's end lets go of the session's uploads).
    ~FtpManagers();
    FtpManagers(const FtpManagers&) = delete;
    FtpManagers& operator=(const FtpManagers&) = delete;

    // Makes the file manager and the submit policy by the option bits (the
    // session does it before its first command): the lock-file pair when
    // either lock-file bit is set (the newer scheme with DwLocking), else
    // the instant policy with SubmitAtOnce, else the default one; KeepFiles
    // sets the file manager's keep-files flag. session: the session's
    // variables, read by the policy. Needs the client, the user cache and
    // the changelist manager, which the lock-file manager is given.
    void MakeFileAndSubmitManagers(int optionBits, StrDict* session);

    // Joins the gate of the named workspace (the login calls it once the
    // workspace name is known; again with another name moves to that gate).
    void JoinWorkspace(const StrPtr& name, bool nocase);
    WorkspaceGate* Gate() const { return gate.get(); }
    // The root base as resolved, under which the workspace state lies
    // (UploadJournal); the login sets it once the root is checked.
    void SetRootBase(const StrPtr& base) { rootBase.Assign(base); }
    const StrBuf& RootBase() const { return rootBase; }

    std::unique_ptr<VQClient> client;
    std::unique_ptr<FileMgr> fileMgr;
    std::unique_ptr<ChangeMgr> changes;
    std::unique_ptr<ClientSpecMgr> specs;
    std::unique_ptr<SubmitMgr> submit;
    std::unique_ptr<FtpUserCache> users;

private:
    std::shared_ptr<WorkspaceGate> gate;
    StrBuf rootBase;
};

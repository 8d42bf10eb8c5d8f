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
class SubmitMgr;
class VQClient;
class WorkspaceGate;

class FtpManagers {
public:
    FtpManagers();
    // Deletes the client, the file manager, the submit policy, the user
    // cache, the spec manager and the changelist manager, in this order,
    // and ends the session's uploads.
    ~FtpManagers();
    FtpManagers(const FtpManagers&) = delete;
    FtpManagers& operator=(const FtpManagers&) = delete;

    // Joins the gate of the named workspace (the login calls it once the
    // workspace name is known; again with another name moves to that gate).
    void JoinWorkspace(const StrPtr& name, bool nocase);
    WorkspaceGate* Gate() const { return gate.get(); }
    // The token by which the gate tells this session's uploads from others'.
    const void* SessionToken() const { return this; }

    std::unique_ptr<VQClient> client;
    std::unique_ptr<FileMgr> fileMgr;
    std::unique_ptr<ChangeMgr> changes;
    std::unique_ptr<ClientSpecMgr> specs;
    std::unique_ptr<SubmitMgr> submit;
    std::unique_ptr<FtpUserCache> users;

private:
    std::shared_ptr<WorkspaceGate> gate;
};

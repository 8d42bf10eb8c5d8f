// The per-session manager set.
#include "ftpd/workspace/FtpManagers.h"

#include "ftpd/depot/VQClient.h"
#include "ftpd/workspace/ChangeMgr.h"
#include "ftpd/workspace/ClientSpecMgr.h"
#include "ftpd/workspace/DWFileMgr.h"
#include "ftpd/workspace/FileMgr.h"
#include "ftpd/workspace/FtpUserCache.h"
#include "ftpd/workspace/SubmitMgr.h"
#include "ftpd/workspace/WorkspaceGate.h"

// Defined here, where the manager classes are complete, because the header only forward-declares
// what its unique_ptr members delete.
FtpManagers::FtpManagers() = default;

FtpManagers::~FtpManagers() {
    // The gate is a member not reset here, so it outlives the client, which was given its raw
    // pointer.
    client.reset();
    fileMgr.reset();
    submit.reset();
    users.reset();
    specs.reset();
    changes.reset();
}

void FtpManagers::JoinWorkspace(const StrPtr& name, bool nocase) {
    gate = WorkspaceGate::ForWorkspace(name, nocase);
    // Every depot command of the session proves first that its hold still
    // orders the workspace.
    if (client)
        client->SetStepGuard(gate.get());
}

void FtpManagers::MakeFileAndSubmitManagers(int optionBits, StrDict* session) {
    VQClient* c = client.get();
    // Either lock-file bit outranks SubmitAtOnce: 0x50 (Dw4Locking with SubmitAtOnce) makes the
    // lock-file pair and passes 0 for the scheme.
    if (optionBits & (DwLocking | Dw4Locking)) {
        // The policy comes first, since DWFileMgr's constructor takes its raw pointer.
        submit = std::make_unique<DWSubmitMgr>(session, this);
        fileMgr = std::make_unique<DWFileMgr>(c, this, (optionBits & DwLocking) ? 1 : 0,
                                              users.get(), changes.get(), submit.get());
    } else if (optionBits & SubmitAtOnce) {
        fileMgr = std::make_unique<FileMgr>(c, this);
        submit = std::make_unique<InstantSubmitMgr>(session, this);
    } else {
        fileMgr = std::make_unique<FileMgr>(c, this);
        submit = std::make_unique<SubmitMgr>(session, this);
    }
    // Set after the branches, so the flag reaches whichever file manager was made.
    fileMgr->SetKeepFiles((optionBits & KeepFiles) ? 1 : 0);
}

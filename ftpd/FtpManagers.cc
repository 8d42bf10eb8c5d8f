// The per-session manager set.
#include "ftpd/FtpManagers.h"

#include "ftpd/ChangeMgr.h"
#include "ftpd/ClientSpecMgr.h"
#include "ftpd/FileMgr.h"
#include "ftpd/FtpUserCache.h"
#include "ftpd/SubmitMgr.h"
#include "ftpd/VQClient.h"
#include "ftpd/WorkspaceGate.h"

FtpManagers::FtpManagers() = default;

FtpManagers::~FtpManagers() {
    if (gate)
        gate->EndAllUploads(SessionToken());
    client.reset();
    fileMgr.reset();
    submit.reset();
    users.reset();
    specs.reset();
    changes.reset();
}

void FtpManagers::JoinWorkspace(const StrPtr& name, bool nocase) {
    if (gate)
        gate->EndAllUploads(SessionToken());
    gate = WorkspaceGate::ForWorkspace(name, nocase);
}

// The per-session manager set.
#include "ftpd/FtpManagers.h"

#include "ftpd/ChangeMgr.h"
#include "ftpd/ClientSpecMgr.h"
#include "ftpd/DWFileMgr.h"
#include "ftpd/FileMgr.h"
#include "ftpd/FtpUserCache.h"
#include "ftpd/SubmitMgr.h"
#include "ftpd/VQClient.h"
#include "ftpd/WorkspaceGate.h"

// Sets up and tears down one session's managers. JoinWorkspace picks the gate, and
// MakeFileAndSubmitManagers picks a file manager and a submit policy that belong together; it
// hands on the client pointer as it is at that moment, so client must be set before.
FtpManagers::FtpManagers() = default;

FtpManagers::~FtpManagers() {
    // The gate knows the uploads by this object's address, so they end while that address is still
    // this session's.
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

void FtpManagers::MakeFileAndSubmitManagers(int optionBits, StrDict* session) {
    VQClient* c = client.get();
    // The locking bits are tested first and win over SubmitAtOnce.
    if (optionBits & (DwLocking | Dw4Locking)) {
        fileMgr = std::make_unique<DWFileMgr>(c, this, (optionBits & DwLocking) ? 1 : 0);
        submit = std::make_unique<DWSubmitMgr>(session, this);
    } else if (optionBits & SubmitAtOnce) {
        fileMgr = std::make_unique<FileMgr>(c, this);
        submit = std::make_unique<InstantSubmitMgr>(session, this);
    } else {
        fileMgr = std::make_unique<FileMgr>(c, this);
        submit = std::make_unique<SubmitMgr>(session, this);
    }
    fileMgr->SetKeepFiles((optionBits & KeepFiles) ? 1 : 0);
}

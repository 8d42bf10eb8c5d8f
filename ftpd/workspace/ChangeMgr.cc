// Changelists of the session's workspace: submit, opened files, unchanged
// files, and the consolidation at login.
#include "ftpd/workspace/ChangeMgr.h"

#include <vector>

#include "ftpd/depot/VQClient.h"
#include "ftpd/wire/FtpFileEntry.h"
#include "ftpd/workspace/FtpManagers.h"
#include "ftpd/workspace/MsgFileMgr.h"
#include "ftpd/workspace/WorkspaceGate.h"
#include "support/error/Error.h"
#include "support/service/Logger.h"

namespace {

// Runs the session's changelist commands through its VQClient, with one workspace hold around each
// whole operation. Consolidate takes the longest path: it lists the files of numbered changelists,
// reopens them one by one and, if none failed, calls DeletePendingChanges. That call takes a
// second hold inside the first, so holds have to nest. Work done item by item gives each item an
// Error of its own, and the loop goes on past a failure.
WorkspaceGate* GateOf(FtpManagers* managers) {
    return managers ? managers->Gate() : nullptr;
}

} // namespace

ChangeMgr::ChangeMgr(VQClient* c, FtpManagers* m) : client(c), managers(m) {}

ChangeMgr::~ChangeMgr() = default;

void ChangeMgr::Submit(const StrPtr& description, FtpNameList* files, Error* e, int* committed) {
    WorkspaceHold hold(GateOf(managers));
    client->Submit(description, files, e, committed);
}

void ChangeMgr::Opened(FtpNameList* out, Error* e, FtpNameList* deleting, FtpNameList* merging) {
    WorkspaceHold hold(GateOf(managers));
    client->Opened(0, out, e, deleting, merging);
}

void ChangeMgr::RevertUnchanged(FtpNameList* out, Error* e) {
    WorkspaceHold hold(GateOf(managers));
    client->RevertUnchanged(out, e);
}

void ChangeMgr::RevertUnchanged(const FtpNameList& names, FtpNameList* out, Error* e) {
    constexpr int Batch = 256;
    WorkspaceHold hold(GateOf(managers));
    // 600 names go as three commands of 256, 256 and 88. A batch that fails ends the loop, but
    // what the batches before it reverted stays reverted.
    for (int first = 0; first < names.Count(); first += Batch) {
        std::vector<StrPtr> words;
        for (int i = first; i < names.Count() && i < first + Batch; i++)
            words.push_back(*names.Get(i));
        client->RevertUnchangedOf(words, out, e);
        if (e->Test())
            return;
    }
}

int ChangeMgr::DeletePendingChanges(Error* e) {
    WorkspaceHold hold(GateOf(managers));
    FtpNameList numbers;
    client->PendingChanges(&numbers, e);
    if (e->Test())
        return 0;
    int deleted = 0;
    for (int i = 0; i < numbers.Count(); i++) {
        // A fresh Error for each changelist keeps a refusal out of e: the caller sees a failure
        // only when the listing fails, and a refused changelist shows in the log and in the lower
        // count.
        Error one;
        client->DeleteChange(*numbers.Get(i), &one);
        if (one.Test()) {
            ProcessLogger().Report(&one, LOG_HEADING | LOG_HOOK);
            continue;
        }
        deleted++;
    }
    return deleted;
}

void ChangeMgr::Consolidate(const char* changelist, Error* e) {
    WorkspaceHold hold(GateOf(managers));
    FtpNameList files;
    client->Opened(1, &files, e);
    // Nothing in a numbered changelist: nothing to move or delete.
    if (e->Test() || !files.Count())
        return;
    int reopened = 0;
    for (int i = 0; i < files.Count(); i++) {
        Error one;
        client->Reopen(*files.Get(i), StrPtr(changelist), &one);
        if (one.Test()) {
            // The loop goes on; the steps after it do not.
            if (!e->Test())
                e->CopyFrom(one);
            continue;
        }
        reopened++;
    }
    if (e->Test())
        return;
    // Reached only when every reopen worked; deleting after a partial move would meet changelists
    // that still hold files. A changelist refused here leaves e clean, so the note below is still
    // logged.
    int deleted = DeletePendingChanges(e);
    if (e->Test())
        return;
    if (reopened) {
        Error note;
        note.Set(MsgFileMgr::Consolidated) << reopened << deleted << client->GetClient();
        ProcessLogger().Report(&note, LOG_HEADING | LOG_HOOK);
    }
}

// One upload from its depot open to its ending (kept, undone, failed).
#include "ftpd/session/FtpUpload.h"

#include <mutex>
#include <set>

#include "ftpd/depot/VQClient.h"
#include "ftpd/session/FtpService.h"
#include "ftpd/session/MsgFtpSession.h"
#include "ftpd/wire/FtpReply.h"
#include "ftpd/wire/MsgFtpReply.h"
#include "ftpd/wire/MsgFtpWire.h"
#include "ftpd/workspace/FileMgr.h"
#include "ftpd/workspace/FtpManagers.h"
#include "ftpd/workspace/MsgFileMgr.h"
#include "ftpd/workspace/SubmitMgr.h"
#include "ftpd/workspace/WorkspaceGate.h"
#include "support/files/FileSys.h"
#include "support/files/MsgFiles.h"
#include "support/service/Logger.h"
#include "support/text/DebugLog.h"

namespace {

// The uploads opened and not yet ended, for CutRunning.
std::mutex runningMutex;
std::set<FtpUpload*> running;

// Why an upload's open was refused: its failure, or, when it failed
// without one, another user's lock.
void AppendOpenRefusal(FtpReply* reply, const Error* e) {
    if (e->Test()) {
        reply->AppendError(e);
        return;
    }
    Error locked;
    locked.Set(MsgFtpSession::MayBeLocked);
    reply->AppendError(&locked);
}

// A path that leads into a state directory of the server's, through a link
// of another name: refused as one that names it is.
bool LeadsIntoState(const Error* e) {
    return e->MatchesId(MsgFileMgr::ReservedName) || e->MatchesId(MsgFiles::ReservedDir);
}

} // namespace

FtpUpload::FtpUpload(FtpService* session, const StrPtr& target, const StrPtr& verb)
    : session(session), files(session->GetFileMgr()), target(target), verb(verb),
      opened(FileMgr::WriteOpen::Failed) {}

FtpUpload::~FtpUpload() {
    End(Ending::Failed);
}

bool FtpUpload::Open(FtpReply* reply, Error* e) {
    started = true;
    FileMgr::MakeSpareName(target, &spare);
    opened = files->StartUpload(target, spare, &found, e);
    if (!FileMgr::IsOpened(opened)) {
        // Another session's upload of the file is no fault: the client
        // hears that, and may try again.
        const bool busy = e->MatchesId(MsgFileMgr::UploadInProgress);
        // A path through a link into a state directory fails first in the
        // depot's sync of the file it replaces, whose failure comes back as
        // text: refused as one that names the directory is.
        Error where;
        if (!busy && !session->CheckLocalPath(target, &where) && LeadsIntoState(&where)) {
            reply->Set(MsgFtpReply::BadArguments501).ParamBuf(verb).AppendError(&where);
            return false;
        }
        reply->Set(busy ? MsgFtpReply::ReasonFollows450 : MsgFtpReply::InternalError450)
            .ParamBuf(verb);
        AppendOpenRefusal(reply, e);
        return false;
    }
    user.Assign(files->GetClient()->GetUserName());
    workspace.Assign(files->GetClient()->GetClient());
    {
        std::lock_guard<std::mutex> hold(runningMutex);
        running.insert(this);
    }
    file = session->OpenLocalFile(target, true, e, &spare);
    if (e->Test()) {
        reply->Set(LeadsIntoState(e) ? MsgFtpReply::BadArguments501 : MsgFtpReply::InternalError450)
            .ParamBuf(verb)
            .AppendError(e);
        return false;
    }
    return true;
}

bool FtpUpload::Receive(FtpReply* reply, Error* e) {
    // A receive that the stop's cut ended failed for that alone, whatever
    // the transport saw of it.
    Error received;
    const FtpDataConn::Received end = session->ReceiveFile(file.get(), &received);
    if (received.Test() && phase.load() == Phase::Cut)
        e->Set(MsgFtpWire::TransferCut);
    else if (received.Test())
        *e = received;
    // Closed, the data is kept, still without a name; a close can fail
    // for want of room as a write can.
    bool unwritten =
        end == FtpDataConn::Received::WriteFailed && !e->MatchesId(MsgFtpWire::TransferCut);
    if (!e->Test()) {
        file->Close(e);
        unwritten = e->Test();
    }
    if (unwritten) {
        CloseFile();
        session->EndUnwrittenUpload(e);
        return false;
    }
    // The data's clean end is not yet a whole file: a client killed
    // mid-upload ends its data connection as cleanly as a finished one,
    // and its control connection ends with it. An ABOR that came with the
    // end stops the upload too.
    if (!e->Test())
        session->CheckUploadEnd(e);
    if (!e->Test() && !TakePlace())
        e->Set(MsgFtpWire::TransferCut);
    // Placed only while others can see that it is held.
    if (!e->Test())
        (void)files->UploadStillHeld(target, e);
    // The bytes it replaces are an open's: kept until the upload is decided.
    const bool nothingBefore =
        !e->Test() && found.before.Length() && !file->LinkAs(found.before, e);
    // Recorded before the data takes the name.
    if (!e->Test() && nothingBefore)
        files->UploadFoundBare(target, opened, spare, &found);
    if (!e->Test())
        file->Place(e);
    if (e->Test()) {
        CloseFile();
        session->EndTransfer(true, e, reply);
        return false;
    }
    // In place: nothing of it is to be undone after a kill.
    file.reset();
    files->UploadPlaced(target);
    session->CloseData();
    return true;
}

bool FtpUpload::Reopen(FtpReply* reply, Error* e) {
    if (opened != FileMgr::WriteOpen::ForAdd)
        return true;
    reopened = true;
    // The add it found goes for a moment: a kill then leaves it to be put
    // back from the record.
    const bool takesFound = found.open == UploadJournal::Found::Add;
    if (takesFound)
        files->UploadUnplaced(target);
    if (OpenAgain(e)) {
        if (takesFound)
            files->UploadPlaced(target);
        return true;
    }
    // Refused without an error: as for the first open, a lock another user
    // took meanwhile.
    reply->Set(MsgFtpReply::ReopenFailed451);
    AppendOpenRefusal(reply, e);
    return false;
}

bool FtpUpload::OpenAgain(Error* e) {
    // The revert and the open again in one hold of the workspace.
    FtpManagers* managers = session->GetManagers();
    WorkspaceHold hold(managers ? managers->Gate() : nullptr);
    if (!serverReverted) {
        files->Revert(target, e);
        if (e->Test())
            return false;
        // Until the second open takes, nothing is opened for the file.
        serverReverted = true;
    }
    if (FileMgr::IsOpened(files->ReopenForAdd(target, e)))
        serverReverted = false;
    return !e->Test() && !serverReverted;
}

bool FtpUpload::StillHeld(FtpReply* reply, Error* e) {
    if (files->UploadStillHeld(target, e))
        return true;
    reply->Set(MsgFtpReply::TransferAborted426).AppendError(e);
    return false;
}

void FtpUpload::End(Ending ending) {
    if (ended)
        return;
    ended = true;
    CloseFile();
    // A refused open (StartUpload let go of all it took) touches nothing of
    // the file, an earlier upload of it waiting for its submit included.
    if (!started || !FileMgr::IsOpened(opened))
        return;
    {
        std::lock_guard<std::mutex> hold(runningMutex);
        running.erase(this);
    }
    if (ending == Ending::Kept) {
        Error submitError;
        session->GetSubmitMgr()->OnStore(target, opened, &submitError);
        if (submitError.Test())
            ProcessLogger().Report(&submitError);
        if (DebugLog::Level(DT_FTP) >= 3)
            session->LogTransfer(target, StrPtr("PUT"), true);
    } else if (FileMgr::IsOpened(opened) && files->UploadHeldOnLost(target)) {
        // Its locks lay where nobody saw them: what others did to the file
        // meanwhile is not this upload's to undo.
        (void)files->UndoUploadHeldOnLost(
            target, serverReverted ? FileMgr::WriteOpen::Failed : opened, spare, found);
    } else if (FileMgr::IsOpened(opened)) {
        // A cut that is left to the next login has been logged as cut.
        if (Undo())
            files->LogUploadUndone(target, false);
        else if (phase.load() != Phase::Cut)
            files->LogUploadUndone(target, session->Stopping());
    }
    // Decided: what it kept of the bytes it replaced goes (put back by an
    // undo already), while the file is still held; an undo left to do
    // later keeps it.
    if (found.before.Length() && !beforeLeftToUndo)
        files->RemoveNewFileCopy(found.before);
    files->FinishUpload(target);
}

bool FtpUpload::TakePlace() {
    Phase receiving = Phase::Receiving;
    return phase.compare_exchange_strong(receiving, Phase::Placing);
}

bool FtpUpload::Undo() {
    if (found.open != UploadJournal::Found::None)
        return UndoOverFound();
    bool reverted = serverReverted;
    if (!reverted) {
        Error revertError;
        files->Revert(target, &revertError);
        if (revertError.Test())
            ProcessLogger().Report(&revertError);
        else
            reverted = true;
    }
    if (opened == FileMgr::WriteOpen::ForAdd) {
        // What came is never the file's, whatever the depot says.
        files->RemoveNewFileCopy(target);
    } else if (reverted) {
        Error syncError;
        StrBuf p(target);
        if (!files->SyncNone(&p, 0, &syncError))
            ProcessLogger().Report(&syncError);
    }
    if (reverted) {
        files->RemoveUploadTemp(target);
        // Nothing of the file is opened: nothing of it waits any more.
        files->Submitted(&target);
    } else {
        files->RecordUnfinished(target, opened, spare, found);
    }
    return reverted;
}

bool FtpUpload::UndoOverFound() {
    Error restoreError;
    if (!files->RestoreFound(target, opened, spare, found, &restoreError)) {
        ProcessLogger().Report(&restoreError);
        beforeLeftToUndo = true;
        return false;
    }
    // (Where nothing was there, what its data placed has gone with it:
    // its record says so, UploadFoundBare.)
    // The add it found opened again from its own bytes (their type, not
    // this upload's), when this upload had opened it again.
    if (found.open == UploadJournal::Found::Add && (reopened || serverReverted)) {
        Error again;
        if (!OpenAgain(&again)) {
            if (!again.Test())
                again.Set(MsgFtpSession::MayBeLocked);
            ProcessLogger().Report(&again);
        }
    }
    return true;
}

int FtpUpload::CutRunning() {
    std::lock_guard<std::mutex> hold(runningMutex);
    int cut = 0;
    for (FtpUpload* u : running) {
        Phase receiving = Phase::Receiving;
        if (!u->phase.compare_exchange_strong(receiving, Phase::Cut))
            continue;
        Error note;
        note.Set(MsgFileMgr::UploadCut) << u->target << u->user << u->workspace;
        ProcessLogger().Report(&note);
        u->session->CutTransfer();
        cut++;
    }
    return cut;
}

void FtpUpload::CloseFile() {
    if (!file)
        return;
    Error ignored;
    file->Close(&ignored);
    file.reset();
}

// One upload from its depot open to its ending (kept, undone, failed).
#include "ftpd/session/FtpUpload.h"

#include "ftpd/session/FtpService.h"
#include "ftpd/session/MsgFtpSession.h"
#include "ftpd/wire/FtpReply.h"
#include "ftpd/wire/MsgFtpReply.h"
#include "ftpd/workspace/FileMgr.h"
#include "ftpd/workspace/SubmitMgr.h"
#include "support/files/FileSys.h"
#include "support/service/Logger.h"

namespace {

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

} // namespace

FtpUpload::FtpUpload(FtpService* session, const StrPtr& target, const StrPtr& verb)
    : session(session), files(session->GetFileMgr()), target(target), verb(verb),
      opened(FileMgr::WriteOpen::Failed) {}

FtpUpload::~FtpUpload() {
    End(Ending::Failed);
}

bool FtpUpload::Open(FtpReply* reply, Error* e) {
    started = true;
    opened = files->StartUpload(target, e);
    if (!FileMgr::IsOpened(opened)) {
        reply->Set(MsgFtpReply::InternalError450).ParamBuf(verb);
        AppendOpenRefusal(reply, e);
        return false;
    }
    StrBuf temp;
    FileMgr::UploadTempPath(target, &temp);
    file = session->OpenLocalFile(temp, true, e);
    if (e->Test()) {
        reply->Set(MsgFtpReply::InternalError450).ParamBuf(verb).AppendError(e);
        return false;
    }
    return true;
}

bool FtpUpload::Receive(FtpReply* reply, Error* e) {
    session->ReceiveFile(file.get(), e);
    if (!e->Test())
        file->Close(e);
    // The data's clean end is not yet a whole file: a client killed
    // mid-upload ends its data connection as cleanly as a finished one,
    // and its control connection ends with it. An ABOR that came with the
    // end stops the upload too.
    if (!e->Test())
        session->CheckUploadEnd(e);
    if (!e->Test()) {
        std::unique_ptr<FileSys> onto = FileSys::NewForType(FileType::Binary);
        onto->SetPath(target);
        file->Rename(onto.get(), e);
    }
    if (e->Test()) {
        CloseFile();
        session->EndTransfer(true, e, reply);
        return false;
    }
    // Closed and moved onto the target.
    file.reset();
    session->CloseData();
    return true;
}

bool FtpUpload::Reopen(FtpReply* reply, Error* e) {
    if (opened != FileMgr::WriteOpen::ForAdd)
        return true;
    files->Revert(target, e);
    if (!e->Test()) {
        // Until the second open takes, nothing is opened for the file.
        serverReverted = true;
        if (FileMgr::IsOpened(files->ReopenForAdd(target, e)))
            serverReverted = false;
    }
    if (!e->Test() && !serverReverted)
        return true;
    // Refused without an error: as for the first open, a lock another user
    // took meanwhile.
    reply->Set(MsgFtpReply::ReopenFailed451);
    AppendOpenRefusal(reply, e);
    return false;
}

void FtpUpload::End(Ending ending) {
    if (ended)
        return;
    ended = true;
    CloseFile();
    if (!started)
        return;
    if (ending == Ending::Kept) {
        Error submitError;
        session->GetSubmitMgr()->OnStore(target, opened, &submitError);
        if (submitError.Test())
            ProcessLogger().Report(&submitError);
    } else if (FileMgr::IsOpened(opened)) {
        Undo();
        if (ending == Ending::Undone) {
            Error note;
            note.Set(MsgFtpSession::UploadUndone) << target;
            ProcessLogger().Report(&note);
        }
    }
    files->FinishUpload(target);
}

void FtpUpload::Undo() {
    FileMgr::RemoveUploadTemp(target);
    if (!serverReverted) {
        Error revertError;
        files->Revert(target, &revertError);
        if (revertError.Test()) {
            ProcessLogger().Report(&revertError);
            return;
        }
    }
    if (opened == FileMgr::WriteOpen::ForAdd) {
        std::unique_ptr<FileSys> f = FileSys::NewForType(FileType::Binary);
        f->SetPath(target);
        Error ignored;
        f->Unlink(&ignored);
    } else {
        Error syncError;
        StrBuf p(target);
        if (!files->SyncNone(&p, 0, &syncError))
            ProcessLogger().Report(&syncError);
    }
}

void FtpUpload::CloseFile() {
    if (!file)
        return;
    Error ignored;
    file->Close(&ignored);
    file.reset();
}

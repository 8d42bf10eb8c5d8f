// The transfer and file verbs: PORT, PASV, RETR, STOR, LIST, NLST, SIZE,
// MDTM, DELE and ABOR, and STAT with a path.
#include <cstring>

#include "ftpd/depot/VQClient.h"
#include "ftpd/session/FtpService.h"
#include "ftpd/session/FtpUpload.h"
#include "ftpd/session/MsgFtpSession.h"
#include "ftpd/wire/FtpControlConn.h"
#include "ftpd/wire/FtpFileEntry.h"
#include "ftpd/wire/FtpPath.h"
#include "ftpd/wire/FtpUtil.h"
#include "ftpd/wire/MsgFtpReply.h"
#include "ftpd/wire/MsgFtpWire.h"
#include "ftpd/workspace/FileMgr.h"
#include "ftpd/workspace/FtpManagers.h"
#include "ftpd/workspace/SubmitMgr.h"
#include "ftpd/workspace/WorkspaceGate.h"
#include "support/files/FileSys.h"
#include "support/service/Logger.h"
#include "support/sys/Stopwatch.h"
#include "support/text/DebugLog.h"

void FtpService::CmdPort(FtpReply* r, Error*) {
    StrBuf peer;
    GetPeerAddress(&peer);
    const FtpPortArgument port = FtpUtil::ParsePortArgument(*words[1], peer);
    StrBuf refused; // the host or the port refused
    switch (port.verdict) {
    case FtpPortArgument::Verdict::Accepted:
        SetDataPort(port.Address());
        r->Set(MsgFtpReply::CommandOk200).ParamBuf(*words[0]);
        return;
    case FtpPortArgument::Verdict::Malformed:
        r->Set(MsgFtpReply::BadArguments501).ParamBuf(*words[0]).Append(port.Reason()).Append("\n");
        return;
    case FtpPortArgument::Verdict::ThirdParty:
        refused.Assign(port.host);
        break;
    case FtpPortArgument::Verdict::PrivilegedPort:
        refused.AppendInt(port.port);
        break;
    }
    r->Set(MsgFtpReply::NotForParameter504)
        .ParamBuf(*words[0])
        .ParamBuf(refused)
        .Append(port.Reason())
        .Append("\n");
}

void FtpService::CmdPasv(FtpReply* r, Error* e) {
    // One buffer: the address to listen on, then the local address alone,
    // then the reply's numbers.
    StrBuf text;
    GetLocalAddress(&text);
    const uint32_t hostLength = text.Length();
    text.Append(":0");
    ListenData(text, e);
    text.SetLength(hostLength);
    const StrPtr* bound = e->Test() ? nullptr : GetDataAddress();
    const char* colon = bound ? strrchr(bound->Text(), ':') : nullptr;
    if (!colon || strchr(text.Text(), ':')) {
        // Only IPv4 addresses can be written in PASV's form.
        r->Set(MsgFtpReply::PassiveFailed451);
        return;
    }
    int port = atoi(colon + 1);
    char* numbers = text.Text();
    for (uint32_t i = 0; i < hostLength; i++)
        if (numbers[i] == '.')
            numbers[i] = ',';
    text.Extend(',');
    text.AppendInt(port / 256);
    text.Extend(',');
    text.AppendInt(port % 256);
    r->Set(MsgFtpReply::Passive227).ParamBuf(text);
}

FtpService::TransferStart FtpService::StartTransfer(const char* mode, FtpReply* reply, Error* e) {
    // The data may take long: the workspace is not held meanwhile.
    verbHold.reset();
    FtpReply opening;
    opening.Set(MsgFtpReply::Opening150).Param(mode);
    Error sendError;
    Reply(opening, &sendError);
    if (sendError.Test()) {
        quit = 1;
        return TransferStart::Ended;
    }
    OpenData(e);
    if (e->Test()) {
        // An ABOR or the control connection's end during the wait for the
        // data connection ends the transfer as it would a running one.
        if (e->MatchesId(MsgFtpWire::AbortRequested) || e->MatchesId(MsgFtpWire::ControlEnded))
            reply->Set(MsgFtpReply::TransferAborted426).AppendError(e);
        else
            reply->Set(MsgFtpReply::OpenFailed425).AppendError(e);
        return TransferStart::NoData;
    }
    return TransferStart::Open;
}

void FtpService::EndTransfer(bool failed, const Error* reason, FtpReply* reply) {
    CloseData();
    if (!failed) {
        reply->Set(MsgFtpReply::TransferComplete226);
        return;
    }
    reply->Set(MsgFtpReply::TransferAborted426);
    if (reason)
        reply->AppendError(reason);
}

void FtpService::EndUnwrittenUpload(const Error* reason) {
    FtpReply r;
    r.Set(MsgFtpReply::WriteFailed552).ParamBuf(*words[0]).AppendError(reason);
    Error sendError;
    Reply(r, &sendError);
    data->DiscardRest();
}

void FtpService::CmdRetr(FtpReply* r, Error* e) {
    FtpFileList list;
    if (!FindOneFile(&list, r, e))
        return;
    FileMgr* files = GetFileMgr();
    StrBuf path(list.Get(0)->localPath.Length() ? list.Get(0)->localPath : verbPath);
    if (list.Get(0)->kind == FtpFileEntry::Directory) {
        r->Set(MsgFtpReply::NoSuchFile550).ParamBuf(*words[0]);
        return;
    }
    // Only a symbolic link needs the walk; its first step would ask again.
    const int follow = list.Get(0)->kind == FtpFileEntry::Symlink ? 1 : 0;
    std::unique_ptr<FileSys> file;
    {
        // Fetched and opened in one hold of the workspace: another session's
        // download of the same file, ending meanwhile, takes the local copy
        // away only before the fetch or after the open.
        WorkspaceHold hold(GetManagers() ? GetManagers()->Gate() : nullptr);
        if (!files->SyncHead(&path, follow, e)) {
            r->Set(MsgFtpReply::ReasonFollows550)
                .ParamBuf(*words[0])
                .Append("Error fetching file from the depot\n")
                .AppendError(e);
            return;
        }
        file = OpenLocalFile(path, false, e);
    }
    if (e->Test()) {
        r->Set(MsgFtpReply::InternalError450).ParamBuf(*words[0]).AppendError(e);
        return;
    }
    TransferStart start = StartTransfer(type ? "BINARY" : "ASCII", r, e);
    Error closeError;
    bool ok = start == TransferStart::Open;
    if (ok)
        SendFile(file.get(), e);
    file->Close(&closeError);
    if (start == TransferStart::Ended)
        return;
    if (start == TransferStart::NoData) {
        CloseData();
    } else if (e->Test()) {
        EndTransfer(true, e, r);
        ok = false;
    } else {
        EndTransfer(false, nullptr, r);
        Error syncError;
        (void)files->SyncNone(&path, 0, &syncError);
        if (syncError.Test())
            ProcessLogger().Report(&syncError);
    }
    if (DebugLog::Level(DT_FTP) >= 3)
        LogTransfer(path, *words[0], ok);
}

bool FtpService::FindOneFile(FtpFileList* list, FtpReply* r, Error* e) {
    GetFileMgr()->Fstat(verbPath, list, 0, e);
    if (e->Test())
        return false;
    if (list->Count() != 1) {
        r->Set(MsgFtpReply::NoSuchFile550).ParamBuf(*words[0]);
        return false;
    }
    return true;
}

void FtpService::CmdStor(FtpReply* r, Error* e) {
    StrBuf path(verbPath);
    if (!CheckUploadTarget(&path, r, e))
        return;
    // Whatever way this handler ends, an upload it has not ended fails as
    // it goes.
    auto upload = std::make_unique<FtpUpload>(this, path, *words[0]);
    const uint64_t takenAtStart = control->TakenIn();
    if (!upload->Open(r, e))
        return;
    TransferStart start = StartTransfer(type ? "BINARY" : "ASCII", r, e);
    if (start == TransferStart::Ended)
        return;
    bool ok = start == TransferStart::Open && upload->Receive(r, e) && upload->Reopen(r, e) &&
              upload->StillHeld(r, e) && ControlOpenAtUploadEnd(r);
    // The data ended cleanly with the client still connected: the 226 goes
    // at once, and the client's control connection then shows, within a
    // window counted from the data's end, whether it died before reading
    // it (a killed client's data connection ends as cleanly as a finished
    // one). A success is logged when the upload is kept.
    const uint64_t takenAtReply = control->TakenIn();
    if (ok) {
        FtpReply complete;
        complete.Set(MsgFtpReply::TransferComplete226);
        Error sendError;
        Reply(complete, &sendError);
        if (sendError.Test()) {
            ProcessLogger().Report(&sendError);
            ok = false;
        }
    }
    if (!ok) {
        // The client hears why before the upload is undone: the undo may
        // wait long on the depot, or on another session's hold of the
        // workspace, and a stop's end may come first.
        if (r->Code()) {
            Reply(*r, e);
            *r = FtpReply();
        }
        upload.reset();
        if (DebugLog::Level(DT_FTP) >= 3)
            LogTransfer(path, StrPtr("PUT"), false);
        return;
    }
    const int spent = static_cast<int>(Stopwatch::Ticks() - uploadDataEnd);
    const bool unread = control->ReplyLeftUnread(takenAtReply, takenAtReply == takenAtStart, spent);
    // Kept, the upload takes the policy's store step: a policy that submits
    // each upload does so now.
    upload->End(unread ? FtpUpload::Ending::Undone : FtpUpload::Ending::Kept);
}

bool FtpService::CheckUploadTarget(StrBuf* path, FtpReply* r, Error* e) {
    FileMgr* files = GetFileMgr();
    if (!FileMgr::CheckUploadName(*path, e)) {
        r->Set(MsgFtpReply::ReasonFollows553).ParamBuf(*words[0]).AppendError(e);
        return false;
    }
    // The root, in any of its forms, and a directory on disk are no plain
    // files, whatever the depot holds: refused before it is asked.
    FtpPath asFtp(VarText("clientRoot"));
    bool root = !asFtp.JoinLocalStr(*path) || asFtp.IsFtpPath("/");
    if (root || (FileSys::StatPath(path->Text()) & FileStat::Dir)) {
        r->Set(MsgFtpReply::NotPlainFile553).ParamBuf(*words[0]);
        return false;
    }
    StrBuf probe(*path);
    bool dir = files->IsDirectory(&probe, e) == FileMgr::Found::Yes;
    if (e->Test()) {
        r->Set(MsgFtpReply::InternalError450).ParamBuf(*words[0]).AppendError(e);
        return false;
    }
    if (dir) {
        r->Set(MsgFtpReply::NotPlainFile553).ParamBuf(*words[0]);
        return false;
    }
    if (files->FollowSymlinks(path, e) == FileMgr::LinkWalk::Failed ||
        !FileMgr::CheckUploadName(*path, e)) {
        r->Set(MsgFtpReply::ReasonFollows553).ParamBuf(*words[0]).AppendError(e);
        return false;
    }
    return CheckParentDirectory(*path, r, e);
}

bool FtpService::CheckParentDirectory(const StrPtr& path, FtpReply* r, Error* e) {
    StrBuf parent;
    if (!ParentBelowRoot(path, &parent))
        return true;
    bool parentDir = GetFileMgr()->IsDirectory(&parent, e) == FileMgr::Found::Yes;
    if (e->Test()) {
        r->Set(MsgFtpReply::ReasonFollows553).ParamBuf(*words[0]).AppendError(e);
        return false;
    }
    if (!parentDir) {
        r->Set(MsgFtpReply::NoSuchFile553).ParamBuf(*words[0]);
        return false;
    }
    return true;
}

void FtpService::CheckUploadEnd(Error* e) {
    uploadDataEnd = Stopwatch::Ticks();
    switch (control->CheckDuringTransfer()) {
    case FtpControlConn::TransferEvent::None:
        return;
    case FtpControlConn::TransferEvent::Abort:
        e->Set(MsgFtpWire::AbortRequested);
        return;
    case FtpControlConn::TransferEvent::Ended:
        e->Set(MsgFtpWire::ControlEnded);
        return;
    }
}

bool FtpService::ControlOpenAtUploadEnd(FtpReply* reply) {
    Error e;
    switch (control->CheckDuringTransfer()) {
    case FtpControlConn::TransferEvent::None:
        return true;
    case FtpControlConn::TransferEvent::Abort:
        e.Set(MsgFtpWire::AbortRequested);
        break;
    case FtpControlConn::TransferEvent::Ended:
        e.Set(MsgFtpWire::ControlEnded);
        break;
    }
    EndTransfer(true, &e, reply);
    return false;
}

bool FtpService::ListArgument(FtpFileList* list, Error* e) {
    GetFileMgr()->List(verbPath, list, e);
    return !e->Test();
}

void FtpService::CmdList(FtpReply* r, Error* e) {
    bool names = VerbIs("nlst");
    FtpFileList list;
    if (!ListArgument(&list, e))
        return;
    int oldType = SetType(0);
    TransferStart start = StartTransfer("ASCII", r, e);
    if (start == TransferStart::Open) {
        Error sent;
        StrBuf user(VarText("userName"));
        StrBuf line;
        for (int i = 0; i < list.Count() && !sent.Test(); i++) {
            FtpFileEntry* entry = list.Get(i);
            line.Clear();
            if (names) {
                entry->FormatNameLine(&line);
            } else {
                if (entry->kind == FtpFileEntry::Symlink) {
                    Error ignored;
                    GetFileMgr()->ReadSymlink(entry, &ignored);
                }
                entry->FormatListLine(user, &line);
            }
            QueueText(line, &sent);
        }
        if (!sent.Test())
            FlushText(&sent);
        EndTransfer(sent.Test(), nullptr, r);
    }
    SetType(oldType);
}

void FtpService::StatListing(FtpReply* r, Error* e) {
    FtpFileList list;
    if (!ListArgument(&list, e))
        return;
    r->Set(MsgFtpReply::FileStatus213).Append("Directory listing:\r\n");
    StrBuf user(VarText("userName"));
    for (int i = 0; i < list.Count(); i++) {
        StrBuf line;
        list.Get(i)->FormatListLine(user, &line);
        r->Append(line).Append("\r\n");
    }
    r->Append("End of Status\n");
}

void FtpService::CmdSize(FtpReply* r, Error* e) {
    const StrBuf& local = verbPath;
    FileMgr* files = GetFileMgr();
    // A file found is the answer; only otherwise does it matter whether the
    // name is a directory.
    FtpFileList list;
    files->Fstat(local, &list, 0, e);
    bool dir = false;
    if (!e->Test() && list.Count() != 1) {
        StrBuf probe(local);
        dir = files->IsDirectory(&probe, e) == FileMgr::Found::Yes;
    }
    if (e->Test())
        return;
    if (dir) {
        r->Set(MsgFtpReply::NotPlainFile550).ParamBuf(local);
    } else if (list.Count() != 1) {
        r->Set(MsgFtpReply::NoSuchFile550).ParamBuf(local);
    } else {
        StrBuf size;
        list.Get(0)->FormatSize(&size);
        size.Append("\n");
        r->Set(MsgFtpReply::FileStatus213).Append(size);
    }
}

void FtpService::CmdMdtm(FtpReply* r, Error* e) {
    const StrBuf& local = verbPath;
    StrBuf ftp;
    FtpFormOf(local, &ftp);
    if (ftp.Length() == 1 && ftp.Text()[0] == '/') {
        r->Set(MsgFtpReply::NotPlainFile550).ParamBuf(*words[1]);
        return;
    }
    FileMgr* files = GetFileMgr();
    // A file found is the answer; only otherwise does it matter whether the
    // name is a directory.
    FtpFileList list;
    files->Fstat(local, &list, 0, e);
    FtpFileList dirs;
    if (!e->Test() && list.Count() != 1)
        files->Dirs(local, &dirs, e);
    if (e->Test())
        return;
    if (list.Count() == 1) {
        StrBuf when;
        list.Get(0)->FormatMdtm(&when);
        when.Append("\n");
        r->Set(MsgFtpReply::FileStatus213).Append(when);
    } else if (dirs.Count() == 1) {
        r->Set(MsgFtpReply::NotPlainFile550).ParamBuf(*words[1]);
    } else {
        r->Set(MsgFtpReply::NoSuchFile550).ParamBuf(*words[0]);
    }
}

void FtpService::CmdDele(FtpReply* r, Error* e) {
    StrBuf local(verbPath);
    int deleted = GetFileMgr()->Delete(&local, e);
    if (!e->Test() && deleted)
        GetSubmitMgr()->OnDelete(local, e);
    if (e->Test())
        return;
    if (deleted)
        r->Set(MsgFtpReply::Successful250).ParamBuf(*words[0]);
    else
        r->Set(MsgFtpReply::NoSuchFile550).ParamBuf(*words[0]);
}

void FtpService::CmdAbor(FtpReply* r, Error*) {
    r->Set(MsgFtpReply::AbortSuccessful226);
}

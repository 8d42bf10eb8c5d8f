// The transfer and file verbs: PORT, PASV, RETR, STOR, LIST, NLST, SIZE,
// MDTM, DELE and ABOR, and STAT with a path.
#include <cstdio>
#include <cstring>

#include "ftpd/depot/VQClient.h"
#include "ftpd/session/FtpService.h"
#include "ftpd/session/MsgFtpSession.h"
#include "ftpd/wire/FtpControlConn.h"
#include "ftpd/wire/FtpFileEntry.h"
#include "ftpd/wire/FtpPath.h"
#include "ftpd/wire/FtpUtil.h"
#include "ftpd/wire/MsgFtpReply.h"
#include "ftpd/wire/MsgFtpWire.h"
#include "ftpd/workspace/FileMgr.h"
#include "ftpd/workspace/SubmitMgr.h"
#include "support/files/FileSys.h"
#include "support/service/Logger.h"
#include "support/text/DebugLog.h"

namespace {

StrPtr Var(StrDict* d, const char* name) {
    const StrPtr* v = d->GetVar(name);
    return v ? *v : StrPtr();
}

bool Contains(const StrPtr& s, const char* what) {
    size_t n = strlen(what);
    for (uint32_t i = 0; i + n <= s.Length(); i++) {
        if (!memcmp(s.Text() + i, what, n))
            return true;
    }
    return false;
}

// The argument of LIST or NLST without the option words ("-a", "-la", ...)
// that clients put before the path.
void StripListOptions(const StrPtr& arg, StrBuf* out) {
    const char* p = arg.Text();
    const char* end = p + arg.Length();
    while (p < end && *p == '-') {
        while (p < end && *p != ' ')
            p++;
        while (p < end && *p == ' ')
            p++;
    }
    out->Clear();
    out->AppendBytes(p, static_cast<uint32_t>(end - p));
    out->EnsureNul();
}

} // namespace

void FtpService::CmdPort(Error* e) {
    StrBuf peer;
    GetPeerAddress(&peer);
    const FtpPortArgument port = FtpUtil::ParsePortArgument(*words[1], peer);
    FtpReply r;
    StrBuf refused; // the host or the port refused
    switch (port.verdict) {
    case FtpPortArgument::Verdict::Accepted:
        SetDataPort(port.Address());
        r.Set(MsgFtpReply::CommandOk200).ParamBuf(*words[0]);
        Reply(r, e);
        return;
    case FtpPortArgument::Verdict::Malformed:
        r.Set(MsgFtpReply::BadArguments501).ParamBuf(*words[0]).Append(port.Reason()).Append("\n");
        Reply(r, e);
        return;
    case FtpPortArgument::Verdict::ThirdParty:
        refused.Assign(port.host);
        break;
    case FtpPortArgument::Verdict::PrivilegedPort:
        refused.AppendInt(port.port);
        break;
    }
    r.Set(MsgFtpReply::NotForParameter504)
        .ParamBuf(*words[0])
        .ParamBuf(refused)
        .Append(port.Reason())
        .Append("\n");
    Reply(r, e);
}

void FtpService::CmdPasv(Error* e) {
    FtpReply r;
    StrBuf local;
    GetLocalAddress(&local);
    StrBuf listen(local);
    listen.Append(":0");
    ListenData(listen, e);
    const StrPtr* bound = e->Test() ? nullptr : GetDataAddress();
    const char* colon = bound ? strrchr(bound->Text(), ':') : nullptr;
    if (!colon || strchr(local.Text(), ':')) {
        // Only IPv4 addresses can be written in PASV's form.
        r.Set(MsgFtpReply::PassiveFailed451);
        Reply(r, e);
        return;
    }
    int port = atoi(colon + 1);
    StrBuf numbers;
    for (uint32_t i = 0; i < local.Length(); i++)
        numbers.Extend(local.Text()[i] == '.' ? ',' : local.Text()[i]);
    numbers.Extend(',');
    numbers.AppendInt(port / 256);
    numbers.Extend(',');
    numbers.AppendInt(port % 256);
    r.Set(MsgFtpReply::Passive227).ParamBuf(numbers);
    Reply(r, e);
}

FtpService::TransferStart FtpService::StartTransfer(const char* mode, FtpReply* reply, Error* e) {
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

void FtpService::CmdRetr(Error* e) {
    FtpReply r;
    StrBuf local;
    if (!ResolveArgumentOrRefuse(MsgFtpReply::NoSuchFile550, &local, e))
        return;
    FileMgr* files = GetFileMgr();
    FtpFileList list;
    files->Fstat(local, &list, 0, e);
    if (e->Test()) {
        r.Set(MsgFtpReply::ReasonFollows550).ParamBuf(*words[0]).AppendError(e);
        Reply(r, e);
        return;
    }
    if (list.Count() != 1 || list.Get(0)->kind == FtpFileEntry::Directory) {
        r.Set(MsgFtpReply::NoSuchFile550).ParamBuf(*words[0]);
        Reply(r, e);
        return;
    }
    StrBuf path(list.Get(0)->localPath.Length() ? list.Get(0)->localPath : local);
    // Only a symbolic link needs the walk; its first step would ask again.
    const int follow = list.Get(0)->kind == FtpFileEntry::Symlink ? 1 : 0;
    if (!files->SyncHead(&path, follow, e)) {
        r.Set(MsgFtpReply::ReasonFollows550)
            .ParamBuf(*words[0])
            .Append("Error fetching file from the depot\n")
            .AppendError(e);
        Reply(r, e);
        return;
    }
    std::unique_ptr<FileSys> file = OpenLocalFile(path, false, e);
    if (e->Test()) {
        r.Set(MsgFtpReply::InternalError450).ParamBuf(*words[0]).AppendError(e);
        Reply(r, e);
        return;
    }
    TransferStart start = StartTransfer(type ? "BINARY" : "ASCII", &r, e);
    if (start == TransferStart::Ended) {
        Error ignored;
        file->Close(&ignored);
        return;
    }
    bool ok = false;
    if (start == TransferStart::NoData) {
        ProcessLogger().Report(e);
        e->Clear();
        Error ignored;
        file->Close(&ignored);
        CloseData();
    } else {
        SendFile(file.get(), e);
        Error closeError;
        file->Close(&closeError);
        if (e->Test()) {
            EndTransfer(true, e, &r);
        } else {
            EndTransfer(false, nullptr, &r);
            ok = true;
            Error syncError;
            files->SyncNone(&path, 0, &syncError);
            if (syncError.Test())
                ProcessLogger().Report(&syncError);
        }
    }
    if (DebugLog::Level(DT_FTP) >= 3)
        LogTransfer(path, *words[0], ok);
    Reply(r, e);
}

void FtpService::CmdStor(Error* e) {
    FtpReply r;
    StrBuf path;
    if (!ResolvePath(*words[1], &path, e)) {
        r.Set(MsgFtpReply::BadArguments501).ParamBuf(*words[0]).AppendError(e);
        e->Clear();
        Reply(r, e);
        return;
    }
    // Names the server would read as patterns are refused before any query.
    if (Contains(path, "*") || Contains(path, "...") || !FileMgr::IsPlainPath(path)) {
        r.Set(MsgFtpReply::BadArguments501).ParamBuf(*words[0]);
        Reply(r, e);
        return;
    }
    FileMgr* files = GetFileMgr();
    StrBuf probe(path);
    int dir = files->IsDirectory(&probe, e);
    if (e->Test()) {
        r.Set(MsgFtpReply::InternalError450).ParamBuf(*words[0]).AppendError(e);
        Reply(r, e);
        return;
    }
    if (dir) {
        r.Set(MsgFtpReply::NotPlainFile553).ParamBuf(*words[0]);
        Reply(r, e);
        return;
    }
    if (files->FollowSymlinks(&path, e) == FileMgr::LinkWalk::Failed) {
        r.Set(MsgFtpReply::ReasonFollows553).ParamBuf(*words[0]).AppendError(e);
        Reply(r, e);
        return;
    }
    const StrPtr* root = GetVar("clientRoot");
    FtpPath parent(root ? *root : StrPtr());
    (void)parent.JoinLocalStr(path); // resolved under the root
    parent.UpOneLevel();
    if (!parent.IsFtpPath("/")) {
        StrBuf p(parent.GetLocal());
        int parentDir = files->IsDirectory(&p, e);
        if (e->Test()) {
            r.Set(MsgFtpReply::ReasonFollows553).ParamBuf(*words[0]).AppendError(e);
            Reply(r, e);
            return;
        }
        if (!parentDir) {
            r.Set(MsgFtpReply::NoSuchFile553).ParamBuf(*words[0]);
            Reply(r, e);
            return;
        }
    }

    int opened = files->StartUpload(path, e);
    if (opened == FileMgr::OpenFailed) {
        r.Set(MsgFtpReply::InternalError450).ParamBuf(*words[0]);
        if (e->Test())
            r.AppendError(e);
        else
            r.Append("The file may be locked by another user\n");
        files->FinishUpload(path);
        Reply(r, e);
        return;
    }
    // Set when the server has already dropped the open (the revert before
    // the second open), so that what is left to undo is the local copy.
    bool serverReverted = false;
    // The file is received beside its target and moved onto it only once
    // whole, so the target never holds part of an upload.
    StrBuf temp;
    FileMgr::UploadTempPath(path, &temp);
    std::unique_ptr<FileSys> file = OpenLocalFile(temp, true, e);
    if (e->Test()) {
        r.Set(MsgFtpReply::InternalError450).ParamBuf(*words[0]).AppendError(e);
        Error keep(*e);
        e->Clear();
        UndoUpload(path, opened, false);
        *e = keep;
        files->FinishUpload(path);
        Reply(r, e);
        return;
    }
    TransferStart start = StartTransfer(type ? "BINARY" : "ASCII", &r, e);
    if (start == TransferStart::Ended) {
        Error ignored;
        file->Close(&ignored);
        UndoUpload(path, opened, false);
        files->FinishUpload(path);
        return;
    }

    bool ok = false;
    if (start == TransferStart::NoData) {
        Error ignored;
        file->Close(&ignored);
    } else {
        ReceiveFile(file.get(), e);
        if (!e->Test())
            file->Close(e);
        // The data's clean end is not yet a whole file: a client killed
        // mid-upload ends its data connection as cleanly as a finished one,
        // and its control connection ends with it. An ABOR that came with
        // the end stops the upload too.
        if (!e->Test())
            CheckUploadEnd(e);
        if (!e->Test()) {
            std::unique_ptr<FileSys> target = FileSys::NewForType(FileType::Binary);
            target->SetPath(path);
            file->Rename(target.get(), e);
        }
        if (e->Test()) {
            Error ignored;
            file->Close(&ignored);
            EndTransfer(true, e, &r);
        } else {
            CloseData();
            ok = true;
        }
    }
    if (ok && opened == FileMgr::OpenedForAdd) {
        // Opened again, so that the server types the file by what came.
        files->Revert(path, e);
        if (!e->Test()) {
            // Until the second open takes, nothing is opened for the file.
            serverReverted = true;
            if (files->ReopenForAdd(path, e) != FileMgr::OpenFailed)
                serverReverted = false;
        }
        if (e->Test() || serverReverted) {
            // Refused without an error: as for the first open, a lock
            // another user took meanwhile.
            r.Set(MsgFtpReply::ReopenFailed451);
            if (e->Test())
                r.AppendError(e);
            else
                r.Append("The file may be locked by another user\n");
            ok = false;
        }
    }
    bool replied = false;
    if (ok) {
        // The upload counts once the 226 has reached the client: the
        // session settles it when the client next speaks or goes.
        r.Set(MsgFtpReply::TransferComplete226);
        Error sendError;
        Reply(r, &sendError);
        replied = true;
        if (sendError.Test()) {
            ProcessLogger().Report(&sendError);
            ok = false;
        } else {
            unsettled = std::make_unique<UnsettledUpload>(UnsettledUpload{path, opened});
        }
    }
    if (DebugLog::Level(DT_FTP) >= 3)
        LogTransfer(path, StrPtr("PUT"), ok);
    if (ok)
        return;
    // A failure leaves nothing of the upload behind.
    Error keep(*e);
    e->Clear();
    UndoUpload(path, opened, serverReverted);
    *e = keep;
    files->FinishUpload(path);
    if (!replied)
        Reply(r, e);
}

void FtpService::CheckUploadEnd(Error* e) {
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

void FtpService::UndoUpload(const StrPtr& path, int opened, bool serverReverted) {
    FileMgr* files = GetFileMgr();
    FileMgr::RemoveUploadTemp(path);
    if (!serverReverted) {
        Error revertError;
        files->Revert(path, &revertError);
        if (revertError.Test()) {
            ProcessLogger().Report(&revertError);
            return;
        }
    }
    if (opened == FileMgr::OpenedForAdd) {
        std::unique_ptr<FileSys> f = FileSys::NewForType(FileType::Binary);
        f->SetPath(path);
        Error ignored;
        f->Unlink(&ignored);
    } else {
        Error syncError;
        StrBuf p(path);
        files->SyncNone(&p, 0, &syncError);
    }
}

void FtpService::SettleUpload(UploadFate fate) {
    std::unique_ptr<UnsettledUpload> u = std::move(unsettled);
    if (!u)
        return;
    if (fate == UploadFate::Undo) {
        UndoUpload(u->path, u->opened, false);
        Error note;
        note.Set(MsgFtpSession::UploadUndone) << u->path;
        ProcessLogger().Report(&note);
    } else if (fate == UploadFate::Keep) {
        Error submitError;
        GetSubmitMgr()->OnStore(u->path, u->opened, &submitError);
        if (submitError.Test())
            ProcessLogger().Report(&submitError);
    }
    GetFileMgr()->FinishUpload(u->path);
}

namespace {

enum class ListPattern { Ok, Refused, ServerError };

// The pattern that LIST, NLST and STAT list for an argument: a directory's
// contents, else the file or pattern itself.
ListPattern MakeListPattern(FtpService* s, const StrBuf* word, StrBuf* pattern, Error* e) {
    StrBuf arg;
    if (word)
        StripListOptions(*word, &arg);
    if (!arg.Length())
        arg.Assign("*");
    if (Contains(arg, "...")) {
        e->Set(MsgFtpSession::WholeTree);
        return ListPattern::Refused;
    }
    StrBuf local;
    if (!s->ResolvePath(arg, &local, e))
        return ListPattern::Refused;
    if (!FileMgr::CheckPlainPath(local, true, e))
        return ListPattern::Refused;
    StrBuf ftp;
    s->FtpFormOf(local, &ftp);
    bool dir = ftp.Length() == 1 && ftp.Text()[0] == '/';
    if (!dir && !Contains(local, "*")) {
        StrBuf probe(local);
        dir = s->GetFileMgr()->IsDirectory(&probe, e) != 0;
        if (e->Test())
            return ListPattern::ServerError;
        if (dir)
            local.Assign(probe);
    }
    pattern->Assign(local);
    if (dir) {
        if (!(pattern->Length() && pattern->Text()[pattern->Length() - 1] == '/'))
            pattern->Extend('/');
        pattern->Append("*");
    }
    return ListPattern::Ok;
}

} // namespace

bool FtpService::ListArgument(FtpFileList* list, Error* e) {
    FtpReply r;
    StrBuf pattern;
    ListPattern made = MakeListPattern(this, words[1].get(), &pattern, e);
    if (made == ListPattern::Refused) {
        r.Set(MsgFtpReply::NoSuchFile550).ParamBuf(*words[0]).AppendError(e);
        e->Clear();
        Reply(r, e);
        return false;
    }
    if (made == ListPattern::Ok)
        GetFileMgr()->List(pattern, list, e);
    if (e->Test()) {
        r.Set(MsgFtpReply::InternalError450).ParamBuf(*words[0]).AppendError(e);
        Reply(r, e);
        return false;
    }
    return true;
}

void FtpService::CmdList(Error* e) {
    FtpReply r;
    bool names = StrPtr::CompareNoCase(words[0]->Text(), "nlst") == 0;
    FtpFileList list;
    if (!ListArgument(&list, e))
        return;
    int oldType = SetType(0);
    TransferStart start = StartTransfer("ASCII", &r, e);
    if (start == TransferStart::Ended) {
        SetType(oldType);
        return;
    }
    if (start == TransferStart::Open) {
        Error sent;
        StrBuf user(Var(this, "userName"));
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
        EndTransfer(sent.Test(), nullptr, &r);
    }
    SetType(oldType);
    Reply(r, e);
}

void FtpService::StatListing(Error* e) {
    FtpReply r;
    FtpFileList list;
    if (!ListArgument(&list, e))
        return;
    r.Set(MsgFtpReply::FileStatus213).Append("Directory listing:\r\n");
    StrBuf user(Var(this, "userName"));
    for (int i = 0; i < list.Count(); i++) {
        StrBuf line;
        list.Get(i)->FormatListLine(user, &line);
        r.Append(line).Append("\r\n");
    }
    r.Append("End of Status\n");
    Reply(r, e);
}

void FtpService::CmdSize(Error* e) {
    FtpReply r;
    StrBuf local;
    if (!ResolveArgumentOrRefuse(MsgFtpReply::NoSuchFile550, &local, e))
        return;
    FileMgr* files = GetFileMgr();
    // A file found is the answer; only otherwise does it matter whether the
    // name is a directory.
    FtpFileList list;
    files->Fstat(local, &list, 0, e);
    int dir = 0;
    if (!e->Test() && list.Count() != 1) {
        StrBuf probe(local);
        dir = files->IsDirectory(&probe, e);
    }
    if (e->Test())
        r.Set(MsgFtpReply::ReasonFollows550).ParamBuf(*words[0]).AppendError(e);
    else if (dir)
        r.Set(MsgFtpReply::NotPlainFile550).ParamBuf(local);
    else if (list.Count() != 1)
        r.Set(MsgFtpReply::NoSuchFile550).ParamBuf(local);
    else {
        StrBuf size;
        list.Get(0)->FormatSize(&size);
        size.Append("\n");
        r.Set(MsgFtpReply::FileStatus213).Append(size);
    }
    Reply(r, e);
}

void FtpService::CmdMdtm(Error* e) {
    FtpReply r;
    StrBuf local;
    if (!ResolveArgumentOrRefuse(MsgFtpReply::NoSuchFile550, &local, e))
        return;
    StrBuf ftp;
    FtpFormOf(local, &ftp);
    if (ftp.Length() == 1 && ftp.Text()[0] == '/') {
        r.Set(MsgFtpReply::NotPlainFile550).ParamBuf(*words[1]);
        Reply(r, e);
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
    if (e->Test()) {
        r.Set(MsgFtpReply::ReasonFollows550).ParamBuf(*words[0]).AppendError(e);
    } else if (list.Count() == 1) {
        StrBuf when;
        list.Get(0)->FormatMdtm(&when);
        when.Append("\n");
        r.Set(MsgFtpReply::FileStatus213).Append(when);
    } else if (dirs.Count() == 1) {
        r.Set(MsgFtpReply::NotPlainFile550).ParamBuf(*words[1]);
    } else {
        r.Set(MsgFtpReply::NoSuchFile550).ParamBuf(*words[0]);
    }
    Reply(r, e);
}

void FtpService::CmdDele(Error* e) {
    FtpReply r;
    StrBuf local;
    if (!ResolveArgumentOrRefuse(MsgFtpReply::NoSuchFile550, &local, e))
        return;
    int deleted = GetFileMgr()->Delete(&local, e);
    if (!e->Test() && deleted)
        GetSubmitMgr()->OnDelete(local, e);
    if (e->Test())
        r.Set(MsgFtpReply::ReasonFollows550).ParamBuf(*words[0]).AppendError(e);
    else if (deleted)
        r.Set(MsgFtpReply::Successful250).ParamBuf(*words[0]);
    else
        r.Set(MsgFtpReply::NoSuchFile550).ParamBuf(*words[0]);
    Reply(r, e);
}

void FtpService::CmdAbor(Error* e) {
    FtpReply r;
    r.Set(MsgFtpReply::AbortSuccessful226);
    Reply(r, e);
}

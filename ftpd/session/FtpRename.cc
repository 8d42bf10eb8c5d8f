// Rename: RNFR with its RNTO, a file renamed by integrating it to the new
// name and deleting the old one (a file only added in this session is moved
// on the disk), and a directory renamed file by file.
#include <cstring>

#include "client/net/MsgNet.h"
#include "ftpd/depot/VQClient.h"
#include "ftpd/session/FtpService.h"
#include "ftpd/session/MsgFtpSession.h"
#include "ftpd/wire/FtpFileEntry.h"
#include "ftpd/wire/MsgFtpReply.h"
#include "ftpd/workspace/FileMgr.h"
#include "ftpd/workspace/MsgFileMgr.h"
#include "ftpd/workspace/SubmitMgr.h"
#include "support/files/FileSys.h"
#include "support/service/Logger.h"

namespace {

bool Is(const StrPtr* word, const char* text) {
    return word && StrPtr::CompareNoCase(word->Text(), text) == 0;
}

} // namespace

void FtpService::CmdRnto(Error* e) {
    FtpReply r;
    r.Set(MsgFtpReply::BadSequence503);
    Reply(r, e);
}

bool FtpService::CheckRenameSource(StrBuf* path, FtpReply* reply, Error* e) {
    StrBuf local;
    if (!ResolvePlainArgument(&local, e)) {
        e->Clear();
        reply->Set(MsgFtpReply::NoSuchFile550).ParamBuf(*words[0]);
        return false;
    }
    FileMgr* files = GetFileMgr();
    StrBuf probe(local);
    if (files->IsFile(&probe, 0, e)) {
        path->Assign(probe);
        return true;
    }
    if (e->Test())
        return false;
    probe.Assign(local);
    if (files->IsDirectory(&probe, e)) {
        path->Assign(probe);
        return true;
    }
    if (!e->Test())
        reply->Set(MsgFtpReply::NoSuchFile550).ParamBuf(*words[0]);
    return false;
}

bool FtpService::CheckRenameTarget(StrBuf* path, FtpReply* reply, Error* e) {
    StrBuf local;
    if (!ResolvePlainArgument(&local, e)) {
        e->Clear();
        reply->Set(MsgFtpReply::NoSuchFile553).ParamBuf(*words[0]);
        return false;
    }
    FileMgr* files = GetFileMgr();
    StrBuf probe(local);
    int exists = files->IsFile(&probe, 0, e);
    if (!e->Test() && !exists) {
        probe.Assign(local);
        exists = files->IsDirectory(&probe, e);
    }
    if (e->Test())
        return false;
    path->Assign(local);
    return !exists;
}

void FtpService::CmdRnfr(Error* e) {
    FtpReply r;
    StrBuf source;
    if (!CheckRenameSource(&source, &r, e)) {
        if (e->Test())
            r.Set(MsgFtpReply::ReasonFollows450).ParamBuf(*words[0]).AppendError(e);
        Reply(r, e);
        return;
    }
    FtpReply supply;
    supply.Set(MsgFtpReply::SupplyDestination350);
    Reply(supply, e);
    if (e->Test())
        return;

    ReadNextCommand(e);
    if (e->Test()) {
        // The session cannot go on: the client hears why before it closes.
        FtpReply closing;
        if (e->MatchesId(MsgNet::Interrupted))
            closing.Set(MsgFtpReply::TimedOut421);
        else
            closing.Set(MsgFtpReply::NotAvailable421).AppendError(e);
        Error ignored;
        Reply(closing, &ignored);
        quit = 1;
        return;
    }
    if (RefuseLineWithZero(e))
        return;
    if (!Is(words[0].get(), "rnto")) {
        r.Set(MsgFtpReply::BadSequence503);
        Reply(r, e);
        return;
    }
    if (!RequireArgument(&r)) {
        Reply(r, e);
        return;
    }
    StrBuf target;
    if (!CheckRenameTarget(&target, &r, e)) {
        if (e->Test()) {
            r.Set(MsgFtpReply::ReasonFollows450).ParamBuf(*words[0]).AppendError(e);
        } else if (!target.Length()) {
            // refused name: reply already set
        } else {
            r.Set(MsgFtpReply::TargetExists553).ParamBuf(source).ParamBuf(target);
        }
        Reply(r, e);
        return;
    }

    FileMgr* files = GetFileMgr();
    StrBuf probe(source);
    if (files->IsFile(&probe, 0, e)) {
        RenameFile(probe, target, e);
        if (!e->Test())
            GetSubmitMgr()->OnRename(e);
    } else if (!e->Test() && (probe.Assign(source), files->IsDirectory(&probe, e))) {
        int handled = RenameDirectory(probe, target, e);
        if (handled > 0 && !e->Test()) {
            GetSubmitMgr()->OnRename(e);
            files->ClearCreatedDirs();
            createdDirs = 0;
        }
    } else if (!e->Test()) {
        // The source went away between RNFR and RNTO.
        r.Set(MsgFtpReply::NoSuchFile550).ParamBuf(*words[0]);
        Reply(r, e);
        return;
    }
    if (e->Test())
        r.Set(MsgFtpReply::InternalError553).ParamBuf(*words[0]).AppendError(e);
    else
        r.Set(MsgFtpReply::Successful250).ParamBuf(*words[0]);
    Reply(r, e);
}

void FtpService::RenameFile(const StrPtr& source, const StrPtr& target, Error* e) {
    FileMgr* files = GetFileMgr();
    FtpFileList targets;
    files->Fstat(target, &targets, 1, e);
    if (e->Test())
        return;
    if (targets.Count() > 1) {
        e->Set(MsgFtpSession::RenameWildcards);
        return;
    }
    bool hadTarget = targets.Count() == 1;
    bool targetDeleted = false;
    if (hadTarget) {
        const FtpFileEntry* t = targets.Get(0);
        bool openedForDelete = t->action == StrPtr("delete");
        bool deletedAtHead = !t->action.Length() && t->headAction == StrPtr("delete");
        if (!openedForDelete && !deletedAtHead) {
            e->Set(MsgFtpSession::RenameNoOverwrite) << target;
            return;
        }
        if (openedForDelete) {
            files->Revert(target, e);
            if (e->Test())
                return;
        }
        targetDeleted = t->headAction == StrPtr("delete");
    }

    FtpFileList sources;
    files->Fstat(source, &sources, 0, e);
    if (e->Test())
        return;
    if (sources.Count() > 1) {
        e->Set(MsgFtpSession::RenameWildcards);
        return;
    }
    if (sources.Count() == 0) {
        e->Set(MsgFileMgr::FileNotFound) << source;
        return;
    }
    StrBuf action(sources.Get(0)->action);

    if (action == StrPtr("add")) {
        // Never submitted: the local file moves and is added again. The
        // target (and every directory it would make) must lie beneath the
        // root before anything changes, so that a refused rename leaves
        // the file opened and creates nothing; and again after the parents
        // are made.
        if (!CheckBeneathRoot(target, e))
            return;
        files->Revert(source, e);
        if (e->Test())
            return;
        std::unique_ptr<FileSys> from = OpenLocalFile(source, false, e);
        if (e->Test())
            return;
        Error ignored;
        from->Close(&ignored);
        std::unique_ptr<FileSys> to = FileSys::NewForType(FileType::Binary);
        to->SetPath(target);
        to->MakeParentDirs(target, e);
        if (!e->Test() && !CheckBeneathRoot(target, e))
            return;
        if (!e->Test())
            from->Rename(to.get(), e);
        if (e->Test())
            return;
        if (files->OpenForWrite(target, e) == FileMgr::OpenFailed && !e->Test())
            e->Set(MsgFileMgr::LockedByOther) << target;
        return;
    }
    if (action == StrPtr("edit") || action == StrPtr("branch") || action == StrPtr("integrate")) {
        files->Resolve(source, "-ay", e);
        if (e->Test())
            return;
        GetSubmitMgr()->OnRename(e);
        if (e->Test())
            return;
    }

    StrBuf from(source);
    files->SyncHead(&from, 0, e);
    if (e->Test())
        return;
    if (hadTarget) {
        StrBuf to(target);
        files->SyncHead(&to, 0, e);
        if (e->Test())
            return;
    }
    int done =
        files->Integrate(source, target, targetDeleted ? VQClient::IntegDeletedTarget : 0, e);
    if (e->Test())
        return;
    if (done == 2) {
        files->Integrate(source, target, VQClient::IntegForce, e);
        if (e->Test())
            return;
    }
    StrBuf old(source);
    files->Delete(&old, e);
}

int FtpService::RenameDirectory(const StrPtr& source, const StrPtr& target, Error* e) {
    FileMgr* files = GetFileMgr();
    StrBuf below(source);
    below.Append("/...");
    FtpFileList list;
    GetClient()->Fstat(below, &list, 0, e);
    if (e->Test())
        return 0;
    const StrPtr* rootVar = GetVar("clientRoot");
    int handled = 0;
    for (int i = 0; i < list.Count(); i++) {
        const StrBuf& old = list.Get(i)->localPath;
        if (old.Length() <= source.Length() + 1 ||
            memcmp(old.Text(), source.Text(), source.Length()) != 0 ||
            old.Text()[source.Length()] != '/')
            continue;
        StrBuf moved(target);
        moved.Append(StrPtr(old.Text() + source.Length(), old.Length() - source.Length()));
        RenameFile(old, moved, e);
        if (e->Test())
            break;
        handled++;
        std::unique_ptr<FileSys> f = FileSys::NewForType(FileType::Binary);
        if (rootVar)
            f->removeStop.Assign(*rootVar);
        Error ignored;
        f->RemoveEmptyParents(old, &ignored);
    }
    if (!e->Test() && files->IsCreatedDir(source)) {
        files->RemoveCreatedDir(source);
        files->AddCreatedDir(target);
    }
    return handled;
}

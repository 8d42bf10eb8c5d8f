// The file-transfer handlers of the Client: the depot server writes
// workspace files ("client-OpenFile", "client-WriteFile", "client-CloseFile"
// and their diff and match forms), moves, deletes, re-permissions and
// converts them, asks about them ("client-CheckFile"), pulls their content
// ("client-SendFile") and starts parallel transfer programs
// ("client-ReceiveFiles").
//
// Every path a server names passes the permitted-path rule before anything
// is touched: never the ticket or trust file, and, when a workspace root is
// known, beneath it with the parent directory resolved (ClientFileRules);
// where a handler reads or digests the content (here and in the merge and
// reconcile handlers: PathUse::Reads), a link in the last place must
// resolve beneath it too. In server mode the root is the workspace directory
// the caller set and nothing outside it is ever read or written. A workspace
// file is never written in place: the bytes go to a fresh temporary beside
// it, renamed over it when the server commits, so a failed transfer leaves
// the old file whole.
//
// Process-wide state: the latched "filesys.client.nullsync" flag (atomic).
#include "client/api/Client.h"

#include "client/api/ClientFile.h"
#include "client/api/ClientFileRules.h"
#include "client/api/ClientUser.h"
#include "client/api/MsgClientFiles.h"
#include "client/api/ProgressReport.h"
#include "client/rpc/RpcBuffer.h"
#include "support/files/Md5Digest.h"
#include "support/config/EnvSettings.h"
#include "support/text/TunableTable.h"
#include "support/files/FileSys.h"
#include "support/map/IgnoreRules.h"
#include "support/files/PosixFs.h"
#include "support/i18n/CharSetCvt.h"
#include "support/sys/ChildRunner.h"
#include "support/text/MsgText.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <vector>

namespace {

std::atomic<int> nullSync{0};

StrBuf Copy(const StrPtr* p) {
    return p ? StrBuf(*p) : StrBuf();
}

bool Is(const StrPtr* p, const char* text) {
    return p && *p == StrPtr(text);
}

// The roots a path must lie beneath, and whether any path may be taken at
// all. In server mode only the workspace directory the caller set counts;
// with none set, nothing is permitted. Elsewhere the client path, else the
// initial root; with neither every path is permitted. roots refers to the
// client's own setting, which stays as it is while a handler runs.
[[nodiscard]] bool PermittedRoots(Client* c, StrPtr& roots) {
    if (c->IsServerMode()) {
        roots = c->IsCwdSet() ? c->GetCwd() : StrPtr();
        return roots.Length() != 0;
    }
    roots = c->GetClientPath();
    if (!roots.Length())
        roots = c->GetInitRoot();
    return true;
}

// The permitted-path rule: false (and e set) for the ticket or trust file,
// a path through the reserved name, or a path outside the permitted area.
// readsThrough: the caller reads or copies the file's content through a
// link in the last place.
[[nodiscard]] bool CheckPath(Client* c, const StrPtr& path, bool readsThrough, Error* e) {
    StrPtr roots;
    bool any = PermittedRoots(c, roots);
    bool ok = any && !ClientFileRules::HasComponent(path, c->GetReservedName()) &&
              !ClientFileRules::SamePath(path, c->GetTicketFile()) &&
              !ClientFileRules::SamePath(path, c->GetTrustFile()) &&
              ClientFileRules::IsPermittedPath(path, roots, readsThrough, c->GetPermittedRoots());
    if (!ok)
        e->Set(MsgClientFiles::NotInPermittedPath) << path << roots;
    return ok;
}

// A file object for the path in the named variable. null with e unchanged
// when reading failed; null with the refusal already reported otherwise.
std::unique_ptr<FileSys> MakeFile(Client* c, const StrPtr& var, PathUse use, Error* e) {
    const StrPtr* p = c->GetFileNameDict()->GetRequiredVar(var, e);
    if (e->Test())
        return nullptr;
    StrBuf path(*p);
    int type = ClientUtil::DecodeFileType(c->GetVar("type"));
    std::unique_ptr<FileSys> f = c->GetUi()->CreateFileSys(type);
    if (!f)
        f = FileSys::NewForType(FileType::Binary);
    f->SetContentCharSet(c->GetContentCharset());
    f->SetPathChecked(path, e);
    // In server mode every write stays beneath the workspace directory by
    // construction, whatever the rule below saw.
    if (c->IsServerMode() && c->IsCwdSet())
        f->SetWriteRoot(c->GetCwd());
    const bool readsThrough =
        use == PathUse::Reads && FileType::LowKind(f->GetType()) != FileType::Symlink;
    if (e->Test() || !CheckPath(c, path, readsThrough, e)) {
        c->ReportError(e);
        return nullptr;
    }
    return f;
}

// A new object of the same file type and content charset.
std::unique_ptr<FileSys> Sibling(Client* c, FileSys* f) {
    std::unique_ptr<FileSys> g = c->GetUi()->CreateFileSys(f->GetType());
    if (!g)
        g = FileSys::NewForType(f->GetType());
    g->SetContentCharSet(f->GetContentCharSet());
    g->SetWriteRoot(f->GetWriteRoot());
    return g;
}

// A converter of its own for a file that keeps converting across calls.
std::unique_ptr<CharSetCvt> OwnConverter(int from, int to) {
    if (from == to || (from <= 0 && to <= 0) || from < 0 || to < 0)
        return nullptr;
    CharSetCvt* cached = CharSetCvt::GetCached(from, to);
    return cached ? cached->Duplicate() : nullptr;
}

// Removes the emptied parent directories of path, never the workspace root
// nor anything above it.
void RemoveEmptyParents(Client* c, FileSys* f, const StrPtr& path) {
    StrPtr roots;
    if (!PermittedRoots(c, roots))
        return; // nothing is permitted, so nothing is removed
    StrBuf root(roots);
    if (const char* semi = static_cast<const char*>(memchr(root.Text(), ';', root.Length())))
        root.SetLength(static_cast<uint32_t>(semi - root.Text()));
    f->removeStop.Assign(root);
    Error ignored;
    f->RemoveEmptyParents(path, &ignored);
}

ClientFile* FindFile(Client* c, const StrPtr& handle, Error* e) {
    return c->GetHandles().Get<ClientFile>(handle, e);
}

bool DigestEquals(const StrPtr& a, const StrPtr& b) {
    return a.Length() && StrPtr::CompareNoCase(a, b) == 0;
}

// The MD5 of the file's content as the server sees it (through the
// converter from the content charset to UTF-8).
void LocalDigest(Client* c, FileSys* f, StrBuf& out, Error* e) {
    std::unique_ptr<CharSetCvt> cvt = OwnConverter(c->GetContentCharset(), CharSetApi::Utf8);
    f->SetContentConverter(cvt.get());
    f->ComputeDigest(&out, e);
    f->SetContentConverter(nullptr);
}

} // namespace

ClientFile::~ClientFile() = default;

std::unique_ptr<FileSys> Client::MakeFileSys(const StrPtr& varName, Error* e) {
    return MakeFile(this, varName, PathUse::Names, e);
}

std::unique_ptr<FileSys> Client::MakeFileSys(const StrPtr& varName, PathUse use, Error* e) {
    return MakeFile(this, varName, use, e);
}

bool Client::CheckPermittedPath(const StrPtr& path, PathUse use, Error* e) {
    if (use != PathUse::Lists)
        return CheckPath(this, path, use == PathUse::Reads, e);
    // A directory is judged by a name inside it, so the root itself passes
    // and a directory reached through a link out of the root does not.
    StrBuf probe(path);
    while (probe.Length() > 1 && probe[probe.Length() - 1] == '/')
        probe.SetLength(probe.Length() - 1);
    probe.AppendCStr("/x");
    StrPtr roots;
    bool any = PermittedRoots(this, roots);
    if (any && path.Length() && !ClientFileRules::HasComponent(path, GetReservedName()) &&
        ClientFileRules::IsPermittedPath(probe, roots, false, GetPermittedRoots()))
        return true;
    e->Set(MsgClientFiles::NotInPermittedPath) << path << roots;
    return false;
}

namespace {

// The kept object of an opened file, under its handle: failed (with no
// target) when the path is refused. Null when the handler ends.
ClientFile* KeepOpenedFile(Client* c, const StrPtr& handle, const StrPtr& func, Error* e) {
    // A diff reads the workspace file when it closes.
    auto cf = std::make_unique<ClientFile>();
    cf->target =
        MakeFile(c, "path", func == StrPtr("client-OpenDiff") ? PathUse::Reads : PathUse::Names, e);
    if (!cf->target) {
        cf->failed = 1;
        e->Clear();
    }
    ClientFile* file = cf.get();
    c->GetHandles().Put(handle, std::move(cf), e);
    return e->Test() || file->failed ? nullptr : file;
}

// A diff or match target: a temporary in the temporary directory. False
// when the handler ends.
[[nodiscard]] bool PrepareTemporaryTarget(Client* c, ClientFile* file, const StrPtr& func,
                                          Error* e) {
    FileSys* target = file->target.get();
    file->isTemporary = 1;
    target->SetRemoveOnClose();
    file->diffFlags = Copy(c->GetVar("diffFlags"));
    target->SetTempPathInTempDir();
    if (func == StrPtr("client-OpenMatch")) {
        c->StoreMatchCandidates(file, e);
        if (e->IsFatal())
            return false;
    }
    return true;
}

// A workspace file's target: a temporary beside it, once the file may be
// replaced. False with the refusal reported.
[[nodiscard]] bool PrepareWorkspaceTarget(Client* c, ClientFile* file, const StrPtr& path,
                                          Error* e) {
    FileSys* target = file->target.get();
    int st = target->Stat();
    if (c->GetVar("noclobber") &&
        (st & (FileStat::Writable | FileStat::Link)) == FileStat::Writable)
        e->Set(MsgClientFiles::CantClobber) << path;
    // A FIFO, device or directory is never written into or replaced.
    else if ((st & FileStat::Exists) && !(st & FileStat::Link) && (st & FileStat::NotRegular))
        e->Set(MsgClientFiles::NotRegularTarget) << path;
    else if (!(st & (FileStat::Exists | FileStat::Link))) {
        target->MakeParentDirs(path, e);
        if (e->Test())
            e->Set(MsgClientFiles::CantCreateDir) << path;
    }
    if (e->Test()) {
        file->failed = 1;
        c->ReportError(e);
        return false;
    }
    // Every write goes to a temporary beside the file (a link there is
    // replaced, never followed); "client-CloseFile" renames it over.
    file->workspaceFile = std::move(file->target);
    file->target = Sibling(c, file->workspaceFile.get());
    target = file->target.get();
    target->SetTempPathBeside(path);
    target->SetRemoveOnClose();
    if (Is(c->GetVar("perms"), "rw"))
        target->perms = 1;
    if (const StrPtr* t = c->GetVar("time"))
        target->modTime = StrPtr::ParseInt64(*t);
    if (const StrPtr* s = c->GetVar("fileSize"))
        target->sizeHint = StrPtr::ParseInt64(*s);
    return true;
}

// The digest the bytes are checked against at close, when the server sent
// one: attached to the target (summing the bytes as written) for the kinds
// written unchanged, else summed by "client-WriteFile".
void StartVerifyDigest(Client* c, ClientFile* file) {
    FileSys* target = file->target.get();
    const StrPtr* digest = c->GetVar("digest");
    int type = target->GetType();
    int k = FileType::LowKind(type);
    if (!digest || !TunableTable::Get(TUN_LBR_VERIFY_OUT) || k == FileType::Symlink)
        return;
    file->serverDigest = *digest;
    file->digest = std::make_unique<Md5Digest>();
    if (!FileType::IsTextKind(k) && !(type & 0x200) && k != FileType::Resource) {
        target->AttachDigest(file->digest.get());
        file->digestAttached = 1;
    }
}

} // namespace

void Client::HandleOpenFile(Client* c, Error* e) {
    nullSync.store(TunableTable::Get(TUN_FILESYS_CLIENT_NULLSYNC));
    if (nullSync.load())
        return;
    c->ResetTransDicts();
    StrBuf handle = Copy(c->GetRequiredVar("handle", e));
    StrBuf func = Copy(c->GetRequiredVar("func", e));
    StrBuf path = Copy(c->GetFileNameDict()->GetRequiredVar("path", e));
    c->SetSyncTime(0);
    if (e->IsFatal())
        return;
    if (e->Test()) {
        auto empty = std::make_unique<ClientFile>();
        empty->failed = 1;
        Error se;
        c->GetHandles().Put(handle, std::move(empty), &se);
        c->ReportError(e);
        return;
    }
    ClientFile* file = KeepOpenedFile(c, handle, func, e);
    if (!file)
        return;
    file->path = path;
    const bool temporary = func == StrPtr("client-OpenDiff") || func == StrPtr("client-OpenMatch");
    if (!(temporary ? PrepareTemporaryTarget(c, file, func, e)
                    : PrepareWorkspaceTarget(c, file, path, e)))
        return;
    FileSys* target = file->target.get();
    target->Open(1, e);
    if (!e->Test())
        StartVerifyDigest(c, file);
    file->converter = OwnConverter(CharSetApi::Utf8, c->GetContentCharset());
    target->SetContentConverter(file->converter.get());
    if (e->Test()) {
        file->failed = 1;
        c->ReportError(e);
    }
}

void Client::HandleWriteFile(Client* c, Error* e) {
    if (nullSync.load())
        return;
    StrBuf handle = Copy(c->GetRequiredVar("handle", e));
    const StrPtr* data = c->GetRequiredVar("data", e);
    if (e->Test())
        return;
    ClientFile* file = FindFile(c, handle, e);
    if (!file || file->failed || !file->target)
        return;
    if (file->serverDigest.Length() && !file->digestAttached)
        file->digest->Update(*data);
    file->target->Write(data->Text(), static_cast<int>(data->Length()), e);
    if (e->Test()) {
        file->failed = 1;
        c->ReportError(e);
    }
}

void Client::HandleCloseFile(Client* c, Error* e) {
    if (nullSync.load())
        return;
    StrBuf handle = Copy(c->GetRequiredVar("handle", e));
    StrBuf func = Copy(c->GetRequiredVar("func", e));
    bool commit = c->GetVar("commit") != nullptr;
    if (e->Test())
        return;
    ClientFile* file = FindFile(c, handle, e);
    if (!file)
        return;
    FileSys* target = file->target.get();
    if (target) {
        target->Close(e);
        int64_t t = target->modTime ? target->modTime : target->GetModTime();
        c->SetSyncTime(static_cast<int>(t));
    }
    if (!file->failed && !e->Test() && file->serverDigest.Length() && commit) {
        StrBuf computed;
        file->digest->Final(computed);
        // Named by the path the server sent, never a temporary's.
        if (!DigestEquals(computed, file->serverDigest))
            e->Set(MsgClientFiles::Corrupted) << file->path << computed << file->serverDigest;
    }
    if (!file->failed && !e->Test() && target) {
        if (file->isTemporary && func == StrPtr("client-CloseMatch")) {
            c->PickClosestMatch(file, e); // it stays under its handle
            return;
        }
        if (file->isTemporary) {
            std::unique_ptr<FileSys> g = Sibling(c, target);
            g->SetPath(file->path);
            c->GetUi()->DiffFiles(target, g.get(), 0, file->diffFlags.Text(), e);
        } else if (commit) {
            if (file->workspaceFile)
                target->Rename(file->workspaceFile.get(), e);
            if (!e->Test())
                target->ClearRemoveOnClose();
        }
    }
    if (e->Test()) {
        file->failed = 1;
        c->ReportError(e);
    }
    c->GetHandles().Finish(handle); // removes a target not committed
}

void Client::HandleMoveFile(Client* c, Error* e) {
    c->ResetTransDicts();
    StrBuf path = Copy(c->GetFileNameDict()->GetRequiredVar("path", e));
    StrBuf path2 = Copy(c->GetFileNameDict()->GetRequiredVar("path2", e));
    c->GetRequiredVar("type2", e);
    StrBuf confirm = Copy(c->GetRequiredVar("confirm", e));
    if (e->Test())
        return;
    bool force = c->GetVar("force") != nullptr;
    bool perm = c->GetVar("perm") != nullptr;
    bool rmdir = c->GetVar("rmdir") != nullptr;

    std::unique_ptr<FileSys> f = MakeFile(c, "path", PathUse::Names, e);
    if (!f)
        return;
    int st = f->Stat();
    if (!(st & (FileStat::Exists | FileStat::Link))) {
        e->Set(MsgClientFiles::NoSuchFile) << path;
        c->ReportError(e);
        return;
    }
    if (!(perm && !(st & FileStat::Writable)))
        f->perms = 1;
    std::unique_ptr<FileSys> t = MakeFile(c, "path2", PathUse::Names, e);
    if (!t)
        return;
    int st2 = t->Stat();
    if ((st2 & (FileStat::Exists | FileStat::Link)) && !force &&
        !(c->GetNocase() == 0 && StrPtr::Compare(path, path2) == 0)) {
        e->Set(MsgClientFiles::CantOverwrite) << path2;
        c->ReportError(e);
        return;
    }
    t->MakeParentDirs(path2, e);
    if (!e->Test())
        f->Rename(t.get(), e);
    if (!e->Test() && rmdir)
        RemoveEmptyParents(c, f.get(), path);
    if (e->Test()) {
        c->ReportError(e);
        return;
    }
    c->Confirm(confirm);
}

void Client::HandleDeleteFile(Client* c, Error* e) {
    c->SetSyncTime(0);
    c->ResetTransDicts();
    StrBuf path = Copy(c->GetFileNameDict()->GetRequiredVar("path", e));
    if (c->EndsHandler(e))
        return;
    const StrPtr* handleVar = c->GetVar("handle");
    StrBuf handle = Copy(handleVar);
    const StrPtr* rmdir = c->GetVar("rmdir");

    std::unique_ptr<FileSys> f = MakeFile(c, "path", PathUse::Names, e);
    if (!f)
        return;
    int st = f->Stat();
    if ((st & (FileStat::Exists | FileStat::Dir | FileStat::Link)) ==
        (FileStat::Exists | FileStat::Dir))
        return;
    if (c->GetVar("noclobber") && handleVar &&
        (st & (FileStat::Writable | FileStat::Link)) == FileStat::Writable) {
        c->GetHandles().MarkFailed(handle);
        e->Set(MsgClientFiles::CantClobber) << path;
        c->ReportError(e);
        return;
    }
    f->Unlink(e);
    if (e->Test()) {
        // A file that is gone after all is not a failure; one that is still
        // there is, with or without a handle to record it under.
        int after = f->Stat();
        if (!(after & (FileStat::Exists | FileStat::Link))) {
            e->Clear();
        } else {
            if (handleVar)
                c->GetHandles().MarkFailed(handle);
            c->ReportError(e);
            if (!(st & FileStat::Writable) && !(st & FileStat::Link))
                f->Chmod(0, nullptr);
            return;
        }
    }
    if (rmdir) {
        f->preserveCwd = Is(rmdir, "preserveCWD") ? 1 : 0;
        RemoveEmptyParents(c, f.get(), path);
    }
}

void Client::HandleChmodFile(Client* c, Error* e) {
    c->ResetTransDicts();
    c->GetFileNameDict()->GetRequiredVar("path", e);
    StrBuf perms = Copy(c->GetRequiredVar("perms", e));
    if (c->EndsHandler(e))
        return;
    // A change that cannot be made in place copies the content, so a link in
    // the last place must not lead out of the workspace.
    std::unique_ptr<FileSys> f = MakeFile(c, "path", PathUse::Reads, e);
    if (!f)
        return;
    if (const StrPtr* t = c->GetVar("time")) {
        if (f->Stat() & FileStat::Writable) {
            f->modTime = StrPtr::ParseInt64(*t);
            f->ApplyModTime(e);
        }
    }
    if (!e->Test())
        ClientUtil::ChmodPermsOrCopy(f.get(), perms, e);
    if (e->Test())
        c->ReportError(e);
}

namespace {

// The two character sets of "client-ConvertFile" ("charset1", "charset2"),
// by name and number; false when one is missing (e set) or unknown.
[[nodiscard]] bool ReadConvertCharsets(Client* c, StrBuf& name1, StrBuf& name2, int& cs1, int& cs2,
                                       Error* e) {
    const StrPtr* n1 = c->GetNumberedVar("charset", 1);
    const StrPtr* n2 = c->GetNumberedVar("charset", 2);
    if (!n1 || !n2) {
        e->Set(MsgText::RequiredParameterNotSet) << "charset";
        return false;
    }
    name1 = *n1;
    name2 = *n2;
    cs1 = CharSetApi::FromName(name1.Text());
    cs2 = CharSetApi::FromName(name2.Text());
    return cs1 >= 0 && cs2 >= 0;
}

// Opens f for reading and t for writing and copies f into t through their
// converters; false with e set when a step failed (the caller closes both).
[[nodiscard]] bool CopyConverted(FileSys* f, FileSys* t, Error* e) {
    f->Open(0, e);
    if (e->IsEmpty())
        t->Open(1, e);
    int size = FileSys::IoBufferSize();
    std::vector<char> buf(static_cast<size_t>(size));
    while (e->IsEmpty()) {
        int n = f->Read(buf.data(), size, e);
        if (n <= 0)
            break;
        t->Write(buf.data(), n, e);
    }
    return e->IsEmpty();
}

} // namespace

void Client::HandleConvertFile(Client* c, Error* e) {
    c->ResetTransDicts();
    StrBuf path = Copy(c->GetFileNameDict()->GetRequiredVar("path", e));
    StrBuf perms = Copy(c->GetRequiredVar("perms", e));
    if (c->EndsHandler(e))
        return;
    StrBuf name1, name2;
    int cs1 = -1, cs2 = -1;
    if (!ReadConvertCharsets(c, name1, name2, cs1, cs2, e))
        return;

    std::unique_ptr<FileSys> f = MakeFile(c, "path", PathUse::Reads, e);
    if (!f)
        return;
    f->SetContentCharSet(cs1);
    int st = f->Stat();
    if (!(st & FileStat::Exists) || (st & FileStat::Link)) {
        e->Set(MsgClientFiles::ErrorOpening);
        c->ReportError(e);
        return;
    }
    std::unique_ptr<FileSys> t = Sibling(c, f.get());
    t->SetTempPathBeside(path);
    t->SetContentCharSet(cs2);
    t->SetRemoveOnClose();
    std::unique_ptr<CharSetCvt> in = OwnConverter(cs1, CharSetApi::Utf8);
    std::unique_ptr<CharSetCvt> out = OwnConverter(CharSetApi::Utf8, cs2);
    f->SetContentConverter(in.get());
    t->SetContentConverter(out.get());
    auto warn = [&]() {
        e->Set(MsgClientFiles::TranslationFailed) << path << name1 << name2;
        c->ReportError(e);
    };
    if (!CopyConverted(f.get(), t.get(), e)) {
        warn();
        Error ignored;
        f->Close(&ignored);
        t->Close(&ignored);
        t->Unlink(&ignored);
        return;
    }
    f->Close(e);
    t->Close(e);
    if (!e->Test()) {
        t->Rename(f.get(), e);
        if (!e->Test())
            ClientUtil::ChmodPerms(f.get(), perms, e);
    } else {
        Error ignored;
        t->Unlink(&ignored);
    }
    if (!e->IsEmpty())
        warn();
}

namespace {

// Whether a directory of path, from its parent up to stop, is a symbolic
// link; one found is shown and counted.
[[nodiscard]] bool LinkInPath(Client* c, const StrPtr& path, const StrPtr& stop) {
    StrBuf dir(path);
    std::unique_ptr<FileSys> probe = FileSys::NewForType(FileType::Binary);
    for (;;) {
        uint32_t i = dir.Length();
        while (i > 0 && dir.Text()[i - 1] != '/')
            i--;
        if (i <= 1)
            return false;
        dir.SetLength(i - 1);
        probe->SetPath(dir);
        if (probe->Stat() & FileStat::Link) {
            Error m;
            m.Set(MsgClientFiles::SymlinkInPath) << path << dir;
            c->GetUi()->Message(&m);
            c->CountError();
            return true;
        }
        if (StrPtr::Compare(dir, stop) == 0)
            return false;
    }
}

// The ignore check "ignore" asks for: an ignored path is shown and counted,
// and with "client-Ack" a path that is not ignored is confirmed at once.
// True when that answers the request.
[[nodiscard]] bool AnswerIgnoreCheck(Client* c, const StrPtr& path, const StrPtr& ignore,
                                     const StrPtr& confirm) {
    StrBuf where;
    const char* config = c->GetSettings() ? c->GetSettings()->Get("VQCONFIG") : nullptr;
    StrPtr configName(config);
    if (c->GetIgnore()->IsIgnored(path, c->GetIgnoreFile(), config ? &configName : nullptr,
                                  &where)) {
        Error m;
        m.Set(MsgClientFiles::CantAddType) << path << "ignored";
        c->GetUi()->Message(&m);
        c->CountError();
        return true;
    }
    if (ignore != StrPtr("client-Ack"))
        return false;
    if (confirm.Length())
        c->Confirm(confirm);
    return true;
}

// The status of a file the server knows by type: "missing", "same" (its
// digest and size agree) or "exists"; null when the file cannot be made.
const char* StatusOfKnownFile(Client* c, Error* e) {
    std::unique_ptr<FileSys> f = MakeFile(c, "path", PathUse::Reads, e);
    if (!f)
        return nullptr;
    int st = f->Stat();
    bool localLink = (st & FileStat::Link) != 0;
    bool serverLink = FileType::LowKind(f->GetType()) == FileType::Symlink;
    if (!(st & (FileStat::Exists | FileStat::Link)))
        return "missing";
    const StrPtr* digest = c->GetVar("digest");
    if (localLink != serverLink || !digest)
        return "exists";
    const StrPtr* size = c->GetVar("fileSize");
    int64_t want = size ? StrPtr::ParseInt64(*size) : 0;
    if (want && want != f->Size())
        return "exists";
    StrBuf local;
    Error de;
    LocalDigest(c, f.get(), local, &de);
    return !de.Test() && DigestEquals(local, *digest) ? "same" : "exists";
}

// The type a new file is added as, by its detected kind's row of the type
// table and the user's xfiles level; false when the kind cannot be added
// (shown and counted).
[[nodiscard]] bool ChooseAddType(Client* c, const StrPtr& path, StrBuf& type) {
    std::unique_ptr<FileSys> f = c->GetUi()->CreateFileSys(FileType::Binary);
    f->SetContentCharSet(c->GetContentCharset());
    f->SetPath(path);
    const StrPtr* scan = c->GetVar("scanSize");
    int detected = f->DetectType(scan ? static_cast<int>(StrPtr::ParseInt64(*scan)) : -1);
    const ClientTypeRow& row = ClientFileRules::FindTypeRow(detected);
    const StrPtr* force = c->GetVar("forceType");
    const StrPtr* limit = c->GetVar("fileSize");
    Error m;
    switch (row.ActionFor(c->GetXfiles())) {
    case CTA_NAME:
        type = force ? StrBuf(*force) : StrBuf(row.name);
        return true;
    case CTA_ASSUME:
        type = force ? StrBuf(*force) : StrBuf(row.base);
        if (const StrPtr* type2 = c->GetVar("type2"))
            m.Set(MsgClientFiles::AssumingTypeModified) << path << row.name << type << *type2;
        else
            m.Set(MsgClientFiles::AssumingType) << path << row.name << type;
        c->GetUi()->Message(&m);
        return true;
    case CTA_BASE:
        type = row.base;
        m.Set(MsgClientFiles::UsingTypeInstead) << path << row.base << row.name;
        c->GetUi()->Message(&m);
        return true;
    case CTA_COMPRESSED:
        if (force)
            type = *force;
        else if (limit && row.alternative && f->Size() > StrPtr::ParseInt64(*limit))
            type = row.alternative;
        else
            type = row.name;
        return true;
    default:
        m.Set(MsgClientFiles::CantAddType) << path << row.name;
        c->GetUi()->Message(&m);
        c->CountError();
        return false;
    }
}

} // namespace

void Client::HandleCheckFile(Client* c, Error* e) {
    c->ResetTransDicts();
    StrBuf path = Copy(c->GetFileNameDict()->GetRequiredVar("path", e));
    StrBuf confirm = Copy(c->GetRequiredVar("confirm", e));
    if (c->EndsHandler(e))
        return;
    if (!CheckPath(c, path, false, e)) {
        c->ReportError(e);
        return;
    }
    if (const StrPtr* stop = c->GetVar("checkLinks"))
        if (LinkInPath(c, path, *stop))
            return;
    if (const StrPtr* ignore = c->GetVar("ignore"))
        if (AnswerIgnoreCheck(c, path, *ignore, confirm))
            return;
    const char* status = "exists";
    StrBuf type;
    if (const StrPtr* given = c->GetVar("type")) {
        type = *given;
        if (!(status = StatusOfKnownFile(c, e)))
            return;
    } else if (!ChooseAddType(c, path, type)) {
        return;
    }
    c->AddVar("type", type);
    c->AddVar("status", status);
    c->Confirm(confirm);
    if (e->Test())
        c->ReportError(e);
}

namespace {

// What "client-SendFile" asks for.
struct SendRequest {
    StrBuf path, handle, open, write, confirm, decline, perms;
    bool hasPerms = false;
    bool reopen = false;
    int level = 0;
};

// False when the handler must end.
[[nodiscard]] bool ReadSendRequest(Client* c, SendRequest& r, Error* e) {
    r.path = Copy(c->GetFileNameDict()->GetRequiredVar("path", e));
    r.handle = Copy(c->GetRequiredVar("handle", e));
    r.open = Copy(c->GetRequiredVar("open", e));
    r.write = Copy(c->GetRequiredVar("write", e));
    r.confirm = Copy(c->GetRequiredVar("confirm", e));
    r.decline = Copy(c->GetRequiredVar("decline", e));
    if (c->EndsHandler(e))
        return false;
    const StrPtr* permsVar = c->GetVar("perms");
    r.perms = Copy(permsVar);
    r.hasPerms = permsVar != nullptr;
    r.reopen = c->GetVar("reopen") != nullptr;
    r.level = c->GetPeerProtocol();
    return true;
}

// The server vouches for the content ("skipDigestCheck"): "same" at once,
// and the permissions the request asks for.
void AnswerVouchedSame(Client* c, FileSys* f, const SendRequest& r, const StrPtr& digest,
                       Error* e) {
    c->AddVar("status", "same");
    c->AddVar("digest", digest);
    c->Confirm(r.confirm);
    if (r.level >= 42 && r.reopen) {
        f->ChmodOrReplace(1, e);
        if (e->Test())
            c->ReportError(e);
    } else if (r.hasPerms) {
        Error ignored;
        ClientUtil::ChmodPermsOrCopy(f, r.perms, &ignored);
    }
}

// "same" when the file's digest is the server's or the pending one's; true
// when answered. A failed digest leaves e set and the file to be sent.
[[nodiscard]] bool AnswerDigestSame(Client* c, FileSys* f, const SendRequest& r, Error* e) {
    const StrPtr* serverDigest = c->GetVar("serverDigest");
    const StrPtr* pendingDigest = c->GetVar("pendingDigest");
    if (!serverDigest && !pendingDigest)
        return false;
    StrBuf local;
    LocalDigest(c, f, local, e);
    if (e->Test() || !((serverDigest && DigestEquals(local, *serverDigest)) ||
                       (pendingDigest && DigestEquals(local, *pendingDigest))))
        return false;
    c->AddVar("status", "same");
    c->AddVar("digest", local);
    c->Confirm(r.confirm);
    if (r.hasPerms && c->GetVar("revertUnchanged")) {
        Error pe;
        const StrPtr* depotTime = c->GetVar("depotTime");
        if (depotTime && (f->Stat() & FileStat::Writable)) {
            f->modTime = StrPtr::ParseInt64(*depotTime);
            f->ApplyModTime(&pe);
        }
        ClientUtil::ChmodPermsOrCopy(f, r.perms, &pe);
    }
    return true;
}

// The open file's bytes to the server in pieces, each added to the running
// digest (level 17 on) and to the progress report; the count sent.
int64_t SendPieces(Client* c, FileSys* f, const SendRequest& r, int64_t size,
                   ClientProgressReport* report, Md5Digest& running, Error* e) {
    // A message and a read per filesys.bufsize (4 KiB by default) cost
    // more than the bytes: the file goes in larger pieces.
    int chunk = std::max(FileSys::IoBufferSize(), Client::SendFileChunk);
    std::vector<char> buf(static_cast<size_t>(chunk));
    int64_t sent = 0;
    while (!c->IsDropped()) {
        Error re;
        int n = f->Read(buf.data(), chunk, &re);
        if (n < 0 || re.Test()) {
            if (report)
                report->Advance(0, ProgressReport::Failed);
            if (!e->Test())
                e->CopyFrom(re);
            break;
        }
        if (n == 0) {
            if (report)
                report->SetPosition(static_cast<int>(size / 1024), ProgressReport::Finished);
            break;
        }
        sent += n;
        if (report)
            report->SetPosition(static_cast<int>(sent / 1024));
        if (r.level >= 17)
            running.Update(buf.data(), static_cast<size_t>(n));
        c->Rpc::AddVar("data", StrPtr(buf.data(), static_cast<uint32_t>(n)));
        c->AddVar("handle", r.handle);
        // A failed send stays with the connection, whose failure ends
        // the dispatch and reaches the user once.
        Error sendError;
        c->Invoke(r.write.Text(), &sendError);
    }
    return sent;
}

// Sends the opened file through its converter with a progress display, then
// closes it and sets the permissions asked for; the count sent.
int64_t SendContent(Client* c, std::unique_ptr<FileSys> f, const SendRequest& r, int64_t size,
                    Md5Digest& running, Error* e) {
    std::unique_ptr<CharSetCvt> cvt = OwnConverter(c->GetContentCharset(), CharSetApi::Utf8);
    f->SetContentConverter(cvt.get());
    std::unique_ptr<ClientProgress> progress = c->GetUi()->CreateProgress(1);
    std::unique_ptr<ClientProgressReport> report;
    if (progress) {
        report = std::make_unique<ClientProgressReport>(progress.get());
        report->SetDescription(r.path);
        report->SetUnits(ClientProgress::UnitsKBytes);
        report->SetTotal(static_cast<int>(size / 1024));
    }
    const int64_t sent = SendPieces(c, f.get(), r, size, report.get(), running, e);
    Error ce;
    f->Close(&ce);
    if (!e->Test() && ce.Test())
        e->CopyFrom(ce);
    if (!e->Test()) {
        if (r.hasPerms && !r.reopen)
            ClientUtil::ChmodPermsOrCopy(f.get(), r.perms, e);
        else if (r.level >= 42 && r.reopen)
            f->ChmodOrReplace(1, e);
    }
    // The file goes before its converter and the display.
    f.reset();
    report.reset();
    progress.reset();
    return sent;
}

// The size the open declares: the count of bytes that will be sent. A
// link's content (its target and a newline) is read to count it, since a
// link's Size() answers 0; the link is then opened again from its start.
int64_t DeclaredSize(FileSys* f, Error* e) {
    if (FileType::LowKind(f->GetType()) != FileType::Symlink)
        return f->Size();
    char buf[4096];
    int64_t size = 0;
    for (int n; (n = f->Read(buf, sizeof buf, e)) > 0 && !e->Test();)
        size += n;
    Error ignored;
    f->Close(&ignored);
    if (!e->Test())
        f->Open(0, e);
    return size;
}

} // namespace

void Client::HandleSendFile(Client* c, Error* e) {
    c->ResetTransDicts();
    SendRequest r;
    if (!ReadSendRequest(c, r, e))
        return;
    std::unique_ptr<FileSys> f = MakeFile(c, "path", PathUse::Reads, e);
    if (!f) {
        e->Clear();
        c->Confirm(r.open);
        c->Confirm(r.decline);
        return;
    }
    if (const StrPtr* skip = c->GetVar("skipDigestCheck")) {
        AnswerVouchedSame(c, f.get(), r, *skip, e);
        return;
    }
    int64_t t = std::max<int64_t>(f->GetModTime(), 0);
    if (AnswerDigestSame(c, f.get(), r, e))
        return;
    if (r.level < 17 && t)
        c->AddVar("time", StrBuf().AppendInt(t));

    Error openError;
    f->Open(0, &openError);
    const int64_t size = openError.Test() ? 0 : DeclaredSize(f.get(), &openError);
    const bool opened = !openError.Test();
    if (opened)
        c->AddVar("fileSize", StrBuf().AppendInt(size));
    c->Confirm(r.open);
    if (!opened && !e->Test())
        e->CopyFrom(openError);
    Md5Digest running;
    const int64_t sent = opened ? SendContent(c, std::move(f), r, size, running, e) : 0;
    f.reset();
    if (r.level >= 17) {
        if (r.level >= 19)
            c->AddVar("fileSize", StrBuf().AppendInt(sent));
        StrBuf d;
        running.Final(d);
        c->AddVar("digest", d);
        if (t)
            c->AddVar("time", StrBuf().AppendInt(t));
    }
    c->Confirm(e->Test() ? r.decline : r.confirm);
    if (e->Test())
        c->ReportError(e);
}

namespace {

// True when the program can be run: a path naming an executable file, or a
// name found as one in a directory of PATH.
[[nodiscard]] bool ProgramExists(const StrPtr& program) {
    auto executable = [](const StrBuf& p) {
        PosixStat st;
        return PosixFs::Stat(p.Text(), &st) == 0 && st.IsReg() && (st.mode & 0111);
    };
    if (memchr(program.Text(), '/', program.Length()))
        return executable(StrBuf(program));
    const char* path = PosixFs::Getenv("PATH");
    StrPtr dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
    const char* t = dirs.Text();
    const char* end = t + dirs.Length();
    while (t <= end) {
        const char* colon = static_cast<const char*>(memchr(t, ':', static_cast<size_t>(end - t)));
        const char* dirEnd = colon ? colon : end;
        StrBuf full;
        full.AppendBytes(t, static_cast<uint32_t>(dirEnd - t));
        if (!full.Length())
            full.AppendCStr(".");
        full.AppendCStr("/");
        full.Append(program);
        if (executable(full))
            return true;
        if (!colon)
            break;
        t = colon + 1;
    }
    return false;
}

} // namespace

namespace {

// The command line of one transfer child: the connection's settings, then
// "transmit" with the server's token and tuning.
void ReceiverArgs(Client* c, const StrPtr& program, const StrPtr& token, ChildArgs& args) {
    args.AddArg(program);
    if (c->GetUi()->WantsMessageType())
        args.AddArgCStr("-s");
    args.AddArgCStr("-p");
    args.AddArg(c->GetPort());
    args.AddArgCStr("-u");
    args.AddArg(c->GetUser());
    args.AddArgCStr("-c");
    args.AddArg(c->GetClientName());
    if (c->GetVar("proxyload"))
        args.AddArgCStr("-Zproxyload");
    if (c->GetVar("proxyverbose"))
        args.AddArgCStr("-Zproxyverbose");
    if (const StrPtr* app = c->GetVar("app")) {
        StrBuf a("-Zapp=");
        a.Append(*app);
        args.AddArg(a);
    }
    args.AddArgCStr("transmit");
    args.AddArgCStr("-t");
    args.AddArg(token);
    if (const StrPtr* blockCount = c->GetVar("blockCount")) {
        args.AddArgCStr("-b");
        args.AddArg(*blockCount);
    }
    if (const StrPtr* scanSize = c->GetVar("scanSize")) {
        args.AddArgCStr("-s");
        args.AddArg(*scanSize);
    }
    if (c->GetVar("clientSend"))
        args.AddArgCStr("-r");
}

// Starts one transfer child; null with e set when it cannot start.
std::unique_ptr<ChildRunner> StartReceiver(const ChildArgs& args, const StrPtr& password,
                                           Error* e) {
    auto child = std::make_unique<ChildRunner>();
    int fds[2] = {-1, -1};
    child->StartPipedArgs(args, ChildRunner::Hidden | ChildRunner::OutputToConsole, fds, e);
    if (e->Test())
        return nullptr;
    // The password travels on the child's standard input, never in its
    // argument vector (which every local user can read).
    if (fds[1] >= 0) {
        if (password.Length()) {
            StrBuf line(password);
            line.AppendCStr("\n");
            PosixFs::WriteAll(fds[1], line.Text(), line.Length());
        }
        PosixFs::Close(fds[1]);
    }
    if (fds[0] >= 0)
        PosixFs::Close(fds[0]);
    return child;
}

} // namespace

void Client::HandleReceiveFiles(Client* c, Error* e) {
    StrBuf token = Copy(c->GetRequiredVar("token", e));
    StrBuf peerText = Copy(c->GetRequiredVar("peer", e));
    if (e->Test()) {
        c->ReportError(e);
        return;
    }
    const StrPtr* confirm = c->GetVar("confirm");
    StrBuf confirmName = Copy(confirm);
    StrBuf program(c->GetReceiveProgram().Length() ? c->GetReceiveProgram() : StrPtr("vq"));
    // A client acting for other users starts no programs; elsewhere the
    // transfer program lies outside this system and may be missing.
    if (c->IsServerMode())
        e->Set(MsgClientFiles::NoParallelHere);
    else if (!ProgramExists(program))
        e->Set(MsgClientFiles::NoParallelProgram) << program;
    if (e->Test()) {
        c->ReportError(e);
        if (confirm)
            c->Confirm(confirmName);
        return;
    }
    int n = static_cast<int>(StrPtr::ParseInt64(peerText));
    StrBuf password(c->GetPassword());
    ChildArgs args;
    ReceiverArgs(c, program, token, args);
    std::vector<std::unique_ptr<ChildRunner>> children;
    for (int i = 0; i < n; i++) {
        std::unique_ptr<ChildRunner> child = StartReceiver(args, password, e);
        if (!child)
            return;
        children.push_back(std::move(child));
    }
    bool failed = false;
    for (auto& child : children)
        if (child->WaitForExit() != 0)
            failed = true;
    if (failed) {
        c->CountError();
        if (confirm)
            c->Confirm(confirmName);
    }
}

void ClientUtil::ChmodPermsOrCopy(FileSys* f, const StrPtr& perms, Error* e) {
    f->ChmodOrReplace(FileSys::ParsePerms(perms), e);
}

void ClientUtil::ChmodPerms(FileSys* f, const StrPtr& perms, Error* e) {
    f->Chmod(FileSys::ParsePerms(perms), e);
}

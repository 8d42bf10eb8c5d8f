// The session's local paths: client arguments resolved under the workspace
// root, the root's place below the served directory, and workspace files
// opened without following a symbolic link out of the root.
#include <cstring>
#include <string>
#include <string_view>

#include "ftpd/session/FtpService.h"
#include "ftpd/session/MsgFtpSession.h"
#include "ftpd/wire/FtpPath.h"
#include "ftpd/wire/FtpUtil.h"
#include "ftpd/wire/PosixFtpd.h"
#include "ftpd/workspace/FileMgr.h"
#include "ftpd/workspace/FtpManagers.h"
#include "ftpd/workspace/MsgFileMgr.h"
#include "ftpd/workspace/UploadJournal.h"
#include "support/files/FileSys.h"

namespace {

bool HasRefusedByte(const StrPtr& s) {
    return memchr(s.Text(), '\\', s.Length()) || FtpUtil::HasControlByte(s);
}

// FtpSysRealPathAllowMissing of a path, resolving its directory once and its
// last name only when that is a link: what realpath would give, at the cost
// of the directory's resolution and one look at the name. dirThere: the
// directory existed; isLink: the name is a link.
std::string ResolveLeafOnce(const std::string& path, bool* dirThere, bool* isLink) {
    *dirThere = false;
    *isLink = false;
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash + 1 == path.size())
        return FtpSysRealPathAllowMissing(path);
    const std::string_view leaf(path.data() + slash + 1, path.size() - slash - 1);
    if (leaf == "." || leaf == "..")
        return FtpSysRealPathAllowMissing(path);
    std::string dir;
    if (!FtpSysRealPath(slash ? path.substr(0, slash) : std::string("/"), &dir))
        return FtpSysRealPathAllowMissing(path);
    *dirThere = true;
    // A link is judged by where it leads; a dangling one by its own name,
    // as it is replaced, never written through.
    *isLink = FtpSysIsSymLink(path);
    if (*isLink) {
        std::string full;
        if (FtpSysRealPath(path, &full))
            return full;
    }
    if (dir != "/")
        dir += '/';
    dir += leaf;
    return dir;
}

bool Beneath(std::string_view path, std::string_view dir, bool allowEqual) {
    if (path.empty() || dir.empty())
        return false;
    if (path == dir)
        return allowEqual;
    if (dir == "/")
        return path[0] == '/';
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
}

std::string Std(const StrPtr& s) {
    return std::string(s.Text(), s.Length());
}

} // namespace

bool FtpService::ResolvePath(const StrPtr& arg, StrBuf* local, Error* e) {
    if (HasRefusedByte(arg)) {
        e->Set(MsgFtpSession::BadPathByte);
        return false;
    }
    const StrPtr* cwd = GetVar("cwd");
    FtpPath path(VarText("clientRoot"));
    if (cwd)
        (void)path.JoinLocalStr(*cwd); // cwd always lies under the root
    path.SetFtpPathStr(arg);
    local->Assign(path.GetLocal());
    return true;
}

namespace {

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

enum class ListPattern { Ok, Refused, ServerError };

// The pattern that LIST, NLST and STAT list for an argument: a directory's
// contents, else the file or pattern itself.
ListPattern MakeListPattern(FtpService* s, const StrBuf* word, StrBuf* pattern, Error* e) {
    StrBuf arg;
    if (word)
        StripListOptions(*word, &arg);
    if (!arg.Length())
        arg.Assign("*");
    if (arg.Contains("...")) {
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
    if (!dir && !local.Contains("*")) {
        StrBuf probe(local);
        dir = s->GetFileMgr()->IsDirectory(&probe, e) == FileMgr::Found::Yes;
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

bool FtpService::CheckArgument(const ArgumentRule& rule, FtpReply* reply, Error* e) {
    verbPath.Clear();
    if (rule.use == ArgumentUse::AsTyped ||
        (rule.use == ArgumentUse::ListingWhenGiven && !words[1]))
        return true;
    Error refused;
    bool badByte = false;
    if (rule.use == ArgumentUse::PlainPath) {
        const StrPtr& arg = words[1] ? StrPtr(*words[1]) : StrPtr();
        badByte = !ResolvePath(arg, &verbPath, &refused);
        if (!badByte && FileMgr::CheckPlainPath(verbPath, false, &refused))
            return true;
    } else {
        ListPattern made = MakeListPattern(this, words[1].get(), &verbPath, &refused);
        if (made == ListPattern::Ok)
            return true;
        if (made == ListPattern::ServerError) {
            // Answered by the verb's failure reply.
            *e = refused;
            return false;
        }
    }
    reply->Set(*rule.refusal).ParamWord(words[0].get());
    if (rule.reason == RefusalReason::Both)
        reply->AppendError(&refused);
    return false;
}

void FtpService::FtpFormOf(const StrPtr& local, StrBuf* out) {
    FtpPath path(VarText("clientRoot"));
    if (!path.JoinLocalStr(local)) {
        out->Assign("/");
        return;
    }
    out->Assign(path.MakeFtpPath());
}

bool FtpService::ParentBelowRoot(const StrPtr& local, StrBuf* parent) {
    FtpPath path(VarText("clientRoot"));
    (void)path.JoinLocalStr(local); // resolved under the root
    path.UpOneLevel();
    if (path.IsFtpPath("/"))
        return false;
    parent->Assign(path.GetLocal());
    return true;
}

bool FtpService::CheckRootBase(const StrPtr& root, Error* e) {
    resolvedRoot.Clear();
    rootDir.reset();
    std::string base = FtpSysRealPathAllowMissing(Std(settings.rootBase));
    std::string real = FtpSysRealPathAllowMissing(Std(root));
    if (base.empty() || !Beneath(real, base, false)) {
        e->Set(MsgFtpSession::RootOutsideBase) << root;
        return false;
    }
    // A root in a state directory (in another root) would reach that
    // root's locks, however it is spelled.
    StrPtr state;
    if (UploadJournal::HasReservedName(StrPtr(real.data(), static_cast<uint32_t>(real.size())),
                                       &state) ||
        UploadJournal::HasReservedName(root, &state)) {
        e->Set(MsgFtpSession::RootInState) << root << state;
        return false;
    }
    if (managers)
        managers->SetRootBase(StrPtr(base.data(), static_cast<uint32_t>(base.size())));
    // Kept as checked: a root replaced after this point is not followed.
    resolvedRoot.Assign(StrPtr(real.data(), static_cast<uint32_t>(real.size())));
    return true;
}

bool FtpService::CheckBeneathRoot(const StrPtr& path, Error* e, PathSeen* seen) {
    PathSeen here;
    const std::string_view root(resolvedRoot.Text(), resolvedRoot.Length());
    const std::string resolved = ResolveLeafOnce(Std(path), &here.dirThere, &here.isLink);
    if (root.empty() || !Beneath(resolved, root, false)) {
        e->Set(MsgFtpSession::OutsideRoot) << path;
        return false;
    }
    // The server's state directory is judged where the path leads as well
    // as by its text: a link of another name in the workspace may lead
    // there (a root inside another has its state below that root).
    if (UploadJournal::HasReservedName(StrPtr(
            resolved.data() + root.size(), static_cast<uint32_t>(resolved.size() - root.size())))) {
        e->Set(MsgFileMgr::ReservedName) << path << UploadJournal::StateDirName;
        return false;
    }
    if (seen)
        *seen = here;
    return true;
}

std::unique_ptr<FileSys> FtpService::OpenLocalFile(const StrPtr& path, bool write, Error* e,
                                                   const StrPtr* unnamedSpare) {
    std::string file = Std(path);
    // Every directory the path passes through, and the file itself when it
    // is a symbolic link, must resolve beneath the root; checked before the
    // parents are made and, when any was missing, again after.
    PathSeen seen;
    if (!CheckBeneathRoot(path, e, &seen))
        return nullptr;
    std::unique_ptr<FileSys> f = FileSys::NewForType(type ? FileType::Binary : FileType::Text);
    f->SetPath(path);
    // The checks judge the path as it is now; the writes themselves are
    // resolved beneath the root, whatever is put on their way meanwhile,
    // from one descriptor of it for the login.
    const StrPtr root = VarText("clientRoot");
    if (!rootDir || !(rootDir->Path() == root))
        rootDir = std::make_shared<WriteRootDir>(root);
    f->ShareWriteRoot(rootDir);
    if (write) {
        if (!seen.dirThere) {
            f->MakeParentDirs(path, e);
            if (e->Test())
                return nullptr;
            if (!CheckBeneathRoot(path, e, &seen))
                return nullptr;
        }
        // A link in the workspace is replaced, never written through.
        if (seen.isLink)
            FtpSysRemoveSymLink(file);
        f->perms = FileSys::ParsePerms(StrPtr("rw"));
    }
    if (write && unnamedSpare)
        f->OpenUnnamed(*unnamedSpare, e);
    else
        f->Open(write ? 1 : 0, e);
    if (e->Test())
        return nullptr;
    return f;
}

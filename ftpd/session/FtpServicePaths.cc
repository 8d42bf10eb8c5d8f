// The session's local paths: client arguments resolved under the workspace
// root, the root's place below the served directory, and workspace files
// opened without following a symbolic link out of the root.
#include <cstring>
#include <string>

#include "ftpd/session/FtpService.h"
#include "ftpd/session/MsgFtpSession.h"
#include "ftpd/wire/FtpPath.h"
#include "ftpd/wire/FtpUtil.h"
#include "ftpd/wire/PosixFtpd.h"
#include "ftpd/workspace/FileMgr.h"
#include "support/files/FileSys.h"

namespace {

bool HasRefusedByte(const StrPtr& s) {
    return memchr(s.Text(), '\\', s.Length()) || FtpUtil::HasControlByte(s);
}

// The resolved form of a path that may not exist yet: the real path of its
// deepest existing ancestor followed by the rest of its components.
std::string RealPathAllowMissing(const std::string& path) {
    std::string head = path;
    std::string tail;
    for (;;) {
        std::string out;
        if (FtpSysRealPath(head, &out)) {
            if (!tail.empty()) {
                if (out != "/")
                    out += "/";
                out += tail;
            }
            return out;
        }
        size_t slash = head.find_last_of('/');
        if (slash == std::string::npos)
            return std::string();
        std::string leaf = head.substr(slash + 1);
        bool emptyLeaf = leaf.empty();
        if (!tail.empty()) {
            leaf += "/";
            leaf += tail;
        }
        tail = leaf;
        head = slash ? head.substr(0, slash) : "/";
        if (emptyLeaf && head == "/")
            return std::string();
    }
}

bool Beneath(const std::string& path, const std::string& dir, bool allowEqual) {
    if (path.empty() || dir.empty())
        return false;
    if (path == dir)
        return allowEqual;
    if (dir == "/")
        return path[0] == '/';
    return path.compare(0, dir.size(), dir) == 0 && path.size() > dir.size() &&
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
    const StrPtr* root = GetVar("clientRoot");
    const StrPtr* cwd = GetVar("cwd");
    FtpPath path(root ? *root : StrPtr());
    if (cwd)
        (void)path.JoinLocalStr(*cwd); // cwd always lies under the root
    path.SetFtpPathStr(arg);
    local->Assign(path.GetLocal());
    return true;
}

bool FtpService::ResolvePlainArgument(StrBuf* local, Error* e) {
    return ResolvePath(*words[1], local, e) && FileMgr::CheckPlainPath(*local, false, e);
}

bool FtpService::ResolveArgumentOrRefuse(const MessageId& refusal, StrBuf* local, Error* e) {
    if (ResolvePlainArgument(local, e))
        return true;
    FtpReply r;
    r.Set(refusal).ParamBuf(*words[0]).AppendError(e);
    e->Clear();
    Reply(r, e);
    return false;
}

void FtpService::FtpFormOf(const StrPtr& local, StrBuf* out) {
    const StrPtr* root = GetVar("clientRoot");
    FtpPath path(root ? *root : StrPtr());
    if (!path.JoinLocalStr(local)) {
        out->Assign("/");
        return;
    }
    out->Assign(path.MakeFtpPath());
}

bool FtpService::CheckRootBase(const StrPtr& root, Error* e) {
    std::string base = RealPathAllowMissing(Std(settings.rootBase));
    std::string real = RealPathAllowMissing(Std(root));
    if (base.empty() || !Beneath(real, base, false)) {
        e->Set(MsgFtpSession::RootOutsideBase) << root;
        return false;
    }
    return true;
}

bool FtpService::CheckBeneathRoot(const StrPtr& path, Error* e) {
    const StrPtr* rootVar = GetVar("clientRoot");
    std::string root = RealPathAllowMissing(rootVar ? Std(*rootVar) : std::string());
    if (root.empty() || !Beneath(RealPathAllowMissing(Std(path)), root, false)) {
        e->Set(MsgFtpSession::OutsideRoot) << path;
        return false;
    }
    return true;
}

std::unique_ptr<FileSys> FtpService::OpenLocalFile(const StrPtr& path, bool write, Error* e) {
    std::string file = Std(path);
    // Every directory the path passes through, and the file itself when it
    // is a symbolic link, must resolve beneath the root; checked before the
    // parents are made and again after.
    if (!CheckBeneathRoot(path, e))
        return nullptr;
    std::unique_ptr<FileSys> f = FileSys::NewForType(type ? FileType::Binary : FileType::Text);
    f->SetPath(path);
    if (write) {
        f->MakeParentDirs(path, e);
        if (e->Test())
            return nullptr;
        if (!CheckBeneathRoot(path, e))
            return nullptr;
        // A link in the workspace is replaced, never written through.
        FtpSysRemoveSymLink(file);
        f->perms = FileSys::ParsePerms(StrPtr("rw"));
    }
    f->Open(write ? 1 : 0, e);
    if (e->Test())
        return nullptr;
    return f;
}

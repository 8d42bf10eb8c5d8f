// The FileSys operations shared by every class, written once in terms of the
// virtual operations: lock files, temporary names, permission change with a
// copy-and-rename fallback, compare, copy, digest, whole-file and line
// reading, directory operations and the containment checks.
// Process-wide: the temporary-name counter (unguarded; every name also
// carries the thread id, and a name that exists is skipped).
#include "support/files/FileSys.h"

#include "support/text/TunableTable.h"
#include "support/error/Error.h"
#include "support/files/FileIO.h"
#include "support/files/FilesJoin.h"
#include "support/files/MsgFiles.h"
#include "support/files/PosixFs.h"
#include "support/files/Md5Digest.h"
#include "support/files/PathSys.h"
#include "support/text/VarArray.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <vector>

namespace {

int tempCounter = 0;

// The directory name no confined write may reach (FileSys::ReserveDirName).
// Process-wide: set at start-up, read by every thread.
std::atomic<const char*> reservedDir{nullptr};

void CloseKeepingErrno(int fd) {
    const int saved = errno;
    PosixFs::Close(fd);
    errno = saved;
}

// Path text helpers for the local '/' syntax.

// Removes the last component: "/a/b" -> "/a", "/a" -> "/", "/" stays, "a" -> "".
// Answers whether the text got shorter.
bool StripLast(StrBuf* p) {
    uint32_t n = p->Length();
    const char* t = p->Text();
    uint32_t end = n;
    if (end > 1 && t[end - 1] == '/')
        end--;
    uint32_t i = end;
    while (i > 0 && t[i - 1] != '/')
        i--;
    uint32_t keep;
    if (i == 0)
        keep = 0;
    else if (i == 1)
        keep = 1; // the root stays
    else
        keep = i - 1;
    if (keep >= n)
        return false;
    p->SetLength(keep);
    return true;
}

void Join(StrBuf* out, const StrPtr& dir, const StrPtr& name) {
    out->Assign(dir);
    if (out->Length() && out->Text()[out->Length() - 1] != '/')
        out->AppendCStr("/");
    out->Append(name);
}

bool HasDotDot(const StrPtr& p) {
    const char* t = p.Text();
    uint32_t n = p.Length();
    for (uint32_t i = 0; i + 1 < n + 1; i++) {
        bool start = i == 0 || t[i - 1] == '/' || t[i - 1] == '\\';
        if (start && i + 2 <= n && t[i] == '.' && t[i + 1] == '.' &&
            (i + 2 == n || t[i + 2] == '/' || t[i + 2] == '\\'))
            return true;
    }
    return false;
}

void CurrentDir(StrBuf* out) {
    char buf[PATH_MAX + 1];
    if (PosixFs::GetCwd(buf, sizeof buf) < 0)
        buf[0] = 0;
    out->AssignCStr(buf);
}

void CollectName(const char* name, int len, void* arg) {
    static_cast<std::vector<StrBuf>*>(arg)->emplace_back(StrPtr(name, static_cast<uint32_t>(len)));
}

void CheckLength(const StrPtr& p, Error* e) {
    const int maxLen = PATH_MAX - 1;
    if (p.Length() > static_cast<unsigned>(maxLen))
        e->Set(MsgFiles::PathTooLong)
            .AddArg(p)
            .AddArgInt(static_cast<int>(p.Length()))
            .AddArgInt(maxLen);
}

} // namespace

std::unique_ptr<FileSys> FileSys::CreateLockFile(Error* e) {
    StrBuf name;
    name.Append(path);
    name.AppendCStr(".lck");
    std::unique_ptr<FileSys> lock = NewForType(FileType::Binary | FileType::Exclusive);
    lock->SetPath(name);
    lock->SetRemoveOnClose();
    int attempts = TunableTable::Get(TUN_FILESYS_LOCKTRY) - 1;
    int delay = TunableTable::Get(TUN_FILESYS_LOCKDELAY);
    for (int i = 0; i < attempts; i++) {
        PosixStat st;
        if (PosixFs::Lstat(name.Text(), &st) < 0) {
            Error oe;
            lock->SetRemoveOnClose();
            lock->Open(1, &oe);
            if (!oe.Test()) {
                // The holder's lock on its descriptor marks the file as alive.
                PosixFs::Lock(lock->Descriptor(), 4);
                return lock;
            }
            continue;
        }
        if (PosixFs::Now() - st.mtimeSec > delay) {
            // Break a stale lock only while holding the stale file's own lock
            // and only while the name still refers to that file, so two
            // breakers never remove a lock that one of them just took.
            int fd = PosixFs::Open(name.Text(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
            if (fd < 0)
                continue;
            bool removed = false, failed = false;
            PosixStat held, now;
            if (PosixFs::Lock(fd, 4) == 0 && PosixFs::Fstat(fd, &held) == 0 &&
                PosixFs::Lstat(name.Text(), &now) == 0 && held.ino == now.ino &&
                held.dev == now.dev && PosixFs::Now() - held.mtimeSec > delay) {
                if (PosixFs::Unlink(name.Text()) == 0)
                    removed = true;
                else if (errno != ENOENT)
                    failed = true;
            }
            int saved = errno;
            PosixFs::Close(fd);
            if (failed) {
                errno = saved;
                FilesJoin::OsError(e, "unlink", name);
                lock->ClearRemoveOnClose();
                return nullptr;
            }
            if (removed)
                continue;
        }
        PosixFs::SleepMs(1000);
    }
    e->Set(MsgFiles::LockTries).AddArg(name);
    lock->ClearRemoveOnClose();
    return nullptr;
}

int FileSys::RandomBetween(int low, int high) {
    uint32_t r = PosixFs::Random32();
    uint32_t span = static_cast<uint32_t>(high - low) + 1;
    return low + static_cast<int>((r / 4) % span);
}

void FileSys::SetTempName(const StrPtr& dir, int tries) {
    int maxTmp = TunableTable::Get(TUN_FILESYS_MAXTMP);
    StrBuf dirCopy(dir);
    for (int i = 0; i < tries; i++) {
        tempCounter =
            static_cast<int>((static_cast<int64_t>(tempCounter) + RandomBetween(1, 100)) % maxTmp);
        StrBuf name;
        name.AppendCStr("t");
        name.AppendInt(PosixFs::ThreadId());
        name.AppendCStr("t");
        name.AppendInt(tempCounter);
        name.AppendCStr(".tmp");
        StrBuf full;
        Join(&full, dirCopy.Length() ? StrPtr(dirCopy) : StrPtr("."), name);
        SetPath(full);
        PosixStat st;
        if (PosixFs::Lstat(path.Text(), &st) < 0)
            break;
    }
    isTemp = 1;
    tempDir.Assign(dirCopy);
}

void FileSys::SetTempPathInTempDir() {
    // The temporary directory is the system's, beneath no workspace.
    SetWriteRoot(StrPtr());
    StrBuf dir;
    FilesJoin::TempDir(&dir);
    SetTempName(dir, 10);
}

void FileSys::OpenUnnamed(const StrPtr&, Error* e) {
    e->Set(MsgFiles::NoUnnamedWrite).AddArg(path);
}

void FileSys::Place(Error* e) {
    e->Set(MsgFiles::NoUnnamedWrite).AddArg(path);
}

void FileSys::SetTempPathBeside(const StrPtr& p) {
    StrBuf dir(p);
    if (!StripLast(&dir))
        dir.Clear();
    SetTempName(dir, TunableTable::Get(TUN_FILESYS_MAKETMP));
}

void FileSys::ChmodOrReplace(int kind, Error* e) {
    // The first attempt reports into an Error of our own: the caller's gets
    // its failure only when the copy and rename cannot stand in for it.
    Error first;
    Chmod(kind, &first);
    if (!first.Test())
        return;
    std::unique_ptr<FileSys> tmp = NewForType(type);
    if (!tmp) {
        *e = std::move(first);
        return;
    }
    tmp->SetTempPathBeside(path);
    tmp->SetRemoveOnClose();
    Error ce;
    CopyTo(tmp.get(), kind, &ce);
    if (!ce.Test())
        tmp->Rename(this, &ce);
    if (ce.Test())
        *e = std::move(first);
}

int FileSys::ContentsDiffer(FileSys* other, Error* e) {
    if (other == this)
        return 0; // one object cannot be open twice; it equals itself
    Open(0, e);
    if (e->Test())
        return 0;
    other->Open(0, e);
    if (e->Test()) {
        Error ce;
        Close(&ce);
        return 0;
    }
    int size = IoBufferSize();
    std::vector<char> a(static_cast<size_t>(size)), b(static_cast<size_t>(size));
    int differ = 0;
    for (;;) {
        int na = Read(a.data(), size, e);
        if (e->Test())
            break;
        // Fill the same count from the other file, so read sizes do not matter.
        int nb = 0;
        while (nb < na) {
            int r = other->Read(b.data() + nb, na - nb, e);
            if (r <= 0 || e->Test())
                break;
            nb += r;
        }
        if (e->Test())
            break;
        if (na == 0) {
            char c;
            if (other->Read(&c, 1, e) > 0)
                differ = 1;
            break;
        }
        if (nb != na || memcmp(a.data(), b.data(), static_cast<size_t>(na)) != 0) {
            differ = 1;
            break;
        }
    }
    Error ce;
    Close(&ce);
    other->Close(&ce);
    return e->Test() ? 0 : differ;
}

void FileSys::CopyTo(FileSys* target, int kind, Error* e) {
    Open(0, e);
    if (e->Test())
        return;
    target->perms = kind;
    target->Open(1, e);
    if (e->Test()) {
        Error ce;
        Close(&ce);
        return;
    }
    int size = IoBufferSize();
    std::vector<char> chunk(static_cast<size_t>(size));
    for (;;) {
        int n = Read(chunk.data(), size, e);
        if (n <= 0 || e->Test())
            break;
        target->Write(chunk.data(), n, e);
        if (e->Test())
            break;
    }
    Error ce;
    Close(&ce);
    target->Close(e);
    if (!e->Test())
        target->Chmod(kind, e);
}

void FileSys::ComputeDigest(StrBuf* out, Error* e) {
    Md5Digest md5;
    Open(0, e);
    if (!e->Test()) {
        int size = IoBufferSize();
        std::vector<char> chunk(static_cast<size_t>(size));
        for (;;) {
            int n = Read(chunk.data(), size, e);
            if (n <= 0 || e->Test())
                break;
            md5.Update(StrPtr(chunk.data(), static_cast<uint32_t>(n)));
        }
        Error ce;
        Close(e->Test() ? &ce : e);
    }
    md5.Final(*out);
}

void FileSys::ReadRest(StrBuf* out, Error* e) {
    out->Clear();
    int size = IoBufferSize();
    for (;;) {
        uint32_t had = out->Length();
        char* room = out->AppendSpace(static_cast<uint32_t>(size));
        int n = Read(room, size, e);
        out->SetLength(had + (n > 0 ? static_cast<uint32_t>(n) : 0));
        if (n <= 0 || e->Test())
            break;
    }
    out->EnsureNul();
}

void FileSys::ReadWhole(StrBuf* out, Error* e) {
    Open(0, e);
    if (e->Test())
        return;
    ReadRest(out, e);
    if (!e->Test())
        Close(e);
    else {
        Error ce;
        Close(&ce);
    }
}

void FileSys::WriteWhole(const StrPtr& text, Error* e) {
    Open(1, e);
    if (e->Test())
        return;
    Write(text.Text(), static_cast<int>(text.Length()), e);
    if (!e->Test())
        Close(e);
    else {
        Error ce;
        Close(&ce);
    }
}

int FileSys::ReadOneLine(StrBuf* out, Error* e) {
    out->Clear();
    uint32_t limit = static_cast<uint32_t>(IoBufferSize());
    char c;
    while (out->Length() < limit) {
        int n = Read(&c, 1, e);
        if (n <= 0 || e->Test())
            return out->Length() ? -1 : 0;
        if (c == '\n')
            return 1;
        out->AppendBytes(&c, 1);
    }
    return -1;
}

std::unique_ptr<StrBufArray> FileSys::ListDir(Error*) {
    std::unique_ptr<StrBufArray> names(new StrBufArray);
    std::vector<StrBuf> found;
    if (PosixFs::ListDir(path.Text(), &CollectName, &found) == 0)
        for (const StrBuf& n : found)
            names->AppendNew()->Assign(n);
    return names;
}

void FileSys::MakeParentDirs(const StrPtr& p, Error* e) {
    if (!pathFlags)
        CheckLength(p, e);
    if (Confined() && !e->Test()) {
        WritePlace place;
        (void)PlaceForWrite(p, true, &place, "mkdir", e);
        return;
    }
    StrBuf parent(p);
    if (e->Test() || !StripLast(&parent) || !parent.Length())
        return;
    PosixStat st;
    if (PosixFs::Lstat(parent.Text(), &st) == 0 && (st.IsDir() || st.IsLink()))
        return;
    MakeParentDirs(parent, e);
    if (e->Test())
        return;
    if (PosixFs::Mkdir(parent.Text(), 0777) < 0) {
        int err = errno;
        if (err != EEXIST && !(PosixFs::Stat(parent.Text(), &st) == 0 && st.IsDir())) {
            errno = err;
            FilesJoin::OsError(e, "mkdir", parent);
        }
    }
}

namespace {

// The directory name in dir removed when it is empty or holds a lone
// .DS_Store; false when it stays (not empty, or no directory: a link or a
// mount point is never removed).
bool RemoveIfEmptyAt(int dir, const char* name) {
    if (PosixFs::UnlinkAt(dir, name, true) == 0)
        return true;
    if (errno != ENOTEMPTY && errno != EEXIST)
        return false;
    const int sub = PosixFs::OpenDirAt(dir, name);
    if (sub < 0)
        return false;
    std::vector<StrBuf> names;
    PosixFs::ListDirOf(sub, &CollectName, &names);
    const bool emptied = names.size() == 1 && names[0] == StrPtr(".DS_Store") &&
                         PosixFs::UnlinkAt(sub, ".DS_Store", false) == 0;
    PosixFs::Close(sub);
    return emptied && PosixFs::UnlinkAt(dir, name, true) == 0;
}

void RemoveTreeAt(int dir, const char* name, const StrPtr& shown, Error* e);

// Everything in the directory open as fd; shown: its path in errors.
void RemoveContentsOf(int fd, const StrPtr& shown, Error* e) {
    std::vector<StrBuf> names;
    PosixFs::ListDirOf(fd, &CollectName, &names);
    const char* reserved = reservedDir.load();
    for (const StrBuf& n : names) {
        if (e->Test())
            break;
        // A directory of the reserved name inside the tree stays.
        if (reserved && PathSys::HasComponent(n, StrPtr(reserved)))
            continue;
        StrBuf child;
        Join(&child, shown, n);
        RemoveTreeAt(fd, n.Text(), child, e);
    }
}

// The entry name in dir and, for a directory, all it holds, each entry
// found from the descriptor of the directory it was listed in: a link is
// removed as itself, and one swapped in for a directory meanwhile is never
// followed.
void RemoveTreeAt(int dir, const char* name, const StrPtr& shown, Error* e) {
    PosixStat st;
    if (PosixFs::LstatAt(dir, name, &st) < 0)
        return;
    int sub = -1;
    if (st.IsDir() && (sub = PosixFs::OpenDirAt(dir, name)) < 0 && errno != ELOOP &&
        errno != ENOTDIR)
        return;
    if (sub < 0) {
        if (PosixFs::UnlinkAt(dir, name, false) < 0 && errno != ENOENT)
            FilesJoin::OsError(e, "unlink", shown);
        return;
    }
    RemoveContentsOf(sub, shown, e);
    PosixFs::Close(sub);
    PosixFs::UnlinkAt(dir, name, true);
}

// rel lies strictly beneath stop (both relative to one root, "." the root).
bool StrictlyBeneath(const StrBuf& rel, const StrBuf& stop) {
    if (stop == StrPtr("."))
        return !(rel == StrPtr("."));
    return rel.Length() > stop.Length() && memcmp(rel.Text(), stop.Text(), stop.Length()) == 0 &&
           rel.Text()[stop.Length()] == '/';
}

} // namespace

void FileSys::RemoveTree(const StrPtr& dir, Error* e) {
    if (!Confined()) {
        StrBuf d(dir);
        RemoveTreeAt(AT_FDCWD, d.Text(), d, e);
        return;
    }
    // Beneath the root's descriptor, which itself stays: a tree through a
    // link that leads out is refused.
    StrBuf rel;
    int root = -1;
    if (!RelativeToRoot(dir, &rel) || (root = RootFd(false)) < 0) {
        if (errno != ENOENT)
            WriteError(e, "unlink", dir);
        return;
    }
    if (rel == StrPtr(".")) {
        const int fd = PosixFs::OpenBeneath(root, ".", O_RDONLY | O_DIRECTORY, 0);
        if (fd >= 0) {
            RemoveContentsOf(fd, dir, e);
            PosixFs::Close(fd);
        }
        return;
    }
    const char* leaf = nullptr;
    reservedHit.Clear();
    const int parent = PosixFs::OpenParentBeneath(root, rel.Text(), false, 0, &leaf);
    if (parent < 0 || ReachesReserved(parent, StrPtr(leaf))) {
        if (parent >= 0)
            CloseKeepingErrno(parent);
        if (errno != ENOENT)
            WriteError(e, "unlink", dir);
        return;
    }
    RemoveTreeAt(parent, leaf, dir, e);
    PosixFs::Close(parent);
}

void FileSys::RemoveEmptyParents(const StrPtr& p, Error* e) {
    if (!pathFlags)
        CheckLength(p, e);
    if (e->Test())
        return;
    // Each directory is removed from a descriptor of its parent resolved
    // beneath a root: the write root, else the bound (resolved). A link
    // swapped in on the way never takes a removal out of it.
    StrBuf rel;
    StrBuf stopRel(".");
    int root = -1;
    bool closeRoot = false;
    if (Confined()) {
        if (!RelativeToRoot(p, &rel) || (root = RootFd(false)) < 0)
            return;
        if (removeStop.Length() && !RelativeTo(writeRoot, removeStop, &stopRel))
            stopRel.Assign(StrPtr("."));
    } else if (removeStop.Length()) {
        StrBuf stop;
        if (!RealPathAllowMissing(removeStop, &stop))
            return;
        if (!RelativeTo(removeStop, p, &rel)) {
            StrBuf real;
            if (!RealPathAllowMissing(p, &real) || !RelativeTo(stop, real, &rel))
                return;
        }
        if ((root = PosixFs::OpenRoot(stop.Text())) < 0)
            return;
        closeRoot = true;
    } else {
        RemoveEmptyParentsUnbounded(p);
        return;
    }
    PosixStat cwd;
    const bool keepCwd = preserveCwd && PosixFs::Stat(".", &cwd) == 0;
    while (StripLast(&rel) && rel.Length() && StrictlyBeneath(rel, stopRel)) {
        const char* leaf = nullptr;
        const int dir = PosixFs::OpenParentBeneath(root, rel.Text(), false, 0, &leaf);
        if (dir < 0)
            break;
        if (ReachesReserved(dir, StrPtr(leaf))) {
            PosixFs::Close(dir);
            break;
        }
        PosixStat st;
        const bool isCwd = keepCwd && PosixFs::LstatAt(dir, leaf, &st) == 0 && st.dev == cwd.dev &&
                           st.ino == cwd.ino;
        const bool removed = !isCwd && RemoveIfEmptyAt(dir, leaf);
        PosixFs::Close(dir);
        if (!removed)
            break;
    }
    if (closeRoot)
        PosixFs::Close(root);
}

void FileSys::RemoveEmptyParentsUnbounded(const StrPtr& p) {
    StrBuf parent(p);
    StrBuf cwd;
    if (preserveCwd)
        CurrentDir(&cwd);
    while (StripLast(&parent) && parent.Length()) {
        if (preserveCwd && parent == cwd)
            return;
        StrBuf d(parent);
        if (!RemoveIfEmptyAt(AT_FDCWD, d.Text()))
            return;
    }
}

WritePlace::~WritePlace() {
    Close();
}

void WritePlace::Close() {
    if (owned && dir >= 0)
        PosixFs::Close(dir);
    dir = -1;
    owned = false;
    leaf.Clear();
}

void FileSys::SetWriteRoot(const StrPtr& root) {
    ownRoot.Close();
    sharedRoot.reset();
    writeRoot.Assign(root);
}

void FileSys::ReserveDirName(const char* name) {
    reservedDir.store(name && *name ? name : nullptr);
}

bool FileSys::ReachesReserved(int dir, const StrPtr& leaf) {
    const char* reserved = reservedDir.load();
    if (!reserved)
        return false;
    const StrPtr name(reserved);
    char where[PATH_MAX + 1];
    if (PathSys::HasComponent(leaf, name))
        reservedHit.Assign(leaf);
    else if (PosixFs::DescriptorPath(dir, where, sizeof where) < 0)
        reservedHit.Assign(StrPtr("?")); // a place that cannot be told is not written
    else if (PathSys::HasComponent(StrPtr(where), name))
        reservedHit.AssignCStr(where);
    else
        return false;
    errno = EXDEV;
    return true;
}

bool FileSys::OpenReachesReserved(int fd) {
    return ReachesReserved(fd, StrPtr());
}

bool FileSys::MakingReachesReserved(int root, const StrBuf& rel) {
    const char* reserved = reservedDir.load();
    if (!reserved)
        return false;
    if (PathSys::HasComponent(rel, StrPtr(reserved))) {
        reservedHit.Assign(rel);
        errno = EXDEV;
        return true;
    }
    StrBuf up(rel);
    while (StripLast(&up) && up.Length()) {
        const int fd = PosixFs::OpenBeneath(root, up.Text(), O_PATH | O_DIRECTORY, 0);
        if (fd >= 0) {
            const bool reached = OpenReachesReserved(fd);
            CloseKeepingErrno(fd);
            return reached;
        }
        if (errno != ENOENT)
            return false;
    }
    return false;
}

bool FileSys::WriteReachesReserved(int root, const StrBuf& rel) {
    if (!reservedDir.load())
        return false;
    StrBuf at(rel);
    // A link in the last place is judged where it leads, which is made
    // there when missing: each link's target in its own directory, as
    // many as the system would follow.
    for (int links = 0; links < 40; links++) {
        const char* leaf = nullptr;
        const int parent = PosixFs::OpenParentBeneath(root, at.Text(), false, 0, &leaf);
        if (parent < 0)
            return false; // the open fails, or makes nothing, on its own
        const StrBuf name{StrPtr(leaf)};
        const bool reached = ReachesReserved(parent, name);
        PosixStat st;
        char target[PATH_MAX + 1];
        int length = -1;
        if (!reached && PosixFs::LstatAt(parent, name.Text(), &st) == 0 && st.IsLink())
            length = PosixFs::ReadLinkAt(parent, name.Text(), target, PATH_MAX);
        PosixFs::Close(parent);
        if (reached || length < 0)
            return reached;
        // An absolute target leaves the root: the open refuses it.
        if (length == 0 || target[0] == '/')
            return false;
        StrBuf next(at);
        if (StripLast(&next) && next.Length())
            next.AppendCStr("/");
        else
            next.Clear();
        next.Append(StrPtr(target, static_cast<uint32_t>(length)));
        at.Assign(next);
    }
    return false;
}

void FileSys::ShareWriteRoot(std::shared_ptr<WriteRootDir> dir) {
    SetWriteRoot(dir ? StrPtr(dir->Path()) : StrPtr());
    sharedRoot = std::move(dir);
}

void KeptRoot::Close() {
    if (fd >= 0)
        PosixFs::Close(fd);
    fd = -1;
    real.Clear();
}

int KeptRoot::AtName(const StrBuf& root, bool make, std::vector<int>* retired, bool* renewed) {
    if (renewed)
        *renewed = false;
    PosixStat st;
    if (fd >= 0 && PosixFs::Stat(root.Text(), &st) == 0 && st.dev == dev && st.ino == ino)
        return fd;
    if (fd >= 0) {
        if (retired)
            retired->push_back(fd);
        else
            PosixFs::Close(fd);
        fd = -1;
    }
    const int opened = FileSys::OpenWriteRoot(root, make);
    if (opened < 0)
        return -1;
    char where[PATH_MAX + 1];
    if (PosixFs::Fstat(opened, &st) < 0 ||
        PosixFs::DescriptorPath(opened, where, sizeof where) < 0) {
        CloseKeepingErrno(opened);
        return -1;
    }
    // Another place at the name is no root of these writes.
    if (real.Length() && !(real == StrPtr(where))) {
        PosixFs::Close(opened);
        errno = EXDEV;
        return -1;
    }
    if (renewed)
        *renewed = real.Length() != 0;
    fd = opened;
    dev = st.dev;
    ino = st.ino;
    real.AssignCStr(where);
    return fd;
}

WriteRootDir::WriteRootDir(const StrPtr& r) : root(r) {}

WriteRootDir::~WriteRootDir() {
    kept.Close();
    for (int fd : retired)
        PosixFs::Close(fd);
}

int WriteRootDir::Descriptor(bool make) {
    int got;
    int err;
    {
        std::lock_guard<std::mutex> hold(mutex);
        got = kept.AtName(root, make, &retired);
        err = errno;
    }
    errno = err;
    return got;
}

int WriteRootDir::Renew(int stale, bool make) {
    const int err = errno;
    std::lock_guard<std::mutex> hold(mutex);
    bool renewed = false;
    if (stale >= 0 && kept.fd == stale) {
        const int fd = kept.AtName(root, make, &retired, &renewed);
        if (renewed || fd < 0)
            return fd;
    }
    errno = err;
    return -1;
}

bool FileSys::RelativeToRoot(const StrPtr& name, StrBuf* rel) const {
    return RelativeTo(writeRoot, name, rel);
}

bool FileSys::RelativeTo(const StrPtr& top, const StrPtr& name, StrBuf* rel) {
    // Compared a component at a time, so that repeated '/' and "." in
    // either spelling do not matter.
    rel->Clear();
    if (std::memchr(name.Text(), 0, name.Length()) || !name.Length() || !top.Length() ||
        (name.Text()[0] == '/') != (top.Text()[0] == '/')) {
        errno = EXDEV;
        return false;
    }
    struct Walk {
        const char* t;
        uint32_t n;
        uint32_t i = 0;
        // The next component but ".", empty at the end.
        StrPtr Next() {
            for (;;) {
                while (i < n && t[i] == '/')
                    i++;
                uint32_t end = i;
                while (end < n && t[end] != '/')
                    end++;
                const StrPtr part(t + i, end - i);
                i = end;
                if (part != StrPtr("."))
                    return part;
            }
        }
    };
    Walk root{top.Text(), top.Length()};
    Walk walk{name.Text(), name.Length()};
    for (StrPtr r = root.Next(); r.Length(); r = root.Next()) {
        if (walk.Next() != r) {
            errno = EXDEV;
            return false;
        }
    }
    // A ".." that would climb above the root as text leaves it, whatever
    // the links on the way.
    int depth = 0;
    for (StrPtr part = walk.Next(); part.Length(); part = walk.Next()) {
        depth += part == StrPtr("..") ? -1 : 1;
        if (depth < 0) {
            errno = EXDEV;
            return false;
        }
        if (rel->Length())
            rel->AppendCStr("/");
        rel->Append(part);
    }
    if (!rel->Length())
        rel->AppendCStr(".");
    return true;
}

int FileSys::RootFd(bool make) {
    if (sharedRoot)
        return sharedRoot->Descriptor(make);
    return ownRoot.AtName(writeRoot, make, nullptr);
}

int FileSys::RenewRootFd(int root, bool make) {
    if (sharedRoot)
        return sharedRoot->Renew(root, make);
    const int err = errno;
    bool renewed = false;
    if (root >= 0 && root == ownRoot.fd) {
        const int fd = ownRoot.AtName(writeRoot, make, nullptr, &renewed);
        if (renewed || fd < 0)
            return fd;
    }
    errno = err;
    return -1;
}

int FileSys::OpenWriteRoot(const StrBuf& root, bool make) {
    int fd = PosixFs::OpenRoot(root.Text());
    if (fd < 0 && errno == ENOENT && make) {
        // A workspace's first file may come before its root, which is made
        // as its path names it (the root's place is its owner's to check).
        std::unique_ptr<FileSys> maker = NewForType(FileType::Binary);
        StrBuf inside(root);
        inside.AppendCStr("/.");
        Error made;
        maker->MakeParentDirs(inside, &made);
        fd = PosixFs::OpenRoot(root.Text());
    }
    return fd;
}

bool FileSys::LinkAs(const StrPtr& name, Error* e) {
    WritePlace from, to;
    if (!PlaceForWrite(path, false, &from, "link", e) ||
        !PlaceForWrite(name, false, &to, "link", e))
        return false;
    if (PosixFs::LinkAt(from.dir, from.leaf.Text(), to.dir, to.leaf.Text()) == 0)
        return true;
    if (errno != ENOENT)
        WriteError(e, "link", name);
    return false;
}

bool FileSys::HoldsName(int dir, const StrPtr& name) {
    StrBuf parent(name);
    if (!StripLast(&parent) || !parent.Length())
        parent.Assign(StrPtr(name.Length() && name.Text()[0] == '/' ? "/" : "."));
    PosixStat there;
    PosixStat held;
    return PosixFs::Stat(parent.Text(), &there) == 0 && PosixFs::Fstat(dir, &held) == 0 &&
           there.dev == held.dev && there.ino == held.ino;
}

bool FileSys::RenewRoot() {
    return Confined() && RenewRootFd(RootFd(false), false) >= 0;
}

bool FileSys::PlaceForWrite(const StrPtr& name, bool make, WritePlace* out, const char* op,
                            Error* e) {
    if (out->owned && out->dir >= 0)
        PosixFs::Close(out->dir);
    out->owned = false;
    if (!Confined()) {
        out->dir = AT_FDCWD;
        out->leaf.Assign(name);
        if (make)
            MakeParentDirs(name, e);
        return !e->Test();
    }
    StrBuf rel;
    int root = -1;
    const char* leaf = nullptr;
    reservedHit.Clear();
    // Nothing is made on a way that reaches the reserved directory: judged
    // at the deepest directory that stands, and by the names to be made.
    auto resolve = [&](int from) {
        int dir = PosixFs::OpenParentBeneath(from, rel.Text(), false, 0, &leaf);
        if (dir < 0 && errno == ENOENT && make && !MakingReachesReserved(from, rel))
            dir = PosixFs::OpenParentBeneath(from, rel.Text(), true, 0777, &leaf);
        return dir;
    };
    if (RelativeToRoot(name, &rel) && (root = RootFd(make)) >= 0) {
        out->dir = resolve(root);
        // The root's name was checked to stand for its descriptor just
        // now; one removed since is opened afresh.
        int renewed = -1;
        if (out->dir < 0 && errno == ENOENT && (renewed = RenewRootFd(root, make)) >= 0)
            out->dir = resolve(renewed);
    } else {
        out->dir = -1;
    }
    if (out->dir >= 0 && ReachesReserved(out->dir, StrPtr(leaf))) {
        CloseKeepingErrno(out->dir);
        out->dir = -1;
    }
    if (out->dir < 0) {
        WriteError(e, make ? "mkdir" : op, name);
        return false;
    }
    out->owned = true;
    out->leaf.AssignCStr(leaf);
    return true;
}

int FileSys::OpenForWrite(const StrPtr& name, int flags, int mode) {
    if (!Confined())
        return PosixFs::Open(StrBuf(name).Text(), flags, mode);
    StrBuf rel;
    int root = -1;
    reservedHit.Clear();
    if (!RelativeToRoot(name, &rel) || (root = RootFd(false)) < 0 ||
        WriteReachesReserved(root, rel))
        return -1;
    int fd = PosixFs::OpenBeneath(root, rel.Text(), flags, mode);
    // A root removed since its descriptor was opened (PlaceForWrite).
    if (fd < 0 && errno == ENOENT && (root = RenewRootFd(root, false)) >= 0)
        fd = PosixFs::OpenBeneath(root, rel.Text(), flags, mode);
    return fd;
}

void FileSys::WriteError(Error* e, const char* op, const StrPtr& name) {
    if (reservedHit.Length() && errno == EXDEV) {
        e->Set(MsgFiles::ReservedDir).AddArg(name).AddArg(reservedHit);
        reservedHit.Clear();
        return;
    }
    if (Confined() && errno == EXDEV) {
        e->Set(MsgFiles::LeavesWriteRoot).AddArg(name).AddArg(writeRoot);
        return;
    }
    FilesJoin::OsError(e, op, name);
}

void FileSys::RemovePath() {
    if (!Confined()) {
        PosixFs::Unlink(path.Text());
        return;
    }
    WritePlace place;
    Error ignored;
    if (PlaceForWrite(path, false, &place, "unlink", &ignored))
        PosixFs::UnlinkAt(place.dir, place.leaf.Text(), false);
}

bool FileSys::RealPathAllowMissing(const StrPtr& path, StrBuf* out) {
    return ResolveAllowMissing(path, out, 0);
}

bool FileSys::ResolveAllowMissing(const StrPtr& path, StrBuf* out, int depth) {
    out->Clear();
    // The system stops at a zero byte: the text would name another path.
    if (!path.Length() || std::memchr(path.Text(), 0, path.Length()))
        return false;
    // As the system's own limit of links followed in one resolution.
    if (depth > 40)
        return false;
    StrBuf whole;
    if (path.Text()[0] != '/') {
        CurrentDir(&whole);
        if (!whole.Length())
            return false;
        whole.AppendCStr("/");
    }
    whole.Append(path);
    // The components, each as a length up to its end in whole: the prefix
    // up to ends[k] names the path's first k + 1 components.
    std::vector<uint32_t> ends;
    const char* t = whole.Text();
    const uint32_t n = whole.Length();
    for (uint32_t i = 0; i < n;) {
        while (i < n && t[i] == '/')
            i++;
        if (i == n)
            break;
        while (i < n && t[i] != '/')
            i++;
        ends.push_back(i);
    }
    // The deepest prefix that resolves. A prefix that fails for another
    // reason than a missing part (a directory that cannot be searched, a
    // loop of links) leaves the path unresolved: what lies below is unknown.
    char real[PATH_MAX + 1];
    size_t known = ends.size();
    for (;; known--) {
        StrBuf prefix;
        prefix.AppendBytes(t, known ? ends[known - 1] : 1);
        if (PosixFs::RealPath(prefix.Text(), real))
            break;
        if ((errno != ENOENT && errno != ENOTDIR) || !known)
            return false;
    }
    out->AssignCStr(real);
    // The rest from the component after k, as text.
    auto rest = [&](size_t k) {
        StrBuf r;
        if (k + 1 < ends.size())
            r.AppendBytes(t + ends[k], n - ends[k]);
        return r;
    };
    // The rest names nothing that exists while a missing directory is on
    // the way: "." and ".." apply to the text there, as they will once the
    // directories are made. A ".." that takes the way back to what exists
    // hands what follows to the system's resolution again, and a dangling
    // link on the way (not in the last place) is followed as the system
    // follows it.
    size_t missing = 0;
    for (size_t k = known; k < ends.size(); k++) {
        uint32_t from = ends[k];
        while (from > 0 && t[from - 1] != '/')
            from--;
        const StrPtr name(t + from, ends[k] - from);
        if (name == StrPtr("."))
            continue;
        if (name == StrPtr("..")) {
            StripLast(out);
            if (missing && !--missing && k + 1 < ends.size()) {
                StrBuf again(*out);
                again.Append(rest(k));
                return ResolveAllowMissing(again, out, depth + 1);
            }
            continue;
        }
        StrBuf joined;
        Join(&joined, *out, name);
        PosixStat st;
        char link[PATH_MAX + 1];
        int length;
        if (!missing && k + 1 < ends.size() && PosixFs::Lstat(joined.Text(), &st) == 0 &&
            st.IsLink() && (length = PosixFs::ReadLink(joined.Text(), link, PATH_MAX)) > 0) {
            StrBuf again;
            const StrPtr target(link, static_cast<uint32_t>(length));
            if (link[0] == '/')
                again.Assign(target);
            else
                Join(&again, *out, target);
            again.Append(rest(k));
            return ResolveAllowMissing(again, out, depth + 1);
        }
        out->Assign(joined);
        missing++;
    }
    return true;
}

bool FileSys::PathExists(const StrPtr& text) {
    if (!text.Length())
        return false;
    FileIOBinary f;
    f.SetPath(text);
    return (f.Stat() & FileStat::Exists) != 0;
}

int FileSys::IsInPermittedPath(const StrPtr& roots) {
    if (!roots.Length())
        return 1;
    if (HasDotDot(path))
        return 0;
    StrBuf p;
    if (path.Length() && path.Text()[0] == '/')
        p.Assign(path);
    else {
        CurrentDir(&p);
        if (path.Length()) {
            StrBuf joined;
            Join(&joined, p, path);
            p.Assign(joined);
        }
    }
    const char* t = roots.Text();
    const char* end = t + roots.Length();
    while (t < end) {
        const char* semi = static_cast<const char*>(memchr(t, ';', static_cast<size_t>(end - t)));
        const char* rootEnd = semi ? semi : end;
        if (rootEnd > t && IsUnderRoot(p, t, static_cast<int>(rootEnd - t)))
            return 1;
        t = semi ? semi + 1 : end;
    }
    return 0;
}

int FileSys::IsUnderRoot(const StrPtr& p, const char* root, int rootLength) {
    // The system stops at a zero byte; the test must not look past it.
    if (std::memchr(p.Text(), 0, p.Length()) ||
        std::memchr(root, 0, static_cast<size_t>(rootLength)))
        return 0;
    StrBuf r;
    if (rootLength > 0 && root[0] == '.') {
        CurrentDir(&r);
        r.AppendBytes(root + 1, static_cast<uint32_t>(rootLength - 1));
    } else {
        r.AppendBytes(root, static_cast<uint32_t>(rootLength));
    }
    StrBuf rp, rr;
    if (!RealPathAllowMissing(p, &rp) || !RealPathAllowMissing(r, &rr))
        return 0;
    uint32_t n = rr.Length();
    if (n && rr.Text()[n - 1] == '/')
        n--; // the root "/" itself
    if (rp.Length() < n || memcmp(rp.Text(), rr.Text(), n) != 0)
        return 0;
    return rp.Length() == n || rp.Text()[n] == '/' ? 1 : 0;
}

// FileIO, FileIOBinary and FileIOSymlink: plain local files over the PosixFs
// wrappers. Process-wide: the symbolic-link probe result (computed once).
#include "support/files/FileIO.h"

#include "support/files/Md5Digest.h"
#include "support/error/Error.h"
#include "support/text/TunableTable.h"
#include "support/files/FilesJoin.h"
#include "support/files/MsgFiles.h"
#include "support/files/PosixFs.h"
#include "support/sys/TimeValue.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// The last component of other when it lies in the directory that holds
// path's last component, spelled alike; else null.
const char* InSameDirectory(const StrPtr& path, const StrBuf& other) {
    const char* p = static_cast<const char*>(memrchr(path.Text(), '/', path.Length()));
    const char* o = static_cast<const char*>(memrchr(other.Text(), '/', other.Length()));
    if (!p || !o || p - path.Text() != o - other.Text() || !o[1] ||
        memcmp(path.Text(), other.Text(), static_cast<size_t>(p - path.Text())) != 0)
        return nullptr;
    return o + 1;
}

// 0 not probed yet, 1 links can be made, 2 they cannot.
std::atomic<int> symlinkProbe{0};

// Whether the entry leaf in dir is the file st was taken of.
bool EntryIs(int dir, const char* leaf, const PosixStat& st) {
    PosixStat there;
    return PosixFs::LstatAt(dir, leaf, &there) == 0 && there.dev == st.dev && there.ino == st.ino;
}

bool Transient(int err) {
    return err == EBUSY || err == EACCES || err == ETXTBSY;
}

int ProbeSymlinks() {
    StrBuf dir;
    FilesJoin::TempDir(&dir);
    dir.AppendCStr("/vqlinkXXXXXX");
    StrBuf templ;
    templ.Append(dir);
    if (!PosixFs::MakeTempDir(const_cast<char*>(templ.Text())))
        return 2;
    StrBuf link;
    link.Append(templ);
    link.AppendCStr("/link");
    bool ok = PosixFs::Symlink("target", link.Text()) == 0;
    PosixFs::Unlink(link.Text());
    PosixFs::Rmdir(templ.Text());
    return ok ? 1 : 2;
}

} // namespace

FileIO::FileIO() {
    PosixFs::Umask();
}

bool FileIO::SymlinksSupported() {
    int p = symlinkProbe.load();
    if (p == 0) {
        p = ProbeSymlinks();
        symlinkProbe.store(p);
    }
    return p == 1;
}

void FileIO::RecheckSymlinks() {
    symlinkProbe.store(ProbeSymlinks());
}

int FileIO::ModeForPerms(int perms, int type) {
    bool exec = (type & FileType::Executable) != 0;
    switch (perms) {
    case 0:
    case 2:
        return exec ? 0500 : 0400;
    case 3:
        return 0500;
    case 4:
        return 0600;
    case 5:
        return 0700;
    default:
        return exec ? 0700 : 0600;
    }
}

void FileIO::SetPathChecked(const StrPtr& p, Error* e) {
    FileSys::SetPathChecked(p, e);
    openedMode = -1; // another file, or none
}

int FileIO::Stat() {
    return FileSys::StatPath(path.Text());
}

int FileSys::StatPath(const char* path) {
    PosixStat st;
    if (FileIO::SymlinksSupported()) {
        // What lstat cannot find, stat cannot either; for anything but a
        // link the two answer alike.
        if (PosixFs::Lstat(path, &st) < 0)
            return 0;
        if (st.IsLink())
            return PosixFs::Stat(path, &st) == 0 ? FileStat::Link | FileStat::Exists
                                                 : FileStat::Link;
    } else if (PosixFs::Stat(path, &st) < 0) {
        return 0;
    }
    int bits = FileStat::Exists;
    if (st.mode & S_IWUSR)
        bits |= FileStat::Writable;
    if (st.mode & S_IXUSR)
        bits |= FileStat::Exec;
    if (st.IsDir())
        bits |= FileStat::Dir;
    if (!st.IsReg())
        bits |= FileStat::NotRegular;
    if (st.size == 0)
        bits |= FileStat::EmptyFile;
    return bits;
}

int64_t FileIO::GetModTime() {
    PosixStat st;
    if (PosixFs::Stat(path.Text(), &st) < 0)
        return -1;
    return TimeValue::AdjustFromUtc(st.mtimeSec);
}

void FileIO::GetModTimePrecise(TimeValue* out) {
    PosixStat st;
    out->seconds = 0;
    out->nanoseconds = 0;
    if (PosixFs::Stat(path.Text(), &st) < 0)
        return;
    out->seconds = TimeValue::AdjustFromUtc(st.mtimeSec);
    out->nanoseconds = st.mtimeNsec;
}

void FileIO::SetModTime(int64_t seconds, Error* e) {
    TimeValue t;
    t.seconds = seconds;
    t.nanoseconds = 0;
    SetModTimePrecise(t, e);
}

void FileIO::SetModTimePrecise(const TimeValue& t, Error* e) {
    const int64_t utc = TimeValue::AdjustToUtc(t.seconds);
    if (!Confined()) {
        if (PosixFs::SetMtime(path.Text(), utc, t.nanoseconds) < 0 && e)
            FilesJoin::OsError(e, "utime", path);
        return;
    }
    WritePlace place;
    Error failed;
    if (!PlaceForWrite(path, false, &place, "utime", &failed) ||
        PosixFs::SetMtimeAt(place.dir, place.leaf.Text(), utc, t.nanoseconds) < 0) {
        if (!failed.Test())
            WriteError(&failed, "utime", path);
        if (e)
            *e = std::move(failed);
    }
}

void FileIO::ApplyModTime(Error* e) {
    if (modTime)
        SetModTime(modTime, e);
}

void FileIO::Truncate(int64_t length, Error* e) {
    if (!(Stat() & FileStat::Exists))
        return;
    int fd = OpenForWrite(path, O_WRONLY | O_NONBLOCK, 0600);
    if (fd < 0 || PosixFs::Ftruncate(fd, length) < 0)
        WriteError(e, "truncate", path);
    if (fd >= 0)
        PosixFs::Close(fd);
}

void FileIO::TruncateToZero(Error* e) {
    if (!(Stat() & FileStat::Exists))
        return;
    int fd = OpenForWrite(path, O_WRONLY | O_TRUNC | O_NONBLOCK, 0600);
    if (fd < 0) {
        WriteError(e, "truncate", path);
        return;
    }
    PosixFs::Close(fd);
}

void FileIO::Unlink(Error* e) {
    if (!path.Length())
        return;
    int tries = TunableTable::Get(TUN_SYS_RENAME_MAX);
    int wait = TunableTable::Get(TUN_SYS_RENAME_WAIT);
    PosixStat st;
    WritePlace place;
    Error failed;
    if (!PlaceForWrite(path, false, &place, "unlink", &failed)) {
        if (e && !e->Test())
            *e = std::move(failed);
        return;
    }
    const char* leaf = place.leaf.Text();
    for (int i = 1;; i++) {
        // A link to a directory is removed as the link itself by unlink(2).
        bool dir = PosixFs::LstatAt(place.dir, leaf, &st) == 0 && st.IsDir();
        if (PosixFs::UnlinkAt(place.dir, leaf, dir) == 0)
            return;
        if (!Transient(errno) || i >= tries)
            break;
        PosixFs::SleepMs(wait);
    }
    if (e && !e->Test())
        WriteError(e, "unlink", path);
}

void FileIO::Rename(FileSys* target, Error* e) {
    // rename(2) replaces the target atomically; the target is never removed
    // first, so a failed rename leaves both files as they were.
    int tries = TunableTable::Get(TUN_SYS_RENAME_MAX);
    int wait = TunableTable::Get(TUN_SYS_RENAME_WAIT);
    int attempts = 0;
    // Each end beneath its own object's write root, when it has one.
    WritePlace from, to;
    if (!PlaceForWrite(path, false, &from, "rename", e) ||
        !target->PlaceForWrite(target->GetPath(), false, &to, "rename", e))
        return;
    for (;;) {
        attempts++;
        if (PosixFs::RenameAt(from.dir, from.leaf.Text(), to.dir, to.leaf.Text()) == 0)
            break;
        int err = errno;
        if (!Transient(err) || attempts >= tries) {
            StrBuf arg;
            arg.AppendCStr("failed to rename ");
            arg.Append(target->GetPath());
            arg.AppendCStr(" after ");
            arg.AppendInt(attempts);
            arg.AppendCStr(" attempts");
            errno = err;
            FilesJoin::OsError(e, "rename", arg);
            return;
        }
        PosixFs::SleepMs(wait);
    }
    target->perms = perms;
    // The name now holds this file, whose mode this object may know.
    if (!HasModeFor(perms))
        target->Chmod(perms, e);
    ClearRemoveOnClose();
}

bool FileIO::HasModeFor(int kind) const {
    return openedMode >= 0 && (type & 0xF) != FileType::Symlink &&
           (ModeForPerms(kind, type) & ~PosixFs::Umask()) == openedMode;
}

void FileIO::Chmod(int kind, Error* e) {
    if ((type & 0xF) == FileType::Symlink)
        return;
    int m = ModeForPerms(kind, type) & ~PosixFs::Umask();
    WritePlace place;
    Error failed;
    if (!PlaceForWrite(path, false, &place, "chmod", &failed) ||
        PosixFs::ChmodAt(place.dir, place.leaf.Text(), m) < 0) {
        if (!failed.Test())
            WriteError(&failed, "chmod", path);
        if (e)
            *e = std::move(failed);
    }
}

void FileIO::SetFileAttribute(int, Error*) {
    // No hidden attribute on this platform: names starting with '.' are the
    // convention, and renaming is the caller's business.
}

bool FileIO::IsSecure(int) {
    PosixStat st;
    if (PosixFs::Stat(path.Text(), &st) < 0)
        return false;
    return st.uid == PosixFs::EffectiveUid() && (st.mode & 077) == 0;
}

int FileIO::OwnerId() {
    PosixStat st;
    if (PosixFs::Stat(path.Text(), &st) < 0)
        return 0;
    return static_cast<int>(st.uid);
}

FileIOBinary::~FileIOBinary() {
    DropUnplaced();
    if (fd >= 0 && !isStd) {
        // Remove before closing: a lock file's holder keeps its lock on the
        // descriptor until the name is gone, and removing only once means a
        // file made meanwhile under the same name is never removed.
        if (removeOnClose && path.Length()) {
            RemovePath();
            removeOnClose = 0;
        }
        PosixFs::Close(fd);
    }
}

void FileIOBinary::OpenWith(int flags, const char* name, bool extend, Error* e) {
    DropUnplaced();
    if (fd >= 0 && !isStd)
        PosixFs::Close(fd); // opened again without a close: do not leak it
    fd = -1;
    isStd = 0;
    position = 0;
    highWater = 0;
    openedMode = -1;
    if (path.Length() == 1 && path.Text()[0] == '-') {
        int std = mode == 0 ? 0 : 1;
        if (std == 1)
            PosixFs::FlushStdout();
        PosixFs::EnsureStdFd(std);
        fd = std;
        isStd = 1;
        return;
    }
    // O_NONBLOCK so that a FIFO or device never blocks the open; only regular
    // files (and character devices such as /dev/null) are accepted.
    if (isTemp && mode != 0)
        flags |= O_CREAT | O_EXCL | O_NOFOLLOW;
    int d;
    for (int tries = TunableTable::Get(TUN_FILESYS_MAKETMP);; tries--) {
        d = mode != 0 ? OpenForWrite(path, flags | O_NONBLOCK, 0600)
                      : PosixFs::Open(path.Text(), flags | O_NONBLOCK, 0600);
        if (d >= 0 || !isTemp || mode == 0 || errno != EEXIST || tries <= 1)
            break;
        SetTempName(tempDir, 1);
    }
    if (d < 0) {
        WriteError(e, name, path);
        if ((flags & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT))
            ClearRemoveOnClose(); // the existing file belongs to someone else
        return;
    }
    PosixStat st;
    if (PosixFs::Fstat(d, &st) < 0) {
        FilesJoin::OsError(e, name, path);
        PosixFs::Close(d);
        return;
    }
    if (!st.IsReg()) {
        if (!S_ISCHR(st.mode)) {
            e->Set(MsgFiles::NotRegular).AddArg(path);
            PosixFs::Close(d);
            return;
        }
        PosixFs::SetBlocking(d);
    }
    fd = PosixFs::MoveOffStdFd(d);
    if (mode != 0 && st.IsReg())
        openedMode = static_cast<int>(st.mode & 07777);
    if (extend && sizeHint > 0 && mode != 0 && st.IsReg() && PosixFs::Ftruncate(fd, sizeHint) < 0) {
        FilesJoin::OsError(e, name, path);
        PosixFs::Close(fd);
        fd = -1;
    }
}

void FileIOBinary::DropUnplaced() {
    if (unnamed == Unnamed::None)
        return;
    int d = kept >= 0 ? kept : fd;
    // The spare name goes first: a name made meanwhile in its place is
    // never someone else's (it is unique to this file). It goes from where
    // it was opened, which its path may no longer name (a directory moved
    // aside keeps nothing of it); else at the name, when it is this file.
    if (unnamed == Unnamed::Spare) {
        PosixStat mine;
        const bool known = PosixFs::Fstat(d, &mine) == 0;
        const char* leaf = InSameDirectory(path, spareName);
        if (!known || unnamedDir.dir < 0 || !leaf || !EntryIs(unnamedDir.dir, leaf, mine) ||
            PosixFs::UnlinkAt(unnamedDir.dir, leaf, false) < 0) {
            WritePlace place;
            Error ignored;
            if (PlaceForWrite(spareName, false, &place, "unlink", &ignored) &&
                (!known || EntryIs(place.dir, place.leaf.Text(), mine)))
                PosixFs::UnlinkAt(place.dir, place.leaf.Text(), false);
        }
    }
    if (d >= 0)
        PosixFs::Close(d);
    if (d == fd)
        fd = -1;
    kept = -1;
    unnamed = Unnamed::None;
    unnamedDir.Close();
}

void FileIOBinary::OpenUnnamed(const StrPtr& spare, Error* e) {
    if (fd >= 0 && !isStd)
        PosixFs::Close(fd);
    DropUnplaced();
    fd = -1;
    isStd = 0;
    position = 0;
    highWater = 0;
    openedMode = -1;
    mode = 1;
    spareName.Assign(spare);
    const char* t = path.Text();
    const char* slash = static_cast<const char*>(memrchr(t, '/', path.Length()));
    StrBuf dir;
    if (slash == t)
        dir.Assign(StrPtr("/"));
    else if (slash)
        dir.Assign(StrPtr(t, static_cast<uint32_t>(slash - t)));
    else
        dir.Assign(StrPtr("."));
    int d;
    if (Confined()) {
        // Kept for the placing: the upload holds its directories meanwhile.
        // A root removed since its descriptor was opened fails the open
        // (ENOENT, or EPERM on some file systems).
        if (!PlaceForWrite(path, false, &unnamedDir, "open for write", e))
            return;
        d = PosixFs::OpenUnnamedIn(unnamedDir.dir, 0600);
        if (d < 0 && RenewRoot()) {
            if (!PlaceForWrite(path, false, &unnamedDir, "open for write", e))
                return;
            d = PosixFs::OpenUnnamedIn(unnamedDir.dir, 0600);
        }
    } else {
        d = PosixFs::OpenUnnamed(dir.Text(), 0600);
    }
    Unnamed how = Unnamed::NoName;
    if (d < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // No unnamed files here: the spare name stands in, made afresh and
        // never through a link.
        d = OpenForWrite(spareName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        how = Unnamed::Spare;
        if (d < 0) {
            WriteError(e, "open for write", spareName);
            return;
        }
    } else if (d < 0) {
        WriteError(e, "open for write", dir);
        return;
    }
    fd = PosixFs::MoveOffStdFd(d);
    unnamed = how;
    // Made here, new, with this mode under the umask.
    openedMode = 0600 & ~PosixFs::Umask();
}

void FileIOBinary::Place(Error* e) {
    if (unnamed == Unnamed::None || kept < 0) {
        e->Set(MsgFiles::NoUnnamedWrite).AddArg(path);
        return;
    }
    // Where nothing has the name yet, the link alone names the file whole,
    // and never through a link of someone's (it fails on any entry there).
    // Anything else goes the longer way: linked under the spare name, then
    // renamed over whatever is there.
    // The directory of the open, beneath a write root, while its path
    // still names it; else resolved now (made again, as the upload's
    // parents were, when it was moved aside or removed meanwhile).
    WritePlace resolved;
    const WritePlace* target = &unnamedDir;
    const bool moved = unnamedDir.dir >= 0 && !HoldsName(unnamedDir.dir, path);
    if (unnamedDir.dir < 0 || moved) {
        if (!PlaceForWrite(path, moved, &resolved, "link", e))
            return;
        target = &resolved;
    }
    bool settled = false;
    if (unnamed == Unnamed::NoName &&
        PosixFs::LinkDescriptorAt(kept, target->dir, target->leaf.Text()) == 0) {
        unnamed = Unnamed::None;
    } else {
        // The spare name's place is resolved only when it is needed, and
        // not again when it lies in the target's directory.
        WritePlace spare;
        int spareDir = target->dir;
        const char* spareLeaf = InSameDirectory(path, spareName);
        // A file written under the spare name lies where it was opened.
        if (moved && spareLeaf && unnamed == Unnamed::Spare)
            spareDir = unnamedDir.dir;
        else if (!spareLeaf || unnamedDir.dir < 0) {
            if (!PlaceForWrite(spareName, false, &spare, "link", e))
                return;
            spareDir = spare.dir;
            spareLeaf = spare.leaf.Text();
        }
        if (unnamed == Unnamed::NoName &&
            PosixFs::LinkDescriptorAt(kept, spareDir, spareLeaf) < 0) {
            WriteError(e, "link", spareName);
            return;
        }
        // From here the spare name is the file's: a failed rename removes it.
        unnamed = Unnamed::Spare;
        // What has the name is exchanged with the file, and so kept under
        // the spare name until the file is known to be at its path.
        bool exchanged =
            PosixFs::ExchangeAt(spareDir, spareLeaf, target->dir, target->leaf.Text()) == 0;
        if (!exchanged && errno != ENOENT && errno != EINVAL) {
            WriteError(e, "rename", path);
            return;
        }
        // A directory at the name stays there, as a rename would leave it.
        PosixStat was;
        if (exchanged && PosixFs::LstatAt(spareDir, spareLeaf, &was) == 0 && was.IsDir()) {
            PosixFs::ExchangeAt(spareDir, spareLeaf, target->dir, target->leaf.Text());
            errno = EISDIR;
            WriteError(e, "rename", path);
            return;
        }
        if (!exchanged &&
            PosixFs::RenameAt(spareDir, spareLeaf, target->dir, target->leaf.Text()) < 0) {
            WriteError(e, "rename", path);
            return;
        }
        unnamed = Unnamed::None;
        if (!SettleAtPath(*target, spareDir, exchanged ? spareLeaf : nullptr, e))
            return;
        if (exchanged)
            PosixFs::UnlinkAt(spareDir, spareLeaf, false);
        settled = true;
    }
    if (!settled && !SettleAtPath(*target, -1, nullptr, e))
        return;
    unnamedDir.Close();
    PosixFs::Close(kept);
    kept = -1;
    if (modTime)
        SetModTime(modTime, e);
    if (!HasModeFor(perms))
        Chmod(perms, e);
}

bool FileIOBinary::SettleAtPath(const WritePlace& at, int spareDir, const char* spareLeaf,
                                Error* e) {
    // Placed by its path: where the path named then.
    if (at.dir == AT_FDCWD)
        return true;
    PosixStat mine;
    PosixStat there;
    if (PosixFs::Fstat(kept, &mine) < 0) {
        FilesJoin::OsError(e, "stat", path);
        unnamed = Unnamed::NoName; // its descriptor closed when dropped
        return false;
    }
    auto atPath = [&] {
        return PosixFs::Stat(path.Text(), &there) == 0 && there.dev == mine.dev &&
               there.ino == mine.ino;
    };
    if (atPath())
        return true;
    // Its directory went aside between its check and the placing: the
    // file is taken from there, which gets back what its name had, and
    // placed at the path once more (made again, as the upload's parents
    // were); moved again meanwhile, it is refused and leaves nothing.
    int fromDir = at.dir;
    const char* fromLeaf = at.leaf.Text();
    if (spareLeaf && PosixFs::ExchangeAt(spareDir, spareLeaf, at.dir, at.leaf.Text()) == 0) {
        fromDir = spareDir;
        fromLeaf = spareLeaf;
    }
    WritePlace again;
    Error placing;
    if (PlaceForWrite(path, true, &again, "rename", &placing) &&
        PosixFs::RenameAt(fromDir, fromLeaf, again.dir, again.leaf.Text()) == 0) {
        if (atPath())
            return true;
        fromDir = again.dir;
        fromLeaf = again.leaf.Text();
    }
    if (EntryIs(fromDir, fromLeaf, mine))
        PosixFs::UnlinkAt(fromDir, fromLeaf, false);
    // Without a name again: dropped as such.
    unnamed = Unnamed::NoName;
    e->Set(MsgFiles::MovedWhilePlaced).AddArg(path);
    return false;
}

void FileIOBinary::Open(int m, Error* e) {
    static const int flags[3] = {O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC, O_RDWR | O_CREAT};
    static const char* const names[3] = {"open for read", "open for write", "open for read/write"};
    if (m < 0 || m > 2)
        m = 0;
    mode = m;
    int f = flags[m];
    if (m != 0 && (type & FileType::Exclusive))
        f |= O_EXCL;
    OpenWith(f, names[m], true, e);
}

int FileIOBinary::Read(char* buffer, int length, Error* e) {
    ssize_t n = PosixFs::Read(fd, buffer, static_cast<size_t>(length));
    if (n < 0) {
        FilesJoin::OsError(e, "read", path);
        return -1;
    }
    position += n;
    return static_cast<int>(n);
}

void FileIOBinary::Write(const char* bytes, int length, Error* e) {
    if (length <= 0)
        return;
    if (PosixFs::WriteAll(fd, bytes, static_cast<size_t>(length)) < 0) {
        FilesJoin::OsError(e, "write", path);
        return;
    }
    position += length;
    if (position > highWater)
        highWater = position;
    if (digest)
        digest->Update(StrPtr(bytes, static_cast<unsigned>(length)));
}

void FileIOBinary::Close(Error* e) {
    if (isStd) {
        fd = -1;
        isStd = 0;
        return;
    }
    if (fd < 0)
        return;
    if (type & FileType::SyncAtClose)
        Sync(e);
    // A file extended to its expected size keeps only what was written.
    if (sizeHint > 0 && mode != 0 && highWater < sizeHint && PosixFs::Ftruncate(fd, highWater) < 0)
        FilesJoin::OsError(e, "truncate", path);
    if (unnamed != Unnamed::None) {
        // Kept open until placed: closing it would drop the file.
        kept = fd;
        fd = -1;
        return;
    }
    if (PosixFs::Close(fd) < 0)
        FilesJoin::OsError(e, "close", path);
    fd = -1;
    if (mode == 1) {
        if (modTime)
            SetModTime(modTime, e);
        if (!HasModeFor(perms))
            Chmod(perms, e);
    }
}

int FileIOBinary::ZeroCopyDescriptor() {
    PosixStat st;
    if (fd < 0 || isStd || mode != 0 || PosixFs::Fstat(fd, &st) < 0 || !st.IsReg())
        return -1;
    return fd;
}

void FileIOBinary::Seek(int64_t offset, Error* e) {
    if (PosixFs::Seek(fd, offset, SEEK_SET) < 0) {
        if (e)
            FilesJoin::OsError(e, "Seek", path);
        return;
    }
    position = offset;
}

int64_t FileIOBinary::Size() {
    PosixStat st;
    if (PosixFs::Stat(path.Text(), &st) < 0)
        return -1;
    return st.size;
}

void FileIOSymlink::Open(int m, Error* e) {
    mode = m;
    readPos = 0;
    value.Clear();
    if (m != 0)
        return;
    char buf[PATH_MAX + 1];
    int n = PosixFs::ReadLink(path.Text(), buf, sizeof buf);
    if (n < 0) {
        FilesJoin::OsError(e, "readlink", path);
        return;
    }
    value.AppendBytes(buf, static_cast<unsigned>(n));
    value.AppendCStr("\n");
}

int FileIOSymlink::Read(char* buffer, int length, Error*) {
    int left = static_cast<int>(value.Length()) - readPos;
    int n = length < left ? length : left;
    if (n <= 0)
        return 0;
    memcpy(buffer, value.Text() + readPos, static_cast<size_t>(n));
    readPos += n;
    return n;
}

void FileIOSymlink::Write(const char* bytes, int length, Error*) {
    if (length > 0)
        value.AppendBytes(bytes, static_cast<unsigned>(length));
}

void FileIOSymlink::Close(Error* e) {
    if (mode == 1 && value.Length()) {
        const char* nl = static_cast<const char*>(memchr(value.Text(), '\n', value.Length()));
        StrBuf target;
        target.AppendBytes(value.Text(),
                           nl ? static_cast<unsigned>(nl - value.Text()) : value.Length());
        WritePlace place;
        if (PlaceForWrite(path, false, &place, "symlink", e) &&
            PosixFs::SymlinkAt(target.Text(), place.dir, place.leaf.Text()) < 0)
            WriteError(e, "symlink", path);
    }
    value.Clear();
    mode = 0;
}

int64_t FileIOSymlink::GetModTime() {
    int64_t t = FileIO::GetModTime();
    return t < 0 ? 0 : t;
}

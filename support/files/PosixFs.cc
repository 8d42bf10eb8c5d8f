// PosixFs: the system calls of the files module and the fault injection that
// tests use to make them fail, with the resolution of paths beneath a root
// (openat2(2), or a walk of its own where the system has none).
// Process-wide state: the fault table (guarded by faultMutex), the umask,
// read once on first use, and openat2Missing (atomic), set when the system
// has no openat2(2).
#include "support/files/PosixFs.h"

#include "support/files/PathSys.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <mutex>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// A regular file, a directory or a link: what a file object may set the
// mode or times of.
bool HoldsFileData(mode_t mode) {
    return S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode);
}

struct FaultEntry {
    int errnum = 0;
    int count = 0;
    void (*before)(void*) = nullptr;
    void* arg = nullptr;
};

std::mutex faultMutex;
FaultEntry faults[PosixFs::OpCount];
// Lets the common path skip the mutex when no fault was ever injected.
bool faultsArmed = false;

void Fill(const struct stat& s, PosixStat* st) {
    st->size = s.st_size;
    st->mode = s.st_mode;
    st->uid = s.st_uid;
    st->mtimeSec = s.st_mtim.tv_sec;
    st->mtimeNsec = static_cast<int32_t>(s.st_mtim.tv_nsec);
    st->dev = s.st_dev;
    st->ino = s.st_ino;
    st->links = static_cast<uint64_t>(s.st_nlink);
}

int ReadUmaskOnce() {
    // /proc/self/status reports the mask without changing it.
    int mask = 022;
    FILE* f = fopen("/proc/self/status", "re");
    if (!f)
        return mask;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "Umask:", 6) == 0) {
            mask = static_cast<int>(strtol(line + 6, nullptr, 8)) & 0777;
            break;
        }
    }
    fclose(f);
    return mask;
}

} // namespace

bool PosixStat::IsDir() const {
    return S_ISDIR(mode);
}
bool PosixStat::IsReg() const {
    return S_ISREG(mode);
}
bool PosixStat::IsLink() const {
    return S_ISLNK(mode);
}

void PosixFs::InjectFault(Op op, int errnum, int count) {
    std::lock_guard<std::mutex> lock(faultMutex);
    faults[op].errnum = errnum;
    faults[op].count = count;
    faultsArmed = true;
}

void PosixFs::InjectBefore(Op op, void (*fn)(void*), void* arg) {
    std::lock_guard<std::mutex> lock(faultMutex);
    faults[op].before = fn;
    faults[op].arg = arg;
    faultsArmed = true;
}

void PosixFs::ClearFaults() {
    std::lock_guard<std::mutex> lock(faultMutex);
    for (auto& f : faults)
        f = FaultEntry();
}

bool PosixFs::Fault(Op op) {
    if (!__atomic_load_n(&faultsArmed, __ATOMIC_ACQUIRE))
        return false;
    std::unique_lock<std::mutex> lock(faultMutex);
    FaultEntry& f = faults[op];
    if (f.before) {
        void (*fn)(void*) = f.before;
        void* arg = f.arg;
        f.before = nullptr;
        lock.unlock();
        const int saved = errno;
        fn(arg);
        errno = saved;
        lock.lock();
    }
    if (f.count == 0)
        return false;
    if (f.count > 0)
        --f.count;
    errno = f.errnum;
    return true;
}

int PosixFs::Open(const char* path, int flags, int mode) {
    if (Fault(OpOpen))
        return -1;
    int fd;
    do
        fd = ::open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int PosixFs::OpenUnnamed(const char* dir, int mode) {
    if (Fault(OpOpenUnnamed))
        return -1;
    int fd;
    do
        fd = ::open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

ssize_t PosixFs::Read(int fd, void* buf, size_t n) {
    if (Fault(OpRead))
        return -1;
    ssize_t r;
    do
        r = ::read(fd, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
}

ssize_t PosixFs::WriteAll(int fd, const void* buf, size_t n) {
    if (Fault(OpWrite))
        return -1;
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd, p + done, n - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (w == 0) {
            errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(w);
    }
    return static_cast<ssize_t>(n);
}

int PosixFs::Close(int fd) {
    if (Fault(OpClose)) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return ::close(fd);
}

int64_t PosixFs::Seek(int fd, int64_t offset, int whence) {
    if (Fault(OpSeek))
        return -1;
    return ::lseek(fd, offset, whence);
}

int PosixFs::Ftruncate(int fd, int64_t length) {
    if (Fault(OpTruncate))
        return -1;
    int r;
    do
        r = ::ftruncate(fd, length);
    while (r < 0 && errno == EINTR);
    return r;
}

int PosixFs::Fstat(int fd, PosixStat* st) {
    if (Fault(OpFstat))
        return -1;
    struct stat s;
    if (::fstat(fd, &s) < 0)
        return -1;
    Fill(s, st);
    return 0;
}

int PosixFs::Stat(const char* path, PosixStat* st) {
    if (Fault(OpStat))
        return -1;
    struct stat s;
    if (::stat(path, &s) < 0)
        return -1;
    Fill(s, st);
    return 0;
}

int PosixFs::Lstat(const char* path, PosixStat* st) {
    if (Fault(OpLstat))
        return -1;
    struct stat s;
    if (::lstat(path, &s) < 0)
        return -1;
    Fill(s, st);
    return 0;
}

int PosixFs::Rename(const char* from, const char* to) {
    if (Fault(OpRename))
        return -1;
    return ::rename(from, to);
}

int PosixFs::Unlink(const char* path) {
    if (Fault(OpUnlink))
        return -1;
    return ::unlink(path);
}

int PosixFs::Rmdir(const char* path) {
    if (Fault(OpRmdir))
        return -1;
    return ::rmdir(path);
}

int PosixFs::Mkdir(const char* path, int mode) {
    if (Fault(OpMkdir))
        return -1;
    return ::mkdir(path, mode);
}

int PosixFs::Chmod(const char* path, int mode) {
    return ChmodAt(AT_FDCWD, path, mode);
}

int PosixFs::ChmodAt(int dirFd, const char* name, int mode) {
    if (Fault(OpChmod))
        return -1;
    // Open without following a final link, then change the mode through the
    // descriptor: a link (or a path swapped for one) is never followed.
    int fd = ::openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat s;
    if (::fstat(fd, &s) < 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    // A link is never followed; a device, FIFO or socket keeps the mode the
    // host gave it (one written through, /dev/null say, holds no file of ours).
    if (S_ISLNK(s.st_mode) || !HoldsFileData(s.st_mode)) {
        ::close(fd);
        return 0;
    }
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    int r = ::chmod(proc, mode);
    int saved = errno;
    ::close(fd);
    errno = saved;
    return r;
}

namespace {

// Sets the modification time alone, the access time left as it is; a
// device, FIFO or socket keeps the times the host gave it.
int SetMtimeWith(int dirFd, const char* name, int64_t sec, int32_t nsec, int flags) {
    struct stat s;
    if (::fstatat(dirFd, name, &s, flags) == 0 && !HoldsFileData(s.st_mode))
        return 0;
    struct timespec ts[2];
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1].tv_sec = static_cast<time_t>(sec);
    ts[1].tv_nsec = nsec;
    return ::utimensat(dirFd, name, ts, flags);
}

} // namespace

int PosixFs::SetMtime(const char* path, int64_t sec, int32_t nsec) {
    if (Fault(OpUtime))
        return -1;
    return SetMtimeWith(AT_FDCWD, path, sec, nsec, 0);
}

int PosixFs::SetMtimeAt(int dirFd, const char* name, int64_t sec, int32_t nsec) {
    if (Fault(OpUtime))
        return -1;
    return SetMtimeWith(dirFd, name, sec, nsec, AT_SYMLINK_NOFOLLOW);
}

int PosixFs::Symlink(const char* target, const char* link) {
    if (Fault(OpSymlink))
        return -1;
    return ::symlink(target, link);
}

int PosixFs::ReadLink(const char* path, char* buf, int size) {
    return ReadLinkAt(AT_FDCWD, path, buf, size);
}

int PosixFs::ReadLinkAt(int dirFd, const char* name, char* buf, int size) {
    if (Fault(OpReadlink))
        return -1;
    ssize_t n = ::readlinkat(dirFd, name, buf, static_cast<size_t>(size));
    if (n >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return static_cast<int>(n);
}

int PosixFs::Lock(int fd, int mode) {
    if (Fault(OpLock))
        return -1;
    int op;
    switch (mode) {
    case 0:
        op = LOCK_UN;
        break;
    case 1:
        op = LOCK_SH;
        break;
    case 2:
        op = LOCK_EX;
        break;
    case 3:
        op = LOCK_SH | LOCK_NB;
        break;
    case 4:
        op = LOCK_EX | LOCK_NB;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    int r;
    do
        r = ::flock(fd, op);
    while (r < 0 && errno == EINTR);
    return r;
}

namespace {

// Every entry of the stream but "." and "..", then the stream closed.
void ListEntries(DIR* d, void (*fn)(const char*, int, void*), void* arg) {
    while (struct dirent* ent = ::readdir(d)) {
        const char* n = ent->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
            continue;
        fn(n, static_cast<int>(strlen(n)), arg);
    }
    ::closedir(d);
}

} // namespace

int PosixFs::ListDir(const char* path, void (*fn)(const char*, int, void*), void* arg) {
    if (Fault(OpOpendir))
        return -1;
    DIR* d = ::opendir(path);
    if (!d)
        return -1;
    ListEntries(d, fn, arg);
    return 0;
}

int PosixFs::OpenDirAt(int dirFd, const char* name) {
    if (Fault(OpOpendir))
        return -1;
    int fd;
    do
        fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int PosixFs::ListDirOf(int fd, void (*fn)(const char*, int, void*), void* arg) {
    if (Fault(OpOpendir))
        return -1;
    // The stream takes a descriptor of its own, read from the start.
    const int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0)
        return -1;
    DIR* d = ::fdopendir(copy);
    if (!d) {
        ::close(copy);
        return -1;
    }
    ListEntries(d, fn, arg);
    return 0;
}

namespace {

// Set once openat2(2) is found missing, so that later resolutions go
// straight to realpath(3). Process-wide; atomic.
std::atomic<bool> openat2Missing{false};

// The component of a path that begins at *at or after the '/' there: its
// start, with its length in *n (0 at the end); *at is left at its end.
const char* NextComponent(const char** at, size_t* n) {
    const char* p = *at;
    while (*p == '/')
        p++;
    const char* end = p;
    while (*end && *end != '/')
        end++;
    *n = static_cast<size_t>(end - p);
    *at = end;
    return p;
}

// The path without repeated '/', "." components or a trailing '/' ("/"
// itself stays). out has room for the path.
void DropDotsAndSlashes(const char* path, char* out) {
    char* o = out;
    for (const char* at = path; *at;) {
        size_t n;
        const char* p = NextComponent(&at, &n);
        if (n && !(n == 1 && *p == '.')) {
            *o++ = '/';
            memcpy(o, p, n);
            o += n;
        }
    }
    if (o == out)
        *o++ = '/';
    *o = '\0';
}

// 1 when the path reaches its file through no symbolic link; 0 when the
// walk met no entry (errno ENOENT or ENOTDIR, as realpath(3) would leave
// it, since the part walked holds no link either); -1 when it cannot tell.
int WalksWithoutLinks(const char* path) {
#ifdef SYS_openat2
    if (openat2Missing.load(std::memory_order_relaxed))
        return -1;
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    if (fd >= 0) {
        ::close(static_cast<int>(fd));
        return 1;
    }
    if (errno == ENOENT || errno == ENOTDIR)
        return 0;
    if (errno == ENOSYS)
        openat2Missing.store(true, std::memory_order_relaxed);
#else
    (void)path;
#endif
    return -1;
}

} // namespace

namespace {

// openat(2) that a signal does not cut short, close-on-exec.
int OpenAtRetrying(int dirFd, const char* name, int flags, int mode) {
    int fd;
    do
        fd = ::openat(dirFd, name, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

void CloseKeepingErrno(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

bool IsDotOrDotDot(const char* name, size_t n) {
    return (n == 1 && name[0] == '.') || (n == 2 && name[0] == '.' && name[1] == '.');
}

// The resolution beneath by openat2(2): the descriptor, -1 with errno set,
// or -2 where the system has none.
int OpenBeneathByKernel(int rootFd, const char* rel, int flags, int mode, bool unavailable) {
#ifdef SYS_openat2
    if (!unavailable && !openat2Missing.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
        how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
                       ? static_cast<uint64_t>(mode)
                       : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        // EAGAIN: a rename or mount meanwhile made the kernel doubt its
        // walk of ".."; a walk of its own is then retried.
        for (int tries = 0; tries < 16; tries++) {
            const long fd = syscall(SYS_openat2, rootFd, rel, &how, sizeof how);
            if (fd >= 0)
                return static_cast<int>(fd);
            if (errno == EINTR || errno == EAGAIN)
                continue;
            if (errno != ENOSYS)
                return -1;
            openat2Missing.store(true, std::memory_order_relaxed);
            break;
        }
        if (!openat2Missing.load(std::memory_order_relaxed))
            return -1;
    }
#else
    (void)rootFd;
    (void)rel;
    (void)flags;
    (void)mode;
    (void)unavailable;
#endif
    return -2;
}

// A link found on the way fails as a path that leaves: EXDEV.
int RefuseIfLink(int dirFd, const char* name, int err) {
    struct stat s;
    errno =
        ::fstatat(dirFd, name, &s, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(s.st_mode) ? EXDEV : err;
    return -1;
}

// The walk where there is no openat2: one component at a time from the
// root, following no link and refusing "..".
int OpenBeneathByWalk(int rootFd, const char* rel, int flags, int mode) {
    int dir = OpenAtRetrying(rootFd, ".", O_PATH | O_DIRECTORY, 0);
    if (dir < 0)
        return -1;
    for (const char* at = rel;;) {
        size_t n;
        const char* p = NextComponent(&at, &n);
        const char* end = at;
        const char* next = end;
        while (*next == '/')
            next++;
        if (n == 2 && p[0] == '.' && p[1] == '.') {
            ::close(dir);
            errno = EXDEV;
            return -1;
        }
        char name[NAME_MAX + 1];
        if (n > NAME_MAX) {
            ::close(dir);
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(name, n ? p : ".", n ? n : 1);
        name[n ? n : 1] = '\0';
        if (!*next) {
            // The last component ("." when there is none).
            const bool trailingSlash = *end == '/';
            int last = OpenAtRetrying(dir, name,
                                      flags | O_NOFOLLOW | (trailingSlash ? O_DIRECTORY : 0), mode);
            if (last < 0) {
                const int err = errno;
                // An exclusive create finds the name taken, link or not,
                // and follows nothing: the caller may want another name.
                if (err == EEXIST && (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
                    CloseKeepingErrno(dir);
                    return -1;
                }
                RefuseIfLink(dir, name, err);
                CloseKeepingErrno(dir);
                return -1;
            }
            struct stat s;
            if ((flags & O_PATH) && ::fstat(last, &s) == 0 && S_ISLNK(s.st_mode)) {
                ::close(last);
                ::close(dir);
                errno = EXDEV;
                return -1;
            }
            ::close(dir);
            return last;
        }
        if (n && !(n == 1 && *p == '.')) {
            int sub = OpenAtRetrying(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW, 0);
            if (sub < 0) {
                RefuseIfLink(dir, name, errno);
                CloseKeepingErrno(dir);
                return -1;
            }
            ::close(dir);
            dir = sub;
        }
        at = next;
    }
}

} // namespace

int PosixFs::OpenRoot(const char* root) {
    return OpenAtRetrying(AT_FDCWD, root, O_PATH | O_DIRECTORY, 0);
}

int PosixFs::OpenBeneath(int rootFd, const char* rel, int flags, int mode) {
    // A fault meant for a file's open is not spent on a directory's.
    if (!(flags & O_PATH) && Fault(OpOpen))
        return -1;
    const bool unavailable = Fault(OpResolveBeneath) && errno == ENOSYS;
    const int fd = OpenBeneathByKernel(rootFd, rel, flags, mode, unavailable);
    return fd != -2 ? fd : OpenBeneathByWalk(rootFd, rel, flags, mode);
}

int PosixFs::OpenParentBeneath(int rootFd, const char* rel, bool make, int mode,
                               const char** leaf) {
    const size_t length = strlen(rel);
    size_t end = length;
    while (end > 0 && rel[end - 1] == '/')
        end--;
    size_t start = end;
    while (start > 0 && rel[start - 1] != '/')
        start--;
    *leaf = rel + start;
    if (start == end || IsDotOrDotDot(rel + start, end - start) || end != length) {
        errno = EINVAL;
        return -1;
    }
    if (start >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    char parent[PATH_MAX];
    memcpy(parent, start ? rel : ".", start ? start : 1);
    parent[start ? start : 1] = '\0';
    int fd = OpenBeneath(rootFd, parent, O_PATH | O_DIRECTORY, 0);
    if (fd >= 0 || errno != ENOENT || !make)
        return fd;
    // Each directory on the way is resolved beneath the root afresh, and a
    // missing one is made in the descriptor of the one before it.
    int dir = OpenBeneath(rootFd, ".", O_PATH | O_DIRECTORY, 0);
    if (dir < 0)
        return -1;
    for (size_t i = 0; i < start;) {
        while (i < start && parent[i] == '/')
            i++;
        size_t j = i;
        while (j < start && parent[j] != '/')
            j++;
        if (j == i)
            break;
        const char saved = parent[j];
        parent[j] = '\0';
        int sub = OpenBeneath(rootFd, parent, O_PATH | O_DIRECTORY, 0);
        if (sub < 0 && errno == ENOENT && !IsDotOrDotDot(parent + i, j - i)) {
            if (Fault(OpMkdir) ||
                (::mkdirat(dir, parent + i, static_cast<mode_t>(mode)) < 0 && errno != EEXIST)) {
                CloseKeepingErrno(dir);
                return -1;
            }
            sub = OpenBeneath(rootFd, parent, O_PATH | O_DIRECTORY, 0);
        }
        parent[j] = saved;
        CloseKeepingErrno(dir);
        if (sub < 0)
            return -1;
        dir = sub;
        i = j;
    }
    return dir;
}

int PosixFs::OpenUnnamedIn(int dirFd, int mode) {
    if (Fault(OpOpenUnnamed))
        return -1;
    return OpenAtRetrying(dirFd, ".", O_TMPFILE | O_WRONLY, mode);
}

int PosixFs::LinkDescriptorAt(int fd, int dirFd, const char* name) {
    if (Fault(OpLink))
        return -1;
    // AT_EMPTY_PATH needs a privilege that the descriptor's entry in /proc
    // does not.
    if (::linkat(fd, "", dirFd, name, AT_EMPTY_PATH) == 0)
        return 0;
    if (errno == EEXIST)
        return -1;
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, self, dirFd, name, AT_SYMLINK_FOLLOW);
}

int PosixFs::DescriptorPath(int fd, char* buf, int size) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const ssize_t n = size > 0 ? ::readlink(self, buf, static_cast<size_t>(size)) : -1;
    if (n < 0)
        return -1;
    if (n >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    buf[n] = '\0';
    return static_cast<int>(n);
}

int PosixFs::LinkAt(int fromDir, const char* from, int toDir, const char* to) {
    if (Fault(OpLink))
        return -1;
    return ::linkat(fromDir, from, toDir, to, 0);
}

int PosixFs::RenameAt(int fromDir, const char* from, int toDir, const char* to) {
    if (Fault(OpRename))
        return -1;
    return ::renameat(fromDir, from, toDir, to);
}

int PosixFs::ExchangeAt(int fromDir, const char* from, int toDir, const char* to) {
    if (Fault(OpRename))
        return -1;
    return ::renameat2(fromDir, from, toDir, to, RENAME_EXCHANGE);
}

int PosixFs::UnlinkAt(int dirFd, const char* name, bool directory) {
    if (Fault(directory ? OpRmdir : OpUnlink))
        return -1;
    return ::unlinkat(dirFd, name, directory ? AT_REMOVEDIR : 0);
}

int PosixFs::SymlinkAt(const char* target, int dirFd, const char* name) {
    if (Fault(OpSymlink))
        return -1;
    return ::symlinkat(target, dirFd, name);
}

int PosixFs::LstatAt(int dirFd, const char* name, PosixStat* st) {
    if (Fault(OpLstat))
        return -1;
    struct stat s;
    if (::fstatat(dirFd, name, &s, AT_SYMLINK_NOFOLLOW) < 0)
        return -1;
    Fill(s, st);
    return 0;
}

char* PosixFs::RealPath(const char* path, char* buf) {
    if (Fault(OpRealpath))
        return nullptr;
    // realpath(3) reads every component as a possible link. An absolute
    // path without ".." that the system walks with links refused is its own
    // resolution once dots and repeated slashes go: one open and one close
    // instead of a read per component.
    const size_t length = strlen(path);
    if (path[0] == '/' && length < PATH_MAX &&
        !PathSys::HasDotDotComponent(StrPtr(path, static_cast<uint32_t>(length)))) {
        const int walk = WalksWithoutLinks(path);
        if (walk == 1) {
            DropDotsAndSlashes(path, buf);
            return buf;
        }
        if (walk == 0)
            return nullptr;
    }
    return ::realpath(path, buf);
}

int PosixFs::GetCwd(char* buf, int size) {
    return ::getcwd(buf, static_cast<size_t>(size)) ? 0 : -1;
}

char* PosixFs::MakeTempDir(char* templ) {
    return ::mkdtemp(templ);
}

int PosixFs::SetBlocking(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0)
        return -1;
    return ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

void PosixFs::FlushStdout() {
    fflush(stdout);
}

int PosixFs::MoveOffStdFd(int fd) {
    if (fd < 0 || fd > 2)
        return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // Keep the standard number occupied so later opens do not land on it.
    int nul = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nul >= 0 && ::dup2(nul, fd) >= 0) {
        if (nul != fd)
            ::close(nul);
    } else {
        if (nul >= 0)
            ::close(nul);
        ::close(fd);
    }
    return moved;
}

void PosixFs::EnsureStdFd(int fd) {
    if (fd > 2) {
        for (int i = 0; i <= 2; i++)
            EnsureStdFd(i);
        return;
    }
    if (fd < 0 || ::fcntl(fd, F_GETFD) >= 0)
        return;
    int nul = ::open("/dev/null", O_RDWR);
    if (nul >= 0 && nul != fd) {
        ::dup2(nul, fd);
        ::close(nul);
    }
}

int PosixFs::Umask() {
    static const int mask = ReadUmaskOnce();
    return mask;
}

namespace {

void FillRandom(void* out, size_t size) {
    char* p = static_cast<char*>(out);
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::getrandom(p + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            abort(); // no system randomness: nothing safe to fall back on
        }
        got += static_cast<size_t>(n);
    }
}

} // namespace

uint32_t PosixFs::Random32() {
    uint32_t r = 0;
    FillRandom(&r, sizeof r);
    return r;
}

uint64_t PosixFs::Random64() {
    uint64_t r = 0;
    FillRandom(&r, sizeof r);
    return r;
}

int PosixFs::ThreadId() {
    return static_cast<int>(::syscall(SYS_gettid));
}

int64_t PosixFs::Now() {
    return static_cast<int64_t>(::time(nullptr));
}

void PosixFs::SleepMs(int ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    while (::nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

uint32_t PosixFs::EffectiveUid() {
    return ::geteuid();
}

const char* PosixFs::Getenv(const char* name) {
    return ::getenv(name);
}

// PosixFs: every operating-system call of the files module, in one place.
//
// The file classes never call the system directly; they call these thin
// wrappers, which return what the system returns and leave errno set on
// failure. Tests make any wrapped call fail with a chosen errno through
// PosixFs::InjectFault, so failure paths (EACCES, EBUSY, links unsupported)
// can be exercised even when the tests run as root.
#pragma once

#include <cstdint>
#include <sys/types.h>

struct PosixStat {
    int64_t size = 0;
    uint32_t mode = 0; // st_mode: type and permission bits
    uint32_t uid = 0;
    int64_t mtimeSec = 0;
    int32_t mtimeNsec = 0;
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint64_t links = 0; // st_nlink: 0 for a removed directory still open
    bool IsDir() const;
    bool IsReg() const;
    bool IsLink() const;
};

class PosixFs {
public:
    enum Op {
        OpOpen,
        OpRead,
        OpWrite,
        OpClose,
        OpStat,
        OpLstat,
        OpFstat,
        OpRename,
        OpUnlink,
        OpRmdir,
        OpMkdir,
        OpChmod,
        OpUtime,
        OpTruncate,
        OpLock,
        OpSymlink,
        OpReadlink,
        OpOpendir,
        OpRealpath,
        OpSeek,
        OpOpenUnnamed,
        OpLink,
        // The resolution beneath a root by openat2(2): failing it with
        // ENOSYS takes the walk that stands in where the system has none.
        OpResolveBeneath,
        OpCount
    };

    // The next `count` calls of `op` fail with `errnum` (count < 0: every
    // call until cleared). Process-wide; guarded for use from any thread.
    static void InjectFault(Op op, int errnum, int count);
    // fn(arg) runs once, at the next call of op, just before the call
    // itself (which then goes ahead): a test acts in the window that the
    // call closes, as another process might. Cleared by ClearFaults.
    static void InjectBefore(Op op, void (*fn)(void*), void* arg);
    static void ClearFaults();

    // Descriptors are always opened close-on-exec.
    static int Open(const char* path, int flags, int mode);
    static ssize_t Read(int fd, void* buf, size_t n);
    // Loops until all n bytes are written; answers n, or -1 on failure.
    static ssize_t WriteAll(int fd, const void* buf, size_t n);
    static int Close(int fd);
    static int64_t Seek(int fd, int64_t offset, int whence);
    static int Ftruncate(int fd, int64_t length);
    static int Fstat(int fd, PosixStat* st);

    // A regular file without a name in the directory dir, open for writing
    // (O_TMPFILE); -1 with errno EOPNOTSUPP, EISDIR or EINVAL where the file
    // system or the system has no such files.
    static int OpenUnnamed(const char* dir, int mode);
    // Gives the file open as fd the name name in the directory dirFd
    // (AT_FDCWD: name is a path), which must not exist; a link there is
    // never followed: how an unnamed file gets its name.
    static int LinkDescriptorAt(int fd, int dirFd, const char* name);
    // linkat(2): a second name to in toDir for the entry from in fromDir,
    // which must not exist; a link at from is linked as itself.
    static int LinkAt(int fromDir, const char* from, int toDir, const char* to);

    // Paths beneath a directory: a descriptor of the directory (OpenRoot)
    // and a path relative to it, every component of which is resolved from
    // that descriptor and never leaves it: no ".." above it, no absolute
    // link, no link whose target leads out, no link of /proc
    // (openat2(2) with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS). Where the
    // system has no openat2, each directory is walked with O_NOFOLLOW |
    // O_DIRECTORY and the last name opened with O_NOFOLLOW: no link is
    // followed at all there, and ".." is refused. A path that would leave
    // the directory fails with errno EXDEV, whichever way it was walked; an
    // exclusive create (O_CREAT | O_EXCL) of a name that is a link fails
    // with EEXIST either way, following nothing.
    //
    // The directory itself (its own path followed as given), O_PATH.
    static int OpenRoot(const char* root);
    static int OpenBeneath(int rootFd, const char* rel, int flags, int mode);
    // The directory that holds rel's last component, opened beneath the
    // root (O_PATH); with make, its missing directories are made on the
    // way (mkdirat(2) on the walked descriptors, mode under the umask).
    // *leaf: where the last component begins in rel. -1 with errno set;
    // EINVAL for an empty rel, one that ends in '/' or whose last
    // component is "." or "..".
    static int OpenParentBeneath(int rootFd, const char* rel, bool make, int mode,
                                 const char** leaf);
    // The path the system gives the file or directory open as fd (its
    // entry in /proc), every link resolved, into buf (terminated); answers
    // its length, or -1 with errno set (ENAMETOOLONG when it does not fit).
    static int DescriptorPath(int fd, char* buf, int size);
    // As OpenUnnamed, in the directory open as dirFd (O_PATH will do).
    static int OpenUnnamedIn(int dirFd, int mode);
    // The *at(2) forms, each name a component in its directory (or, with
    // AT_FDCWD, a path); none follows a link in the last place.
    static int RenameAt(int fromDir, const char* from, int toDir, const char* to);
    // renameat2(2) with RENAME_EXCHANGE: the two entries, which must both
    // exist, swap names in one step (ENOENT when one is missing, EINVAL
    // where the file system cannot).
    static int ExchangeAt(int fromDir, const char* from, int toDir, const char* to);
    static int UnlinkAt(int dirFd, const char* name, bool directory);
    static int SymlinkAt(const char* target, int dirFd, const char* name);
    // A link there is left unchanged (as Chmod).
    static int ChmodAt(int dirFd, const char* name, int mode);
    static int SetMtimeAt(int dirFd, const char* name, int64_t sec, int32_t nsec);
    static int LstatAt(int dirFd, const char* name, PosixStat* st);

    static int Stat(const char* path, PosixStat* st);
    static int Lstat(const char* path, PosixStat* st);
    // rename(2): replaces an existing target atomically.
    static int Rename(const char* from, const char* to);
    static int Unlink(const char* path);
    static int Rmdir(const char* path);
    static int Mkdir(const char* path, int mode);
    // Never follows a symbolic link (a link itself is left unchanged).
    static int Chmod(const char* path, int mode);
    static int SetMtime(const char* path, int64_t sec, int32_t nsec);
    static int Symlink(const char* target, const char* link);
    // The link's target into buf (not terminated); answers its length or -1.
    static int ReadLink(const char* path, char* buf, int size);
    // As ReadLink, of name in the directory dirFd.
    static int ReadLinkAt(int dirFd, const char* name, char* buf, int size);
    // Whole-file advisory lock (flock): 0 unlock, 1 shared, 2 exclusive,
    // 3 shared without waiting, 4 exclusive without waiting.
    static int Lock(int fd, int mode);

    // Directory listing: calls fn(name, len, arg) for each entry but "." and "..".
    static int ListDir(const char* path, void (*fn)(const char*, int, void*), void* arg);
    // The directory name in dirFd (AT_FDCWD: a path), opened for reading
    // and for the *at calls; a link there is never followed (ELOOP or
    // ENOTDIR).
    static int OpenDirAt(int dirFd, const char* name);
    // As ListDir, of the directory open as fd (OpenDirAt; O_PATH will do).
    static int ListDirOf(int fd, void (*fn)(const char*, int, void*), void* arg);
    // realpath(3) into buf (PATH_MAX + 1 bytes); null on failure.
    static char* RealPath(const char* path, char* buf);
    static int GetCwd(char* buf, int size);
    // mkdtemp(3): a fresh private (0700) directory from a template ending in XXXXXX.
    static char* MakeTempDir(char* templ);
    // Clears O_NONBLOCK on an open descriptor.
    static int SetBlocking(int fd);
    static void FlushStdout();

    // Keeps descriptors 0-2 for the standard streams.
    static int MoveOffStdFd(int fd);
    static void EnsureStdFd(int fd);

    static int Umask(); // read once, without changing it
    static uint32_t Random32();
    // 64 random bits in one call.
    static uint64_t Random64();
    static int ThreadId();
    static int64_t Now();
    static void SleepMs(int ms);
    static uint32_t EffectiveUid();
    static const char* Getenv(const char* name);

private:
    static bool Fault(Op op);
};

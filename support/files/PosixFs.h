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
        OpCount
    };

    // The next `count` calls of `op` fail with `errnum` (count < 0: every
    // call until cleared). Process-wide; guarded for use from any thread.
    static void InjectFault(Op op, int errnum, int count);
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
    // Gives the file open as fd the name path (which must not exist; a
    // link there is never followed): how an unnamed file gets its name.
    static int LinkDescriptor(int fd, const char* path);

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
    // Whole-file advisory lock (flock): 0 unlock, 1 shared, 2 exclusive,
    // 3 shared without waiting, 4 exclusive without waiting.
    static int Lock(int fd, int mode);

    // Directory listing: calls fn(name, len, arg) for each entry but "." and "..".
    static int ListDir(const char* path, void (*fn)(const char*, int, void*), void* arg);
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

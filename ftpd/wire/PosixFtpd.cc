// The FTP server's system calls.
#include "ftpd/wire/PosixFtpd.h"

#include "support/files/FileSys.h"
#include "support/files/PosixFs.h"
#include "support/sys/PosixSys.h"
#include "support/text/StrBuf.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <thread>
#include <vector>

// Wraps the system calls the server needs for its start, its signals, its secret and its state
// files, and turns their outcomes into small results the callers can act on. Several functions
// change the whole process: its user, descriptors 0 to 2 and its handling of signals, so their
// place in the start-up order matters. FtpSysHoldHangup comes before FtpSysWatchHangup, which lets
// the held signal through. The state file functions open a file step by step without following a
// link at the steps they check, judge owner and mode on the open descriptor, and hand that
// descriptor on for reading, writing, locking and identity checks.
bool FtpSysIsRoot() {
    return geteuid() == 0;
}

namespace {

// 0 or the errno of the call that failed.
int SwitchUser(const struct passwd* found, const char* keepWriting) {
    // Done while the process still has its old rights: the file is made if missing and given to
    // the new user, who could otherwise be unable to open it again after the switch.
    if (keepWriting) {
        int fd = open(keepWriting, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return errno;
        // The errno is taken before close, which may overwrite it.
        int rc = fchown(fd, found->pw_uid, found->pw_gid) == 0 ? 0 : errno;
        close(fd);
        if (rc)
            return rc;
    }
    // The order is fixed: supplementary groups, then group, then user. Setting groups needs the
    // super-user's rights, which setuid gives up, so with setuid first the two other calls would
    // fail.
    if (initgroups(found->pw_name, found->pw_gid) != 0)
        return errno;
    if (setgid(found->pw_gid) != 0)
        return errno;
    if (setuid(found->pw_uid) != 0)
        return errno;
    // No way back: a process that could regain the super-user was not dropped.
    if (found->pw_uid != 0 && setuid(0) == 0)
        return EPERM;
    return 0;
}

} // namespace

// Looks the account up and switches to it. *err stays 0 for NoSuchUser and for Done; with Failed
// it holds the errno of the lookup or of the step that failed. A failure may come after some steps
// took effect, so the process may then have its groups changed but not its user.
FtpRunAsResult FtpSysRunAsUser(const char* name, const char* keepWriting, int* err) {
    *err = 0;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // The strings that entry points to live in this buffer, so it has to outlast SwitchUser. 16384
    // bytes serve where sysconf names no limit and returns -1.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    int rc = getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found);
    // A missing account shows as success with a null result, or as ENOENT.
    if ((rc == 0 && !found) || rc == ENOENT)
        return FtpRunAsResult::NoSuchUser;
    if (rc == 0)
        rc = SwitchUser(found, keepWriting);
    *err = rc;
    return rc ? FtpRunAsResult::Failed : FtpRunAsResult::Done;
}

bool FtpSysIsSocket(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Sorts an inherited descriptor by asking from the outside in: socket or not, listening, stream,
// connected. What is neither a socket nor a terminal counts as Pipe, a regular file included.
FtpHanded FtpSysHandedKind(int fd) {
    if (!FtpSysIsSocket(fd))
        return isatty(fd) ? FtpHanded::Terminal : FtpHanded::Pipe;
    int listening = 0;
    int type = 0;
    socklen_t size = sizeof listening;
    // Asked before getpeername, because a listening socket has no peer either and would otherwise
    // pass for an unconnected one.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening)
        return FtpHanded::Listening;
    // getsockopt writes the length it used back into size, so size is set again before each call.
    size = sizeof type;
    struct sockaddr_storage peer;
    socklen_t peerSize = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
        return FtpHanded::OtherSocket;
    if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &peerSize) == 0)
        return FtpHanded::Connection;
    // No peer: a socket never connected, or a connection whose peer has
    // gone, which the failure it left pending tells.
    int pending = 0;
    size = sizeof pending;
    // errno is still the one getpeername left. Reading SO_ERROR also clears the pending error, so
    // a later query of this socket no longer finds it.
    if (errno == ENOTCONN && getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) == 0 &&
        (pending == ECONNRESET || pending == ECONNABORTED || pending == ETIMEDOUT ||
         pending == EPIPE))
        return FtpHanded::EndedConnection;
    return FtpHanded::OtherSocket;
}

// Moves the client's channel away from descriptors 0 and 1 and points 0 to 2 at /dev/null, so that
// stray output cannot reach the client. With a socket, *in and *out are the same descriptor, to be
// closed once. On failure the errno is returned, *failed names the call, the copies are closed,
// and *in and *out are left as they were.
int FtpSysTakeStdio(bool socket, int* in, int* out, FtpSysFailedCall* failed) {
    // The 3 asks for the lowest free number from 3 up, which keeps the copy clear of the dup2
    // calls on 0 to 2 below.
    int newIn = fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (newIn < 0) {
        *failed = {"dup", "stdin"};
        return errno;
    }
    int newOut = newIn;
    if (!socket) {
        newOut = fcntl(1, F_DUPFD_CLOEXEC, 3);
        if (newOut < 0) {
            int saved = errno;
            close(newIn);
            *failed = {"dup", "stdout"};
            return saved;
        }
    }
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        int saved = errno;
        close(newIn);
        if (newOut != newIn)
            close(newOut);
        *failed = {"open", "/dev/null"};
        return saved;
    }
    // Flushed before the switch, so that text still buffered goes to the old output and not to
    // /dev/null.
    fflush(stdout);
    fflush(stderr);
    for (int fd = 0; fd <= 2; fd++)
        dup2(null, fd);
    close(null);
    *in = newIn;
    *out = newOut;
    return 0;
}

// With no buffer, stdin reads nothing ahead that a direct read of descriptor 0 would then miss,
// and output appears at once. The C standard wants setvbuf before any other operation on a stream,
// so this belongs at the very start.
void FtpSysUnbufferStdio() {
    setvbuf(stdin, nullptr, _IONBF, 0);
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
}

// Sends stdout and stderr to the end of the file at path. If it cannot be opened, both stay where
// they were and the errno is returned.
int FtpSysReopenStdio(const char* path) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    fflush(stdout);
    fflush(stderr);
    // Both descriptors share one open file in append mode, so their writes land one after the
    // other. The copies dup2 makes lack the close-on-exec flag, so a started program inherits
    // them.
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    return 0;
}

namespace {

// Turns an interrupt into SIGTERM, so both take the same way to a stop. Only calls allowed in a
// signal handler are used, and errno is put back because the handler may run between a failed call
// and the test of its errno.
extern "C" void InterruptAsStop(int) {
    int saved = errno;
    kill(getpid(), SIGTERM);
    errno = saved;
}

} // namespace

void FtpSysInterruptStops() {
    struct sigaction act = {};
    act.sa_handler = InterruptAsStop;
    sigemptyset(&act.sa_mask);
    // System calls that can be restarted go on after the handler instead of failing with EINTR.
    act.sa_flags = SA_RESTART;
    sigaction(SIGINT, &act, nullptr);
}

// Blocks SIGHUP in the calling thread. Threads inherit the mask of the one that starts them, so
// this has to run before others are started. A hangup that arrives meanwhile stays pending.
void FtpSysHoldHangup() {
    sigset_t hangup;
    sigemptyset(&hangup);
    sigaddset(&hangup, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &hangup, nullptr);
}

// Unblocks only once the watch is set, so a hangup held since FtpSysHoldHangup arrives with the
// watch in place. If the watch fails, its error is returned and the signal stays blocked. The
// unblocking concerns the calling thread alone.
int FtpSysWatchHangup(void (*onHangup)(void*), void* arg) {
    if (int rc = SysWatchHangupSignal(onHangup, arg))
        return rc;
    sigset_t hangup;
    sigemptyset(&hangup);
    sigaddset(&hangup, SIGHUP);
    return pthread_sigmask(SIG_UNBLOCK, &hangup, nullptr);
}

// Yields the first line of the file, without its line end, from at most the first 4096 bytes. An
// empty file, or one whose first line is empty, gives FTP_SECRET_OK with an empty *out, so the
// caller has to decide what an empty secret means.
FtpSecretResult FtpSysReadSecretFile(const char* path, StrBuf* out) {
    out->Clear();
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return errno == ELOOP ? FTP_SECRET_INSECURE : FTP_SECRET_UNREADABLE;
    // The checks run on the open descriptor, so the file judged is the file read, even if the path
    // is given to another meanwhile.
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return FTP_SECRET_UNREADABLE;
    }
    // Group and others may have no permission at all: 0600 & 077 is 0 and passes, 0640 & 077 is
    // 040 and is refused.
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        close(fd);
        return FTP_SECRET_INSECURE;
    }
    char buffer[4096];
    size_t have = 0;
    for (;;) {
        ssize_t n = read(fd, buffer + have, sizeof buffer - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return FTP_SECRET_UNREADABLE;
        }
        // Ends at the end of the file or with a full buffer: reads of 3000 and 1096 bytes make
        // have 4096 and stop the loop before a read with no room left.
        if (n == 0 || (have += static_cast<size_t>(n)) == sizeof buffer)
            break;
    }
    close(fd);
    size_t end = 0;
    while (end < have && buffer[end] != '\n' && buffer[end] != '\r')
        end++;
    out->AppendBytes(buffer, static_cast<uint32_t>(end));
    // The clear text stays in this process's memory alone.
    for (size_t i = 0; i < have; i++)
        reinterpret_cast<volatile char*>(buffer)[i] = 0;
    return FTP_SECRET_OK;
}

bool FtpSysRealPath(const std::string& path, std::string* out) {
    char buffer[PATH_MAX + 1];
    // The files layer's resolution, shared with the client library's
    // checks of the paths a depot names.
    if (!PosixFs::RealPath(path.c_str(), buffer))
        return false;
    out->assign(buffer);
    return true;
}

bool FtpSysIsSymLink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// An empty string means that the path could not be resolved.
std::string FtpSysRealPathAllowMissing(const std::string& path) {
    // The files layer's resolution, on which the client library's checks of
    // the paths a depot names rest too.
    StrBuf out;
    if (!FileSys::RealPathAllowMissing(StrPtr(path.data(), static_cast<uint32_t>(path.size())),
                                       &out))
        return std::string();
    return std::string(out.Text(), out.Length());
}

namespace {

// Opens name in the directory open on d (closed here), never following a
// link, made 0600 where flags say O_CREAT: st and out's owner and mode are
// the file's; one that is not a regular file (a device, a socket or a pipe
// planted there) is err EINVAL. The descriptor, or -1 with out.err set.
int OpenRegularAt(int d, const char* name, int flags, FtpStateOpen* out, struct stat* st) {
    // O_NONBLOCK keeps the open from waiting on a pipe that has no other end; the type is checked
    // right after.
    int fd = openat(d, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0 || fstat(fd, st) != 0) {
        out->err = errno;
        if (fd >= 0)
            close(fd);
        close(d);
        return -1;
    }
    close(d);
    // Filled in before the type check, so a refused file still reports its owner and mode.
    out->owner = st->st_uid;
    out->mode = st->st_mode & 07777;
    if (!S_ISREG(st->st_mode)) {
        out->err = EINVAL;
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// dirFailed tells what the result is about: while it is true, owner and mode are the directory's;
// once the directory is accepted, they become the file's as soon as that is open. With dirOwn
// false, a directory of any owner is accepted.
FtpStateOpen FtpSysOpenOwnFileIfThere(const char* dir, const char* name, bool dirOwn) {
    FtpStateOpen out;
    out.dirFailed = true;
    int d = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st = {};
    if (d < 0 || fstat(d, &st) != 0) {
        out.err = errno;
        if (d >= 0)
            close(d);
        // Another user's directory that this one may not open: another
        // server's, not a failure of this one's.
        if (dirOwn && out.err == EACCES && lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) &&
            st.st_uid != geteuid()) {
            out.err = 0;
            out.owner = st.st_uid;
            out.mode = st.st_mode & 07777;
        }
        return out;
    }
    out.owner = st.st_uid;
    out.mode = st.st_mode & 07777;
    if (dirOwn && st.st_uid != geteuid()) {
        close(d);
        return out;
    }
    out.dirFailed = false;
    // Without O_CREAT, a missing file comes back as ENOENT and nothing is made.
    int fd = OpenRegularAt(d, name, O_RDWR, &out, &st);
    if (fd < 0)
        return out;
    // Another account's, or one it could have written: nothing of it is
    // the server's word.
    if (st.st_uid != geteuid() || (st.st_mode & 022)) {
        // Reading by others is allowed here, unlike in FtpSysOpenStateFile: 0644 & 022 is 0 and
        // passes, 0664 & 022 is 020 and is refused. The owner and mode in the result then explain
        // the refusal.
        close(fd);
        return out;
    }
    out.fd = fd;
    return out;
}

FtpStateOpen FtpSysOpenStateFile(const char* dir, const char* name) {
    FtpStateOpen out;
    out.dirFailed = true;
    // The directory it lies in (a workspace root) is not followed either:
    // a root replaced by a link to elsewhere holds no state of the server's.
    const std::string path(dir);
    // O_NOFOLLOW guards only the last part of a path, so the path is split and each half opened by
    // itself: "/ws/state" gives "/ws" and "state", "/state" gives "/" and "state", and "state"
    // gives "." and "state". A trailing slash would leave the leaf empty, so dir must not end in
    // one.
    const size_t slash = path.find_last_of('/');
    const std::string above = slash == std::string::npos ? "."
                              : slash == 0               ? "/"
                                                         : path.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    int up = open(above.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (up < 0) {
        out.err = errno;
        return out;
    }
    const int dirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int d = openat(up, leaf.c_str(), dirFlags);
    if (d < 0 && errno == ENOENT) {
        // EEXIST is no failure: another process made the directory in between, and the second
        // openat takes it up for the same checks.
        if (mkdirat(up, leaf.c_str(), 0700) != 0 && errno != EEXIST) {
            out.err = errno;
            close(up);
            return out;
        }
        d = openat(up, leaf.c_str(), dirFlags);
    }
    struct stat st = {};
    if (d < 0 || fstat(d, &st) != 0) {
        out.err = errno;
        if (d >= 0)
            close(d);
        // Another user's directory that this one may not open: said as
        // another's, not as a permission.
        const bool others = out.err == EACCES &&
                            fstatat(up, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISDIR(st.st_mode) && st.st_uid != geteuid();
        close(up);
        if (others) {
            out.err = 0;
            out.owner = st.st_uid;
            out.mode = st.st_mode & 07777;
        }
        return out;
    }
    close(up);
    out.owner = st.st_uid;
    out.mode = st.st_mode & 07777;
    // Open to others, even once: a descriptor opened meanwhile outlives any
    // chmod, so nothing in it is trusted.
    if (st.st_uid != geteuid() || (st.st_mode & 077)) {
        // True only when the directory is the server's own and its mode is too wide; for another
        // user's directory, owner tells the story instead.
        out.openToOthers = st.st_uid == geteuid();
        close(d);
        return out;
    }
    out.dirFailed = false;
    int fd = OpenRegularAt(d, name, O_RDWR | O_CREAT, &out, &st);
    if (fd < 0)
        return out;
    // O_CREAT leaves the mode of an existing file alone, so the file is tested too: one found with
    // 0644 gives 044 and is refused.
    if (st.st_uid != geteuid() || (st.st_mode & 077)) {
        out.openToOthers = st.st_uid == geteuid();
        close(fd);
        return out;
    }
    out.fd = fd;
    return out;
}

// 1 when the open file has no name left, 0 when at least one hard link remains, -1 when it cannot
// be examined.
int FtpSysUnlinked(int fd) {
    struct stat st = {};
    if (fstat(fd, &st) != 0)
        return -1;
    return st.st_nlink == 0 ? 1 : 0;
}

int FtpSysUnlink(const char* path) {
    return unlink(path);
}

void FtpSysClose(int fd) {
    if (fd >= 0)
        (void)close(fd);
}

long FtpSysReadAt(int fd, void* buf, unsigned long n, long long offset) {
    ssize_t got;
    do
        got = pread(fd, buf, n, offset);
    while (got < 0 && errno == EINTR);
    return got;
}

long FtpSysWriteAt(int fd, const void* buf, unsigned long n, long long offset) {
    ssize_t put;
    do
        put = pwrite(fd, buf, n, offset);
    while (put < 0 && errno == EINTR);
    // A short write becomes a failure, so callers need only test for a negative result. If 100 of
    // 512 bytes were written, those 100 are in the file all the same.
    if (put >= 0 && static_cast<unsigned long>(put) != n) {
        errno = ENOSPC;
        return -1;
    }
    return put;
}

namespace {

void FillFileId(const struct stat& st, FtpFileId* out) {
    out->device = static_cast<unsigned long long>(st.st_dev);
    out->inode = static_cast<unsigned long long>(st.st_ino);
    out->size = static_cast<long long>(st.st_size);
}

} // namespace

bool FtpSysFileIdOf(int fd, FtpFileId* out) {
    struct stat st = {};
    if (fstat(fd, &st) != 0)
        return false;
    FillFileId(st, out);
    return true;
}

// Uses lstat, so a link at path gives its own identity and not its target's. Compared with
// FtpSysFileIdOf by device and inode, it shows whether path still names the open file; the size
// may change while the file stays the same.
bool FtpSysFileIdAt(const char* path, FtpFileId* out) {
    struct stat st = {};
    if (lstat(path, &st) != 0)
        return false;
    FillFileId(st, out);
    return true;
}

int FtpSysOpenDirectory(const char* path) {
    return open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// These locks belong to the open file and not to the process: two separate opens exclude each
// other even within one process, and closing one does not drop the other's locks. A length of 0
// reaches to the end of the file however far it grows. Only WaitExclusive waits; the Try kinds
// return -1 at once when the range is held.
int FtpSysLockRange(int fd, long long start, long long length, FtpRangeLock how) {
    struct flock lock = {};
    lock.l_type = how == FtpRangeLock::Unlock      ? F_UNLCK
                  : how == FtpRangeLock::TryShared ? F_RDLCK
                                                   : F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    int rc;
    do
        rc = fcntl(fd, how == FtpRangeLock::WaitExclusive ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
    while (rc < 0 && errno == EINTR);
    return rc;
}

int FtpSysRangeHeldByOther(int fd, long long start, long long length) {
    long long at = 0;
    return FtpSysLockHeldByOther(fd, start, length, &at);
}

int FtpSysLockHeldByOther(int fd, long long start, long long length, long long* at) {
    struct flock lock = {};
    // Asks as if for an exclusive lock, which conflicts with shared and exclusive ones alike.
    // Locks held through fd's own open file do not count.
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    if (fcntl(fd, F_OFD_GETLK, &lock) < 0)
        return -1;
    if (lock.l_type == F_UNLCK)
        return 0;
    *at = static_cast<long long>(lock.l_start);
    // *at is where the lock found begins, which may lie before start: with bytes 0 to 99 locked
    // and start 50, it is 0. It is set only when 1 is returned.
    return 1;
}

void FtpSysRemoveSymLink(const std::string& path) {
    struct stat st;
    // A link that cannot be removed stays; the caller's checks still hold.
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        (void)unlink(path.c_str());
}

void FtpSysPauseMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// _exit skips exit handlers and the destructors of static objects, which threads still running may
// be using. It does not flush stdio either, hence the two calls before it.
void FtpSysEndNow(int code) {
    fflush(stdout);
    fflush(stderr);
    _exit(code);
}

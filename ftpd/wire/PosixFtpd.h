// The operating-system calls of the FTP server, gathered behind plain
// functions: the user the process runs as, the standard streams of a
// super-server's connection, the stop and hang-up signals, secret files,
// the real paths and symbolic links of a session's workspace files, the
// upload journal's file and its byte-range locks, and the process's quick
// end. Implemented in PosixFtpd.cc.
#pragma once

#include <string>

#include "support/text/StrBuf.h"

// True when the process runs with the super-user's identity.
[[nodiscard]] bool FtpSysIsRoot();

// Makes the process that user: its groups, its group and its user, in that
// order, with no way back. A file to keep writing (the log file; null for
// none) is first made and given to that user. On Failed, *err is the errno
// of the call that failed.
enum class FtpRunAsResult { Done, NoSuchUser, Failed };
[[nodiscard]] FtpRunAsResult FtpSysRunAsUser(const char* name, const char* keepWriting, int* err);

// True when the descriptor is a socket.
[[nodiscard]] bool FtpSysIsSocket(int fd);

// What a descriptor handed over as a client's connection is: a connected
// stream socket (what inetd's "nowait" and systemd's accepting activation
// hand over), one that was connected until its peer reset it (a port scan,
// a health check), a listening socket (the activation without accepting),
// any other socket (a datagram socket, one not connected), a terminal, or
// something else that is read and written as a pipe.
enum class FtpHanded { Connection, EndedConnection, Listening, OtherSocket, Terminal, Pipe };
[[nodiscard]] FtpHanded FtpSysHandedKind(int fd);

// Moves a super-server's connection off the standard streams: *in and *out
// become new descriptors of standard input and output (one descriptor, given
// twice, when standard input is a socket), and descriptors 0, 1 and 2 then
// read and write the null device, so that no stray output reaches the
// client. 0 or an errno number, with the call that failed and what it was
// given in *failed (nothing is left open then).
struct FtpSysFailedCall {
    const char* call = "";
    const char* object = "";
};
[[nodiscard]] int FtpSysTakeStdio(bool socket, int* in, int* out, FtpSysFailedCall* failed);

// Makes standard input, output and error unbuffered.
void FtpSysUnbufferStdio();

// Reopens standard output and error onto the file, appending. 0 or errno.
[[nodiscard]] int FtpSysReopenStdio(const char* path);

// Lets the console interrupt (SIGINT) act as the stop signal (SIGTERM).
void FtpSysInterruptStops();

// Holds the hang-up signal (SIGHUP) back from the calling thread, and from
// every thread it starts, until FtpSysWatchHangup takes it over: the
// program's first step, before any library starts (a signal that comes
// while the program starts, a log rotation's or a super-server's, then
// waits instead of ending the process).
void FtpSysHoldHangup();

// Takes over the hang-up signal (SIGHUP), which then no longer ends the
// process: onHangup(arg) runs on a thread of its own for each delivery,
// also for one held back (FtpSysHoldHangup) until now, which the calling
// thread then lets through. 0 or an errno number (the signal stays held).
[[nodiscard]] int FtpSysWatchHangup(void (*onHangup)(void*), void* arg);

// Results of FtpSysReadSecretFile.
enum FtpSecretResult { FTP_SECRET_OK = 0, FTP_SECRET_UNREADABLE = 1, FTP_SECRET_INSECURE = 2 };

// Reads the first line of a small file that only this process's user may
// read: a regular file (not a symbolic link) owned by the effective user
// with no group or other permission bits.
[[nodiscard]] FtpSecretResult FtpSysReadSecretFile(const char* path, StrBuf* out);

// The absolute path of an existing file or directory with every symbolic
// link, "." and ".." resolved; false when it cannot be resolved (it does not
// exist, or a part of it cannot be searched).
[[nodiscard]] bool FtpSysRealPath(const std::string& path, std::string* out);

// Whether the path's last component is a symbolic link (not followed).
[[nodiscard]] bool FtpSysIsSymLink(const std::string& path);

// The resolved form of a path that may not exist yet, as
// FileSys::RealPathAllowMissing gives it: the real path of its deepest
// existing prefix, then the rest of its components with "." and ".."
// applied; a relative path is taken from the working directory. Empty when
// it cannot be resolved (see there).
[[nodiscard]] std::string FtpSysRealPathAllowMissing(const std::string& path);

void FtpSysClose(int fd);
// The name of the server's state directories (one in each workspace root),
// which no workspace file may pass through.
inline constexpr char FtpStateDirName[] = ".vqftpd-state";
// What opening a file of a state directory came to.
struct FtpStateOpen {
    // The descriptor, or -1.
    int fd = -1;
    // The part that failed (the directory, or the file) and why: errno, or
    // 0 when it is not the server's own or is open to others
    // (openToOthers); then its owner and mode.
    bool dirFailed = false;
    int err = 0;
    bool openToOthers = false;
    unsigned owner = 0;
    unsigned mode = 0;
};
// Opens the existing file name in the directory dir for reading and
// writing, never made (err ENOENT: nothing there) and never changed:
// neither followed when it is a symbolic link, the directory (when
// dirOwn) the effective user's, the file a regular one of the effective
// user's that no other account may write (else err 0, its owner and mode;
// so too for another user's directory this one may not open).
[[nodiscard]] FtpStateOpen FtpSysOpenOwnFileIfThere(const char* dir, const char* name, bool dirOwn);
// Opens name in the directory dir for reading and writing (the directory
// made 0700 when missing, the file 0600): neither followed when it is a
// symbolic link, nor the directory dir lies in (a workspace root); each
// must belong to the effective user and be open to nobody else (no group
// or other permission bit: one that was is refused, never made the user's
// alone again, since a descriptor opened meanwhile stays), and the file be
// a regular one.
[[nodiscard]] FtpStateOpen FtpSysOpenStateFile(const char* dir, const char* name);
// 1 when the file open on fd has no name left (removed, or another moved
// over it), 0 when it has, -1 with errno set.
[[nodiscard]] int FtpSysUnlinked(int fd);
// unlink(2): 0, or -1 with errno set.
[[nodiscard]] int FtpSysUnlink(const char* path);
// pread(2) and pwrite(2) of whole buffers: the bytes moved, or -1 with
// errno set (a short write is a failure, ENOSPC).
[[nodiscard]] long FtpSysReadAt(int fd, void* buf, unsigned long n, long long offset);
[[nodiscard]] long FtpSysWriteAt(int fd, const void* buf, unsigned long n, long long offset);

// What names a file and how long it is, by its descriptor or by its path
// (a symbolic link there not followed). False with errno set when it
// cannot be had (ENOENT: nothing at the path).
struct FtpFileId {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    long long size = 0;
    bool SameFile(const FtpFileId& o) const { return device == o.device && inode == o.inode; }
};
[[nodiscard]] bool FtpSysFileIdOf(int fd, FtpFileId* out);
[[nodiscard]] bool FtpSysFileIdAt(const char* path, FtpFileId* out);
// Opens a directory (a symbolic link there not followed) for reading: a
// descriptor to hold shared range locks on, or -1 with errno set.
[[nodiscard]] int FtpSysOpenDirectory(const char* path);

// Byte-range locks that belong to the open file description (not to the
// process, not to the thread), released by the kernel when the last
// descriptor of it closes, also when its process dies.
// A shared lock (which a descriptor opened only for reading can hold)
// keeps out exclusive ones, not other shared ones.
enum class FtpRangeLock { Unlock, TryExclusive, WaitExclusive, TryShared };
// 0, or -1 with errno set (EAGAIN or EACCES: another description holds it).
[[nodiscard]] int FtpSysLockRange(int fd, long long start, long long length, FtpRangeLock how);
// 1 when another open file description holds a lock on a part of the
// range, 0 when none does, -1 with errno set.
[[nodiscard]] int FtpSysRangeHeldByOther(int fd, long long start, long long length);
// As FtpSysRangeHeldByOther (length 0: to the end of every file), with
// where the lock found begins; a range lock of either kind counts.
[[nodiscard]] int FtpSysLockHeldByOther(int fd, long long start, long long length, long long* at);

// Removes the path when it is a symbolic link (not what it points to);
// anything else, or nothing, is left as it is.
void FtpSysRemoveSymLink(const std::string& path);

void FtpSysPauseMs(int ms);

// Ends the process at once with code, running no exit-time clean-up (threads
// of frozen sessions may still be running).
[[noreturn]] void FtpSysEndNow(int code);

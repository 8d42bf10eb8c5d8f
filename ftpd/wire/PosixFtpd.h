// The operating-system calls of the FTP server's start-up, gathered behind
// plain functions: the user the process runs as, the standard streams of a
// super-server's connection, the stop signals of a service, secret files and
// the process's quick end. Implemented in PosixFtpd.cc.
#pragma once

#include "support/text/StrBuf.h"

// True when the process runs with the super-user's identity.
bool FtpSysIsRoot();

// Makes the process that user: its groups, its group and its user, in that
// order, with no way back. A file to keep writing (the log file; null for
// none) is first made and given to that user. 0, ENOENT when there is no
// such user, or the errno of the call that failed.
int FtpSysRunAsUser(const char* name, const char* keepWriting);

// True when the descriptor is a socket.
bool FtpSysIsSocket(int fd);

// Moves a super-server's connection off the standard streams: *in and *out
// become new descriptors of standard input and output (one descriptor, given
// twice, when standard input is a socket), and descriptors 0, 1 and 2 then
// read and write the null device, so that no stray output reaches the
// client. 0 or an errno number.
int FtpSysTakeStdio(bool socket, int* in, int* out);

// Makes standard input, output and error unbuffered.
void FtpSysUnbufferStdio();

// Reopens standard output and error onto the file, appending. 0 or errno.
int FtpSysReopenStdio(const char* path);

// Lets the console interrupt (SIGINT) act as the stop signal (SIGTERM).
void FtpSysInterruptStops();

// Results of FtpSysReadSecretFile.
enum FtpSecretResult { FTP_SECRET_OK = 0, FTP_SECRET_UNREADABLE = 1, FTP_SECRET_INSECURE = 2 };

// Reads the first line of a small file that only this process's user may
// read: a regular file (not a symbolic link) owned by the effective user
// with no group or other permission bits.
FtpSecretResult FtpSysReadSecretFile(const char* path, StrBuf* out);

void FtpSysPauseMs(int ms);

// Ends the process at once with code, running no exit-time clean-up (threads
// of frozen sessions may still be running).
[[noreturn]] void FtpSysEndNow(int code);

// OsError: operating-system error texts and the calling thread's last socket
// error, kept as a Windows Sockets number (10001-10112, 11001-11004) so that
// messages name failures the same way on every platform. The network layer
// records each failing socket or resolver call right after it returns:
//
//   if (connect(fd, ...) < 0) OsError::SetSocketErrorFromErrno(errno);
//   if ((rc = getaddrinfo(...)) != 0) OsError::SetSocketErrorFromGai(rc);
//
// Process-wide state: none; the last socket error is per thread.
#pragma once

#include "support/text/StrBuf.h"

class OsError {
public:
    // The system's text for an error number: an errno value, or a Windows
    // Sockets number (given the text of its errno or resolver equivalent).
    // Number 0 while errno is EMFILE stands for EMFILE. Thread-safe.
    static void GetText(int number, StrBuf& out);
    // The text of the calling thread's errno.
    static void GetLastErrorText(StrBuf& out);
    // The text of the calling thread's last socket error.
    static void GetSocketErrorText(StrBuf& out);

    static int GetSocketError();
    static bool SocketErrorPending() { return GetSocketError() != 0; }
    // Sets the last socket error to a Windows Sockets number (0 clears it).
    static void SetSocketError(int number);
    // Sets it from a failing call's errno (0 clears it).
    static void SetSocketErrorFromErrno(int err);
    // Sets it from a getaddrinfo/getnameinfo result (EAI_SYSTEM takes errno).
    static void SetSocketErrorFromGai(int code);

    // Named failures, for code that reports one without a call of the
    // system behind it: the operation is not supported on this kind of
    // connection; there is no socket (nothing is listening, or nothing is
    // left to accept); the call was interrupted (a listener was stopped).
    static void SetNotSupported();
    static void SetNotASocket();
    static void SetInterrupted();
    // True when the last socket error leaves a listener standing and a later
    // accept can succeed: a connection aborted before it was taken,
    // descriptors or memory short for a moment, an interrupted call.
    static bool AcceptMayBeRetried();

    // The one mapping table: errno and resolver codes to Windows Sockets
    // numbers. 0 maps to 0; an errno without an equivalent gives
    // WSASYSCALLFAILURE (10107).
    static int ErrnoToSocketError(int err);
    static int GaiToSocketError(int code);
    // The Windows Sockets symbolic name of a number, or null when none.
    static const char* SocketErrorName(int number);
};

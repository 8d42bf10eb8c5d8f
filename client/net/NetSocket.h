// The system calls of the network layer, in one small set of wrappers (their
// bodies are in PosixSocket.cc). A failing socket call leaves its error, as
// a Windows Sockets number, in the calling thread's socket-error slot
// (OsError::GetSocketError); a failing pipe call leaves errno.
#pragma once

#include <cstddef>
#include <cstdint>

struct addrinfo;
class KeepAlive;
class StrBuf;
struct NetSockAddr;

namespace NetSocket {
// A stream socket; a non-blocking one from the start when asked (a
// listener: a connecting socket waits in connect).
int Open(int family, bool nonBlocking = false);
void Close(int fd);
int BindTo(int fd, const addrinfo* ai);
int ConnectTo(int fd, const addrinfo* ai);
// ConnectTo in waits of at most half a second, asking the keep-alive
// after each: 0 once connected, -1 when it failed (its error recorded) or
// the keep-alive gave up (*gaveUp set).
int ConnectWatched(int fd, const addrinfo* ai, KeepAlive* keepAlive, bool* gaveUp);
int ListenOn(int fd, int backlog);
// The connection taken is non-blocking, and its peer's address is kept in
// *peer.
int AcceptOn(int fd, NetSockAddr* peer);
void Shutdown(int fd);
// Ends the sending side alone (the peer reads the end of the stream).
void ShutdownSend(int fd);
int SetNonBlocking(int fd);
// A socket's own and its peer's address, as the system gives them; false
// (and *out unknown) on failure.
bool LocalOf(int fd, NetSockAddr* out);
bool PeerOf(int fd, NetSockAddr* out);
// O_NONBLOCK off (blocks) or on. Only sendfile(2) and RecvWaiting follow
// it; the other calls never block, whatever the mode.
int SetBlocking(int fd, bool blocks);
// With `more`, the system may hold a short last segment back for the next
// send (MSG_MORE).
long SendSome(int fd, const char* p, size_t n, bool more = false);
// While on, the system sends only full segments of a stream socket; turning
// it off sends what it holds (TCP_CORK).
void Cork(int fd, bool on);
long RecvSome(int fd, char* p, size_t n);
// A receive that, on a socket set to block, waits for the first byte (or
// the end of the stream, or a failure), with no time limit unless one is
// set (SetReceiveLimit), after which it fails as a retryable error.
long RecvWaiting(int fd, char* p, size_t n);
// The limit of each waiting receive, in microseconds (SO_RCVTIMEO).
int SetReceiveLimit(int fd, int us);
// sendfile(2) of up to n bytes of file fd from *offset, which advances: the
// bytes sent, 0 at the end of the file, -1 on a socket failure (its error
// recorded), -2 when the file cannot be sent this way (the caller reads it).
long SendFileSome(int socket, int fd, int64_t* offset, size_t n);
// 1 when at least one byte waits, 0 at end of stream, -1 when nothing or failed.
int PeekOne(int fd);
// Bytes of a stream socket's send queue that the peer has not acknowledged
// (0 when the system cannot tell).
long UnacknowledgedBytes(int fd);
// Readiness of one descriptor: 1 with the flags set, 0 on time-out, -1 failed.
int Poll(int fd, int* read, int* write, int timeoutMs);
int LastError();
bool IsRetryable(int wsaError);

int Family(const addrinfo* ai);
const addrinfo* Next(const addrinfo* ai);
void AddressText(const addrinfo* ai, StrBuf& out);

// Plain descriptors (command pipes, standard streams).
long ReadFd(int fd, char* p, size_t n);
long WriteFd(int fd, const char* p, size_t n);
// 1 input waits (or the writer is gone), 0 nothing yet, -1 failed (errno).
int WaitInput(int fd, int timeoutMs);
// False when the descriptor is invalid or its writer has gone with nothing left.
bool PipeAlive(int fd);
void CloseFd(int fd);
void IgnoreBrokenPipes();
} // namespace NetSocket

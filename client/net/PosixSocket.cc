// Every system call of the network layer: sockets, address resolution,
// readiness waits, socket options and the plain descriptors of command pipes.
// Each failing socket call records its error, as a Windows Sockets number,
// in the calling thread's socket-error slot right after the call.
#include "client/net/NetSocket.h"
#include "client/net/NetTcp.h"

#include "client/net/MsgNet.h"
#include "support/text/DebugLog.h"
#include "support/error/Error.h"
#include "support/error/OsError.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Reads errno, which the next library call may overwrite, so a failing call must be followed by
// this at once.
void CaptureErrno() {
    OsError::SetSocketErrorFromErrno(errno);
}

bool NetOn(int level) {
    return DebugLog::Level(DT_NET) >= level;
}

// A failure is logged at net level 1 and returned, never put in an Error or in the socket-error
// slot: a refused option does not stop the connection.
int SetIntOpt(const char* who, int fd, int level, int option, int value, const char* name) {
    const int r = setsockopt(fd, level, option, &value, sizeof value);
    if (r < 0 && NetOn(1)) {
        StrBuf text;
        OsError::GetText(errno, text);
        DebugLog::Printf("%s setsockopt(%s, %d) failed, error = %s\n", who, name, value,
                         text.Text());
    }
    return r;
}

// On failure the value is not to be relied on, so callers test the result before they read it.
bool GetIntOpt(int fd, int level, int option, int* value) {
    socklen_t len = sizeof *value;
    return getsockopt(fd, level, option, value, &len) == 0;
}

} // namespace

// The system's values under names that NetTcp.cc can use with NetTcp.h alone, without the system's
// socket headers.
const int NetUtils::AiPassive = AI_PASSIVE;
const int NetUtils::AiAll = AI_ALL;
const int NetUtils::AiAddrConfig = AI_ADDRCONFIG;
const int NetUtils::AiV4Mapped = AI_V4MAPPED;
const int NetUtils::FamilyUnspec = AF_UNSPEC;
const int NetUtils::FamilyIPv4 = AF_INET;
const int NetUtils::FamilyIPv6 = AF_INET6;

// The only work here is to have SIGPIPE ignored; the 0 tells the endpoint's constructor that
// startup succeeded, so it sets started and later calls WinsockCleanup.
int NetUtils::WinsockStartup() {
    NetSocket::IgnoreBrokenPipes();
    return 0;
}

// Nothing is undone: SIGPIPE stays ignored for the whole process after an endpoint is gone.
void NetUtils::WinsockCleanup() {}

// SendSome passes MSG_NOSIGNAL, but sendfile and write take no such flag: without this, a peer or
// a command that went away would end the process with a signal instead of an EPIPE failure. The
// once_flag makes it one change per process, however many endpoints are made.
void NetSocket::IgnoreBrokenPipes() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// The flags go in with the socket call itself, so there is no moment at which another thread could
// start a program that inherits the descriptor.
int NetSocket::Open(int family, bool nonBlocking) {
    const int fd =
        socket(family, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0)
        CaptureErrno();
    return fd;
}

// The result is dropped and the call is not repeated: on Linux the descriptor is released even
// when close reports EINTR, and a second close could hit a number already given to another thread.
void NetSocket::Close(int fd) {
    close(fd);
}

int NetSocket::BindTo(int fd, const addrinfo* ai) {
    const int r = bind(fd, ai->ai_addr, ai->ai_addrlen);
    if (r < 0)
        CaptureErrno();
    return r;
}

// The plain connect, for a caller without a keep-alive. The socket is still in blocking mode here,
// so the call returns with the outcome; a signal only makes it call again.
int NetSocket::ConnectTo(int fd, const addrinfo* ai) {
    int r;
    do
        r = connect(fd, ai->ai_addr, ai->ai_addrlen);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        CaptureErrno();
    return r;
}

// Returns 0 once connected and -1 otherwise. When the keep-alive ends the wait, gaveUp is set and
// no error is recorded here; TrySocket then records the interruption itself.
int NetSocket::ConnectWatched(int fd, const addrinfo* ai, KeepAlive* keepAlive, bool* gaveUp) {
    // A blocking connect whose wait is cut into slices, each called again
    // after a look at the keep-alive: the system settles the outcome as it
    // does for a plain connect, so that a connection made and then reset
    // by its peer at once counts as made and its reset reaches the reads.
    *gaveUp = false;
    // On Linux the send time limit also bounds a blocking connect. After half a second the call
    // fails with EINPROGRESS while the handshake goes on, and later calls rejoin the same attempt.
    timeval slice{0, 500000};
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
    int r;
    for (;;) {
        r = connect(fd, ai->ai_addr, ai->ai_addrlen);
        // EISCONN means that the attempt begun by an earlier slice has completed, so it counts as
        // success and r is turned from -1 to 0.
        if (r == 0 || (r < 0 && errno == EISCONN)) {
            r = 0;
            break;
        }
        if (errno == EINTR)
            continue;
        // EINPROGRESS and EALREADY only say that the slice ran out. Any other error is final, and
        // it is captured here because the setsockopt after the loop may change errno.
        if (errno != EINPROGRESS && errno != EALREADY) {
            CaptureErrno();
            break;
        }
        if (!keepAlive->IsAlive()) {
            *gaveUp = true;
            break;
        }
    }
    // A zero time means no limit. Left at half a second, the limit would also apply to later
    // blocking sends on this socket, such as those of sendfile.
    timeval none{0, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    return r;
}

int NetSocket::ListenOn(int fd, int backlog) {
    const int r = listen(fd, backlog);
    if (r < 0)
        CaptureErrno();
    return r;
}

// The new socket is made non-blocking and close-on-exec by accept4 itself, since neither flag is
// inherited from the listener on Linux. The transport's constructor for accepted sockets relies on
// this and does not set the mode again.
int NetSocket::AcceptOn(int fd, NetSockAddr* peer) {
    static_assert(sizeof peer->bytes >= sizeof(sockaddr_storage), "room for any address");
    socklen_t len = sizeof(sockaddr_storage);
    const int s =
        accept4(fd, reinterpret_cast<sockaddr*>(peer->bytes), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // Marks the bytes as filled only on success. On failure they are left unspecified, and
    // AddressToText answers "unknown" without reading them.
    peer->known = s >= 0;
    if (s < 0)
        CaptureErrno();
    return s;
}

// Fills the transport's cached address. A failure leaves known false, so the next GetAddress asks
// the system again.
bool NetSocket::LocalOf(int fd, NetSockAddr* out) {
    socklen_t len = sizeof(sockaddr_storage);
    out->known = getsockname(fd, reinterpret_cast<sockaddr*>(out->bytes), &len) == 0;
    return out->known;
}

// Works as LocalOf does, for the other end. It fails once the peer is gone, which is why a
// transport made by accept keeps the address that AcceptOn delivered.
bool NetSocket::PeerOf(int fd, NetSockAddr* out) {
    socklen_t len = sizeof(sockaddr_storage);
    out->known = getpeername(fd, reinterpret_cast<sockaddr*>(out->bytes), &len) == 0;
    if (!out->known && NetOn(1)) {
        StrBuf text;
        OsError::GetText(errno, text);
        DebugLog::Printf("Unable to get peer address: %s\n", text.Text());
    }
    return out->known;
}

void NetSocket::Shutdown(int fd) {
    shutdown(fd, SHUT_RDWR);
}

// Ends only the sending half: the peer reads end of file after the data already queued, while this
// side can still receive its answer.
void NetSocket::ShutdownSend(int fd) {
    shutdown(fd, SHUT_WR);
}

int NetSocket::SetNonBlocking(int fd) {
    return SetBlocking(fd, false);
}

// Changes O_NONBLOCK alone and keeps the other status flags. If F_GETFL fails, F_SETFL is skipped,
// because the -1 would otherwise be taken as a set of flags with every bit on.
int NetSocket::SetBlocking(int fd, bool blocks) {
    const int flags = fcntl(fd, F_GETFL);
    const int r =
        flags < 0 ? -1 : fcntl(fd, F_SETFL, blocks ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
    if (r < 0)
        CaptureErrno();
    return r;
}

// MSG_DONTWAIT keeps this call from blocking whatever mode the socket is in, which matters after
// Step has set it to block for a waiting receive. The result may be less than n, so callers
// advance by what was sent. With more set, MSG_MORE lets the kernel hold back a partial segment
// for the data that follows.
long NetSocket::SendSome(int fd, const char* p, size_t n, bool more) {
    const ssize_t r = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
    if (r < 0)
        CaptureErrno();
    return r;
}

// Returns 0 for the peer's orderly close and -1 when nothing waits or on failure; IsRetryable on
// the recorded error tells those last two apart. A call with n of 0 would also give 0, so callers
// pass some room.
long NetSocket::RecvSome(int fd, char* p, size_t n) {
    const ssize_t r = recv(fd, p, n, MSG_DONTWAIT);
    if (r < 0)
        CaptureErrno();
    return r;
}

// Without MSG_DONTWAIT the socket's own mode and SO_RCVTIMEO decide the wait. Step therefore calls
// Blocks(true) first, and ReceivesWaitAtMost when a keep-alive has to be asked between slices. A
// slice that runs out comes back as -1, like a receive that would block.
long NetSocket::RecvWaiting(int fd, char* p, size_t n) {
    const ssize_t r = recv(fd, p, n, 0);
    if (r < 0)
        CaptureErrno();
    return r;
}

int NetSocket::SetReceiveLimit(int fd, int us) {
    // Splits the microseconds into the two fields, since tv_usec must stay below a million: 500000
    // gives {0, 500000} and 1500000 gives {1, 500000}. A limit of 0 means none.
    struct timeval limit = {us / 1000000, us % 1000000};
    const int r = setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (r < 0)
        CaptureErrno();
    return r;
}

// Returns the bytes sent, 0 at the end of the file, -1 for a failure of the socket and -2 when the
// file cannot be sent this way. Step treats 0 and -2 alike and leaves the rest to its caller's own
// read.
long NetSocket::SendFileSome(int socket, int fd, int64_t* offset, size_t n) {
    // Works on a copy because off_t and int64_t are distinct types to the interface. The caller's
    // offset moves only on success, so after a failure it still names the first unsent byte.
    off_t at = static_cast<off_t>(*offset);
    ssize_t r;
    do
        r = sendfile(socket, fd, &at, n);
    while (r < 0 && errno == EINTR);
    if (r >= 0) {
        *offset = static_cast<int64_t>(at);
        return r;
    }
    // Failures of the file side (a kind of file the call does not take, a
    // read error) go back to the caller, whose own read reports them.
    switch (errno) {
    case EINVAL:
    case ENOSYS:
    case EOVERFLOW:
    case ESPIPE:
    case EIO:
    case EBADF:
        return -2;
    default:
        // What remains is taken as the send's failure, including a full send buffer, which the
        // caller finds retryable through the recorded error.
        CaptureErrno();
        return -1;
    }
}

// While corked, the kernel holds back partial segments; taking the cork out sends what is held.
void NetSocket::Cork(int fd, bool on) {
    SetIntOpt("", fd, IPPROTO_TCP, TCP_CORK, on ? 1 : 0, "TCP_CORK");
}

// Looks at the next byte without taking it: 1 when there is one, 0 after the peer's close, -1 on
// failure and also when nothing waits yet. A caller that must tell those last two apart polls
// first, as IsAlive does. The socket-error slot is left as it was.
int NetSocket::PeekOne(int fd) {
    char c;
    const ssize_t r = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return r > 0 ? 1 : r == 0 ? 0 : -1;
}

// For TCP, SIOCOUTQ counts all bytes in the send queue that the peer has not acknowledged, whether
// or not they were sent yet. A failure also reads as 0.
long NetSocket::UnacknowledgedBytes(int fd) {
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) < 0)
        return 0;
    return queued;
}

// On entry the flags say what to wait for, on return what is ready, so a caller that loops must
// set them again each time. A negative timeoutMs waits without limit.
int NetSocket::Poll(int fd, int* read, int* write, int timeoutMs) {
    pollfd p{};
    p.fd = fd;
    p.events = static_cast<short>((*read ? POLLIN : 0) | (*write ? POLLOUT : 0));
    int r;
    do
        r = poll(&p, 1, timeoutMs);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
        CaptureErrno();
        return -1;
    }
    // A time-out clears both flags, so Step, which goes on to test them after the wait, neither
    // sends nor receives.
    if (r == 0) {
        *read = *write = 0;
        return 0;
    }
    // A hang-up or error shows as readiness of whatever was asked, so that
    // the following call reports it.
    const bool broken = (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    *read = *read && ((p.revents & POLLIN) || broken);
    *write = *write && ((p.revents & POLLOUT) || broken);
    return 1;
}

// Reads the thread's saved slot rather than errno, so calls made since the failure, such as
// logging, do not disturb it unless they record a socket error themselves.
int NetSocket::LastError() {
    return OsError::GetSocketError();
}

// These are the Windows Sockets numbers for an interrupted call (10004), a call that would block
// (10035) and a temporary resolver failure (11002). The send and receive loops go round again on
// them and treat any other number as final.
bool NetSocket::IsRetryable(int wsaError) {
    return wsaError == 10004 || wsaError == 10035 || wsaError == 11002;
}

int NetSocket::Family(const addrinfo* ai) {
    return ai->ai_family;
}

const addrinfo* NetSocket::Next(const addrinfo* ai) {
    return ai->ai_next;
}

void NetSocket::AddressText(const addrinfo* ai, StrBuf& out) {
    NetUtils::AddressToText(ai->ai_family, ai->ai_addr, NetAddrWithPort, out);
}

// Serves plain descriptors, so a failure stays in errno and does not reach the socket-error slot.
// 0 is the end of the input.
long NetSocket::ReadFd(int fd, char* p, size_t n) {
    ssize_t r;
    do
        r = read(fd, p, n);
    while (r < 0 && errno == EINTR);
    return r;
}

// Goes on after short writes until all n bytes are out. If a write fails after some went through,
// the count so far is returned, so a result below n means failure; -1 comes only when nothing was
// written.
long NetSocket::WriteFd(int fd, const char* p, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t r = write(fd, p + done, n - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return done ? static_cast<long>(done) : -1;
        done += static_cast<size_t>(r);
    }
    return static_cast<long>(done);
}

int NetSocket::WaitInput(int fd, int timeoutMs) {
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN;
    int r;
    do
        r = poll(&p, 1, timeoutMs);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        return -1;
    // poll counts a descriptor that is not open as an event, not as a failure, so errno is set
    // here for the caller. A hang-up still gives 1: the read that follows returns the end of
    // input.
    if (r > 0 && (p.revents & POLLNVAL)) {
        errno = EBADF;
        return -1;
    }
    return r > 0 ? 1 : 0;
}

bool NetSocket::PipeAlive(int fd) {
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN;
    if (poll(&p, 1, 0) < 0)
        return false;
    if (p.revents & (POLLNVAL | POLLERR))
        return false;
    // A writer that has closed may have left data in the pipe. Hang-up together with POLLIN thus
    // still counts as alive, and the pipe is dead only once it is drained.
    return !((p.revents & POLLHUP) && !(p.revents & POLLIN));
}

void NetSocket::CloseFd(int fd) {
    close(fd);
}

// Address texts ----------------------------------------------------------

namespace {

// inet_ntop(3)'s text of an IPv4 address, without the sprintf it costs
// there for each address a data connection names.
void AppendDottedQuad(const in_addr& address, StrBuf& out) {
    // s_addr is in network byte order, so its bytes in memory are already in the order they are
    // written, on any machine.
    const auto* byte = reinterpret_cast<const unsigned char*>(&address.s_addr);
    char text[16];
    char* p = text;
    for (int i = 0; i < 4; i++) {
        const unsigned v = byte[i];
        if (i)
            *p++ = '.';
        // Leading zeros are left out but inner ones kept: 105 writes 1, then 105 / 10 % 10 = 0,
        // then 5, while 7 writes the last digit alone.
        if (v >= 100)
            *p++ = static_cast<char>('0' + v / 100);
        if (v >= 10)
            *p++ = static_cast<char>('0' + v / 10 % 10);
        *p++ = static_cast<char>('0' + v % 10);
    }
    out.AppendBytes(text, static_cast<uint32_t>(p - text));
}

} // namespace

void NetUtils::AddressToText(int family, const void* address, int flags, StrBuf& out) {
    out.Clear();
    if (family != AF_INET && family != AF_INET6) {
        out.AssignCStr("unknown");
        return;
    }
    const sockaddr* sa = static_cast<const sockaddr*>(address);
    const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // The wildcard address stands for every interface and has no name of its own, so the name
    // lookup is skipped for it.
    bool wildcard;
    if (family == AF_INET)
        wildcard = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr == 0;
    else
        wildcard = IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    char text[NI_MAXHOST];
    // A nameless IPv4 address may come back from getnameinfo as digits, which is the form wanted
    // anyway. For IPv6, NI_NAMEREQD makes that case fail instead, so the address reaches the
    // branch below that adds the brackets.
    if ((flags & NetAddrHostName) && !wildcard &&
        getnameinfo(sa, len, text, sizeof text, nullptr, 0, family == AF_INET6 ? NI_NAMEREQD : 0) ==
            0) {
        out.AppendCStr(text);
    } else if (family == AF_INET) {
        AppendDottedQuad(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, out);
    } else {
        const void* raw =
            family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr)
                : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
        if (!inet_ntop(family, raw, text, sizeof text)) {
            out.AssignCStr("unknown");
        } else if (family == AF_INET6) {
            out.Extend('[');
            out.AppendCStr(text);
            out.Extend(']');
        } else {
            out.AppendCStr(text);
        }
    }
    if (flags & NetAddrWithPort) {
        out.Extend(':');
        out.AppendInt(GetPort(address));
    }
    out.EnsureNul();
}

void NetUtils::AddressToText(const NetSockAddr& address, int flags, StrBuf& out) {
    if (!address.known) {
        out.AssignCStr("unknown");
        return;
    }
    // The cast relies on the array's 8-byte alignment in NetSockAddr. The family is read from the
    // stored address itself.
    const auto* ss = reinterpret_cast<const sockaddr_storage*>(address.bytes);
    AddressToText(ss->ss_family, ss, flags, out);
}

void NetUtils::GetLocalAddress(int socket, int flags, StrBuf& out) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // A closed transport's -1 is answered with "unknown" without a system call.
    if (socket < 0 || getsockname(socket, reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
        out.AssignCStr("unknown");
        return;
    }
    AddressToText(ss.ss_family, &ss, flags, out);
}

void NetUtils::GetPeerAddress(int socket, int flags, StrBuf& out) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (socket < 0 || getpeername(socket, reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
        if (NetOn(1)) {
            StrBuf text;
            OsError::GetText(errno, text);
            DebugLog::Printf("Unable to get peer address: %s\n", text.Text());
        }
        out.AssignCStr("unknown");
        return;
    }
    AddressToText(ss.ss_family, &ss, flags, out);
}

// Takes the family from the address itself and turns the port from network to host byte order; -1
// for families without such a port.
int NetUtils::GetPort(const void* address) {
    const sockaddr* sa = static_cast<const sockaddr*>(address);
    if (sa->sa_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
    if (sa->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
    return -1;
}

int NetUtils::GetLocalPort(int socket) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
        if (NetOn(1)) {
            StrBuf text;
            OsError::GetText(errno, text);
            DebugLog::Printf("Unable to get sockname: %s\n", text.Text());
        }
        return -1;
    }
    return GetPort(&ss);
}

bool NetUtils::IsIPv6Address(const void* address) {
    return static_cast<const sockaddr*>(address)->sa_family == AF_INET6;
}

// Judges by the socket's own family. An IPv4 client taken by a listener that serves both families
// therefore counts as IPv6, its address being a mapped one.
bool NetUtils::IsLocalIPv6(int socket) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    return getsockname(socket, reinterpret_cast<sockaddr*>(&ss), &len) == 0 &&
           ss.ss_family == AF_INET6;
}

// Readiness waits and resolution ------------------------------------------

int NetSelector::Select(int* read, int* write, int microseconds) {
    // Rounds up to poll's milliseconds, so that a short wait does not become a busy loop: 1 gives
    // 1 ms, 500000 gives 500 ms and 0 stays an immediate look. Any negative value becomes -1, no
    // limit.
    const int ms = microseconds < 0 ? -1 : (microseconds + 999) / 1000;
    return NetSocket::Poll(fd, read, write, ms);
}

// The one result of a numeric address, in storage of its own.
struct NetAddrInfo::Numeric {
    addrinfo info{};
    sockaddr_storage address{};
};

NetAddrInfo::NetAddrInfo(const StrPtr& h, const StrPtr& p) : host(h), port(p) {}

NetAddrInfo::~NetAddrInfo() {
    Release();
}

// The result has one of two owners: the Numeric block, or the resolver's list. Only the latter may
// go to freeaddrinfo, so numeric is tested first. Afterwards both are empty, and a second call
// does nothing.
void NetAddrInfo::Release() {
    if (numeric)
        numeric.reset();
    else if (result)
        freeaddrinfo(result);
    result = nullptr;
}

// A listener for a data connection names an address the process already
// has: asking the resolver for it (and, for the address-configuration
// hint, the kernel for every interface) would tell nothing new.
bool NetAddrInfo::ResolveNumeric() {
    // An empty host or port is left to the resolver, which gives it a meaning through the flags.
    // Five digits at most keep the number below 100000, so the sum cannot overflow before the
    // range check.
    if (!host.Length() || host.Length() >= INET6_ADDRSTRLEN || !port.Length() || port.Length() > 5)
        return false;
    unsigned number = 0;
    for (uint32_t i = 0; i < port.Length(); i++) {
        const char c = port.Text()[i];
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    if (number > 65535)
        return false;
    auto n = std::make_unique<Numeric>();
    // With no family asked for, IPv4 is tried first and IPv6 only if the text did not parse. An
    // IPv4 text with IPv6 demanded fails both and goes to the resolver, which knows about mapped
    // addresses.
    if (family != AF_INET6) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&n->address);
        if (inet_pton(AF_INET, host.Text(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(static_cast<uint16_t>(number));
            n->info.ai_family = AF_INET;
            n->info.ai_addrlen = sizeof(sockaddr_in);
        }
    }
    if (!n->info.ai_family && family != AF_INET) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&n->address);
        if (inet_pton(AF_INET6, host.Text(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(static_cast<uint16_t>(number));
            n->info.ai_family = AF_INET6;
            n->info.ai_addrlen = sizeof(sockaddr_in6);
        }
    }
    // ai_family doubles as the mark that a parse succeeded: it starts at 0 and is set only with a
    // complete address.
    if (!n->info.ai_family)
        return false;
    n->info.ai_flags = flags;
    n->info.ai_socktype = SOCK_STREAM;
    n->info.ai_protocol = IPPROTO_TCP;
    n->info.ai_addr = reinterpret_cast<sockaddr*>(&n->address);
    numeric = std::move(n);
    // The result points into the Numeric block, and the block's ai_addr into its own storage, so
    // neither pointer may outlive numeric.
    result = &numeric->info;
    lastError = 0;
    return true;
}

bool NetAddrInfo::Resolve(Error* e) {
    // GetAddrInfo calls this again on the same object with other flags, so the result of an
    // earlier call is freed first.
    Release();
    if (ResolveNumeric())
        return true;
    addrinfo hints{};
    hints.ai_flags = flags;
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    // A null host means the wildcard address with the passive flag and the loopback address
    // without it.
    const int r = getaddrinfo(host.Length() ? host.Text() : nullptr,
                              port.Length() ? port.Text() : nullptr, &hints, &result);
    if (r == 0) {
        lastError = 0;
        return true;
    }
    result = nullptr;
    // With EAI_SYSTEM the real cause is in errno, which the calls that record the error may
    // change; it is put back before strerror reads it.
    const int savedErrno = errno;
    OsError::SetSocketErrorFromGai(r);
    lastError = OsError::GetSocketError();
    errno = savedErrno;
    StrBuf text;
    const char* msg = r == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(r);
    text.AppendBytes(msg, static_cast<uint32_t>(strnlen(msg, 1024)));
    e->Set(MsgNet::ErrorText).AddArg(text);
    return false;
}

// TCP endpoint and transport system calls -----------------------------------

int NetTcpEndPoint::TrySocket(int mode, NetAddrInfo* info, int family, bool otherFamily, Error* e) {
    const addrinfo* first = info->Result();
    const addrinfo* ai = nullptr;
    for (const addrinfo* a = first; a; a = a->ai_next) {
        if (family != AF_UNSPEC ? a->ai_family == family
                                : (!otherFamily || a->ai_family != first->ai_family)) {
            ai = a;
            break;
        }
    }
    if (!ai)
        return -1;
    StrBuf text;
    NetSocket::AddressText(ai, text);
    if (NetOn(1))
        DebugLog::Printf("%s NetTcpEndPoint try socket(%d, %d, %d, %s)\n", Mark(), ai->ai_family,
                         ai->ai_socktype, ai->ai_protocol, text.Text());
    // A listener is non-blocking from the start; a connecting socket waits
    // in connect and is made non-blocking with its transport.
    const bool watched = mode != Bind && connectWatch;
    const int fd = NetSocket::Open(ai->ai_family, mode == Bind);
    if (fd < 0) {
        e->SetNetError("socket", "create");
        if (NetOn(1)) {
            StrBuf err;
            OsError::GetSocketErrorText(err);
            DebugLog::Printf("%s NetTcpEndPoint socket(%d, %d, %d) failed, error = %s\n", Mark(),
                             ai->ai_family, ai->ai_socktype, ai->ai_protocol, err.Text());
        }
        return -1;
    }
    // Comes before the bind or connect because address reuse and the IPv6-only choice count only
    // when set before bind, and the receive buffer's size shapes the window scale agreed in the
    // handshake.
    SetSocketOptions(fd, ai->ai_family, mode, e);
    bool gaveUp = false;
    int r = mode == Bind ? NetSocket::BindTo(fd, ai)
            : watched    ? NetSocket::ConnectWatched(fd, ai, connectWatch, &gaveUp)
                         : NetSocket::ConnectTo(fd, ai);
    // ConnectWatched records nothing when it gives up, so the slot is filled here before the error
    // is put together below.
    if (gaveUp)
        OsError::SetInterrupted();
    if (r < 0) {
        const bool v6 = ai->ai_family == AF_INET6;
        const char* op =
            mode == Bind ? (v6 ? "bind (IPv6)" : "bind") : (v6 ? "connect (IPv6)" : "connect");
        if (v6)
            e->SetNetErrorText(op, text.Text());
        else
            e->SetNetError(op, text.Text());
        NetSocket::Close(fd);
        return -1;
    }
    return fd;
}

void NetTcpEndPoint::SetSocketOptions(int fd, int family, int mode, Error* e) {
    const char* who = Mark();
    const int want = TunableTable::Get(TUN_NET_TCPSIZE);
    int size;
    // Buffers are only ever raised: a system default at or above the tunable is left alone. If the
    // size cannot be read, nothing is set.
    if (GetIntOpt(fd, SOL_SOCKET, SO_SNDBUF, &size) && size < want)
        SetIntOpt(who, fd, SOL_SOCKET, SO_SNDBUF, want, "SO_SNDBUF");
    if (GetIntOpt(fd, SOL_SOCKET, SO_RCVBUF, &size) && size < want)
        SetIntOpt(who, fd, SOL_SOCKET, SO_RCVBUF, want, "SO_RCVBUF");
    if (mode == Bind) {
        // A restarted server must be able to bind its port while connections
        // of the previous run linger in TIME_WAIT.
        SetIntOpt(who, fd, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR");
        if (family == AF_INET6) {
            // With 0 the one IPv6 socket also takes IPv4 clients, so it is set to 1 only when the
            // port text demands IPv6. It is written either way, because the system's default can
            // be configured.
            const int only = parser.MustUseIPv6() ? 1 : 0;
            if (NetOn(1))
                DebugLog::Printf("%s NetTcpEndPoint setsockopt(IPV6_V6ONLY, %d)\n", who, only);
            SetIntOpt(who, fd, IPPROTO_IPV6, IPV6_V6ONLY, only, "IPV6_V6ONLY");
        }
    }
    SocketOptionsHook(fd, mode, e);
}

// Called once by each constructor. Refused options are only logged, and the result of
// SetKeepAliveTimes is not used, so a connection goes on with the system's times.
void NetTcpTransport::ConfigureKeepAlive(int fd) {
    if (TunableTable::Get(TUN_NET_KEEPALIVE_DISABLE)) {
        if (NetOn(1))
            DebugLog::Printf("%s NetTcpTransport: disabling TCP keepalives\n", Mark());
        SetIntOpt(Mark(), fd, SOL_SOCKET, SO_KEEPALIVE, 0, "SO_KEEPALIVE");
        return;
    }
    if (NetOn(1))
        DebugLog::Printf("%s NetTcpTransport: enabling TCP keepalives\n", Mark());
    SetIntOpt(Mark(), fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE");
    SetKeepAliveTimes(fd, TunableTable::Get(TUN_NET_KEEPALIVE_IDLE),
                      TunableTable::Get(TUN_NET_KEEPALIVE_INTERVAL));
}

void NetTcpTransport::SetNoDelay() {
    if (socket >= 0)
        SetIntOpt(Mark(), socket, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY");
}

void NetTcpTransport::SetUrgentInline() {
    if (socket >= 0)
        SetIntOpt(Mark(), socket, SOL_SOCKET, SO_OOBINLINE, 1, "SO_OOBINLINE");
}

bool NetTcpTransport::SetKeepAliveTimes(int fd, int idle, int interval) {
    // Both at 0 means that the system's own times are wanted, which counts as success. One
    // positive and one not, such as 60 and 0, sets neither and returns false.
    if (idle == 0 && interval == 0)
        return true;
    if (idle > 0 && interval > 0) {
        if (NetOn(1))
            DebugLog::Printf(
                "%s NetTcpTransport: setting TCP keepalive idle = %d secs, interval = %d secs\n",
                Mark(), idle, interval);
        if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) < 0 ||
            setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) < 0) {
            StrBuf text;
            OsError::GetText(errno, text);
            DebugLog::Printf("NetTcpTransport WSAIoctl(idle=%d, interval=%d) failed, error = %s\n",
                             idle * 1000, interval * 1000, text.Text());
            return false;
        }
        return true;
    }
    if (NetOn(1))
        DebugLog::Printf("%s NetTcpTransport: not setting TCP keepalive idle = %d secs, interval = "
                         "%d secs because both must be positive\n",
                         Mark(), idle, interval);
    return false;
}

// Makes one step, which sends a piece of the file or receives, not both. On a send the caller's
// offset advances, while length is the caller's to reduce before the next call. 0 means no
// progress: the errors tell a failure, and without one the caller reads the file itself.
int NetTcpTransport::SendFromFile(int fd, int64_t* offset, int64_t length, NetIoPtrs& io,
                                  Error* sendError, Error* receiveError) {
    if (!CanSendFromFile())
        return 0;
    FileSource file{fd, offset, length};
    return Step(io, &file, sendError, receiveError);
}

int NetTcpTransport::GetSendBuffering() {
    int size;
    if (socket < 0 || !GetIntOpt(socket, SOL_SOCKET, SO_SNDBUF, &size))
        return 4096;
    int low;
    // Takes off the low-water mark, the free space needed before the socket counts as writable.
    // Linux fixes it at 1, so a buffer of 87040 is reported as 87039.
    if (GetIntOpt(socket, SOL_SOCKET, SO_SNDLOWAT, &low))
        size -= low;
    return size;
}

int NetTcpTransport::GetRecvBuffering() {
    int size;
    // A closed socket or a failed query gives 4096, so callers get a usable positive size rather
    // than an error.
    if (socket < 0 || !GetIntOpt(socket, SOL_SOCKET, SO_RCVBUF, &size))
        return 4096;
    return size;
}

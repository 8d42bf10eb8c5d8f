// TCP endpoint and transport logic: resolution with retries and family
// fallback, listening and accepting, and the readiness-driven send and
// receive steps. The system calls are in PosixSocket.cc.
#include "client/net/NetTcp.h"

#include "client/net/MsgNet.h"
#include "client/net/NetSocket.h"
#include "client/net/NetTcpInfo.h"
#include "support/text/DebugLog.h"
#include "support/text/TunableTable.h"
#include "support/error/Error.h"
#include "support/error/OsError.h"
#include "support/sys/Stopwatch.h"

#include <cctype>
#include <utility>

namespace {

bool NetOn(int level) {
    return DebugLog::Level(DT_NET) >= level;
}

// A port text that is a number above 65535 (optional blanks and sign first).
bool PortOutOfRange(const StrPtr& port) {
    if (!port.IsNumeric())
        return false;
    return StrPtr::ParseInt64(port) > 65535;
}

} // namespace

NetTcpEndPoint::NetTcpEndPoint(Error* e) {
    const int r = NetUtils::WinsockStartup();
    if (r != 0) {
        StrBuf code;
        code.AppendInt(r);
        e->SetNetError("Network initialization failure", code.Text());
        return;
    }
    started = true;
}

NetTcpEndPoint::~NetTcpEndPoint() {
    CloseListener();
    if (started)
        NetUtils::WinsockCleanup();
}

void NetTcpEndPoint::CloseListener() {
    std::lock_guard<std::mutex> g(lock);
    if (socket >= 0)
        NetSocket::Close(socket);
    socket = -1;
}

bool NetTcpEndPoint::GetAddrInfo(int mode, NetAddrInfo* info, Error* e) {
    if (PortOutOfRange(parser.Port())) {
        e->Set(MsgNet::PortOutOfRange).AddArg(parser.Port());
        return false;
    }
    int family = NetUtils::FamilyUnspec;
    if (parser.MustUseIPv4())
        family = NetUtils::FamilyIPv4;
    else if (parser.MustUseIPv6())
        family = NetUtils::FamilyIPv6;
    const bool v6Prefix = parser.IsIPv6Prefix();
    int flags = NetUtils::AiAll | (v6Prefix ? 0 : NetUtils::AiAddrConfig);
    if (mode == Bind) {
        flags |= NetUtils::AiPassive;
        if (parser.MayUseIPv4() && parser.MayUseIPv6())
            flags |= NetUtils::AiV4Mapped;
    }
    info->SetFamily(family);
    info->SetFlags(flags);
    if (NetOn(1))
        DebugLog::Printf("NetTcpEndPoint::GetAddrInfo(port=[%s]:%s, family=%d, flags=0x%x)\n",
                         parser.Host().Text(), parser.Port().Text(), family, flags);
    // Each try reports into an Error of our own; only the failure of the
    // last one reaches the caller's.
    Error attempt;
    if (info->Resolve(&attempt))
        return true;
    if (info->LastError() == 10022) {
        flags = (v6Prefix ? 0 : NetUtils::AiAddrConfig) | (mode == Bind ? NetUtils::AiPassive : 0);
        info->SetFlags(flags);
        if (NetOn(1))
            DebugLog::Printf(
                "%s NetTcpEndPoint::GetAddrInfo(port=[%s]:%s, family=%d, flags=0x%x) [retry]\n",
                Mark(), parser.Host().Text(), parser.Port().Text(), family, flags);
        attempt.Clear();
        if (info->Resolve(&attempt))
            return true;
    }
    if (info->LastError() == 11001 && (flags & NetUtils::AiAddrConfig)) {
        flags &= ~NetUtils::AiAddrConfig;
        info->SetFlags(flags);
        if (NetOn(1))
            DebugLog::Printf(
                "%s NetTcpEndPoint::GetAddrInfo(port=[%s]:%s, family=%d, flags=0x%x) [retry-2]\n",
                Mark(), parser.Host().Text(), parser.Port().Text(), family, flags);
        attempt.Clear();
        if (info->Resolve(&attempt))
            return true;
    }
    *e = std::move(attempt);
    return false;
}

int NetTcpEndPoint::BindOrConnect(int mode, Error* e) {
    if (!parser.RequirePort(e))
        return -1;
    NetAddrInfo info(parser.Host(), parser.Port());
    if (!GetAddrInfo(mode, &info, e))
        return -1;
    int first = NetUtils::FamilyIPv4;
    if (parser.IsRfc3484())
        first = NetUtils::FamilyUnspec;
    else if (parser.PreferIPv6())
        first = NetUtils::FamilyIPv6;
    // The tries of each family report into an Error of our own, which the
    // caller's takes only when every try failed.
    Error attempts;
    int fd = TrySocket(mode, &info, first, false, &attempts);
    if (fd < 0) {
        if (parser.IsRfc3484())
            fd = TrySocket(mode, &info, NetUtils::FamilyUnspec, true, &attempts);
        else if (first == NetUtils::FamilyIPv6 && parser.MayUseIPv4())
            fd = TrySocket(mode, &info, NetUtils::FamilyIPv4, false, &attempts);
        else if (first == NetUtils::FamilyIPv4 && parser.MayUseIPv6())
            fd = TrySocket(mode, &info, NetUtils::FamilyIPv6, false, &attempts);
    }
    if (fd < 0)
        *e = std::move(attempts);
    return fd;
}

void NetTcpEndPoint::SocketOptionsHook(int, int, Error*) {}

const StrPtr* NetTcpEndPoint::GetListenAddress(int flags) {
    std::lock_guard<std::mutex> g(lock);
    NetUtils::GetLocalAddress(socket, flags, listenAddress);
    return &listenAddress;
}

void NetTcpEndPoint::Listen(Error* e) {
    listening = true;
    const int fd = BindOrConnect(Bind, e);
    if (fd < 0) {
        e->Set(MsgNet::ListenFailed).AddArg(parser.Address());
        return;
    }
    if (NetSocket::ListenOn(fd, TunableTable::Get(TUN_NET_BACKLOG)) < 0) {
        e->SetNetError("listen", parser.Text().Text());
        StrBuf bound;
        NetUtils::GetLocalAddress(fd, NetAddrWithPort, bound);
        NetSocket::Close(fd);
        e->Set(MsgNet::ListenFailed).AddArg(bound);
        return;
    }
    {
        std::lock_guard<std::mutex> g(lock);
        if (socket >= 0)
            NetSocket::Close(socket);
        socket = fd;
        stopRequested = false;
    }
    if (NetOn(1)) {
        StrBuf bound;
        NetUtils::GetLocalAddress(fd, NetAddrWithPort, bound);
        DebugLog::Printf("%s NetTcpEndPoint %s listening\n", Mark(), bound.Text());
    }
}

void NetTcpEndPoint::StopListening() {
    std::lock_guard<std::mutex> g(lock);
    if (socket < 0)
        return;
    // Shutting the socket down wakes an Accept waiting in another thread;
    // that thread closes it on its way out, so the descriptor number cannot
    // be reused under it.
    NetSocket::Shutdown(socket);
    if (inAccept) {
        stopRequested = true;
        return;
    }
    NetSocket::Close(socket);
    socket = -1;
}

std::unique_ptr<NetTransport> NetTcpEndPoint::Accept(KeepAlive* keepAlive, Error* e) {
    int fd;
    {
        std::lock_guard<std::mutex> g(lock);
        fd = socket;
        if (fd >= 0)
            inAccept = true;
    }
    if (NetOn(1))
        DebugLog::Printf("%s NetTcpEndpoint accept on %d\n", Mark(), fd);
    int s = -1;
    if (fd < 0) {
        OsError::SetNotASocket(); // not listening
        e->SetNetError("accept", "socket");
        e->Set(MsgNet::AcceptFailed);
    }
    NetSelector selector(fd);
    NetSockAddr peer;
    // The listener is non-blocking: a connection already waiting (a client
    // connects before it sends the command that uses it) is taken at once,
    // before the keep-alive is asked: what it watches is watched again by
    // whatever the connection is taken for.
    for (bool first = true; fd >= 0; first = false) {
        if (first) {
            s = NetSocket::AcceptOn(fd, &peer);
            if (s >= 0)
                break;
            // Nothing waits yet; a failure (or a stop) is met again after
            // the wait, and told as ever.
        }
        if (keepAlive && !keepAlive->IsAlive()) {
            e->Set(MsgNet::Interrupted);
            break;
        }
        int r = 1, w = 0;
        const int ready = selector.Select(&r, &w, keepAlive ? 500000 : -1);
        if (ready < 0) {
            e->SetOsError("select", "accept");
            break;
        }
        bool stopped;
        {
            std::lock_guard<std::mutex> g(lock);
            stopped = stopRequested;
        }
        if (stopped) {
            OsError::SetInterrupted(); // the listener was stopped
            e->SetNetError("accept", "socket");
            e->Set(MsgNet::AcceptFailed);
            break;
        }
        if (ready == 0)
            continue;
        s = NetSocket::AcceptOn(fd, &peer);
        if (s >= 0)
            break;
        if (NetSocket::IsRetryable(NetSocket::LastError()))
            continue;
        e->SetNetError("accept", "socket");
        e->Set(MsgNet::AcceptFailed);
        break;
    }
    if (fd >= 0) {
        std::lock_guard<std::mutex> g(lock);
        inAccept = false;
        if (stopRequested) {
            NetSocket::Close(socket);
            socket = -1;
            stopRequested = false;
        }
    }
    return s >= 0 ? MakeTransport(s, &peer, e) : nullptr;
}

std::unique_ptr<NetTransport> NetTcpEndPoint::Connect(Error* e) {
    return ConnectWatched(nullptr, e);
}

std::unique_ptr<NetTransport> NetTcpEndPoint::ConnectWatched(KeepAlive* keepAlive, Error* e) {
    connectWatch = keepAlive;
    const int fd = BindOrConnect(Connecting, e);
    connectWatch = nullptr;
    if (fd < 0) {
        e->Set(MsgNet::ConnectFailed).AddArg(parser.Address());
        return nullptr;
    }
    if (NetOn(1))
        DebugLog::Printf("%s NetTcpEndpoint connect on %d\n", Mark(), fd);
    return MakeTransport(fd, nullptr, e);
}

std::unique_ptr<NetTransport> NetTcpEndPoint::MakeTransport(int fd, const NetSockAddr* acceptedPeer,
                                                            Error*) {
    if (acceptedPeer)
        return std::make_unique<NetTcpTransport>(fd, *acceptedPeer, parser);
    return std::make_unique<NetTcpTransport>(fd, false, parser);
}

// Transport ---------------------------------------------------------------

NetTcpTransport::NetTcpTransport(int fd, bool acc, const NetPortParser& p)
    : socket(fd), selector(fd), accepted(acc), parser(p) {
    NetSocket::SetNonBlocking(fd);
    Configure();
}

NetTcpTransport::NetTcpTransport(int fd, const NetSockAddr& peer, const NetPortParser& p)
    : socket(fd), selector(fd), accepted(true), peerRaw(peer), parser(p) {
    Configure();
}

void NetTcpTransport::Configure() {
    const int fd = socket;
    ConfigureKeepAlive(fd);
    if (NetOn(1)) {
        NetUtils::GetLocalAddress(fd, NetAddrWithPort, localAddress);
        NetUtils::GetPeerAddress(fd, NetAddrWithPort, peerAddress);
        DebugLog::Printf("%s NetTcpTransport %s connected to %s\n", Mark(), localAddress.Text(),
                         peerAddress.Text());
    }
}

NetTcpTransport::~NetTcpTransport() {
    Close();
}

const StrPtr* NetTcpTransport::GetAddress(int flags) {
    if (!localRaw.known && socket >= 0)
        (void)NetSocket::LocalOf(socket, &localRaw);
    NetUtils::AddressToText(localRaw, flags, localAddress);
    return &localAddress;
}

const StrPtr* NetTcpTransport::GetPeerAddress(int flags) {
    if (!peerRaw.known && socket >= 0)
        (void)NetSocket::PeerOf(socket, &peerRaw);
    NetUtils::AddressToText(peerRaw, flags, peerAddress);
    return &peerAddress;
}

int NetTcpTransport::GetPort() {
    return socket < 0 ? -1 : NetUtils::GetLocalPort(socket);
}

bool NetTcpTransport::IsIPv6() {
    return socket >= 0 && NetUtils::IsLocalIPv6(socket);
}

int NetTcpTransport::IsAlive() {
    if (socket < 0)
        return 0;
    int r = 1, w = 0;
    const int ready = selector.Select(&r, &w, 0);
    if (ready < 0)
        return 0;
    if (ready > 0 && r && NetSocket::PeekOne(socket) <= 0)
        return 0;
    return 1;
}

bool NetTcpTransport::InputWaits(int waitMs) {
    if (socket < 0)
        return true;
    int r = 1, w = 0;
    const int ready = selector.Select(&r, &w, waitMs * 1000);
    // Input is there: the next receive takes it without a wait of its own,
    // even right after a send.
    if (ready > 0)
        justSent = false;
    return ready != 0;
}

int64_t NetTcpTransport::LeastRoundTripUs() {
    uint32_t us = 0;
    return NetTcpInfo::LeastRoundTripUs(socket, &us) ? us : 0;
}

NetPeerSide NetTcpTransport::PeerSide() {
    return NetTcpInfo::PeerSideOf(socket);
}

int64_t NetTcpTransport::UnacknowledgedBytes() {
    return socket < 0 ? 0 : NetSocket::UnacknowledgedBytes(socket);
}

int NetTcpTransport::SendOrReceive(NetIoPtrs& io, Error* sendError, Error* receiveError) {
    return Step(io, nullptr, sendError, receiveError);
}

int NetTcpTransport::Step(NetIoPtrs& io, FileSource* file, Error* sendError, Error* receiveError) {
    const bool receiveFailed = receiveError->Test();
    const bool wantRead = io.receiveInto < io.receiveEnd &&
                          (!receiveFailed || (socket >= 0 && NetSocket::PeekOne(socket) == 1));
    const bool wantWrite =
        (file ? file->length > 0 : io.sendFrom < io.sendEnd) && !sendError->Test();
    if (socket < 0 || (!wantRead && !wantWrite))
        return 0;

    const int maxWait = TunableTable::Get(TUN_NET_MAXWAIT);
    Stopwatch watch;
    if (maxWait)
        watch.StartAt(ticks());
    const int waitUs = (maxWait || (wantRead && keepAlive)) ? 500000 : -1;

    bool writing = wantWrite;
    // The calls do not block, so the first pass tries them at once and waits
    // only when they would block; a read right after our own send waits
    // first, since the answer to it cannot be there yet.
    const bool tryAtOnce = wantWrite || !justSent;
    justSent = false;
    for (bool first = tryAtOnce;; first = false) {
        int r = wantRead, w = writing;
        // A wait for input alone is the receive's own on the socket set to
        // block: one call instead of a poll and a receive. With no time
        // limit it waits as long as it takes; the keep-alive's slices of
        // waiting are the receive's limit, the keep-alive asked before each.
        const bool sliced = waitUs > 0 && !maxWait && keepAlive;
        const bool waitInReceive = !first && wantRead && !writing &&
                                   (waitUs < 0 || (sliced && ReceivesWaitAtMost(waitUs))) &&
                                   Blocks(true);
        if (waitInReceive && keepAlive && !keepAlive->IsAlive()) {
            lastRead = 0;
            receiveError->Set(MsgNet::Interrupted);
            return 0;
        }
        if (!first && !waitInReceive) {
            // Wait no longer than what is left of the maximum wait.
            int wait = waitUs;
            if (maxWait) {
                const int64_t leftMs =
                    static_cast<int64_t>(maxWait) * 1000 - watch.ElapsedMsAt(ticks());
                if (leftMs * 1000 < wait)
                    wait = leftMs > 0 ? static_cast<int>(leftMs * 1000) : 0;
            }
            const int ready = selector.Select(&r, &w, wait);
            if (ready < 0) {
                receiveError->SetOsError("select", "socket");
                return 0;
            }
            if (ready == 0 && maxWait &&
                watch.ElapsedMsAt(ticks()) >= static_cast<int64_t>(maxWait) * 1000) {
                lastRead = 0;
                receiveError->Set(MsgNet::MaxWait)
                    .AddArgCStr(wantRead ? "receive" : "send")
                    .AddArgInt(maxWait);
                return 0;
            }
            if (wantRead && keepAlive && !keepAlive->IsAlive()) {
                lastRead = 0;
                receiveError->Set(MsgNet::Interrupted);
                return 0;
            }
        }
        if (w) {
            long n;
            if (!file)
                n = NetSocket::SendSome(socket, io.sendFrom,
                                        static_cast<size_t>(io.sendEnd - io.sendFrom), io.sendMore);
            else if (Blocks(false)) // sendfile(2) has no flag that keeps it from blocking
                n = NetSocket::SendFileSome(socket, file->fd, file->offset,
                                            static_cast<size_t>(file->length));
            else
                n = -1; // the failure of the mode's change, as the send's
            if (n > 0) {
                if (NetOn(4))
                    DebugLog::Printf("%s NetTcpTransport send %ld bytes\n", Mark(), n);
                lastRead = 0;
                justSent = true;
                if (!file)
                    io.sendFrom += n;
                return 1;
            }
            // The file ended, or cannot be sent this way: the caller reads it.
            if (file && n != -1)
                return 0;
            if (NetSocket::IsRetryable(NetSocket::LastError()))
                continue;
            sendError->SetNetError("write", "socket");
            sendError->Set(MsgNet::SendFailed);
            writing = false;
            if (!r)
                return 0;
        }
        if (!r)
            continue;
        const size_t room = static_cast<size_t>(io.receiveEnd - io.receiveInto);
        const long n = waitInReceive ? NetSocket::RecvWaiting(socket, io.receiveInto, room)
                                     : NetSocket::RecvSome(socket, io.receiveInto, room);
        if (n == 0) {
            // The peer's close is read: Close has nothing left to drain.
            lastRead = 0;
            return 0;
        }
        if (n < 0) {
            if (NetSocket::IsRetryable(NetSocket::LastError()))
                continue;
            receiveError->SetNetError("read", "socket");
            receiveError->Set(MsgNet::RecvFailed);
            return 0;
        }
        if (NetOn(4))
            DebugLog::Printf("%s NetTcpTransport recv %ld bytes\n", Mark(), n);
        lastRead = receiveFailed ? (NetSocket::PeekOne(socket) == 1 ? 1 : 0) : 1;
        io.receiveInto += n;
        return 1;
    }
}

bool NetTcpTransport::ReceivesWaitAtMost(int us) {
    if (receiveLimitUs == us)
        return true;
    if (NetSocket::SetReceiveLimit(socket, us) < 0)
        return false;
    receiveLimitUs = us;
    return true;
}

bool NetTcpTransport::Blocks(bool blocking) {
    if (blocks == blocking)
        return true;
    if (NetSocket::SetBlocking(socket, blocking) < 0)
        return false;
    blocks = blocking;
    return true;
}

void NetTcpTransport::Send(const char* data, int length, Error* e) {
    NetIoPtrs io;
    io.sendFrom = data;
    io.sendEnd = data + (length > 0 ? length : 0);
    while (io.sendFrom < io.sendEnd)
        if (!SendOrReceive(io, e, e))
            return;
}

int NetTcpTransport::SendAtOnce(const char* data, int length) {
    if (socket < 0)
        return -1;
    int sent = 0;
    while (sent < length) {
        const long n = NetSocket::SendSome(socket, data + sent, static_cast<size_t>(length - sent));
        if (n > 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (n < 0 && !NetSocket::IsRetryable(NetSocket::LastError()))
            return sent ? sent : -1;
        break;
    }
    return sent;
}

int NetTcpTransport::Receive(char* buffer, int length, Error* e) {
    NetIoPtrs io;
    io.receiveInto = buffer;
    io.receiveEnd = buffer + (length > 0 ? length : 0);
    if (SendOrReceive(io, e, e))
        return static_cast<int>(io.receiveInto - buffer);
    return e->Test() ? -1 : 0;
}

void NetTcpTransport::EndSending() {
    if (socket >= 0)
        NetSocket::ShutdownSend(socket);
}

void NetTcpTransport::Abandon() {
    lastRead = 0;
    Close();
}

void NetTcpTransport::Close() {
    if (socket < 0)
        return;
    if (NetOn(1)) {
        NetUtils::GetLocalAddress(socket, NetAddrWithPort, localAddress);
        NetUtils::GetPeerAddress(socket, NetAddrWithPort, peerAddress);
        DebugLog::Printf("%s NetTcpTransport %s closing %s\n", Mark(), localAddress.Text(),
                         peerAddress.Text());
        DebugLog::Printf("%s NetTcpTransport lastRead=%d\n", Mark(), lastRead);
    }
    if (lastRead) {
        // Reading the peer's close (or next byte) first keeps our close from
        // resetting data the peer has still in flight; the wait is bounded
        // so a peer that neither sends nor closes cannot hold us.
        int r = 1, w = 0;
        if (selector.Select(&r, &w, closeDrainMs * 1000) > 0 && r) {
            char c;
            NetSocket::RecvSome(socket, &c, 1);
        }
    }
    NetSocket::Close(socket);
    socket = -1;
}

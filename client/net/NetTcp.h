// TCP endpoints and transports. NetTcpEndPoint resolves its port string,
// binds and listens or connects, and hands out NetTcpTransports: sockets
// whose calls never block, driven by one readiness wait per step (a wait for
// input alone with no limit is the receive's own), with an optional idle
// limit (net.maxwait), a KeepAlive poll while receiving, keep-alive probes,
// and a bounded drain of the peer's last byte before closing. The system
// calls behind them live in PosixSocket.cc.
#pragma once

#include "client/net/NetEndPoint.h"
#include "support/sys/Stopwatch.h"
#include "support/text/StrBuf.h"

#include <memory>
#include <mutex>

struct addrinfo;

// A readiness wait on one socket.
class NetSelector {
public:
    explicit NetSelector(int socket) : fd(socket) {}
    // 1 with the flags set to the socket's readiness, 0 on time-out (both
    // cleared), -1 on failure; a negative wait has no time limit.
    int Select(int* read, int* write, int microseconds);

private:
    int fd;
};

// One address-resolution request and its result list.
class NetAddrInfo {
public:
    NetAddrInfo(const StrPtr& host, const StrPtr& port);
    ~NetAddrInfo();
    NetAddrInfo(const NetAddrInfo&) = delete;
    NetAddrInfo& operator=(const NetAddrInfo&) = delete;

    void SetFamily(int f) { family = f; }
    void SetFlags(int f) { flags = f; }
    int GetFlags() const { return flags; }
    int GetFamily() const { return family; }
    // A numeric host (an IPv4 or IPv6 address without a zone) with a
    // numeric port is turned into its one result here, as the resolver would;
    // anything else asks the resolver.
    bool Resolve(Error* e);
    // The resolver's last error as a Windows Sockets number (0 when none).
    int LastError() const { return lastError; }
    const addrinfo* Result() const { return result; }

private:
    struct Numeric;
    bool ResolveNumeric();
    void Release();

    addrinfo* result = nullptr;
    std::unique_ptr<Numeric> numeric; // holds result when set
    int flags = 0;
    int family = 0;
    StrBuf host;
    StrBuf port;
    int lastError = 0;
};

// A socket address as the system gives it (a sockaddr_storage's room),
// kept: a connected socket's own and its peer's address do not change, so
// each is asked of the system once.
struct NetSockAddr {
    alignas(8) unsigned char bytes[128];
    bool known = false;
};

namespace NetUtils {
int WinsockStartup();
void WinsockCleanup();
// Resolver hint bits, as this platform numbers them.
extern const int AiPassive, AiAll, AiAddrConfig, AiV4Mapped;
extern const int FamilyUnspec, FamilyIPv4, FamilyIPv6;
void AddressToText(int family, const void* sockaddr, int flags, StrBuf& out);
// "unknown" for an address not known.
void AddressToText(const NetSockAddr& address, int flags, StrBuf& out);
void GetLocalAddress(int socket, int flags, StrBuf& out);
void GetPeerAddress(int socket, int flags, StrBuf& out);
int GetPort(const void* sockaddr);
int GetLocalPort(int socket);
bool IsLocalIPv6(int socket);
bool IsIPv6Address(const void* sockaddr);
} // namespace NetUtils

class NetTcpEndPoint : public NetEndPoint {
public:
    enum Mode { Bind = 0, Connecting = 2 };

    explicit NetTcpEndPoint(Error* e);
    ~NetTcpEndPoint() override;

    const StrPtr* GetListenAddress(int flags) override;
    void Listen(Error* e) override;
    void StopListening() override;
    std::unique_ptr<NetTransport> Connect(Error* e) override;
    std::unique_ptr<NetTransport> ConnectWatched(KeepAlive* keepAlive, Error* e) override;
    std::unique_ptr<NetTransport> Accept(KeepAlive* keepAlive, Error* e) override;

    int BindOrConnect(int mode, Error* e);
    bool GetAddrInfo(int mode, NetAddrInfo* info, Error* e);
    int TrySocket(int mode, NetAddrInfo* info, int family, bool otherFamily, Error* e);
    void SetSocketOptions(int socket, int family, int mode, Error* e);
    virtual void SocketOptionsHook(int socket, int mode, Error* e);

protected:
    const char* Mark() const { return listening ? "-> " : "<- "; }
    // A transport for a new connection, accepted (non-blocking already, its
    // peer known) or connected (acceptedPeer null); null with e set when it
    // cannot be made.
    virtual std::unique_ptr<NetTransport> MakeTransport(int socket, const NetSockAddr* acceptedPeer,
                                                        Error* e);

private:
    void CloseListener();

    std::mutex lock; // guards socket, inAccept and stopRequested
    int socket = -1;
    bool inAccept = false;
    bool stopRequested = false;
    StrBuf listenAddress;
    // While ConnectWatched runs: its keep-alive, which the connect's wait asks.
    KeepAlive* connectWatch = nullptr;
    bool listening = false;
    bool started = false;
};

class NetTcpTransport : public NetTransport {
public:
    NetTcpTransport(int socket, bool accepted, const NetPortParser& parser);
    // A connection that NetSocket::AcceptOn took: non-blocking, its peer
    // known.
    NetTcpTransport(int socket, const NetSockAddr& peer, const NetPortParser& parser);
    ~NetTcpTransport() override;

    int IsAlive() override;
    const StrPtr* GetAddress(int flags) override;
    const StrPtr* GetPeerAddress(int flags) override;
    int GetPort() override;
    bool IsIPv6() override;
    int IsAccepted() override { return accepted ? 1 : 0; }
    void Send(const char* data, int length, Error* e) override;
    int SendAtOnce(const char* data, int length) override;
    int Receive(char* buffer, int length, Error* e) override;
    void Close() override;
    void Abandon() override;
    void EndSending() override;
    void SetKeepAlive(KeepAlive* k) override { keepAlive = k; }
    void SetNoDelay() override;
    void SetUrgentInline() override;
    bool InputWaits(int waitMs) override;
    int64_t UnacknowledgedBytes() override;
    int64_t LeastRoundTripUs() override;
    NetPeerSide PeerSide() override;
    int GetSendBuffering() override;
    int GetRecvBuffering() override;
    int SendOrReceive(NetIoPtrs& io, Error* sendError, Error* receiveError) override;
    // sendfile(2) on the plain stream only: a subclass that changes the
    // bytes on the wire (TLS) says it cannot, and SendFromFile answers 0.
    bool CanSendFromFile() const override { return true; }
    int SendFromFile(int fd, int64_t* offset, int64_t length, NetIoPtrs& io, Error* sendError,
                     Error* receiveError) override;

    void ConfigureKeepAlive(int socket);
    bool SetKeepAliveTimes(int socket, int idle, int interval);
    const NetPortParser& GetPortParser() const { return parser; }
    int GetSocket() const { return socket; }
    // Where the maximum wait (net.maxwait) reads its milliseconds: the
    // system's tick counter unless a test supplies a clock of its own.
    void SetTickSource(uint32_t (*source)()) { ticks = source ? source : &Stopwatch::Ticks; }

    // How long Close waits for the peer's last byte after a read.
    static constexpr int closeDrainMs = 1000;

protected:
    const char* Mark() const { return accepted ? "-> " : "<- "; }

    int socket;
    KeepAlive* keepAlive = nullptr;
    int lastRead = 0;
    // The last step sent bytes.
    bool justSent = false;
    NetSelector selector;
    bool accepted;
    StrBuf localAddress;
    StrBuf peerAddress;
    NetSockAddr localRaw;
    NetSockAddr peerRaw;
    NetPortParser parser;
    uint32_t (*ticks)() = &Stopwatch::Ticks;

private:
    void Configure();

    // The send side of a step taken from a file rather than from io.
    struct FileSource {
        int fd;
        int64_t* offset;
        int64_t length;
    };
    int Step(NetIoPtrs& io, FileSource* file, Error* sendError, Error* receiveError);
    // Sets the socket to block or not, when it is not so yet; false when the
    // system refuses. Only sendfile(2) and the waiting receive follow the
    // mode, so it changes only between a file's send and a waiting receive.
    bool Blocks(bool blocking);
    // Sets each waiting receive to end after us; false when the system
    // refuses.
    bool ReceivesWaitAtMost(int us);

    bool blocks = false;    // O_NONBLOCK is off
    int receiveLimitUs = 0; // SO_RCVTIMEO, 0 when none is set
};

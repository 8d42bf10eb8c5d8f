// The two interfaces through which the system uses the network: NetEndPoint,
// an address that can listen, accept and connect, and NetTransport, one
// connected byte stream. KeepAlive is the callback a waiting transport polls.
// NetEndPoint::Create turns a port string into an endpoint of the right kind.
#pragma once

#include "client/net/NetPortParser.h"
#include "client/net/NetTcpInfo.h"

#include <cstdint>
#include <memory>

class Error;
class StrBuf;
class StrPtr;

class KeepAlive {
public:
    virtual ~KeepAlive() = default;
    // Non-zero: carry on waiting; 0: give up.
    virtual int IsAlive() = 0;
};

// One send-or-receive step: the callee advances sendFrom past what it sent
// and receiveInto past what it received.
struct NetIoPtrs {
    const char* sendFrom = nullptr;
    const char* sendEnd = nullptr;
    char* receiveInto = nullptr;
    char* receiveEnd = nullptr;
    // The bytes to sendEnd stop inside a message whose rest the caller's
    // next step sends at once: the transport may hold them back until then
    // (a cork), so that the message leaves in whole segments rather than a
    // short piece the peer can do nothing with.
    bool sendMore = false;
    // The bytes to sendEnd are whole messages: a transport that sends them
    // in pieces of its own (TLS records) holds the pieces back until the
    // last. Otherwise they are part of a stream, whose pieces go as made.
    bool sendWhole = false;
};

// Address-text flags.
enum NetAddressFlags {
    NetAddrHostName = 1, // the host name instead of the number
    NetAddrWithPort = 2, // ":" and the port appended
};

class NetTransport : public KeepAlive {
public:
    ~NetTransport() override = default;
    int IsAlive() override = 0;
    virtual void DoHandshake(Error* e) { (void)e; }
    virtual const StrPtr* GetAddress(int flags) = 0;
    virtual const StrPtr* GetPeerAddress(int flags) = 0;
    virtual int GetPort() = 0;
    virtual bool IsIPv6() = 0;
    virtual int IsAccepted() = 0;
    virtual void Send(const char* data, int length, Error* e) = 0;
    // Sends what the system takes of the bytes at once, never waiting, and
    // touches nothing that Send and Receive keep, so that another thread
    // may call it while the transport's own thread waits in one of them
    // (though not while it sends): the bytes taken (0 when none fit now),
    // or -1 when the send failed or the transport cannot send so (it
    // changes the bytes on the wire, or keeps them in a buffer of its own).
    virtual int SendAtOnce(const char* data, int length) {
        (void)data, (void)length;
        return -1;
    }
    // Bytes read (at least 1), 0 at end of stream, -1 or 0 with e set.
    virtual int Receive(char* buffer, int length, Error* e) = 0;
    virtual void Close() = 0;
    // Closes without first waiting for the peer's last bytes (a transfer
    // given up on): what the peer still sends is dropped.
    virtual void Abandon() { Close(); }
    virtual void SetKeepAlive(KeepAlive* k) = 0;
    // Ends the sending side: the peer reads the end of the stream after
    // what was sent, and can still send (TCP only; nothing elsewhere).
    virtual void EndSending() {}
    // Sends each small piece at once instead of holding it until the peer
    // acknowledges the last one (TCP only; nothing elsewhere). For
    // request-and-reply channels whose replies come in pairs, where the
    // second would otherwise wait for the peer's delayed acknowledgement.
    virtual void SetNoDelay() {}
    // Keeps bytes the peer sends as urgent in the ordinary stream, where a
    // reader of lines sees them (TCP only; nothing elsewhere).
    virtual void SetUrgentInline() {}
    // Whether a byte, the end of the stream or a failure waits to be read
    // within waitMs milliseconds (0: without waiting). A transport that
    // cannot tell answers false.
    virtual bool InputWaits(int waitMs) {
        (void)waitMs;
        return false;
    }
    // Bytes sent that the peer has not yet acknowledged receiving; 0 where
    // the transport cannot tell.
    virtual int64_t UnacknowledgedBytes() { return 0; }
    // The least round trip the system has measured on the connection, in
    // microseconds (free of the peer's delayed acknowledgements, which a
    // smoothed figure counts); 0 where it has measured none, -1 where the
    // transport is no connection the system measures.
    virtual int64_t LeastRoundTripUs() { return -1; }
    // How the peer's side of the connection stands as the system knows it,
    // without reading; Unknown where the transport cannot tell.
    virtual NetPeerSide PeerSide() { return NetPeerSide::Unknown; }
    virtual int GetSendBuffering() = 0;
    virtual int GetRecvBuffering() = 0;
    virtual void GetPeerFingerprint(StrBuf& out);
    // 1 when at least one byte moved in either direction, else 0.
    virtual int SendOrReceive(NetIoPtrs& io, Error* sendError, Error* receiveError);
    // Whether SendFromFile can hand a file's bytes to the system unchanged
    // (a plain stream); a transport that changes the bytes on the wire, or
    // wraps another, cannot.
    virtual bool CanSendFromFile() const { return false; }
    // One step like SendOrReceive whose send side is up to `length` bytes of
    // the open file fd from *offset (advanced past what was sent), handed to
    // the system without copying them through this process. 1 when bytes
    // moved either way; 0 when none did: with an error set on failure, else
    // the caller reads and sends the rest itself (this transport cannot send
    // from a file, the file ended at *offset, or the peer closed its side).
    virtual int SendFromFile(int fd, int64_t* offset, int64_t length, NetIoPtrs& io,
                             Error* sendError, Error* receiveError) {
        (void)fd, (void)offset, (void)length, (void)io, (void)sendError, (void)receiveError;
        return 0;
    }
};

class NetEndPoint {
public:
    // The kinds of endpoint a caller lets a port string make. Addresses that
    // come from outside the process are made TCP-only.
    enum Kinds {
        AllowTcp = 1,
        AllowSsl = 2,
        AllowPipe = 4,
        AllowNetwork = AllowTcp | AllowSsl,
        AllowAll = AllowTcp | AllowSsl | AllowPipe,
    };

    // Null, with e set, when the port string names a kind not in `allowed`;
    // otherwise an endpoint, with e set when the sockets layer failed to start.
    static std::unique_ptr<NetEndPoint> Create(const char* portString, int allowed, Error* e);

    virtual ~NetEndPoint() = default;
    virtual const StrPtr* GetListenAddress(int flags) = 0;
    virtual void Listen(Error* e) = 0;
    virtual void StopListening() = 0;
    virtual std::unique_ptr<NetTransport> Connect(Error* e) = 0;
    // Connect, its wait for the peer's answer given up (e set) once the
    // keep-alive says so, asked at least every half second; an endpoint
    // that cannot wait so connects as Connect does.
    virtual std::unique_ptr<NetTransport> ConnectWatched(KeepAlive* keepAlive, Error* e) {
        (void)keepAlive;
        return Connect(e);
    }
    virtual std::unique_ptr<NetTransport> Accept(KeepAlive* keepAlive, Error* e) = 0;

    const NetPortParser& GetPortParser() const { return parser; }
    void SetPortParser(const NetPortParser& p) { parser = p; }

protected:
    NetPortParser parser;
};

// One RPC connection (Rpc) and what it needs before it exists (RpcService):
// the endpoint, the tables of functions this side answers, and protocol
// variables sent first on every connection. Reading a variable through the
// StrDict interface reads the last received message; setting one writes the
// next outgoing message. The peer drives the connection: it asks for flow
// control ("flush1") and compression ("compress1"), and "release" ends a
// dispatch.
#pragma once

#include "client/rpc/RpcBuffer.h"
#include "support/error/Error.h"
#include "support/text/StrBuf.h"
#include "support/text/StrDict.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class NetEndPoint;
class Rpc;
class RpcTransport;

struct RpcFunction {
    const char* name;
    void (*handler)(Rpc* rpc, Error* e);
};

// The functions a connection answers, found by name in one hash lookup
// (every message names one, and record and flow-control messages alternate).
// The tables must outlive the dispatcher: it keeps their rows and names.
class RpcDispatcher {
public:
    // A name in a later table hides the same name in earlier ones; within a
    // table the first row of a name counts.
    void Add(const RpcFunction* table);
    // The row whose name is exactly these bytes (a name holding a zero byte
    // matches none), or null.
    const RpcFunction* Find(const StrPtr& name) const;

private:
    struct Slot {
        const RpcFunction* row; // null: an empty slot
        uint32_t length;
        uint32_t hash;
    };
    // Of the length and the first and last bytes: the names differ there.
    static uint32_t Hash(const char* name, uint32_t length);
    // Adds the row, or puts it in place of the row of the same name.
    void Put(const RpcFunction* row);

    // Open addressing with linear probing; the size is a power of two and
    // at most half the slots are used, so every probe meets an empty one.
    std::vector<Slot> slots;
    size_t used = 0;
};

class RpcService {
public:
    RpcService();
    ~RpcService();
    RpcService(const RpcService&) = delete;
    RpcService& operator=(const RpcService&) = delete;

    void AddFunctionTable(const RpcFunction* table) { dispatcher->Add(table); }
    // The endpoint kinds are NetEndPoint::Kinds; a port string from the
    // process's own configuration may name any kind.
    void SetEndPoint(const char* portString, int allowedKinds, Error* e);
    void SetEndPoint(const char* portString, Error* e);
    // An endpoint made by the caller (one that wraps the connections it
    // makes, to watch them).
    void SetEndPoint(std::unique_ptr<NetEndPoint> endpoint);
    void SetProtocolVar(const StrPtr& name, const StrPtr& value);

    RpcDispatcher* GetDispatcher() { return dispatcher.get(); }
    NetEndPoint* GetEndPoint() { return endpoint.get(); }
    const RpcSendBuffer& ProtocolVars() const { return *protocolVars; }

private:
    std::unique_ptr<RpcDispatcher> dispatcher;
    std::unique_ptr<NetEndPoint> endpoint;
    std::unique_ptr<RpcSendBuffer> protocolVars;
};

class Rpc : public StrDict {
public:
    explicit Rpc(RpcService* service);
    ~Rpc() override;
    Rpc(const Rpc&) = delete;
    Rpc& operator=(const Rpc&) = delete;

    // StrDict: lookups read the received message, additions the outgoing one.
    const StrPtr* FindVar(const StrPtr& name) override;
    void AddVar(const StrPtr& name, const StrPtr& value) override {
        sendBuffer->SetVar(name, value);
    }
    void EraseVar(const StrPtr& name) override;
    int GetVarAt(int index, StrRef& name, StrRef& value) override;
    void ClearVars() override;

    virtual const StrPtr* GetAddress(int flags);
    virtual const StrPtr* GetPeerAddress(int flags);
    // Sends the call with the variables set so far and, while the peer may
    // be sending too, dispatches what it sends. The bytes sent; 0 on a
    // failure of the connection (this one or an earlier, sticky one), which
    // goes into e. The name is read only before the dispatch begins.
    virtual int Invoke(const char* function, Error* e);
    virtual int GetArgc();
    // The i-th positional argument of the received message, null past the end.
    virtual const StrPtr* GetArgv(int i);
    virtual const char* TracePrefix() { return ""; }

    void Connect(Error* e);
    void DoHandshake(Error* e);
    void Disconnect();
    bool IsConnected() const { return transport != nullptr; }

    // Invoke without the dispatch.
    int SendCall(const char* function, Error* e);
    void Release(Error* e) { Invoke("release2", e); }
    void Dispatch(int mode, RpcDispatcher* dispatcher);
    void DispatchOne(RpcDispatcher* dispatcher, bool noErrorHandler);

    void SetProtocolVar(const char* name, const char* value);
    // The length of the message being built, a variable BeginVar opened
    // closed first. The variables added after it are OutgoingSince(mark),
    // encoded; AppendEncodedVars adds such bytes to a later message as they
    // are (a trace shows them only as they were first added).
    uint32_t MarkOutgoing();
    StrPtr OutgoingSince(uint32_t mark) const;
    void AppendEncodedVars(const StrPtr& encoded);
    void CopyVars();
    RpcSendBuffer* BeginVar(const StrPtr& name);
    // A variable whose value traces never show.
    void SetSecretVar(const StrPtr& name, const StrPtr& value);
    void Loopback(Error* e);
    void GetPeerFingerprint(StrBuf& out);
    void SendCompression(Error* e);
    void RecvCompression(Error* e);

    // Compares the TLS server's key fingerprint with the trust file: the
    // Error stays untouched when the server is trusted (or the connection
    // is not TLS), else it holds why not. A waiting replacement key that
    // matches is promoted.
    void CheckPeerTrust(Error* e, const StrPtr& trustFile);

    // The variables of the message being handled, as received.
    StrDict* ReceivedVars();
    bool IsDropped() const;
    Error* GetIoError();
    Error* GetHandlerError() { return &lastHandlerError; }
    int GetPeerProtocol() const { return peerProtocol; }
    void SetPeerProtocol(int level) { peerProtocol = level; }
    void EndDispatch() { endDispatch = 1; }
    RpcService* GetService() { return service; }
    RpcTransport* GetTransport() { return transport.get(); }

    // Flow-control counters, in bytes.
    int SentSinceFlush() const { return sentSinceFlush; }
    int Outstanding() const { return outstanding; }
    int ReceivedSinceFlush() const { return receivedSinceFlush; }
    int DuplexReceived() const { return duplexReceived; }

    static void HandleCompress1(Rpc* rpc, Error* e);
    static void HandleCompress2(Rpc* rpc, Error* e);
    static void HandleEcho(Rpc* rpc, Error* e);
    static void HandleFlush1(Rpc* rpc, Error* e);
    static void HandleFlush2(Rpc* rpc, Error* e);
    static void HandleProtocol(Rpc* rpc, Error* e);
    static void HandleRelease(Rpc* rpc, Error* e);

private:
    static void InterruptFlush(void* rpc);
    void ReportIoFailure(Error* e);
    void SendFlush1(int mode);

    int peerProtocol = 0;
    RpcService* service;
    std::unique_ptr<RpcTransport> transport;
    std::unique_ptr<RpcSendBuffer> sendBuffer;
    std::unique_ptr<RpcRecvBuffer> recvBuffer;
    // Receive buffers of finished dispatches, one per nesting depth reached.
    std::vector<std::unique_ptr<RpcRecvBuffer>> spareRecvBuffers;
    std::unique_ptr<StrBufDict> protocolVars;
    int sentSinceFlush = 0;
    int outstanding = 0;
    int receivedSinceFlush = 0;
    int duplexReceived = 0;
    int dispatchDepth = 0;
    int endDispatch = 0;
    int protocolSent = 0;
    Error sendError;
    Error receiveError;
    // The last handler's Error, as it returned (each message has its own).
    Error lastHandlerError;
    int lowMark;
    int highMark;
    int highMark2;
    bool cleanupRegistered = false;
};

// RPC connection: calls, dispatch with nesting, flow control, compression
// and the functions every connection answers by itself.
#include "client/rpc/Rpc.h"

#include "client/net/MsgNet.h"
#include "client/net/MsgNetSsl.h"
#include "client/net/NetEndPoint.h"
#include "client/rpc/MsgRpc.h"
#include "client/rpc/RpcTransport.h"
#include "support/auth/TicketFile.h"
#include "support/text/DebugLog.h"
#include "support/text/TunableTable.h"
#include "support/sys/InterruptCleanup.h"
#include "support/service/Logger.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace {

bool RpcOn(int level) {
    return DebugLog::Level(DT_RPC) >= level;
}

// The flush message itself counts as this many bytes.
constexpr int flushMessageBytes = 60;

// A dispatch's receive buffer is kept for the next one, with its storage,
// while its body's storage is at most this size (which also bounds the
// variables its messages held); a larger one is freed, so that an idle
// connection does not hold the room of its largest messages.
constexpr uint32_t keptBodyBytes = 16 * 1024;

const RpcFunction builtinFunctions[] = {
    {"compress1", Rpc::HandleCompress1},
    {"compress2", Rpc::HandleCompress2},
    {"echo", Rpc::HandleEcho},
    {"flush1", Rpc::HandleFlush1},
    {"flush2", Rpc::HandleFlush2},
    {"protocol", Rpc::HandleProtocol},
    {"release", Rpc::HandleRelease},
    {"release2", Rpc::HandleRelease},
    {nullptr, nullptr},
};

StrBuf Decimal(int64_t v) {
    StrBuf b;
    b.AppendInt(v);
    return b;
}

int64_t VarValue(Rpc* rpc, const char* name, bool* present) {
    const StrPtr* v = rpc->GetVar(name);
    *present = v != nullptr;
    return v ? StrPtr::ParseInt64(*v) : 0;
}

} // namespace

uint32_t RpcDispatcher::Hash(const char* name, uint32_t length) {
    uint64_t head = 0, tail = 0;
    if (length >= 8) {
        std::memcpy(&head, name, 8);
        std::memcpy(&tail, name + length - 8, 8);
    } else {
        for (uint32_t i = 0; i < length; ++i)
            head = head << 8 | static_cast<unsigned char>(name[i]);
    }
    const uint64_t mixed = (head ^ (tail * 0x9E3779B97F4A7C15u) ^ length) * 0xFF51AFD7ED558CCDu;
    return static_cast<uint32_t>(mixed >> 32);
}

void RpcDispatcher::Add(const RpcFunction* table) {
    // Put in from the last row up: of the rows of one name, the first is
    // left in place.
    size_t rows = 0;
    while (table[rows].name)
        ++rows;
    while (rows > 0)
        Put(&table[--rows]);
}

void RpcDispatcher::Put(const RpcFunction* row) {
    if (2 * (used + 1) > slots.size()) {
        std::vector<Slot> old = std::move(slots);
        slots.assign(old.empty() ? 64 : 2 * old.size(), Slot{nullptr, 0, 0});
        used = 0;
        for (const Slot& s : old)
            if (s.row)
                Put(s.row);
    }
    const auto length = static_cast<uint32_t>(std::strlen(row->name));
    const uint32_t hash = Hash(row->name, length);
    const size_t mask = slots.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        Slot& s = slots[i];
        if (!s.row) {
            s = {row, length, hash};
            ++used;
            return;
        }
        if (s.hash == hash && s.length == length &&
            std::memcmp(s.row->name, row->name, length) == 0) {
            s.row = row;
            return;
        }
    }
}

const RpcFunction* RpcDispatcher::Find(const StrPtr& name) const {
    if (slots.empty())
        return nullptr;
    // A received name longer than a row's (a known name, a zero byte, more)
    // differs in length: no match.
    const uint32_t length = name.Length();
    const uint32_t hash = Hash(name.Text(), length);
    const size_t mask = slots.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& s = slots[i];
        if (!s.row)
            return nullptr;
        if (s.hash == hash && s.length == length &&
            std::memcmp(s.row->name, name.Text(), length) == 0)
            return s.row;
    }
}

RpcService::RpcService()
    : dispatcher(std::make_unique<RpcDispatcher>()),
      protocolVars(std::make_unique<RpcSendBuffer>()) {
    dispatcher->Add(builtinFunctions);
}

RpcService::~RpcService() = default;

void RpcService::SetEndPoint(const char* portString, int allowedKinds, Error* e) {
    endpoint = NetEndPoint::Create(portString, allowedKinds, e);
}

void RpcService::SetEndPoint(const char* portString, Error* e) {
    SetEndPoint(portString, NetEndPoint::AllowAll, e);
}

void RpcService::SetEndPoint(std::unique_ptr<NetEndPoint> made) {
    endpoint = std::move(made);
}

void RpcService::SetProtocolVar(const StrPtr& name, const StrPtr& value) {
    protocolVars->SetVar(name, value);
}

Rpc::Rpc(RpcService* s)
    : service(s), sendBuffer(std::make_unique<RpcSendBuffer>()),
      recvBuffer(std::make_unique<RpcRecvBuffer>()), protocolVars(std::make_unique<StrBufDict>()),
      lowMark(TunableTable::Get(TUN_RPC_LOWMARK)), highMark(TunableTable::Get(TUN_RPC_HIMARK)),
      highMark2(TunableTable::Get(TUN_RPC_HIMARK)) {}

Rpc::~Rpc() {
    Disconnect();
}

const StrPtr* Rpc::FindVar(const StrPtr& name) {
    return recvBuffer->Vars().FindVar(name);
}

void Rpc::EraseVar(const StrPtr& name) {
    recvBuffer->Vars().EraseVar(name);
}

int Rpc::GetVarAt(int index, StrRef& name, StrRef& value) {
    return recvBuffer->Vars().GetVarAt(index, name, value);
}

void Rpc::ClearVars() {
    sendBuffer->Clear();
}

const StrPtr* Rpc::GetAddress(int flags) {
    return transport ? transport->GetAddress(flags) : nullptr;
}

const StrPtr* Rpc::GetPeerAddress(int flags) {
    return transport ? transport->GetPeerAddress(flags) : nullptr;
}

int Rpc::GetArgc() {
    return static_cast<int>(recvBuffer->Args().Count());
}

const StrPtr* Rpc::GetArgv(int i) {
    return i >= 0 && i < recvBuffer->Args().Count() ? &recvBuffer->Args().Get(i) : nullptr;
}

void Rpc::Connect(Error* e) {
    if (transport) {
        e->Set(MsgRpc::AlreadyConnected);
        return;
    }
    sendBuffer->Clear();
    sentSinceFlush = outstanding = receivedSinceFlush = duplexReceived = 0;
    dispatchDepth = endDispatch = protocolSent = 0;
    sendError.Clear();
    receiveError.Clear();

    NetEndPoint* endpoint = service->GetEndPoint();
    std::unique_ptr<NetTransport> t;
    if (!endpoint)
        e->Set(MsgNet::ConnectFailed).AddArgCStr("");
    else
        t = endpoint->Connect(e);
    if (e->Test()) {
        sendError.CopyFrom(*e);
        receiveError.CopyFrom(*e);
        return;
    }
    // The peer answers calls, and each call's bytes must leave at once: held
    // back for the acknowledgement of what went before (which the peer
    // delays while it waits for the rest of a message), the last piece of a
    // call would wait out the peer's delayed acknowledgement.
    t->SetNoDelay();
    transport = std::make_unique<RpcTransport>(std::move(t));
    transport->SetBufferSizes(highMark, highMark2);
    InterruptCleanup::Add(InterruptFlush, this);
    cleanupRegistered = true;
}

void Rpc::DoHandshake(Error* e) {
    if (transport)
        transport->DoHandshake(e);
}

void Rpc::Disconnect() {
    if (cleanupRegistered) {
        InterruptCleanup::Remove(this);
        cleanupRegistered = false;
    }
    if (!transport)
        return;
    transport->Flush(&sendError, &sendError);
    transport->Close();
    transport.reset();
}

void Rpc::InterruptFlush(void* p) {
    Rpc* rpc = static_cast<Rpc*>(p);
    if (rpc->transport)
        rpc->transport->Flush(&rpc->sendError, &rpc->sendError);
}

// The connection's failure, for a call that could not be sent.
void Rpc::ReportIoFailure(Error* e) {
    Error* io = GetIoError();
    if (!io->Test())
        e->Set(MsgNet::SendFailed); // never connected
    else if (io != e)
        e->CopyFrom(*io);
}

int Rpc::SendCall(const char* function, Error* e) {
    if (sendError.Test() || receiveError.Test() || !transport) {
        sendBuffer->Clear();
        ReportIoFailure(e);
        return 0;
    }
    if (!protocolSent && std::strcmp(function, "protocol") != 0) {
        RpcSendBuffer p;
        p.AppendEncoded(service->ProtocolVars().Body());
        StrRef n, v;
        for (int i = 0; protocolVars->GetVarAt(i, n, v); ++i)
            p.SetVar(n, v);
        p.SetVar("sndbuf", Decimal(transport->GetSendBuffering()));
        p.SetVar("rcvbuf", Decimal(transport->GetRecvBuffering()));
        p.SetVar("func", StrPtr("protocol"));
        if (RpcOn(2))
            DebugLog::Printf("%sRpc invoking protocol\n", TracePrefix());
        transport->SendMessage(&p, &receiveError, &sendError);
    }
    protocolSent = 1;

    sendBuffer->SetVar("func", StrPtr(function));
    if (RpcOn(2))
        DebugLog::Printf("%sRpc invoking %s\n", TracePrefix(), function);
    transport->SendMessage(sendBuffer.get(), &receiveError, &sendError);

    if (sendError.MatchesId(MsgRpc::TooBigToSend)) {
        // The peer waits for an answer: tell it what went wrong instead.
        ProcessLogger().Report(&sendError);
        sendBuffer->Clear();
        StrBufDict dict;
        sendError.MarshallToDict(dict, false);
        sendError.Clear();
        StrRef n, v;
        for (int i = 0; dict.GetVarAt(i, n, v); ++i)
            sendBuffer->SetVar(n, v);
        sendBuffer->SetVar("func", StrPtr("client-Message"));
        transport->SendMessage(sendBuffer.get(), &receiveError, &sendError);
    }
    if (sendError.Test()) {
        ReportIoFailure(e);
        return 0;
    }
    const int sent = static_cast<int>(sendBuffer->Body().Length()) + 5;
    sendBuffer->Clear();
    return sent;
}

int Rpc::Invoke(const char* function, Error* e) {
    const int sent = SendCall(function, e);
    if (duplexReceived) {
        sentSinceFlush += sent;
        outstanding += sent;
        Dispatch(1, service->GetDispatcher());
        if (!e->Test() && (sendError.Test() || receiveError.Test()))
            ReportIoFailure(e);
    }
    return sent;
}

void Rpc::SendFlush1(int mode) {
    if (RpcOn(5))
        DebugLog::Printf("%sRpc flush %d bytes\n", TracePrefix(), sentSinceFlush);
    sendBuffer->SetVar("himark", Decimal(mode == 1 && lowMark ? highMark2 : 0));
    sendBuffer->SetVar("fseq", Decimal(static_cast<int64_t>(sentSinceFlush) + flushMessageBytes));
    if (receivedSinceFlush)
        sendBuffer->SetVar("rseq", Decimal(receivedSinceFlush));
    outstanding += flushMessageBytes;
    sentSinceFlush = 0;
    receivedSinceFlush = 0;
    // A failure stays with the connection, where the dispatch loop sees it.
    Error sent;
    SendCall("flush1", &sent);
}

void Rpc::Dispatch(int mode, RpcDispatcher* dispatcher) {
    if (dispatchDepth > 1)
        return;
    ++dispatchDepth;
    if (RpcOn(5))
        DebugLog::Printf("%s>>> Dispatch(%d%s) %d/%d %d/%d %d\n", TracePrefix(), dispatchDepth, "",
                         sentSinceFlush, outstanding, receivedSinceFlush, duplexReceived, mode);
    // This level receives into a buffer of its own, so the variables an
    // outer handler is still reading survive. It is one a finished dispatch
    // left, emptied, so that its storage serves again.
    std::unique_ptr<RpcRecvBuffer> outer = std::move(recvBuffer);
    if (spareRecvBuffers.empty()) {
        recvBuffer = std::make_unique<RpcRecvBuffer>();
    } else {
        recvBuffer = std::move(spareRecvBuffers.back());
        spareRecvBuffers.pop_back();
        recvBuffer->Clear();
    }
    while (!endDispatch) {
        if (receiveError.Test() && !(transport && transport->BufferedInput() > 0))
            break;
        const int threshold = mode == 1 ? lowMark : 0;
        if (sentSinceFlush > threshold && !sendError.Test()) {
            SendFlush1(mode);
            continue;
        }
        if (mode == 0 || outstanding > highMark2 || sendError.Test())
            DispatchOne(dispatcher, false);
        else
            break;
    }
    if (recvBuffer->Body().Capacity() <= keptBodyBytes)
        spareRecvBuffers.push_back(std::move(recvBuffer));
    recvBuffer = std::move(outer);
    if (RpcOn(5))
        DebugLog::Printf("%s<<< Dispatch(%d%s) %d/%d %d/%d %d\n", TracePrefix(), dispatchDepth, "",
                         sentSinceFlush, outstanding, receivedSinceFlush, duplexReceived, mode);
    if (--dispatchDepth == 0)
        endDispatch = 0;
}

void Rpc::DispatchOne(RpcDispatcher* dispatcher, bool noErrorHandler) {
    recvBuffer->Clear();
    const int got =
        transport ? transport->ReceiveMessage(recvBuffer->Body(), &receiveError, &sendError) : 0;
    if (got <= 0) {
        if (!receiveError.Test())
            receiveError.Set(MsgRpc::PartnerExited);
        return;
    }
    Error parseError;
    recvBuffer->Parse(&parseError);
    if (parseError.Test()) {
        receiveError.CopyFrom(parseError);
        // A body that cannot be taken apart is a framing error too: the
        // connection's input ends here.
        transport->DropInput();
        return;
    }
    const StrPtr* func = recvBuffer->Function();
    if (!func) {
        Error missing;
        recvBuffer->Vars().GetRequiredVar("func", &missing);
        receiveError.CopyFrom(missing);
        return;
    }
    // Read only before a handler runs (a handler may receive the next
    // message into the buffer): no copy is needed.
    const StrPtr& name = *func;
    if (RpcOn(2)) {
        StrBuf head(TracePrefix());
        head.Append("Rpc dispatch ");
        DebugLog::PrintLine(head, name);
    }

    // This message's own: a handler that dispatches again (a call made while
    // the peer still sends) keeps its failure, and a nested message's
    // failure stays with that message.
    Error handlerError;
    const RpcFunction* row = dispatcher->Find(name);
    if (!row)
        row = dispatcher->Find(StrPtr("funcHandler"));
    if (row) {
        row->handler(this, &handlerError);
        lastHandlerError.CopyFrom(handlerError);
        if (!handlerError.Test())
            return;
        if (handlerError.IsFatal())
            handlerError.Set(MsgRpc::OperationFailed).AddArgCStr(row->name);
    } else {
        handlerError.Set(MsgRpc::Unregistered).AddArg(name);
    }
    if (noErrorHandler)
        return;
    if (const RpcFunction* handler = dispatcher->Find(StrPtr("errorHandler")))
        handler->handler(this, &handlerError);
    else
        ProcessLogger().Report(&handlerError);
}

void Rpc::SetProtocolVar(const char* name, const char* value) {
    protocolVars->ReplaceVar(name, value);
}

uint32_t Rpc::MarkOutgoing() {
    sendBuffer->EndVar();
    return sendBuffer->Body().Length();
}

StrPtr Rpc::OutgoingSince(uint32_t mark) const {
    const StrBuf& body = sendBuffer->Body();
    return mark <= body.Length() ? StrPtr(body.Text() + mark, body.Length() - mark) : StrPtr();
}

void Rpc::AppendEncodedVars(const StrPtr& encoded) {
    sendBuffer->AppendEncoded(encoded);
}

void Rpc::CopyVars() {
    sendBuffer->CopyVars(&recvBuffer->Vars());
}

RpcSendBuffer* Rpc::BeginVar(const StrPtr& name) {
    sendBuffer->BeginVar(name);
    return sendBuffer.get();
}

void Rpc::SetSecretVar(const StrPtr& name, const StrPtr& value) {
    sendBuffer->SetSecretVar(name, value);
}

void Rpc::Loopback(Error* e) {
    sendBuffer->EndVar();
    recvBuffer->Clear();
    recvBuffer->Body().Assign(sendBuffer->Body());
    recvBuffer->Parse(e);
    sendBuffer->Clear();
}

void Rpc::GetPeerFingerprint(StrBuf& out) {
    if (transport)
        transport->GetPeerFingerprint(out);
    else
        out.Clear();
}

void Rpc::SendCompression(Error* e) {
    if (transport)
        transport->SendCompression(e);
}

void Rpc::RecvCompression(Error* e) {
    if (transport)
        transport->RecvCompression(e);
}

void Rpc::CheckPeerTrust(Error* e, const StrPtr& trustFile) {
    if (!transport)
        return;
    // A TLS connection has no fingerprint until its handshake has run: run it
    // now (nothing happens on other connections or when it has run), so an
    // unfinished handshake is never taken for a plain connection.
    transport->DoHandshake(e);
    if (e->Test())
        return;
    StrBuf key;
    GetPeerFingerprint(key);
    if (key.Length() == 0)
        return;
    const StrBuf host(*GetPeerAddress(NetAddrWithPort));
    if (DebugLog::Level(DT_RPC) >= 1)
        DebugLog::Printf("%sChecking host %s pubkey %s\n", TracePrefix(), host.Text(), key.Text());
    const StrPtr trusted(TicketFile::Trusted), replacement(TicketFile::Replacement);
    bool changed = false;
    {
        TicketFile file(&trustFile);
        if (const StrPtr* v = file.Find(host, trusted)) {
            if (*v == key)
                return;
            changed = true;
        }
    }
    {
        TicketFile file(&trustFile);
        const StrPtr* v = file.Find(host, replacement);
        if (v && *v == key) {
            TicketFile promote(&trustFile);
            promote.Update(host, trusted, key, false, e);
            if (!e->Test()) {
                TicketFile drop(&trustFile);
                drop.Update(host, replacement, StrPtr(), true, e);
            }
            return;
        }
    }
    e->Set(changed ? MsgNetSsl::HostChanged : MsgNetSsl::HostUnknown).AddArg(host).AddArg(key);
}

StrDict* Rpc::ReceivedVars() {
    return &recvBuffer->Vars();
}

bool Rpc::IsDropped() const {
    return receiveError.Test() || (sendError.Test() && outstanding == 0);
}

Error* Rpc::GetIoError() {
    return sendError.Test() ? &sendError : &receiveError;
}

void Rpc::HandleCompress1(Rpc* rpc, Error* e) {
    // Each side switches only once the step before it went through.
    rpc->RecvCompression(e);
    if (e->Test())
        return;
    rpc->SendCall("compress2", e);
    if (e->Test())
        return;
    rpc->SendCompression(e);
}

void Rpc::HandleCompress2(Rpc* rpc, Error* e) {
    rpc->RecvCompression(e);
}

void Rpc::HandleEcho(Rpc* rpc, Error*) {
    const StrPtr* arg = rpc->GetVar("arg");
    if (arg)
        std::fwrite(arg->Text(), 1, arg->Length(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void Rpc::HandleFlush1(Rpc* rpc, Error* e) {
    rpc->CopyVars();
    rpc->Invoke("flush2", e);
}

void Rpc::HandleFlush2(Rpc* rpc, Error*) {
    bool present;
    const int64_t fseq = VarValue(rpc, "fseq", &present);
    // An answer to no flush of ours must not drive the counters below zero.
    if (present && fseq > 0)
        rpc->outstanding = fseq >= rpc->outstanding ? 0 : rpc->outstanding - static_cast<int>(fseq);
    const int64_t rseq = VarValue(rpc, "rseq", &present);
    if (present && rseq > 0)
        rpc->duplexReceived =
            rseq >= rpc->duplexReceived ? 0 : rpc->duplexReceived - static_cast<int>(rseq);
}

void Rpc::HandleProtocol(Rpc* rpc, Error*) {
    bool present;
    int64_t level = VarValue(rpc, "server2", &present);
    if (!present)
        level = VarValue(rpc, "server", &present);
    if (present)
        rpc->peerProtocol = static_cast<int>(level);
}

void Rpc::HandleRelease(Rpc* rpc, Error*) {
    rpc->endDispatch = 1;
}

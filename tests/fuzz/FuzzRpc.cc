// RPC receive and dispatch with the built-in functions, as a hostile depot
// server drives them: the input is what the server sends on a loopback
// connection before it closes. The dispatch must end (no spin on undecodable
// input), and a failed connection must stay failed.
#include "client/net/MsgNet.h"
#include "client/net/NetEndPoint.h"
#include "client/rpc/MsgRpc.h"
#include "client/rpc/Rpc.h"
#include "client/rpc/RpcTransport.h"
#include "support/error/Error.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// After input that cannot be decoded, nothing more is dispatched.
void CheckNothingAfterUndecodable(Rpc* rpc) {
    const Error* io = rpc->GetIoError();
    if (io->MatchesId(MsgRpc::NotAPartner) || io->MatchesId(MsgNet::InflateFailed))
        std::abort();
}

void Note(Rpc* rpc, Error*) {
    CheckNothingAfterUndecodable(rpc);
}

// Failures of handlers and unknown functions are expected here: they go
// nowhere instead of to the log.
void Quiet(Rpc* rpc, Error*) {
    CheckNothingAfterUndecodable(rpc);
}

const RpcFunction fuzzFunctions[] = {{"note", Note}, {"errorHandler", Quiet}, {nullptr, nullptr}};

struct Loopback {
    std::unique_ptr<NetEndPoint> listener;
    RpcService service;

    Loopback() {
        Error e;
        listener = NetEndPoint::Create("127.0.0.1:0", NetEndPoint::AllowTcp, &e);
        if (!e.Test())
            listener->Listen(&e);
        if (!e.Test())
            service.SetEndPoint(listener->GetListenAddress(NetAddrWithPort)->Text(), &e);
        if (e.Test()) {
            StrBuf text;
            e.Format(text);
            std::fprintf(stderr, "loopback: %s\n", text.Text());
            std::abort();
        }
        service.AddFunctionTable(fuzzFunctions);
    }
};

Loopback& Peer() {
    static Loopback loopback;
    return loopback;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // "echo" writes to standard output.
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    Peer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The server writes everything before the client reads: more than the
    // socket buffers hold would wait forever.
    if (size > 65536)
        return 0;
    Loopback& peer = Peer();
    Rpc rpc(&peer.service);
    Error e;
    rpc.Connect(&e);
    if (e.Test())
        std::abort();
    std::unique_ptr<NetTransport> server = peer.listener->Accept(nullptr, &e);
    if (e.Test() || !server)
        std::abort();
    server->Send(reinterpret_cast<const char*>(data), static_cast<int>(size), &e);
    server->Close();
    // Only a release ends a dispatch on a live connection, and each takes
    // bytes: some round meets the end of the stream.
    for (size_t round = 0; round <= size / 5 + 1 && !rpc.IsDropped(); ++round)
        rpc.Dispatch(0, peer.service.GetDispatcher());
    if (!rpc.IsDropped())
        std::abort();
    // Dropped stays dropped: nothing more is sent or read.
    Error invokeError;
    if (rpc.Invoke("user-x", &invokeError) != 0)
        std::abort();
    rpc.Disconnect();
    return 0;
}

// The endpoint factory and the default send-or-receive step shared by the
// transports that have no readiness wait of their own.
#include "client/net/NetEndPoint.h"

#include "client/net/MsgNet.h"
#include "client/net/NetSsl.h"
#include "client/net/NetStdio.h"
#include "client/net/NetTcp.h"
#include "support/error/Error.h"
#include "support/text/StrBuf.h"

// Picks the endpoint class from the parsed prefix: jsh and rsh give a stdio endpoint, the ssl
// family a TLS one, and the rest, a string without a prefix included, TCP. A refused kind returns
// before an endpoint is built.
std::unique_ptr<NetEndPoint> NetEndPoint::Create(const char* portString, int allowed, Error* e) {
    NetPortParser p(portString);
    std::unique_ptr<NetEndPoint> ep;
    if (p.IsPipe()) {
        if (!(allowed & AllowPipe)) {
            e->Set(MsgNet::KindNotAllowed).AddArg(p.Text());
            return nullptr;
        }
        ep = std::make_unique<NetStdioEndPoint>(p.IsJsh(), e);
    } else if (p.IsSsl()) {
        if (!(allowed & AllowSsl)) {
            e->Set(MsgNet::KindNotAllowed).AddArg(p.Text());
            return nullptr;
        }
        ep = std::make_unique<NetSslEndPoint>(e);
    } else {
        if (!(allowed & AllowTcp)) {
            e->Set(MsgNet::KindNotAllowed).AddArg(p.Text());
            return nullptr;
        }
        ep = std::make_unique<NetTcpEndPoint>(e);
    }
    // A non-null endpoint may come back with e set by its constructor, so the caller tests e as
    // well as the pointer.
    ep->SetPortParser(p);
    return ep;
}

void NetTransport::GetPeerFingerprint(StrBuf& out) {
    out.Clear();
}

int NetTransport::SendOrReceive(NetIoPtrs& io, Error* sendError, Error* receiveError) {
    // At most one direction moves per call and output goes first, so a caller with both pending
    // steps again for its input.
    if (io.sendFrom < io.sendEnd && !sendError->Test()) {
        Send(io.sendFrom, static_cast<int>(io.sendEnd - io.sendFrom), sendError);
        if (sendError->Test())
            return 0;
        // Send reports no count, so without an error the whole range counts as sent.
        io.sendFrom = io.sendEnd;
        return 1;
    }
    if (io.receiveInto < io.receiveEnd && !receiveError->Test()) {
        const int n =
            Receive(io.receiveInto, static_cast<int>(io.receiveEnd - io.receiveInto), receiveError);
        // End of stream and failure both return 0; receiveError tells them apart.
        if (n > 0) {
            io.receiveInto += n;
            return 1;
        }
    }
    return 0;
}

// The super-server's connection as an endpoint.
#include "ftpd/server/FtpInetd.h"

#include "client/net/MsgNet.h"
#include "client/net/NetStdio.h"
#include "client/net/NetTcp.h"
#include "support/error/Error.h"
#include "support/error/OsError.h"
#include "support/sys/InterruptCleanup.h"

// Presents a connection that is already open as if it were a listener: the first Accept wraps its
// descriptors in a transport, later ones fail, and Connect always fails.
FtpInetdEndPoint::FtpInetdEndPoint(int i, int o, bool s) : in(i), out(o), socket(s) {
    address.AssignCStr("rsh");
}

FtpInetdEndPoint::~FtpInetdEndPoint() = default;

const StrPtr* FtpInetdEndPoint::GetListenAddress(int) {
    return &address;
}

void FtpInetdEndPoint::Listen(Error*) {
    InterruptCleanup::IgnoreInterrupts();
}

std::unique_ptr<NetTransport> FtpInetdEndPoint::Connect(Error* e) {
    OsError::SetNotSupported();
    e->SetNetError("connect", "rsh");
    e->Set(MsgNet::ConnectFailed).AddArg(address);
    return nullptr;
}

std::unique_ptr<NetTransport> FtpInetdEndPoint::Accept(KeepAlive*, Error* e) {
    if (taken) {
        // AfterFailedAccept consults the OS error to choose between a retry and ending the
        // process.
        OsError::SetNotASocket(); // nothing more to accept
        e->SetNetError("accept", "rsh");
        e->Set(MsgNet::AcceptFailed);
        return nullptr;
    }
    // Never cleared, so the descriptors go to at most one transport.
    taken = true;
    // For a socket in equals out, so in alone carries both directions.
    if (socket)
        return std::make_unique<NetTcpTransport>(in, true, parser);
    return std::make_unique<NetStdioTransport>(in, out, true);
}

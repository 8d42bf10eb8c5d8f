// Command-pipe endpoint and transport.
#include "client/net/NetStdio.h"

#include "client/net/MsgNet.h"
#include "client/net/NetSocket.h"
#include "client/net/NetTcp.h"
#include "support/text/DebugLog.h"
#include "support/error/Error.h"
#include "support/sys/ChildRunner.h"
#include "support/sys/InterruptCleanup.h"

#include <cerrno>

namespace {
// Carries a connection over a pair of file descriptors instead of a socket. Connect starts the
// host part of the port string as a command and wraps its pipes in a transport, while Accept wraps
// descriptors 0 and 1 of this process. The endpoint keeps the command's runner and the transport
// owns the descriptors, so the two have separate lifetimes.
bool NetOn(int level) {
    return DebugLog::Level(DT_NET) >= level;
}
} // namespace

NetStdioEndPoint::NetStdioEndPoint(bool isJsh, Error* e) : isRsh(!isJsh) {
    listenAddress.AssignCStr("unknown");
    const int r = NetUtils::WinsockStartup();
    if (r != 0) {
        StrBuf code;
        code.AppendInt(r);
        e->SetNetError("Network initialization failure", code.Text());
    }
}

NetStdioEndPoint::~NetStdioEndPoint() {
    NetUtils::WinsockCleanup();
    runner.reset(); // waits for the started command to end
}

const StrPtr* NetStdioEndPoint::GetListenAddress(int) {
    return &listenAddress;
}

// There is no socket to open; the lasting effect is that this process ignores interrupts from here
// on.
void NetStdioEndPoint::Listen(Error*) {
    listening = true;
    InterruptCleanup::IgnoreInterrupts();
}

// The transport takes over descriptors 0 and 1, so closing it closes this process's standard input
// and output.
std::unique_ptr<NetTransport> NetStdioEndPoint::Accept(KeepAlive*, Error*) {
    // Standard streams carry bytes unchanged on this platform: no binary
    // mode to switch.
    return std::make_unique<NetStdioTransport>(0, 1, true);
}

std::unique_ptr<NetTransport> NetStdioEndPoint::Connect(Error* e) {
    if (NetOn(1))
        DebugLog::Printf("NetStdioEndPoint: cmd='%s'\n", parser.Host().Text());
    runner = std::make_unique<ChildRunner>();
    int fds[2] = {-1, -1};
    // The command's errors stay on our standard error.
    runner->StartPiped(parser.Host(), ChildRunner::ErrorsToConsole, fds, e);
    // On failure no transport is made, but the runner stays with the endpoint until the next
    // Connect or the destructor.
    if (e->Test())
        return nullptr;
    return std::make_unique<NetStdioTransport>(fds[0], fds[1], false);
}

NetStdioTransport::NetStdioTransport(int r, int w, bool acc)
    : accepted(acc), readFd(r), writeFd(w) {
    addressText.AssignCStr("unknown");
}

NetStdioTransport::~NetStdioTransport() {
    Close();
}

int NetStdioTransport::IsAlive() {
    return readFd >= 0 && NetSocket::PipeAlive(readFd) ? 1 : 0;
}

void NetStdioTransport::Send(const char* data, int length, Error* e) {
    if (NetOn(4))
        DebugLog::Printf("NetStdioTransport send %d bytes\n", length);
    if (length <= 0)
        return;
    // A short count is a failure too: writing 60 of 100 bytes sets the error.
    if (NetSocket::WriteFd(writeFd, data, static_cast<size_t>(length)) != length) {
        e->SetOsError("write", "socket stdio");
        e->Set(MsgNet::SendFailed);
    }
}

int NetStdioTransport::Receive(char* buffer, int length, Error* e) {
    // Without a keepAlive the read simply blocks. With one, each wait that ends with no input asks
    // it whether to go on.
    if (keepAlive) {
        for (;;) {
            const int r = NetSocket::WaitInput(readFd, 500);
            if (r < 0) {
                if (errno == EBADF || errno == EPIPE || errno == ENOTCONN)
                    break; // the read below reports what is there
                e->SetOsError("PeekNamedPipe", "stdio");
                return 0;
            }
            if (r > 0)
                break;
            if (!keepAlive->IsAlive()) {
                e->Set(MsgNet::Interrupted);
                // An interrupted wait returns 0, as the end of the stream does; only e tells them
                // apart.
                return 0;
            }
        }
    }
    // A negative length becomes 0, since the cast to size_t would turn -1 into a huge count.
    const long n = NetSocket::ReadFd(readFd, buffer, static_cast<size_t>(length > 0 ? length : 0));
    if (n < 0) {
        e->SetOsError("read", "socket stdio");
        e->Set(MsgNet::RecvFailed);
        return -1;
    }
    if (NetOn(4))
        DebugLog::Printf("NetStdioTransport recv %ld bytes\n", n);
    return static_cast<int>(n);
}

void NetStdioTransport::Close() {
    if (readFd >= 0)
        NetSocket::CloseFd(readFd);
    // One descriptor may serve both directions and must be closed once. Setting both to -1 lets
    // the destructor call Close again without effect.
    if (writeFd >= 0 && writeFd != readFd)
        NetSocket::CloseFd(writeFd);
    readFd = writeFd = -1;
}

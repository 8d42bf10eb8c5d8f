// FtpInetdEndPoint: the one connection a super-server (inetd, or systemd's
// socket activation with --inetd) hands over on standard input and output.
// Start-up moves the connection off the standard streams first (they then
// read and write the null device, so that no log line or trace can reach the
// client); a socket is served as a TCP connection with its real addresses,
// so that PORT and PASV work, and anything else as a pipe pair.
#pragma once

#include "client/net/NetEndPoint.h"
#include "support/text/StrBuf.h"

class FtpInetdEndPoint : public NetEndPoint {
public:
    // in and out: the moved descriptors (equal for a socket).
    FtpInetdEndPoint(int in, int out, bool socket);
    ~FtpInetdEndPoint() override;

    const StrPtr* GetListenAddress(int flags) override;
    // Ignores the console interrupt from now on, as a super-server's child does.
    void Listen(Error* e) override;
    void StopListening() override {}
    std::unique_ptr<NetTransport> Connect(Error* e) override;
    // The connection, once; afterwards null with e set.
    std::unique_ptr<NetTransport> Accept(KeepAlive* keepAlive, Error* e) override;

private:
    int in;
    int out;
    bool socket;
    bool taken = false;
    StrBuf address;
};

// Command-pipe endpoints ("rsh", "jsh"). Connecting starts the port string's
// command and talks to its standard input and output; listening takes over
// this process's own standard input and output (a super-server's connection).
#pragma once

#include "client/net/NetEndPoint.h"
#include "support/text/StrBuf.h"

#include <memory>

// Declares an endpoint that hands out transports and a transport that moves bytes over two
// descriptors. The endpoint holds the runner of a started command, and its destructor waits for
// that command, so close the transport first: a command reading to the end of its input would
// otherwise not finish.
class ChildRunner;

class NetStdioEndPoint : public NetEndPoint {
public:
    NetStdioEndPoint(bool isJsh, Error* e);
    // Defined in the .cc file, where ChildRunner is complete, as unique_ptr needs to delete it.
    ~NetStdioEndPoint() override;

    const StrPtr* GetListenAddress(int flags) override;
    void Listen(Error* e) override;
    void StopListening() override {}
    std::unique_ptr<NetTransport> Connect(Error* e) override;
    std::unique_ptr<NetTransport> Accept(KeepAlive* keepAlive, Error* e) override;

private:
    bool listening = false;
    bool isRsh;
    StrBuf listenAddress;
    std::unique_ptr<ChildRunner> runner;
};

class NetStdioTransport : public NetTransport {
public:
    // Takes ownership of both descriptors, which may be the same one.
    NetStdioTransport(int readFd, int writeFd, bool accepted);
    ~NetStdioTransport() override;

    int IsAlive() override;
    const StrPtr* GetAddress(int) override { return &addressText; }
    const StrPtr* GetPeerAddress(int) override { return &addressText; }
    int GetPort() override { return -1; }
    bool IsIPv6() override { return false; }
    int IsAccepted() override { return accepted ? 1 : 0; }
    void Send(const char* data, int length, Error* e) override;
    int Receive(char* buffer, int length, Error* e) override;
    void Close() override;
    void SetKeepAlive(KeepAlive* k) override { keepAlive = k; }
    int GetSendBuffering() override { return 2048; }
    int GetRecvBuffering() override { return 2048; }

private:
    bool accepted;
    // Becomes -1 on Close, after which IsAlive answers 0.
    int readFd;
    int writeFd;
    // Not owned: it must outlive its use in Receive. Null means waiting without a check.
    KeepAlive* keepAlive = nullptr;
    StrBuf addressText;
};

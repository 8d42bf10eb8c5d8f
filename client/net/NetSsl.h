// TLS over TCP: NetSslEndPoint and NetSslTransport, the accepting side
// with the key and certificate of NetSslCredentials. The connecting side verifies no
// certificate chain: the server is judged by its key fingerprint against
// the trust file. Each side's TLS context is made once per process.
#pragma once

#include "client/net/NetSslCredentials.h"
#include "client/net/NetTcp.h"
#include "support/text/StrBuf.h"

#include <memory>

typedef struct x509_st X509;
typedef struct ssl_st SSL;

class NetSslEndPoint : public NetTcpEndPoint {
public:
    explicit NetSslEndPoint(Error* e) : NetTcpEndPoint(e) {}
    ~NetSslEndPoint() override;

    void Listen(Error* e) override;

protected:
    std::unique_ptr<NetTransport> MakeTransport(int socket, const NetSockAddr* acceptedPeer,
                                                Error* e) override;

private:
    std::unique_ptr<NetSslCredentials> credentials;
};

class NetSslTransport : public NetTcpTransport {
public:
    // The connecting side.
    NetSslTransport(int socket, const NetPortParser& parser);
    // The accepting side, with a copy of the endpoint's credentials.
    NetSslTransport(int socket, const NetPortParser& parser, const NetSslCredentials& credentials);
    ~NetSslTransport() override;

    void DoHandshake(Error* e) override;
    // The bytes on the wire are enciphered: never the file's own.
    bool CanSendFromFile() const override { return false; }
    // Nor can plain bytes go onto the enciphered stream.
    int SendAtOnce(const char*, int) override { return -1; }
    int SendOrReceive(NetIoPtrs& io, Error* sendError, Error* receiveError) override;
    void Close() override;
    // The stream's end is the close's notification, which the plain
    // socket's end would keep from going.
    void EndSending() override {}
    void GetPeerFingerprint(StrBuf& out) override;

    void SslClientInit(Error* e);
    void SslServerInit(Error* e);
    bool SslHandshake(Error* e);
    static void FormatSslVersion(StrBuf& out, unsigned long version);
    // The cipher the connection negotiated ("" before the handshake).
    const char* CipherName() const;

private:
    void HandshakeFailed(Error* e);
    void Free();
    void Cork(bool on);

    SSL* tls = nullptr;
    NetSslCredentials credentials;
    bool peerClosed = false;
    // The socket holds partial segments back: a message's records are
    // still being written.
    bool corked = false;
};

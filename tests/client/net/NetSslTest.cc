// TLS endpoints talking to each other and to peers that
// are not TLS servers.
#include "client/net/NetSsl.h"

#include "tests/common/TunableScope.h"
#include "support/error/Error.h"
#include "tests/common/TlsFiles.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

// The returned string is a copy, made before the local buffer goes.
std::string Text(const Error& e) {
    StrBuf out;
    e.Format(out, 0);
    return out.Text();
}

// A listening TLS endpoint on loopback with its key files. Members are destroyed in reverse order,
// so the listener goes before the directory that its credentials came from.
struct TlsPair {
    TlsFiles files;
    std::unique_ptr<NetEndPoint> listener;
    std::string port;

    TlsPair() {
        files.Write();
        // Set only while the listener is created and starts listening; it is unset again before
        // the constructor returns, so endpoints that a test makes later do not see it.
        setenv("VQSSLDIR", files.dir.c_str(), 1);
        Error e;
        listener = NetEndPoint::Create("ssl:127.0.0.1:0", NetEndPoint::AllowSsl, &e);
        listener->Listen(&e);
        EXPECT_FALSE(e.Test()) << Text(e);
        const std::string bound = listener->GetListenAddress(NetAddrWithPort)->Text();
        port = bound.substr(bound.rfind(':') + 1);
        unsetenv("VQSSLDIR");
    }
};

TEST(NetSsl, EndpointsShakeHandsAndCarryDataBothWays) {
    TlsPair p;
    // The directions take turns over these 3 MiB: the client sends everything before it reads, and
    // the server reads everything before it sends. Neither end has to receive in the middle of a
    // send.
    const std::string data(3 << 20, 'x');
    std::string serverGot;
    // The accepting side needs its own thread because each handshake waits for messages from the
    // other.
    std::thread server([&] {
        Error e;
        std::unique_ptr<NetTransport> t(p.listener->Accept(nullptr, &e));
        ASSERT_TRUE(t) << Text(e);
        t->DoHandshake(&e);
        ASSERT_FALSE(e.Test()) << Text(e);
        StrBuf fp;
        t->GetPeerFingerprint(fp);
        // The accepting side learns no fingerprint from this client, while the client does learn
        // the server's below.
        EXPECT_EQ(fp.Length(), 0u);
        EXPECT_FALSE(t->CanSendFromFile()); // enciphered bytes are never the file's
        char buf[65536];
        // One receive returns only part of the data, so the loop goes on until the full size. An
        // early end or failure leaves serverGot short, which the size check after the join
        // catches.
        while (serverGot.size() < data.size()) {
            const int n = t->Receive(buf, sizeof buf, &e);
            if (n <= 0)
                break;
            serverGot.append(buf, n);
        }
        t->Send(data.data(), static_cast<int>(data.size()), &e);
        EXPECT_FALSE(e.Test()) << Text(e);
    });
    Error e;
    std::unique_ptr<NetEndPoint> target(
        NetEndPoint::Create(("ssl:127.0.0.1:" + p.port).c_str(), NetEndPoint::AllowSsl, &e));
    std::unique_ptr<NetTransport> c(target->Connect(&e));
    ASSERT_TRUE(c) << Text(e);
    c->DoHandshake(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    StrBuf fp;
    c->GetPeerFingerprint(fp);
    EXPECT_EQ(std::string(fp.Text()), p.files.OpensslFingerprint());
    c->Send(data.data(), static_cast<int>(data.size()), &e);
    std::string got;
    char buf[65536];
    while (got.size() < data.size()) {
        const int n = c->Receive(buf, sizeof buf, &e);
        if (n <= 0)
            break;
        got.append(buf, n);
    }
    // The server thread fills serverGot without a lock, so it may be read only after this join.
    server.join();
    EXPECT_EQ(serverGot.size(), data.size());
    EXPECT_EQ(got, data);

    // Sending straight from a file would put its bytes on the wire in the
    // clear: a TLS transport leaves that to its caller.
    FILE* f = tmpfile();
    ASSERT_TRUE(f);
    fputs("secret", f);
    // SendFromFile is given the descriptor, which bypasses stdio's buffer; unflushed bytes would
    // not be in the file yet.
    fflush(f);
    int64_t offset = 0;
    NetIoPtrs io;
    Error sendError, receiveError;
    // Returning 0 with the offset unmoved and both errors clear means "not done here", which a
    // caller can tell from a failed send.
    EXPECT_EQ(c->SendFromFile(fileno(f), &offset, 6, io, &sendError, &receiveError), 0);
    EXPECT_EQ(offset, 0);
    EXPECT_FALSE(sendError.Test() || receiveError.Test());
    fclose(f);
}

// Both ends send at once, each step carrying both directions, with a receive
// space smaller than a record: input (partly read ahead by the TLS layer) is
// taken while output waits, so neither end stalls the other.
TEST(NetSsl, BothEndsSendingAtOnceNeitherStalls) {
    // Limits the waits, so that a stall ends in an error instead of hanging the test.
    TunableScope tunables("net.maxwait=20");
    TlsPair p;
    const std::string data(8 << 20, 'd');
    // Runs one end: each step advances sendFrom past what was sent and receiveInto past what
    // arrived, until both directions are complete or a step fails.
    const auto duplex = [&data](NetTransport& t, std::string& got, Error& e) {
        NetIoPtrs io;
        io.sendFrom = data.data();
        io.sendEnd = data.data() + data.size();
        // A TLS record holds up to 16384 bytes of data, so a full one takes three reads here:
        // 7000, 7000 and 2384. The remainder sits in the TLS layer, where waiting on the socket
        // alone would not reveal it.
        char buf[7000];
        while (!e.Test() && (io.sendFrom < io.sendEnd || got.size() < data.size())) {
            io.receiveInto = buf;
            // Once everything has arrived the receive range is empty, and the remaining steps only
            // send.
            io.receiveEnd = got.size() < data.size() ? buf + sizeof buf : buf;
            if (!t.SendOrReceive(io, &e, &e))
                break;
            got.append(buf, static_cast<size_t>(io.receiveInto - buf));
        }
    };
    std::string serverGot, clientGot;
    Error serverError;
    std::thread server([&] {
        std::unique_ptr<NetTransport> t(p.listener->Accept(nullptr, &serverError));
        if (!t)
            return;
        t->DoHandshake(&serverError);
        duplex(*t, serverGot, serverError);
    });
    Error e;
    std::unique_ptr<NetEndPoint> target(
        NetEndPoint::Create(("ssl:127.0.0.1:" + p.port).c_str(), NetEndPoint::AllowSsl, &e));
    std::unique_ptr<NetTransport> c(target->Connect(&e));
    ASSERT_TRUE(c) << Text(e);
    c->DoHandshake(&e);
    duplex(*c, clientGot, e);
    server.join();
    EXPECT_FALSE(e.Test()) << Text(e);
    EXPECT_FALSE(serverError.Test()) << Text(serverError);
    EXPECT_TRUE(serverGot == data) << serverGot.size();
    EXPECT_TRUE(clientGot == data) << clientGot.size();
}

// A peer that accepts and then either closes at once or says nothing.
void NotATlsServer(bool silent) {
    Error e;
    std::unique_ptr<NetEndPoint> l(NetEndPoint::Create("127.0.0.1:0", NetEndPoint::AllowTcp, &e));
    l->Listen(&e);
    const std::string bound = l->GetListenAddress(NetAddrWithPort)->Text();
    // The same string is dialled and later looked for in the message, so the ssl: prefix has to
    // appear there too.
    const std::string port = "ssl:127.0.0.1:" + bound.substr(bound.rfind(':') + 1);
    std::unique_ptr<NetEndPoint> target(
        NetEndPoint::Create(port.c_str(), NetEndPoint::AllowSsl, &e));
    // Connecting succeeds although the listener is plain TCP: the TLS exchange starts only with
    // DoHandshake. The system completes the connection before Accept is called, so one thread is
    // enough.
    std::unique_ptr<NetTransport> c(target->Connect(&e));
    ASSERT_TRUE(c) << Text(e);
    std::unique_ptr<NetTransport> s(l->Accept(nullptr, &e));
    // Closing the accepted side gives the handshake an end of stream. Kept open, it sends nothing,
    // and only the wait limit can end the handshake.
    if (!silent)
        s.reset();
    {
        TunableScope tunables("net.maxwait=1");
        c->DoHandshake(&e);
    }
    // Position 0 means the text starts with this; what follows may differ between the two kinds of
    // peer.
    EXPECT_EQ(Text(e).find("SSL connect to " + port + " failed"), 0u) << Text(e);
}

TEST(NetSsl, APeerThatIsNoTlsServerFailsTheConnect) {
    NotATlsServer(false);
    NotATlsServer(true); // bounded by net.maxwait
}

TEST(NetSsl, TheAcceptingHandshakeIsBoundedToo) {
    TlsPair p;
    Error e;
    // A plain TCP client that never sends a TLS greeting, so the accepting handshake has nothing
    // to read until its limit of one second. The client stays open throughout, so no end of stream
    // can finish the wait first.
    std::unique_ptr<NetEndPoint> plain(
        NetEndPoint::Create(("127.0.0.1:" + p.port).c_str(), NetEndPoint::AllowTcp, &e));
    std::unique_ptr<NetTransport> c(plain->Connect(&e));
    ASSERT_TRUE(c);
    std::unique_ptr<NetTransport> s(p.listener->Accept(nullptr, &e));
    ASSERT_TRUE(s) << Text(e);
    {
        TunableScope tunables("net.maxwait=1");
        s->DoHandshake(&e);
    }
    EXPECT_EQ(Text(e).find("SSL connection accept failed"), 0u) << Text(e);
}

TEST(NetSsl, TheAcceptingSideOffersOneSuiteToTls12Clients) {
    struct Case {
        const char* tunable;
        const char* suite;
    } cases[] = {{"ssl.secondary.suite=0", "AES256-SHA"},
                 {"ssl.secondary.suite=1", "CAMELLIA256-SHA"}};
    for (const Case& c : cases) {
        // Comes before the TlsPair so that the setting is in force when the listener is created as
        // well as during the handshake.
        TunableScope tunables(c.tunable);
        TlsPair p;
        std::string clientSuite;
        // A client of OpenSSL's own that offers every TLS 1.2 suite.
        std::thread raw([&] {
            SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
            // Without this cap the two ends could agree on TLS 1.3, whose suites the cipher list
            // below does not govern.
            SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
            SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0");
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(std::stoi(p.port)));
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
                SSL* s = SSL_new(ctx);
                SSL_set_fd(s, fd);
                // If the connection or handshake fails, clientSuite stays empty and the comparison
                // after the join reports it.
                if (SSL_connect(s) == 1)
                    clientSuite = SSL_get_cipher_name(s);
                SSL_shutdown(s);
                SSL_free(s);
            }
            close(fd);
            SSL_CTX_free(ctx);
        });
        Error e;
        std::unique_ptr<NetTransport> t(p.listener->Accept(nullptr, &e));
        ASSERT_TRUE(t) << Text(e);
        t->DoHandshake(&e);
        EXPECT_FALSE(e.Test()) << Text(e);
        // The cast relies on the listener having an ssl: port, so that what it accepts is a
        // NetSslTransport.
        EXPECT_STREQ(static_cast<NetSslTransport*>(t.get())->CipherName(), c.suite);
        raw.join();
        EXPECT_EQ(clientSuite, c.suite);
    }
}

// Clients start together, each with its own endpoint, so set-up that connections share is met by
// several threads at once.
TEST(NetSsl, FirstConnectionsOnSeveralThreadsAllSucceed) {
    TlsPair p;
    constexpr int kClients = 4;
    std::thread acceptor([&] {
        for (int i = 0; i < kClients; i++) {
            Error e;
            std::unique_ptr<NetTransport> s(p.listener->Accept(nullptr, &e));
            if (!s)
                return;
            // Neither side calls DoHandshake in this test, so the first Send and Receive have to
            // bring the handshake about.
            s->Send("ok", 2, &e);
        }
    });
    // Each thread writes only its own element, and the results are read after the joins, so no
    // lock is needed.
    int ok[kClients] = {};
    std::vector<std::thread> clients;
    // The index is captured by value because the loop moves on while the threads run.
    for (int i = 0; i < kClients; i++)
        clients.emplace_back([&, i] {
            Error e;
            std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(("ssl:127.0.0.1:" + p.port).c_str(),
                                                                NetEndPoint::AllowSsl, &e));
            std::unique_ptr<NetTransport> t(ep->Connect(&e));
            char buf[2];
            int got = 0;
            // The two bytes may arrive separately: after one, the next receive asks for just the
            // one still due.
            while (t && got < 2) {
                const int n = t->Receive(buf + got, 2 - got, &e);
                if (n <= 0)
                    break;
                got += n;
            }
            ok[i] = got == 2 && buf[0] == 'o' && buf[1] == 'k';
        });
    for (auto& t : clients)
        t.join();
    acceptor.join();
    for (int i = 0; i < kClients; i++)
        EXPECT_TRUE(ok[i]) << i;
}

} // namespace

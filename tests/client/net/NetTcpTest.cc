// TCP endpoints and transports on loopback, each test on its own free port.
#include "client/net/NetTcp.h"

#include "client/net/NetBuffer.h"
#include "support/error/Error.h"
#include "tests/common/TunableScope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <utility>
#include <unistd.h>

namespace {

std::string Text(const Error& e) {
    StrBuf out;
    e.Format(out, 0);
    return out.Text();
}

std::unique_ptr<NetEndPoint> Make(const std::string& port, Error* e) {
    return std::unique_ptr<NetEndPoint>(
        NetEndPoint::Create(port.c_str(), NetEndPoint::AllowTcp, e));
}

// A TCP socket bound to a free loopback port, not listening; a is its address.
int BindLoopback(struct sockaddr_in* a) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    *a = {};
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof *a;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(a), sizeof *a) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr*>(a), &alen) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct GiveUp : KeepAlive {
    int IsAlive() override { return 0; }
};

// An unnamed file with the given bytes (or, with size, a sparse one).
struct ReadFile {
    explicit ReadFile(const std::string& bytes, off_t size = 0) {
        char name[] = "/tmp/nettcp-XXXXXX";
        fd = mkstemp(name);
        unlink(name);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        if (size) {
            EXPECT_EQ(ftruncate(fd, size), 0);
        }
    }
    ~ReadFile() { close(fd); }
    int fd;
};

// Sends a sparse file of size bytes in steps of 1 MiB, each with a little
// receive room, to a peer that reads none of it: the client's keep-alive,
// which gives up, ends the sending part way, with no send failure.
void ExpectSendFromFileEndsWithTheKeepAlive(NetTransport* client, off_t size) {
    ReadFile file("", size);
    int64_t offset = 0;
    Error e, re;
    char discard[16];
    for (;;) {
        NetIoPtrs io;
        io.receiveInto = discard;
        io.receiveEnd = discard + sizeof discard;
        if (!client->SendFromFile(file.fd, &offset, 1 << 20, io, &e, &re))
            break;
    }
    EXPECT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(Text(re), "TCP receive interrupted by client.");
    EXPECT_GT(offset, 0);
    EXPECT_LT(offset, static_cast<int64_t>(size));
}

// A listener on a free port and a connected pair of transports.
struct Pair {
    std::unique_ptr<NetEndPoint> listener;
    std::unique_ptr<NetTransport> client;
    std::unique_ptr<NetTransport> server;
    std::string port;

    explicit Pair(const std::string& listen = "127.0.0.1:0",
                  const std::string& connectHost = "127.0.0.1") {
        Error e;
        listener = Make(listen, &e);
        listener->Listen(&e);
        EXPECT_FALSE(e.Test()) << Text(e);
        const std::string bound = listener->GetListenAddress(NetAddrWithPort)->Text();
        port = bound.substr(bound.rfind(':') + 1);
        auto target = Make(connectHost + ":" + port, &e);
        client = target->Connect(&e);
        EXPECT_FALSE(e.Test()) << Text(e);
        server = listener->Accept(nullptr, &e);
        EXPECT_FALSE(e.Test()) << Text(e);
    }
};

TEST(NetTcp, ConnectedPairCarriesBytesBothWaysAndKnowsItsAddresses) {
    Pair p;
    ASSERT_TRUE(p.client && p.server);
    EXPECT_EQ(p.client->IsAccepted(), 0);
    EXPECT_EQ(p.server->IsAccepted(), 1);
    EXPECT_EQ(std::to_string(p.server->GetPort()), p.port);
    EXPECT_STREQ(p.client->GetPeerAddress(NetAddrWithPort)->Text(),
                 ("127.0.0.1:" + p.port).c_str());
    EXPECT_STREQ(p.server->GetAddress(0)->Text(), "127.0.0.1");
    EXPECT_FALSE(p.server->IsIPv6());
    EXPECT_GT(p.client->GetSendBuffering(), 0);
    EXPECT_GE(p.client->GetRecvBuffering(), 524288);

    Error e;
    p.client->Send("hello", 5, &e);
    char buf[16];
    int got = 0;
    while (got < 5 && !e.Test())
        got += p.server->Receive(buf + got, sizeof buf - got, &e);
    EXPECT_EQ(std::string(buf, got), "hello");
    EXPECT_EQ(p.client->IsAlive(), 1);

    p.server->Close();
    p.server->Close(); // a second close does nothing
    EXPECT_EQ(p.client->Receive(buf, sizeof buf, &e), 0);
    EXPECT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(p.client->IsAlive(), 0);
}

TEST(NetTcp, ResolutionAndConnectFailuresNameTheAddress) {
    // A port held by a socket that is bound but does not listen: a connect
    // there is refused, and no other process can take the port meanwhile.
    struct sockaddr_in a;
    const int holder = BindLoopback(&a);
    ASSERT_GE(holder, 0);
    const std::string closed = std::to_string(ntohs(a.sin_port));
    struct {
        std::string port;
        std::string expect;
    } const cases[] = {
        {"70000", "TCP connect to 70000 failed.\nTCP port number 70000 is out of range."},
        {"127.0.0.1:" + closed, "TCP connect to 127.0.0.1:" + closed +
                                    " failed.\nconnect: 127.0.0.1:" + closed + ": WSAECONNREFUSED"},
        {"[::1]", "TCP connect to [::1] failed.\nThis network address '[::1]' does not include a "
                  "port name or number."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        Error e;
        auto ep = Make(c.port, &e);
        EXPECT_EQ(ep->Connect(&e), nullptr);
        EXPECT_EQ(Text(e), c.expect);
    }
    close(holder);
}

// A watched connect asks its keep-alive while the peer has not answered: it
// connects as Connect does, fails as Connect does, and gives up once the
// keep-alive says so.
TEST(NetTcp, AWatchedConnectGivesUpWhenItsKeepAliveSaysSo) {
    struct Counted : KeepAlive {
        int IsAlive() override { return ++asked <= alive; }
        int alive = 0;
        int asked = 0;
    };
    // A listener of one place, taken: a connect to it is left unanswered.
    struct sockaddr_in a;
    const int full = BindLoopback(&a);
    ASSERT_GE(full, 0);
    ASSERT_EQ(listen(full, 0), 0);
    const int taker = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(taker, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    const std::string fullPort = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    {
        Counted k;
        k.alive = 1;
        Error e;
        auto ep = Make(fullPort, &e);
        EXPECT_EQ(ep->ConnectWatched(&k, &e), nullptr);
        EXPECT_EQ(k.asked, 2);
        EXPECT_EQ(Text(e),
                  "TCP connect to " + fullPort + " failed.\nconnect: " + fullPort + ": WSAEINTR");
    }
    close(taker);
    close(full);
    {
        Pair p;
        Counted k;
        k.alive = 1 << 30;
        Error e;
        auto ep = Make("127.0.0.1:" + p.port, &e);
        std::unique_ptr<NetTransport> c = ep->ConnectWatched(&k, &e);
        EXPECT_FALSE(e.Test()) << Text(e);
        ASSERT_NE(c, nullptr);
        std::unique_ptr<NetTransport> s = p.listener->Accept(nullptr, &e);
        ASSERT_NE(s, nullptr);
        c->Send("ok", 2, &e);
        char buf[2];
        EXPECT_EQ(s->Receive(buf, sizeof buf, &e), 2);
        EXPECT_FALSE(e.Test()) << Text(e);
        c.reset(); // the connecting side ends first, as the accepted one's close waits for it
    }
    {
        // Refused: no listener there any more.
        Counted k;
        k.alive = 1 << 30;
        Error e;
        auto ep = Make(fullPort, &e);
        EXPECT_EQ(ep->ConnectWatched(&k, &e), nullptr);
        EXPECT_EQ(Text(e), "TCP connect to " + fullPort + " failed.\nconnect: " + fullPort +
                               ": WSAECONNREFUSED");
    }
}

// The peer of an accepted connection comes with the accept, and each
// side's addresses are kept: still named once the other side has gone.
TEST(NetTcp, AnAcceptedConnectionNamesItsPeerAlsoAfterThePeerHasGone) {
    for (const char* host : {"127.0.0.1", "[::1]"}) {
        SCOPED_TRACE(host);
        Pair p(std::string(host) + ":0", host);
        ASSERT_TRUE(p.client && p.server);
        const std::string clientSide = p.client->GetAddress(NetAddrWithPort)->Text();
        EXPECT_EQ(clientSide.rfind(std::string(host) + ":", 0), 0u) << clientSide;
        EXPECT_EQ(p.server->GetPeerAddress(NetAddrWithPort)->Text(), clientSide);
        EXPECT_STREQ(p.server->GetPeerAddress(0)->Text(), host);
        p.client->Close();
        char c;
        Error e;
        EXPECT_EQ(p.server->Receive(&c, 1, &e), 0) << Text(e);
        EXPECT_EQ(p.server->GetPeerAddress(NetAddrWithPort)->Text(), clientSide);
        EXPECT_EQ(p.server->GetAddress(NetAddrWithPort)->Text(), std::string(host) + ":" + p.port);
    }
}

TEST(NetTcp, FamiliesOfListenersAndFallbackOfConnects) {
    struct {
        const char* listen;
        const char* connect;
        bool ok;
    } const cases[] = {
        {"tcp64:0", "127.0.0.1", true}, // IPv6 socket that takes IPv4 too
        {"tcp64:0", "[::1]", true},           {"tcp6:0", "127.0.0.1", false}, // IPv6 only
        {"tcp46:0", "[::1]", false},                                          // IPv4 bound first
        {"tcp46:0", "tcp64:127.0.0.1", true}, // IPv6 tried first, IPv4 found
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.listen) + " <- " + c.connect);
        Error e;
        auto l = Make(c.listen, &e);
        l->Listen(&e);
        ASSERT_FALSE(e.Test()) << Text(e);
        const std::string bound = l->GetListenAddress(NetAddrWithPort)->Text();
        const std::string port = bound.substr(bound.rfind(':') + 1);
        auto target = Make(std::string(c.connect) + ":" + port, &e);
        std::unique_ptr<NetTransport> t(target->Connect(&e));
        EXPECT_EQ(t != nullptr, c.ok) << Text(e);
        EXPECT_EQ(e.Test(), !c.ok);
    }
}

TEST(NetTcp, NumericAddressesResolveAsTheResolverWouldWithoutIt) {
    static const struct {
        const char* host;
        const char* port;
        int family;
    } cases[] = {
        {"127.0.0.1", "0", AF_UNSPEC},     {"127.0.0.1", "21", AF_INET},
        {"::1", "65535", AF_UNSPEC},       {"::1", "1666", AF_INET6},
        {"10.1.2.3", "8", AF_INET},        {"fe80::1", "9", AF_UNSPEC},
        {"127.0.0.1", "99999", AF_UNSPEC}, // out of range: the resolver's answer
        {"127.0.0.1", "9", AF_INET6},      // a family the literal is not of
        {"localhost", "9", AF_UNSPEC},     // a name: the resolver's answer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.port + " " + std::to_string(c.family));
        NetAddrInfo info{StrPtr(c.host), StrPtr(c.port)};
        info.SetFamily(c.family);
        info.SetFlags(AI_PASSIVE);
        Error e;
        const bool resolved = info.Resolve(&e);
        addrinfo hints{};
        hints.ai_flags = AI_PASSIVE;
        hints.ai_family = c.family;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* expected = nullptr;
        const bool direct = getaddrinfo(c.host, c.port, &hints, &expected) == 0;
        ASSERT_EQ(resolved, direct) << Text(e);
        if (!direct)
            continue;
        const addrinfo* got = info.Result();
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->ai_family, expected->ai_family);
        EXPECT_EQ(got->ai_socktype, expected->ai_socktype);
        EXPECT_EQ(got->ai_protocol, expected->ai_protocol);
        ASSERT_EQ(got->ai_addrlen, expected->ai_addrlen);
        EXPECT_EQ(memcmp(got->ai_addr, expected->ai_addr, got->ai_addrlen), 0);
        freeaddrinfo(expected);
        // Resolving again replaces the result.
        EXPECT_TRUE(info.Resolve(&e));
    }
}

TEST(NetTcp, KeepAliveThatGivesUpEndsReceiveAndAccept) {
    Pair p;
    GiveUp k;
    p.client->SetKeepAlive(&k);
    Error e;
    char buf[4];
    EXPECT_EQ(p.client->Receive(buf, sizeof buf, &e), -1);
    EXPECT_EQ(Text(e), "TCP receive interrupted by client.");

    GiveUp k2;
    Error e2;
    EXPECT_EQ(p.listener->Accept(&k2, &e2), nullptr);
    EXPECT_EQ(Text(e2), "TCP receive interrupted by client.");
}

// A receive with a keep-alive waits in slices, asking the keep-alive before
// each: what comes meanwhile is taken, and a keep-alive that gives up ends
// the wait at its next slice.
TEST(NetTcp, AReceiveAsksItsKeepAliveBeforeEachSliceOfItsWait) {
    struct Counted : KeepAlive {
        int IsAlive() override {
            ++asked;
            if (asked == 1 && peer) {
                Error e;
                peer->Send("line", 4, &e);
            }
            return asked <= alive;
        }
        NetTransport* peer = nullptr;
        int alive = 0;
        int asked = 0;
    };
    {
        Pair p;
        Counted k;
        k.peer = p.server.get();
        k.alive = 1;
        p.client->SetKeepAlive(&k);
        Error e;
        char buf[8];
        EXPECT_EQ(p.client->Receive(buf, sizeof buf, &e), 4);
        EXPECT_EQ(std::string(buf, 4), "line");
        EXPECT_EQ(k.asked, 1);
        EXPECT_FALSE(e.Test()) << Text(e);
    }
    {
        Pair p;
        Counted k;
        k.alive = 1;
        p.client->SetKeepAlive(&k);
        Error e;
        char buf[8];
        EXPECT_EQ(p.client->Receive(buf, sizeof buf, &e), -1);
        EXPECT_EQ(Text(e), "TCP receive interrupted by client.");
        EXPECT_EQ(k.asked, 2);
        // The connection still carries what comes after.
        Error se, re;
        p.server->Send("more", 4, &se);
        p.client->SetKeepAlive(nullptr);
        EXPECT_EQ(p.client->Receive(buf, sizeof buf, &re), 4);
        EXPECT_FALSE(re.Test()) << Text(re);
    }
}

TEST(NetTcp, MaxWaitEndsASilentReceive) {
    TunableScope tunables("net.maxwait=1");
    Pair p;
    // A clock that moves on a second at every reading: the wait is over at
    // the first look, with no real second spent.
    static uint32_t now = 0;
    static_cast<NetTcpTransport*>(p.client.get())->SetTickSource([] { return now += 1000; });
    Error e;
    char buf[4];
    EXPECT_EQ(p.client->Receive(buf, sizeof buf, &e), -1);
    EXPECT_EQ(Text(e), "TCP receive exceeded maximum configured duration of 1 seconds.");
}

TEST(NetTcp, SendFromFileMovesTheFileFromItsOffsetToItsEnd) {
    Pair p;
    std::string content;
    for (int i = 0; i < 300007; i++)
        content += static_cast<char>(i * 7 % 251);
    ReadFile file(content);
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        Error re;
        int n;
        while ((n = p.server->Receive(buf, sizeof buf, &re)) > 0)
            got.append(buf, static_cast<size_t>(n));
    });
    int64_t offset = 5;
    Error e, re;
    int steps = 0;
    for (;;) {
        NetIoPtrs io;
        if (!p.client->SendFromFile(file.fd, &offset, 65536, io, &e, &re))
            break;
        steps++;
    }
    EXPECT_FALSE(e.Test()) << Text(e);
    EXPECT_FALSE(re.Test()) << Text(re);
    EXPECT_EQ(offset, static_cast<int64_t>(content.size()));
    EXPECT_GE(steps, 5); // no step sends more than it was given
    p.client->Close();
    reader.join();
    EXPECT_TRUE(got == content.substr(5)) << got.size();

    // A transport that is not the plain stream itself sends nothing and
    // leaves the sending to its caller.
    Pair q;
    NetBuffer buffered(std::move(q.client));
    EXPECT_TRUE(p.client->CanSendFromFile());
    EXPECT_FALSE(buffered.CanSendFromFile());
    offset = 0;
    NetIoPtrs io;
    EXPECT_EQ(buffered.SendFromFile(file.fd, &offset, 100, io, &e, &re), 0);
    EXPECT_EQ(offset, 0);
    EXPECT_FALSE(e.Test() || re.Test());
}

TEST(NetTcp, SendFromFileToAPeerThatStopsReadingEndsWithTheKeepAlive) {
    Pair p;
    GiveUp k;
    p.client->SetKeepAlive(&k);
    // Both socket buffers set small, and a file far larger than what they
    // then hold (the kernel doubles the sizes asked for and reports that).
    const int sender = static_cast<NetTcpTransport*>(p.client.get())->GetSocket();
    const int receiver = static_cast<NetTcpTransport*>(p.server.get())->GetSocket();
    int small = 65536;
    ASSERT_EQ(setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    int sendBuffer = 0, receiveBuffer = 0;
    socklen_t len = sizeof sendBuffer;
    getsockopt(sender, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &len);
    len = sizeof receiveBuffer;
    getsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, &len);
    const off_t size = std::max<off_t>(off_t(16) << 20, off_t(16) * (sendBuffer + receiveBuffer));
    ExpectSendFromFileEndsWithTheKeepAlive(p.client.get(), size);
}

namespace {

// The client asks and waits for the answer with no keep-alive and no
// maximum wait, the one wait that the receive itself holds: the socket is
// left set to block (true when it is).
bool ExchangeWithoutTimeLimit(Pair& p) {
    std::thread peer([&] {
        Error e;
        char ask[3];
        int got = 0;
        while (got < 3 && !e.Test())
            got += p.server->Receive(ask + got, 3 - got, &e);
        p.server->Send("answer", 6, &e);
    });
    Error e;
    p.client->Send("ask", 3, &e);
    char buf[6];
    int got = 0;
    while (got < 6 && !e.Test())
        got += p.client->Receive(buf + got, 6 - got, &e);
    peer.join();
    EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), "answer") << Text(e);
    const int fd = static_cast<NetTcpTransport*>(p.client.get())->GetSocket();
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0;
}

// Sends `out` while receiving `in.size()` bytes, one step at a time.
void SendWhileReceiving(NetTransport* t, const std::string& out, std::string& in, Error* e) {
    NetIoPtrs io;
    io.sendFrom = out.data();
    io.sendEnd = out.data() + out.size();
    io.receiveInto = &in[0];
    io.receiveEnd = &in[0] + in.size();
    while ((io.sendFrom < io.sendEnd || io.receiveInto < io.receiveEnd) && !e->Test())
        if (!t->SendOrReceive(io, e, e))
            break;
    in.resize(static_cast<size_t>(io.receiveInto - &in[0]));
}

} // namespace

// The peer sends far more than the socket buffers hold before it reads
// anything, while the client has as much to send: a send that blocked on
// the socket set to block would hold both ends for ever.
TEST(NetTcp, AfterAWaitingReceiveAFullDuplexExchangeStillFlows) {
    Pair p;
    ASSERT_TRUE(ExchangeWithoutTimeLimit(p));
    std::string toServer(16 << 20, 'c'), toClient(16 << 20, 's');
    toServer[12345] = 'x';
    toClient[54321] = 'y';
    std::string atServer(toServer.size(), '\0'), atClient(toClient.size(), '\0');
    const int peer = static_cast<NetTcpTransport*>(p.server.get())->GetSocket();
    ASSERT_EQ(fcntl(peer, F_SETFL, fcntl(peer, F_GETFL) & ~O_NONBLOCK), 0);
    std::thread server([&] {
        for (size_t sent = 0; sent < toClient.size();) {
            const ssize_t n =
                send(peer, toClient.data() + sent, toClient.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<size_t>(n);
        }
        for (size_t got = 0; got < atServer.size();) {
            const ssize_t n = recv(peer, &atServer[got], atServer.size() - got, 0);
            if (n <= 0)
                return;
            got += static_cast<size_t>(n);
        }
    });
    Error e;
    SendWhileReceiving(p.client.get(), toServer, atClient, &e);
    server.join();
    EXPECT_FALSE(e.Test()) << Text(e);
    EXPECT_TRUE(atServer == toServer);
    EXPECT_TRUE(atClient == toClient);
}

// sendfile(2) follows the socket's mode: after a waiting receive it must
// still stop at a full buffer and hear the keep-alive.
TEST(NetTcp, AfterAWaitingReceiveSendFromFileStillEndsWithTheKeepAlive) {
    Pair p;
    ASSERT_TRUE(ExchangeWithoutTimeLimit(p));
    GiveUp k;
    p.client->SetKeepAlive(&k);
    ExpectSendFromFileEndsWithTheKeepAlive(p.client.get(), off_t(64) << 20);
}

TEST(NetTcp, StopListeningWakesAnAcceptInAnotherThread) {
    Error e;
    auto l = Make("127.0.0.1:0", &e);
    l->Listen(&e);
    ASSERT_FALSE(e.Test());
    // The accept looks at its keep-alive once it is waiting on the listener;
    // only then is the listener stopped.
    struct TellsItWaits : KeepAlive {
        std::promise<void> waiting;
        std::atomic<bool> told{false};
        int IsAlive() override {
            if (!told.exchange(true))
                waiting.set_value();
            return 1;
        }
    } k;
    std::future<void> waiting = k.waiting.get_future();
    Error acceptError;
    bool gotOne = true;
    std::thread waiter([&] { gotOne = l->Accept(&k, &acceptError) != nullptr; });
    waiting.wait();
    l->StopListening();
    waiter.join();
    EXPECT_FALSE(gotOne);
    EXPECT_TRUE(acceptError.Test());
    EXPECT_NE(Text(acceptError).find("WSAEINTR"), std::string::npos) << Text(acceptError);
}

TEST(NetTcp, KeepAliveTimesNeedBothPositive) {
    Pair p;
    auto* t = static_cast<NetTcpTransport*>(p.client.get());
    const int fd = t->GetSocket();
    EXPECT_TRUE(t->SetKeepAliveTimes(fd, 300, 10));
    int idle = 0, interval = 0;
    socklen_t len = sizeof idle;
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len);
    EXPECT_EQ(idle, 300);
    EXPECT_EQ(interval, 10);
    EXPECT_FALSE(t->SetKeepAliveTimes(fd, 300, 0));
    EXPECT_TRUE(t->SetKeepAliveTimes(fd, 0, 0));
    int on = 0;
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
    EXPECT_EQ(on, 1);
}

TEST(NetTcp, NoDelaySendsSmallPiecesAtOnce) {
    Pair p;
    const int fd = static_cast<NetTcpTransport*>(p.server.get())->GetSocket();
    int on = -1;
    socklen_t len = sizeof on;
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len);
    EXPECT_EQ(on, 0);
    p.server->SetNoDelay();
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len);
    EXPECT_NE(on, 0);
}

TEST(NetUtils, AddressToTextWritesAnIPv4AddressAsInetNtopDoes) {
    const char* const addresses[] = {"0.0.0.1",      "127.0.0.1",       "10.20.30.40",
                                     "9.99.100.255", "255.255.255.255", "192.168.1.10",
                                     "100.10.1.0",   "1.0.0.0"};
    for (const char* text : addresses) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(1666);
        ASSERT_EQ(inet_pton(AF_INET, text, &a.sin_addr), 1) << text;
        char want[INET_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET, &a.sin_addr, want, sizeof want), nullptr);
        StrBuf out;
        NetUtils::AddressToText(AF_INET, &a, 0, out);
        EXPECT_EQ(std::string(out.Text()), std::string(want));
        NetUtils::AddressToText(AF_INET, &a, NetAddrWithPort, out);
        EXPECT_EQ(std::string(out.Text()), std::string(want) + ":1666");
    }
}

TEST(NetEndPoint, CreateRefusesKindsTheCallerDoesNotAllow) {
    struct {
        const char* port;
        int allowed;
        bool made;
    } const cases[] = {
        {"rsh:cat", NetEndPoint::AllowTcp, false},     {"jsh", NetEndPoint::AllowNetwork, false},
        {"1666", NetEndPoint::AllowPipe, false},       {"host:1666", NetEndPoint::AllowTcp, true},
        {"tcp:1666", NetEndPoint::AllowNetwork, true}, {"rsh:cat", NetEndPoint::AllowAll, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        Error e;
        std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(c.port, c.allowed, &e));
        EXPECT_EQ(ep != nullptr, c.made);
        EXPECT_EQ(e.Test(), !c.made);
        if (ep) {
            EXPECT_STREQ(ep->GetPortParser().Text().Text(), c.port);
        }
    }
}

} // namespace

TEST(NetTcp, ListenAndConnectLeaveTheCallersErrorAlone) {
    // A note the caller already holds survives a listen and a connect that
    // succeed: they report only into the Error they were given.
    static constexpr MessageId kNote = {MessageId::Code(E_INFO, 0, EV_NONE, ES_CLIENT, 999),
                                        "caller's note"};
    Error e;
    e.Set(kNote);
    auto l = Make("127.0.0.1:0", &e);
    l->Listen(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    EXPECT_TRUE(e.IsInfo());
    const std::string bound = l->GetListenAddress(NetAddrWithPort)->Text();
    auto c = Make(bound, &e);
    std::unique_ptr<NetTransport> t(c->Connect(&e));
    ASSERT_NE(t, nullptr) << Text(e);
    EXPECT_TRUE(e.IsInfo());
    EXPECT_EQ(Text(e), "caller's note");
}

// Rpc against a peer written out by hand over a loopback TCP connection: the
// automatic "protocol" message, dispatch and its nesting, flow-control
// answers, unknown functions, and a peer that goes away. Then how the
// connection's messages reach the system, over TCP and TLS, watched on the
// connection the Rpc makes: small sends are never held back for the peer's
// acknowledgement (the socket option), and each send ends on a message's end
// or says that the rest follows at once, so the peer never waits for the
// rest of one.
#include "client/rpc/Rpc.h"

#include "client/net/NetEndPoint.h"
#include "client/net/NetTcp.h"
#include "client/rpc/RpcTransport.h"
#include "support/error/Error.h"
#include "support/text/TunableTable.h"
#include "tests/common/RpcWire.h"
#include "tests/common/TlsFiles.h"

#include <gtest/gtest.h>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using RpcWire::Frame;
using Vars = RpcWire::Vars;

std::string Text(const Error& e) {
    StrBuf out;
    e.Format(out, 0);
    return out.Text();
}

// The server's side: writes frames and reads what the Rpc sent.
struct Peer {
    std::unique_ptr<NetEndPoint> listener;
    std::unique_ptr<NetTransport> conn;
    std::string pending;

    void Write(const Vars& vars) {
        const std::string f = Frame(vars);
        Error e;
        conn->Send(f.data(), static_cast<int>(f.size()), &e);
    }
    bool Fill(size_t n) {
        while (pending.size() < n) {
            char buf[65536];
            Error e;
            const int got = conn->Receive(buf, sizeof buf, &e);
            if (got <= 0)
                return false;
            pending.append(buf, got);
        }
        return true;
    }
    // The next message, or empty at end of stream.
    Vars Read() {
        Vars out;
        if (!Fill(5))
            return out;
        const uint32_t n = static_cast<unsigned char>(pending[1]) |
                           static_cast<unsigned char>(pending[2]) << 8 |
                           static_cast<unsigned char>(pending[3]) << 16 |
                           static_cast<uint32_t>(static_cast<unsigned char>(pending[4])) << 24;
        if (!Fill(5 + n))
            return out;
        std::string body = pending.substr(5, n);
        pending.erase(0, 5 + n);
        size_t p = 0;
        while (p < body.size()) {
            const size_t z = body.find('\0', p);
            const uint32_t len = static_cast<unsigned char>(body[z + 1]) |
                                 static_cast<unsigned char>(body[z + 2]) << 8 |
                                 static_cast<unsigned char>(body[z + 3]) << 16;
            out.emplace_back(body.substr(p, z - p), body.substr(z + 5, len));
            p = z + 6 + len;
        }
        return out;
    }
};

std::vector<std::string> calls;

void Note(Rpc* rpc, Error*) {
    const StrPtr* f = rpc->GetVar("func");
    const StrPtr* v = rpc->GetVar("v");
    calls.push_back(std::string(f->Text()) + (v ? "=" + std::string(v->Text()) : ""));
}

void Nest(Rpc* rpc, Error* e) {
    Note(rpc, e);
    rpc->Dispatch(0, rpc->GetService()->GetDispatcher());
    // The outer message's variables survive the nested dispatch.
    const StrPtr* v = rpc->GetVar("v");
    calls.push_back("back " + std::string(v ? v->Text() : "?"));
}

// Which of "v" and "w" the message holds, and how many positional arguments.
void Show(Rpc* rpc, Error*) {
    std::string seen = "show";
    for (const char* name : {"v", "w"}) {
        const StrPtr* value = rpc->GetVar(name);
        seen += std::string(" ") + name + "=" + (value ? value->Text() : "-");
    }
    calls.push_back(seen + " args=" + std::to_string(rpc->GetArgc()));
}

constexpr MessageId boom = {MessageId::Code(E_FATAL, 0, EV_NONE, ES_CLIENT, 5), "boom"};

void Fail(Rpc*, Error* e) {
    e->Set(boom);
}

void OnError(Rpc*, Error* e) {
    calls.push_back("errorHandler: " + Text(*e));
}

const RpcFunction table[] = {
    {"note", Note},    {"nest", Nest}, {"show", Show}, {"fail", Fail}, {"errorHandler", OnError},
    {nullptr, nullptr}};

struct Connected {
    RpcService service;
    std::unique_ptr<Rpc> rpc;
    Peer peer;

    explicit Connected(const RpcFunction* functions = table) {
        calls.clear();
        Error e;
        peer.listener = NetEndPoint::Create("127.0.0.1:0", NetEndPoint::AllowTcp, &e);
        peer.listener->Listen(&e);
        service.AddFunctionTable(functions);
        service.SetEndPoint(peer.listener->GetListenAddress(NetAddrWithPort)->Text(), &e);
        service.SetProtocolVar(StrPtr("client"), StrPtr("81"));
        rpc = std::make_unique<Rpc>(&service);
        rpc->Connect(&e);
        EXPECT_FALSE(e.Test()) << Text(e);
        peer.conn = peer.listener->Accept(nullptr, &e);
    }
    // The Rpc closes first, having sent last, so neither side waits for the
    // other's close.
    ~Connected() {
        Error e;
        rpc->Release(&e);
        rpc.reset();
    }
    void Flush() {
        Error e;
        rpc->GetTransport()->Flush(&e, &e);
    }
    void Dispatch() { rpc->Dispatch(0, service.GetDispatcher()); }
};

std::vector<std::string> Names(const Vars& vars) {
    std::vector<std::string> n;
    for (const auto& v : vars)
        n.push_back(v.first);
    return n;
}

TEST(Rpc, FirstCallIsPrecededByTheProtocolMessageOnce) {
    Connected c;
    c.rpc->SetProtocolVar("host", "h1");
    c.rpc->SetProtocolVar("host", "h2"); // replaces
    c.rpc->SetVar("", StrPtr("arg"));
    Error e;
    EXPECT_GT(c.rpc->Invoke("user-one", &e), 0);
    c.rpc->Invoke("user-two", &e);
    EXPECT_FALSE(e.Test()) << Text(e);
    c.Flush();
    const Vars protocol = c.peer.Read();
    EXPECT_EQ(Names(protocol),
              (std::vector<std::string>{"client", "host", "sndbuf", "rcvbuf", "func"}));
    EXPECT_EQ(protocol[1].second, "h2");
    EXPECT_EQ(protocol[4].second, "protocol");
    EXPECT_EQ(c.peer.Read(), (Vars{{"", "arg"}, {"func", "user-one"}}));
    EXPECT_EQ(c.peer.Read(), (Vars{{"func", "user-two"}}));
}

TEST(Rpc, InvokingProtocolItselfSuppressesTheAutomaticMessage) {
    Connected c;
    c.rpc->SetVar("mine", StrPtr("1"));
    Error e;
    c.rpc->Invoke("protocol", &e);
    c.rpc->Invoke("user-x", &e);
    EXPECT_FALSE(e.Test()) << Text(e);
    c.Flush();
    EXPECT_EQ(c.peer.Read(), (Vars{{"mine", "1"}, {"func", "protocol"}}));
    EXPECT_EQ(c.peer.Read(), (Vars{{"func", "user-x"}}));
}

TEST(Rpc, DispatchAnswersFlush1AndStopsAtRelease) {
    Connected c;
    Error e;
    c.rpc->Invoke("user-x", &e);
    c.peer.Write({{"server2", "57"}, {"func", "protocol"}});
    c.peer.Write({{"fseq", "1000"}, {"himark", "2000"}, {"func", "flush1"}});
    c.peer.Write({{"v", "1"}, {"func", "note"}});
    c.peer.Write({{"func", "release"}});
    c.peer.Write({{"v", "after"}, {"func", "note"}});
    c.peer.Write({{"func", "release"}});
    c.Dispatch();
    EXPECT_EQ(calls, (std::vector<std::string>{"note=1"}));
    EXPECT_EQ(c.rpc->GetPeerProtocol(), 57);
    c.Flush();
    c.peer.Read(); // protocol
    c.peer.Read(); // user-x
    EXPECT_EQ(c.peer.Read(), (Vars{{"fseq", "1000"}, {"himark", "2000"}, {"func", "flush2"}}));
    c.Dispatch(); // the next dispatch goes on with the next message
    EXPECT_EQ(calls.back(), "note=after");
}

TEST(Rpc, ReleaseInANestedDispatchEndsBothAndDepthIsLimited) {
    Connected c;
    c.peer.Write({{"v", "outer"}, {"func", "nest"}});
    c.peer.Write({{"v", "inner"}, {"func", "nest"}}); // its dispatch returns at once
    c.peer.Write({{"v", "x"}, {"func", "note"}});
    c.peer.Write({{"func", "release"}});
    c.peer.Write({{"v", "later"}, {"func", "note"}});
    c.Dispatch();
    EXPECT_EQ(calls, (std::vector<std::string>{"nest=outer", "nest=inner", "back inner", "note=x",
                                               "back outer"}));
}

TEST(Rpc, EachDispatchSeesOnlyTheVariablesOfItsOwnMessage) {
    // Dispatches at each depth follow ones that received more variables and
    // arguments (the first a body too large for its buffer to be kept);
    // none of those may show through, nor reach the variables read between
    // dispatches.
    Connected c;
    c.peer.Write({{"v", "1"},
                  {"w", "2"},
                  {"", "a"},
                  {"", "b"},
                  {"big", std::string(20000, 'x')},
                  {"func", "show"}});
    c.peer.Write({{"func", "release"}});
    c.peer.Write({{"func", "show"}});
    c.peer.Write({{"func", "release"}});
    c.peer.Write({{"v", "outer"}, {"func", "nest"}});
    c.peer.Write({{"w", "inner"}, {"", "a"}, {"func", "show"}});
    c.peer.Write({{"func", "release"}});
    c.peer.Write({{"v", "again"}, {"func", "nest"}});
    c.peer.Write({{"func", "show"}});
    c.peer.Write({{"func", "release"}});
    for (int i = 0; i < 4; ++i)
        c.Dispatch();
    EXPECT_EQ(calls,
              (std::vector<std::string>{"show v=1 w=2 args=2", "show v=- w=- args=0", "nest=outer",
                                        "show v=- w=inner args=1", "back outer", "nest=again",
                                        "show v=- w=- args=0", "back again"}));
    EXPECT_EQ(c.rpc->GetVar("v"), nullptr);
    EXPECT_EQ(c.rpc->GetVar("func"), nullptr);
    EXPECT_EQ(c.rpc->GetArgc(), 0);
}

TEST(Rpc, TheFirstFuncOfAMessageNamesItsHandlerAndAMessageWithoutOneEndsTheDispatch) {
    // A message without "func" after ones with it: none of theirs may
    // answer for it.
    Connected c;
    c.peer.Write({{"func", "note"}, {"v", "1"}, {"func", "fail"}});
    c.peer.Write({{"v", "2"}, {"func", "note"}});
    c.peer.Write({{"v", "3"}, {"", "func"}});
    c.peer.Write({{"func", "release"}});
    c.Dispatch();
    EXPECT_EQ(calls, (std::vector<std::string>{"note=1", "note=2"}));
    EXPECT_EQ(Text(*c.rpc->GetIoError()), "Required parameter 'func' not set!");
}

TEST(Rpc, HandlerFailuresAndUnknownFunctionsGoToTheErrorHandler) {
    Connected c;
    c.peer.Write({{"func", "nosuch"}});
    c.peer.Write({{"func", "fail"}});
    c.peer.Write({{"func", "release"}});
    c.Dispatch();
    EXPECT_EQ(calls,
              (std::vector<std::string>{"errorHandler: Internal function 'nosuch' unregistered!",
                                        "errorHandler: Operation 'fail' failed.\nboom"}));
}

constexpr MessageId outerFault = {MessageId::Code(E_FAILED, 0, EV_NONE, ES_CLIENT, 6),
                                  "outer fault"};

// A handler whose message's dispatch nests another, as a call made while the
// peer still sends would; "keep" has failed before it, "pass" has not.
void NestAfter(Rpc* rpc, Error* e, bool failFirst) {
    if (failFirst)
        e->Set(outerFault);
    rpc->Dispatch(0, rpc->GetService()->GetDispatcher());
    calls.push_back("back: " + (e->Test() ? Text(*e) : std::string("clean")));
}

void Keep(Rpc* rpc, Error* e) {
    NestAfter(rpc, e, true);
}

void Pass(Rpc* rpc, Error* e) {
    NestAfter(rpc, e, false);
}

// Names the message whose variables it reads, and ends the dispatch as the
// client's own does.
void OnErrorOf(Rpc* rpc, Error* e) {
    const StrPtr* v = rpc->GetVar("v");
    calls.push_back("errorHandler v=" + std::string(v ? v->Text() : "-") + ": " + Text(*e));
    rpc->EndDispatch();
}

TEST(Rpc, EachDispatchLevelKeepsTheErrorOfItsOwnMessage) {
    static const RpcFunction levels[] = {{"keep", Keep},
                                         {"pass", Pass},
                                         {"note", Note},
                                         {"fail", Fail},
                                         {"errorHandler", OnErrorOf},
                                         {nullptr, nullptr}};
    const std::string inner = "errorHandler v=inner: Operation 'fail' failed.\nboom";
    const struct {
        const char* outer;
        const char* nested;
        std::vector<std::string> calls;
        const char* last; // the handler error the connection keeps at the end
    } cases[] = {
        {"keep",
         "note",
         {"note=inner", "back: outer fault", "errorHandler v=outer: outer fault"},
         "outer fault"},
        {"keep",
         "fail",
         {inner, "back: outer fault", "errorHandler v=outer: outer fault"},
         "outer fault"},
        {"pass", "fail", {inner, "back: clean"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.outer) + " around " + c.nested);
        Connected conn(levels);
        conn.peer.Write({{"v", "outer"}, {"func", c.outer}});
        conn.peer.Write({{"v", "inner"}, {"func", c.nested}});
        conn.peer.Write({{"func", "release"}});
        conn.Dispatch();
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(Text(*conn.rpc->GetHandlerError()), c.last);
    }
}

TEST(Rpc, TheDispatcherFindsOnlyTheExactNameAndLaterTablesHideEarlierOnes) {
    static const RpcFunction first[] = {
        {"flush1", Note}, {"note", Note}, {"flush1", nullptr}, {nullptr, nullptr}};
    static const RpcFunction second[] = {{"note", nullptr}, {nullptr, nullptr}};
    RpcDispatcher d;
    d.Add(first);
    d.Add(second);
    static const struct {
        std::string name;
        const RpcFunction* row;
    } cases[] = {
        {"flush1", &first[0]},
        {"note", &second[0]},
        {"flush", nullptr},
        {"flush12", nullptr},
        {std::string("flush1\0", 7), nullptr},
        {std::string("flush1\0xxxxxxxxx", 16), nullptr}, // read past the row once
        {"", nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(d.Find(StrPtr(c.name.data(), static_cast<uint32_t>(c.name.size()))), c.row)
            << c.name;
}

TEST(Rpc, TheDispatcherTellsApartManyNamesThatShareTheirLengthAndEnds) {
    // Names alike in length and in their first and last eight bytes, many
    // more than the first table holds: each finds its own row, and a name
    // alike in the same way but added by no table finds none.
    std::vector<std::string> names;
    std::vector<RpcFunction> rows;
    for (int i = 0; i < 300; ++i) {
        char middle[8];
        std::snprintf(middle, sizeof middle, "%03d", i);
        names.push_back(std::string("client-") + middle + "-Message");
    }
    for (const std::string& n : names)
        rows.push_back({n.c_str(), Note});
    rows.push_back({nullptr, nullptr});
    RpcDispatcher d;
    d.Add(rows.data());
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(d.Find(StrPtr(names[i].c_str())), &rows[i]) << names[i];
    for (const char* other : {"client-300-Message", "client-00-Message", "client-0000-Message",
                              "client-Message", "client-000-Messag"})
        EXPECT_EQ(d.Find(StrPtr(other)), nullptr) << other;
    EXPECT_EQ(RpcDispatcher().Find(StrPtr("client-000-Message")), nullptr);
}

TEST(Rpc, WithoutAnErrorHandlerFailuresGoToTheLog) {
    static const RpcFunction plain[] = {{"note", Note}, {nullptr, nullptr}};
    Connected c(plain);
    c.peer.Write({{"func", "nosuch"}});
    c.peer.Write({{"func", "release"}});
    testing::internal::CaptureStderr();
    c.Dispatch();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(" error:\n\tInternal function 'nosuch' unregistered!\n"), std::string::npos)
        << log;
}

TEST(Rpc, PeerThatGoesAwayEndsDispatchWithPartnerExited) {
    Connected c;
    c.peer.Write({{"v", "1"}, {"func", "note"}});
    c.peer.conn->Close();
    c.Dispatch();
    EXPECT_EQ(calls, (std::vector<std::string>{"note=1"}));
    EXPECT_TRUE(c.rpc->IsDropped());
    EXPECT_EQ(Text(*c.rpc->GetIoError()), "Partner exited unexpectedly.");
    Error e;
    EXPECT_EQ(c.rpc->Invoke("user-x", &e), 0);          // sticky until the next Connect
    EXPECT_EQ(Text(e), "Partner exited unexpectedly."); // and reported to the caller
}

TEST(Rpc, UnsolicitedFlush2LeavesTheCountersAtZero) {
    Connected c;
    c.peer.Write({{"fseq", "5000"}, {"rseq", "70"}, {"func", "flush2"}});
    c.peer.Write({{"func", "release"}});
    c.Dispatch();
    EXPECT_EQ(c.rpc->Outstanding(), 0);
    EXPECT_EQ(c.rpc->DuplexReceived(), 0);
}

TEST(Rpc, LoopbackParsesTheOutgoingMessageAsReceived) {
    RpcService service;
    Rpc rpc(&service);
    rpc.SetVar("a", StrPtr("1"));
    rpc.SetVar("", StrPtr("p"));
    Error e;
    rpc.Loopback(&e);
    ASSERT_FALSE(e.Test());
    ASSERT_TRUE(rpc.GetVar("a"));
    EXPECT_STREQ(rpc.GetVar("a")->Text(), "1");
    ASSERT_EQ(rpc.GetArgc(), 1);
    EXPECT_EQ(std::string(rpc.GetArgv(0)->Text(), rpc.GetArgv(0)->Length()), "p");
    EXPECT_EQ(rpc.GetArgv(1), nullptr);
    rpc.Connect(&e); // no endpoint was set
    EXPECT_TRUE(e.Test());
}

TEST(Rpc, InputThatCannotBeDecodedEndsTheDispatchWithOneError) {
    // Bytes that fail to inflate after "compress1", a bad check byte with
    // the rest of its message and a good message after it, and a body whose
    // variables run past its end.
    std::string badHeader = Frame({{"v", "1"}, {"func", "note"}});
    badHeader[0] = static_cast<char>(badHeader[0] ^ 1);
    std::string badBody = Frame({{"v", "2"}, {"func", "note"}});
    badBody[5 + 2] = static_cast<char>(200); // the value of "v" runs past the body
    struct {
        std::string before;
        std::string bytes;
        const char* message;
    } const cases[] = {
        {Frame({{"func", "compress1"}}), std::string(21, '\xff'), "Inflate failed!"},
        {"", badHeader + Frame({{"v", "3"}, {"func", "note"}}),
         "RpcTransport: partner is not a Vorquill client/server."},
        {"", badBody + Frame({{"v", "3"}, {"func", "note"}}),
         "RpcTransport: partner is not a Vorquill client/server."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Connected conn;
        const std::string bytes = c.before + c.bytes;
        Error e;
        conn.peer.conn->Send(bytes.data(), static_cast<int>(bytes.size()), &e);
        conn.Dispatch();
        EXPECT_TRUE(calls.empty());
        EXPECT_TRUE(conn.rpc->IsDropped());
        EXPECT_EQ(Text(*conn.rpc->GetIoError()), c.message);
    }
}

// The call that ends an exchange: the peer answers it.
const char lastCall[] = "reply-now";

// The bytes of one call carrying a "data" value of n bytes, framed.
uint32_t CallBytes(size_t n) {
    return static_cast<uint32_t>(5 + (4 + 1 + 4 + n + 1) + (4 + 1 + 4 + sizeof lastCall - 1 + 1));
}

// The connection the Rpc makes, wrapped: notes each send step (where in the
// stream it was asked to end, whether it said that more of a message follows
// at once, how far it got, and whether the socket was corked after it) and
// keeps every byte sent, so that the messages' ends can be read back.
class WatchedTransport : public NetTransport {
public:
    struct Step {
        size_t asked; // the stream offset the step was asked to send up to
        size_t sent;  // the stream offset it sent up to
        bool more;
        bool corked;
    };
    std::string stream;
    std::vector<Step> steps;

    explicit WatchedTransport(std::unique_ptr<NetTransport> t) : inner(std::move(t)) {}

    int Socket() const { return static_cast<NetTcpTransport*>(inner.get())->GetSocket(); }
    bool Corked() const {
        int on = 0;
        socklen_t len = sizeof on;
        EXPECT_EQ(getsockopt(Socket(), IPPROTO_TCP, TCP_CORK, &on, &len), 0);
        return on != 0;
    }

    int SendOrReceive(NetIoPtrs& io, Error* sendError, Error* receiveError) override {
        const char* from = io.sendFrom;
        const size_t asked = static_cast<size_t>(io.sendEnd - io.sendFrom);
        const bool more = io.sendMore;
        const int moved = inner->SendOrReceive(io, sendError, receiveError);
        if (asked) {
            const size_t start = stream.size();
            stream.append(from, static_cast<size_t>(io.sendFrom - from));
            steps.push_back({start + asked, stream.size(), more, Corked()});
        }
        return moved;
    }

    int IsAlive() override { return inner->IsAlive(); }
    void DoHandshake(Error* e) override { inner->DoHandshake(e); }
    const StrPtr* GetAddress(int flags) override { return inner->GetAddress(flags); }
    const StrPtr* GetPeerAddress(int flags) override { return inner->GetPeerAddress(flags); }
    int GetPort() override { return inner->GetPort(); }
    bool IsIPv6() override { return inner->IsIPv6(); }
    int IsAccepted() override { return inner->IsAccepted(); }
    void Send(const char* data, int length, Error* e) override { inner->Send(data, length, e); }
    int Receive(char* buffer, int length, Error* e) override {
        return inner->Receive(buffer, length, e);
    }
    void Close() override { inner->Close(); }
    void SetKeepAlive(KeepAlive* k) override { inner->SetKeepAlive(k); }
    void SetNoDelay() override { inner->SetNoDelay(); }
    int GetSendBuffering() override { return inner->GetSendBuffering(); }
    int GetRecvBuffering() override { return inner->GetRecvBuffering(); }
    void GetPeerFingerprint(StrBuf& out) override { inner->GetPeerFingerprint(out); }

private:
    std::unique_ptr<NetTransport> inner;
};

// Hands the Rpc its connections wrapped.
class WatchingEndPoint : public NetEndPoint {
public:
    WatchedTransport* last = nullptr; // owned by the Rpc

    explicit WatchingEndPoint(std::unique_ptr<NetEndPoint> e) : real(std::move(e)) {}
    const StrPtr* GetListenAddress(int flags) override { return real->GetListenAddress(flags); }
    void Listen(Error* e) override { real->Listen(e); }
    void StopListening() override { real->StopListening(); }
    std::unique_ptr<NetTransport> Connect(Error* e) override {
        std::unique_ptr<NetTransport> t = real->Connect(e);
        if (e->Test())
            return nullptr;
        auto watched = std::make_unique<WatchedTransport>(std::move(t));
        last = watched.get();
        return watched;
    }
    std::unique_ptr<NetTransport> Accept(KeepAlive* k, Error* e) override {
        return real->Accept(k, e);
    }

private:
    std::unique_ptr<NetEndPoint> real;
};

// An Rpc over a watched connection and, on a thread of its own, an
// RpcTransport playing the depot, over TCP or TLS.
struct Connection {
    TlsFiles files;
    std::unique_ptr<NetEndPoint> listener;
    RpcService service;
    WatchedTransport* watched = nullptr;
    std::unique_ptr<Rpc> rpc;
    std::unique_ptr<RpcTransport> peer;
    std::thread peerThread;

    explicit Connection(bool tls) {
        Error e;
        if (tls) {
            files.Write();
            setenv("VQSSLDIR", files.dir.c_str(), 1);
        }
        listener = NetEndPoint::Create(tls ? "ssl:127.0.0.1:0" : "127.0.0.1:0",
                                       NetEndPoint::AllowNetwork, &e);
        listener->Listen(&e);
        unsetenv("VQSSLDIR");
        EXPECT_FALSE(e.Test()) << Text(e);
        std::string target = listener->GetListenAddress(NetAddrWithPort)->Text();
        if (tls)
            target = "ssl:" + target;
        auto watching = std::make_unique<WatchingEndPoint>(
            NetEndPoint::Create(target.c_str(), NetEndPoint::AllowNetwork, &e));
        WatchingEndPoint* endpoint = watching.get();
        service.SetEndPoint(std::move(watching));
        rpc = std::make_unique<Rpc>(&service);
        rpc->Connect(&e);
        EXPECT_FALSE(e.Test()) << Text(e);
        watched = endpoint->last;
        peer = std::make_unique<RpcTransport>(listener->Accept(nullptr, &e));
        EXPECT_FALSE(e.Test()) << Text(e);
        peerThread = std::thread([this] { Answer(); });
        rpc->DoHandshake(&e);
        EXPECT_FALSE(e.Test()) << Text(e);
    }
    ~Connection() {
        rpc->Disconnect();
        peerThread.join();
    }

    // The depot's side: "release" after each exchange's last call, until
    // the connection ends.
    void Answer() {
        Error e;
        peer->DoHandshake(&e);
        RpcRecvBuffer in;
        while (!e.Test() && peer->ReceiveMessage(in.Body(), &e, &e) == 1) {
            in.Parse(&e);
            const StrPtr* f = in.Vars().FindVar(StrPtr("func"));
            if (!f || *f != StrPtr(lastCall))
                continue;
            RpcSendBuffer release;
            release.SetVar("func", StrPtr("release"));
            peer->SendMessage(&release, &e, &e);
            peer->Flush(&e, &e);
        }
    }

    // Where each message the Rpc sent ends in its stream.
    std::set<size_t> MessageEnds() const {
        const std::string& s = watched->stream;
        std::set<size_t> ends;
        for (size_t at = 0; at + 5 <= s.size();) {
            const uint32_t n = static_cast<unsigned char>(s[at + 1]) |
                               static_cast<unsigned char>(s[at + 2]) << 8 |
                               static_cast<unsigned char>(s[at + 3]) << 16 |
                               static_cast<uint32_t>(static_cast<unsigned char>(s[at + 4])) << 24;
            at += 5 + n;
            ends.insert(at);
        }
        return ends;
    }
    // Data segments the system sent so far: how the sends became segments
    // is the system's choice (the peer's window, scheduling), so this only
    // describes a failure.
    uint32_t DataSegmentsSent() {
        tcp_info info{};
        socklen_t len = sizeof info;
        EXPECT_EQ(getsockopt(watched->Socket(), IPPROTO_TCP, TCP_INFO, &info, &len), 0);
        return info.tcpi_data_segs_out;
    }
    // `calls` calls of a value of `size` bytes, the last of them answered.
    void Exchange(int calls, size_t size) {
        const std::string value(size, 'v');
        Error e;
        for (int i = 0; i < calls; ++i) {
            rpc->SetVar("data", StrPtr(value.data(), static_cast<uint32_t>(value.size())));
            rpc->Invoke(i + 1 < calls ? "write-file" : lastCall, &e);
        }
        rpc->Dispatch(0, service.GetDispatcher());
        EXPECT_FALSE(e.Test()) << Text(e);
        EXPECT_FALSE(rpc->IsDropped()) << Text(*rpc->GetIoError());
    }
};

// The exchanges have the shapes of the depot's (a login reply, a file's
// content, many files or sync lines before one reply, pieces of a large
// file). Small sends are never held back for the peer's acknowledgement
// (the socket option), and every send step ends on a message's end or says
// that the rest follows at once (the system may then hold a short last
// segment back: TLS, which writes records of its own, corks the socket).
// A step that sent all it was asked, with nothing said to follow, leaves
// nothing corked: the peer never waits for the rest of a message.
TEST(Rpc, NoSendIsHeldBackAndEachSendEndsOnAMessageOrSaysTheRestFollows) {
    // The value that makes a call exactly fill the send buffer.
    const size_t fill = static_cast<size_t>(TunableTable::Get(TUN_NET_BUFSIZE)) - CallBytes(0);
    const struct {
        const char* what;
        int calls;
        size_t size;
    } exchanges[] = {
        {"a login or trust reply", 1, 40},
        {"a call that exactly fills the send buffer", 1, fill},
        {"a call one byte larger than the send buffer", 1, fill + 1},
        {"a 4 KiB file's content", 1, 4096},
        {"twenty 4 KiB files before the reply", 20, 4096},
        {"a hundred sync lines before the reply", 100, 120},
        {"a 32 KiB piece of a large file", 1, 32768},
        {"five 32 KiB pieces before the reply", 5, 32768},
        {"two 100 KiB pieces before the reply", 2, 100 << 10},
    };
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "TCP");
        Connection c(tls);
        ASSERT_NE(c.watched, nullptr);
        int noDelay = 0;
        socklen_t len = sizeof noDelay;
        ASSERT_EQ(getsockopt(c.watched->Socket(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &len), 0);
        EXPECT_NE(noDelay, 0);
        c.Exchange(1, 10); // the protocol message and the handshake go first
        for (const auto& x : exchanges) {
            const size_t first = c.watched->steps.size();
            const uint32_t before = c.DataSegmentsSent();
            c.Exchange(x.calls, x.size);
            SCOPED_TRACE(std::string(x.what) + ": " + std::to_string(x.calls) + " calls went as " +
                         std::to_string(c.watched->steps.size() - first) + " send steps, " +
                         std::to_string(c.DataSegmentsSent() - before) + " data segments");
            const std::set<size_t> ends = c.MessageEnds();
            ASSERT_GT(c.watched->steps.size(), first);
            for (size_t i = first; i < c.watched->steps.size(); ++i) {
                const WatchedTransport::Step& s = c.watched->steps[i];
                EXPECT_TRUE(s.more || ends.count(s.asked)) << "a send ends at " << s.asked;
                if (s.sent == s.asked && !s.more) {
                    EXPECT_FALSE(s.corked) << "held back at " << s.sent;
                }
                if (tls && s.more) {
                    EXPECT_TRUE(s.corked) << "not corked at " << s.sent;
                }
            }
            EXPECT_FALSE(c.watched->steps.back().more);
            EXPECT_EQ(c.watched->steps.back().sent, c.watched->steps.back().asked);
            EXPECT_TRUE(ends.count(c.watched->stream.size()));
        }
    }
}

} // namespace

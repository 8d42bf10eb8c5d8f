// Command-pipe endpoints and transports with real child processes.
#include "client/net/NetStdio.h"

#include "support/error/Error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unistd.h>

namespace {

std::string Text(const Error& e) {
    StrBuf out;
    e.Format(out, 0);
    return out.Text();
}

// Says no at the first asking, so a wait that consults it ends at once.
struct GiveUp : KeepAlive {
    int IsAlive() override { return 0; }
};

std::unique_ptr<NetEndPoint> Make(const char* port) {
    Error e;
    std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(port, NetEndPoint::AllowAll, &e));
    EXPECT_FALSE(e.Test()) << Text(e);
    return ep;
}

TEST(NetStdio, ConnectRunsTheCommandAndCarriesBytesUnchanged) {
    auto ep = Make("rsh:cat");
    Error e;
    std::unique_ptr<NetTransport> t(ep->Connect(&e));
    ASSERT_TRUE(t) << Text(e);
    EXPECT_EQ(t->IsAccepted(), 0);
    // A command pipe has neither port nor network address, hence -1 and "unknown".
    EXPECT_EQ(t->GetPort(), -1);
    EXPECT_STREQ(t->GetPeerAddress(0)->Text(), "unknown");
    EXPECT_STREQ(ep->GetListenAddress(0)->Text(), "unknown");
    // The length is given because the literal holds a zero byte, where a plain C string would end.
    // The carriage return and newlines show that line ends are not translated.
    const std::string data("a\r\nb\0c\n", 7);
    t->Send(data.data(), static_cast<int>(data.size()), &e);
    std::string got;
    char buf[64];
    while (got.size() < data.size()) {
        const int n = t->Receive(buf, sizeof buf, &e);
        ASSERT_GT(n, 0) << Text(e);
        got.append(buf, n);
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(t->IsAlive(), 1);
}

TEST(NetStdio, EndOfTheCommandsOutputIsEndOfStream) {
    // Run with and without a keep-alive, as the end of output must look the same either way: 0 and
    // no error.
    for (bool withKeepAlive : {false, true}) {
        SCOPED_TRACE(withKeepAlive);
        auto ep = Make("jsh:true");
        Error e;
        std::unique_ptr<NetTransport> t(ep->Connect(&e));
        ASSERT_TRUE(t) << Text(e);
        struct Forever : KeepAlive {
            int IsAlive() override { return 1; }
        } forever;
        if (withKeepAlive)
            t->SetKeepAlive(&forever);
        char buf[8];
        EXPECT_EQ(t->Receive(buf, sizeof buf, &e), 0);
        EXPECT_FALSE(e.Test()) << Text(e);
    }
}

TEST(NetStdio, KeepAliveThatGivesUpEndsAWaitingReceive) {
    auto ep = Make("rsh:cat");
    Error e;
    std::unique_ptr<NetTransport> t(ep->Connect(&e));
    ASSERT_TRUE(t);
    GiveUp k;
    t->SetKeepAlive(&k);
    char buf[8];
    // With no input, cat writes nothing, so only the keep-alive can end this wait. The result is
    // 0, as at end of stream; the Error tells them apart.
    EXPECT_EQ(t->Receive(buf, sizeof buf, &e), 0);
    EXPECT_EQ(Text(e), "TCP receive interrupted by client.");
}

TEST(NetStdio, ACommandThatCannotStartLeavesTheRunnersMessage) {
    auto ep = Make("rsh:/nonexistent/vq-no-such-command");
    Error e;
    // The failed start shows up in Connect itself, not at the first send or receive.
    EXPECT_EQ(ep->Connect(&e), nullptr);
    EXPECT_NE(Text(e).find("/nonexistent/vq-no-such-command"), std::string::npos) << Text(e);
}

TEST(NetStdio, TransportOnGivenDescriptorsClosesBothOnce) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Both descriptors belong to one pipe, so the transport receives what it sent; two bytes fit
    // in the pipe without a reader.
    NetStdioTransport t(p[0], p[1], true);
    EXPECT_EQ(t.IsAccepted(), 1);
    Error e;
    t.Send("xy", 2, &e);
    char buf[2];
    EXPECT_EQ(t.Receive(buf, 2, &e), 2);
    t.Close();
    // A repeated close must not touch the descriptor numbers, which the process may have reused by
    // then.
    t.Close();
    EXPECT_EQ(t.IsAlive(), 0);
}

} // namespace

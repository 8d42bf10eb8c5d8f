#include "ftpd/wire/FtpControlConn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/net/MsgNet.h"
#include "ftpd/wire/MsgFtpReply.h"
#include "ftpd/wire/MsgFtpWire.h"
#include "tests/common/FakeNet.h"
#include "tests/common/TunableScope.h"
#include "tests/ftpd/wire/ControlClient.h"

namespace {

std::string Str(const StrBuf& b) {
    return std::string(b.Text(), b.Length());
}

// The bytes of text in chunks of n, as a client's sends may come.
std::vector<std::string> Chunks(const std::string& text, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size(); i += n)
        out.push_back(text.substr(i, n));
    return out;
}

struct Conn {
    FakeTransport* net = new FakeTransport; // owned by the connection
    FtpControlConn conn{std::unique_ptr<NetTransport>(net)};
};

} // namespace

TEST(FtpControlConn, RepliesLeaveWithoutWaitingForTheClientsAcknowledgement) {
    Conn c;
    EXPECT_TRUE(c.net->noDelay);
}

TEST(FtpControlConn, LinesArriveOneByOneFromOneChunk) {
    Conn c;
    c.net->chunks = {"USER ann\r\nPASS secret\r\n"};
    StrBuf line;
    Error e;
    c.conn.ReadLine(&line, &e);
    EXPECT_EQ(Str(line), "USER ann");
    c.conn.ReadLine(&line, &e);
    EXPECT_EQ(Str(line), "PASS secret");
    EXPECT_EQ(c.net->receives, 1);
    EXPECT_FALSE(e.Test());
}

TEST(FtpControlConn, DuringATransferAborAndTheClientsEndAreSeenAndOtherLinesWait) {
    using Event = FtpControlConn::TransferEvent;
    std::string noops;
    for (int i = 0; i < 300; i++)
        noops += "NOOP\r\n";
    std::vector<std::string> noopLines(300, "NOOP");
    noopLines.push_back("ABOR");
    const struct {
        std::vector<std::string> chunks;
        Event event;
        std::vector<std::string> lines; // read afterwards
    } cases[] = {
        {{}, Event::None, {}},
        {{"STAT\r\n"}, Event::None, {"STAT"}},
        {{"NOOP\r\nabor\r\n"}, Event::Abort, {"NOOP", "abor"}},
        // Telnet IP and Synch before it; the urgent byte read on its own.
        {{"\xff\xf4\xff\xf2"
          "ABOR\r",
          "\n"},
         Event::Abort,
         {"ABOR"}},
        {{"ABORT\r\n"}, Event::None, {"ABORT"}},
        {{"NOOP\r\n", ""}, Event::Ended, {"NOOP", "QUIT"}},
        // Far more lines before the ABOR than one line may hold.
        {Chunks(noops + "ABOR\r\n", 256), Event::Abort, noopLines},
    };
    for (const auto& k : cases) {
        Conn c;
        c.net->tellsInput = true;
        c.net->chunks.assign(k.chunks.begin(), k.chunks.end());
        EXPECT_EQ(c.conn.CheckDuringTransfer(), k.event) << k.chunks.size();
        EXPECT_EQ(c.conn.PeerEnded(), k.event == Event::Ended);
        for (const std::string& want : k.lines) {
            StrBuf line;
            Error e;
            c.conn.ReadLine(&line, &e);
            EXPECT_EQ(Str(line), want);
        }
    }
}

TEST(FtpControlConn, ALineAndTheConnectionsEndFoundInOneLookCountInTheirOrder) {
    using Event = FtpControlConn::TransferEvent;
    using End = ControlClient::End;
    const struct {
        std::vector<std::string> chunks;
        End end;
        Event event;
        std::vector<std::string> lines; // read afterwards, before the end
    } cases[] = {
        {{"ABOR\r\n"}, End::Reset, Event::Abort, {"ABOR"}},
        {{"ABOR\r\n"}, End::Close, Event::Abort, {"ABOR"}},
        {{"NOOP\r\nABOR\r\n"}, End::Reset, Event::Abort, {"NOOP", "ABOR"}},
        {{"NOOP\r\n"}, End::Reset, Event::Ended, {"NOOP"}},
        {{"NOOP\r\n"}, End::Close, Event::Ended, {"NOOP"}},
        {{}, End::Reset, Event::Ended, {}},
        // Half a line is no ABOR.
        {{"ABOR"}, End::Reset, Event::Ended, {}},
    };
    for (const auto& k : cases) {
        const std::string row =
            (k.chunks.empty() ? "" : k.chunks[0]) + (k.end == End::Reset ? " reset" : " close");
        ScriptedControl c;
        c.net->chunks.assign(k.chunks.begin(), k.chunks.end());
        c.net->end = k.end;
        EXPECT_EQ(c.conn.CheckDuringTransfer(), k.event) << row;
        StrBuf line;
        Error e;
        for (const std::string& want : k.lines) {
            c.conn.ReadLine(&line, &e);
            EXPECT_EQ(Str(line), want) << row;
        }
        // Then the end: read as QUIT, or as the reset's failure.
        c.conn.ReadLine(&line, &e);
        EXPECT_TRUE(e.Test() || Str(line) == "QUIT") << row;
    }
}

TEST(FtpControlConn, AfterAnUploadsReplyALineFoundWithTheResetCountsFirst) {
    using End = ControlClient::End;
    const struct {
        std::vector<std::string> chunks; // what came after the reply
        End end;
        bool quietUntilReply;   // the client sent nothing during the upload
        int64_t unacknowledged; // of the replies, as the end left them
        bool unread;
    } cases[] = {
        // The client read its 226, sent its next command and reset at once.
        {{"QUIT\r\n"}, End::Reset, true, 0, false},
        {{"NOOP\r\n"}, End::Reset, true, 0, false},
        // A killed client's earlier line: it acknowledges nothing, or may
        // have been written before the reply came.
        {{"QUIT\r\n"}, End::Reset, true, 40, true},
        {{"QUIT\r\n"}, End::Reset, false, 0, true},
        // A reset alone.
        {{}, End::Reset, true, 0, true},
        // A close tells by what it acknowledged, a line or not.
        {{"QUIT\r\n"}, End::Close, false, 0, false},
        {{}, End::Close, true, 40, true},
        {{}, End::Close, true, 0, false},
        // No end within the window (none: the fake is not measured).
        {{"QUIT\r\n"}, End::None, false, 0, false},
        {{}, End::None, true, 40, false},
    };
    for (const auto& k : cases) {
        const std::string row = (k.chunks.empty() ? "-" : k.chunks[0]) + " end " +
                                std::to_string(static_cast<int>(k.end)) + " quiet " +
                                std::to_string(k.quietUntilReply) + " unacknowledged " +
                                std::to_string(k.unacknowledged);
        ScriptedControl c;
        c.net->chunks.assign(k.chunks.begin(), k.chunks.end());
        c.net->end = k.end;
        c.net->unacknowledged = k.unacknowledged;
        EXPECT_EQ(c.conn.ReplyLeftUnread(c.conn.TakenIn(), k.quietUntilReply, 0), k.unread) << row;
    }
}

namespace {

// A client whose next bytes or end come at a moment of the watch's own
// clock, milliseconds after the watch starts (the tick count may wrap
// meanwhile). Each wait of the server's moves the clock on: it ends when
// its time is up or the moment has come, and the server resumes lateMs
// after that, as on a busy host. A stop of the session (stopAt) comes
// with the first wait that reaches its moment.
struct TimedClient : ControlClient {
    uint32_t base = 0;
    int elapsed = 0;
    int comes = -1; // -1: nothing comes
    std::vector<std::string> lines;
    End then = End::None;
    int lateMs = 0;
    int64_t roundTripUs = 0;
    int stopAt = -1;
    FtpControlConn* conn = nullptr;

    uint32_t Now() const { return base + static_cast<uint32_t>(elapsed); }
    bool InputWaits(int ms) override {
        if (ControlClient::InputWaits(ms))
            return true;
        const int until = elapsed + ms;
        const bool due = comes >= 0 && comes <= until;
        elapsed = (due ? std::max(comes, elapsed) : until) + (ms > 0 ? lateMs : 0);
        if (stopAt >= 0 && stopAt <= elapsed) {
            conn->Interrupt();
            stopAt = -1;
        }
        if (comes < 0 || comes > elapsed)
            return false;
        chunks.assign(lines.begin(), lines.end());
        end = then;
        comes = -1;
        return ControlClient::InputWaits(ms);
    }
    int64_t LeastRoundTripUs() override { return roundTripUs; }
};

} // namespace

TEST(FtpControlConn, TheWatchAfterAnUploadsReplyLastsItsWindowFromTheDataEnd) {
    using End = ControlClient::End;
    const struct {
        const char* row;
        int64_t roundTripUs;
        int spentMs; // from the data's end to the watch's start
        int lateMs;  // of each wait
        int stopAt;  // ms after the watch's start; 0: before it, -1: none
        bool quietUntilReply;
        int comes; // ms after the watch's start; -1: nothing
        std::vector<std::string> lines;
        End end;
        int64_t unacknowledged;
        bool unread;
        int endsAt; // ms after the watch's start
    } cases[] = {
        // The window: the floor, with the least round trip, at most the cap.
        {"floor", 0, 0, 0, -1, true, -1, {}, End::None, 0, false, 250},
        {"round trip", 40000, 0, 0, -1, true, -1, {}, End::None, 0, false, 290},
        {"cap", 5000000, 0, 0, -1, true, -1, {}, End::None, 0, false, 2000},
        // Counted from the data's end: what came before the watch counts.
        {"spent", 0, 100, 0, -1, true, -1, {}, End::None, 0, false, 150},
        {"spent whole", 0, 400, 0, -1, true, -1, {}, End::None, 0, false, 0},
        {"reset already", 0, 400, 0, -1, true, 0, {}, End::Reset, 0, true, 0},
        // A reset within the window undoes; after it, it is a live
        // client's abortive close.
        {"reset within", 0, 0, 0, -1, true, 249, {}, End::Reset, 0, true, 249},
        {"reset after", 0, 0, 0, -1, true, 251, {}, End::Reset, 0, false, 250},
        {"reset after, spent", 0, 100, 0, -1, true, 200, {}, End::Reset, 0, false, 150},
        {"reset within cap", 5000000, 0, 0, -1, true, 1999, {}, End::Reset, 0, true, 1999},
        {"reset after cap", 5000000, 0, 0, -1, true, 2001, {}, End::Reset, 0, false, 2000},
        // A close tells by what it acknowledged, at once.
        {"close unread", 0, 0, 0, -1, true, 100, {}, End::Close, 40, true, 100},
        {"close read", 0, 0, 0, -1, true, 100, {}, End::Close, 0, false, 100},
        // A line that acknowledges the reply ends the watch at once; one
        // that cannot tell (the client sent during the upload) does not.
        {"line", 0, 0, 0, -1, true, 100, {"NOOP\r\n"}, End::Reset, 0, false, 100},
        {"line not telling", 0, 0, 0, -1, false, 100, {"NOOP\r\n"}, End::None, 0, false, 250},
        {"line, then reset", 0, 0, 0, -1, false, 100, {"NOOP\r\n"}, End::Reset, 0, true, 100},
        // A busy host: what came while the server's wait ran late is
        // found; the watch lasts no longer than that late wait.
        {"late, reset during", 0, 0, 300, -1, true, 400, {}, End::Reset, 0, true, 550},
        {"late, reset after", 0, 0, 300, -1, true, 600, {}, End::Reset, 0, false, 550},
        // A stop that reaches the session before or while it watches is no
        // sign that the client lived: the watch goes on.
        {"stop before", 0, 0, 0, 0, true, 100, {}, End::Reset, 0, true, 100},
        {"stop within", 0, 0, 0, 50, true, 200, {}, End::Reset, 0, true, 200},
        {"stop, nothing", 0, 0, 0, 0, true, -1, {}, End::None, 0, false, 250},
    };
    // The tick count far from and near its wrap.
    for (const uint32_t base : {uint32_t{5}, uint32_t{0xFFFFFF00}}) {
        for (const auto& k : cases) {
            const std::string row = std::string(k.row) + " at " + std::to_string(base);
            auto* net = new TimedClient;
            FtpControlConn conn{std::unique_ptr<NetTransport>(net)};
            net->base = base;
            net->roundTripUs = k.roundTripUs;
            net->lateMs = k.lateMs;
            net->comes = k.comes;
            net->lines = k.lines;
            net->then = k.end;
            net->unacknowledged = k.unacknowledged;
            net->conn = &conn;
            if (k.stopAt == 0)
                conn.Interrupt();
            else
                net->stopAt = k.stopAt;
            conn.SetTickClock([net] { return net->Now(); });
            EXPECT_EQ(conn.ReplyLeftUnread(conn.TakenIn(), k.quietUntilReply, k.spentMs), k.unread)
                << row;
            EXPECT_EQ(net->elapsed, k.endsAt) << row;
        }
    }
}

TEST(FtpControlConn, AnAborThatCameWithTheTransfersCommandIsSeenBehindOtherLines) {
    Conn c;
    c.net->tellsInput = true;
    c.net->chunks = {"STOR x\r\nNOOP\r\nABOR\r\n"};
    StrBuf line;
    Error e;
    c.conn.ReadLine(&line, &e);
    EXPECT_EQ(Str(line), "STOR x");
    // Nothing more waits to be received: the look finds the ABOR queued.
    EXPECT_EQ(c.conn.CheckDuringTransfer(), FtpControlConn::TransferEvent::Abort);
    EXPECT_EQ(c.conn.CheckDuringTransfer(), FtpControlConn::TransferEvent::Abort);
    for (const char* want : {"NOOP", "ABOR"}) {
        c.conn.ReadLine(&line, &e);
        EXPECT_EQ(Str(line), want);
    }
    EXPECT_EQ(c.net->receives, 1);
    EXPECT_FALSE(e.Test());
}

TEST(FtpControlConn, LineLengthLimit) {
    static const struct {
        size_t length; // of the line before its CRLF
        size_t chunk;  // bytes the client sends at a time
        bool accepted;
    } cases[] = {
        {510, 512, true},
        {512, 1024, true},
        // 512 bytes are buffered before the third read, which brings the end.
        {600, 256, true},
        {800, 256, false},
        {2000, 2000, false},
    };
    for (const auto& c : cases) {
        Conn conn;
        std::string wire = std::string(c.length, 'x') + "\r\n";
        for (size_t at = 0; at < wire.size(); at += c.chunk)
            conn.net->chunks.push_back(wire.substr(at, c.chunk));
        StrBuf line;
        Error e;
        conn.conn.ReadLine(&line, &e);
        EXPECT_EQ(!e.Test(), c.accepted) << c.length;
        if (c.accepted)
            EXPECT_EQ(line.Length(), c.length);
        else
            EXPECT_TRUE(e.MatchesId(MsgFtpWire::LineTooLong)) << c.length;
    }
}

TEST(FtpControlConn, ClosedConnectionReadsAsQuit) {
    Conn c;
    c.net->chunks = {"NOOP\r\nRETR half"};
    StrBuf line;
    Error e;
    c.conn.ReadLine(&line, &e);
    EXPECT_EQ(Str(line), "NOOP");
    c.conn.ReadLine(&line, &e);
    EXPECT_EQ(Str(line), "QUIT");
    EXPECT_FALSE(e.Test());
}

TEST(FtpControlConn, AZeroByteStaysInItsLineAndTheNextLineIsItsOwn) {
    Conn c;
    c.net->chunks = {std::string("NOOP\0\r\nDELE a\0.b\r\n", 18), "PWD\r\n"};
    StrBuf line;
    Error e;
    for (const std::string& expected :
         {std::string("NOOP\0", 5), std::string("DELE a\0.b", 9), std::string("PWD")}) {
        c.conn.ReadLine(&line, &e);
        EXPECT_EQ(Str(line), expected);
    }
    EXPECT_EQ(c.net->receives, 2);
    EXPECT_FALSE(e.Test());
}

TEST(FtpControlConn, TimeoutIsTheTransportsKeepAlive) {
    Conn c;
    ASSERT_NE(c.net->keepAlive, nullptr);
    auto* t = static_cast<FtpTimeout*>(c.net->keepAlive);
    EXPECT_EQ(t->Limit(), 300);
    int64_t now = TimeValue::Now();
    t->StartAt(now - 10);
    EXPECT_TRUE(t->IsAlive());
    t->StartAt(now - 301);
    EXPECT_FALSE(t->IsAlive());
    // Every read restarts the clock.
    c.net->chunks = {"NOOP\r\n"};
    StrBuf line;
    Error e;
    c.conn.ReadLine(&line, &e);
    EXPECT_TRUE(t->IsAlive());
}

namespace {

// A client that sends one byte of its chunks at a time, every `step`
// seconds of an injected clock; like a real transport, it asks the
// keep-alive after each wait and ends the wait when it answers no.
struct SlowClient : FakeTransport {
    int64_t now = 1700000000;
    int64_t step = 30;
    int Receive(char* buffer, int length, Error* e) override {
        now += step;
        if (keepAlive && !keepAlive->IsAlive()) {
            e->Set(MsgNet::Interrupted);
            return -1;
        }
        return FakeTransport::Receive(buffer, length < 1 ? length : 1, e);
    }
};

struct SlowConn {
    SlowClient* net = new SlowClient; // owned by the connection
    FtpControlConn conn{std::unique_ptr<NetTransport>(net)};
    SlowConn() {
        conn.SetClock([n = net] { return n->now; });
    }
};

} // namespace

TEST(FtpControlConn, ALookAfterAStopStillTakesWhatTheClientSent) {
    SlowConn c;
    c.net->tellsInput = true;
    c.net->chunks = {"NOOP\r\n"};
    c.conn.Interrupt();
    EXPECT_EQ(c.conn.CheckDuringTransfer(), FtpControlConn::TransferEvent::None);
    EXPECT_EQ(c.conn.TakenIn(), 6u);
    EXPECT_FALSE(c.conn.PeerEnded());
    StrBuf line;
    Error e;
    c.conn.ReadLine(&line, &e);
    EXPECT_EQ(Str(line), "NOOP");
}

TEST(FtpControlConn, InactivityCountsFromTheLastLineNotFromEachByte) {
    SlowConn c;
    // Six bytes in 180 seconds make a line; twenty more without a line end,
    // one every 30 seconds, end the wait at 300 seconds.
    c.net->chunks = {"NOOP\r\n", std::string(20, 'x')};
    StrBuf line;
    Error e;
    c.conn.ReadLine(&line, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(Str(line), "NOOP");
    int64_t waitStarted = c.net->now;
    c.conn.ReadLine(&line, &e);
    EXPECT_TRUE(e.MatchesId(MsgNet::Interrupted));
    EXPECT_EQ(c.net->now - waitStarted, 330);
    EXPECT_FALSE(c.conn.LoginLimitPassed());
}

TEST(FtpControlConn, TheLoginLimitEndsEveryWaitOnceItHasPassed) {
    SlowConn c;
    c.conn.SetLoginLimit(100);
    c.net->chunks = {"USER ann\r\nPASS secret\r\n"};
    StrBuf line;
    Error e;
    // Ten bytes in 300 seconds: past the limit before the line is whole.
    c.conn.ReadLine(&line, &e);
    EXPECT_TRUE(e.MatchesId(MsgNet::Interrupted));
    EXPECT_TRUE(c.conn.LoginLimitPassed());

    // Logged in in time: the limit ends and only the inactivity limit counts.
    SlowConn d;
    d.conn.SetLoginLimit(100);
    d.net->step = 10;
    d.net->chunks = {"USER ann\r\n", std::string(25, 'x')};
    Error f;
    d.conn.ReadLine(&line, &f);
    EXPECT_FALSE(f.Test());
    d.conn.EndLoginLimit();
    d.conn.ReadLine(&line, &f);
    EXPECT_EQ(Str(line), "QUIT");
    EXPECT_FALSE(f.Test());
}

TEST(FtpControlConn, RepliesGoOutInWireForm) {
    Conn c;
    FtpReply r;
    r.Set(MsgFtpReply::Ready220);
    Error e;
    c.conn.SendReply(r, &e);
    EXPECT_EQ(c.net->sent, "220 Vorquill vqftpd FTP Server ready\r\n");
    c.conn.Close();
    EXPECT_EQ(c.conn.GetTransport(), nullptr);
}

namespace {

// What reading the line (sent with its CRLF) traces at ftp=6.
std::string TraceOf(const std::string& sent) {
    TunableScope tunables("ftp=6");
    Conn conn;
    conn.net->chunks = {sent + "\r\n"};
    StrBuf line;
    Error e;
    fflush(stdout);
    testing::internal::CaptureStdout();
    conn.conn.ReadLine(&line, &e);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

} // namespace

TEST(FtpControlConn, TraceMasksPasswords) {
    static const struct {
        const char* line;
        const char* trace;
    } cases[] = {
        {"pass secret", "Client->FTP: PASS XXXXXX\n"},
        {"PASS", "Client->FTP: PASS XXXXXX\n"},
        {"PASSWORD x", "Client->FTP: PASSWORD x\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TraceOf(c.line), c.trace);
}

namespace {

// The bytes a trace line stands for: "\x" and two hex digits is one byte,
// every other byte itself.
std::string ReadBack(const std::string& shown) {
    std::string out;
    for (size_t i = 0; i < shown.size(); ++i) {
        if (shown.compare(i, 2, "\\x") == 0 && i + 3 < shown.size() &&
            isxdigit(static_cast<unsigned char>(shown[i + 2])) &&
            isxdigit(static_cast<unsigned char>(shown[i + 3]))) {
            out += static_cast<char>(std::stoi(shown.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += shown[i];
        }
    }
    return out;
}

} // namespace

// A command line's trace is one line, escaped once as the log's entries are,
// and reads back as the very bytes the client sent: a real ESC and the
// typed text "\x1b" trace apart.
TEST(FtpControlConn, TraceReadsBackAsTheBytesTheClientSent) {
    static const struct {
        const char* what;
        std::string line;
        const char* shown; // what follows "Client->FTP: "
    } cases[] = {
        {"ESC", "CWD a\x1b[2Jb", "CWD a\\x1b[2Jb"},
        {"the typed text of an escape", "CWD a\\x1bb", "CWD a\\x5cx1bb"},
        {"DEL", "CWD a\x7f", "CWD a\\x7f"},
        {"TAB", "CWD a\tb", "CWD a\tb"},
        {"CR", "CWD a\rb", "CWD a\\x0db"},
        {"LF", "CWD a\nb", "CWD a\\x0ab"},
        {"NUL", std::string("CWD a\0b", 7), "CWD a\\x00b"},
        {"invalid UTF-8", "CWD \xfe\xc3(\x80", "CWD \\xfe\\xc3(\\x80"},
        {"UTF-8", "CWD caf\xc3\xa9", "CWD caf\xc3\xa9"},
        {"a C1 control", "CWD \xc2\x85", "CWD \\xc2\\x85"},
        {"a lone backslash", "CWD a\\b\\", "CWD a\\b\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string trace = TraceOf(c.line);
        EXPECT_EQ(trace, std::string("Client->FTP: ") + c.shown + "\n");
        ASSERT_EQ(trace.find('\n'), trace.size() - 1);
        EXPECT_EQ(ReadBack(trace.substr(13, trace.size() - 14)), c.line);
    }
}

namespace {

// A client whose connection the server closes: what the close did to it
// outlives the transport.
struct ClosedClient : ControlClient {
    struct Seen {
        bool endedSending = false;
        bool closed = false;
        bool abandoned = false;
        uint64_t taken = 0;
    };
    Seen* seen;
    bool floods = false;
    explicit ClosedClient(Seen* s) : seen(s) {}
    int Receive(char* buffer, int length, Error* e) override {
        int n = length;
        if (floods)
            memset(buffer, 'x', static_cast<size_t>(length));
        else
            n = ControlClient::Receive(buffer, length, e);
        seen->taken += static_cast<uint64_t>(n > 0 ? n : 0);
        return n;
    }
    bool InputWaits(int waitMs) override { return floods || ControlClient::InputWaits(waitMs); }
    void EndSending() override { seen->endedSending = true; }
    void Close() override { seen->closed = true; }
    void Abandon() override { seen->abandoned = true; }
};

} // namespace

// A close while the client is there ends the stream after the last reply
// and reads what the client still sends until its end, so that the close
// resets nothing; a client that floods is read no further than MaxQueued
// bytes, and one whose end was read already is simply closed.
TEST(FtpControlConn, TheLastWordSaysTheTransferWasCutOrTheServiceEnds) {
    const struct {
        std::vector<int> before; // the replies the session sent first
        bool closed;             // and whether it has closed the connection
        std::string said;        // what the last word sends
    } cases[] = {
        {{}, false, "421 "},
        {{220, 150}, false, "426 "},
        {{150, 226}, false, "421 "},
        {{150}, true, ""},
        // The session's own last reply has gone: nothing follows it.
        {{220, 221}, false, ""},
        {{220, 421}, false, ""},
    };
    for (const auto& t : cases) {
        std::string after; // what went after the replies before
        Conn c;
        Error e;
        for (int code : t.before) {
            FtpReply r;
            r.Set(code == 220   ? MsgFtpReply::Ready220
                  : code == 150 ? MsgFtpReply::Opening150
                  : code == 221 ? MsgFtpReply::Goodbye221
                  : code == 421 ? MsgFtpReply::NotAvailable421
                                : MsgFtpReply::TransferComplete226);
            c.conn.SendReply(r, &e);
        }
        c.net->sentTo = &after;
        if (t.closed)
            c.conn.Close();
        FtpReply closing;
        closing.Set(MsgFtpReply::NotAvailable421);
        FtpReply cut;
        cut.Set(MsgFtpReply::TransferAborted426);
        EXPECT_EQ(!t.said.empty(), c.conn.SendLastWord(closing, cut));
        EXPECT_EQ(t.said, after.substr(0, t.said.size())) << after;
        // Nothing goes after it, neither the session's replies nor a
        // second last word.
        std::string last = after;
        FtpReply late;
        late.Set(MsgFtpReply::CommandOk200).Param("NOOP");
        c.conn.SendReply(late, &e);
        EXPECT_FALSE(c.conn.SendLastWord(closing, cut));
        EXPECT_EQ(last, after);
    }
}

TEST(FtpControlConn, ACloseEndsTheStreamAndReadsTheClientsRestUntilItsEnd) {
    static const struct {
        const char* client;
        std::vector<std::string> chunks;
        ControlClient::End end;
        bool floods;
        bool readEndFirst;
        bool endedSending;
        bool closed; // else abandoned
        uint64_t taken;
    } cases[] = {
        {"sends more, then closes",
         {"NOOP\r\n", "NOOP\r\n"},
         ControlClient::End::Close,
         false,
         false,
         true,
         true,
         12},
        {"resets", {"NOOP\r\n"}, ControlClient::End::Reset, false, false, true, false, 6},
        {"floods",
         {},
         ControlClient::End::None,
         true,
         false,
         true,
         false,
         FtpControlConn::MaxQueued + FtpControlConn::ReadSize},
        {"already closed", {}, ControlClient::End::Close, false, true, false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client);
        ClosedClient::Seen seen;
        auto* net = new ClosedClient(&seen);
        net->end = c.end;
        FtpControlConn conn{std::unique_ptr<NetTransport>(net)};
        if (c.readEndFirst) {
            StrBuf line;
            Error e;
            conn.ReadLine(&line, &e);
            ASSERT_TRUE(conn.PeerEnded());
        }
        for (const std::string& chunk : c.chunks)
            net->chunks.push_back(chunk);
        net->floods = c.floods;
        conn.Close();
        EXPECT_EQ(seen.endedSending, c.endedSending);
        EXPECT_EQ(seen.closed, c.closed);
        EXPECT_EQ(seen.abandoned, !c.closed);
        EXPECT_EQ(seen.taken, c.taken);
    }
}

#include "ftpd/wire/FtpDataConn.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/net/MsgNet.h"
#include "ftpd/wire/FtpControlConn.h"
#include "ftpd/wire/MsgFtpWire.h"
#include "support/files/FileSys.h"
#include "tests/common/FakeNet.h"
#include "tests/ftpd/wire/ControlClient.h"

class FtpDataConnProbe {
public:
    static void Open(FtpDataConn* conn, NetTransport* t) { conn->transport.reset(t); }
};

namespace {

// Files for the transfers, in a directory of the test's own.
struct TempFile {
    TempFile() {
        char dirTemplate[] = "/tmp/ftpdata-XXXXXX";
        dir = mkdtemp(dirTemplate);
        path = dir + "/file";
    }
    ~TempFile() {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    std::unique_ptr<FileSys> Open(int mode, int type = FileType::Binary) {
        std::unique_ptr<FileSys> f = FileSys::NewForType(type);
        f->SetPath(StrPtr(path.c_str()));
        f->perms = 1;
        Error e;
        f->Open(mode, &e);
        EXPECT_FALSE(e.Test());
        return f;
    }
    void Write(const std::string& content) {
        std::unique_ptr<FileSys> f = Open(1);
        Error e;
        f->Write(content.data(), static_cast<int>(content.size()), &e);
        f->Close(&e);
    }
    std::string Read() {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::string dir;
    std::string path;
};

// Sends from files as the TCP transport does, in small partial steps, and
// counts them; a step can be made to fail.
struct DirectTransport : FakeTransport {
    int steps = 0;
    int failAt = -1;
    bool able = true;
    bool CanSendFromFile() const override { return able; }
    int SendFromFile(int fd, int64_t* offset, int64_t length, NetIoPtrs&, Error*,
                     Error* receiveError) override {
        if (peerGone)
            return 0;
        if (steps == failAt) {
            receiveError->Set(MsgNet::Interrupted);
            return 0;
        }
        char buf[1000];
        ssize_t n = pread(fd, buf, length < 1000 ? static_cast<size_t>(length) : 1000, *offset);
        if (n <= 0)
            return 0;
        steps++;
        (sentTo ? *sentTo : sent).append(buf, static_cast<size_t>(n));
        *offset += n;
        return 1;
    }
};

std::string Bytes(const char* s, size_t n) {
    return std::string(s, n);
}

// The mode from the flags of the case tables.
void SetMode(FtpDataConn& conn, bool binary, bool keepOpen, bool record) {
    conn.SetMode(binary ? FtpDataConn::Representation::Image : FtpDataConn::Representation::Ascii,
                 keepOpen ? FtpDataConn::AfterTransfer::KeepOpen
                          : FtpDataConn::AfterTransfer::Close,
                 record ? FtpDataConn::Structure::Record : FtpDataConn::Structure::File);
}

// Sends a file over a fake open data connection; returns the wire bytes.
std::string Send(const std::string& content, int binary, int structure) {
    FtpDataConn conn;
    auto* net = new FakeTransport;
    std::string wire;
    net->sentTo = &wire;
    FtpDataConnProbe::Open(&conn, net);
    SetMode(conn, binary, 0, structure);
    TempFile temp;
    temp.Write(content);
    std::unique_ptr<FileSys> file = temp.Open(0);
    Error e;
    conn.SendFile(file.get(), &e);
    EXPECT_FALSE(e.Test());
    EXPECT_FALSE(conn.IsOpen());
    return wire;
}

// Receives the chunks over a fake open data connection; returns the file.
std::string Receive(std::deque<std::string> chunks, int binary, int structure) {
    FtpDataConn conn;
    auto* net = new FakeTransport;
    net->chunks = std::move(chunks);
    FtpDataConnProbe::Open(&conn, net);
    SetMode(conn, binary, 0, structure);
    TempFile temp;
    std::unique_ptr<FileSys> file = temp.Open(1);
    Error e;
    conn.ReceiveFile(file.get(), &e);
    EXPECT_FALSE(e.Test());
    EXPECT_FALSE(conn.IsOpen());
    file->Close(&e);
    return temp.Read();
}

} // namespace

TEST(FtpDataConn, SendingConvertsByTypeAndStructure) {
    static const struct {
        int binary;
        int structure;
        std::string file;
        std::string wire;
    } cases[] = {
        {1, 0, Bytes("a\nb\r\n\0\xff", 7), Bytes("a\nb\r\n\0\xff", 7)},
        {0, 0, "a\nb\n", "a\r\nb\r\n"},
        {0, 1, "a\nb\n",
         "a\xff\x01"
         "b\xff\x01\xff\x02"},
        {0, 1, "", "\xff\x02"},
        {1, 0, "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Send(c.file, c.binary, c.structure), c.wire) << c.file;
    // Blocks are converted one by one; the result is the same.
    std::string big(20000, 'x');
    big[8191] = '\n';
    std::string wire = Send(big, 0, 0);
    EXPECT_EQ(wire.size(), big.size() + 1);
    EXPECT_EQ(wire.substr(8191, 2), "\r\n");
}

TEST(FtpDataConn, ReceivingConvertsAcrossBlockBoundaries) {
    static const struct {
        int binary;
        int structure;
        std::deque<std::string> chunks;
        std::string file;
    } cases[] = {
        {0, 0, {"a\r", "\nb\r\n"}, "a\nb\n"},
        {0, 0, {"a\r", "b\r"}, "a\rb\r"}, // a lone CR stays, also at the end
        {0, 0, {"a\nb\r\r\n"}, "a\nb\r\n"},
        {0,
         1,
         {"a\xff\x01"
          "b\xff\x02"},
         "a\nb\n"},
        {0,
         1,
         {"a\xff",
          "\x01"
          "b\xff",
          "\x02"},
         "a\nb\n"},
        {1, 0, {"a\r", "\nb"}, "a\r\nb"},
        {1, 0, {}, ""}, // the client connects and closes at once
    };
    for (const auto& c : cases)
        EXPECT_EQ(Receive(c.chunks, c.binary, c.structure), c.file);
    // A CR LF pair split by the block read stores one line end.
    const size_t before = FtpDataConn::ReceiveBlockSize - 1;
    std::string upload(before, 'y');
    upload += "\r\nz";
    std::string stored = Receive({upload}, 0, 0);
    EXPECT_EQ(stored, std::string(before, 'y') + "\nz");
}

TEST(FtpDataConn, UploadsAreReadInBlocksOfAQuarterMebibyte) {
    for (int binary : {1, 0}) {
        FtpDataConn conn;
        auto* net = new FakeTransport;
        net->chunks = {std::string(1 << 20, 'u')};
        FtpDataConnProbe::Open(&conn, net);
        SetMode(conn, binary, 1, 0);
        TempFile temp;
        std::unique_ptr<FileSys> file = temp.Open(1);
        Error e;
        conn.ReceiveFile(file.get(), &e);
        EXPECT_FALSE(e.Test());
        // Four blocks, then the end of the stream.
        EXPECT_EQ(net->receives, 5) << binary;
        file->Close(&e);
        EXPECT_EQ(temp.Read().size(), 1u << 20);
    }
}

TEST(FtpDataConn, ListingTextEndsEachLineWithCrLfInAscii) {
    static const struct {
        int binary;
        std::string text;
        std::string wire;
    } cases[] = {
        {0, "a\nb\r\nc\rd", "a\r\nb\r\nc\r\nd\r\n"},
        {0, "one", "one\r\n"},
        {1, "a\nb", "a\nb"},
    };
    for (const auto& c : cases) {
        FtpDataConn conn;
        auto* net = new FakeTransport;
        FtpDataConnProbe::Open(&conn, net);
        SetMode(conn, c.binary, 0, 0);
        Error e;
        StrPtr text(c.text.data(), static_cast<uint32_t>(c.text.size()));
        conn.SendText(text, &e);
        conn.SendText(text, &e);
        EXPECT_EQ(net->sent, c.wire + c.wire);
        EXPECT_TRUE(conn.IsOpen()); // listings stay open until closed
    }
}

TEST(FtpDataConn, QueuedListingTextGoesOutInLargeBlocksUnchanged) {
    // Lines as a listing has them, and the edges of the line-end rules.
    std::vector<std::string> lines = {"", "end\n", "cr\r", "a\rb", "\nlead"};
    for (int i = 0; i < 3000; i++)
        lines.push_back("-rw-rw-rw-   1 ann  ann  123 Jan 01 00:00 f" + std::to_string(i) + ".txt");
    // The wire bytes and the number of sends, each line sent by itself or
    // queued.
    auto transfer = [&lines](int binary, bool queue) {
        FtpDataConn conn;
        auto* net = new FakeTransport;
        std::string wire;
        net->sentTo = &wire;
        FtpDataConnProbe::Open(&conn, net);
        SetMode(conn, binary, 1, 0);
        Error e;
        for (const std::string& l : lines) {
            StrPtr text(l.data(), static_cast<uint32_t>(l.size()));
            if (queue)
                conn.QueueText(text, &e);
            else
                conn.SendText(text, &e);
        }
        conn.FlushText(&e);
        conn.FlushText(&e); // nothing left: nothing sent
        EXPECT_FALSE(e.Test());
        return std::make_pair(wire, net->sends);
    };
    for (int binary : {0, 1}) {
        auto one = transfer(binary, false);
        auto queued = transfer(binary, true);
        EXPECT_TRUE(queued.first == one.first) << binary;
        EXPECT_EQ(queued.second,
                  static_cast<int>(queued.first.size() / FtpDataConn::TextBlockSize) + 1);
    }
}

TEST(FtpDataConn, OpenWithoutPortOrPasvFails) {
    FtpDataConn conn;
    Error e;
    conn.Open(&e);
    EXPECT_TRUE(e.Test());
    EXPECT_TRUE(e.MatchesId(MsgFtpWire::NoDataPort));
}

TEST(FtpDataConn, PortPreparesAnAddressAndCloseForgetsIt) {
    FtpDataConn conn;
    StrBuf a;
    a.Assign("10.0.0.7:50000");
    conn.SetActive(a);
    EXPECT_EQ(std::string(conn.GetAddress().Text()), "10.0.0.7:50000");
    EXPECT_EQ(conn.IsPassive(), 0);
    conn.Close();
    EXPECT_EQ(conn.GetAddress().Length(), 0u);
}

TEST(FtpDataConn, ClientThatStopsTakingDataFailsTheTransfer) {
    FtpDataConn conn;
    auto* net = new FakeTransport;
    net->peerGone = true;
    FtpDataConnProbe::Open(&conn, net);
    SetMode(conn, 1, 0, 0);
    TempFile temp;
    temp.Write("data");
    std::unique_ptr<FileSys> file = temp.Open(0);
    Error e;
    conn.SendFile(file.get(), &e);
    EXPECT_TRUE(e.Test());
    EXPECT_FALSE(conn.IsOpen());
}

// The server's stop cuts a transfer from another thread: a receive whose
// data never pauses ends at its next block, and none of it is written.
TEST(FtpDataConn, ACutEndsAReceiveWhoseDataNeverPauses) {
    FtpDataConn conn;
    auto* net = new FakeTransport;
    net->chunks = {"first", "second"};
    FtpDataConnProbe::Open(&conn, net);
    SetMode(conn, 1, 0, 0);
    conn.Cut();
    TempFile temp;
    std::unique_ptr<FileSys> file = temp.Open(1);
    Error e;
    conn.ReceiveFile(file.get(), &e);
    EXPECT_TRUE(e.MatchesId(MsgFtpWire::TransferCut));
    EXPECT_FALSE(conn.IsOpen());
    Error closeError;
    file->Close(&closeError);
    EXPECT_EQ(temp.Read(), "");
}

TEST(FtpDataConn, BinaryFileDownloadsGoStraightFromTheDescriptor) {
    std::string content;
    for (int i = 0; i < 20013; i++)
        content += static_cast<char>(i * 13 % 256);
    std::string ascii = content;
    for (size_t i = ascii.find('\n'); i != std::string::npos; i = ascii.find('\n', i + 2))
        ascii.replace(i, 1, "\r\n");
    static const struct {
        int type;
        int binary;
        int structure;
        bool direct;
        bool able = true; // the transport can send from a file
    } cases[] = {
        {FileType::Binary, 1, 0, true},         {FileType::Binary, 1, 1, false}, // record structure
        {FileType::Binary, 0, 0, false},        // ASCII type converts
        {FileType::Text, 1, 0, false},          // a file class that reads through a buffer
        {FileType::Binary, 1, 0, false, false}, // a transport that cannot (TLS)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.binary) + " " +
                     std::to_string(c.structure));
        FtpDataConn conn;
        auto* net = new DirectTransport;
        net->able = c.able;
        std::string wire;
        net->sentTo = &wire;
        FtpDataConnProbe::Open(&conn, net);
        SetMode(conn, c.binary, 1, c.structure);
        TempFile temp;
        temp.Write(content);
        std::unique_ptr<FileSys> file = temp.Open(0, c.type);
        Error e;
        conn.SendFile(file.get(), &e);
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(net->steps > 0, c.direct);
        EXPECT_TRUE(wire == (c.binary ? content : ascii));
        if (c.direct) {
            EXPECT_EQ(file->Tell(), static_cast<int64_t>(content.size()));
            EXPECT_EQ(net->steps, 21); // 20 whole steps and one partial
        }
    }
}

TEST(FtpDataConn, DirectSendStartsAtTheFilePositionAndFailsLikeTheOrdinaryOne) {
    TempFile temp;
    temp.Write("0123456789");
    struct {
        bool peerGone;
        int failAt;
        std::string sent;
        const MessageId* failure;
    } const cases[] = {
        {false, -1, "3456789", nullptr},
        {false, 0, "", &MsgNet::Interrupted},
        {true, -1, "", &MsgNet::SendFailed}, // the ordinary loop finds the peer gone
    };
    for (const auto& c : cases) {
        FtpDataConn conn;
        auto* net = new DirectTransport;
        net->peerGone = c.peerGone;
        net->failAt = c.failAt;
        std::string wire;
        net->sentTo = &wire;
        FtpDataConnProbe::Open(&conn, net);
        SetMode(conn, 1, 0, 0);
        std::unique_ptr<FileSys> file = temp.Open(0);
        char skip[3];
        Error e;
        EXPECT_EQ(file->Read(skip, 3, &e), 3);
        conn.SendFile(file.get(), &e);
        EXPECT_EQ(wire, c.sent); // the transport is gone with the connection
        EXPECT_EQ(e.Test(), c.failure != nullptr);
        if (c.failure) {
            EXPECT_TRUE(e.MatchesId(*c.failure));
        }
        EXPECT_FALSE(conn.IsOpen());
    }
}

TEST(FtpDataWait, EndsAtItsLimitAnAborTheControlConnectionsEndOrAStop) {
    using End = FtpDataWait::End;
    using Client = ControlClient::End;
    const struct {
        const char* name;
        std::vector<std::string> chunks;
        Client end;
        bool stop;
        int64_t elapsed; // seconds since the wait began
        bool alive;
        End ended;
        std::vector<std::string> lines; // read afterwards
        int looks = 1;                  // the wait's polls, the last one checked
    } cases[] = {
        {"nothing yet", {}, Client::None, false, 60, true, End::None, {}},
        {"the limit", {}, Client::None, false, 61, false, End::None, {}},
        {"another line waits", {"NOOP\r\n"}, Client::None, false, 0, true, End::None, {"NOOP"}},
        {"abor", {"NOOP\r\nabor\r\n"}, Client::None, false, 0, false, End::Abort, {"NOOP", "abor"}},
        {"abor after Telnet IP and Synch",
         {"\xff\xf4\xff", "\xf2", "ABOR\r\n"},
         Client::None,
         false,
         0,
         false,
         End::Abort,
         {"ABOR"}},
        {"close", {}, Client::Close, false, 0, false, End::ControlEnded, {"QUIT"}},
        {"reset", {}, Client::Reset, false, 0, false, End::ControlEnded, {"QUIT"}},
        {"abor, then reset", {"ABOR\r\n"}, Client::Reset, false, 0, false, End::Abort, {"ABOR"}},
        {"a line, then reset",
         {"NOOP\r\n"},
         Client::Reset,
         false,
         0,
         false,
         End::ControlEnded,
         {"NOOP", "QUIT"}},
        // A stop ends the wait at the next look: a connection already made
        // is taken meanwhile.
        {"stop, first look", {}, Client::None, true, 0, true, End::None, {}, 1},
        {"stop", {}, Client::None, true, 0, false, End::Stopped, {}, 2},
        // A line that came before the stop is answered.
        {"abor and stop", {"ABOR\r\n"}, Client::None, true, 0, false, End::Abort, {"ABOR"}},
    };
    for (const auto& k : cases) {
        ScriptedControl c;
        c.net->chunks.assign(k.chunks.begin(), k.chunks.end());
        c.net->end = k.end;
        if (k.stop)
            c.conn.Interrupt();
        int64_t now = 1700000000;
        FtpTimeout limit(FtpDataConn::AcceptLimit);
        limit.SetClock([&now] { return now; });
        limit.Restart();
        now += k.elapsed;
        FtpDataWait wait(&limit, &c.conn);
        for (int look = 1; look < k.looks; look++)
            EXPECT_NE(wait.IsAlive(), 0) << k.name;
        EXPECT_EQ(wait.IsAlive() != 0, k.alive) << k.name;
        EXPECT_EQ(wait.Ended(), k.ended) << k.name;
        Error e;
        EXPECT_EQ(wait.Report(&e), k.ended != End::None) << k.name;
        const MessageId* said = k.ended == End::Abort          ? &MsgFtpWire::AbortRequested
                                : k.ended == End::ControlEnded ? &MsgFtpWire::ControlEnded
                                : k.ended == End::Stopped      ? &MsgFtpWire::DataWaitStopped
                                                               : nullptr;
        EXPECT_EQ(e.Test(), said != nullptr) << k.name;
        if (said) {
            EXPECT_TRUE(e.MatchesId(*said)) << k.name;
        }
        // Ended, it stays ended.
        if (!k.alive) {
            EXPECT_EQ(wait.IsAlive(), 0) << k.name;
        }
        for (const std::string& want : k.lines) {
            StrBuf line;
            Error readError;
            c.conn.ReadLine(&line, &readError);
            EXPECT_EQ(std::string(line.Text(), line.Length()), want) << k.name;
        }
    }
}

namespace {

// A passive listener on loopback for a client at 127.0.0.1.
struct PassiveConn {
    ScriptedControl control;
    FtpDataConn conn;
    StrBuf port; // the listener's address
    PassiveConn() {
        StrBuf peer;
        peer.Assign("127.0.0.1");
        conn.SetPeerAddress(peer);
        conn.WatchControl(&control.conn);
        Error e;
        StrBuf listen;
        listen.Assign("127.0.0.1:0");
        conn.ListenPassive(listen, &e);
        EXPECT_FALSE(e.Test());
        port.Assign(conn.GetAddress());
    }
    // Whether a connection to the listener's address is refused.
    bool Refused() const {
        Error e;
        std::unique_ptr<NetEndPoint> to(
            NetEndPoint::Create(port.Text(), NetEndPoint::AllowTcp, &e));
        if (e.Test())
            return false;
        std::unique_ptr<NetTransport> t = to->Connect(&e);
        return e.Test();
    }
};

} // namespace

TEST(FtpDataConn, AWaitCutShortFromTheControlConnectionForgetsTheDataPort) {
    // A listener of one place, taken: an active connect to it is left
    // unanswered.
    const int full = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(full, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    ASSERT_EQ(bind(full, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(full, reinterpret_cast<sockaddr*>(&a), &alen), 0);
    ASSERT_EQ(listen(full, 0), 0);
    const int taker = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(taker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    StrBuf fullPort;
    fullPort.Assign("127.0.0.1:");
    fullPort.AppendInt(ntohs(a.sin_port));
    const struct {
        const char* name;
        std::vector<std::string> chunks;
        ControlClient::End end;
        bool stop;
        const MessageId* said;
    } cases[] = {
        {"abor", {"ABOR\r\n"}, ControlClient::End::None, false, &MsgFtpWire::AbortRequested},
        {"reset", {}, ControlClient::End::Reset, false, &MsgFtpWire::ControlEnded},
        {"stop", {}, ControlClient::End::None, true, &MsgFtpWire::DataWaitStopped},
    };
    for (bool passive : {true, false}) {
        for (const auto& k : cases) {
            const std::string row = std::string(k.name) + (passive ? " passive" : " active");
            PassiveConn p;
            if (!passive)
                p.conn.SetActive(fullPort);
            p.control.net->chunks.assign(k.chunks.begin(), k.chunks.end());
            p.control.net->end = k.end;
            if (k.stop)
                p.control.conn.Interrupt();
            Error e;
            p.conn.Open(&e);
            EXPECT_TRUE(e.MatchesId(*k.said)) << row;
            EXPECT_FALSE(p.conn.HasListener()) << row;
            EXPECT_FALSE(p.conn.IsOpen()) << row;
            EXPECT_EQ(p.conn.GetAddress().Length(), 0u) << row;
            if (passive) {
                EXPECT_TRUE(p.Refused()) << row;
            }
        }
    }
    close(taker);
    close(full);
}

TEST(FtpDataConn, APassiveWaitThatRunsOutKeepsTheDataPort) {
    PassiveConn p;
    // Each look at the clock a minute and more later.
    int64_t now = 1700000000;
    p.conn.SetClock([&now] { return now += FtpDataConn::AcceptLimit + 1; });
    Error e;
    p.conn.Open(&e);
    EXPECT_TRUE(e.MatchesId(MsgNet::Interrupted));
    EXPECT_TRUE(p.conn.HasListener());
    EXPECT_FALSE(p.Refused());
}

namespace {

// A client that goes on sending after the server stopped writing: what it
// sends and what the server did with it outlive the transport.
struct SendingClient : FakeTransport {
    struct Seen {
        int receives = 0;
        uint64_t taken = 0;
        bool closed = false;
        // Seconds on the data connection's clock.
        int64_t now = 1000;
    };
    Seen* seen;
    // Sends without end, a full block (or, trickling, one byte a second)
    // at every receive; otherwise the chunks, then its end.
    bool forever = false;
    bool trickles = false;
    explicit SendingClient(Seen* s) : seen(s) {}
    int Receive(char* buffer, int length, Error* e) override {
        seen->receives++;
        int n;
        if (trickles) {
            seen->now++;
            buffer[0] = 't';
            n = 1;
        } else if (forever) {
            memset(buffer, 'f', static_cast<size_t>(length));
            n = length;
        } else {
            n = FakeTransport::Receive(buffer, length, e);
        }
        seen->taken += static_cast<uint64_t>(n > 0 ? n : 0);
        return n;
    }
    void Close() override { seen->closed = true; }
};

} // namespace

// A write that fails (a full disk) leaves the rest of the client's data
// unread and the connection open, since closing over unread data resets
// it and the client may lose the reply; DiscardRest then reads what comes
// until the client's end and closes.
TEST(FtpDataConn, AFailedWriteLeavesTheConnectionOpenUntilTheRestIsDiscarded) {
    for (int binary : {1, 0}) {
        SendingClient::Seen seen;
        FtpDataConn conn;
        auto* net = new SendingClient(&seen);
        net->chunks = {"first", "second", "third"};
        FtpDataConnProbe::Open(&conn, net);
        SetMode(conn, binary, 0, 0);
        TempFile temp;
        temp.Write("");
        // Opened for reading: every write fails.
        std::unique_ptr<FileSys> file = temp.Open(0);
        Error e;
        EXPECT_EQ(conn.ReceiveFile(file.get(), &e), FtpDataConn::Received::WriteFailed);
        EXPECT_TRUE(e.Test());
        EXPECT_TRUE(conn.IsOpen());
        EXPECT_FALSE(seen.closed);
        EXPECT_EQ(seen.taken, 5u) << binary;
        conn.DiscardRest();
        EXPECT_FALSE(conn.IsOpen());
        EXPECT_TRUE(seen.closed);
        EXPECT_EQ(seen.taken, 16u);
    }
}

// A client that keeps sending cannot hold the session: the discarding
// ends after DiscardMost bytes or DiscardLimit seconds, whichever first.
TEST(FtpDataConn, DiscardingWhatAClientStillSendsIsBounded) {
    static const struct {
        const char* client;
        bool forever;
        bool trickles;
        uint64_t taken;
        int receives;
    } cases[] = {
        {"ends", false, false, 6, 3},
        {"floods", true, false, FtpDataConn::DiscardMost,
         static_cast<int>(FtpDataConn::DiscardMost / FtpDataConn::ReceiveBlockSize)},
        // The limit has passed at the receive after the DiscardLimit-th.
        {"trickles", false, true, FtpDataConn::DiscardLimit + 1, FtpDataConn::DiscardLimit + 1},
    };
    for (const auto& c : cases) {
        SendingClient::Seen seen;
        FtpDataConn conn;
        conn.SetClock([&seen] { return seen.now; });
        auto* net = new SendingClient(&seen);
        net->chunks = {"abc", "def"};
        net->forever = c.forever;
        net->trickles = c.trickles;
        FtpDataConnProbe::Open(&conn, net);
        SetMode(conn, 1, 0, 0);
        conn.DiscardRest();
        EXPECT_EQ(seen.taken, c.taken) << c.client;
        EXPECT_EQ(seen.receives, c.receives) << c.client;
        EXPECT_TRUE(seen.closed) << c.client;
        EXPECT_FALSE(conn.IsOpen()) << c.client;
    }
}

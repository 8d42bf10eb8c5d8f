// The buffered transport: when bytes reach the wire, the direct paths for
// large transfers, messages that never leave cut, and raw-deflate
// compression in each direction.
#include "client/net/NetBuffer.h"

#include "support/error/Error.h"
#include "tests/common/FakeTransport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

namespace {

std::string Deflate(const std::string& in) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(in.size() + 1024, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FULL_FLUSH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

std::string Inflate(const std::string& in) {
    z_stream z{};
    inflateInit2(&z, -15);
    std::string out;
    char buf[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        if (inflate(&z, Z_SYNC_FLUSH) < 0)
            break;
        out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    inflateEnd(&z);
    return out;
}

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i % 251);
    return s;
}

struct Fixture {
    FakeTransport* fake = new FakeTransport; // owned by the buffer
    NetBuffer buffer{std::unique_ptr<NetTransport>(fake)};
    Error e;
};

TEST(NetBuffer, SmallSendsReachTheWireOnlyAtFlushOrAWaitingReceive) {
    Fixture f;
    f.buffer.Send("0123456789", 10, &f.e);
    EXPECT_EQ(f.fake->written, "");
    f.buffer.Flush(&f.e, &f.e);
    EXPECT_EQ(f.fake->written, "0123456789");

    f.buffer.Send("abc", 3, &f.e);
    f.fake->incoming.push_back("xyz");
    char in[3];
    EXPECT_EQ(f.buffer.Receive(in, 3, &f.e), 3);
    EXPECT_EQ(std::string(in, 3), "xyz");
    EXPECT_EQ(f.fake->written, "0123456789abc");
    EXPECT_EQ(f.fake->events.back(), "recv 3");
    EXPECT_FALSE(f.e.Test());
}

TEST(NetBuffer, LargePlainTransfersBypassTheBuffers) {
    Fixture f;
    const std::string big = Pattern(100000);
    f.fake->incoming.push_back(big);
    std::string in(100000, '\0');
    EXPECT_EQ(f.buffer.Receive(&in[0], 100000, &f.e), 100000);
    EXPECT_EQ(in, big);
    // The first read went straight into the caller's memory.
    EXPECT_EQ(f.fake->receiveTargets.front(), &in[0]);

    f.buffer.Send(big.data(), 100000, &f.e);
    EXPECT_EQ(f.fake->written, big);
    EXPECT_EQ(f.fake->events.back(), "send 100000");
}

// Notes where in the stream each send step's bytes end and whether it was
// told that more of a message follows at once; takes at most `most` bytes a
// step, as a full socket would.
struct StepTransport : FakeTransport {
    size_t most = SIZE_MAX;
    struct Step {
        size_t end;
        bool more;
    };
    std::vector<Step> steps;

    int SendOrReceive(NetIoPtrs& io, Error* sendError, Error* receiveError) override {
        if (io.sendFrom >= io.sendEnd)
            return NetTransport::SendOrReceive(io, sendError, receiveError);
        const size_t length = static_cast<size_t>(io.sendEnd - io.sendFrom);
        steps.push_back({written.size() + length, io.sendMore});
        const size_t n = std::min(most, length);
        written.append(io.sendFrom, n);
        io.sendFrom += n;
        return 1;
    }
};

TEST(NetBuffer, EachSendEndsOnAMessageOrSaysTheRestFollows) {
    const int size = 4096; // net.bufsize
    const struct {
        const char* what;
        std::vector<int> bodies; // each sent after a 5-byte head
    } cases[] = {
        {"small ones filling the buffer many times", std::vector<int>(300, 100)},
        {"one that exactly fills the buffer", {size - 5}},
        {"one a byte larger than the buffer", {size - 4}},
        {"one that no longer fits beside the one before", {3000, 3000, 3000}},
        {"small, large, small", {50, 70000, 50, 4800, 4800}},
    };
    for (const auto& c : cases) {
        for (const size_t most : {SIZE_MAX, size_t(1000)}) {
            SCOPED_TRACE(c.what + std::string(most == SIZE_MAX ? "" : ", 1000 bytes a step"));
            auto* t = new StepTransport; // owned by the buffer
            t->most = most;
            NetBuffer buffer{std::unique_ptr<NetTransport>(t)};
            Error e;
            std::string expected;
            std::set<size_t> ends;
            for (const int n : c.bodies) {
                const std::string head = "HHHHH", body = Pattern(static_cast<size_t>(n));
                buffer.SendWhole(head.data(), 5, body.data(), n, &e, &e);
                expected += head + body;
                ends.insert(expected.size());
            }
            buffer.Flush(&e, &e);
            EXPECT_FALSE(e.Test());
            EXPECT_TRUE(t->written == expected);
            ASSERT_FALSE(t->steps.empty());
            for (const StepTransport::Step& s : t->steps)
                EXPECT_TRUE(s.more || ends.count(s.end)) << "a send ends at " << s.end;
            EXPECT_FALSE(t->steps.back().more);
        }
    }
}

TEST(NetBuffer, EndOfStreamIsZeroWithACleanError) {
    Fixture f;
    f.fake->incoming.push_back("ab");
    char in[4];
    EXPECT_EQ(f.buffer.Receive(in, 4, &f.e), 0);
    EXPECT_FALSE(f.e.Test());
}

TEST(NetBuffer, CompressedOutputInflatesCompletelyAfterFlush) {
    const std::string sizes[] = {std::string("x"), Pattern(3000), Pattern(5 << 20)};
    for (const std::string& data : sizes) {
        SCOPED_TRACE(data.size());
        Fixture f;
        f.buffer.Send("plain", 5, &f.e);
        f.buffer.SendCompression(&f.e);
        f.buffer.SendCompression(&f.e); // the first stream stays
        f.buffer.Send(data.data(), static_cast<int>(data.size()), &f.e);
        f.buffer.Flush(&f.e, &f.e);
        ASSERT_FALSE(f.e.Test());
        ASSERT_EQ(f.fake->written.substr(0, 5), "plain");
        EXPECT_EQ(Inflate(f.fake->written.substr(5)), data);
    }
}

TEST(NetBuffer, InputReadBeforeTheSwitchIsInflated) {
    const std::string data = std::string(300000, 'q') + Pattern(70000);
    Fixture f;
    // Plain bytes and the start of the compressed stream arrive in one read.
    f.fake->incoming.push_back("PLAIN" + Deflate(data));
    char head[5];
    ASSERT_EQ(f.buffer.Receive(head, 5, &f.e), 5);
    EXPECT_EQ(std::string(head, 5), "PLAIN");
    f.buffer.RecvCompression(&f.e);
    std::string in(data.size(), '\0');
    // Small reads first: the stream holds inflated bytes between them.
    size_t got = 0;
    for (int step : {1, 7, 1000, 1 << 20}) {
        const int n = static_cast<int>(std::min<size_t>(step, data.size() - got));
        ASSERT_EQ(f.buffer.Receive(&in[got], n, &f.e), n);
        got += n;
    }
    EXPECT_EQ(in.substr(0, got), data.substr(0, got));
    EXPECT_FALSE(f.e.Test());
}

TEST(NetBuffer, CorruptCompressedInputFails) {
    Fixture f;
    f.buffer.RecvCompression(&f.e);
    f.fake->incoming.push_back("\xff\xff\xff\xff");
    char in[4];
    EXPECT_EQ(f.buffer.Receive(in, 4, &f.e), 0);
    StrBuf text;
    f.e.Format(text, 0);
    EXPECT_STREQ(text.Text(), "Inflate failed!");
}

TEST(NetBuffer, BytesAlreadyInflatedAreDeliveredWhenNoMoreInputArrives) {
    // The stream's last bytes (its flush marker) never come: every byte of
    // the data is already inside the inflater once its input is taken, and
    // must be delivered rather than read as the end of the connection.
    const std::string data(100000, 'q');
    const std::string stream = Deflate(data);
    for (int step : {1, 7, 100}) {
        SCOPED_TRACE(step);
        Fixture f;
        f.buffer.RecvCompression(&f.e);
        f.fake->incoming.push_back(stream.substr(0, stream.size() - 5));
        std::string in(data.size(), '\0');
        size_t got = 0;
        while (got < data.size()) {
            const int n = static_cast<int>(std::min<size_t>(step, data.size() - got));
            ASSERT_EQ(f.buffer.Receive(&in[got], n, &f.e), n) << got;
            got += n;
        }
        EXPECT_TRUE(in == data);
        EXPECT_FALSE(f.e.Test());
    }
}

TEST(NetBuffer, UndecodableCompressedInputIsDroppedWithTheError) {
    // What follows bytes that fail to inflate, or the end of the stream, is
    // never read: not from the buffer, not from the connection.
    std::string ended;
    {
        z_stream z{};
        deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        std::string out(256, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>("abc"));
        z.avail_in = 3;
        z.next_out = reinterpret_cast<Bytef*>(&out[0]);
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_FINISH);
        out.resize(out.size() - z.avail_out);
        deflateEnd(&z);
        ended = out + "trailing bytes";
    }
    struct {
        std::string input;
        const char* message;
    } const cases[] = {
        {"\xff\xff\xff\xff and more", "Inflate failed!"},
        {ended, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Fixture f;
        f.buffer.RecvCompression(&f.e);
        f.fake->incoming.push_back(c.input);
        f.fake->incoming.push_back("later");
        char in[8];
        EXPECT_EQ(f.buffer.Receive(in, 8, &f.e), 0);
        StrBuf text;
        f.e.Format(text, 0);
        EXPECT_STREQ(text.Text(), c.message);
        EXPECT_EQ(f.buffer.BufferedInput(), 0);
        Error again;
        EXPECT_EQ(f.buffer.Receive(in, 1, &again), 0);
        EXPECT_EQ(f.fake->incoming.size(), 1u); // "later" was never read
    }
}

} // namespace

// RPC message bodies and framing: the exact bytes, the header checks, and
// parsing of named and positional variables.
#include "client/rpc/RpcBuffer.h"
#include "client/rpc/RpcTransport.h"

#include "support/text/DebugLog.h"
#include "support/text/TunableTable.h"
#include "support/error/Error.h"
#include "tests/common/FakeTransport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks RPC framing and parsing against messages built by hand. Header and Var produce the wire
// form without RpcSendBuffer, so an encoder error cannot hide in the expected value. Transport
// tests queue input in a FakeTransport, give it to an RpcTransport that owns it, and call
// ReceiveMessage, or SendMessage and Flush before looking at the bytes written. Parser tests
// assign a body to an RpcRecvBuffer and call Parse directly. Trace tests raise a DebugLog level
// around a stdout capture and lower it again, since later tests share the setting.
std::string Text(const Error& e) {
    StrBuf out;
    e.Format(out, 0);
    return out.Text();
}

// A check byte, then the body length with its low byte first. The check byte is the XOR of the
// four length bytes, so 14 gives 0e 0e 00 00 00. A checkDelta of 1 turns the first byte into 0f
// and leaves the length at 14.
std::string Header(uint32_t n, int checkDelta = 0) {
    std::string h(5, '\0');
    for (int i = 0; i < 4; ++i)
        h[1 + i] = static_cast<char>((n >> (8 * i)) & 0xff);
    h[0] = static_cast<char>((h[1] ^ h[2] ^ h[3] ^ h[4]) + checkDelta);
    return h;
}

// One variable is name, zero, four length bytes, value, zero. The length bytes come from Header
// without its check byte. They do not count the closing zero, so "func" with "ping" takes 5 + 4 +
// 4 + 1 = 14 bytes.
std::string Var(const std::string& name, const std::string& value) {
    std::string v =
        name + std::string(1, '\0') + Header(static_cast<uint32_t>(value.size())).substr(1);
    return v + value + std::string(1, '\0');
}

TEST(RpcTransport, PingIsFramedAsTheProtocolFixesIt) {
    auto* fake = new FakeTransport;
    RpcTransport t{std::unique_ptr<NetTransport>(fake)}; // owns the fake
    RpcSendBuffer b;
    b.SetVar("func", StrPtr("ping"));
    Error e;
    t.SendMessage(&b, &e, &e);
    t.Flush(&e, &e);
    // The count of 19, header 5 and body 14, is needed because the string would otherwise stop at
    // the first zero. The literal is split before "func" since a hex escape takes all hex digits
    // that follow and would swallow the f.
    EXPECT_EQ(fake->written, std::string("\x0e\x0e\x00\x00\x00"
                                         "func\x00\x04\x00\x00\x00ping\x00",
                                         19));
}

TEST(RpcTransport, BadHeadersAndShortBodiesAreRejected) {
    const std::string body = Var("func", "ping");
    // ReceiveMessage returns 1 for a message, 0 when the input ends before a header, and -1 with
    // an error set. The headers for 10 and 536870911 (0x1FFFFFFF) have correct check bytes, so it
    // is not the check byte that refuses them. The last case stops after 9 of 14 bytes, just
    // before the value.
    struct {
        std::string input;
        int result;
        const char* message;
    } const cases[] = {
        {Header(14) + body, 1, ""},
        {"", 0, ""},
        {Header(14, 1) + body, -1, "RpcTransport: partner is not a Vorquill client/server."},
        {Header(10) + std::string(10, 'x'), -1,
         "RpcTransport: partner is not a Vorquill client/server."},
        {Header(536870911), -1, "RpcTransport: partner is not a Vorquill client/server."},
        {Header(14) + body.substr(0, 9), -1, "RpcTransport: partial message read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto* fake = new FakeTransport;
        if (!c.input.empty())
            fake->incoming.push_back(c.input);
        RpcTransport t{std::unique_ptr<NetTransport>(fake)}; // owns the fake
        StrBuf got;
        Error e;
        EXPECT_EQ(t.ReceiveMessage(got, &e, &e), c.result);
        EXPECT_EQ(Text(e), c.message);
        if (c.result == 1) {
            EXPECT_EQ(std::string(got.Text(), got.Length()), body);
        }
    }
}

TEST(RpcTransport, AHeaderAloneDoesNotMakeTheReceiverHoldTheBodyItClaims) {
    auto* fake = new FakeTransport;
    // This length is one below the 0x1FFFFFFF refused above, so the header passes and the failure
    // comes from the body, of which only 1000 bytes arrive.
    fake->incoming.push_back(Header(0x1FFFFFFE) + std::string(1000, 'x'));
    RpcTransport t{std::unique_ptr<NetTransport>(fake)};
    StrBuf got;
    Error e;
    EXPECT_EQ(t.ReceiveMessage(got, &e, &e), -1);
    EXPECT_EQ(Text(e), "RpcTransport: partial message read");
    // The header claims almost 512 MiB. A capacity under 4 MiB shows that the buffer is not sized
    // from the claim.
    EXPECT_LT(got.Capacity(), 4u << 20);
}

TEST(RpcTransport, ABodyOfSeveralMegabytesArrivesWhole) {
    std::string value(5u << 20, '\0');
    // The values repeat every 253 bytes and 300000 is not a multiple of 253, so a lost or swapped
    // piece changes the bytes at its place.
    for (size_t i = 0; i < value.size(); ++i)
        value[i] = static_cast<char>(i * 7 % 253);
    const std::string body = Var("data", value) + Var("func", "f");
    auto* fake = new FakeTransport;
    // In pieces, as a socket delivers them.
    for (size_t at = 0; at < body.size(); at += 300000)
        fake->incoming.push_back((at ? "" : Header(static_cast<uint32_t>(body.size()))) +
                                 body.substr(at, 300000));
    RpcTransport t{std::unique_ptr<NetTransport>(fake)};
    StrBuf got;
    Error e;
    ASSERT_EQ(t.ReceiveMessage(got, &e, &e), 1) << Text(e);
    // EXPECT_EQ would print megabytes on a mismatch.
    EXPECT_TRUE(std::string(got.Text(), got.Length()) == body);
}

TEST(RpcTransport, NothingIsReadAfterABadHeader) {
    // A bad check byte, then a well-formed message: neither the rest of the
    // bad one nor the good one is read as a message.
    const std::string good = Header(14) + Var("func", "ping");
    auto* fake = new FakeTransport;
    fake->incoming.push_back(Header(14, 1) + Var("func", "ping") + good);
    RpcTransport t{std::unique_ptr<NetTransport>(fake)};
    StrBuf got;
    Error e;
    EXPECT_EQ(t.ReceiveMessage(got, &e, &e), -1);
    // What was already read is discarded too, including the good message at the end of the piece.
    EXPECT_EQ(t.BufferedInput(), 0);
    // A fresh Error, because e still holds the first failure. The second call must report a plain
    // end of input.
    Error again;
    EXPECT_EQ(t.ReceiveMessage(got, &again, &again), 0);
    EXPECT_FALSE(again.Test());
}

TEST(RpcTransport, MessagesArriveWholeWhereverTheReadsCutThem) {
    // A long body, a short one and one between, into the same buffer: cut
    // anywhere (in a header, in a body, between messages), each arrives
    // exactly, none showing bytes of the one before.
    const std::string bodies[] = {Var("data", std::string(300, 'l')) + Var("func", "a"),
                                  Var("func", "b"),
                                  Var("v", std::string(40, 'm')) + Var("func", "c")};
    std::string stream;
    for (const std::string& b : bodies)
        stream += Header(static_cast<uint32_t>(b.size())) + b;
    // The stream is 405 bytes, three headers of 5 and bodies of 321, 11 and 58, so 406 cuts are
    // tried. The first and last cut leave one side empty, and that side is not queued.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        auto* fake = new FakeTransport;
        for (const std::string& piece : {stream.substr(0, cut), stream.substr(cut)})
            if (!piece.empty())
                fake->incoming.push_back(piece);
        RpcTransport t{std::unique_ptr<NetTransport>(fake)};
        // The same buffer takes all three bodies, so the 11-byte one would show leftovers of the
        // 321-byte one before it.
        StrBuf got;
        Error e;
        for (const std::string& b : bodies) {
            ASSERT_EQ(t.ReceiveMessage(got, &e, &e), 1) << Text(e);
            EXPECT_EQ(std::string(got.Text(), got.Length()), b);
        }
        EXPECT_EQ(t.ReceiveMessage(got, &e, &e), 0);
        EXPECT_FALSE(e.Test());
    }
}

TEST(RpcTransport, ABadHeaderAfterAGoodMessageInTheSameReadEndsTheInput) {
    const std::string good = Header(14) + Var("func", "ping");
    auto* fake = new FakeTransport;
    fake->incoming.push_back(good + Header(14, 1) + Var("func", "ping") + good);
    RpcTransport t{std::unique_ptr<NetTransport>(fake)};
    StrBuf got;
    Error e;
    EXPECT_EQ(t.ReceiveMessage(got, &e, &e), 1);
    // The bad header takes effect only when its turn comes, after the message in front of it has
    // been delivered.
    EXPECT_EQ(t.ReceiveMessage(got, &e, &e), -1);
    EXPECT_EQ(Text(e), "RpcTransport: partner is not a Vorquill client/server.");
    EXPECT_EQ(t.BufferedInput(), 0);
    Error again;
    EXPECT_EQ(t.ReceiveMessage(got, &again, &again), 0);
    EXPECT_FALSE(again.Test());
}

TEST(RpcTransport, ANetTraceShowsEveryHeaderAndBodyTaken) {
    const std::string message = Header(14) + Var("func", "ping");
    auto* fake = new FakeTransport;
    fake->incoming.push_back(message + message);
    RpcTransport t{std::unique_ptr<NetTransport>(fake)};
    DebugLog::SetLevels("net=5");
    testing::internal::CaptureStdout();
    StrBuf got;
    Error e;
    EXPECT_EQ(t.ReceiveMessage(got, &e, &e), 1);
    EXPECT_EQ(t.ReceiveMessage(got, &e, &e), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    DebugLog::SetLevels("net=-1");
    size_t headers = 0, bodies = 0;
    // A header traces as 5 bytes and this body as 14. Both messages arrive in one piece, so two of
    // each are expected even when no new read is needed for the second. Stepping by one moves past
    // the match just counted.
    for (size_t at = 0; (at = out.find("NetBuffer rcv 5: ", at)) != std::string::npos; ++at)
        ++headers;
    for (size_t at = 0; (at = out.find("NetBuffer rcv 14: ", at)) != std::string::npos; ++at)
        ++bodies;
    EXPECT_EQ(headers, 2u) << out;
    EXPECT_EQ(bodies, 2u) << out;
}

TEST(RpcRecvBuffer, KeepsArgumentsInOrderAndValuesWithZeros) {
    RpcRecvBuffer r;
    // Variables without a name are positional arguments. The named one between them takes no
    // position, and the empty one still counts, which makes three.
    const std::string body = Var("", "first") + Var("a", std::string("x\0y", 3)) + Var("", "") +
                             Var("", "third") + Var("func", "f");
    r.Body().Assign(StrPtr(body.data(), static_cast<uint32_t>(body.size())));
    Error e;
    r.Parse(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    ASSERT_EQ(r.Args().Count(), 3u);
    EXPECT_EQ(std::string(r.Args().Get(0).Text(), r.Args().Get(0).Length()), "first");
    EXPECT_EQ(r.Args().Get(1).Length(), 0u);
    EXPECT_EQ(std::string(r.Args().Get(2).Text(), r.Args().Get(2).Length()), "third");
    const StrPtr* a = r.Vars().FindVar(StrPtr("a"));
    ASSERT_TRUE(a);
    EXPECT_EQ(std::string(a->Text(), a->Length()), std::string("x\0y", 3));
}

TEST(RpcRecvBuffer, RejectsVariablesThatRunPastTheBody) {
    const std::string good = Var("ok", "1");
    // Var("v", "abc") is 10 bytes, so 8 cut it after "ab" and 9 leave out just the closing zero.
    // In the third entry the length reads 0x80000001. Without its top bit that is 1, which fits
    // the single x, so a parser that ignored the bit would accept it.
    const std::string bad[] = {
        good + Var("v", "abc").substr(0, 8),       // ends inside the value
        good + Var("v", "abc").substr(0, 9) + "X", // closing byte not zero
        good + "v" + std::string(1, '\0') + std::string("\x01\x00\x00\x80", 4) + "x" +
            std::string(1, '\0'), // top bit of the length
        good + "name-without-end",
    };
    for (const std::string& body : bad) {
        RpcRecvBuffer r;
        r.Body().Assign(StrPtr(body.data(), static_cast<uint32_t>(body.size())));
        Error e;
        r.Parse(&e);
        EXPECT_EQ(Text(e), "RpcTransport: partner is not a Vorquill client/server.");
        EXPECT_TRUE(r.Vars().FindVar(StrPtr("ok"))); // decoded before the fault
    }
}

TEST(RpcRecvBuffer, RejectsABodyThatEndsInsideALengthField) {
    // The bytes past the end are zeros, as a length of 0 and its closing
    // byte would be: only the bound on the length field can refuse them.
    const std::string good = Var("ok", "1");
    for (size_t cut = 1; cut <= 3; ++cut) {
        const std::string full = good + "v" + std::string(16, '\0');
        RpcRecvBuffer r;
        r.Body().Assign(StrPtr(full.data(), static_cast<uint32_t>(full.size())));
        // good is 9 bytes and the name with its zero 2, so the lengths are 12, 13 and 14, with one
        // to three of the four length bytes inside the body. Shortening after Assign leaves the
        // zeros behind the end.
        r.Body().SetLength(static_cast<uint32_t>(good.size() + 2 + cut));
        Error e;
        r.Parse(&e);
        EXPECT_EQ(Text(e), "RpcTransport: partner is not a Vorquill client/server.") << cut;
        EXPECT_EQ(r.Vars().FindVar(StrPtr("v")), nullptr) << cut;
    }
}

TEST(RpcSendBuffer, StreamedValuesAreClosedBeforeTheNextVariable) {
    RpcSendBuffer b;
    // The value's size is not known yet when BeginVar is called. The SetVar below must first fill
    // in the length, 8 here, and add the closing zero.
    StrBuf* body = b.BeginVar(StrPtr("data"));
    body->AppendRaw("stre", 4);
    body->AppendRaw("amed", 4);
    b.SetVar("func", StrPtr("f"));
    EXPECT_EQ(std::string(b.Body().Text(), b.Body().Length()),
              Var("data", "streamed") + Var("func", "f"));
}

// Each variable is framed whole, whatever its size, and a value taken from
// the body itself survives the body's growth.
TEST(RpcSendBuffer, VariablesOfEverySizeAndFromTheBodyItselfAreFramed) {
    RpcSendBuffer b;
    std::string want;
    for (size_t n : {0u, 1u, 7u, 100u, 5000u, 70000u}) {
        const std::string name = "v" + std::to_string(n);
        const std::string value(n, static_cast<char>('a' + n % 26));
        b.SetVar(StrPtr(name.c_str()), StrPtr(value.data(), static_cast<uint32_t>(n)));
        want += Var(name, value);
    }
    b.SetVar(StrPtr(""), StrPtr("arg"));
    want += Var("", "arg");
    for (int i = 0; i < 3; i++) {
        // Copied before the calls because they change the body. Appending leaves the first bytes
        // alone, so the copy serves for the second SetVar too.
        const std::string before(b.Body().Text(), b.Body().Length());
        // The value is the whole body so far, read from the buffer being appended to. The body
        // more than doubles each round, and if its storage moves, the source pointer no longer
        // points at live bytes.
        b.SetVar(StrPtr("self"), StrPtr(b.Body().Text(), b.Body().Length()));
        want += Var("self", before);
        // Now the name points into the body as well. The body starts with "v0" and a zero, so the
        // name is the digit 0 and a zero byte, taken by its length and not up to a terminator.
        b.SetVar(StrPtr(b.Body().Text() + 1, 2), StrPtr(b.Body().Text() + 1, 3));
        want += Var(before.substr(1, 2), before.substr(1, 3));
    }
    EXPECT_TRUE(std::string(b.Body().Text(), b.Body().Length()) == want);
}

// Two secrets by their names, one marked, and a plain value.
void SetSecretsAndAUser(RpcSendBuffer* b) {
    b->SetVar("password", StrPtr("hunter2"));
    b->SetVar("token2", StrPtr("0123ABCD"));
    // The name "data" hides nothing by itself, as the prompt in the raw trace test shows. This
    // call marks the one value as secret.
    b->SetSecretVar(StrPtr("data"), StrPtr("cafebabe"));
    b->SetVar("user", StrPtr("alice"));
}

TEST(RpcSendBuffer, TracesNeverShowSecrets) {
    DebugLog::SetLevels("rpc=3");
    testing::internal::CaptureStdout();
    RpcSendBuffer b;
    SetSecretsAndAUser(&b);
    RpcRecvBuffer r;
    // The function name that makes data secret comes after it in the body, so data cannot be
    // traced before func is known.
    const std::string body = Var("data", "deadbeef") + Var("func", "client-SetPassword");
    r.Body().Assign(StrPtr(body.data(), static_cast<uint32_t>(body.size())));
    Error e;
    r.Parse(&e);
    const std::string out = testing::internal::GetCapturedStdout();
    DebugLog::SetLevels("rpc=-1");
    for (const char* secret : {"hunter2", "0123ABCD", "cafebabe", "deadbeef"})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    // The mask is six X's for values of 7 and 8 characters alike, so it does not show their
    // length.
    EXPECT_NE(out.find("RpcSendBuffer password = XXXXXX"), std::string::npos) << out;
    EXPECT_NE(out.find("RpcRecvBuffer data = XXXXXX"), std::string::npos) << out;
    EXPECT_NE(out.find("RpcSendBuffer user = alice"), std::string::npos) << out;
}

// The raw trace (net level 5, under every RPC level) of the bytes that
// cross shows no secret either way: the sent secret variables and answers,
// the ticket that "client-SetPassword" hands over; the rest byte for byte,
// with the bodies' real lengths.
TEST(RpcTransport, TheRawTraceShowsNoSecret) {
    auto* fake = new FakeTransport;
    const std::string ticket =
        Var("data", "deadbeef") + Var("user", "alice") + Var("func", "client-SetPassword");
    const std::string prompt = Var("data", "Enter password: ") + Var("func", "client-Prompt");
    fake->incoming.push_back(Header(static_cast<uint32_t>(ticket.size())) + ticket);
    fake->incoming.push_back(Header(static_cast<uint32_t>(prompt.size())) + prompt);
    RpcTransport t{std::unique_ptr<NetTransport>(fake)};
    DebugLog::SetLevels("net=5");
    testing::internal::CaptureStdout();
    RpcSendBuffer b;
    SetSecretsAndAUser(&b);
    Error e;
    t.SendMessage(&b, &e, &e);
    t.Flush(&e, &e);
    StrBuf got;
    EXPECT_EQ(t.ReceiveMessage(got, &e, &e), 1);
    EXPECT_EQ(t.ReceiveMessage(got, &e, &e), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    DebugLog::SetLevels("net=-1");
    EXPECT_FALSE(e.Test()) << Text(e);
    // Masking applies to the trace alone. The bytes sent must carry the real value.
    EXPECT_NE(fake->written.find("cafebabe"), std::string::npos);
    for (const char* secret : {"hunter2", "0123ABCD", "cafebabe", "deadbeef"})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << "\n" << out;
    // The body is 74 bytes, and the traced length field keeps its true 7 although six X's stand
    // for the value.
    const std::string sent = "NetBuffer snd " + std::to_string(b.Body().Length()) +
                             ": password\\x00\\x07\\x00\\x00\\x00XXXXXX\\x00token2";
    EXPECT_NE(out.find(sent), std::string::npos) << out;
    EXPECT_NE(
        out.find("NetBuffer rcv " + std::to_string(ticket.size()) +
                 ": data\\x00\\x08\\x00\\x00\\x00XXXXXX\\x00user\\x00\\x05\\x00\\x00\\x00alice"),
        std::string::npos)
        << out;
    // This data belongs to "client-Prompt", so it stays readable even with the word password in
    // it. Its length 0x10 is 16.
    EXPECT_NE(out.find("data\\x00\\x10\\x00\\x00\\x00Enter password: \\x00"), std::string::npos)
        << out;
}

} // namespace

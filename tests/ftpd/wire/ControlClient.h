// A test double for a client's control connection as the server's looks see
// it: scripted chunks, then the connection's end (a close, or a reset that
// fails the read), each told waiting as the system tells it; and what the
// system knows of the replies sent (bytes not yet acknowledged).
#pragma once

#include <memory>

#include "client/net/MsgNet.h"
#include "ftpd/wire/FtpControlConn.h"
#include "tests/common/FakeNet.h"

struct ControlClient : FakeTransport {
    enum class End { None, Close, Reset };
    End end = End::None;
    int64_t unacknowledged = 0;

    ControlClient() { tellsInput = true; }
    int Receive(char* buffer, int length, Error* e) override {
        if (!chunks.empty() || end == End::None)
            return FakeTransport::Receive(buffer, length, e);
        receives++;
        if (end == End::Reset) {
            e->Set(MsgNet::RecvFailed);
            return -1;
        }
        return 0;
    }
    bool InputWaits(int) override { return !chunks.empty() || end != End::None; }
    int64_t UnacknowledgedBytes() override { return unacknowledged; }
    NetPeerSide PeerSide() override {
        switch (end) {
        case End::Close:
            return NetPeerSide::Closed;
        case End::Reset:
            return NetPeerSide::Reset;
        case End::None:
            break;
        }
        return NetPeerSide::Open;
    }
};

// A control connection over a scripted client.
struct ScriptedControl {
    ControlClient* net = new ControlClient; // owned by the connection
    FtpControlConn conn{std::unique_ptr<NetTransport>(net)};
};

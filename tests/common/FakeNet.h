// A test double for the transport that the control and data connections
// stand on: it hands out scripted chunks and keeps what was sent.
#pragma once

#include <deque>
#include <string>

#include "client/net/NetEndPoint.h"
#include "support/error/Error.h"
#include "support/text/StrBuf.h"

class FakeTransport : public NetTransport {
public:
    std::deque<std::string> chunks; // each Receive takes at most one chunk
    std::string sent;
    std::string* sentTo = nullptr; // outlives the transport when set
    int receives = 0;
    int sends = 0;
    bool closed = false;
    KeepAlive* keepAlive = nullptr;
    StrBuf peer;

    int IsAlive() override { return 1; }
    int GetPort() override { return -1; }
    bool IsIPv6() override { return false; }
    int IsAccepted() override { return 1; }
    int GetSendBuffering() override { return 4096; }
    int GetRecvBuffering() override { return 4096; }
    const StrPtr* GetAddress(int) override { return &peer; }
    const StrPtr* GetPeerAddress(int) override { return &peer; }
    void Send(const char* data, int length, Error*) override {
        sends++;
        (sentTo ? *sentTo : sent).append(data, length);
    }
    // Takes every byte at once, as a socket with room in its buffer does.
    int SendAtOnce(const char* data, int length) override {
        Send(data, length, nullptr);
        return length;
    }
    int Receive(char* buffer, int length, Error*) override {
        receives++;
        if (chunks.empty())
            return 0;
        std::string& c = chunks.front();
        int n = static_cast<int>(c.size()) < length ? static_cast<int>(c.size()) : length;
        c.copy(buffer, n);
        c.erase(0, n);
        if (c.empty())
            chunks.pop_front();
        return n;
    }
    void Close() override { closed = true; }
    // A peer that has closed its side: combined steps move nothing.
    bool peerGone = false;
    int SendOrReceive(NetIoPtrs& io, Error* sendError, Error* receiveError) override {
        return peerGone ? 0 : NetTransport::SendOrReceive(io, sendError, receiveError);
    }
    void SetKeepAlive(KeepAlive* k) override { keepAlive = k; }
    bool noDelay = false;
    void SetNoDelay() override { noDelay = true; }
    // When set, a chunk waits to be read while one is left (an empty chunk
    // is the peer's close).
    bool tellsInput = false;
    bool InputWaits(int) override { return tellsInput && !chunks.empty(); }
};

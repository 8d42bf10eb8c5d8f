// Test doubles for the network and file interfaces that the control and data
// connections stand on: a transport that hands out scripted chunks and keeps
// what was sent, and a file held in memory.
#pragma once

#include <deque>
#include <string>

#include "client/net/NetEndPoint.h"
#include "support/error/Error.h"
#include "support/text/StrBuf.h"
#include "support/files/FileSys.h"

class FakeTransport : public NetTransport {
public:
    std::deque<std::string> chunks; // each Receive takes at most one chunk
    std::string sent;
    std::string* sentTo = nullptr; // outlives the transport when set
    int receives = 0;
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
        (sentTo ? *sentTo : sent).append(data, length);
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
};

class MemoryFile : public FileSys {
public:
    std::string content;
    size_t readAt = 0;
    size_t readSize = 0; // at most this much per Read when set

    void Write(const char* data, int length, Error*) override { content.append(data, length); }
    int Read(char* buffer, int length, Error*) override {
        size_t n = content.size() - readAt;
        if (n > static_cast<size_t>(length))
            n = length;
        if (readSize && n > readSize)
            n = readSize;
        content.copy(buffer, n, readAt);
        readAt += n;
        return static_cast<int>(n);
    }
};

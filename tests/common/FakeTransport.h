// An in-memory transport for tests of the layers above the sockets: what is
// sent is appended to `written`, what is received comes from `incoming`
// chunk by chunk, and every call is noted in `events`.
#pragma once

#include "client/net/NetEndPoint.h"
#include "support/text/StrBuf.h"

#include <deque>
#include <string>
#include <vector>

class FakeTransport : public NetTransport {
public:
    std::string written;
    std::deque<std::string> incoming;
    std::vector<std::string> events;
    std::vector<const char*> receiveTargets;
    StrBuf address;

    int IsAlive() override { return 1; }
    const StrPtr* GetAddress(int) override { return &address; }
    const StrPtr* GetPeerAddress(int) override { return &address; }
    int GetPort() override { return -1; }
    bool IsIPv6() override { return false; }
    int IsAccepted() override { return 0; }
    void Send(const char* data, int length, Error*) override {
        written.append(data, length);
        events.push_back("send " + std::to_string(length));
    }
    int Receive(char* buffer, int length, Error*) override {
        receiveTargets.push_back(buffer);
        if (incoming.empty()) {
            events.push_back("eof");
            return 0;
        }
        std::string& chunk = incoming.front();
        const int n = std::min<int>(length, static_cast<int>(chunk.size()));
        chunk.copy(buffer, n);
        chunk.erase(0, n);
        if (chunk.empty())
            incoming.pop_front();
        events.push_back("recv " + std::to_string(n));
        return n;
    }
    void Close() override {}
    void SetKeepAlive(KeepAlive*) override {}
    int GetSendBuffering() override { return 1000; }
    int GetRecvBuffering() override { return 2000; }
};

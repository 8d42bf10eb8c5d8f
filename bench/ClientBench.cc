// 100,000 "client-FstatInfo" records from a sender on loopback: dispatched
// by a Client to a ClientUser (each record collected and handed over as a
// dictionary), against the same messages received and decoded by the RPC
// layer with a handler that does nothing, in the same run.
#include "RatioReporter.h"

#include "client/api/Client.h"
#include "client/api/ClientUser.h"
#include "client/net/NetEndPoint.h"
#include "client/rpc/Rpc.h"
#include "support/error/Error.h"
#include "support/text/StrDict.h"
#include "tests/common/RpcWire.h"

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The same canned reply is consumed in two ways, so the difference shows what the client layer
// costs on top of the RPC layer. In each iteration a Sender plays the server for one connection
// and writes Stream(). Dispatched receives it through Client and CountingUser, DecodedOnly through
// an Rpc whose function table leads to Noop. Both check that the number of records received equals
// the number sent. Connecting and starting the Sender's thread fall inside the timing on both
// sides.
constexpr int records = 100000;

using RpcWire::Frame;

// The server's whole answer: its protocol message, the records, "release".
const std::string& Stream() {
    // C++ guards the construction of this static but not the filling below, so the first call has
    // to come before a Sender thread runs. Both benchmarks make it up front.
    static std::string s;
    if (s.empty()) {
        s = Frame({{"server2", "57"}, {"xfiles", "7"}, {"func", "protocol"}});
        for (int i = 0; i < records; ++i) {
            const std::string n = std::to_string(i);
            // Record 7 gets the tail "7/file7.cc", which makes its depotFile
            // "//depot/main/src/module7/file7.cc".
            std::string tail = n;
            tail += "/file";
            tail += n;
            tail += ".cc";
            s += Frame({{"depotFile", "//depot/main/src/module" + tail},
                        {"clientFile", "/ws/main/src/module" + tail},
                        {"isMapped", ""},
                        {"headAction", "edit"},
                        {"headType", "text"},
                        {"headTime", "1700000300"},
                        {"headRev", "3"},
                        {"headChange", "1234"},
                        {"headModTime", "1700000000"},
                        {"haveRev", "3"},
                        {"func", "client-FstatInfo"}});
        }
        s += Frame({{"func", "release"}});
    }
    return s;
}

// Accepts one connection, writes the stream once the client has spoken, and
// reads what the client sends until it closes.
class Sender {
public:
    // Port 0 lets the system choose a free port. The port is read after Listen and before the
    // thread starts, so it is ready when the constructor returns, and a client may connect before
    // Accept is reached.
    Sender() {
        Error e;
        listener = NetEndPoint::Create("127.0.0.1:0", NetEndPoint::AllowTcp, &e);
        listener->Listen(&e);
        port = listener->GetListenAddress(NetAddrWithPort)->Text();
        thread = std::thread([this] {
            Error ae;
            std::unique_ptr<NetTransport> conn(listener->Accept(nullptr, &ae));
            if (!conn)
                return;
            char buf[65536];
            Error re;
            if (conn->Receive(buf, sizeof buf, &re) <= 0)
                return;
            // Reading goes on beside the large Send, so neither side can block because the other
            // has stopped reading. The buffer is free for this thread, as the first Receive has
            // finished.
            std::thread drain([&] {
                Error de;
                while (conn->Receive(buf, sizeof buf, &de) > 0) {
                }
            });
            const std::string& s = Stream();
            Error se;
            conn->Send(s.data(), static_cast<int>(s.size()), &se);
            // Holds the connection open until the client closes it or receiving fails.
            drain.join();
        });
    }
    // Waits for the thread, which ends only after the client's side of the connection is closed.
    ~Sender() { thread.join(); }
    std::string port;

private:
    std::unique_ptr<NetEndPoint> listener;
    std::thread thread;
};

class CountingUser : public ClientUser {
public:
    int64_t count = 0;
    int64_t bytes = 0;
    // Visits every variable of the record, so the handed-over dictionary is also read; GetVarAt
    // returning false ends the walk.
    void OutputFstatInfo(StrDict* record) override {
        ++count;
        StrRef n, v;
        for (int i = 0; record->GetVarAt(i, n, v); ++i)
            bytes += v.Length();
    }
};

void Dispatched(benchmark::State& state) {
    Stream(); // built before the clock runs
    int64_t total = 0;
    for (auto _ : state) {
        // Declared before the client so that it is destroyed after it: the client has to be gone
        // before the Sender's destructor waits for its thread.
        Sender sender;
        Client client;
        client.SetCharset("none");
        client.SetPort(StrPtr(sender.port.c_str()));
        Error e;
        client.Connect(&e);
        if (e.Test()) {
            state.SkipWithError("connect failed");
            return;
        }
        CountingUser user;
        client.Run("fstat", &user);
        if (client.Finish(&e) != 0) {
            state.SkipWithError("the command failed");
            return;
        }
        if (user.count != records) {
            state.SkipWithError("records lost");
            return;
        }
        total += user.count;
    }
    state.SetItemsProcessed(total);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(Stream().size()));
}

// A global, because Noop is a plain function without an object to count in. DecodedOnly resets it
// in each iteration.
int64_t noopCount = 0;

void Noop(Rpc*, Error*) {
    ++noopCount;
}

// The null row marks the end, since AddFunctionTable gets no length.
const RpcFunction noopTable[] = {{"client-FstatInfo", Noop}, {nullptr, nullptr}};

void DecodedOnly(benchmark::State& state) {
    Stream();
    int64_t total = 0;
    for (auto _ : state) {
        Sender sender;
        RpcService service;
        service.AddFunctionTable(noopTable);
        Error e;
        service.SetEndPoint(sender.port.c_str(), &e);
        Rpc rpc(&service);
        rpc.Connect(&e);
        if (e.Test()) {
            state.SkipWithError("connect failed");
            return;
        }
        noopCount = 0;
        // Sender does not look at the function name; the arrival of bytes is what starts its
        // answer.
        rpc.Invoke("user-fstat", &e);
        rpc.Dispatch(0, service.GetDispatcher());
        Error released; // the peer may have gone once it released us
        rpc.Release(&released);
        rpc.Disconnect();
        if (e.Test()) {
            state.SkipWithError("the call could not be sent");
            return;
        }
        if (noopCount != records) {
            state.SkipWithError("records lost");
            return;
        }
        total += noopCount;
    }
    state.SetItemsProcessed(total);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(Stream().size()));
}

} // namespace

// Wall time is used because the work is spread over several threads and includes waiting on the
// socket.
BENCHMARK(Dispatched)->Name("fstat-records/ours/100000")->Iterations(5)->UseRealTime();
BENCHMARK(DecodedOnly)->Name("fstat-records/peer/100000")->Iterations(5)->UseRealTime();

VQ_BENCH_MAIN()

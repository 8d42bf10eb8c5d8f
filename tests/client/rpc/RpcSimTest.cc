// Rpc against the depot simulator running as a separate process, over TCP
// and over a command pipe: the automatic "protocol" message as the server
// sees it, output and errors in order, and flow control and compression in
// both directions from 1 byte to 16 MiB.
#include "client/rpc/Rpc.h"

#include "SimProcess.h"
#include "client/rpc/RpcTransport.h"
#include "support/error/Error.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

std::string Text(const Error& e) {
    StrBuf out;
    e.Format(out, 0);
    return out.Text();
}

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i % 251);
    return s;
}

std::vector<std::string> output;

std::string Var(Rpc* rpc, const char* name) {
    const StrPtr* v = rpc->GetVar(name);
    return v ? std::string(v->Text(), v->Length()) : "<none>";
}

void OnInfo(Rpc* rpc, Error*) {
    output.push_back("info " + Var(rpc, "data"));
}
void OnBinary(Rpc* rpc, Error*) {
    output.push_back(Var(rpc, "data"));
}
void OnMessage(Rpc* rpc, Error*) {
    output.push_back("message " + Var(rpc, "fmt0") + " " + Var(rpc, "path"));
}

const RpcFunction table[] = {{"client-OutputInfo", OnInfo},
                             {"client-OutputBinary", OnBinary},
                             {"client-Message", OnMessage},
                             {nullptr, nullptr}};

struct Session {
    RpcService service;
    std::unique_ptr<Rpc> rpc;

    explicit Session(const std::string& port) {
        output.clear();
        Error e;
        service.AddFunctionTable(table);
        service.SetProtocolVar(StrPtr("client"), StrPtr("81"));
        service.SetEndPoint(port.c_str(), &e);
        rpc = std::make_unique<Rpc>(&service);
        rpc->Connect(&e);
        EXPECT_FALSE(e.Test()) << Text(e);
    }
    void Run(const char* command, const std::vector<std::string>& args = {}) {
        for (const std::string& a : args)
            rpc->SetVar("", StrPtr(a.data(), static_cast<uint32_t>(a.size())));
        rpc->Invoke(command);
        rpc->Dispatch(0, service.GetDispatcher());
        EXPECT_FALSE(rpc->IsDropped()) << Text(*rpc->GetIoError());
    }
    // Releases the connection and waits until the server has closed it, so
    // that everything the server received is in its log.
    void Close() {
        rpc->Release();
        rpc->Dispatch(0, service.GetDispatcher());
        EXPECT_EQ(Text(*rpc->GetIoError()), "Partner exited unexpectedly.");
        rpc->Disconnect();
    }
};

void ExpectProtocolAndCommandsLogged(const SimProcess& sim) {
    const std::vector<std::string> log = sim.LogLines();
    ASSERT_GE(log.size(), 4u);
    // The server sees the automatic message first, with its variables in order.
    EXPECT_TRUE(std::regex_search(
        log[0],
        std::regex(R"("func": "protocol", "size": \d+, "vars": \[\["client", "81"\], )"
                   R"(\["sndbuf", "\d+"\], \["rcvbuf", "\d+"\], \["func", "protocol"\]\])")))
        << log[0];
    EXPECT_NE(log[1].find(R"("vars": [["", "a b"], ["", ""], ["func", "user-echo"]])"),
              std::string::npos)
        << log[1];
    EXPECT_NE(log[2].find(R"("func": "user-fail")"), std::string::npos) << log[2];
    EXPECT_NE(log[3].find(R"("func": "release2")"), std::string::npos) << log[3];
}

void OutputAndErrorsArriveInOrder(const std::string& port) {
    Session s(port);
    s.Run("user-echo", {"a b", ""});
    EXPECT_EQ(output, (std::vector<std::string>{"info a b", "info "}));
    output.clear();
    s.Run("user-fail", {"//depot/x"});
    EXPECT_EQ(output, (std::vector<std::string>{"info failing",
                                                "message %path% - no such file(s). //depot/x"}));
    EXPECT_EQ(s.rpc->GetPeerProtocol(), 57);
    s.Close();
}

TEST(RpcSim, OverTcp) {
    SimProcess sim;
    ASSERT_GT(sim.Port(), 0);
    OutputAndErrorsArriveInOrder("127.0.0.1:" + std::to_string(sim.Port()));
    ExpectProtocolAndCommandsLogged(sim);
}

TEST(RpcSim, OverACommandPipe) {
    SimProcess sim;
    OutputAndErrorsArriveInOrder(sim.PipeCommand());
    ExpectProtocolAndCommandsLogged(sim);
}

TEST(RpcSim, FlowControlAndCompressionBothWays) {
    SimProcess sim;
    Session s("127.0.0.1:" + std::to_string(sim.Port()));
    // Generated output, compression switched on by the server first.
    s.rpc->SetVar("compress", StrPtr("1"));
    s.rpc->SetVar("size", StrPtr("1"));
    s.rpc->SetVar("count", StrPtr("3"));
    s.Run("user-bulk");
    EXPECT_EQ(output, std::vector<std::string>(3, Pattern(1)));
    for (size_t size : {size_t(1), size_t(65536), size_t(16) << 20}) {
        SCOPED_TRACE(size);
        output.clear();
        const std::string data = Pattern(size);
        s.rpc->SetVar("data", StrPtr(data.data(), static_cast<uint32_t>(size)));
        s.rpc->SetVar("count", StrPtr("2"));
        s.Run("user-bulk");
        ASSERT_EQ(output.size(), 2u);
        EXPECT_TRUE(output[0] == data && output[1] == data);
    }
    s.Close();
    const std::vector<std::string> log = sim.LogLines();
    int flush2 = 0, compress2 = 0, big = 0;
    for (const std::string& line : log) {
        flush2 += line.find(R"("func": "flush2")") != std::string::npos;
        compress2 += line.find(R"("func": "compress2")") != std::string::npos;
        big += line.find(R"(["data", {"len": 16777216)") != std::string::npos;
    }
    EXPECT_GT(flush2, 2);
    EXPECT_EQ(compress2, 1);
    EXPECT_EQ(big, 1);
}

} // namespace

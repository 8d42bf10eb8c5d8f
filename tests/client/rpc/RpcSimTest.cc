// Rpc against the depot simulator running as a separate process, over TCP
// and over a command pipe: the automatic "protocol" message as the server
// sees it, output and errors in order, and flow control and compression in
// both directions from 1 byte to 16 MiB.
#include "client/rpc/Rpc.h"

#include "SimProcess.h"
#include "client/net/MsgNetSsl.h"
#include "client/rpc/RpcTransport.h"
#include "support/error/Error.h"
#include "tests/common/TlsFiles.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

namespace {

// Runs an Rpc client against a simulator in another process and compares what both ends saw.
// Session connects, Run sends one command and dispatches the replies, and the handlers in table
// append what arrives to output for the tests to compare. Close waits for the server to hang up,
// so a test that reads the simulator's log calls it first. TlsSim adds a certificate and a trust
// file for the same steps over TLS. Sessions share output, so they must run one after another.
std::string Text(const Error& e) {
    StrBuf out;
    e.Format(out, 0);
    return out.Text();
}

// 251 does not divide a power of two, so blocks of such sizes start at different values: the byte
// at 65536 is 25, not 0. Lost or swapped blocks show up.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i % 251);
    return s;
}

// The handlers get no context argument, so their results go to a global. Each new Session empties
// it.
std::vector<std::string> output;

std::string Var(Rpc* rpc, const char* name) {
    const StrPtr* v = rpc->GetVar(name);
    // Keeps a missing variable apart from an empty one.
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
    // Declared before rpc, which is given its address. Members are destroyed in reverse order, so
    // rpc goes first.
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
        // An empty name makes a positional argument. Variables the caller has already set on rpc
        // go out with the same command.
        for (const std::string& a : args)
            rpc->SetVar("", StrPtr(a.data(), static_cast<uint32_t>(a.size())));
        Error e;
        rpc->Invoke(command, &e);
        EXPECT_FALSE(e.Test()) << Text(e);
        // The replies are handled in here, so callers can look at output right after Run.
        rpc->Dispatch(0, service.GetDispatcher());
        EXPECT_FALSE(rpc->IsDropped()) << Text(*rpc->GetIoError());
    }
    // Releases the connection and waits until the server has closed it, so
    // that everything the server received is in its log.
    void Close() {
        Error e;
        rpc->Release(&e);
        EXPECT_FALSE(e.Test()) << Text(e);
        rpc->Dispatch(0, service.GetDispatcher());
        // The server closing the connection is the awaited end, so this error text means success.
        EXPECT_EQ(Text(*rpc->GetIoError()), "Partner exited unexpectedly.");
        rpc->Disconnect();
    }
};

void ExpectProtocolAndCommandsLogged(const SimProcess& sim) {
    // The messages, without the lines that note each command run.
    std::vector<std::string> log;
    for (const std::string& line : sim.LogLines())
        if (line.find(R"("command": )") == std::string::npos)
            log.push_back(line);
    // The four messages are protocol, user-echo, user-fail and the release2 that Close causes. The
    // pattern takes any digits for the buffer sizes, which can differ between machines.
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
    // The space in the first argument and the empty second one show that arguments are neither
    // split nor dropped.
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
    // A command line takes the place of host and port, and the same exchange and log are expected.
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
        // The server returns this value count times, so the full size crosses in both directions.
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
        // The log gives a long value by its length, and 16 << 20 is 16777216. The value is sent
        // once and comes back twice, so the server's log has one match.
        big += line.find(R"(["data", {"len": 16777216)") != std::string::npos;
    }
    EXPECT_GT(flush2, 2);
    EXPECT_EQ(compress2, 1);
    EXPECT_EQ(big, 1);
}

} // namespace

namespace {

struct TlsSim {
    TlsFiles files;
    std::unique_ptr<SimProcess> sim;
    std::string port;
    std::string trust;

    explicit TlsSim(long notAfterDays = 2) {
        // The start must lie before the end: -1 gives a span from -3 to -1 days, already over,
        // while the default gives -1 to 2.
        files.Write(TlsFiles::Rsa, notAfterDays < 0 ? -3 : -1, notAfterDays);
        // The certificate files must exist before the simulator is given their paths. Port 0 lets
        // the system choose, so the real port is known only after this.
        sim = std::make_unique<SimProcess>(std::vector<std::string>{
            "--listen", "ssl:127.0.0.1:0", "--cert", files.Cert(), "--key", files.Key()});
        port = "ssl:127.0.0.1:" + std::to_string(sim->Port());
        trust = files.dir + "/trust.txt";
    }
    // The trust file was not written by files, so it is removed here, before files is destroyed.
    ~TlsSim() { std::remove(trust.c_str()); }
    // The temporary stream closes at the end of the statement, so the text is written out before a
    // check reads it.
    void Trust(const std::string& text) const { std::ofstream(trust) << text; }
    std::string Trusted() const {
        std::ifstream in(trust);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST(RpcSim, TrustCheckOverTls) {
    TlsSim t;
    const std::string key = t.files.OpensslFingerprint();
    const std::string host = "127.0.0.1:" + std::to_string(t.sim->Port());
    const std::string old = "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33";
    const std::string other = "FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:11:00:FF:EE:DD:CC";
    // Each case gives the trust file before, the start of the expected message, and the file
    // after. An entry with **++** is an accepted key and one with ++++++ a waiting one. In the
    // third case the waiting key is the server's, so it replaces the old key and one line remains.
    struct {
        std::string trustFile;
        std::string message;
        std::string after;
    } const cases[] = {
        {"",
         "The authenticity of '" + host +
             "' can't be established,\nthis may be your first attempt to connect to this "
             "VQPORT.\nThe fingerprint for the key sent to your client is\n" +
             key,
         ""},
        {host + "=**++**:" + old + "\n",
         "******* WARNING VQPORT IDENTIFICATION HAS CHANGED! *******",
         host + "=**++**:" + old + "\n"},
        {host + "=**++**:" + old + "\n" + host + "=++++++:" + key + "\n", "",
         host + "=**++**:" + key + "\n"},
        {host + "=**++**:" + key + "\n", "", host + "=**++**:" + key + "\n"},
        // A waiting replacement for another key is never promoted.
        {host + "=**++**:" + old + "\n" + host + "=++++++:" + other + "\n",
         "******* WARNING VQPORT IDENTIFICATION HAS CHANGED! *******",
         host + "=**++**:" + old + "\n" + host + "=++++++:" + other + "\n"},
        {host + "=++++++:" + other + "\n",
         "The authenticity of '" + host + "' can't be established",
         host + "=++++++:" + other + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trustFile);
        t.Trust(c.trustFile);
        Session s(t.port);
        Error e;
        s.rpc->DoHandshake(&e);
        ASSERT_FALSE(e.Test()) << Text(e);
        StrBuf fp;
        s.rpc->GetPeerFingerprint(fp);
        EXPECT_EQ(std::string(fp.Text()), key);
        s.rpc->CheckPeerTrust(&e, StrPtr(t.trust.c_str()));
        // Comparing just the start is trivially true for an empty message, so the next line is
        // what catches an unexpected error.
        EXPECT_EQ(Text(e).substr(0, c.message.size()), c.message);
        EXPECT_EQ(e.Test(), !c.message.empty());
        EXPECT_EQ(t.Trusted(), c.after);
        s.Close();
    }
}

TEST(RpcSim, CommandsAndSixteenMegabytesEachWayOverTls) {
    TlsSim t;
    OutputAndErrorsArriveInOrder(t.port);
    Session s(t.port);
    const std::string data = Pattern(16 << 20);
    s.rpc->SetVar("data", StrPtr(data.data(), static_cast<uint32_t>(data.size())));
    s.Run("user-bulk");
    // No count was set, and one copy comes back.
    ASSERT_EQ(output.size(), 1u);
    EXPECT_TRUE(output[0] == data);
    s.Close();
}

TEST(RpcSim, TrustCheckRunsAPendingHandshakeFirst) {
    TlsSim t;
    Session s(t.port);
    Error e;
    // DoHandshake was not called, so the fingerprint in the message shows that the check ran the
    // handshake itself.
    s.rpc->CheckPeerTrust(&e, StrPtr(t.trust.c_str()));
    EXPECT_TRUE(e.MatchesId(MsgNetSsl::HostUnknown)) << Text(e);
    EXPECT_NE(Text(e).find(t.files.OpensslFingerprint()), std::string::npos) << Text(e);
    s.Close();
}

TEST(RpcSim, PlainConnectionsAreNeverCompared) {
    SimProcess sim;
    Session s("127.0.0.1:" + std::to_string(sim.Port()));
    Error e;
    // Over TLS an unlisted host is an error, so silence here shows that a plain connection skips
    // the lookup.
    s.rpc->CheckPeerTrust(&e, StrPtr("/nonexistent/trust"));
    EXPECT_FALSE(e.Test());
    s.Close();
}

TEST(RpcSim, AnExpiredServerCertificateFailsTheHandshake) {
    TlsSim t(-1);
    // Connecting must still succeed, as the constructor expects no error. The dates are refused in
    // DoHandshake. Close is not called because it expects an orderly release.
    Session s(t.port);
    Error e;
    s.rpc->DoHandshake(&e);
    EXPECT_NE(Text(e).find("Certificate date range invalid."), std::string::npos) << Text(e);
}

} // namespace

// A scripted depot server for the client tests: it listens on a free
// loopback port (plain TCP or TLS), answers each connection with its "protocol" message, and
// answers each "user-<command>" call with the messages scripted for that
// command followed by "release". A script step may wait for the client's
// reply (a "confirm" function) before it goes on. Everything the client sends
// is recorded. Connections are served one at a time on a thread of its own.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class NetEndPoint;
class NetTransport;

class ScriptServer {
public:
    using Vars = std::vector<std::pair<std::string, std::string>>;
    struct Step {
        Vars send;          // a message to send (its "func" included), or
        std::string await;  // the function of a client message to wait for
        bool close = false; // drop the connection here
    };
    static Step Send(Vars v) { return Step{std::move(v), "", false}; }
    static Step Await(std::string func) { return Step{{}, std::move(func), false}; }
    static Step Drop() { return Step{{}, "", true}; }

    static Vars DefaultProtocol() {
        return {{"xfiles", "7"},
                {"server", "2"},
                {"server2", "57"},
                {"security", "0"},
                {"func", "protocol"}};
    }

    // listen "ssl:127.0.0.1:0" serves TLS with the credentials VQSSLDIR
    // names while the constructor runs.
    explicit ScriptServer(Vars protocol = DefaultProtocol(),
                          const std::string& listen = "127.0.0.1:0");
    ~ScriptServer();
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    // "127.0.0.1:<port>", or "ssl:127.0.0.1:<port>".
    std::string Port() const { return port; }
    // "127.0.0.1:<port>", as the peer address of a connection reads.
    std::string Address() const { return address; }
    // Set before the client runs the command.
    void On(const std::string& command, std::vector<Step> steps);
    // Waits until `count` connections have ended.
    void WaitClosed(int count = 1);
    // Every message received so far, in order.
    std::vector<Vars> Received();
    // The received messages with that function.
    std::vector<Vars> ReceivedCalls(const std::string& func);
    static std::string Get(const Vars& v, const std::string& name, const char* otherwise = "");
    static bool Has(const Vars& v, const std::string& name);

private:
    void Serve();
    void ServeOne(NetTransport* conn);
    bool Read(NetTransport* conn, std::string& pending, Vars& out);
    void Write(NetTransport* conn, const Vars& vars);
    void Record(const Vars& v);

    Vars protocol;
    std::unique_ptr<NetEndPoint> listener;
    std::string address;
    std::string port;
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, std::vector<Step>> scripts;
    std::vector<Vars> received;
    int closed = 0;
    bool stopping = false;
    std::thread thread;
};

// The wire frame of one message (5-byte header and the variables).
std::string ScriptFrame(const ScriptServer::Vars& vars);

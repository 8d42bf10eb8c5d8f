// A scripted depot server for the client tests.
#include "ScriptServer.h"

#include "client/net/NetEndPoint.h"
#include "support/error/Error.h"
#include "support/text/StrBuf.h"
#include "tests/common/RpcWire.h"

using RpcWire::ReadLe32;

std::string ScriptFrame(const ScriptServer::Vars& vars) {
    return RpcWire::Frame(vars);
}

// Listening starts before the thread does, so a client may connect as soon as the constructor
// returns.
ScriptServer::ScriptServer(Vars p, const std::string& listen) : protocol(std::move(p)) {
    Error e;
    listener = NetEndPoint::Create(listen.c_str(), NetEndPoint::AllowNetwork, &e);
    listener->Listen(&e);
    // Read after Listen, since a requested port 0 has become a real one only then.
    address = listener->GetListenAddress(NetAddrWithPort)->Text();
    port = (listen.rfind("ssl:", 0) == 0 ? "ssl:" : "") + address;
    thread = std::thread([this] { Serve(); });
}

// The flag is set before the waking connection is made, so Serve finds it when Accept returns. The
// join comes before the members that thread uses are destroyed.
ScriptServer::~ScriptServer() {
    {
        std::lock_guard<std::mutex> g(lock);
        stopping = true;
    }
    // Wakes the accepting thread (a TLS listener hands the connection over
    // before any handshake).
    Error e;
    std::unique_ptr<NetEndPoint> self(
        NetEndPoint::Create(address.c_str(), NetEndPoint::AllowTcp, &e));
    std::unique_ptr<NetTransport> wake(self ? self->Connect(&e) : nullptr);
    thread.join();
}

// Replaces an earlier script for the command. A call already being answered goes on with its own
// copy.
void ScriptServer::On(const std::string& command, std::vector<Step> steps) {
    std::lock_guard<std::mutex> g(lock);
    scripts[command] = std::move(steps);
}

// Counts connections since the server started, not since this call, and has no time limit.
void ScriptServer::WaitClosed(int count) {
    std::unique_lock<std::mutex> g(lock);
    changed.wait(g, [&] { return closed >= count; });
}

std::vector<ScriptServer::Vars> ScriptServer::Received() {
    std::lock_guard<std::mutex> g(lock);
    return received;
}

// Takes no lock itself: Received does, and the mutex can't be locked twice by one thread.
std::vector<ScriptServer::Vars> ScriptServer::ReceivedCalls(const std::string& func) {
    std::vector<Vars> out;
    for (const Vars& v : Received())
        if (Get(v, "func") == func)
            out.push_back(v);
    return out;
}

// The first variable of that name wins if there are several.
std::string ScriptServer::Get(const Vars& v, const std::string& name, const char* otherwise) {
    for (const auto& p : v)
        if (p.first == name)
            return p.second;
    return otherwise;
}

bool ScriptServer::Has(const Vars& v, const std::string& name) {
    for (const auto& p : v)
        if (p.first == name)
            return true;
    return false;
}

void ScriptServer::Record(const Vars& v) {
    std::lock_guard<std::mutex> g(lock);
    received.push_back(v);
}

void ScriptServer::Serve() {
    for (;;) {
        Error e;
        // Blocks until a client or the destructor connects. The stop flag is checked before the
        // connection is, so a failed accept can also end the loop.
        std::unique_ptr<NetTransport> conn(listener->Accept(nullptr, &e));
        {
            std::lock_guard<std::mutex> g(lock);
            if (stopping)
                return;
        }
        if (!conn)
            continue;
        ServeOne(conn.get());
        conn->Close();
        std::lock_guard<std::mutex> g(lock);
        // Counted after Close, so whoever WaitClosed wakes finds the connection already ended.
        ++closed;
        changed.notify_all();
    }
}

void ScriptServer::Write(NetTransport* conn, const Vars& vars) {
    const std::string f = ScriptFrame(vars);
    Error e;
    conn->Send(f.data(), static_cast<int>(f.size()), &e);
}

// Returns false when the connection ends before a whole message has arrived. Bytes beyond the
// message stay in "pending" for the next call, which must therefore get the same string.
bool ScriptServer::Read(NetTransport* conn, std::string& pending, Vars& out) {
    auto fill = [&](size_t n) {
        while (pending.size() < n) {
            char buf[65536];
            Error e;
            const int got = conn->Receive(buf, sizeof buf, &e);
            if (got <= 0)
                return false;
            pending.append(buf, static_cast<size_t>(got));
        }
        return true;
    };
    out.clear();
    if (!fill(5))
        return false;
    const uint32_t n = ReadLe32(pending, 1);
    if (!fill(5 + n))
        return false;
    const std::string body = pending.substr(5, n);
    pending.erase(0, 5 + n);
    size_t p = 0;
    // Each variable is a name, a zero byte, a 4-byte length, the value and another zero byte. For
    // func=release at 0 the zero byte is at 4, the length at 5, the value at 9, and the next
    // variable starts at 4 + 6 + 7 = 17.
    while (p < body.size()) {
        const size_t z = body.find('\0', p);
        const uint32_t len = ReadLe32(body, z + 1);
        out.emplace_back(body.substr(p, z - p), body.substr(z + 5, len));
        p = z + 6 + len;
    }
    Record(out);
    return true;
}

void ScriptServer::ServeOne(NetTransport* conn) {
    std::string pending;
    Write(conn, protocol);
    Vars msg;
    while (Read(conn, pending, msg)) {
        const std::string func = Get(msg, "func");
        if (func == "release2")
            return;
        if (func == "flush1") {
            Vars reply = msg;
            for (auto& p : reply)
                if (p.first == "func")
                    p.second = "flush2";
            Write(conn, reply);
            continue;
        }
        if (func.rfind("user-", 0) != 0)
            continue;
        // Copied under the lock, so that no lock is held while the steps wait on the network. A
        // command without a script leaves this empty and gets only the release.
        std::vector<Step> steps;
        {
            std::lock_guard<std::mutex> g(lock);
            auto it = scripts.find(func.substr(5));
            if (it != scripts.end())
                steps = it->second;
        }
        for (const Step& s : steps) {
            if (s.close)
                return;
            if (s.await.empty()) {
                Write(conn, s.send);
                continue;
            }
            Vars reply;
            // Other messages that arrive during the wait are recorded but not answered, a flush1
            // included.
            do {
                if (!Read(conn, pending, reply))
                    return;
            } while (Get(reply, "func") != s.await);
        }
        Write(conn, {{"func", "release"}});
    }
}

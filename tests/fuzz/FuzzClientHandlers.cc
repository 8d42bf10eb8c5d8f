// The client's handlers driven by a hostile depot server, in server mode (as
// vqftpd runs them for its users): the input is the messages the server
// sends for one command, and nothing outside the workspace root may be
// created, changed or removed. The root lies in a tree of its own beside a
// sentinel directory (a file, a subdirectory, a link); after each input the
// tree outside the root and the temporary directory are as they were.
//
// Input: one message a line, its variables apart by tabs, each
// "name=value"; in values "@R" stands for the root, "@S" for the sentinel
// directory, "@T" for the tree, and a byte 1 for a line break.
#include "client/api/Client.h"
#include "client/api/ClientUser.h"
#include "support/error/Error.h"
#include "support/files/FileSys.h"
#include "tests/common/RpcWire.h"
#include "tests/fuzz/FuzzSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using RpcWire::Frame;
using RpcWire::ReadLe32;
using Vars = RpcWire::Vars;

std::string Get(const Vars& vars, const std::string& name) {
    for (const auto& v : vars)
        if (v.first == name)
            return v.second;
    return std::string();
}

void SendAll(int fd, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        at += static_cast<size_t>(n);
    }
}

// The server's side of one connection: the protocol message; for the
// command, the scripted messages, "release", and the end of what the server
// sends (so that a client that gave up on the command sees the end at
// once); then what the client sends is read until it closes. A "flush1" met
// before the command gets its "flush2".
void Serve(int fd, const std::vector<Vars>& script) {
    SendAll(fd, Frame({{"xfiles", "7"},
                       {"server", "2"},
                       {"server2", "57"},
                       {"security", "0"},
                       {"func", "protocol"}}));
    std::string pending;
    bool sending = true;
    for (;;) {
        while (pending.size() >= 5 && pending.size() >= 5 + ReadLe32(pending, 1)) {
            const std::string body = pending.substr(5, ReadLe32(pending, 1));
            pending.erase(0, 5 + body.size());
            Vars msg;
            for (size_t p = 0; p < body.size();) {
                const size_t z = body.find('\0', p);
                if (z == std::string::npos || z + 5 > body.size())
                    break;
                const uint32_t len = ReadLe32(body, z + 1);
                msg.emplace_back(body.substr(p, z - p), body.substr(z + 5, len));
                p = z + 6 + len;
            }
            const std::string func = Get(msg, "func");
            if (!sending)
                continue;
            if (func == "flush1") {
                for (auto& v : msg)
                    if (v.first == "func")
                        v.second = "flush2";
                SendAll(fd, Frame(msg));
            } else if (func.rfind("user-", 0) == 0) {
                std::string out;
                for (const Vars& m : script)
                    out += Frame(m);
                out += Frame({{"func", "release"}});
                SendAll(fd, out);
                shutdown(fd, SHUT_WR);
                sending = false;
            }
        }
        char buf[16384];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        pending.append(buf, static_cast<size_t>(n));
    }
}

// Answers nothing and shows nothing.
class QuietUser : public ClientUser {
public:
    void InputData(StrBuf* data, Error*) override { data->Clear(); }
    void HandleError(Error*) override {}
    void Message(Error*) override {}
    int OutputError(const char*) override { return 0; }
    int OutputInfo(char, const char*) override { return 0; }
    int OutputBinary(const char*, int) override { return 0; }
    int OutputText(const char*, int) override { return 0; }
    void OutputFstatInfo(StrDict*) override {}
    void Prompt(const StrPtr*, StrBuf* response, int, Error*) override { response->Clear(); }
    void ErrorPause(const char*, Error*) override {}
    void EditFile(FileSys*, Error*) override {}
};

struct Places {
    std::string tree, root, sentinel, temp;
    int listener = -1;
    std::string port;
};

Places& Setup() {
    static Places* places = [] {
        auto* p = new Places;
        const std::string& base = fuzz::ScratchDir();
        p->tree = base + "/tree";
        p->root = p->tree + "/root";
        p->sentinel = p->tree + "/sentinel";
        p->temp = base + "/temp";
        fs::create_directories(p->root);
        fs::create_directories(p->sentinel + "/sub");
        fs::create_directories(p->temp);
        if (!fuzz::WriteFile(p->sentinel + "/keep", "sentinel\n") ||
            !fuzz::WriteFile(p->sentinel + "/sub/f", "f\n"))
            std::abort();
        fs::create_symlink("keep", p->sentinel + "/link");
        for (const char* name :
             {"VQCHARSET",  "VQPORT",     "VQUSER",   "VQCLIENT", "VQCLIENTPATH", "VQCONFIG",
              "VQENVIRO",   "VQPASSWD",   "VQHOST",   "VQIGNORE", "VQINITROOT",   "VQLANGUAGE",
              "VQLOGINSSO", "VQZEROSYNC", "VQEDITOR", "EDITOR",   "VQDIFF",       "DIFF",
              "VQMERGE",    "MERGE",      "VQPAGER",  "PAGER",    "PWD"})
            unsetenv(name);
        setenv("VQ_REGISTRY_USER", (base + "/registry-user").c_str(), 1);
        setenv("VQ_REGISTRY_MACHINE", (base + "/registry-machine").c_str(), 1);
        setenv("VQTRUST", (base + "/trust.txt").c_str(), 1);
        setenv("VQTICKETS", (base + "/tickets.txt").c_str(), 1);
        setenv("TEMP", p->temp.c_str(), 1);
        setenv("TMPDIR", p->temp.c_str(), 1);
        p->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (p->listener < 0 || bind(p->listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            listen(p->listener, 4) != 0 ||
            getsockname(p->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            std::abort();
        p->port = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
        return p;
    }();
    return *places;
}

// Everything below dir but the root: kind, permissions, size, content or
// link target, by path.
std::map<std::string, std::string> Snapshot(const std::string& dir, const std::string& skip) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        const std::string path = it->path().string();
        if (path == skip) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        std::string facts = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                            std::to_string(st.st_mtime) + " ";
        if (S_ISLNK(st.st_mode)) {
            facts += fs::read_symlink(path, ec).string();
        } else if (S_ISREG(st.st_mode)) {
            std::ifstream in(path, std::ios::binary);
            facts +=
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        out[path] = facts;
    }
    return out;
}

std::string Substitute(const std::string& value, const Places& p) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '@' && i + 1 < value.size()) {
            const char c = value[i + 1];
            if (c == 'R' || c == 'S' || c == 'T') {
                out += c == 'R' ? p.root : c == 'S' ? p.sentinel : p.tree;
                ++i;
                continue;
            }
        }
        out += value[i] == '\1' ? '\n' : value[i];
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384)
        return 0;
    Places& p = Setup();
    static const std::map<std::string, std::string> tree = [&p] {
        std::map<std::string, std::string> t = Snapshot(p.tree, p.root);
        if (!t.count(p.sentinel + "/keep") || !t.count(p.sentinel + "/sub/f") ||
            !t.count(p.sentinel + "/link"))
            std::abort();
        return t;
    }();

    std::vector<Vars> script;
    for (const std::string& line : fuzz::Lines(data, size, 64)) {
        Vars msg;
        size_t at = 0;
        while (at <= line.size()) {
            size_t tab = line.find('\t', at);
            if (tab == std::string::npos)
                tab = line.size();
            const std::string field = line.substr(at, tab - at);
            const size_t eq = field.find('=');
            if (eq != std::string::npos)
                msg.emplace_back(field.substr(0, eq), Substitute(field.substr(eq + 1), p));
            at = tab + 1;
        }
        if (!Get(msg, "func").empty())
            script.push_back(std::move(msg));
    }

    {
        auto client = std::make_unique<Client>();
        client->SetServerMode(true);
        client->SetCwd(StrPtr(p.root.c_str()));
        client->SetPort(StrPtr(p.port.c_str()));
        client->SetCharset("none");
        client->SetUser("ann");
        Error e;
        client->Connect(&e);
        if (e.Test())
            std::abort();
        const int conn = accept4(p.listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0)
            std::abort();
        std::thread server([&] {
            Serve(conn, script);
            close(conn);
        });
        QuietUser user;
        client->Run("fuzz", &user);
        Error fe;
        static_cast<void>(client->Finish(&fe)); // the tree is what the target checks
        server.join();
    }

    if (Snapshot(p.tree, p.root) != tree || !fs::is_directory(p.root) || fs::is_symlink(p.root) ||
        !fs::is_empty(p.temp))
        std::abort();
    // The next input starts from an empty root.
    for (const auto& entry : fs::directory_iterator(p.root)) {
        std::error_code ec;
        fs::remove_all(entry.path(), ec);
    }
    return 0;
}

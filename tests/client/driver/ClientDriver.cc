// vqclientdriver: runs one command through ClientApi and prints, one line
// each, what its ClientUser was given, so that tests in other processes can
// check a whole exchange with a server.
//
//   vqclientdriver --port P [--user U] [--client C] [--charset CS] [--cwd D]
//                  [--password PW] [--prog NAME] [--protocol NAME=VALUE]...
//                  [--var NAME=VALUE]... [--answer TEXT]... [--input TEXT]
//                  [--server-mode] [--trust-first] [--reconnect]
//                  command [argument ...]
//
// Output lines: "connect ok" or "connect failed <text>"; then per call
// "info <level> <text>", "error <text>", "text <text>", "binary <text>",
// "fstat <name>=<value> ...", "message <severity> <subsystem>/<number>
// <text>", "handle <text>", "prompt <text>", "input", "done"; last "finish
// <result> <text>". Bytes outside printable ASCII are written \xNN, a
// backslash \\, a newline \n. With --trust-first the server's key is trusted
// before the first command; with --reconnect the program prints "waiting",
// reads one line from standard input, connects again and runs the command
// once more.
#include "client/api/Client.h"
#include "client/api/ClientApi.h"
#include "client/api/ClientUser.h"
#include "client/net/NetEndPoint.h"
#include "support/auth/TicketFile.h"
#include "support/error/Error.h"
#include "support/text/StrDict.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

std::string Escape(const char* data, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c > 0x7e) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string Escape(const StrPtr& s) {
    return Escape(s.Text(), s.Length());
}

std::string Escape(const char* s) {
    return Escape(s, std::strlen(s));
}

std::string Formatted(const Error& e) {
    StrBuf text;
    e.Format(text, 0);
    return Escape(text);
}

void Line(const std::string& text) {
    std::cout << text << "\n" << std::flush;
}

class PrintingUser : public ClientUser {
public:
    std::vector<std::string> answers;
    std::string input;

    void HandleError(Error* e) override { Line("handle " + Formatted(*e)); }
    void Message(Error* e) override {
        const MessageId* id = e->GetId(0);
        Line("message " + std::to_string(e->GetSeverity()) + " " +
             (id ? std::to_string(id->GetSubsystem()) + "/" + std::to_string(id->GetUnique())
                 : std::string("-")) +
             " " + Formatted(*e));
    }
    int OutputError(const char* text) override {
        Line("error " + Escape(text));
        return 0;
    }
    int OutputInfo(char level, const char* text) override {
        Line(std::string("info ") + level + " " + Escape(text));
        return 0;
    }
    int OutputBinary(const char* data, int length) override {
        Line("binary " + Escape(data, static_cast<size_t>(length)));
        return 0;
    }
    int OutputText(const char* data, int length) override {
        Line("text " + Escape(data, static_cast<size_t>(length)));
        return 0;
    }
    void OutputFstatInfo(StrDict* record) override {
        std::string line = "fstat";
        StrRef n, v;
        for (int i = 0; record->GetVarAt(i, n, v); ++i)
            if (!(n == StrPtr("func")))
                line += " " + Escape(n) + "=" + Escape(v);
        Line(line);
    }
    void Prompt(const StrPtr* message, StrBuf* response, int, Error* e) override {
        Line("prompt " + Escape(*message));
        if (answers.empty()) {
            ClientUser::Prompt(message, response, 1, e);
            return;
        }
        response->Assign(StrPtr(answers.front().c_str()));
        answers.erase(answers.begin());
    }
    void InputData(StrBuf* data, Error*) override {
        Line("input");
        data->Assign(StrPtr(input.c_str()));
    }
    void CommandDone() override { Line("done"); }
};

// Trusts the key of the server the Client is connected to.
void TrustServer(Client* client) {
    Error e;
    client->CheckPeerTrust(&e, client->GetTrustFile());
    if (!e.Test())
        return;
    StrBuf key;
    client->GetPeerFingerprint(key);
    const StrPtr* host = client->GetPeerAddress(NetAddrWithPort);
    if (!host || key.IsEmpty())
        return;
    StrBuf path(client->GetTrustFile());
    TicketFile trust(&path);
    Error u;
    trust.Update(*host, TicketFile::Trusted, key, false, &u);
    if (u.Test())
        Line("trust failed " + Formatted(u));
}

bool Split(const std::string& s, std::string& name, std::string& value) {
    const size_t eq = s.find('=');
    if (eq == std::string::npos)
        return false;
    name = s.substr(0, eq);
    value = s.substr(eq + 1);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    ClientApi api;
    Client* client = api.GetClient();
    PrintingUser user;
    std::vector<std::pair<std::string, std::string>> vars;
    bool trustFirst = false, reconnect = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
        const std::string opt = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::cerr << opt << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        std::string n, v;
        if (opt == "--port")
            api.SetPort(value());
        else if (opt == "--user")
            api.SetUser(value());
        else if (opt == "--client")
            api.SetClientName(value());
        else if (opt == "--charset")
            client->SetCharset(value());
        else if (opt == "--cwd")
            api.SetCwd(value());
        else if (opt == "--password")
            api.SetPassword(value());
        else if (opt == "--prog")
            client->SetProg(value());
        else if (opt == "--protocol" && Split(value(), n, v))
            api.SetProtocol(n.c_str(), v.c_str());
        else if (opt == "--var" && Split(value(), n, v))
            vars.emplace_back(n, v);
        else if (opt == "--answer")
            user.answers.push_back(value());
        else if (opt == "--input")
            user.input = value();
        else if (opt == "--server-mode")
            api.SetServerMode(true);
        else if (opt == "--trust-first")
            trustFirst = true;
        else if (opt == "--reconnect")
            reconnect = true;
        else {
            std::cerr << "unknown option " << opt << "\n";
            return 2;
        }
    }
    if (i >= argc) {
        std::cerr << "no command\n";
        return 2;
    }
    const char* command = argv[i++];
    const int firstArg = i;

    int result = 0;
    for (int round = 0; round < (reconnect ? 2 : 1); ++round) {
        if (round == 1) {
            Line("waiting");
            std::string go;
            std::getline(std::cin, go);
        }
        Error e;
        api.Connect(&e);
        if (e.Test()) {
            Line("connect failed " + Formatted(e));
            return 1;
        }
        Line("connect ok");
        if (trustFirst && round == 0)
            TrustServer(client);
        for (const auto& nv : vars)
            api.SetVar(StrPtr(nv.first.c_str()), StrPtr(nv.second.c_str()));
        api.SetArgs(argc - firstArg, argv + firstArg);
        api.Run(command, &user);
        Error f;
        result = api.Finish(&f);
        Line("finish " + std::to_string(result) + " " + Formatted(f));
    }
    return result;
}

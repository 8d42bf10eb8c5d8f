// Helpers of the client-library tests: a private temporary directory, a
// guard that sets environment variables for one scope, a ClientUser that
// records what it was given, a capture of standard output or error, and a
// Client connected to a ScriptServer.
//
// Every test runs with the registry, trust and ticket files in a temporary
// directory of its own process and with the client's settings unset.
#pragma once

#include "ScriptServer.h"

#include "client/api/Client.h"
#include "client/api/ClientUser.h"
#include "client/api/ProgressReport.h"
#include "support/error/Error.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

class TestDir {
public:
    TestDir();
    ~TestDir();
    TestDir(const TestDir&) = delete;
    TestDir& operator=(const TestDir&) = delete;
    const std::string& Path() const { return path; }
    std::string File(const std::string& name) const { return path + "/" + name; }
    void Write(const std::string& name, const std::string& text) const;
    // An executable file.
    void WriteScript(const std::string& name, const std::string& text) const;
    std::string Read(const std::string& name) const;
    bool Exists(const std::string& name) const;

private:
    std::string path;
};

class EnvGuard {
public:
    EnvGuard() = default;
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    // value null: unset.
    EnvGuard& Set(const char* name, const char* value);
    EnvGuard& Set(const char* name, const std::string& value) { return Set(name, value.c_str()); }

private:
    std::vector<std::pair<std::string, std::unique_ptr<std::string>>> saved;
};

std::string ErrorText(const Error& e);

// Records every call as one line: "info <level> <text>", "error <text>",
// "text <bytes>", "binary <length>", "fstat name=value ...", "message
// <severity> <text>", "handle <text>", "prompt <text> [noecho]", "input",
// "done", "edit", "pause <text>".
class RecordingUser : public ClientUser {
public:
    std::vector<std::string> calls;
    std::vector<std::string> answers; // prompt answers, in order
    std::string input;                // what InputData gives
    bool failInput = false;
    int partialAfter = 0; // OutputFstatPartial completes after this many calls
    int wantsProgress = 0;
    struct Progress;
    std::vector<std::string>* progressLog = nullptr;

    void InputData(StrBuf* data, Error* e) override;
    void HandleError(Error* e) override;
    void Message(Error* e) override;
    int OutputError(const char* text) override;
    int OutputInfo(char level, const char* text) override;
    int OutputBinary(const char* data, int length) override;
    int OutputText(const char* data, int length) override;
    void OutputFstatInfo(StrDict* record) override;
    int OutputFstatPartial(StrDict* record) override;
    void Prompt(const StrPtr* message, StrBuf* response, int noEcho, Error* e) override;
    void ErrorPause(const char* text, Error* e) override;
    std::unique_ptr<ClientProgress> CreateProgress(int kind) override;
    int WantsProgress() override { return wantsProgress; }
    void CommandDone() override { calls.push_back("done"); }

    int partialCalls = 0;
};

// Captures what is written to a standard descriptor (1 or 2) in its scope.
class Capture {
public:
    explicit Capture(int fd);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    // Ends the capture (once) and returns what was written.
    std::string Text();

private:
    int fd;
    int saved = -1;
    std::string file;
    bool done = false;
    std::string text;
};

// Standard input read from a text for its scope.
class StdinFrom {
public:
    explicit StdinFrom(const std::string& text);
    ~StdinFrom();
    StdinFrom(const StdinFrom&) = delete;
    StdinFrom& operator=(const StdinFrom&) = delete;

private:
    int saved = -1;
    std::string file;
};

// A Client whose server is a ScriptServer; the character set is decided
// ("none") unless asked otherwise, so no discovery runs.
struct ScriptedClient {
    ScriptServer server;
    std::unique_ptr<Client> client;
    RecordingUser user;

    explicit ScriptedClient(ScriptServer::Vars protocol = ScriptServer::DefaultProtocol(),
                            bool discover = false, const std::string& listen = "127.0.0.1:0");
    ~ScriptedClient();
    // Connects; the test fails when that fails.
    void Connect();
    void Run(const char* command) { client->Run(command, &user); }
    int Finish();
    // Runs one command whose server side is the given steps, then finishes.
    int RunScript(const char* command, std::vector<ScriptServer::Step> steps);
};

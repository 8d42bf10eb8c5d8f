// Helpers of the client-library tests.
#include "ApiTestSupport.h"

#include "client/api/MsgClient.h"
#include "support/text/StrDict.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives the client tests their surroundings: private directories, scoped changes to the
// environment and standard descriptors, a user object that logs its callbacks, and a client wired
// to a scripted server. A global test environment first clears the settings and points the stores
// into a temporary directory. A typical test calls ScriptedClient::RunScript, which registers the
// server's steps, connects, runs the command with the recording user and finishes; the test then
// inspects the recorded lines. Environment variables and descriptors belong to the whole process,
// so overlapping guards must end in the reverse order of their creation.
std::string MakeTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vqapiXXXXXX";
    char* made = mkdtemp(&tmpl[0]);
    return made ? std::string(made) : std::string();
}

void RemoveTree(const std::string& path) {
    std::string cmd = "rm -rf '" + path + "'";
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", path.c_str());
}

// Every setting a client reads, unset for the whole run; the stores that a
// client may write live in a temporary directory of this process.
class IsolatedSettings : public ::testing::Environment {
public:
    void SetUp() override {
        dir = MakeTempDir();
        // Must run before the setenv calls below: VQTRUST and VQTICKETS are in this list too and
        // would otherwise lose their new paths.
        for (const char* name :
             {"VQCHARSET",  "VQPORT",     "VQUSER",     "VQCLIENT",       "VQCLIENTPATH",
              "VQCONFIG",   "VQENVIRO",   "VQPASSWD",   "VQHOST",         "VQIGNORE",
              "VQINITROOT", "VQLANGUAGE", "VQLOGINSSO", "VQZEROSYNC",     "VQEDITOR",
              "EDITOR",     "VQDIFF",     "DIFF",       "VQDIFFUNICODE",  "VQPAGER",
              "PAGER",      "VQMERGE",    "MERGE",      "VQMERGEUNICODE", "PWD",
              "VQTICKETS",  "VQTRUST"})
            unsetenv(name);
        setenv("VQ_REGISTRY_USER", (dir + "/user").c_str(), 1);
        setenv("VQ_REGISTRY_MACHINE", (dir + "/machine").c_str(), 1);
        setenv("VQTRUST", (dir + "/trust.txt").c_str(), 1);
        setenv("VQTICKETS", (dir + "/tickets.txt").c_str(), 1);
        // Temporary files of the code under test stay in here too.
        const std::string temp = dir + "/temp";
        mkdir(temp.c_str(), 0700);
        setenv("TEMP", temp.c_str(), 1);
    }
    void TearDown() override { RemoveTree(dir); }

private:
    std::string dir;
};

// Initialising this constant registers the environment before main runs, so each test program
// linking this code gets the isolation without asking. GoogleTest takes ownership of the object.
const ::testing::Environment* const isolated =
    ::testing::AddGlobalTestEnvironment(new IsolatedSettings);

} // namespace

TestDir::TestDir() : path(MakeTempDir()) {}

TestDir::~TestDir() {
    RemoveTree(path);
}

void TestDir::Write(const std::string& name, const std::string& text) const {
    std::ofstream out(File(name), std::ios::binary);
    out << text;
}

void TestDir::WriteScript(const std::string& name, const std::string& text) const {
    Write(name, text);
    // The stream in Write is closed by the time it returns, so the script is complete before it
    // becomes executable.
    chmod(File(name).c_str(), 0700);
}

// A file that cannot be opened reads as an empty string, just like an empty file; Exists tells the
// two apart.
std::string TestDir::Read(const std::string& name) const {
    std::ifstream in(File(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool TestDir::Exists(const std::string& name) const {
    struct stat st;
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // gone.
    return lstat(File(name).c_str(), &st) == 0;
}

EnvGuard::~EnvGuard() {
    // Undone newest first, because one variable may be set twice. If it held "a" and was set to
    // "b" and then "c", the saved values are "a", "b"; going backwards restores "b" and finally
    // "a".
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
        if (it->second)
            setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            unsetenv(it->first.c_str());
    }
}

EnvGuard& EnvGuard::Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // Copied before the change, since setenv may invalidate the pointer from getenv. A null entry
    // means the variable was absent, which differs from being empty.
    saved.emplace_back(name, old ? std::make_unique<std::string>(old) : nullptr);
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
    return *this;
}

std::string ErrorText(const Error& e) {
    StrBuf out;
    e.Format(out, 0);
    return out.Text();
}

void RecordingUser::InputData(StrBuf* data, Error* e) {
    calls.push_back("input");
    // The text is handed over even when failInput is set; the error comes in addition to it.
    data->Assign(StrPtr(input.c_str()));
    if (failInput)
        e->Set(MsgClient::EofReadingTerminal);
}

void RecordingUser::HandleError(Error* e) {
    calls.push_back("handle " + ErrorText(*e));
}

void RecordingUser::Message(Error* e) {
    calls.push_back("message " + std::to_string(e->GetSeverity()) + " " + ErrorText(*e));
}

int RecordingUser::OutputError(const char* text) {
    calls.push_back(std::string("error ") + text);
    return 0;
}

int RecordingUser::OutputInfo(char level, const char* text) {
    calls.push_back(std::string("info ") + level + " " + text);
    return 0;
}

int RecordingUser::OutputBinary(const char* data, int length) {
    // Built with the explicit length, so zero bytes stay in the recorded line and the data needs
    // no terminator.
    calls.push_back("binary " + std::string(data, static_cast<size_t>(length)));
    return 0;
}

int RecordingUser::OutputText(const char* data, int length) {
    calls.push_back("text " + std::string(data, static_cast<size_t>(length)));
    return 0;
}

namespace {
std::string Record(const char* kind, StrDict* record) {
    std::string line = kind;
    StrRef n, v;
    // Stops at the first index for which GetVarAt yields nothing; a null record gives just the
    // kind. Values are taken by length and names up to their terminator.
    for (int i = 0; record && record->GetVarAt(i, n, v); ++i)
        line += std::string(" ") + n.Text() + "=" + std::string(v.Text(), v.Length());
    return line;
}
} // namespace

void RecordingUser::OutputFstatInfo(StrDict* record) {
    calls.push_back(Record("fstat", record));
}

int RecordingUser::OutputFstatPartial(StrDict* record) {
    ++partialCalls;
    // The current call is already counted: with partialAfter = 3, two calls record "partial" and
    // return 0, and the third records "partial-done" and returns 1. With 0 the first call
    // completes.
    const bool complete = partialCalls >= partialAfter;
    calls.push_back(Record(complete ? "partial-done" : "partial", record));
    return complete ? 1 : 0;
}

void RecordingUser::Prompt(const StrPtr* message, StrBuf* response, int noEcho, Error* e) {
    calls.push_back("prompt " + std::string(message->Text(), message->Length()) +
                    (noEcho ? " noecho" : ""));
    // The prompt is logged before this check, so a test also sees the one that ran out of answers.
    if (answers.empty()) {
        e->Set(MsgClient::EofReadingTerminal);
        return;
    }
    response->Assign(StrPtr(answers.front().c_str()));
    answers.erase(answers.begin());
}

void RecordingUser::ErrorPause(const char* text, Error*) {
    calls.push_back(std::string("pause ") + text);
}

// Writes into a log it only borrows. The destructor adds "deleted", so the vector must outlive the
// progress object.
struct RecordingUser::Progress : ClientProgress {
    std::vector<std::string>* log;
    explicit Progress(std::vector<std::string>* l) : log(l) {}
    ~Progress() override { log->push_back("deleted"); }
    void Description(const StrPtr& d, int units) override {
        log->push_back("desc " + std::string(d.Text()) + " " + std::to_string(units));
    }
    void Total(int t) override { log->push_back("total " + std::to_string(t)); }
    void Position(int p) override { log->push_back("position " + std::to_string(p)); }
    void Done(int f) override { log->push_back("done " + std::to_string(f)); }
};

std::unique_ptr<ClientProgress> RecordingUser::CreateProgress(int kind) {
    if (!progressLog)
        return nullptr;
    progressLog->push_back("create " + std::to_string(kind));
    return std::make_unique<Progress>(progressLog);
}

Capture::Capture(int f) : fd(f) {
    char tmpl[] = "/tmp/vqcaptureXXXXXX";
    const int t = mkstemp(tmpl);
    file = tmpl;
    // Flushes text buffered before the capture to the original target; otherwise it would end up
    // in the captured file.
    std::fflush(fd == 1 ? stdout : stderr);
    saved = dup(fd);
    dup2(t, fd);
    close(t);
}

std::string Capture::Text() {
    if (!done) {
        done = true;
        // Flushes while the descriptor still points to the file, or the last buffered output would
        // miss the capture. The done flag makes later calls, including the destructor's, skip all
        // this and return the kept text.
        std::fflush(fd == 1 ? stdout : stderr);
        dup2(saved, fd);
        close(saved);
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        text = s.str();
        unlink(file.c_str());
    }
    return text;
}

Capture::~Capture() {
    Text();
}

StdinFrom::StdinFrom(const std::string& text) {
    char tmpl[] = "/tmp/vqstdinXXXXXX";
    const int t = mkstemp(tmpl);
    file = tmpl;
    if (write(t, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        std::fprintf(stderr, "short write of %s\n", file.c_str());
    // The duplicate made below shares this file offset, so without the rewind the first read would
    // start at the end and find nothing.
    lseek(t, 0, SEEK_SET);
    saved = dup(0);
    dup2(t, 0);
    close(t);
}

StdinFrom::~StdinFrom() {
    dup2(saved, 0);
    close(saved);
    unlink(file.c_str());
}

ScriptedClient::ScriptedClient(ScriptServer::Vars protocol, bool discover,
                               const std::string& listen)
    : server(std::move(protocol), listen), client(std::make_unique<Client>()) {
    // The port can be asked for here because server is declared before client and is therefore
    // already constructed.
    client->SetPort(StrPtr(server.Port().c_str()));
    if (!discover)
        client->SetCharset("none");
}

ScriptedClient::~ScriptedClient() {
    // Destroys the client while the server and the recording user still exist; by member order
    // alone, user would go first.
    client.reset();
}

void ScriptedClient::Connect() {
    Error e;
    client->Connect(&e);
    // A failed assertion returns from this function only, so RunScript still goes on to Run and
    // Finish after a failed connection.
    ASSERT_FALSE(e.Test()) << ErrorText(e);
}

int ScriptedClient::Finish() {
    Error e;
    const int rc = client->Finish(&e);
    // Waits only after the client has finished its side. The error text is dropped, so callers
    // judge by the returned code.
    server.WaitClosed();
    return rc;
}

int ScriptedClient::RunScript(const char* command, std::vector<ScriptServer::Step> steps) {
    // The steps are registered before connecting, so the server has them when the command arrives.
    server.On(command, std::move(steps));
    Connect();
    Run(command);
    return Finish();
}

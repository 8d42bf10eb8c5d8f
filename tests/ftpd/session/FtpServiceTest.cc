// The FTP session against the depot simulator: each test serves one or more
// control connections with FtpService on threads of this process and speaks
// FTP over loopback sockets, so the session's settings (delays, limits, the
// inactivity limit) can be set per test.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/net/NetEndPoint.h"
#include "ftpd/session/FtpService.h"
#include "ftpd/session/FtpUpload.h"
#include "ftpd/workspace/FtpManagers.h"
#include "ftpd/wire/PosixFtpd.h"
#include "ftpd/workspace/UploadJournal.h"
#include "ftpd/workspace/WorkspaceGate.h"
#include "support/error/Error.h"
#include "support/files/FileSys.h"
#include "support/files/PosixFs.h"
#include "support/service/Logger.h"
#include "tests/common/DepotSim.h"
#include "tests/common/TunableScope.h"

namespace {

std::string Rev(const char* content, const char* action = "add") {
    return std::string("{\"action\": \"") + action + "\", \"type\": \"text\", \"content\": \"" +
           content + "\", \"time\": 1700000000, \"change\": 1}";
}

std::string Workspace(const char* name, const char* owner, const std::string& root) {
    return std::string("\"") + name + "\": {\"owner\": \"" + owner + "\", \"root\": \"" + root +
           "\", \"options\": \"noallwrite clobber nocompress unlocked nomodtime normdir\", "
           "\"view\": [\"//depot/... //" +
           name + "/...\"]}";
}

// ann and bob have passwords, nopw has none; the workspaces' roots lie in the
// simulator's directory but for "ftp-outside" (/tmp), "ftp-nullroot" (null)
// and "ftp-noroot" (empty).
std::string Depot(const std::string& extraFiles = "") {
    return "{\n \"users\": {\n"
           "  \"ann\": {\"password\": \"ann-pass\"},\n"
           "  \"bob\": {\"password\": \"bob-pass\"},\n"
           "  \"nopw\": {\"password\": null},\n"
           "  \"out\": {\"password\": \"out-pass\"},\n"
           "  \"nullroot\": {\"password\": \"n-pass\"},\n"
           "  \"noroot\": {\"password\": \"n-pass\"},\n"
           "  \"carl\": {\"password\": \"carl-pass\"},\n"
           "  \"inner\": {\"password\": \"i-pass\"}\n"
           " },\n \"clients\": {\n  " +
           Workspace("ftp-ann", "ann", "@DIR@/ws/ann") + ",\n  " +
           Workspace("ftp-bob", "bob", "@DIR@/ws/bob") + ",\n  " +
           Workspace("ftp-nopw", "nopw", "@DIR@/ws/nopw") + ",\n  " +
           Workspace("ftp-out", "out", "/tmp") + ",\n  " +
           Workspace("ftp-nullroot", "nullroot", "null") + ",\n  " +
           Workspace("ftp-noroot", "noroot", "") + ",\n  " +
           Workspace("ftp-inner", "inner", "@DIR@/.vqftpd-state/inner") + ",\n  " +
           Workspace("web-tmpl", "ann", "@DIR@/ws/%user%") +
           "\n },\n \"files\": {\n"
           "  \"//depot/web/index.html\": [" +
           Rev("<p>index</p>\\n") +
           "],\n"
           "  \"//depot/web/about.html\": [" +
           Rev("<p>about</p>\\n") +
           "],\n"
           "  \"//depot/readme.txt\": [" +
           Rev("hello\\n") + "]" + extraFiles + "\n }\n}\n";
}

// The client end of one control connection.
class Client {
public:
    explicit Client(int port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~Client() { Close(); }
    void Close() {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    void Send(const std::string& line) {
        std::string wire = line + "\r\n";
        ASSERT_EQ(write(fd, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
    }
    // One whole reply, its lines joined by "\n"; empty at end of stream or
    // when nothing came within the wait (a failure of the test).
    std::string Reply() {
        std::string out;
        std::string code;
        for (;;) {
            std::string line = Line();
            if (line.empty() && (closed || stalled))
                return out;
            if (!out.empty())
                out += "\n";
            out += line;
            if (code.empty()) {
                code = line.substr(0, 3);
                if (line.size() < 4 || line[3] != '-')
                    return out;
            } else if (line.size() >= 4 && line.compare(0, 3, code) == 0 && line[3] == ' ') {
                return out;
            }
        }
    }
    std::string Cmd(const std::string& line) {
        Send(line);
        return Reply();
    }
    // Whether the session closed the connection (false when it still waits
    // for a command at the end of the wait).
    bool AtEnd() {
        std::string rest = Line();
        return rest.empty() && closed;
    }

private:
    // A session that should have answered or closed and did neither fails
    // the test here rather than hanging it.
    static constexpr int WaitMs = 20000;

    std::string Line() {
        for (;;) {
            size_t at = buffer.find("\r\n");
            if (at != std::string::npos) {
                std::string line = buffer.substr(0, at);
                buffer.erase(0, at + 2);
                return line;
            }
            if (closed || stalled)
                return "";
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, WaitMs) <= 0) {
                stalled = true;
                ADD_FAILURE() << "no reply and no close within " << WaitMs / 1000
                              << " s; read so far: " << buffer;
                std::string rest = buffer;
                buffer.clear();
                return rest;
            }
            char chunk[4096];
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) {
                closed = true;
                std::string rest = buffer;
                buffer.clear();
                return rest;
            }
            buffer.append(chunk, static_cast<size_t>(n));
        }
    }
    int fd = -1;
    bool closed = false;
    bool stalled = false;
    std::string buffer;
};

// A data connection made after PASV.
int ConnectPassive(const std::string& reply) {
    size_t open = reply.find('(');
    int n[6] = {0};
    if (open == std::string::npos || sscanf(reply.c_str() + open + 1, "%d,%d,%d,%d,%d,%d", &n[0],
                                            &n[1], &n[2], &n[3], &n[4], &n[5]) != 6)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(n[4] * 256 + n[5]));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string ReadAll(int fd) {
    std::string out;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        out.append(chunk, static_cast<size_t>(n));
    close(fd);
    return out;
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The reply to every refused password, whatever the cause, as Reply joins it.
const char kRefused[] = "530-Not logged in.\n530 Invalid username or password.";

std::string First(const std::string& reply) {
    return reply.substr(0, reply.find('\n'));
}

// A passive upload in ASCII type: the 150, the data, then the final reply.
std::string Upload(Client* c, const std::string& path, const std::string& data) {
    int fd = ConnectPassive(c->Cmd("PASV"));
    EXPECT_GE(fd, 0);
    if (fd < 0)
        return "";
    EXPECT_EQ(First(c->Cmd("STOR " + path)), "150 Opening ASCII mode data connection.");
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    return c->Reply();
}

// A clock for a session's limits that stands still until Pass; from then on
// each reading is an hour after the one before, so that the session's next
// look at its inactivity limit finds it passed, whether that look comes
// before or after its wait for the next line has started.
// The session may read it until its thread ends, so the clock's state lives
// as long as the last copy of the clock.
class SteppingClock {
public:
    FtpTimeout::Clock Get() const {
        return [s = state] {
            return s->passing.load() ? s->now.fetch_add(3600) + 3600 : s->now.load();
        };
    }
    void Pass() { state->passing.store(true); }

private:
    struct State {
        std::atomic<bool> passing{false};
        std::atomic<int64_t> now{1700000000};
    };
    std::shared_ptr<State> state = std::make_shared<State>();
};

// Reports of the process log go to a file of the test while it lives.
class LogCapture {
public:
    explicit LogCapture(const std::string& path) : path(path) {
        ProcessLogger().SetLog(StrPtr(path.c_str()));
    }
    ~LogCapture() { ProcessLogger().SetLog(StrPtr("stderr")); }
    std::vector<std::string> Lines() const {
        std::ifstream in(path);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

private:
    std::string path;
};

class FtpServiceSim : public ::testing::Test {
protected:
    void Start(const std::string& depot = Depot(), const std::vector<std::string>& options = {}) {
        sim = std::make_unique<DepotSim>(depot, options);
        ASSERT_NE(sim->Port(), 0);
        mkdir((sim->Dir() + "/ws").c_str(), 0700);
        Error e;
        listener = NetEndPoint::Create("127.0.0.1:0", NetEndPoint::AllowTcp, &e);
        ASSERT_FALSE(e.Test());
        listener->Listen(&e);
        ASSERT_FALSE(e.Test());
        const char* bound = listener->GetListenAddress(NetAddrWithPort)->Text();
        port = atoi(strrchr(bound, ':') + 1);
        settings.rootBase = StrBuf(sim->Dir().c_str());
        settings.failedPassDelayMs = 1000;
    }

    void TearDown() override {
        clients.clear();
        for (auto& t : threads)
            t.join();
        services.clear();
    }

    // A new control connection served by a new session; the greeting has
    // been read unless the session was refused.
    Client* Connect(int bits = 0, std::function<void(FtpService*)> tweak = nullptr) {
        clients.push_back(std::make_unique<Client>(port));
        Error e;
        std::unique_ptr<NetTransport> t = listener->Accept(nullptr, &e);
        EXPECT_FALSE(e.Test());
        auto s = std::make_unique<FtpService>(std::move(t));
        s->SetServerAddress(StrPtr(sim->PortText().c_str()));
        s->SetProgramName(StrPtr("vqftpd"));
        s->SetProgramVersion(StrPtr("2016.2/LINUXX64/1457671"));
        s->ReplaceVar("prefix", "ftp-");
        s->SetOptions(bits);
        s->SetSettings(settings);
        if (clock)
            s->SetClock(clock);
        s->SetDelayFunction([this](int ms) {
            std::lock_guard<std::mutex> g(lock);
            delays.push_back(ms);
        });
        if (tweak)
            tweak(s.get());
        FtpService* raw = s.get();
        services.push_back(std::move(s));
        threads.emplace_back([raw] { raw->Run(); });
        return clients.back().get();
    }

    Client* Login(const char* user = "ann", const char* password = "ann-pass", int bits = 0) {
        Client* c = Connect(bits);
        EXPECT_EQ(First(c->Reply()), "220 Vorquill vqftpd FTP Server ready");
        c->Cmd(std::string("USER ") + user);
        EXPECT_EQ(First(c->Cmd(std::string("PASS ") + password)),
                  std::string("230 User ") + user + " logged in.");
        return c;
    }

    // Ends a session (QUIT) and waits for its end-of-session work.
    void Quit(Client* c, size_t index) {
        EXPECT_EQ(First(c->Cmd("QUIT")), "221 Goodbye, may Vorquill be with you.");
        EXPECT_TRUE(c->AtEnd());
        c->Close();
        threads[index].join();
        threads[index] = std::thread([] {});
    }

    size_t Count(const std::string& command) { return sim->Commands(command).size(); }
    std::string Root(const char* user) { return sim->Dir() + "/ws/" + user; }

    std::unique_ptr<DepotSim> sim;
    std::unique_ptr<NetEndPoint> listener;
    int port = 0;
    FtpSessionSettings settings;
    // The clock of the sessions' limits when set; the system's otherwise.
    FtpTimeout::Clock clock;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::unique_ptr<FtpService>> services;
    std::vector<std::thread> threads;
    std::mutex lock;
    std::vector<int> delays;
};

TEST_F(FtpServiceSim, RepliesBeforeLogin) {
    Start();
    Client* c = Connect();
    ASSERT_EQ(First(c->Reply()), "220 Vorquill vqftpd FTP Server ready");
    // An empty line gets its one reply, before the NOOP's.
    c->Send("");
    ASSERT_EQ(First(c->Cmd("NOOP")), "500 Syntax error. Command  not recognised.");
    ASSERT_EQ(First(c->Reply()), "200 NOOP command OK.");
    static const struct {
        const char* line;
        const char* reply;
    } cases[] = {
        {"NOOP", "200 NOOP command OK."},
        {"NoOp", "200 NOOP command OK."},
        {" NOOP", "500 Syntax error. Command  not recognised."},
        {"NOOPX", "500 Syntax error. Command NOOPX not recognised."},
        {"MODE S", "500 Syntax error. Command MODE not recognised."},
        {"APPE x", "500 Syntax error. Command APPE not recognised."},
        {"REST 10", "500 Syntax error. Command REST not recognised."},
        {"PASS x", "530-Not logged in."},
        {"LIST", "530 Not logged in."},
        {"ABOR", "530 Not logged in."},
        {"SITE", "530 Not logged in."},
        {"XCUP", "530 Not logged in."},
        {"RNTO x", "503 Invalid sequence of commands."},
        {"user", "501 Syntax error in arguments to user command."},
        {"SYST", "215 DOS L8"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(First(c->Cmd(k.line)), k.reply) << k.line;
    EXPECT_NE(c->Cmd("PASS x").find("Must supply a username"), std::string::npos);
    EXPECT_EQ(Count("login"), 0u);
}

TEST_F(FtpServiceSim, PassBranches) {
    Start();
    static const struct {
        const char* user;
        const char* pass; // null: PASS without an argument
        bool allowNoPassword;
        const char* reply;
        const char* line; // a text the reply holds
    } cases[] = {
        {"ann", "ann-pass", false, "230 User ann logged in.", ""},
        // Every refused password gets one reply, whatever the cause.
        {"ann", "wrong", false, "530-Not logged in.", "530 Invalid username or password."},
        {"ann", nullptr, false, "530-Not logged in.", "530 Invalid username or password."},
        {"nopw", "anything", false, "530-Not logged in.", "530 Invalid username or password."},
        {"nopw", "anything", true, "230 User nopw logged in.", ""},
        {"nobody", "x", false, "530-Not logged in.", "530 Invalid username or password."},
        {"carl", "carl-pass", false, "530-Not logged in.", "Clientspec ftp-carl not defined."},
        {"nullroot", "n-pass", false, "530-Not logged in.", "null client root not supported."},
        {"noroot", "n-pass", false, "530-Not logged in.", "has no client root"},
        {"out", "out-pass", false, "530-Not logged in.", "lies outside the directories"},
        // Beneath the base, but where the server keeps the workspaces' state.
        {"inner", "i-pass", false, "530-Not logged in.", "state directory"},
    };
    for (const auto& k : cases) {
        settings.allowNoPassword = k.allowNoPassword;
        Client* c = Connect();
        c->Reply();
        c->Cmd(std::string("USER ") + k.user);
        std::string reply = c->Cmd(k.pass ? std::string("PASS ") + k.pass : std::string("PASS"));
        EXPECT_EQ(First(reply), k.reply) << k.user;
        EXPECT_NE(reply.find(k.line), std::string::npos) << reply;
        if (!strcmp(k.line, "530 Invalid username or password.")) {
            EXPECT_EQ(reply, kRefused) << k.user; // two lines, nothing of the cause
        }
        // Exactly one reply: the next one is the NOOP's.
        EXPECT_EQ(First(c->Cmd("NOOP")), "200 NOOP command OK.") << k.user;
        c->Cmd("QUIT");
    }
    // The depot proved every password: login ran for each user that it knows.
    EXPECT_GE(Count("login"), 9u);
}

TEST_F(FtpServiceSim, FailedPassWaitsAndThreeFailuresClose) {
    Start();
    Client* c = Connect();
    c->Reply();
    c->Cmd("USER ann");
    EXPECT_EQ(c->Cmd("PASS one"), kRefused);
    EXPECT_EQ(c->Cmd("PASS two"), kRefused);
    std::string third = c->Cmd("PASS three");
    EXPECT_EQ(First(third), "421-FTP Service not available. Disconnecting.");
    EXPECT_NE(third.find("Too many failed logins"), std::string::npos);
    EXPECT_TRUE(c->AtEnd());
    // A session left open by a fault ends at the close instead of holding
    // the join.
    c->Close();
    threads[0].join();
    threads[0] = std::thread([] {});
    EXPECT_EQ(delays, (std::vector<int>{1000, 1000, 1000}));
    // A right password after failures still logs in (in a new session).
    Login();
    EXPECT_EQ(delays.size(), 3u);
}

TEST_F(FtpServiceSim, PasswordWipedAtSessionEnd) {
    Start();
    Client* c = Login();
    FtpService* s = services[0].get();
    Quit(c, 0);
    EXPECT_EQ(s->GetVar("passWord"), nullptr);
    EXPECT_FALSE(s->IsLoggedIn());
}

TEST_F(FtpServiceSim, WorkspaceFromTemplate) {
    Start();
    Client* c = Connect(0, [](FtpService* s) { s->ReplaceVar("clientTemplate", "web-tmpl"); });
    c->Reply();
    c->Cmd("USER carl");
    EXPECT_EQ(First(c->Cmd("PASS carl-pass")), "230 User carl logged in.");
    EXPECT_EQ(First(c->Cmd("PWD")), "257 \"/\" is current directory");
    Quit(c, 0);
    std::string dump = sim->Stop();
    size_t at = dump.find("\"ftp-carl\"");
    ASSERT_NE(at, std::string::npos);
    std::string spec = dump.substr(at, 900);
    EXPECT_NE(spec.find(sim->Dir() + "/ws/carl"), std::string::npos) << spec;
    EXPECT_NE(spec.find("//ftp-carl/..."), std::string::npos) << spec;
    EXPECT_EQ(spec.find("web-tmpl/"), std::string::npos) << spec;
}

TEST_F(FtpServiceSim, UserWhileLoggedInLogsOutWithoutSubmitting) {
    Start();
    Client* c = Login();
    c->Cmd("MKD web/new");
    EXPECT_EQ(First(c->Cmd("USER bob")), "331 Password required for user bob.");
    EXPECT_EQ(First(c->Cmd("PWD")), "530 Not logged in.");
    EXPECT_EQ(Count("submit"), 0u);
}

TEST_F(FtpServiceSim, InactivityEndsTheSession) {
    Start();
    SteppingClock idle;
    clock = idle.Get();
    Client* c = Login();
    idle.Pass();
    std::string reply = c->Reply();
    EXPECT_EQ(First(reply), "421 Session timed out due to inactivity.");
    EXPECT_TRUE(c->AtEnd());
}

TEST_F(FtpServiceSim, SessionLimits) {
    Start();
    for (int perAddress : {0, 1}) {
        settings.maxSessions = perAddress ? 0 : 1;
        settings.maxPerAddress = perAddress;
        size_t first = threads.size();
        Client* a = Login();
        Client* b = Connect();
        std::string refused = b->Reply();
        EXPECT_EQ(First(refused), "421-FTP Service not available. Disconnecting.") << perAddress;
        EXPECT_NE(refused.find(perAddress ? "from 127.0.0.1" : "Too many sessions"),
                  std::string::npos);
        EXPECT_TRUE(b->AtEnd()) << perAddress;
        b->Close();
        Quit(a, first);
        threads[first + 1].join();
        threads[first + 1] = std::thread([] {});
    }
    EXPECT_EQ(FtpService::ActiveSessions(), 0);
}

TEST_F(FtpServiceSim, PathsRefusedBeforeAnyQuery) {
    Start();
    Client* c = Login();
    size_t before = sim->LogLines().size();
    static const struct {
        const char* line;
        const char* reply;
    } cases[] = {
        {"CWD a\\b", "550-CWD command failed: No such file or directory."},
        {"CWD web\x01", "550-CWD command failed: No such file or directory."},
        {"STOR x*y", "501-Syntax error in arguments to STOR command."},
        {"STOR web/.../x", "501-Syntax error in arguments to STOR command."},
        {"LIST ...", "550-LIST command failed: No such file or directory."},
        {"NLST web/...", "550-NLST command failed: No such file or directory."},
        {"RETR a\\b", "550-RETR command failed: No such file or directory."},
    };
    for (const auto& k : cases)
        EXPECT_EQ(First(c->Cmd(k.line)), k.reply) << k.line;
    EXPECT_EQ(sim->LogLines().size(), before);
}

TEST_F(FtpServiceSim, NavigationAndDirectories) {
    Start();
    settings.maxCreatedDirs = 2;
    Client* c = Login();
    static const struct {
        const char* line;
        const char* reply;
    } cases[] = {
        {"CWD web", "250 CWD command successful"},
        {"PWD", "257 \"/web\" is current directory"},
        {"cdup", "200 cdup command OK."},
        {"XCUP", "200 XCUP command OK."},
        {"XCDUP web", "250 XCDUP command successful"},
        {"XCDUP", "501 Syntax error in arguments to XCDUP command."},
        {"CWD /", "250 CWD command successful"},
        {"CWD readme.txt", "550 CWD command failed: No such file or directory."},
        {"MKD web", "550 MKD command failed: File already exists."},
        {"MKD none/x", "550 MKD command failed: No such file or directory."},
        {"MKD one", "257 \"/one\" directory created."},
        {"MKD one/two", "257 \"/one/two\" directory created."},
        {"MKD three", "550-MKD command failed: Vorquill Error. Reason follows."},
        {"RMD one/two", "200 RMD command OK."},
        {"MKD three", "257 \"/three\" directory created."},
        {"RMD web", "550 RMD command failed: Directory not empty"},
        {"CWD one", "250 CWD command successful"},
        {"MDTM /", "550 / not a plain file."},
    };
    for (const auto& k : cases)
        EXPECT_EQ(First(c->Cmd(k.line)), k.reply) << k.line;
}

TEST_F(FtpServiceSim, ListRestoresTheTypeAndListsDirectoryContents) {
    Start();
    Client* c = Login();
    EXPECT_EQ(First(c->Cmd("TYPE I")), "200 TYPE command OK.");
    static const struct {
        const char* line;
        const char* listing;
    } cases[] = {
        {"NLST web", "about.html\r\nindex.html\r\n"},
        {"NLST web/index.html", "index.html\r\n"},
        {"NLST -a", "web\r\nreadme.txt\r\n"},
        {"NLST -l web", "about.html\r\nindex.html\r\n"},
        {"NLST", "web\r\nreadme.txt\r\n"},
    };
    for (const auto& k : cases) {
        int fd = ConnectPassive(c->Cmd("PASV"));
        ASSERT_GE(fd, 0);
        EXPECT_EQ(First(c->Cmd(k.line)), "150 Opening ASCII mode data connection.");
        EXPECT_EQ(ReadAll(fd), k.listing) << k.line;
        EXPECT_EQ(First(c->Reply()), "226 Transfer complete.");
    }
    EXPECT_NE(c->Cmd("STAT").find("Transfer Mode: BINARY"), std::string::npos);
}

TEST_F(FtpServiceSim, StoreFailureRevertsAndRemovesPartialData) {
    Start();
    Client* c = Login();
    // Active mode: the server has connected once this side accepts.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    int p = ntohs(a.sin_port);
    EXPECT_EQ(
        First(c->Cmd("PORT 127,0,0,1," + std::to_string(p / 256) + "," + std::to_string(p % 256))),
        "200 PORT command OK.");
    EXPECT_EQ(First(c->Cmd("STOR web/new.txt")), "150 Opening ASCII mode data connection.");
    int fd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    close(lfd);
    ASSERT_EQ(write(fd, "part", 4), 4);
    // A reset in place of an orderly end: the receive fails.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
    std::string reply = c->Reply();
    EXPECT_EQ(First(reply), "426-Connection closed. Transfer aborted") << reply;
    // The reply goes before the undo; the next command's comes after it.
    EXPECT_EQ(First(c->Cmd("NOOP")), "200 NOOP command OK.");
    EXPECT_FALSE(Exists(Root("ann") + "/web/new.txt"));
    EXPECT_EQ(Count("revert"), 1u);
    Quit(c, 0);
    std::string dump = sim->Stop();
    EXPECT_EQ(dump.find("//depot/web/new.txt"), std::string::npos);
}

// The server's stop cuts an upload that is still receiving its data: the
// client hears 426 with the cut, and the session reverts the open at once;
// an upload no longer receiving is not cut.
TEST_F(FtpServiceSim, ACutUploadFailsAndItsOpenIsRevertedAtOnce) {
    Start();
    Client* c = Login();
    int fd = ConnectPassive(c->Cmd("PASV"));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(First(c->Cmd("STOR web/new.txt")), "150 Opening ASCII mode data connection.");
    ASSERT_EQ(write(fd, "part", 4), 4);
    EXPECT_EQ(FtpUpload::CutRunning(), 1);
    std::string reply = c->Reply();
    EXPECT_EQ(reply, "426-Connection closed. Transfer aborted\n"
                     "426 Transfer cut: the server is stopping.");
    close(fd);
    EXPECT_EQ(First(c->Cmd("NOOP")), "200 NOOP command OK.");
    EXPECT_EQ(Count("revert"), 1u);
    EXPECT_FALSE(Exists(Root("ann") + "/web/new.txt"));
    EXPECT_EQ(FtpUpload::CutRunning(), 0);
    Quit(c, 0);
    std::string dump = sim->Stop();
    EXPECT_EQ(dump.find("//depot/web/new.txt"), std::string::npos);
}

// The depot with more top-level sections ("opened", "faults", ...).
std::string WithSections(const std::string& depot, const std::string& sections) {
    std::string out = depot;
    out.replace(out.rfind("\n}\n"), 3, ",\n " + sections + "\n}\n");
    return out;
}

// A new file's upload is opened for add, received, then reverted and opened
// again, so that the server types it by its content; when that fails the
// client hears 451 with the reason.
TEST_F(FtpServiceSim, StoreOfNewFileFailingToReopen) {
    static const struct {
        const char* name;
        const char* opened; // an "opened" section, or ""
        const char* fault;
        const char* reason;
        size_t reverts;
        bool leftOpen;    // the file is still opened after QUIT (no revert took)
        int after;        // matching calls that run before the fault
        const char* said; // in the reply
    } cases[] = {
        // Already opened for add: the first open only locks, so the add of
        // the second open is the one that fails. The revert before it has
        // dropped the open: the file is not reverted again, and its local
        // copy goes.
        {"reopen",
         "\"opened\": [{\"depotFile\": \"//depot/web/new.txt\", \"client\": "
         "\"ftp-ann\", \"user\": \"ann\", \"action\": \"add\", \"change\": "
         "\"default\", \"type\": \"text\", \"rev\": 0}], ",
         "add", "add refused", 1, false, 0, "add refused"},
        // No revert takes: the file stays opened for add, but what the
        // upload told 451 received is gone and never submitted, and the
        // session's end tries the revert once more.
        {"revert", "", "revert", "revert refused", 2, true, 0, "revert refused"},
        // Another user locks the file between the two opens: the second
        // lock is refused without an error, the second open undone.
        {"locked", "", "lock", "//depot/web/new.txt - already locked by bob@ftp-bob", 2, false, 1,
         "The file may be locked by another user"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Start(WithSections(Depot(),
                           std::string(k.opened) + "\"faults\": [{\"command\": \"" + k.fault +
                               "\", \"file\": \"@DIR@/ws/ann/web/new.txt\", "
                               "\"after\": " +
                               std::to_string(k.after) + ", \"error\": \"" + k.reason + "\"}]"));
        LogCapture log(sim->Dir() + "/log.txt");
        TunableScope level("ftp=3");
        Client* c = Login();
        std::string reply = Upload(c, "web/new.txt", "new\r\n");
        EXPECT_EQ(First(reply),
                  "451-Error reopening file for add to ensure correct file type. Transfer failed.")
            << reply;
        EXPECT_NE(reply.find(k.said), std::string::npos) << reply;
        // One reply for the STOR: the next one is the NOOP's, which follows
        // the undo.
        EXPECT_EQ(First(c->Cmd("NOOP")), "200 NOOP command OK.");
        // The transfer log follows the 451.
        std::string failed = ": FTP PUT of file " + Root("ann") +
                             "/web/new.txt by ann from client 127.0.0.1 failed.";
        std::vector<std::string> lines = log.Lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.size() > failed.size() &&
                   l.compare(l.size() - failed.size(), failed.size(), failed) == 0;
        }));
        EXPECT_EQ(Count("revert"), k.reverts);
        EXPECT_FALSE(Exists(Root("ann") + "/web/new.txt"));
        Quit(c, 0);
        std::string dump = sim->Stop();
        EXPECT_EQ(dump.find("\"depotFile\": \"//depot/web/new.txt\"") != std::string::npos,
                  k.leftOpen);
        // A failure reply: nothing of the upload reaches the depot.
        EXPECT_EQ(dump.find("\"//depot/web/new.txt\": ["), std::string::npos) << dump;
        EXPECT_EQ(Count("submit"), 0u);
        // The next case starts from a new depot.
        TearDown();
        threads.clear();
    }
}

// An upload of a file that the depot has is undone when its data connection
// cannot be opened; when taking the workspace copy away fails too, the log
// says why.
TEST_F(FtpServiceSim, UndoneUploadLogsAFailedSyncAway) {
    Start(WithSections(Depot(), "\"faults\": [{\"command\": \"sync\", \"file\": "
                                "\"//depot/web/index.html\", \"after\": 1, \"error\": "
                                "\"sync away refused\"}]"));
    LogCapture log(sim->Dir() + "/log.txt");
    Client* c = Login();
    // No PASV or PORT first.
    EXPECT_EQ(First(c->Cmd("STOR web/index.html")), "150 Opening ASCII mode data connection.");
    EXPECT_EQ(First(c->Reply()), "425-Failed to open data connection.");
    EXPECT_EQ(First(c->Cmd("NOOP")), "200 NOOP command OK.");
    EXPECT_EQ(Count("revert"), 1u);
    EXPECT_EQ(Count("sync"), 2u);
    Quit(c, 0);
    std::vector<std::string> lines = log.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("sync away refused") != std::string::npos;
    }));
}

// A download, an upload and a failed download, each with its transfer log
// line from debug level 3 on, and none below it.
TEST_F(FtpServiceSim, TransferLog) {
    Start();
    LogCapture log(sim->Dir() + "/log.txt");
    for (const char* level : {"ftp=3", "ftp=2"}) {
        SCOPED_TRACE(level);
        TunableScope scope(level);
        size_t from = log.Lines().size();
        Client* c = Login();
        int fd = ConnectPassive(c->Cmd("PASV"));
        ASSERT_GE(fd, 0);
        EXPECT_EQ(First(c->Cmd("retr web/index.html")), "150 Opening ASCII mode data connection.");
        EXPECT_EQ(ReadAll(fd), "<p>index</p>\r\n");
        EXPECT_EQ(First(c->Reply()), "226 Transfer complete.");
        EXPECT_EQ(First(Upload(c, "web/new.txt", "new\r\n")), "226 Transfer complete.");
        // No PASV or PORT first: the data connection cannot be opened.
        EXPECT_EQ(First(c->Cmd("RETR readme.txt")), "150 Opening ASCII mode data connection.");
        EXPECT_EQ(First(c->Reply()), "425-Failed to open data connection.");
        // Refused before any transfer: no line.
        EXPECT_EQ(First(c->Cmd("RETR none.txt")),
                  "550 RETR command failed: No such file or directory.");
        c->Cmd("QUIT");
        EXPECT_TRUE(c->AtEnd());

        std::vector<std::string> lines = log.Lines();
        std::vector<std::string> transfers;
        bool loginSeen = false;
        static const std::regex line("\t\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}: FTP (.*)");
        for (size_t i = from; i < lines.size(); i++) {
            std::smatch m;
            if (lines[i].find("Successful login for ann from 127.0.0.1") != std::string::npos)
                loginSeen = true;
            if (lines[i].find(": FTP ") == std::string::npos)
                continue;
            EXPECT_TRUE(std::regex_match(lines[i], m, line)) << lines[i];
            // Each line is a report of its own, with a heading.
            EXPECT_EQ(lines[i - 1], std::string(ProcessLogger().GetTag()) + " info:");
            transfers.push_back(m[1]);
        }
        // The log is written: level 2 still has the login line.
        EXPECT_TRUE(loginSeen);
        std::string root = Root("ann");
        std::vector<std::string> expected;
        if (std::string(level) == "ftp=3")
            expected = {
                "retr of file " + root + "/web/index.html by ann from client 127.0.0.1 succeeded.",
                "PUT of file " + root + "/web/new.txt by ann from client 127.0.0.1 succeeded.",
                "RETR of file " + root + "/readme.txt by ann from client 127.0.0.1 failed.",
            };
        EXPECT_EQ(transfers, expected);
    }
}

TEST_F(FtpServiceSim, StoreAndDeleteReachTheDepotAtQuit) {
    Start();
    Client* c = Login();
    EXPECT_EQ(First(Upload(c, "web/new.txt", "new\r\n")), "226 Transfer complete.");
    EXPECT_EQ(First(c->Cmd("DELE readme.txt")), "250 DELE command successful");
    EXPECT_EQ(First(c->Cmd("DELE never.txt")),
              "550 DELE command failed: No such file or directory.");
    EXPECT_EQ(Count("submit"), 0u);
    Quit(c, 0);
    EXPECT_EQ(Count("submit"), 1u);
    std::string dump = sim->Stop();
    EXPECT_NE(dump.find("\"new\\n\""), std::string::npos);
}

TEST_F(FtpServiceSim, KeepFilesAndLocks) {
    // bob holds a lock on about.html.
    std::string depot = Depot();
    depot.replace(depot.rfind("\n}\n"), 3,
                  ",\n \"opened\": [{\"depotFile\": \"//depot/web/about.html\", \"client\": "
                  "\"ftp-bob\", \"user\": \"bob\", \"action\": \"edit\", \"change\": "
                  "\"default\", \"type\": \"text\", \"rev\": 1, \"locked\": true}]\n}\n");
    Start(depot);
    for (int keep : {0, 1}) {
        Client* c = Login("ann", "ann-pass", keep ? FtpManagers::KeepFiles : 0);
        int fd = ConnectPassive(c->Cmd("PASV"));
        ASSERT_GE(fd, 0);
        EXPECT_EQ(First(c->Cmd("RETR web/index.html")), "150 Opening ASCII mode data connection.");
        EXPECT_EQ(ReadAll(fd), "<p>index</p>\r\n"); // ASCII: CRLF on the wire
        EXPECT_EQ(First(c->Reply()), "226 Transfer complete.");
        EXPECT_EQ(Exists(Root("ann") + "/web/index.html"), keep == 1);
        fd = ConnectPassive(c->Cmd("PASV"));
        std::string reply = c->Cmd("STOR web/about.html");
        close(fd);
        EXPECT_EQ(First(reply).substr(0, 4), "450-") << reply;
        c->Cmd("QUIT");
    }
}

// Time that passes only as a wait of the gate pauses (on the session's
// thread).
class GateClock : public WorkspaceGate::Clock {
public:
    std::chrono::steady_clock::time_point Now() override {
        return start + std::chrono::milliseconds(passedMs.load());
    }
    void Pause(std::chrono::milliseconds d) override { passedMs += d.count(); }
    std::atomic<int64_t> passedMs{0};

private:
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// Another session of this process holding the gate, from a thread of its
// own, until the object ends.
class OtherSessionHold {
public:
    explicit OtherSessionHold(WorkspaceGate* gate)
        : thread([this, gate] {
              WorkspaceHold hold(gate);
              taken.set_value();
              letGo.get_future().wait();
          }) {
        taken.get_future().wait();
    }
    ~OtherSessionHold() {
        letGo.set_value();
        thread.join();
    }
    OtherSessionHold(const OtherSessionHold&) = delete;
    OtherSessionHold& operator=(const OtherSessionHold&) = delete;

private:
    std::promise<void> taken, letGo;
    std::thread thread;
};

// Another session that holds the workspace, in this process or in another
// one (its own open of the workspace's lock file), is waited for 5 s on the
// gate's clock: a login is then answered 421 (and its connection closed) and
// a verb of a logged-in session 450, both "busy". Each is served once the
// other lets go.
TEST_F(FtpServiceSim, AWorkspaceHeldByAnotherIsAnsweredBusyAfterTheWait) {
    Start();
    std::unique_ptr<char, decltype(&free)> base(realpath(sim->Dir().c_str(), nullptr), &free);
    ASSERT_NE(base, nullptr);
    const std::string root = std::string(base.get()) + "/ws/ann";
    StrBuf stateDir;
    ASSERT_TRUE(UploadJournal::StateDirFor(StrPtr(root.c_str()), &stateDir));
    UploadJournal journal(stateDir, StrPtr(root.c_str()), StrPtr(root.c_str()));
    WorkspaceGate otherProcess;
    Error e;
    ASSERT_TRUE(otherProcess.ShareAcrossProcesses(journal.StateDir(), journal.LocksName(),
                                                  journal.UploadsName(), &e));
    ASSERT_FALSE(e.Test());
    auto gate = WorkspaceGate::ForWorkspace(StrPtr("ftp-ann"), false);
    GateClock clock;
    gate->SetClock(&clock);
    size_t session = 0;
    for (const bool inOtherProcess : {true, false}) {
        SCOPED_TRACE(inOtherProcess ? "held by another process" : "held by another session");
        std::optional<WorkspaceHold> byProcess;
        std::optional<OtherSessionHold> bySession;
        auto take = [&] {
            if (inOtherProcess)
                byProcess.emplace(&otherProcess);
            else
                bySession.emplace(gate.get());
        };
        auto letGo = [&] {
            byProcess.reset();
            bySession.reset();
        };
        take();
        clock.passedMs = 0;
        Client* c = Connect();
        EXPECT_EQ(First(c->Reply()), "220 Vorquill vqftpd FTP Server ready");
        EXPECT_EQ(First(c->Cmd("USER ann")), "331 Password required for user ann.");
        std::string reply = c->Cmd("PASS ann-pass");
        EXPECT_EQ(reply.substr(0, 4), "421-") << reply;
        EXPECT_NE(reply.find("workspace busy"), std::string::npos) << reply;
        EXPECT_EQ(clock.passedMs.load(), FtpService::WorkspaceWaitMs);
        EXPECT_TRUE(c->AtEnd());
        c->Close();
        threads[session].join();
        threads[session++] = std::thread([] {});

        letGo();
        c = Login();
        take();
        clock.passedMs = 0;
        reply = c->Cmd("SIZE web/index.html");
        EXPECT_EQ(reply.substr(0, 4), "450-") << reply;
        EXPECT_NE(reply.find("is busy"), std::string::npos) << reply;
        EXPECT_EQ(clock.passedMs.load(), FtpService::WorkspaceWaitMs);
        letGo();
        EXPECT_EQ(First(c->Cmd("SIZE web/index.html")).substr(0, 4), "213 ");
        Quit(c, session++);
    }
    gate->SetClock(nullptr);
}

TEST_F(FtpServiceSim, PeerCloseEndsAsQuitAndSubmits) {
    Start();
    Client* c = Login();
    EXPECT_EQ(First(c->Cmd("DELE readme.txt")), "250 DELE command successful");
    c->Close();
    threads[0].join();
    threads[0] = std::thread([] {});
    EXPECT_EQ(Count("submit"), 1u);
}

TEST_F(FtpServiceSim, LocalFilesStayBeneathTheRoot) {
    Start();
    Client* c = Login();
    // A directory of the workspace that leads out of it.
    std::string outside = sim->Dir() + "/outside";
    mkdir(outside.c_str(), 0700);
    mkdir(Root("ann").c_str(), 0700);
    ASSERT_EQ(symlink(outside.c_str(), (Root("ann") + "/web").c_str()), 0);
    int fd = ConnectPassive(c->Cmd("PASV"));
    ASSERT_GE(fd, 0);
    std::string reply = c->Cmd("RETR web/index.html");
    EXPECT_NE(First(reply).substr(0, 3), "150") << reply;
    close(fd);
    fd = ConnectPassive(c->Cmd("PASV"));
    reply = c->Cmd("STOR web/index.html");
    EXPECT_NE(First(reply).substr(0, 3), "150") << reply;
    close(fd);
    // A new file: nothing of the server's refuses it, the session does.
    fd = ConnectPassive(c->Cmd("PASV"));
    reply = c->Cmd("STOR web/new.txt");
    EXPECT_EQ(First(reply), "450-STOR command failed. Internal error - contact your system "
                            "administrator.")
        << reply;
    close(fd);
    // The session's own check, whatever the server's file handlers say.
    Error e;
    EXPECT_EQ(services[0]->OpenLocalFile(StrPtr((Root("ann") + "/web/new.txt").c_str()), true, &e),
              nullptr);
    StrBuf text;
    e.Format(text);
    EXPECT_NE(std::string(text.Text()).find("lies outside the client root"), std::string::npos);
    EXPECT_FALSE(Exists(outside + "/index.html"));
    EXPECT_FALSE(Exists(outside + "/new.txt"));
    Quit(c, 0);
    std::string dump = sim->Stop();
    EXPECT_EQ(dump.find("//depot/web/new.txt"), std::string::npos);
}

TEST_F(FtpServiceSim, AnUploadIsNeverWrittenThroughALinkOutOfTheRoot) {
    // Links at each component of what an upload writes: the target, the
    // directories made for it and the spare name it is received into,
    // received unnamed and (where the file system has no unnamed files)
    // under the spare name.
    Start();
    Client* c = Login();
    auto TextOf = [](const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string out = sim->Dir() + "/out";
    const std::string target = Root("ann") + "/a/b/new.bin";
    const std::string spare = Root("ann") + "/a/b/.new.bin.spare";
    static const struct {
        const char* link; // beneath the root
        const char* to;   // @OUT@: the outside directory
    } cases[] = {
        {"a/b/new.bin", "../../../out/planted"},
        {"a/b/new.bin", "@OUT@/victim"},
        {"a/b/.new.bin.spare", "../../../out/planted"},
        {"a/b/.new.bin.spare", "@OUT@/victim"},
        {"a/b", "../../out/newdir"},
        {"a/b", "@OUT@"},
        {"a", "../out/newdir"},
        {"a", "@OUT@"},
    };
    for (bool unnamed : {true, false}) {
        for (const auto& row : cases) {
            SCOPED_TRACE(std::string(row.link) + " -> " + row.to + (unnamed ? "" : ", spare"));
            std::filesystem::remove_all(Root("ann") + "/a");
            std::filesystem::remove_all(out);
            ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
            std::ofstream(out + "/victim") << "theirs";
            const std::string link = Root("ann") + "/" + row.link;
            std::filesystem::create_directories(link.substr(0, link.rfind('/')));
            std::string to = row.to;
            if (to.rfind("@OUT@", 0) == 0)
                to = std::string(out).append(to, 5);
            ASSERT_EQ(symlink(to.c_str(), link.c_str()), 0);
            if (!unnamed)
                PosixFs::InjectFault(PosixFs::OpOpenUnnamed, EOPNOTSUPP, 1);
            Error e;
            const StrBuf spareName(spare.c_str());
            std::unique_ptr<FileSys> f =
                services[0]->OpenLocalFile(StrPtr(target.c_str()), true, &e, &spareName);
            if (f) {
                f->Write("mine", 4, &e);
                if (!e.Test())
                    f->Close(&e);
                if (!e.Test())
                    f->Place(&e);
            }
            PosixFs::ClearFaults();
            StrBuf text;
            e.Format(text);
            // Refused, naming what was not written, or written beneath the
            // root in place of the link there.
            if (e.Test())
                EXPECT_NE(std::string(text.Text()).find(Root("ann") + "/a"), std::string::npos)
                    << text.Text();
            else
                EXPECT_EQ(TextOf(target), "mine");
            EXPECT_EQ(TextOf(out + "/victim"), "theirs");
            std::vector<std::string> outside;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(out))
                outside.push_back(entry.path().filename().string());
            EXPECT_EQ(outside, std::vector<std::string>{"victim"});
        }
    }
    Quit(c, 0);
}

TEST_F(FtpServiceSim, RenameEdges) {
    Start();
    Client* c = Login();
    Client* other = nullptr;
    static const struct {
        const char* first;
        const char* second;
        const char* reply;
    } cases[] = {
        {"RNFR none.txt", nullptr, "550 RNFR command failed: No such file or directory."},
        {"RNFR readme.txt", "NOOP", "503 Invalid sequence of commands."},
        {"RNFR readme.txt", "RNTO", "501 Syntax error in arguments to RNTO command."},
        {"RNFR readme.txt", "RNTO web/index.html", "553 Can't rename "},
        {"RNFR web", "RNTO site", "250 RNTO command successful"},
    };
    for (const auto& k : cases) {
        std::string r = c->Cmd(k.first);
        if (k.second) {
            EXPECT_EQ(First(r), "350 Supply destination for rename.") << k.first;
            r = c->Cmd(k.second);
        }
        EXPECT_EQ(First(r).substr(0, strlen(k.reply)), k.reply) << k.first << " " << r;
    }
    // The source goes away between RNFR and RNTO.
    EXPECT_EQ(First(c->Cmd("RNFR readme.txt")), "350 Supply destination for rename.");
    other = Login("ann", "ann-pass");
    EXPECT_EQ(First(other->Cmd("DELE readme.txt")), "250 DELE command successful");
    Quit(other, 1);
    EXPECT_EQ(First(c->Cmd("RNTO moved.txt")),
              "550 RNTO command failed: No such file or directory.");
    Quit(c, 0);
    std::string dump = sim->Stop();
    EXPECT_NE(dump.find("//depot/site/index.html"), std::string::npos);
    EXPECT_EQ(dump.find("//depot/moved.txt"), std::string::npos);
}

// A session that logged in before another process was killed mid-upload of
// a new file renames the directory the file was going to: the dead upload
// is undone first, then everything else moves, and the client hears 250;
// one that cannot be undone refuses the rename before anything moves
// (never a failure reply after the work is done).
TEST_F(FtpServiceSim, ARenameUndoesTheDeadUploadOfWhatItMovesFirst) {
    for (const bool undoFails : {false, true}) {
        SCOPED_TRACE(undoFails ? "its undo fails" : "undone");
        const std::string fault = undoFails
                                      ? ", \"faults\": [{\"command\": \"revert\", \"file\": "
                                        "\"@DIR@/ws/ann/web/x.bin\", \"error\": \"depot away\"}]"
                                      : "";
        Start(WithSections(Depot(),
                           "\"opened\": [{\"depotFile\": \"//depot/web/x.bin\", \"client\": "
                           "\"ftp-ann\", \"user\": \"ann\", \"action\": \"add\", \"change\": "
                           "\"default\", \"type\": \"binary\", \"rev\": 0, \"locked\": true}]" +
                               fault));
        Client* c = Login();
        const std::string root = Root("ann");
        const std::string target = root + "/web/x.bin";
        {
            // The killed process's session: its record stays, its locks went.
            std::string real = FtpSysRealPathAllowMissing(root);
            StrBuf stateDir;
            ASSERT_TRUE(UploadJournal::StateDirFor(StrPtr(real.c_str()), &stateDir));
            UploadJournal killed(stateDir, StrPtr(real.c_str()), StrPtr(root.c_str()));
            Error e;
            ASSERT_EQ(killed.Begin(StrPtr(target.c_str()), &e), UploadJournal::Claim::Taken);
            UploadJournal::Entry entry;
            entry.target.Assign(StrPtr(target.c_str()));
            killed.Put(entry, &e);
            ASSERT_FALSE(e.Test());
        }
        EXPECT_EQ(First(c->Cmd("RNFR web")), "350 Supply destination for rename.");
        std::string reply = c->Cmd("RNTO site");
        if (undoFails) {
            EXPECT_EQ(reply.substr(0, 4), "450-") << reply;
            EXPECT_NE(reply.find("depot away"), std::string::npos) << reply;
        } else {
            EXPECT_EQ(First(reply), "250 RNTO command successful");
        }
        Quit(c, 0);
        std::string dump = sim->Stop();
        EXPECT_EQ(dump.find("\"//depot/site/index.html\": [") != std::string::npos, !undoFails)
            << dump;
        EXPECT_EQ(dump.find("\"//depot/web/index.html\": [") != std::string::npos, true) << dump;
        EXPECT_EQ(dump.find("//depot/site/x.bin"), std::string::npos) << dump;
        if (!undoFails) {
            EXPECT_EQ(dump.find("x.bin"), std::string::npos) << dump;
        }
        TearDown();
        threads.clear();
        clients.clear();
    }
}

TEST_F(FtpServiceSim, RenameBackIntegratesAgainWithForce) {
    Start();
    Client* c = Login();
    for (const char* pair : {"readme.txt r2.txt", "r2.txt readme.txt"}) {
        std::string from(pair, strchr(pair, ' '));
        std::string to(strchr(pair, ' ') + 1);
        EXPECT_EQ(First(c->Cmd("RNFR " + from)), "350 Supply destination for rename.");
        std::string reply = c->Cmd("RNTO " + to);
        EXPECT_EQ(First(reply), "250 RNTO command successful") << reply;
    }
    std::vector<std::string> integs = sim->Commands("integ");
    ASSERT_EQ(integs.size(), 3u);
    EXPECT_NE(integs[1].find("\"-d\""), std::string::npos) << integs[1];
    EXPECT_NE(integs[2].find("\"-f\""), std::string::npos) << integs[2];
    Quit(c, 0);
    std::string dump = sim->Stop();
    EXPECT_NE(dump.find("//depot/r2.txt"), std::string::npos);
}

TEST_F(FtpServiceSim, DirectoryRenameFailingPartWay) {
    std::string depot = Depot();
    depot.replace(depot.rfind("\n}\n"), 3,
                  ",\n \"faults\": [{\"command\": \"integ\", \"file\": "
                  "\"//depot/web/index.html\", \"error\": \"integration refused\"}]\n}\n");
    Start(depot);
    Client* c = Login();
    EXPECT_EQ(First(c->Cmd("RNFR web")), "350 Supply destination for rename.");
    std::string reply = c->Cmd("RNTO site");
    EXPECT_EQ(First(reply),
              "553-RNTO command failed: Internal error - contact your systems administrator")
        << reply;
    EXPECT_NE(reply.find("integration refused"), std::string::npos);
    // Nothing was submitted by the rename itself.
    EXPECT_EQ(Count("submit"), 0u);
    Quit(c, 0);
    std::string dump = sim->Stop();
    EXPECT_NE(dump.find("//depot/site/about.html"), std::string::npos);
    EXPECT_EQ(dump.find("//depot/site/index.html"), std::string::npos);
}

TEST_F(FtpServiceSim, TimeOutInsideRename) {
    Start();
    SteppingClock idle;
    clock = idle.Get();
    Client* c = Login();
    EXPECT_EQ(First(c->Cmd("RNFR readme.txt")), "350 Supply destination for rename.");
    idle.Pass();
    EXPECT_EQ(First(c->Reply()), "421 Session timed out due to inactivity.");
    EXPECT_TRUE(c->AtEnd());
}

TEST_F(FtpServiceSim, ALineWithAZeroByteEndsARenameAndRunsNothing) {
    Start();
    Client* c = Login();
    EXPECT_EQ(First(c->Cmd("RNFR readme.txt")), "350 Supply destination for rename.");
    c->Send(std::string("RNTO moved.txt\0", 15));
    // The rename has ended: the next RNTO is out of sequence.
    c->Send("RNTO moved.txt");
    ASSERT_EQ(c->Reply(), "501-Syntax error in arguments to RNTO command.\n"
                          "501 Command lines may not hold a zero byte.");
    EXPECT_EQ(First(c->Reply()), "503 Invalid sequence of commands.");
    Quit(c, 0);
    std::string dump = sim->Stop();
    EXPECT_EQ(dump.find("moved.txt"), std::string::npos);
}

TEST_F(FtpServiceSim, EndOfStreamInsideRename) {
    Start();
    Client* c = Login();
    EXPECT_EQ(First(c->Cmd("RNFR readme.txt")), "350 Supply destination for rename.");
    c->Close();
    threads[0].join();
    threads[0] = std::thread([] {});
    std::string dump = sim->Stop();
    EXPECT_EQ(dump.find("\"branch\""), std::string::npos);
}

} // namespace

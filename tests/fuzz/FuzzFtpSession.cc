// The FTP session end to end in this process: a client's command lines (any
// bytes less their Telnet commands, split at CR LF) reach FtpService over a scripted control
// connection, against the depot simulator (one for the whole run, users ann
// and bob with workspaces below its directory). Each line is handed over
// only once the session has answered the one before, and every line gets
// exactly one reply (a multi-line reply counts once), as does the end of
// the connection. Data connections are not made here: PORT, PASV and their
// kind are left out of the lines, so data commands are refused at once.
#include "ftpd/session/FtpService.h"
#include "ftpd/wire/FtpUtil.h"
#include "support/text/StrBuf.h"
#include "tests/common/DepotSim.h"
#include "tests/common/FakeNet.h"
#include "tests/fuzz/FuzzSupport.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string Workspace(const char* name, const char* owner, const std::string& root) {
    return std::string("\"") + name + "\": {\"owner\": \"" + owner + "\", \"root\": \"" + root +
           "\", \"options\": \"noallwrite clobber nocompress unlocked nomodtime normdir\", "
           "\"view\": [\"//depot/... //" +
           name + "/...\"]}";
}

std::string Depot() {
    return "{\n \"users\": {\n"
           "  \"ann\": {\"password\": \"ann-pass\"},\n"
           "  \"bob\": {\"password\": \"bob-pass\"}\n"
           " },\n \"clients\": {\n  " +
           Workspace("ftp-ann", "ann", "@DIR@/ws/ann") + ",\n  " +
           Workspace("ftp-bob", "bob", "@DIR@/ws/bob") +
           "\n },\n \"files\": {\n"
           "  \"//depot/readme.txt\": [{\"action\": \"add\", \"type\": \"text\", "
           "\"content\": \"hello\\n\", \"time\": 1700000000, \"change\": 1}]\n }\n}\n";
}

DepotSim& Sim() {
    static DepotSim* sim = [] {
        auto* s = new DepotSim(Depot());
        if (!s->Port())
            std::abort();
        for (const char* d : {"/ws", "/ws/ann", "/ws/bob"})
            mkdir((s->Dir() + d).c_str(), 0700);
        return s;
    }();
    return *sim;
}

// Final replies in the bytes sent so far (a preliminary "1dd" reply, such as
// the one before a transfer, does not count): a reply is one line
// "ddd text" or lines from "ddd-text" to the next line that starts with the
// same "ddd ".
class ReplyCounter {
public:
    int Count(const std::string& sent) {
        for (;;) {
            const size_t nl = sent.find("\r\n", at);
            if (nl == std::string::npos)
                return replies;
            const std::string line = sent.substr(at, nl - at);
            at = nl + 2;
            const bool coded = line.size() >= 4 &&
                               std::isdigit(static_cast<unsigned char>(line[0])) &&
                               std::isdigit(static_cast<unsigned char>(line[1])) &&
                               std::isdigit(static_cast<unsigned char>(line[2]));
            if (open.empty()) {
                if (!coded || (line[3] != ' ' && line[3] != '-'))
                    std::abort(); // not a reply
                if (line[3] == '-')
                    open = line.substr(0, 3);
                else
                    replies += line[0] != '1';
            } else if (coded && line.compare(0, 3, open) == 0 && line[3] == ' ') {
                replies += open[0] != '1';
                open.clear();
            }
        }
    }

private:
    size_t at = 0;
    std::string open;
    int replies = 0;
};

// Hands the session one command line at a time, each once the one before
// has had its reply. It outlives the session's transport, which the session
// closes and deletes.
class LineFeed {
public:
    std::vector<std::string> lines;
    std::string sent;

    int Receive(char* buffer, int length) {
        if (pending.empty()) {
            Check();
            if (next == lines.size()) {
                // The end of the connection is answered as a QUIT.
                ++expected;
                return 0;
            }
            pending = lines[next++];
            if (pending.size() >= 2 && pending.compare(pending.size() - 2, 2, "\r\n") == 0)
                ++expected;
        }
        const int n = std::min(length, static_cast<int>(pending.size()));
        std::memcpy(buffer, pending.data(), static_cast<size_t>(n));
        pending.erase(0, static_cast<size_t>(n));
        return n;
    }
    // Every whole line handed over so far, and the end of the connection
    // once read, had exactly one final reply.
    void Check() {
        if (counter.Count(sent) != expected)
            std::abort();
    }

private:
    std::string pending;
    size_t next = 0;
    ReplyCounter counter;
    int expected = 1; // the greeting
};

class FeedTransport : public FakeTransport {
public:
    explicit FeedTransport(LineFeed* f) : feed(f) {
        sentTo = &f->sent;
        peer = StrBuf("127.0.0.1");
    }
    int Receive(char* buffer, int length, Error*) override { return feed->Receive(buffer, length); }

private:
    LineFeed* feed;
};

bool IsDataSetup(const std::string& line) {
    std::string verb;
    for (char c : line.substr(0, 4))
        verb += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return verb == "PORT" || verb == "PASV" || verb == "EPRT" || verb == "EPSV" || verb == "LPRT" ||
           verb == "LPSV";
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Sim();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096)
        return 0;
    DepotSim& sim = Sim();
    LineFeed feed;
    // The lines are those of the bytes less their Telnet commands; each is
    // handed over with its 0xFF bytes written as IAC IAC.
    StrBuf decoded;
    decoded.AppendBytes(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
    FtpUtil::StripTelnet(&decoded);
    const std::string input(decoded.Text(), decoded.Length());
    for (size_t at = 0; at < input.size();) {
        const size_t crlf = input.find("\r\n", at);
        const size_t end = crlf == std::string::npos ? input.size() : crlf + 2;
        const std::string line = input.substr(at, end - at);
        at = end;
        if (IsDataSetup(line))
            continue;
        std::string sent;
        for (char c : line)
            sent += c == '\xff' ? std::string("\xff\xff") : std::string(1, c);
        feed.lines.push_back(sent);
    }
    FtpSessionSettings settings;
    settings.rootBase = StrBuf(sim.Dir().c_str());
    settings.failedPassDelayMs = 0;
    FtpService service(std::make_unique<FeedTransport>(&feed));
    service.SetServerAddress(StrPtr(sim.PortText().c_str()));
    service.SetProgramName(StrPtr("vqftpd"));
    service.SetProgramVersion(StrPtr("2016.2/LINUXX64/1457671"));
    service.ReplaceVar("prefix", "ftp-");
    service.SetSettings(settings);
    service.SetDelayFunction([](int) {});
    service.Run();
    feed.Check();
    return 0;
}

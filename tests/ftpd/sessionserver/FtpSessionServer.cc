// A test-only FTP server: it listens on a free loopback port, prints
// "port N" on its first line of standard output, and serves each connection
// with an FtpService of its own thread against the depot server named on
// the command line, until its standard input closes or it is killed; after
// each session (the end-of-session submit included) it prints "session
// ended". It is no part of the product.
//
// Usage: ftp_session_server -p <depot address> [-c prefix] [-T template]
//        [-O keepfiles|submitatonce|dwlocking|dw4locking]... [-I idle seconds]
//        [-D failed-PASS delay ms]
// The session settings (VQFTPROOTBASE, VQFTPMAXSESSIONS, ...) come from the
// environment; the root base defaults to the current directory.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/net/NetEndPoint.h"
#include "ftpd/FtpManagers.h"
#include "ftpd/FtpService.h"
#include "support/config/EnvSettings.h"
#include "support/config/HostInfo.h"
#include "support/text/DebugLog.h"

int main(int argc, char** argv) {
    std::string port, prefix = "ftp-", tmpl;
    int bits = 0;
    int idle = 300;
    int passDelay = 1000;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string o = argv[i], v = argv[i + 1];
        if (o == "-p")
            port = v;
        else if (o == "-c")
            prefix = v;
        else if (o == "-T")
            tmpl = v;
        else if (o == "-I")
            idle = atoi(v.c_str());
        else if (o == "-D")
            passDelay = atoi(v.c_str());
        else if (o == "-v")
            DebugLog::SetLevels(v.c_str());
        else if (o == "-O") {
            if (v == "keepfiles")
                bits |= FtpManagers::KeepFiles;
            else if (v == "submitatonce")
                bits |= FtpManagers::SubmitAtOnce;
            else if (v == "dwlocking")
                bits |= FtpManagers::DwLocking;
            else if (v == "dw4locking")
                bits |= FtpManagers::Dw4Locking;
        } else {
            fprintf(stderr, "ftp_session_server: unknown option %s\n", o.c_str());
            return 2;
        }
    }
    if (port.empty()) {
        fprintf(stderr, "usage: ftp_session_server -p <depot address> [options]\n");
        return 2;
    }

    EnvSettings env;
    StrBuf cwd;
    HostInfo::ReadOsCwd(&cwd, 0);
    FtpSessionSettings settings;
    settings.ReadFrom(&env, cwd);
    settings.idleSeconds = idle;
    settings.failedPassDelayMs = passDelay;

    Error e;
    std::unique_ptr<NetEndPoint> listener(
        NetEndPoint::Create("127.0.0.1:0", NetEndPoint::AllowTcp, &e));
    if (!e.Test())
        listener->Listen(&e);
    if (e.Test()) {
        StrBuf text;
        e.Format(text);
        fprintf(stderr, "ftp_session_server: %s\n", text.Text());
        return 1;
    }
    const char* bound = listener->GetListenAddress(NetAddrWithPort)->Text();
    printf("port %s\n", strrchr(bound, ':') + 1);
    fflush(stdout);

    // The server ends when its standard input closes.
    std::thread([] {
        char c;
        while (read(0, &c, 1) > 0) {
        }
        _exit(0);
    }).detach();

    for (;;) {
        Error ae;
        std::unique_ptr<NetTransport> t = listener->Accept(nullptr, &ae);
        if (ae.Test() || !t)
            return 1;
        auto* s = new FtpService(std::move(t));
        s->SetProgramName(StrPtr("vqftpd"));
        s->SetProgramVersion(StrPtr("2016.2/LINUXX64/1457671"));
        s->SetServerAddress(StrPtr(port.c_str()));
        s->ReplaceVar("prefix", StrPtr(prefix.c_str()));
        if (!tmpl.empty())
            s->ReplaceVar("clientTemplate", StrPtr(tmpl.c_str()));
        s->SetOptions(bits);
        s->SetSettings(settings);
        std::thread([s] {
            s->Run();
            delete s;
            // Tests wait for this line before they look at the depot.
            static std::mutex printing;
            std::lock_guard<std::mutex> g(printing);
            printf("session ended\n");
            fflush(stdout);
        }).detach();
    }
}

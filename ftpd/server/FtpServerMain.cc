// The server program: the settings and the command line, the option checks,
// the banner, the listener, the user the process runs as, the job launcher,
// autosync, the accept loop and the stop.
//
// Under a service manager the program runs in the foreground; its stop
// signal (and the console interrupt) cancels the launcher, which ends the
// accept loop; the running sessions are then asked to end after their
// current command and given VQFTPSTOPWAIT seconds (default 10) to do so.
// Sessions still running after that are frozen and end with the process:
// they submit nothing, so no half-received file reaches the depot.
//
// Process-wide: the service-mode flag, written once by the entry point.
#include "ftpd/server/FtpServerMain.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "client/api/Client.h"
#include "client/net/NetEndPoint.h"
#include "ftpd/server/FtpInetd.h"
#include "ftpd/server/FtpProcess.h"
#include "ftpd/server/FtpStartup.h"
#include "ftpd/server/FtpSyncer.h"
#include "ftpd/server/MsgFtpStartup.h"
#include "ftpd/session/FtpService.h"
#include "ftpd/wire/FtpUtil.h"
#include "ftpd/wire/PosixFtpd.h"
#include "support/config/EnvSettings.h"
#include "support/config/HostInfo.h"
#include "support/config/OptionParser.h"
#include "support/error/Error.h"
#include "support/error/OsError.h"
#include "support/service/Logger.h"
#include "support/service/NtService.h"
#include "support/service/ProcessObjects.h"
#include "support/service/Threader.h"
#include "support/sys/ProductIdent.h"
#include "support/sys/TimeValue.h"
#include "support/text/DebugLog.h"

namespace {

std::atomic<bool> serviceMode{false};

const char kOptions[] = "C:c:dfhil:L:O:p:st:T:u:v:V";
const int kDefaultStopWaitSeconds = 10;
const int kAcceptRetryMs = 200;

// A copy of a setting's value, or nothing.
bool GetSetting(EnvSettings& env, const char* name, StrBuf* out) {
    const char* v = env.Get(name);
    if (!v || !*v)
        return false;
    out->AssignCStr(v);
    return true;
}

void WriteOut(const StrPtr& text) {
    fwrite(text.Text(), 1, text.Length(), stdout);
    fflush(stdout);
}

bool IsConsoleLog(const StrPtr& name) {
    return name == StrPtr("stdout") || name == StrPtr("stderr");
}

// Socket errors after which the listener still stands and a later accept
// can succeed: a connection aborted before it was taken, descriptors or
// memory short for a moment, an interrupted call.
bool IsTransientAcceptError() {
    switch (OsError::GetSocketError()) {
    case 10053: // ECONNABORTED
    case 10024: // EMFILE, ENFILE
    case 10055: // ENOBUFS, ENOMEM
    case 10004: // EINTR
        return true;
    default:
        return false;
    }
}

int ReadStopWait(EnvSettings& env) {
    StrBuf v;
    if (!GetSetting(env, "VQFTPSTOPWAIT", &v) || !v.IsNumeric())
        return kDefaultStopWaitSeconds;
    int64_t n = StrPtr::ParseInt64(v);
    return n < 0 || n > 3600 ? kDefaultStopWaitSeconds : static_cast<int>(n);
}

// What every session is given.
struct SessionTemplate {
    StrBuf serverAddress;
    StrBuf prefix;
    bool hasChange = false;
    StrBuf change;
    bool hasTemplate = false;
    StrBuf tmpl;
    int bits = 0;
    FtpSessionSettings settings;
};

std::unique_ptr<FtpService> NewSession(std::unique_ptr<NetTransport> t, const SessionTemplate& st) {
    auto s = std::make_unique<FtpService>(std::move(t));
    s->SetProgramName(StrPtr(FtpStartup::ProgramName()));
    s->SetProgramVersion(StrPtr(FtpStartup::ProgramVersion()));
    s->SetServerAddress(st.serverAddress);
    s->ReplaceVar(StrPtr("prefix"), st.prefix);
    if (st.hasChange)
        s->ReplaceVar(StrPtr("changeDesc"), st.change);
    if (st.hasTemplate)
        s->ReplaceVar(StrPtr("clientTemplate"), st.tmpl);
    s->SetOptions(st.bits);
    s->SetSettings(st.settings);
    return s;
}

// Accepts and launches sessions until the launcher is cancelled, or after
// one in thread mode 0.
void AcceptLoop(NetEndPoint* endpoint, Threader* launcher, int threadMode,
                const SessionTemplate& st) {
    bool retrying = false;
    for (;;) {
        // A stop that came before this accept leaves at once.
        if (launcher->IsCancelled())
            return;
        Error e;
        std::unique_ptr<NetTransport> t = endpoint->Accept(nullptr, &e);
        if (launcher->IsCancelled())
            return;
        if (e.Test() || !t) {
            if (e.Test() && IsTransientAcceptError()) {
                // Logged once per run of failures; the listener stands.
                if (!retrying) {
                    e.Set(MsgFtpStartup::AcceptRetry);
                    ProcessLogger().Report(&e);
                }
                retrying = true;
                FtpSysPauseMs(kAcceptRetryMs);
                continue;
            }
            if (!e.Test())
                e.Set(MsgFtpStartup::AcceptRetry);
            ProcessLogger().Abort(&e);
        }
        retrying = false;
        if (DebugLog::Level(DT_FTP) >= 1) {
            StrBuf now;
            TimeValue::NowText(&now);
            Error c;
            c.Set(MsgFtpStartup::Connection) << now << *t->GetPeerAddress(0);
            ProcessLogger().Report(&c);
        }
        launcher->Launch(std::make_unique<FtpThread>(NewSession(std::move(t), st)));
        if (launcher->IsCancelled() || threadMode == 0)
            return;
    }
}

// The service's stop, after the accept loop: the sessions end after their
// current command, within the bound; the autosync job stops.
bool StopSessions(int stopWaitSeconds, const std::shared_ptr<FtpSyncer::Control>& sync) {
    int running = FtpThread::Count();
    if (sync)
        sync->Stop();
    bool ended = true;
    if (running > 0) {
        Error note;
        note.Set(MsgFtpStartup::Stopping) << stopWaitSeconds << running;
        ProcessLogger().Report(&note);
        FtpThread::StopAll();
        ended = FtpThread::WaitAllEnded(stopWaitSeconds * 1000);
        if (!ended) {
            Error left;
            left.Set(MsgFtpStartup::SessionsLeft) << FtpThread::Count();
            ProcessLogger().Report(&left);
        }
    }
    if (sync && !sync->WaitEnded(stopWaitSeconds * 1000))
        ended = false;
    return ended;
}

} // namespace

void FtpUtil::SetServiceMode(bool on) {
    serviceMode.store(on);
}

bool FtpUtil::IsServiceMode() {
    return serviceMode.load();
}

int FtpUtil::ServerMain(int argc, char** argv) {
    const bool service = IsServiceMode();
    ProcessLogger().SetTag(FtpStartup::ProgramName());

    // Settings.
    EnvSettings::HandDownLookups();
    auto env = std::make_unique<EnvSettings>();
    StrBuf cwd;
    HostInfo::GetProcessCwd(&cwd, env.get());
    // The program's base name: a path's directories never reach the key store.
    StrBuf serviceName;
    if (argc > 0 && argv[0]) {
        const char* slash = strrchr(argv[0], '/');
        serviceName.AssignCStr(slash ? slash + 1 : argv[0]);
    }
    env->SetServiceName(serviceName.Length() ? serviceName.Text() : nullptr, false);
    env->LoadConfigFiles(cwd);

    StrBuf listen("21"), serverAddress, prefix("ftp-"), value;
    StrBuf logFile; // the log's path when it is a file
    GetSetting(*env, "VQFTPPORT", &listen);
    GetSetting(*env, "VQPORT", &serverAddress);
    GetSetting(*env, "VQFTPPREFIX", &prefix);
    if (GetSetting(*env, "VQFTPLOG", &value)) {
        ProcessLogger().SetLog(value);
        logFile.Clear();
        if (!IsConsoleLog(value) && value != StrPtr("syslog"))
            logFile.Assign(value);
        if (service && !IsConsoleLog(value) && value != StrPtr("syslog"))
            FtpSysReopenStdio(value.Text());
    }
    if (GetSetting(*env, "VQFTPSYSLOG", &value))
        ProcessLogger().SetDestination(LOG_TO_EVENTLOG);
    SessionTemplate st;
    st.hasChange = GetSetting(*env, "VQFTPCHANGE", &st.change);
    st.hasTemplate = GetSetting(*env, "VQFTPTEMPLATE", &st.tmpl);
    FtpOptionSwitches switches;
    std::vector<StrBuf> words;
    if (GetSetting(*env, "VQFTPOPTIONS", &value)) {
        FtpStartup::SplitWords(value, &words);
        for (const StrBuf& w : words)
            switches.Apply(w, FtpOptionSwitches::FromSettings);
    }
    if (GetSetting(*env, "VQFTPDEBUG", &value)) {
        FtpStartup::SplitWords(value, &words);
        for (const StrBuf& w : words)
            DebugLog::SetLevels(w.Text(), w.Length());
    }

    // The command line.
    std::vector<StrPtr> args;
    for (int i = 1; i < argc; i++)
        args.push_back(StrPtr(argv[i]));
    int count = static_cast<int>(args.size());
    StrPtr* rest = args.data();
    OptionParser opts;
    Error e;
    opts.ParseShort(count, rest, kOptions, OPT_NONE, MsgFtpStartup::Usage, &e);
    if (e.Test())
        ProcessLogger().Abort(&e);

    if (opts.GetValue('h', 0, 0)) {
        Error usage;
        usage.Set(MsgFtpStartup::Usage);
        StrBuf text;
        usage.Format(text);
        WriteOut(text);
        return 0;
    }
    if (opts.GetValue('V', 0, 0)) {
        StrBuf text;
        ProductIdent::GetVersionText(&text, 0);
        WriteOut(text);
        return 0;
    }

    const bool inetd = opts.GetValue('i', 0, 0) != nullptr;
    if (const StrPtr* v = opts.GetValue('L', 0, 0)) {
        ProcessLogger().SetLog(*v);
        logFile.Clear();
        if (!IsConsoleLog(*v) && *v != StrPtr("syslog"))
            logFile.Assign(*v);
    }
    if (opts.GetValue('s', 0, 0))
        ProcessLogger().SetDestination(LOG_TO_EVENTLOG);
    int inFd = -1, outFd = -1;
    bool inetdSocket = false;
    if (inetd) {
        // The standard streams are the client's connection: logs go to a file
        // or to syslog, and the streams are moved off it before anything else
        // can write there.
        int d = ProcessLogger().GetDestination();
        if (d == LOG_TO_STDOUT || d == LOG_TO_STDERR)
            ProcessLogger().SetDestination(LOG_TO_EVENTLOG);
        inetdSocket = FtpSysIsSocket(0);
        if (int rc = FtpSysTakeStdio(inetdSocket, &inFd, &outFd)) {
            Error moved;
            moved.SetOsError("dup", "stdin", rc);
            moved.Set(MsgFtpStartup::InetdMoveFailed);
            ProcessLogger().Abort(&moved);
        }
    }
    FtpSysUnbufferStdio();

    if (inetd)
        listen.AssignCStr("rsh");
    else if (const StrPtr* v = opts.GetValue('l', 0, 0))
        listen.Assign(*v);
    const int threadMode = FtpStartup::ThreadMode(opts.GetValue('f', 0, 0) != nullptr, inetd,
                                                  opts.GetValue('d', 0, 0) != nullptr);
    if (const StrPtr* v = opts.GetValue('c', 0, 0))
        prefix.Assign(*v);
    if (const StrPtr* v = opts.GetValue('p', 0, 0))
        serverAddress.Assign(*v);
    if (const StrPtr* v = opts.GetValue('t', 0, 0)) {
        st.change.Assign(*v);
        st.hasChange = true;
    }
    if (const StrPtr* v = opts.GetValue('T', 0, 0)) {
        st.tmpl.Assign(*v);
        st.hasTemplate = true;
    }
    const StrPtr* runAs = opts.GetValue('u', 0, 0);
    for (int i = 0; const StrPtr* v = opts.GetValue('v', 0, i); i++)
        DebugLog::SetLevels(v->Text(), v->Length());
    for (int i = 0; const StrPtr* v = opts.GetValue('O', 0, i); i++)
        switches.Apply(*v, FtpOptionSwitches::FromCommandLine);

    // Options that do not go together.
    Error warning;
    FtpStartup::CheckOptions(&switches, threadMode, &warning, &e);
    if (e.Test())
        ProcessLogger().Abort(&e);
    if (warning.Test())
        ProcessLogger().Report(&warning);
    if (switches.autoSync && st.hasTemplate) {
        StrBuf syncWorkspace;
        if (!GetSetting(*env, "VQCLIENT", &syncWorkspace)) {
            Client defaults(env.get());
            syncWorkspace.Assign(defaults.GetClientName());
        }
        FtpStartup::CheckTemplate(switches, &st.tmpl, syncWorkspace, &e);
        if (e.Test())
            ProcessLogger().Abort(&e);
    }

    st.settings.ReadFrom(env.get(), cwd);
    Error banner;
    FtpStartup::Banner(listen, serverAddress, prefix, st.hasTemplate ? &st.tmpl : nullptr,
                       st.settings.rootBase, &banner);
    ProcessLogger().Report(&banner);
    if (!runAs && FtpSysIsRoot()) {
        Error root;
        root.Set(MsgFtpStartup::RunningAsRoot);
        ProcessLogger().Report(&root);
    }

    // The listener.
    std::unique_ptr<NetEndPoint> endpoint;
    if (inetd) {
        endpoint = std::make_unique<FtpInetdEndPoint>(inFd, outFd, inetdSocket);
    } else {
        endpoint = NetEndPoint::Create(listen.Text(), NetEndPoint::AllowAll, &e);
        if (e.Test() || !endpoint)
            ProcessLogger().Abort(&e);
    }
    endpoint->Listen(&e);
    if (e.Test())
        ProcessLogger().Abort(&e);
    if (!inetd) {
        Error listening;
        listening.Set(MsgFtpStartup::Listening) << *endpoint->GetListenAddress(NetAddrWithPort);
        ProcessLogger().Report(&listening);
    }

    // The listener stands: from here on the process is the given user.
    if (runAs) {
        StrBuf name(*runAs);
        bool toFile = ProcessLogger().GetDestination() == LOG_TO_FILE && logFile.Length();
        if (int rc = FtpSysRunAsUser(name.Text(), toFile ? logFile.Text() : nullptr)) {
            Error drop;
            if (rc == ENOENT) {
                drop.Set(MsgFtpStartup::NoSuchUser) << name;
            } else {
                drop.SetOsError("setuid", name, rc);
                drop.Set(MsgFtpStartup::CantDropUser) << name;
            }
            ProcessLogger().Abort(&drop);
        }
        Error as;
        as.Set(MsgFtpStartup::RunningAs) << name;
        ProcessLogger().Report(&as);
    }

    st.serverAddress.Assign(serverAddress);
    st.prefix.Assign(prefix);
    st.bits = switches.SessionBits();
    const int stopWait = ReadStopWait(*env);

    auto process = std::make_unique<FtpProcess>(std::move(endpoint));
    std::unique_ptr<Threader> launcher = Threader::Create(threadMode, process.get());
    if (service)
        ProcessService().SetStatus(SERVICE_RUNNING, 0, 0, 0);

    std::shared_ptr<FtpSyncer::Control> sync;
    if (switches.autoSync) {
        auto syncer = std::make_unique<FtpSyncer>(switches.syncDelay, serverAddress, env.get());
        syncer->SetProgramName(StrPtr(FtpStartup::ProgramName()));
        syncer->SetVersion(StrPtr(FtpStartup::ProgramVersion()));
        if (switches.hasSyncSpec)
            syncer->SetSyncSpec(switches.syncSpec);
        sync = syncer->GetControl();
        launcher->Launch(std::move(syncer));
    }

    AcceptLoop(process->EndPoint(), launcher.get(), threadMode, st);

    if (service)
        ProcessService().SetStatus(SERVICE_STOP_PENDING, 0, 0, (stopWait + 5) * 1000);
    bool ended = StopSessions(stopWait, sync);
    launcher->SuspendRemaining();
    Error exiting;
    exiting.Set(MsgFtpStartup::Exiting);
    ProcessLogger().Report(&exiting);
    if (service)
        ProcessService().SetStatus(SERVICE_STOPPED, 0, 0, 0);
    if (!ended)
        FtpSysEndNow(0);
    launcher.reset();
    process.reset();
    env.reset();
    return 0;
}

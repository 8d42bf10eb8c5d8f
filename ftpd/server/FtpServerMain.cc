// The server program in its phases: configuration (the settings, the
// command line, the option checks and the banner, gathered in one
// ServerConfig), the listener, the user the process runs as, and serving
// (the job launcher, autosync, the accept loop and the stop).
//
// Under a service manager the program runs in the foreground; its stop
// signal (and the console interrupt) cancels the launcher, which ends the
// accept loop; the running sessions are then asked to end after their
// current command and given VQFTPSTOPWAIT seconds (default 10) to do so.
// The uploads still receiving data after that are cut: each fails at once
// and its session reverts its open (a few seconds more are given for that;
// what the depot cannot take back the next login undoes). Sessions still
// running then are frozen and end with the process: they submit nothing,
// so no half-received file reaches the depot. Every connection the stop
// ends is told so: 426 for a transfer it cut, 421 for the rest (a login in
// progress at once, a session between commands or after its command, and
// one still running at the end, which its client would otherwise find
// gone without a word).
//
// The console form ends at its interrupt (SIGINT, SIGTERM) at once, its
// sessions' clients told 421 (426 during a transfer) first.
//
// At the hang-up signal (SIGHUP, a log rotation's) every form reopens its log
// file and goes on serving.
//
// Process-wide: the service-mode flag, written once by the entry point; the
// file a service's standard output and error follow, written once by
// start-up before the hang-up watch starts.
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
#include "ftpd/session/FtpUpload.h"
#include "ftpd/wire/FtpUtil.h"
#include "ftpd/wire/PosixFtpd.h"
#include "support/config/EnvSettings.h"
#include "support/config/HostInfo.h"
#include "support/config/OptionParser.h"
#include "support/error/Error.h"
#include "support/error/OsError.h"
#include "support/files/FileSys.h"
#include "support/service/Logger.h"
#include "support/service/NtService.h"
#include "support/service/ProcessObjects.h"
#include "support/service/Threader.h"
#include "support/sys/InterruptCleanup.h"
#include "support/sys/ProductIdent.h"
#include "support/sys/TimeValue.h"
#include "support/text/DebugLog.h"

namespace {

std::atomic<bool> serviceMode{false};
StrBuf stdioLog;

const char kOptions[] = "C:c:dfhil:L:O:p:st:T:u:v:V";
const int kDefaultStopWaitSeconds = 10;
// How long the stop then waits for the sessions whose uploads it cut.
const int kCutWaitSeconds = 5;
const int kAcceptRetryMs = 200;

// The setting's value, or null when it has none (or an empty one).
const char* SettingValue(EnvSettings& env, const char* name) {
    const char* v = env.Get(name);
    return v && *v ? v : nullptr;
}

// A copy of a setting's value; false when it has none.
[[nodiscard]] bool GetSetting(EnvSettings& env, const char* name, StrBuf* out) {
    const char* v = SettingValue(env, name);
    if (v)
        out->AssignCStr(v);
    return v != nullptr;
}

// The setting's value in *out when it has one; a default there stays otherwise.
void TakeSetting(EnvSettings& env, const char* name, StrBuf* out) {
    if (const char* v = SettingValue(env, name))
        out->AssignCStr(v);
}

void WriteOut(const StrPtr& text) {
    fwrite(text.Text(), 1, text.Length(), stdout);
    fflush(stdout);
}

bool IsConsoleLog(const StrPtr& name) {
    return name == StrPtr("stdout") || name == StrPtr("stderr");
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

// What start-up has decided from the settings and the command line.
struct ServerConfig {
    bool service = false;
    std::unique_ptr<EnvSettings> env;
    StrBuf cwd;
    StrBuf listen{"21"};
    StrBuf serverAddress;
    StrBuf prefix{"ftp-"};
    StrBuf logFile; // the log's path when it is a file
    bool inetd = false;
    bool inetdSocket = false;
    int inFd = -1;
    int outFd = -1;
    int threadMode = 0;
    bool hasRunAs = false;
    StrBuf runAs;
    FtpOptionSwitches switches;
    SessionTemplate st;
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

// After a failed accept: a failure that leaves the listener standing is
// logged once per run of them and followed by a pause; any other ends the
// process.
void AfterFailedAccept(Error* e, bool* retrying) {
    if (!e->Test() || !OsError::AcceptMayBeRetried()) {
        if (!e->Test())
            e->Set(MsgFtpStartup::AcceptRetry);
        ProcessLogger().Abort(e);
    }
    if (!*retrying) {
        e->Set(MsgFtpStartup::AcceptRetry);
        ProcessLogger().Report(e);
    }
    *retrying = true;
    FtpSysPauseMs(kAcceptRetryMs);
}

void LogConnection(NetTransport* t) {
    if (DebugLog::Level(DT_FTP) < 1)
        return;
    StrBuf now;
    TimeValue::NowText(&now);
    Error c;
    c.Set(MsgFtpStartup::Connection) << now << *t->GetPeerAddress(0);
    ProcessLogger().Report(&c);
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
            AfterFailedAccept(&e, &retrying);
            continue;
        }
        retrying = false;
        LogConnection(t.get());
        launcher->Launch(std::make_unique<FtpThread>(NewSession(std::move(t), st)));
        if (launcher->IsCancelled() || threadMode == 0)
            return;
    }
}

// The service's stop, after the accept loop: the sessions end after their
// current command, within the bound; the autosync job stops.
[[nodiscard]] bool StopSessions(int stopWaitSeconds,
                                const std::shared_ptr<FtpSyncer::Control>& sync) {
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
            // Nothing of a cut upload is kept: its session reverts its open
            // now, while the depot answers, so that no lock of it outlives
            // the process; what it cannot revert the next login undoes.
            if (FtpUpload::CutRunning() > 0)
                ended = FtpThread::WaitAllEnded(kCutWaitSeconds * 1000);
        }
        // The process ends without the sessions left: each client hears
        // why instead of finding its connection gone.
        if (!ended)
            FtpThread::SayStoppedToAll();
    }
    if (sync && !sync->WaitEnded(stopWaitSeconds * 1000))
        ended = false;
    return ended;
}

// Configuration: the settings store and the server's settings in it.

// The service name comes before the first lookup: the process then reads no
// settings file (VQENVIRO), at start-up as in its sessions, and every store
// it makes reads the service's key.
void LoadSettings(int argc, char** argv, ServerConfig* c) {
    EnvSettings::HandDownLookups();
    c->env = std::make_unique<EnvSettings>();
    // The program's base name: a path's directories never reach the key store.
    StrBuf serviceName;
    if (argc > 0 && argv[0]) {
        const char* slash = strrchr(argv[0], '/');
        serviceName.AssignCStr(slash ? slash + 1 : argv[0]);
    }
    c->env->SetServiceName(serviceName.Length() ? serviceName.Text() : nullptr, false);
    HostInfo::GetProcessCwd(&c->cwd, c->env.get());
    c->env->LoadConfigFiles(c->cwd);
}

// An operator who named a settings file hears that it is not read.
void ReportIgnoredSettingsFile(EnvSettings& env) {
    StrBuf file;
    if (!EnvSettings::GetServiceName().Length() || !GetSetting(env, "VQENVIRO", &file))
        return;
    Error e;
    e.Set(MsgFtpStartup::SettingsFileNotRead) << file;
    ProcessLogger().Report(&e);
}

// The log from VQFTPLOG or -L; a file's path is kept for the user switch.
void SetLog(const StrPtr& name, ServerConfig* c) {
    ProcessLogger().SetLog(name);
    c->logFile.Clear();
    if (!IsConsoleLog(name) && name != StrPtr("syslog"))
        c->logFile.Assign(name);
}

// A service's standard output and error follow its log file, where the
// debug traces then go too.
void ReopenStdio(const StrBuf& path) {
    if (int rc = FtpSysReopenStdio(path.Text())) {
        Error e;
        e.SetOsError("open", path, rc);
        ProcessLogger().Report(&e);
    }
}

// The log file, moved away, is made again at its path, and so is the one
// the standard streams follow.
void ReopenLogs(void*) {
    Error e;
    if (!ProcessLogger().Reopen(&e))
        ProcessLogger().Report(&e);
    if (stdioLog.Length())
        ReopenStdio(stdioLog);
    Error note;
    note.Set(MsgFtpStartup::LogReopened);
    ProcessLogger().Report(&note);
}

// On the hang-up watch's thread; the service manager sees a reload.
void OnHangup(void*) {
    if (FtpUtil::IsServiceMode())
        ProcessService().Reload(ReopenLogs, nullptr);
    else
        ReopenLogs(nullptr);
}

void WatchHangup() {
    if (int rc = FtpSysWatchHangup(OnHangup, nullptr)) {
        Error e;
        e.SetOsError("sigaction", "SIGHUP", rc);
        ProcessLogger().Report(&e);
    }
}

void ReadServerSettings(ServerConfig* c) {
    EnvSettings& env = *c->env;
    StrBuf value;
    TakeSetting(env, "VQFTPPORT", &c->listen);
    TakeSetting(env, "VQPORT", &c->serverAddress);
    TakeSetting(env, "VQFTPPREFIX", &c->prefix);
    if (GetSetting(env, "VQFTPLOG", &value)) {
        SetLog(value, c);
        if (c->service && c->logFile.Length()) {
            ReopenStdio(value);
            stdioLog.Assign(value);
        }
    }
    if (GetSetting(env, "VQFTPSYSLOG", &value))
        ProcessLogger().SetDestination(LOG_TO_EVENTLOG);
    c->st.hasChange = GetSetting(env, "VQFTPCHANGE", &c->st.change);
    c->st.hasTemplate = GetSetting(env, "VQFTPTEMPLATE", &c->st.tmpl);
    std::vector<StrBuf> words;
    if (GetSetting(env, "VQFTPOPTIONS", &value)) {
        FtpStartup::SplitWords(value, &words);
        for (const StrBuf& w : words)
            c->switches.Apply(w, FtpOptionSwitches::FromSettings);
    }
    if (GetSetting(env, "VQFTPDEBUG", &value)) {
        FtpStartup::SplitWords(value, &words);
        for (const StrBuf& w : words)
            DebugLog::SetLevels(w.Text(), w.Length());
    }
}

// Configuration: the command line.

// What the command line asks for: a server, or a text printed at once (or
// nothing more to do).
enum class Wanted { Server, Done };

[[nodiscard]] Wanted ParseCommandLine(int argc, char** argv, OptionParser* opts) {
    std::vector<StrPtr> args;
    for (int i = 1; i < argc; i++)
        args.push_back(StrPtr(argv[i]));
    int count = static_cast<int>(args.size());
    StrPtr* rest = args.data();
    Error e;
    opts->ParseShort(count, rest, kOptions, OPT_NONE, MsgFtpStartup::Usage, &e);
    if (e.Test())
        ProcessLogger().Abort(&e);
    StrBuf text;
    if (opts->GetValue('h', 0, 0)) {
        Error usage;
        usage.Set(MsgFtpStartup::Usage);
        usage.Format(text);
    } else if (opts->GetValue('V', 0, 0)) {
        ProductIdent::GetVersionText(&text, 0);
    } else {
        return Wanted::Server;
    }
    WriteOut(text);
    return Wanted::Done;
}

// No connection on standard input: whoever started the program hears why,
// on standard error too unless a socket is there, and the process ends.
void RefuseHanded(FtpHanded handed) {
    Error e;
    // The cause first: the message set last is the first one shown.
    e.Set(MsgFtpStartup::InetdHowToRun);
    e.Set(handed == FtpHanded::Listening  ? MsgFtpStartup::InetdListening
          : handed == FtpHanded::Terminal ? MsgFtpStartup::InetdTerminal
                                          : MsgFtpStartup::InetdOtherSocket);
    if (!FtpSysIsSocket(2)) {
        StrBuf message;
        e.Format(message);
        StrBuf text(FtpStartup::ProgramName());
        text.Append(": ");
        text.Append(message);
        fwrite(text.Text(), 1, text.Length(), stderr);
        fflush(stderr);
    }
    ProcessLogger().Abort(&e);
}

// Under a super-server the standard streams are the client's connection:
// logs go to a file or to syslog, and the streams are moved off it before
// anything else can write there. A connection that its client has already
// ended (reset) is one that came and went, as a port scan's or a health
// check's does: said in one line, and there is nothing more to do.
[[nodiscard]] Wanted TakeInetdStreams(ServerConfig* c) {
    int d = ProcessLogger().GetDestination();
    if (d == LOG_TO_STDOUT || d == LOG_TO_STDERR)
        ProcessLogger().SetDestination(LOG_TO_EVENTLOG);
    const FtpHanded handed = FtpSysHandedKind(0);
    if (handed == FtpHanded::EndedConnection) {
        StrBuf now;
        TimeValue::NowText(&now);
        Error ended;
        ended.Set(MsgFtpStartup::InetdEnded) << now;
        ProcessLogger().Report(&ended);
        return Wanted::Done;
    }
    if (handed != FtpHanded::Connection && handed != FtpHanded::Pipe)
        RefuseHanded(handed);
    c->inetdSocket = handed == FtpHanded::Connection;
    FtpSysFailedCall failed;
    if (int rc = FtpSysTakeStdio(c->inetdSocket, &c->inFd, &c->outFd, &failed)) {
        Error moved;
        moved.SetOsError(failed.call, failed.object, rc);
        moved.Set(MsgFtpStartup::InetdMoveFailed);
        ProcessLogger().Abort(&moved);
    }
    if (handed == FtpHanded::Pipe) {
        Error pipes;
        pipes.Set(MsgFtpStartup::InetdPipes);
        ProcessLogger().Report(&pipes);
    }
    return Wanted::Server;
}

// The log and the streams come first: every later step may report. Done:
// there is no connection left to serve.
[[nodiscard]] Wanted ApplyLogOptions(const OptionParser& opts, ServerConfig* c) {
    c->inetd = opts.GetValue('i', 0, 0) != nullptr;
    if (const StrPtr* v = opts.GetValue('L', 0, 0))
        SetLog(*v, c);
    if (opts.GetValue('s', 0, 0))
        ProcessLogger().SetDestination(LOG_TO_EVENTLOG);
    if (c->inetd && TakeInetdStreams(c) == Wanted::Done)
        return Wanted::Done;
    FtpSysUnbufferStdio();
    return Wanted::Server;
}

void ApplyServerOptions(const OptionParser& opts, ServerConfig* c) {
    if (c->inetd)
        c->listen.AssignCStr("rsh");
    else if (const StrPtr* v = opts.GetValue('l', 0, 0))
        c->listen.Assign(*v);
    c->threadMode = FtpStartup::ThreadMode(opts.GetValue('f', 0, 0) != nullptr, c->inetd,
                                           opts.GetValue('d', 0, 0) != nullptr);
    if (const StrPtr* v = opts.GetValue('c', 0, 0))
        c->prefix.Assign(*v);
    if (const StrPtr* v = opts.GetValue('p', 0, 0))
        c->serverAddress.Assign(*v);
    if (const StrPtr* v = opts.GetValue('t', 0, 0)) {
        c->st.change.Assign(*v);
        c->st.hasChange = true;
    }
    if (const StrPtr* v = opts.GetValue('T', 0, 0)) {
        c->st.tmpl.Assign(*v);
        c->st.hasTemplate = true;
    }
    if (const StrPtr* v = opts.GetValue('u', 0, 0)) {
        c->runAs.Assign(*v);
        c->hasRunAs = true;
    }
    for (int i = 0; const StrPtr* v = opts.GetValue('v', 0, i); i++)
        DebugLog::SetLevels(v->Text(), v->Length());
    for (int i = 0; const StrPtr* v = opts.GetValue('O', 0, i); i++)
        c->switches.Apply(*v, FtpOptionSwitches::FromCommandLine);
}

// Configuration: the options that do not go together, the banner.

void CheckOptions(ServerConfig* c) {
    Error e;
    Error warning;
    FtpStartup::CheckOptions(&c->switches, c->threadMode, &warning, &e);
    if (e.Test())
        ProcessLogger().Abort(&e);
    if (warning.Test())
        ProcessLogger().Report(&warning);
    if (!c->switches.autoSync || !c->st.hasTemplate)
        return;
    StrBuf syncWorkspace;
    if (!GetSetting(*c->env, "VQCLIENT", &syncWorkspace)) {
        Client defaults(c->env.get());
        syncWorkspace.Assign(defaults.GetClientName());
    }
    FtpStartup::CheckTemplate(c->switches, &c->st.tmpl, syncWorkspace, &e);
    if (e.Test())
        ProcessLogger().Abort(&e);
}

void ReportBanner(ServerConfig* c) {
    c->st.settings.ReadFrom(c->env.get(), c->cwd);
    Error banner;
    FtpStartup::Banner(c->listen, c->serverAddress, c->prefix,
                       c->st.hasTemplate ? &c->st.tmpl : nullptr, c->st.settings.rootBase, &banner);
    ProcessLogger().Report(&banner);
    if (!c->hasRunAs && FtpSysIsRoot()) {
        Error root;
        root.Set(MsgFtpStartup::RunningAsRoot);
        ProcessLogger().Report(&root);
    }
}

// The listener: the super-server's connection, or a socket of its own.
std::unique_ptr<NetEndPoint> OpenListener(const ServerConfig& c) {
    Error e;
    std::unique_ptr<NetEndPoint> endpoint;
    if (c.inetd) {
        endpoint = std::make_unique<FtpInetdEndPoint>(c.inFd, c.outFd, c.inetdSocket);
    } else {
        endpoint = NetEndPoint::Create(c.listen.Text(), NetEndPoint::AllowAll, &e);
        if (e.Test() || !endpoint)
            ProcessLogger().Abort(&e);
    }
    endpoint->Listen(&e);
    if (e.Test())
        ProcessLogger().Abort(&e);
    if (!c.inetd) {
        Error listening;
        listening.Set(MsgFtpStartup::Listening) << *endpoint->GetListenAddress(NetAddrWithPort);
        ProcessLogger().Report(&listening);
    }
    return endpoint;
}

// The listener stands: from here on the process is the given user.
void SwitchUser(const ServerConfig& c) {
    if (!c.hasRunAs)
        return;
    bool toFile = ProcessLogger().GetDestination() == LOG_TO_FILE && c.logFile.Length();
    int rc = 0;
    const FtpRunAsResult result =
        FtpSysRunAsUser(c.runAs.Text(), toFile ? c.logFile.Text() : nullptr, &rc);
    if (result != FtpRunAsResult::Done) {
        Error drop;
        if (result == FtpRunAsResult::NoSuchUser) {
            drop.Set(MsgFtpStartup::NoSuchUser) << c.runAs;
        } else {
            drop.SetOsError("setuid", c.runAs, rc);
            drop.Set(MsgFtpStartup::CantDropUser) << c.runAs;
        }
        ProcessLogger().Abort(&drop);
    }
    Error as;
    as.Set(MsgFtpStartup::RunningAs) << c.runAs;
    ProcessLogger().Report(&as);
}

// Serving: autosync beside the sessions, when asked for.
std::shared_ptr<FtpSyncer::Control> StartAutoSync(const ServerConfig& c, Threader* launcher) {
    if (!c.switches.autoSync)
        return nullptr;
    auto syncer = std::make_unique<FtpSyncer>(c.switches.syncDelay, c.serverAddress, c.env.get());
    syncer->SetProgramName(StrPtr(FtpStartup::ProgramName()));
    syncer->SetVersion(StrPtr(FtpStartup::ProgramVersion()));
    if (c.switches.hasSyncSpec)
        syncer->SetSyncSpec(c.switches.syncSpec);
    std::shared_ptr<FtpSyncer::Control> sync = syncer->GetControl();
    launcher->Launch(std::move(syncer));
    return sync;
}

// The console form's interrupt ends the process at once (its clean-ups
// run first): the client of every session hears why.
void TellSessionsAtInterrupt(void*) {
    FtpThread::SayStoppedToAll();
}

// Serving: the accept loop until the stop, then the sessions' end.
void Serve(ServerConfig* c, std::unique_ptr<NetEndPoint> endpoint) {
    c->st.serverAddress.Assign(c->serverAddress);
    c->st.prefix.Assign(c->prefix);
    c->st.bits = c->switches.SessionBits();
    const int stopWait = ReadStopWait(*c->env);

    auto process = std::make_unique<FtpProcess>(std::move(endpoint));
    std::unique_ptr<Threader> launcher = Threader::Create(c->threadMode, process.get());
    // Ready only now: the listener stands, its address is in the log and the
    // user switch is done, so whoever started the service can read the port
    // there once told.
    if (c->service)
        ProcessService().SetStatus(SERVICE_RUNNING, 0, 0, 0);
    std::shared_ptr<FtpSyncer::Control> sync = StartAutoSync(*c, launcher.get());
    if (!c->service)
        InterruptCleanup::Add(TellSessionsAtInterrupt, process.get());

    AcceptLoop(process->EndPoint(), launcher.get(), c->threadMode, c->st);

    if (c->service)
        ProcessService().SetStatus(SERVICE_STOP_PENDING, 0, 0,
                                   (stopWait + kCutWaitSeconds + 5) * 1000);
    const bool ended = StopSessions(stopWait, sync);
    launcher->SuspendRemaining();
    Error exiting;
    exiting.Set(MsgFtpStartup::Exiting);
    ProcessLogger().Report(&exiting);
    if (c->service)
        ProcessService().SetStatus(SERVICE_STOPPED, 0, 0, 0);
    if (!ended)
        FtpSysEndNow(0);
    InterruptCleanup::Remove(process.get());
    launcher.reset();
    process.reset();
}

} // namespace

void FtpUtil::SetServiceMode(bool on) {
    serviceMode.store(on);
}

bool FtpUtil::IsServiceMode() {
    return serviceMode.load();
}

int FtpUtil::ServerMain(int argc, char** argv) {
    ServerConfig config;
    config.service = IsServiceMode();
    ProcessLogger().SetTag(FtpStartup::ProgramName());
    // No workspace write reaches a state directory of the server's, by any
    // link: a root inside another root has its state below that root.
    FileSys::ReserveDirName(FtpStateDirName);
    LoadSettings(argc, argv, &config);
    ReadServerSettings(&config);
    OptionParser opts;
    if (ParseCommandLine(argc, argv, &opts) == Wanted::Done)
        return 0;
    if (ApplyLogOptions(opts, &config) == Wanted::Done)
        return 0;
    WatchHangup();
    ApplyServerOptions(opts, &config);
    CheckOptions(&config);
    ReportBanner(&config);
    ReportIgnoredSettingsFile(*config.env);
    std::unique_ptr<NetEndPoint> endpoint = OpenListener(config);
    SwitchUser(config);
    Serve(&config, std::move(endpoint));
    return 0;
}

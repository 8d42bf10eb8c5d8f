// The FTP session: construction, the session loop, the verb table and its
// dispatch, login and logout, the session limits, the data-connection
// forwarders and the local path helpers.
#include "ftpd/session/FtpService.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "client/net/MsgNet.h"
#include "client/net/NetEndPoint.h"
#include "ftpd/depot/VQClient.h"
#include "ftpd/depot/VQCmd.h"
#include "ftpd/session/FtpSessionPlaces.h"
#include "ftpd/session/MsgFtpSession.h"
#include "ftpd/wire/FtpControlConn.h"
#include "ftpd/wire/FtpDataConn.h"
#include "ftpd/wire/FtpPath.h"
#include "ftpd/wire/FtpUtil.h"
#include "ftpd/wire/MsgFtpReply.h"
#include "ftpd/workspace/ChangeMgr.h"
#include "ftpd/workspace/ClientSpecMgr.h"
#include "ftpd/workspace/FileMgr.h"
#include "ftpd/workspace/FtpManagers.h"
#include "ftpd/workspace/FtpUserCache.h"
#include "ftpd/workspace/SubmitMgr.h"
#include "support/config/EnvSettings.h"
#include "support/config/HostInfo.h"
#include "support/service/Logger.h"
#include "support/sys/TimeValue.h"
#include "support/text/DebugLog.h"

namespace {

StrPtr Text(StrDict* d, const char* name) {
    const StrPtr* v = d->GetVar(name);
    return v ? *v : StrPtr();
}

int ReadNumber(const char* text, int fallback) {
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text || v < 0 || v > 1000000)
        return fallback;
    return static_cast<int>(v);
}

} // namespace

void FtpSessionSettings::ReadFrom(EnvSettings* env, const StrPtr& cwd) {
    const char* base = env ? env->Get("VQFTPROOTBASE") : nullptr;
    if (base && *base)
        rootBase.Assign(base);
    else
        rootBase.Assign(cwd);
    const char* allow = env ? env->Get("VQFTPALLOWNOPASSWORD") : nullptr;
    allowNoPassword = allow && *allow && strcmp(allow, "0") != 0;
    maxSessions = ReadNumber(env ? env->Get("VQFTPMAXSESSIONS") : nullptr, 200);
    maxPerAddress = ReadNumber(env ? env->Get("VQFTPMAXPERADDR") : nullptr, 0);
    maxPreLoginPerAddress = ReadNumber(env ? env->Get("VQFTPMAXPREAUTHPERADDR") : nullptr, 16);
    loginSeconds = ReadNumber(env ? env->Get("VQFTPLOGINTIMEOUT") : nullptr, 60);
}

struct FtpService::VerbRow {
    const char* verb;
    void (FtpService::*handler)(Error*);
    int login;    // 1: needs a logged-in session
    int argument; // 0 none needed, 1 needed, 2 optional
};

const FtpService::VerbRow FtpService::verbTable[] = {
    {"abor", &FtpService::CmdAbor, 1, 0}, {"acct", &FtpService::CmdAcct, 0, 0},
    {"cdup", &FtpService::CmdCwd, 1, 0},  {"cwd", &FtpService::CmdCwd, 1, 1},
    {"dele", &FtpService::CmdDele, 1, 1}, {"feat", &FtpService::CmdFeat, 0, 0},
    {"help", &FtpService::CmdHelp, 0, 2}, {"lang", &FtpService::CmdLang, 0, 2},
    {"list", &FtpService::CmdList, 1, 2}, {"mdtm", &FtpService::CmdMdtm, 1, 1},
    {"mkd", &FtpService::CmdMkd, 1, 1},   {"nlst", &FtpService::CmdList, 1, 2},
    {"noop", &FtpService::CmdNoop, 0, 0}, {"opts", &FtpService::CmdOpts, 1, 1},
    {"pass", &FtpService::CmdPass, 0, 2}, {"pasv", &FtpService::CmdPasv, 1, 0},
    {"port", &FtpService::CmdPort, 1, 1}, {"pwd", &FtpService::CmdPwd, 1, 0},
    {"quit", &FtpService::CmdQuit, 0, 0}, {"retr", &FtpService::CmdRetr, 1, 1},
    {"rmd", &FtpService::CmdRmd, 1, 1},   {"rnfr", &FtpService::CmdRnfr, 1, 1},
    {"rnto", &FtpService::CmdRnto, 0, 0}, {"site", &FtpService::CmdSite, 1, 1},
    {"size", &FtpService::CmdSize, 1, 1}, {"stat", &FtpService::CmdStat, 1, 2},
    {"stor", &FtpService::CmdStor, 1, 1}, {"stru", &FtpService::CmdStru, 1, 1},
    {"syst", &FtpService::CmdSyst, 0, 0}, {"type", &FtpService::CmdType, 1, 1},
    {"user", &FtpService::CmdUser, 0, 1}, {"xcdup", &FtpService::CmdCwd, 1, 1},
    {"xcup", &FtpService::CmdCwd, 1, 0},  {"xcwd", &FtpService::CmdCwd, 1, 1},
    {"xmkd", &FtpService::CmdMkd, 1, 1},  {"xpwd", &FtpService::CmdPwd, 1, 0},
    {"xrmd", &FtpService::CmdRmd, 1, 1},  {nullptr, nullptr, 0, 0},
};

FtpService::FtpService(std::unique_ptr<NetTransport> accepted)
    : control(std::make_unique<FtpControlConn>(std::move(accepted))),
      data(std::make_unique<FtpDataConn>()), managers(std::make_unique<FtpManagers>()) {
    managers->client = std::make_unique<VQClient>();
    VQClient* c = managers->client.get();
    managers->changes = std::make_unique<ChangeMgr>(c, managers.get());
    managers->specs = std::make_unique<ClientSpecMgr>(c, managers.get());
    managers->users = std::make_unique<FtpUserCache>(managers.get());
    StrBuf host;
    HostInfo::GetHostName(&host);
    ReplaceVar("hostName", host);
    ReplaceVar("changeDesc", SubmitMgr::DefaultDescription);
    if (NetTransport* transport = control->GetTransport()) {
        if (const StrPtr* peer = transport->GetPeerAddress(0))
            data->SetPeerAddress(*peer);
    }
    data->WatchControl(control.get());
    delay = [](int ms) {
        if (ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
}

FtpService::~FtpService() {
    WipePassword();
    ReleaseSessionSlot();
    // The managers first: they end the session's uploads and its server
    // connection before the control connection goes.
    managers.reset();
    for (auto& w : words)
        w.reset();
    data.reset();
    control.reset();
}

void FtpService::SetServerAddress(const StrPtr& address) {
    managers->client->SetPort(address);
}

void FtpService::SetProgramName(const StrPtr& name) {
    managers->client->SetProgramName(name);
}

void FtpService::SetProgramVersion(const StrPtr& version) {
    managers->client->SetVersion(version);
}

void FtpService::SetClock(FtpTimeout::Clock clock) {
    control->SetClock(std::move(clock));
}

void FtpService::SetSettings(const FtpSessionSettings& s) {
    settings = s;
    control->SetIdleLimit(settings.idleSeconds);
}

int FtpService::ActiveSessions() {
    return FtpSessionPlaces::Process().Count();
}

FtpSessionPlaces::Limits FtpService::PlaceLimits() const {
    FtpSessionPlaces::Limits limits;
    limits.maxSessions = settings.maxSessions;
    limits.maxPerAddress = settings.maxPerAddress;
    limits.maxPreLoginPerAddress = settings.maxPreLoginPerAddress;
    return limits;
}

FtpSessionPlaces::Result FtpService::TakeSessionSlot() {
    // Runs under the places' lock, from the thread of a newer connection.
    auto replace = [this] {
        replaced = true;
        control->Interrupt();
    };
    return FtpSessionPlaces::Process().TakeForConnection(slotAddress, PlaceLimits(), replace,
                                                         &placeId);
}

bool FtpService::TakeLoggedInPlace(FtpReply* refusal) {
    FtpSessionPlaces::Result r = FtpSessionPlaces::Process().LogIn(placeId, PlaceLimits());
    if (r == FtpSessionPlaces::Result::Taken) {
        control->EndLoginLimit();
        return true;
    }
    Error closing;
    if (r == FtpSessionPlaces::Result::Replaced)
        closing.Set(MsgFtpSession::ReplacedBeforeLogin) << slotAddress;
    else
        closing.Set(MsgFtpSession::TooManyFromAddress) << slotAddress;
    ProcessLogger().Report(&closing);
    refusal->Set(MsgFtpReply::NotAvailable421).AppendError(&closing);
    quit = 1;
    return false;
}

void FtpService::ReleaseSessionSlot() {
    if (!placeId)
        return;
    FtpSessionPlaces::Process().Release(placeId);
    placeId = 0;
}

void FtpService::Stop() {
    stopping = true;
    if (control)
        control->Interrupt();
}

void FtpService::Run() {
    managers->MakeFileAndSubmitManagers(optionBits, this);

    GetPeerAddress(&slotAddress);
    ReplaceVar("peerAddr", slotAddress);
    FtpSessionPlaces::Result taken = TakeSessionSlot();
    if (taken != FtpSessionPlaces::Result::Taken) {
        Error full;
        full.Set(taken == FtpSessionPlaces::Result::TooMany ? MsgFtpSession::TooManySessions
                                                            : MsgFtpSession::TooManyFromAddress)
            << slotAddress;
        ProcessLogger().Report(&full);
        FtpReply r;
        r.Set(MsgFtpReply::NotAvailable421).AppendError(&full);
        Error ignored;
        control->SendReply(r, &ignored);
        control->Close();
        return;
    }

    FtpReply greeting;
    greeting.Set(MsgFtpReply::Ready220);
    control->SendReply(greeting, &error);
    if (error.Test()) {
        ProcessLogger().Report(&error);
        error.Clear();
        ReleaseSessionSlot();
        return;
    }

    control->SetLoginLimit(settings.loginSeconds);
    quit = 0;
    while (!quit) {
        StrBuf line;
        control->ReadLine(&line, &error);
        // A stop settles the upload at the session's end.
        if (unsettled && !stopping) {
            bool gone =
                control->PeerEnded() || (error.Test() && !error.MatchesId(MsgNet::Interrupted));
            SettleUpload(gone && !control->RepliesDelivered() ? UploadFate::Undo
                                                              : UploadFate::Keep);
        }
        if (replaced && !stopping) {
            // Its place went to a newer connection: nothing more of it runs.
            error.Clear();
            SayReplaced();
            break;
        }
        if (error.Test()) {
            FtpReply r;
            if (stopping) {
                error.Clear();
                r.Set(MsgFtpReply::NotAvailable421);
            } else if (error.MatchesId(MsgNet::Interrupted) && !loggedIn &&
                       control->LoginLimitPassed()) {
                error.Clear();
                error.Set(MsgFtpSession::LoginTimedOut) << settings.loginSeconds << slotAddress;
                r.Set(MsgFtpReply::NotAvailable421).AppendError(&error);
            } else if (error.MatchesId(MsgNet::Interrupted)) {
                error.Clear();
                if (loggedIn)
                    error.Set(MsgFtpSession::UserTimedOut) << *GetVar("userName") << slotAddress;
                else
                    error.Set(MsgFtpSession::TimedOut) << slotAddress;
                r.Set(MsgFtpReply::TimedOut421);
            } else {
                r.Set(MsgFtpReply::NotAvailable421).AppendError(&error);
            }
            if (error.Test())
                ProcessLogger().Report(&error);
            Error ignored;
            control->SendReply(r, &ignored);
            error.Clear();
            break;
        }
        SplitCommand(line);
        int before = replies;
        Dispatch();
        if (error.Test()) {
            ProcessLogger().Report(&error);
            static constexpr uint32_t notLoggedIn = MessageId::Code(3, 0, 6, 0, 0);
            bool want530 = false;
            for (int i = 0; i < error.GetIdCount(); i++) {
                if (error.GetId(i)->code == notLoggedIn)
                    want530 = true;
            }
            error.Clear();
            // One reply per command: only a handler that sent none gets it.
            if (want530 && replies == before) {
                FtpReply r;
                r.Set(MsgFtpReply::NotLoggedIn530);
                Reply(r, &error);
                error.Clear();
            }
        }
        // Its place went to a newer connection while it ran a command.
        if (replaced && !quit)
            SayReplaced();
        if (stopping)
            quit = 1;
    }
    EndOfSession();
}

void FtpService::SayReplaced() {
    Error closing;
    closing.Set(MsgFtpSession::ReplacedBeforeLogin) << slotAddress;
    ProcessLogger().Report(&closing);
    FtpReply r;
    r.Set(MsgFtpReply::NotAvailable421).AppendError(&closing);
    Error ignored;
    control->SendReply(r, &ignored);
    quit = 1;
}

void FtpService::EndOfSession() {
    if (unsettled) {
        // The 226 went out just before a stop or the client's end: a short
        // wait shows whether it reached the client.
        SettleUpload(control->AwaitRepliesDelivered(SettleWaitMs) ? UploadFate::Keep
                                                                  : UploadFate::Undo);
    }
    control->Close();
    if (loggedIn) {
        error.Clear();
        SubmitAtSessionEnd();
        error.Clear();
        managers->client->Disconnect(&error);
        error.Clear();
        loggedIn = 0;
    }
    WipePassword();
    ReleaseSessionSlot();
}

void FtpService::SubmitAtSessionEnd() {
    SubmitMgr* submit = GetSubmitMgr();
    if (!submit)
        return;
    VQClient* c = managers->client.get();
    for (int attempt = 0;; attempt++) {
        Error e;
        if (c->IsLost())
            c->Reconnect(&e);
        if (!e.Test())
            submit->OnSessionEnd(&e);
        if (!e.Test())
            return;
        ProcessLogger().Report(&e);
        if (attempt == 0 && c->IsLost())
            continue;
        break;
    }
    // What the depot still holds opened when it can say, else what this
    // session changed.
    FtpNameList left;
    Error ignored;
    if (c->IsConnected() && !c->IsLost())
        GetChangeMgr()->Opened(&left, &ignored);
    if (ignored.Test() || !left.Count()) {
        left.Clear();
        submit->GetPending(&left);
    }
    StrBuf files;
    for (int i = 0; i < left.Count(); i++) {
        if (i)
            files.Append(", ");
        files.Append(*left.Get(i));
    }
    if (!left.Count())
        files.Append("(none known)");
    Error pending;
    pending.Set(MsgFtpSession::LeftPending)
        << Text(this, "userName") << Text(this, "clientName") << files;
    ProcessLogger().Report(&pending);
}

bool FtpService::RecoverDepot(FtpReply* reply) {
    VQClient* c = managers->client.get();
    if (!c->IsLost())
        return true;
    Error e;
    c->Reconnect(&e);
    if (!e.Test()) {
        Error note;
        note.Set(MsgFtpSession::DepotReconnected)
            << Text(this, "userName") << Text(this, "clientName");
        ProcessLogger().Report(&note);
        return true;
    }
    e.Set(MsgFtpSession::DepotLost) << Text(this, "userName") << Text(this, "clientName");
    ProcessLogger().Report(&e);
    reply->Set(MsgFtpReply::DepotUnavailable421);
    return false;
}

void FtpService::WipeTypedPassword() {
    if (const StrPtr* p = GetVar("passWord")) {
        if (p->Length())
            memset(const_cast<char*>(p->Text()), 0, p->Length());
        RemoveVar("passWord");
    }
}

void FtpService::WipePassword() {
    WipeTypedPassword();
    if (managers && managers->client) {
        StrBuf none;
        managers->client->SetPassword(none);
    }
}

void FtpService::Dispatch() {
    if (RefuseLineWithZero(&error))
        return;
    // An empty line is a command too, and gets its one reply.
    const StrBuf& verb = words[0] ? *words[0] : StrBuf();
    for (const VerbRow* row = verbTable; row->verb; row++) {
        if (StrPtr::CompareNoCase(verb.Text(), row->verb) != 0)
            continue;
        FtpReply r;
        if (row->login && (!RequireLogin(&r) || !RecoverDepot(&r))) {
            Reply(r, &error);
            return;
        }
        if (row->argument == 1 && !RequireArgument(&r)) {
            Reply(r, &error);
            return;
        }
        (this->*(row->handler))(&error);
        return;
    }
    FtpReply r;
    r.Set(MsgFtpReply::NotRecognised500).ParamBuf(verb);
    Reply(r, &error);
}

bool FtpService::RefuseLineWithZero(Error* e) {
    if (!lineHoldsZero)
        return false;
    Error refused;
    refused.Set(MsgFtpSession::ZeroInLine);
    FtpReply r;
    r.Set(MsgFtpReply::BadArguments501).ParamWord(words[0].get()).AppendError(&refused);
    Reply(r, e);
    return true;
}

void FtpService::SplitCommand(const StrPtr& line) {
    words[0].reset();
    words[1].reset();
    lineHoldsZero = memchr(line.Text(), 0, line.Length()) != nullptr;
    if (!line.Length())
        return;
    const char* t = line.Text();
    uint32_t n = line.Length();
    uint32_t i = 0;
    while (i < n && t[i] != ' ' && t[i] != '\0')
        i++;
    words[0] = std::make_unique<StrBuf>();
    words[0]->AppendBytes(t, i);
    if (i + 1 >= n)
        return;
    auto arg = std::make_unique<StrBuf>();
    for (uint32_t j = i + 1; j < n; j++) {
        // A zero byte right after a CR is dropped.
        if (t[j] == '\0' && j > i + 1 && t[j - 1] == '\r')
            continue;
        arg->Extend(t[j]);
    }
    arg->EnsureNul();
    if (arg->Length())
        words[1] = std::move(arg);
}

void FtpService::ReadNextCommand(Error* e) {
    StrBuf line;
    control->ReadLine(&line, e);
    if (e->Test())
        return;
    SplitCommand(line);
}

void FtpService::Reply(const FtpReply& reply, Error* e) {
    replies++;
    // A handler's failure already in e does not stop the reply that tells
    // the client about it.
    Error sent;
    control->SendReply(reply, &sent);
    if (sent.Test()) {
        quit = 1;
        if (!e->Test())
            *e = sent;
    }
}

bool FtpService::RequireLogin(FtpReply* reply) {
    if (loggedIn)
        return true;
    reply->Set(MsgFtpReply::NotLoggedIn530);
    return false;
}

bool FtpService::RequireArgument(FtpReply* reply) {
    if (words[1])
        return true;
    reply->Set(MsgFtpReply::BadArguments501).ParamBuf(words[0] ? *words[0] : StrBuf());
    return false;
}

const StrBuf* FtpService::GetWord(int i) const {
    return (i == 0 || i == 1) ? words[i].get() : nullptr;
}

int FtpService::GetWordCount() const {
    return words[0] ? (words[1] ? 2 : 1) : 0;
}

const char* FtpService::VerbText() const {
    return words[0] ? words[0]->Text() : "";
}

namespace {

// The login proof: the depot's login command run with the typed password.
// A server that needs no password for the user says so; that is noted.
class LoginProof : public VQCmdLogin {
public:
    using VQCmdLogin::VQCmdLogin;
    void WriteInfo(char, const char* text) override { Note(text); }
    void HandleError(Error* reported) override {
        StrBuf text;
        reported->Format(text);
        Note(text.Text());
        VQCmdLogin::HandleError(reported);
    }
    bool noPassword = false;

private:
    void Note(const char* text) {
        if (text && strstr(text, "no password set for this user"))
            noPassword = true;
    }
};

} // namespace

void FtpService::Login(Error* e) {
    VQClient* c = managers->client.get();
    const StrPtr* user = GetVar("userName");
    const StrPtr* pass = GetVar("passWord");
    const StrPtr* client = GetVar("clientName");
    c->SetUser(user ? *user : StrPtr());
    c->SetPassword(pass ? *pass : StrPtr());
    c->SetClient(client ? *client : StrPtr());
    c->Connect(e);
    if (!e->Test()) {
        // A readable workspace proves nothing: the password is checked by
        // the depot at every login.
        LoginProof proof(pass ? *pass : StrPtr());
        c->SetHandler(&proof);
        c->Run("login", {}, c);
        c->SetHandler(nullptr);
        proof.Result(e);
        if (!e->Test() && proof.noPassword && !settings.allowNoPassword)
            e->Set(MsgFtpSession::NoPasswordSet) << (user ? *user : StrPtr());
        if (e->Test()) {
            if (c->IsLost())
                c->NoteUnreachable();
            Error scratch;
            c->Disconnect(&scratch);
        }
    }
    if (!e->Test()) {
        loggedIn = 1;
        // The host the depot sees: workspaces made here carry it in "Host".
        if (c->GetHost().Length())
            ReplaceVar("hostName", c->GetHost());
        if (client)
            managers->JoinWorkspace(*client, c->IsCaseInsensitive());
        if (DebugLog::Level(DT_FTP) >= 2) {
            StrBuf now;
            TimeValue::NowText(&now);
            Error note;
            note.Set(MsgFtpSession::LoginSucceeded)
                << now << (user ? *user : StrPtr()) << *GetVar("peerAddr");
            ProcessLogger().Report(&note);
        }
        return;
    }
    if (DebugLog::Level(DT_FTP) >= 2) {
        StrBuf now;
        TimeValue::NowText(&now);
        Error note;
        note.Set(MsgFtpSession::LoginFailed)
            << now << (user ? *user : StrPtr()) << *GetVar("peerAddr");
        ProcessLogger().Report(&note);
    }
}

void FtpService::Logout(Error* e) {
    if (!loggedIn) {
        // A connection opened for a failed check is closed all the same.
        if (managers->client->IsConnected())
            managers->client->Disconnect(e);
        return;
    }
    managers->client->Disconnect(e);
    loggedIn = 0;
}

int FtpService::IsUnicodeServer() const {
    return managers->client->IsUnicode();
}

void FtpService::LogTransfer(const StrPtr& localPath, const StrPtr& verb, bool success) {
    StrBuf line;
    TimeValue::NowText(&line);
    line.Append(": FTP ");
    line.Append(verb);
    line.Append(" of file ");
    line.Append(localPath);
    line.Append(" by ");
    if (const StrPtr* user = GetVar("userName"))
        line.Append(*user);
    line.Append(" from client ");
    line.Append(slotAddress);
    line.Append(success ? " succeeded." : " failed.");
    Error note;
    note.Set(MsgFtpSession::TransferLog) << line;
    ProcessLogger().Report(&note);
}

int FtpService::SetType(int t) {
    int old = type;
    type = t;
    return old;
}

int FtpService::SetStructure(int s) {
    int old = structure;
    structure = s;
    return old;
}

FileMgr* FtpService::GetFileMgr() const {
    return managers->fileMgr.get();
}
ChangeMgr* FtpService::GetChangeMgr() const {
    return managers->changes.get();
}
ClientSpecMgr* FtpService::GetClientSpecMgr() const {
    return managers->specs.get();
}
SubmitMgr* FtpService::GetSubmitMgr() const {
    return managers->submit.get();
}
VQClient* FtpService::GetClient() const {
    return managers->client.get();
}

void FtpService::GetLocalAddress(StrBuf* out) const {
    out->Clear();
    NetTransport* t = control->GetTransport();
    if (const StrPtr* a = t ? t->GetAddress(0) : nullptr)
        out->Assign(*a);
}

void FtpService::GetPeerAddress(StrBuf* out) const {
    out->Clear();
    NetTransport* t = control->GetTransport();
    if (const StrPtr* a = t ? t->GetPeerAddress(0) : nullptr)
        out->Assign(*a);
}

void FtpService::SetDataPort(const StrPtr& address) {
    data->SetActive(address);
}

void FtpService::ListenData(const StrPtr& listenAddress, Error* e) {
    data->ListenPassive(listenAddress, e);
}

const StrPtr* FtpService::GetDataAddress() const {
    if (data->IsPassive() && !data->HasListener())
        return nullptr;
    return &data->GetAddress();
}

void FtpService::OpenData(Error* e) {
    data->Open(e);
    if (!e->Test())
        data->SetMode(type ? FtpDataConn::Representation::Image
                           : FtpDataConn::Representation::Ascii,
                      FtpDataConn::AfterTransfer::Close,
                      structure ? FtpDataConn::Structure::Record : FtpDataConn::Structure::File);
}

void FtpService::SendFile(FileSys* file, Error* e) {
    data->SendFile(file, e);
}

void FtpService::ReceiveFile(FileSys* file, Error* e) {
    data->ReceiveFile(file, e);
}

void FtpService::QueueText(const StrPtr& text, Error* e) {
    data->QueueText(text, e);
}

void FtpService::FlushText(Error* e) {
    data->FlushText(e);
}

void FtpService::CloseData() {
    data->Close();
}

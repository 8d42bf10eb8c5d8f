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
#include "ftpd/session/FtpUpload.h"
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
#include "ftpd/workspace/WorkspaceGate.h"
#include "support/config/EnvSettings.h"
#include "support/config/HostInfo.h"
#include "support/service/Logger.h"
#include "support/sys/TimeValue.h"
#include "support/text/DebugLog.h"

namespace {

// Turns a setting's text into a count from 0 to 1000000. Unset, empty, non-numeric, negative and
// larger values give the fallback, so "abc" and "-5" with a fallback of 200 both yield 200, while
// "0" is kept as 0. Text after the digits is ignored: "20x" yields 20.
int ReadNumber(const char* text, int fallback) {
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    // No digits read leaves end at text. A number too big for a long comes back from strtol as the
    // largest long, so the upper bound catches it too.
    if (end == text || v < 0 || v > 1000000)
        return fallback;
    return static_cast<int>(v);
}

} // namespace

// Every field read here is overwritten, with its default when the environment is null or lacks the
// name. The idle limit is not among them and keeps the value it had.
void FtpSessionSettings::ReadFrom(EnvSettings* env, const StrPtr& cwd) {
    const char* base = env ? env->Get("VQFTPROOTBASE") : nullptr;
    if (base && *base)
        rootBase.Assign(base);
    else
        rootBase.Assign(cwd);
    const char* allow = env ? env->Get("VQFTPALLOWNOPASSWORD") : nullptr;
    // Any non-empty text other than exactly "0" switches this on, so "no" and "00" do as well.
    allowNoPassword = allow && *allow && strcmp(allow, "0") != 0;
    maxSessions = ReadNumber(env ? env->Get("VQFTPMAXSESSIONS") : nullptr, 200);
    maxPerAddress = ReadNumber(env ? env->Get("VQFTPMAXPERADDR") : nullptr, 0);
    maxPreLoginPerAddress = ReadNumber(env ? env->Get("VQFTPMAXPREAUTHPERADDR") : nullptr, 16);
    loginSeconds = ReadNumber(env ? env->Get("VQFTPLOGINTIMEOUT") : nullptr, 60);
}

namespace {

using Use = FtpService::ArgumentUse;
using Reason = FtpService::RefusalReason;

// The argument rules of the verb table.
constexpr FtpService::ArgumentRule AsTyped = {Use::AsTyped, nullptr, Reason::None};
constexpr FtpService::ArgumentRule Path550 = {Use::PlainPath, &MsgFtpReply::NoSuchFile550,
                                              Reason::Both};
constexpr FtpService::ArgumentRule Path501 = {Use::PlainPath, &MsgFtpReply::BadArguments501,
                                              Reason::Both};
constexpr FtpService::ArgumentRule Rename550 = {Use::PlainPath, &MsgFtpReply::NoSuchFile550,
                                                Reason::None};
constexpr FtpService::ArgumentRule List550 = {Use::Listing, &MsgFtpReply::NoSuchFile550,
                                              Reason::Both};
constexpr FtpService::ArgumentRule Stat550 = {Use::ListingWhenGiven, &MsgFtpReply::NoSuchFile550,
                                              Reason::Both};

// The failure replies of the verb table.
const MessageId* const Reason550 = &MsgFtpReply::ReasonFollows550;
const MessageId* const Internal450 = &MsgFtpReply::InternalError450;

// Failures that the session answers when the handler did not: a code word
// of the depot's (matched whole) and the reply it gets.
struct FailureRow {
    uint32_t code;
    const MessageId* reply;
};
// Rows are tried in order and the first match wins, so a more specific row would have to come
// before a wider one.
const FailureRow failureTable[] = {
    // A command refused for want of a login: "protected", of no subsystem.
    {MessageId::Code(E_FAILED, 0, EV_PROTECT, ES_OS, 0), &MsgFtpReply::NotLoggedIn530},
};

// Whether a verb needs an argument (an optional one is left to the handler).
enum class Arg { None, Needed, Optional };

} // namespace

// One row of a verb table. RunListedVerb scans the rows from the top until a null verb, so each
// table must end with such a row.
struct FtpService::VerbRow {
    const char* verb;
    void (FtpService::*handler)(FtpReply*, Error*);
    // Besides the login check, this decides whether the verb can touch the workspace at all:
    // UsesWorkspace answers no for a row without it, and RunVerb then neither looks after the
    // depot connection nor takes the hold.
    bool login;
    // Only Needed is enforced before the handler runs. With None an argument that was typed all
    // the same is not refused by RunVerb.
    Arg argument;
    // Applied by CheckArgument after the login, the argument's presence and the workspace hold are
    // settled, and before the handler is called.
    ArgumentRule rule;
    // The reply to a failure the handler left unanswered, with the verb as
    // typed and the failure; none: the handler answers every failure.
    const MessageId* failure;
};

// clang-format off
const FtpService::VerbRow FtpService::verbTable[] = {
    {"abor",  &FtpService::CmdAbor, true,  Arg::None,     AsTyped, nullptr},
    {"acct",  &FtpService::CmdAcct, false, Arg::None,     AsTyped, nullptr},
    {"cdup",  &FtpService::CmdCwd,  true,  Arg::None,     AsTyped, nullptr},
    {"cwd",   &FtpService::CmdCwd,  true,  Arg::Needed,   AsTyped, nullptr},
    {"dele",  &FtpService::CmdDele, true,  Arg::Needed,   Path550, Reason550},
    {"feat",  &FtpService::CmdFeat, false, Arg::None,     AsTyped, nullptr},
    {"help",  &FtpService::CmdHelp, false, Arg::Optional, AsTyped, nullptr},
    {"lang",  &FtpService::CmdLang, false, Arg::Optional, AsTyped, nullptr},
    {"list",  &FtpService::CmdList, true,  Arg::Optional, List550, Internal450},
    {"mdtm",  &FtpService::CmdMdtm, true,  Arg::Needed,   Path550, Reason550},
    {"mkd",   &FtpService::CmdMkd,  true,  Arg::Needed,   Path501, Reason550},
    {"nlst",  &FtpService::CmdList, true,  Arg::Optional, List550, Internal450},
    {"noop",  &FtpService::CmdNoop, false, Arg::None,     AsTyped, nullptr},
    {"opts",  &FtpService::CmdOpts, true,  Arg::Needed,   AsTyped, nullptr},
    {"pass",  &FtpService::CmdPass, false, Arg::Optional, AsTyped, nullptr},
    {"pasv",  &FtpService::CmdPasv, true,  Arg::None,     AsTyped, nullptr},
    {"port",  &FtpService::CmdPort, true,  Arg::Needed,   AsTyped, nullptr},
    {"pwd",   &FtpService::CmdPwd,  true,  Arg::None,     AsTyped, nullptr},
    {"quit",  &FtpService::CmdQuit, false, Arg::None,     AsTyped, nullptr},
    {"retr",  &FtpService::CmdRetr, true,  Arg::Needed,   Path550, Reason550},
    {"rmd",   &FtpService::CmdRmd,  true,  Arg::Needed,   Path501, Reason550},
    {"rnfr",  &FtpService::CmdRnfr, true,  Arg::Needed,   Rename550, nullptr},
    {"rnto",  &FtpService::CmdRnto, false, Arg::None,     AsTyped, nullptr},
    {"site",  &FtpService::CmdSite, true,  Arg::Needed,   AsTyped, nullptr},
    {"size",  &FtpService::CmdSize, true,  Arg::Needed,   Path550, Reason550},
    {"stat",  &FtpService::CmdStat, true,  Arg::Optional, Stat550, Internal450},
    {"stor",  &FtpService::CmdStor, true,  Arg::Needed,   Path501, nullptr},
    {"stru",  &FtpService::CmdStru, true,  Arg::Needed,   AsTyped, nullptr},
    {"syst",  &FtpService::CmdSyst, false, Arg::None,     AsTyped, nullptr},
    {"type",  &FtpService::CmdType, true,  Arg::Needed,   AsTyped, nullptr},
    {"user",  &FtpService::CmdUser, false, Arg::Needed,   AsTyped, nullptr},
    {"xcdup", &FtpService::CmdCwd,  true,  Arg::Needed,   AsTyped, nullptr},
    {"xcup",  &FtpService::CmdCwd,  true,  Arg::None,     AsTyped, nullptr},
    {"xcwd",  &FtpService::CmdCwd,  true,  Arg::Needed,   AsTyped, nullptr},
    {"xmkd",  &FtpService::CmdMkd,  true,  Arg::Needed,   Path501, Reason550},
    {"xpwd",  &FtpService::CmdPwd,  true,  Arg::None,     AsTyped, nullptr},
    {"xrmd",  &FtpService::CmdRmd,  true,  Arg::Needed,   Path501, Reason550},
    {nullptr, nullptr,              false, Arg::None,     AsTyped, nullptr},
};

// SITE's own words, looked up in the same way after "SITE".
const FtpService::VerbRow FtpService::siteTable[] = {
    {"revert", &FtpService::SiteRevert, false, Arg::Needed, Path501, Reason550},
    {nullptr,  nullptr,                 false, Arg::None,   AsTyped, nullptr},
};
// clang-format on

FtpService::FtpService(std::unique_ptr<NetTransport> accepted)
    : control(std::make_unique<FtpControlConn>(std::move(accepted))),
      data(std::make_unique<FtpDataConn>()), managers(std::make_unique<FtpManagers>()) {
    // The client is made first because the change and spec managers are handed its bare pointer.
    // The file and submit managers are not made here but at the start of Run.
    managers->client = std::make_unique<VQClient>();
    VQClient* c = managers->client.get();
    managers->changes = std::make_unique<ChangeMgr>(c, managers.get());
    managers->specs = std::make_unique<ClientSpecMgr>(c, managers.get());
    managers->users = std::make_unique<FtpUserCache>(managers.get());
    StrBuf host;
    HostInfo::GetHostName(&host);
    // A first value only: Login replaces it with the host name the client reports, when there is
    // one.
    ReplaceVar("hostName", host);
    ReplaceVar("changeDesc", SubmitMgr::DefaultDescription);
    if (NetTransport* transport = control->GetTransport()) {
        if (const StrPtr* peer = transport->GetPeerAddress(0))
            data->SetPeerAddress(*peer);
    }
    // The data connection is given a bare pointer to the control connection, which is why the
    // destructor drops data before control.
    data->WatchControl(control.get());
    // Zero and negative waits return at once.
    delay = [](int ms) {
        if (ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
}

// The order matters. Wiping the password reaches the client through the managers, so it comes
// before they go. The place is given up while the control connection still exists, because the
// callback registered with the place interrupts that connection.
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

// Meant to come before Run, which uses the session limits when it takes a place and the login
// seconds right after the greeting. The idle limit is passed on to the control connection at once.
void FtpService::SetSettings(const FtpSessionSettings& s) {
    settings = s;
    control->SetIdleLimit(settings.idleSeconds);
}

int FtpService::ActiveSessions() {
    return FtpSessionPlaces::Process().Count();
}

// Built afresh for each call, so taking a place and logging in both go by the settings as they
// stand at that moment.
FtpSessionPlaces::Limits FtpService::PlaceLimits() const {
    FtpSessionPlaces::Limits limits;
    limits.maxSessions = settings.maxSessions;
    limits.maxPerAddress = settings.maxPerAddress;
    limits.maxPreLoginPerAddress = settings.maxPreLoginPerAddress;
    return limits;
}

// Asks for a place for this connection and leaves its number in placeId, where zero stands for no
// place. The callback captures this object, so the place must be released before the object is
// destroyed.
FtpSessionPlaces::Result FtpService::TakeSessionSlot() {
    // Runs under the places' lock, from the thread of a newer connection.
    auto replace = [this] {
        // Set before the interrupt, so that Run finds the flag when its read comes back and does
        // not take the interruption for a time-out.
        replaced = true;
        control->Interrupt();
    };
    return FtpSessionPlaces::Process().TakeForConnection(slotAddress, PlaceLimits(), replace,
                                                         &placeId);
}

void FtpService::NoteLoginStarts() {
    if (placeId)
        FtpSessionPlaces::Process().LoginStarts(placeId);
}

// Asks for the place to count as logged in, under the limits of the moment. Success also ends the
// login time limit. On refusal the reason is logged and put into the reply, which the caller still
// has to send, and quit makes Run leave its loop after the current command.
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

// May be called repeatedly: the number is zeroed after the first release, so the call in
// EndOfSession and the later one in the destructor do not release twice.
void FtpService::ReleaseSessionSlot() {
    if (!placeId)
        return;
    FtpSessionPlaces::Process().Release(placeId);
    placeId = 0;
}

// Sets the flag before interrupting, because the read then fails with the same message as a
// time-out and SayReadFailure tells the two apart by the flag alone. While a command that began
// before login is running, the closing words are sent from here instead of waiting for that
// command to return to Run.
void FtpService::Stop() {
    stopping = true;
    if (!control)
        return;
    control->Interrupt();
    if (loginRunning)
        SayStopped();
}

void FtpService::SayStopped() {
    FtpReply closing;
    closing.Set(MsgFtpReply::NotAvailable421);
    FtpReply cut;
    cut.Set(MsgFtpReply::TransferAborted426);
    control->SendLastWord(closing, cut);
}

// Goes straight to the control connection rather than through Reply, so the reply count and the
// command's error stay as they are. A failed send is ignored because the session is ending anyway.
void FtpService::SayStopping() {
    FtpReply r;
    r.Set(MsgFtpReply::NotAvailable421);
    Error ignored;
    control->SendReply(r, &ignored);
}

void FtpService::CutTransfer() {
    data->Cut();
}

// Runs the whole session: takes a place, greets, then reads and dispatches one line at a time
// until quit is set or a read fails, and finally cleans up in EndOfSession. The two early returns,
// for no place and for a failed greeting, happen before any login, so they skip that cleanup.
void FtpService::Run() {
    managers->MakeFileAndSubmitManagers(optionBits, this);

    // Needed before a place is asked for, since the per-address limits are applied to this text.
    // Later log lines and messages use it too.
    GetPeerAddress(&slotAddress);
    ReplaceVar("peerAddr", slotAddress);
    FtpSessionPlaces::Result taken = TakeSessionSlot();
    // Without a place the client gets a 421 in place of the greeting and no line of its input is
    // read.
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
    Error greetingError;
    control->SendReply(greeting, &greetingError);
    if (greetingError.Test()) {
        ProcessLogger().Report(&greetingError);
        // The loop and EndOfSession are skipped on this path, so the place has to be given back
        // here.
        ReleaseSessionSlot();
        return;
    }

    // Started after the greeting has gone out, so time spent sending it does not count against the
    // client's login time.
    control->SetLoginLimit(settings.loginSeconds);
    quit = 0;
    while (!quit) {
        StrBuf line;
        Error readError;
        control->ReadLine(&line, &readError);
        // Looked at before the read error, since the interrupt that comes with a replacement makes
        // the read fail and would be reported as a time-out. A stop takes precedence: its failed
        // read goes on to SayReadFailure, which checks for the stop first.
        if (replaced && !stopping) {
            // Its place went to a newer connection: nothing more of it runs.
            SayReplaced();
            break;
        }
        if (readError.Test()) {
            SayReadFailure(readError);
            break;
        }
        SplitCommand(line);
        // Read by Stop from outside the loop. It stays set for the whole of a command that began
        // before login, even when that command completes the login.
        loginRunning = !loggedIn;
        Dispatch();
        loginRunning = false;
        // What the command left failed is logged; its reply has gone.
        if (error.Test()) {
            ProcessLogger().Report(&error);
            // Cleared so the next command starts clean: RunVerb and ReplyToFailure take a set
            // error for a failure of the command they are handling.
            error.Clear();
        }
        // Its place went to a newer connection while it ran a command.
        if (replaced && !quit)
            SayReplaced();
        // Every connection that the stop ends is told so, also one whose
        // command was answered after the stop came.
        if (stopping && !quit)
            SayStopping();
        // Comes after the notice above, which is skipped if quit was already set. A session ended
        // by its own command or by a replacement therefore gets no second closing reply from here.
        if (stopping)
            quit = 1;
    }
    EndOfSession();
}

// Picks the last reply for a session whose read failed. The order of the cases carries the
// meaning, because a stop, the login limit and the idle limit can all show up as the same
// Interrupted message.
void FtpService::SayReadFailure(const Error& failure) {
    FtpReply r;
    // What the log gets: the failure, or the time-out it stands for.
    Error said;
    // Nothing is put into the log text here, so a stop is not logged as a failure of the
    // connection.
    if (stopping) {
        r.Set(MsgFtpReply::NotAvailable421);
    } else if (failure.MatchesId(MsgNet::Interrupted) && !loggedIn && control->LoginLimitPassed()) {
        // Reached only before login and with the login limit passed. Any other interruption falls
        // to the next case and is treated as an idle time-out.
        said.Set(MsgFtpSession::LoginTimedOut) << settings.loginSeconds << slotAddress;
        r.Set(MsgFtpReply::NotAvailable421).AppendError(&said);
    } else if (failure.MatchesId(MsgNet::Interrupted)) {
        if (loggedIn)
            said.Set(MsgFtpSession::UserTimedOut) << *GetVar("userName") << slotAddress;
        else
            said.Set(MsgFtpSession::TimedOut) << slotAddress;
        r.Set(MsgFtpReply::TimedOut421);
    } else {
        said = failure;
        r.Set(MsgFtpReply::NotAvailable421).AppendError(&said);
    }
    if (said.Test())
        ProcessLogger().Report(&said);
    Error ignored;
    control->SendReply(r, &ignored);
}

// Tells the client that its place went to a newer connection and logs it. Setting quit keeps Run
// from adding a stop notice after this reply.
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

// The client's connection is closed first, so it does not wait for the final submit. The submit
// needs the depot and may have to reconnect, so disconnecting and wiping the password follow it.
// The place is released last, and the session counts against the limits until its work is done.
void FtpService::EndOfSession() {
    control->Close();
    if (loggedIn) {
        SubmitAtSessionEnd();
        Error ignored;
        managers->client->Disconnect(&ignored);
        loggedIn = 0;
    }
    WipePassword();
    ReleaseSessionSlot();
}

// Submits what the session changed, in at most two attempts. A second one is made only if the
// first failed and the connection is lost; a failure on a working connection is not repeated. If a
// reconnect fails, the submit of that attempt is skipped. When nothing succeeds, the files left
// over are named in the log.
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
    // An error or an empty answer both lead to the session's own list. Clearing first keeps a
    // partly filled answer from mixing with it.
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
        << VarText("userName") << VarText("clientName") << files;
    ProcessLogger().Report(&pending);
}

// Returns true at once while the connection stands, and otherwise tries one reconnect. On false
// the reply is already filled in for the caller to send: 530 when the depot refused the login, 421
// when it could not be reached again.
bool FtpService::RecoverDepot(FtpReply* reply) {
    VQClient* c = managers->client.get();
    if (!c->IsLost())
        return true;
    Error e;
    c->Reconnect(&e);
    if (!e.Test()) {
        Error note;
        note.Set(MsgFtpSession::DepotReconnected) << VarText("userName") << VarText("clientName");
        ProcessLogger().Report(&note);
        return true;
    }
    if (c->LoginRefused()) {
        // The depot is there and refuses the login: the password changed
        // (or the user went) since the session logged in. Telling the
        // client to try later would be untrue; the login has ended.
        e.Set(MsgFtpSession::LoginNoLongerValid) << VarText("userName") << VarText("clientName");
        ProcessLogger().Report(&e);
        reply->Set(MsgFtpReply::NotLoggedIn530).AppendError(&e);
        Error scratch;
        // Its own error object keeps a failed disconnect out of the reason already placed in the
        // reply. Logout clears loggedIn, so verbs that need a login are refused from here on.
        Logout(&scratch);
        WipePassword();
        return false;
    }
    e.Set(MsgFtpSession::DepotLost) << VarText("userName") << VarText("clientName");
    ProcessLogger().Report(&e);
    reply->Set(MsgFtpReply::DepotUnavailable421);
    return false;
}

// Overwrites the characters in place before dropping the variable, so the text is not left behind
// in the memory that is given up.
void FtpService::WipeTypedPassword() {
    if (const StrPtr* p = GetVar("passWord")) {
        if (p->Length())
            memset(const_cast<char*>(p->Text()), 0, p->Length());
        RemoveVar("passWord");
    }
}

// Clears the client's copy as well as the typed one. Call it only once the login is over, since a
// later reconnect would find an empty password in the client. The checks let it run when the
// managers are gone.
void FtpService::WipePassword() {
    WipeTypedPassword();
    if (managers && managers->client) {
        StrBuf none;
        managers->client->SetPassword(none);
    }
}

// Handles the line that SplitCommand has just taken apart. A line with a zero byte is refused
// before any verb is looked up, a known verb runs through RunVerb, and anything else gets a 500.
// ReplyToFailure then catches a known verb that failed without a reply.
void FtpService::Dispatch() {
    if (RefuseLineWithZero(&error))
        return;
    int before = replies;
    if (RunListedVerb(verbTable)) {
        ReplyToFailure(before);
        return;
    }
    // An empty line is a command too, and gets its one reply.
    FtpReply r;
    // The first word is null for an empty line, so the reply is built with an empty verb.
    r.Set(MsgFtpReply::NotRecognised500).ParamBuf(words[0] ? *words[0] : StrBuf());
    Reply(r, &error);
}

// The lookup goes by the first word, so the words must already have been changed from "SITE revert
// x" to "revert x". The rows of this table ask for no login of their own and thus take no hold:
// both come from the row for SITE itself.
bool FtpService::RunSiteVerb() {
    return RunListedVerb(siteTable);
}

// Compares without regard to case and runs the first matching row. False means that no row matched
// and nothing was run; a verb that ran and failed still gives true.
bool FtpService::RunListedVerb(const VerbRow* table) {
    const char* verb = words[0] ? words[0]->Text() : "";
    for (const VerbRow* row = table; row->verb; row++) {
        if (StrPtr::CompareNoCase(verb, row->verb) == 0) {
            RunVerb(*row);
            return true;
        }
    }
    return false;
}

// Takes a verb through its checks in order: login, depot connection, argument present, workspace
// hold, argument rule, handler. The first step that fails fills in the reply and stops the rest.
// RETR without an argument is thus answered with 501 before the session waits for the workspace.
void FtpService::RunVerb(const VerbRow& row) {
    // Compared after the handler to tell whether it sent a reply itself, in which case no failure
    // reply is added.
    int before = replies;
    FtpReply r;
    // A verb of the connection alone does not ask after the depot: TYPE and
    // PASV before each transfer cost no look at its connection.
    const bool workspace = UsesWorkspace(row);
    bool ready = !row.login || (RequireLogin(&r) && (!workspace || RecoverDepot(&r)));
    if (ready && row.argument == Arg::Needed)
        ready = RequireArgument(&r);
    if (ready && workspace)
        ready = HoldWorkspace(&r);
    // The argument's check may ask the depot already.
    if (ready)
        ready = CheckArgument(row.rule, &r, &error);
    if (ready)
        (this->*(row.handler))(&r, &error);
    // Released before the final reply is sent, so a slow client does not keep other sessions from
    // the workspace. Resetting is harmless when no hold was taken or ReadNextCommand has dropped
    // it already.
    verbHold.reset();
    // A failure the handler left unanswered: the failure table's reply for
    // its kind comes before the row's, so a depot refusal for want of a
    // login says so whichever verb met it.
    if (!r.Code() && replies == before && error.Test()) {
        // For example, a DELE that fails for a reason not in the failure table gets its row's 550
        // with the verb and the reason. A row with no failure reply leaves r empty here, and
        // Dispatch then falls back on ReplyToFailure.
        if (const MessageId* kind = FailureTableReply(error))
            r.Set(*kind);
        else if (row.failure)
            r.Set(*row.failure).ParamWord(words[0].get()).AppendError(&error);
    }
    // A handler that sent its last reply itself left none.
    if (r.Code())
        Reply(r, &error);
}

bool FtpService::HoldWorkspace(FtpReply* r) {
    // Bounded as the login's wait is: a session never waits in silence
    // while another one holds the workspace.
    verbHold = std::make_unique<WorkspaceHold>(managers->Gate(),
                                               std::chrono::milliseconds(WorkspaceWaitMs));
    // A wait that ran out leaves an object that holds nothing; RunVerb resets it like any other.
    if (verbHold->Held())
        return true;
    Error busy;
    busy.Set(MsgFtpSession::WorkspaceBusyNow) << VarText("clientName");
    r->Set(MsgFtpReply::ReasonFollows450).ParamWord(words[0].get()).AppendError(&busy);
    return false;
}

// Decides by the handler and not by the verb's name, so XPWD is treated like PWD. A new verb that
// needs a login takes the hold unless its handler is added to the list.
bool FtpService::UsesWorkspace(const VerbRow& row) {
    // Verbs of the connection alone, answered whatever the workspace does.
    using Handler = void (FtpService::*)(FtpReply*, Error*);
    static constexpr Handler local[] = {
        &FtpService::CmdAbor, &FtpService::CmdOpts, &FtpService::CmdPasv, &FtpService::CmdPort,
        &FtpService::CmdPwd,  &FtpService::CmdStru, &FtpService::CmdType};
    if (!row.login)
        return false;
    for (Handler h : local)
        if (row.handler == h)
            return false;
    return true;
}

// The last net under RunVerb, for failures that neither the handler nor the row answered. The
// count taken before the verb ran shows whether any reply went out.
void FtpService::ReplyToFailure(int repliesBefore) {
    // One reply per command: only a handler that sent none gets it.
    if (!error.Test() || replies != repliesBefore)
        return;
    FtpReply r;
    if (const MessageId* kind = FailureTableReply(error))
        r.Set(*kind);
    else // a failure that no row answers still gets its one reply
        r.Set(MsgFtpReply::ReasonFollows450).ParamWord(words[0].get()).AppendError(&error);
    // A separate object for the send, so the command's own failure stays in error for Run to log.
    Error sent;
    Reply(r, &sent);
}

// Looks through every message in the error, not just the first, so a refusal is found even when
// other messages surround it. Null means that no row applies and the caller picks its own reply.
const MessageId* FtpService::FailureTableReply(const Error& failure) {
    for (const FailureRow& row : failureTable) {
        for (int i = 0; i < failure.GetIdCount(); i++) {
            if (failure.GetId(i)->code == row.code)
                return row.reply;
        }
    }
    return nullptr;
}

// Goes by the flag SplitCommand set from the raw line. "DELE a", a zero byte and "b" is thus
// refused as a whole with a 501 that names DELE, and no handler sees a shortened name.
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

// Cuts the line at the first space or zero byte. One separator is dropped and the rest is kept as
// typed: "RETR a b.txt" gives "RETR" and "a b.txt", and a second space after the verb becomes the
// first character of the argument. The old words are cleared first, so an empty line leaves none.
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
    // Covers both a bare verb and a verb with just a separator after it: "PWD" has i = 3 and n =
    // 3, "PWD " has i = 3 and n = 4, and neither gets an argument.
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

// For a handler that needs the client's next line before it finishes. The words are replaced, so
// anything needed from the current command must be copied beforehand. The hold is not taken again
// here. If the read fails, the words stay as they were.
void FtpService::ReadNextCommand(Error* e) {
    // The workspace is never held while the client is awaited.
    verbHold.reset();
    StrBuf line;
    control->ReadLine(&line, e);
    if (e->Test())
        return;
    SplitCommand(line);
}

void FtpService::Reply(const FtpReply& reply, Error* e) {
    // Counted before the send, so a reply that could not be delivered still counts and no second
    // one is tried for the same command.
    replies++;
    if (reply.ClosesConnection())
        quit = 1;
    // A handler's failure already in e does not stop the reply that tells
    // the client about it.
    Error sent;
    control->SendReply(reply, &sent);
    if (sent.Test()) {
        // A client that cannot be reached ends the session. Its send error is stored only if e is
        // empty, so an earlier failure is the one that gets logged.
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

// An argument of no length counts as missing, since SplitCommand stores no second word for it.
bool FtpService::RequireArgument(FtpReply* reply) {
    if (words[1])
        return true;
    reply->Set(MsgFtpReply::BadArguments501).ParamBuf(words[0] ? *words[0] : StrBuf());
    return false;
}

// An unset variable gives an empty text, so messages can be built without testing each name first.
StrPtr FtpService::VarText(const char* name) {
    const StrPtr* v = GetVar(name);
    return v ? *v : StrPtr();
}

bool FtpService::VerbIs(const char* verb) const {
    return words[0] && StrPtr::CompareNoCase(words[0]->Text(), verb) == 0;
}

// Any index other than 0 and 1 gives null, as does a word that was not typed.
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
    // Notes the text first and then hands the error on to the base class, so watching for the
    // message does not change how the failure is handled.
    void HandleError(Error* reported) override {
        StrBuf text;
        reported->Format(text);
        Note(text.Text());
        VQCmdLogin::HandleError(reported);
    }
    bool noPassword = false;

private:
    // Searches within the text, so the phrase is found wherever it stands in a longer message.
    // Once set, the mark stays for the life of the proof.
    void Note(const char* text) {
        if (text && strstr(text, "no password set for this user"))
            noPassword = true;
    }
};

} // namespace

// Connects with the stored user, password and workspace names and then has the depot check the
// password. loggedIn is set only when both succeed; on any failure of the check the connection is
// closed again and e says why.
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
        // The proof lives on the stack of this block, so the client must let go of it before the
        // block ends.
        c->SetHandler(nullptr);
        proof.Report(e);
        // Applies only to a login the depot accepted: a user without a password is turned away
        // unless the settings allow it. A refusal by the depot keeps its own message.
        if (!e->Test() && proof.noPassword && !settings.allowNoPassword)
            e->Set(MsgFtpSession::NoPasswordSet) << (user ? *user : StrPtr());
        if (e->Test()) {
            if (c->IsLost())
                c->NoteUnreachable();
            // A failure to disconnect goes here and does not disturb the reason for the refused
            // login in e.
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
        // Successful logins are noted only from debug level 2 upwards.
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
}

// Marks the session as logged out even if the disconnect reports a failure. The password is left
// alone, so a caller that wants it gone must wipe it too, as RecoverDepot does.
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

// Builds one line with the time, verb, file, user, client address and outcome. Without a user name
// the line is still written, with nothing after "by".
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

// Returns the previous value, so a caller can change the type for a while and put it back. The
// value takes effect at the next OpenData, where zero means ASCII and anything else image.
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

// The result is emptied first, so it is empty, not stale, when there is no transport or no
// address.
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

// Null means passive mode with no listener, where there is no address to announce. In active mode
// the stored address is returned.
const StrPtr* FtpService::GetDataAddress() const {
    if (data->IsPassive() && !data->HasListener())
        return nullptr;
    return &data->GetAddress();
}

// The mode is set only once the connection is open, from the type and structure as they stand
// then: a type of 1 and a structure of 0 give an image transfer in file structure. After a failed
// open the mode is left untouched.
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

FtpDataConn::Received FtpService::ReceiveFile(FileSys* file, Error* e) {
    return data->ReceiveFile(file, e);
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

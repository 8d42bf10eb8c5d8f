// The session and navigation verbs: USER, PASS, ACCT, CWD and its kin, PWD,
// MKD, RMD, QUIT, NOOP, SYST, TYPE, STRU, FEAT, OPTS, HELP, LANG, STAT and
// SITE (with SITE REVERT), and the workspace made from a template.
#include <chrono>
#include <cstring>

#include "ftpd/depot/VQClient.h"
#include "ftpd/session/FtpService.h"
#include "ftpd/session/MsgFtpSession.h"
#include "ftpd/wire/FtpFileEntry.h"
#include "ftpd/wire/FtpPath.h"
#include "ftpd/wire/FtpUtil.h"
#include "ftpd/wire/MsgFtpReply.h"
#include "ftpd/workspace/ChangeMgr.h"
#include "ftpd/workspace/ClientSpecMgr.h"
#include "ftpd/workspace/FileMgr.h"
#include "ftpd/workspace/FtpManagers.h"
#include "ftpd/workspace/WorkspaceGate.h"
#include "support/service/Logger.h"
#include "support/spec/SpecData.h"
#include "support/sys/TimeValue.h"
#include "support/text/DebugLog.h"
#include "support/text/StrUtil.h"

namespace {

// Put in passWord when PASS comes without an argument, so that the variable is set in either case
// before Login runs.
const char* const kDummyPassword = "__zzz_dummy_login_secret__";

struct HelpRow {
    const char* verb;
    const char* text;
};

// Joins adjacent string literals, so the body has to be a literal itself.
#define HELP_TEXT(body) "\n" body "\n\n\n"

const char kCwd[] = HELP_TEXT("    CWD - Change working directory\n\n    Syntax: CWD <path>");
const char kCdup[] =
    HELP_TEXT("    CDUP - Change working directory to parent directory\n\n    Syntax: CDUP");
const char kDele[] = HELP_TEXT("    DELE - Delete a file\n\n    Syntax: DELE <file>");
const char kList[] = HELP_TEXT("    LIST - List files matching a pattern\n\n"
                               "    Syntax: LIST [path][pattern]\n\n"
                               "    At present, only the '*' wildcard is recognized");
const char kMdtm[] =
    HELP_TEXT("    MDTM - Show the modification time of a file\n\n    Syntax: MDTM <file>");
const char kMkd[] =
    HELP_TEXT("    MKD - Create a directory\n\n    Syntax: MKD <path>\n\n"
              "    Note that as Vorquill does not store directories, any directories\n"
              "    created with the MKD command will not persist after the current\n"
              "    session unless they contain at least one file.");
const char kNlst[] =
    HELP_TEXT("    NLST - List the name of files matching a pattern. No additional\n"
              "           information about the file is shown.\n\n"
              "    Syntax: NLST [<path>][pattern]");
const char kNoop[] = HELP_TEXT("    NOOP - Do nothing\n\n    Syntax: NOOP");
const char kPass[] =
    HELP_TEXT("    PASS - Supply password to authenticate user\n\n    Syntax: PASS <password>");
const char kPasv[] = HELP_TEXT("    PASV - Begin Passive transfer mode. VQFTP opens a new port\n"
                               "           on which it listens for inbound data connections\n\n"
                               "    Syntax: PASV");
const char kPort[] =
    HELP_TEXT("    PORT - Inform VQFTP of your data connection listen address\n\n"
              "    Syntax: PORT <portspec>\n\n"
              "    where <portspec> specifies the port on which your FTP client is\n"
              "    listening. VQFTP will connect to this address when it attempts to\n"
              "    establish the data connection.\n\n"
              "    Port specifications take the form 'h1,h2,h3,h4,p1,p2'\n\n"
              "    where h1 is the high order 8 bits of the internet address of the\n"
              "    in decimal notation and 'p1' is the high order 8 bits of the\n"
              "    port number");
const char kPwd[] = HELP_TEXT("    PWD - Print working directory\n\n    Syntax: PWD");
const char kQuit[] = HELP_TEXT("    QUIT - Terminate the session\n\n    Syntax: QUIT");
const char kRetr[] = HELP_TEXT(
    "    RETR - Retrieve (get) a file over the data connection\n\n    Syntax: RETR <file>");
const char kRmd[] = HELP_TEXT("    RMD - Remove a directory\n\n    Syntax: RMD <path>\n\n"
                              "    Only directories created in the current session and that "
                              "contain\n    no files may be removed.");
const char kRename[] =
    HELP_TEXT("    RNFR/RNTO - Rename a file\n\n    Syntax: RNFR <file>\n            RNTO <file>");
const char kSite[] = HELP_TEXT("    The following site specific commands are recognized\n\n"
                               "   REVERT <path>  \t- Manually revert a file open for edit");
const char kStat[] =
    HELP_TEXT("    STAT - Server status.\n\n    Syntax: STAT\n            STAT [path]pattern\n\n"
              "    In the second form STAT behaves like LIST but sends the response\n"
              "    over the control channel instead of the data channel.");
const char kStor[] =
    HELP_TEXT("    STOR - Upload (put) a file over the data connection\n\n    Syntax: STOR <file>");
const char kStru[] = HELP_TEXT("    STRU - Set transfer structure\n\n    Syntax: STRU F|R\n\n"
                               "    F - File structure\n    R - Record structure");
const char kSyst[] = HELP_TEXT("    SYST - Show system type\n    Syntax: SYST");
const char kType[] = HELP_TEXT("    TYPE - Set transfer type\n\n    Syntax: TYPE A|A N|I|L 8");
const char kUser[] =
    HELP_TEXT("    USER - Set user name for authentication\n\n    Syntax: USER <username>");

// CmdHelp walks the rows until the one with a null verb, so that row has to stay last. Verbs with
// two spellings have a row for each, pointing to the same text.
const HelpRow FtpHelpTable[] = {
    {"cwd", kCwd},     {"xcwd", kCwd},    {"cdup", kCdup}, {"xcdup", kCdup}, {"dele", kDele},
    {"list", kList},   {"mdtm", kMdtm},   {"mkd", kMkd},   {"xmkd", kMkd},   {"nlst", kNlst},
    {"noop", kNoop},   {"pass", kPass},   {"pasv", kPasv}, {"port", kPort},  {"pwd", kPwd},
    {"xpwd", kPwd},    {"quit", kQuit},   {"retr", kRetr}, {"rmd", kRmd},    {"xrmd", kRmd},
    {"rnfr", kRename}, {"rnto", kRename}, {"site", kSite}, {"stat", kStat},  {"stor", kStor},
    {"stru", kStru},   {"syst", kSyst},   {"type", kType}, {"user", kUser},  {nullptr, nullptr},
};

const char kGeneralHelp[] = "\n"
                            "    The following commands are recognised\n"
                            "\n"
                            "    CWD     CDUP    DELE    HELP\n"
                            "    LIST    MDTM    MKD     NLST\n"
                            "    NOOP    PASS    PASV    PORT\n"
                            "    PWD     QUIT    RETR    RMD \n"
                            "    RNFR    RNTO    SITE    STAT\n"
                            "    STOR    STRU    SYST    TYPE\n"
                            "    USER   XCDUP    XCWD    XMKD\n"
                            "    XPWD    XRMD\n"
                            "\n"
                            "    use HELP <command> for help on specific commands\n"
                            "\n"
                            "\n";

// A form's field; empty when the form has none.
StrPtr Field(StrDict* form, const char* name) {
    const StrPtr* v = form->GetVar(name);
    return v ? *v : StrPtr();
}

// A failure of the depot connection itself (its network or TLS layer: a
// server key not trusted, a failed handshake), which says nothing of the
// user's credentials.
bool IsConnectionFailure(const Error& e) {
    // An error can carry several messages, and the network one need not be the first, so each id
    // is looked at until one matches.
    for (int i = 0; i < e.GetIdCount(); i++)
        if (e.GetId(i)->GetGeneric() == EV_NETWORK)
            return true;
    return false;
}

} // namespace

void FtpService::CmdUser(FtpReply* r, Error*) {
    // A user name goes to the depot, into replies and into the log: one
    // holding a control byte could forge lines in each, so nothing of it is
    // taken.
    if (FtpUtil::HasControlByte(*words[1])) {
        Error refused;
        refused.Set(MsgFtpSession::BadUserByte);
        r->Set(MsgFtpReply::BadArguments501).ParamBuf(*words[0]).AppendError(&refused);
        return;
    }
    // The old login ends before userName is replaced, so the logout still runs under the name it
    // belongs to. A USER sent in the middle of a session therefore ends that login even if no PASS
    // follows.
    LogoutQuietly();
    // A new user name forgets the last one's password.
    WipePassword();
    ReplaceVar("userName", *words[1]);
    NoteLoginStarts();
    r->Set(MsgFtpReply::PasswordRequired331).ParamBuf(*words[1]);
}

// Runs the login in a fixed order: the password is proved, the workspace gate is taken, the
// workspace is checked and then entered. Each helper that fails has already set the reply, so this
// method just returns. The gate's hold lasts until the method ends and so covers EnterWorkspace
// too.
void FtpService::CmdPass(FtpReply* r, Error* e) {
    if (!TakePassword(r) || !ProvePassword(r, e))
        return;
    // The login's workspace work waits for the workspace's other sessions,
    // whose end-of-session submit may take long on a slow depot: a while,
    // not as long as they take.
    WorkspaceHold hold(managers->Gate(), std::chrono::milliseconds(WorkspaceWaitMs));
    if (!hold.Held()) {
        SayWorkspaceBusy(r);
        return;
    }
    StrBuf root;
    // The depot login has succeeded by now and must be undone when the workspace is refused. The
    // logout gets an error of its own, so that its failure does not mix with the cause kept in e.
    if (!CheckWorkspace(&root, r, e)) {
        Error scratch;
        Logout(&scratch);
        return;
    }
    EnterWorkspace(root, r);
}

// Prepares the variables that Login works from. A second PASS in a session first ends the running
// login and wipes the old password, so each attempt starts from the user name alone.
bool FtpService::TakePassword(FtpReply* r) {
    if (!GetVar("userName")) {
        r->Set(MsgFtpReply::NotLoggedIn530).Append("Must supply a username\n");
        return false;
    }
    LogoutQuietly();
    WipePassword();
    ReplaceVar("passWord", words[1] ? StrPtr(*words[1]) : StrPtr(kDummyPassword));
    // The typed password goes nowhere else: its word is wiped at once.
    if (words[1]) {
        memset(words[1]->Text(), 0, words[1]->Length());
        words[1].reset();
    }
    // The workspace is named after the user: a prefix of "ftp-" and the user "ann" give "ftp-ann".
    StrBuf clientName(VarText("prefix"));
    clientName.Append(*GetVar("userName"));
    ReplaceVar("clientName", clientName);
    return true;
}

// Tells three failures apart: a depot that could not be reached, a connection that failed, and a
// login that was refused. Only the last one adds to failedLogins and brings the pause. The tests
// for the first two must stay ahead of the count, or an outage would use up the user's attempts.
bool FtpService::ProvePassword(FtpReply* r, Error* e) {
    Login(e);
    if (!e->Test()) {
        // The password has been proved; the session's variables keep no
        // copy of it (the depot connection keeps its own, to connect again
        // when lost).
        WipeTypedPassword();
        return true;
    }
    WipePassword();
    // Not the user's fault: no failed password, no pause, and nothing of
    // the server's address in the reply (the log has the cause).
    if (GetClient()->WasUnreachable()) {
        e->Set(MsgFtpSession::DepotUnreachable) << VarText("userName") << VarText("peerAddr");
        r->Set(MsgFtpReply::DepotUnavailable421);
        return false;
    }
    if (IsConnectionFailure(*e)) {
        e->Set(MsgFtpSession::DepotLinkFailed) << VarText("userName") << VarText("peerAddr");
        r->Set(MsgFtpReply::DepotUnavailable421);
        return false;
    }
    // Whatever the depot said (no such user, a wrong password, a user
    // without one), the client is told the same: a reply that differed
    // would tell which user names exist. The log keeps the cause.
    StrBuf now;
    TimeValue::NowText(&now);
    e->Set(MsgFtpSession::LoginFailed) << now << VarText("userName") << VarText("peerAddr");
    failedLogins++;
    // The pause comes before the reply is set, so the client waits it out on each refused attempt,
    // including the last.
    delay(settings.failedPassDelayMs);
    // If MaxFailedLogins were 3, the first two failures would get a 530 and may try again, while
    // the third gets the 421 and sets quit.
    if (failedLogins >= MaxFailedLogins) {
        Error closing;
        closing.Set(MsgFtpSession::TooManyFailedLogins) << VarText("peerAddr");
        ProcessLogger().Report(&closing);
        r->Set(MsgFtpReply::NotAvailable421).AppendError(&closing);
        quit = 1;
    } else {
        r->Set(MsgFtpReply::NotLoggedIn530).Append("Invalid username or password.\n");
    }
    return false;
}

// Called when the gate was not obtained in time and when ShareWorkspace fails. In both cases the
// depot login already stands, so it is ended here. The message is built before Logout, while the
// session's variables are still those of this login.
void FtpService::SayWorkspaceBusy(FtpReply* r) {
    Error busy;
    busy.Set(MsgFtpSession::WorkspaceBusy)
        << VarText("userName") << VarText("peerAddr") << VarText("clientName");
    ProcessLogger().Report(&busy);
    // Not the user's fault: no failed password and no pause.
    r->Set(MsgFtpReply::TryLater421).AppendError(&busy);
    Error scratch;
    Logout(&scratch);
    WipePassword();
}

// Checks in order that the workspace exists, that it belongs to this host and that its root can be
// served. On each way to false the reply has been set, and CmdPass then logs out; on true, root
// holds the workspace's root for EnterWorkspace.
bool FtpService::CheckWorkspace(StrBuf* root, FtpReply* r, Error* e) {
    if (!CheckWorkspaceExists(r, e))
        return false;
    // A workspace lives on one host's disk: another server must not serve it.
    if (!ServesWorkspaceHost(e)) {
        r->Set(MsgFtpReply::NotLoggedIn530).AppendError(e);
        return false;
    }
    GetClientSpecMgr()->GetRoot(root, e);
    // Matched without regard to case and ahead of the other root checks, so this setting gets an
    // explanation of its own instead of being judged as a path.
    if (!e->Test() && StrPtr::CompareNoCase(root->Text(), "null") == 0) {
        r->Set(MsgFtpReply::NotLoggedIn530)
            .Append("null client root not supported.\n")
            .Append("Correct client specification and try again.\n\n");
        return false;
    }
    // A login without a root, or with one outside what this server serves,
    // would reach files of no workspace: refused.
    if (!e->Test() && !root->Length())
        e->Set(MsgFtpSession::EmptyRoot) << VarText("clientName");
    // CheckRootBase also stores the resolved root that CheckBeneathRoot compares paths with. While
    // that is empty every path is refused, so no file can be opened before this call has
    // succeeded.
    if (!e->Test() && CheckRootBase(*root, e))
        return true;
    r->Set(MsgFtpReply::NotLoggedIn530).AppendError(e);
    return false;
}

// A workspace that does not exist is created when a template is configured, and refused otherwise.
// A failed query skips the creation, so an error is not taken for a missing workspace.
bool FtpService::CheckWorkspaceExists(FtpReply* r, Error* e) {
    StrBuf clientName(VarText("clientName"));
    int exists = GetClientSpecMgr()->Exists(clientName, e);
    if (!e->Test() && !exists) {
        if (!GetVar("clientTemplate")) {
            r->Set(MsgFtpReply::NotLoggedIn530)
                .Append("Clientspec ")
                .Append(clientName)
                .Append(" not defined.\n")
                .Append("This clientspec must be created before you can use this service.\n")
                .Append("Please contact your system administrator\n\n");
            return false;
        }
        // Reports only through e, so the test below covers both a failed query and a failed
        // creation.
        CreateClientFromTemplate(e);
    }
    if (!e->Test())
        return true;
    r->Set(MsgFtpReply::NotLoggedIn530).AppendError(e);
    return false;
}

void FtpService::EnterWorkspace(const StrPtr& root, FtpReply* r) {
    // ResolvePath and FtpFormOf build on clientRoot, so it has to be set before a path is handled.
    // The session starts in the root itself.
    ReplaceVar("clientRoot", root);
    ReplaceVar("cwd", root);
    // From here on the workspace's lock holds against other processes too,
    // taken within the login's wait.
    if (!GetFileMgr()->ShareWorkspace()) {
        SayWorkspaceBusy(r);
        return;
    }
    // Nested in the hold that CmdPass still has on the same gate, so the gate has to admit its
    // present holder again.
    WorkspaceHold hold(managers->Gate());
    Error consolidated;
    // A failure here, or in undoing the uploads below, is logged and does not stop the login.
    GetChangeMgr()->Consolidate("default", &consolidated);
    if (consolidated.Test())
        ProcessLogger().Report(&consolidated);
    // What a killed server or a lost depot left unfinished is undone before
    // the session's first command can see it.
    Error undone;
    GetFileMgr()->UndoUnfinishedUploads(&undone);
    if (undone.Test())
        ProcessLogger().Report(&undone);
    // Taken last, once the workspace is ready, and the 230 is set only after it. A session refused
    // here is logged out again, with the reply left as TakeLoggedInPlace set it.
    if (!TakeLoggedInPlace(r)) {
        Error scratch;
        Logout(&scratch);
        return;
    }
    r->Set(MsgFtpReply::LoggedIn230).ParamBuf(*GetVar("userName"));
}

// Does nothing without a login, so USER and PASS can call it each time. An error from the logout
// is dropped, as the command that follows has a reply of its own.
void FtpService::LogoutQuietly() {
    if (!loggedIn)
        return;
    Error ignored;
    Logout(&ignored);
}

// A workspace without a Host may be served anywhere. Otherwise the names must match, ignoring
// case: "Build1" is accepted on "build1".
bool FtpService::ServesWorkspaceHost(Error* e) {
    StrPtr host = Field(GetClient()->GetWorkspaceSpec()->Dict(), "Host");
    StrPtr here = VarText("hostName");
    if (!host.Length() || StrPtr::CompareNoCase(host, here) == 0)
        return true;
    e->Set(MsgFtpSession::OtherHost) << VarText("clientName") << host << here;
    return false;
}

// Reads the template's form, puts the new workspace's names into it, expands the variables in Root
// and the View lines, and saves the result. The template itself is only read. Each failure is left
// in e for CheckWorkspaceExists to answer.
void FtpService::CreateClientFromTemplate(Error* e) {
    StrBuf tmpl(VarText("clientTemplate"));
    StrBuf clientName(VarText("clientName"));
    StrBuf userName(VarText("userName"));
    // The user name becomes part of a path and of view lines: only names
    // that cannot reach outside them make a workspace.
    if (!ClientSpecMgr::CheckUserName(userName, e))
        return;
    ClientSpecMgr* specs = GetClientSpecMgr();
    int exists = specs->Exists(tmpl, e);
    if (e->Test())
        return;
    if (!exists) {
        e->Set(MsgFtpSession::NoSuchTemplate) << tmpl;
        return;
    }
    SpecDataTable form;
    specs->Get(tmpl, &form, e);
    if (e->Test())
        return;
    // The values that variables in the template's Root and View lines can take.
    StrBufDict values;
    values.SetVar("client", clientName);
    values.SetVar("user", userName);
    values.SetVar("ftphost", VarText("hostName"));
    StrBuf now;
    TimeValue::NowText(&now);
    values.SetVar("time", now);

    StrBufDict* d = form.Dict();
    // This is what makes the form describe the new workspace. Left as it was, Save would be given
    // the template's own name.
    d->ReplaceVar("Client", clientName);
    // Update and Access were read from the template, so they are taken out and not carried over to
    // the new workspace.
    d->RemoveVar("Update");
    d->RemoveVar("Access");
    d->ReplaceVar("Owner", userName);
    d->ReplaceVar("Host", VarText("hostName"));
    StrBuf description("Created by VQFTP based on template ");
    description.Append(tmpl);
    d->ReplaceVar("Description", description);
    StrBuf root;
    // Expanded into a buffer of its own, since the source is the form's own field, which the next
    // line replaces. A form without a Root gives an empty text here.
    StrUtil::ExpandVariables(root, Field(d, "Root"), values);
    d->ReplaceVar("Root", root);

    // View lines name their workspace after two slashes. With the template "tmpl" and the
    // workspace "ftp-ann", "//tmpl/src/..." becomes "//ftp-ann/src/...".
    StrBuf from("//");
    from.Append(tmpl);
    StrBuf to("//");
    to.Append(clientName);
    // Goes through View0, View1 and so on, and stops at the first number without a line. With two
    // lines it rewrites 0 and 1 and ends at 2.
    for (int i = 0;; i++) {
        const StrPtr* line = d->GetNumberedVar("View", i);
        if (!line)
            break;
        StrBuf replaced;
        // The name is replaced before the variables are expanded, so text that a variable brings
        // in is not searched for the template's name.
        StrUtil::ReplaceAll(replaced, *line, from, to);
        StrBuf expanded;
        StrUtil::ExpandVariables(expanded, replaced, values);
        StrBuf name("View");
        name.AppendInt(i);
        d->ReplaceVar(name, expanded);
    }
    specs->Save(&form, e);
}

void FtpService::CmdAcct(FtpReply* r, Error*) {
    r->Set(MsgFtpReply::Unnecessary202).ParamBuf(*words[0]);
}

void FtpService::CmdCwd(FtpReply* r, Error* e) {
    // Going up is handled as a change to "..", so it passes the same checks as a typed path. It
    // needs no argument and answers 200, where the other verbs need one and answer 250.
    bool up = VerbIs("cdup") || VerbIs("xcup");
    StrBuf target;
    if (up) {
        target.Assign("..");
    } else {
        if (!RequireArgument(r))
            return;
        target.Assign(*words[1]);
    }
    if (!ChangeDirectory(target, r, e))
        return;
    if (up)
        r->Set(MsgFtpReply::CommandOk200).ParamBuf(*words[0]);
    else
        r->Set(MsgFtpReply::Successful250).ParamBuf(*words[0]);
}

// Sets cwd only once the target has been accepted, so a refused change leaves the session where it
// was. On failure the reply is already set; on success the caller sets it, because the codes
// differ by verb.
bool FtpService::ChangeDirectory(const StrPtr& target, FtpReply* reply, Error* e) {
    StrBuf local;
    Error refused;
    if (!ResolvePath(target, &local, &refused)) {
        reply->Set(MsgFtpReply::NoSuchFile550).ParamBuf(*words[0]).AppendError(&refused);
        return false;
    }
    StrBuf ftp;
    FtpFormOf(local, &ftp);
    // FtpFormOf also gives "/" for a path that does not join under the root, so such a path leads
    // to the root and not outside it. The root is accepted without asking whether it is a
    // directory.
    if (ftp == StrPtr("/")) {
        ReplaceVar("cwd", VarText("clientRoot"));
        return true;
    }
    if (!FileMgr::IsPlainPath(local)) {
        reply->Set(MsgFtpReply::NoSuchFile550).ParamBuf(*words[0]);
        return false;
    }
    // The path is passed by pointer, and what IsDirectory leaves in it becomes cwd. CmdRmd and
    // SiteRevert pass a copy instead, as they go on with the path as it was checked.
    bool dir = GetFileMgr()->IsDirectory(&local, e) == FileMgr::Found::Yes;
    if (e->Test()) {
        reply->Set(MsgFtpReply::InternalError550).ParamBuf(*words[0]);
        return false;
    }
    if (!dir) {
        reply->Set(MsgFtpReply::NoSuchFile550).ParamBuf(*words[0]);
        return false;
    }
    ReplaceVar("cwd", local);
    return true;
}

void FtpService::CmdPwd(FtpReply* r, Error*) {
    StrBuf ftp;
    // The session keeps cwd as a local path and shows it relative to the root: with the root
    // "/srv/ws", "/srv/ws/a" is shown as "/a".
    FtpFormOf(VarText("cwd"), &ftp);
    r->Set(MsgFtpReply::CurrentDir257).ParamBuf(ftp);
}

// Works on verbPath, which CheckArgument fills with the resolved path. It refuses a missing parent
// first, then a directory that exists, then one over the session's limit; what remains is recorded
// with AddCreatedDir.
void FtpService::CmdMkd(FtpReply* r, Error* e) {
    const StrBuf& local = verbPath;
    FileMgr* files = GetFileMgr();
    StrBuf parent;
    // False when the parent is the root itself, which needs no query.
    if (ParentBelowRoot(local, &parent)) {
        // The directory it is made in must be one: a failed query says no.
        FtpFileList dirs;
        Error queried;
        files->Dirs(parent, &dirs, &queried);
        if (queried.Test() || dirs.Count() != 1) {
            r->Set(MsgFtpReply::NoSuchFile550).ParamBuf(*words[0]);
            return;
        }
    }
    FtpFileList found;
    files->Dirs(local, &found, e);
    if (e->Test())
        return;
    if (found.Count()) {
        r->Set(MsgFtpReply::FileExists550).ParamBuf(*words[0]);
    } else if (createdDirs >= settings.maxCreatedDirs) {
        // With a limit of 100, the directory after the hundredth is refused. Since this is tested
        // before adding, createdDirs does not pass the limit.
        Error limit;
        limit.Set(MsgFtpSession::TooManyCreatedDirs) << settings.maxCreatedDirs;
        r->Set(MsgFtpReply::ReasonFollows550).ParamBuf(*words[0]).AppendError(&limit);
    } else {
        // Counted only when AddCreatedDir reports true, to match RemoveCreatedDir below, which
        // lowers the count only when a record was removed.
        if (files->AddCreatedDir(local))
            createdDirs++;
        // The created path, quoted as clients parse it (quotes doubled).
        StrBuf ftp;
        FtpFormOf(local, &ftp);
        // A directory shown as /a"b is sent as "/a""b", so the client can tell a quote in the name
        // from the closing one.
        StrBuf quoted("\"");
        for (uint32_t i = 0; i < ftp.Length(); i++) {
            if (ftp.Text()[i] == '"')
                quoted.Extend('"');
            quoted.Extend(ftp.Text()[i]);
        }
        quoted.Append("\" directory created.\n");
        r->Set(MsgFtpSession::DirCreated257).Append(quoted);
    }
}

// A path that is no directory gets "no such file". A directory that was not made with MKD is
// answered as not empty, because the depot knows directories only through the files in them.
void FtpService::CmdRmd(FtpReply* r, Error* e) {
    const StrBuf& local = verbPath;
    FileMgr* files = GetFileMgr();
    StrBuf probe(local);
    bool dir = files->IsDirectory(&probe, e) == FileMgr::Found::Yes;
    if (e->Test())
        return;
    if (!dir)
        r->Set(MsgFtpReply::NoSuchFile550).ParamBuf(*words[0]);
    else if (!files->IsCreatedDir(local))
        r->Set(MsgFtpReply::DirNotEmpty550).ParamBuf(*words[0]);
    else
        RemoveCreatedDir(local, r, e);
}

void FtpService::RemoveCreatedDir(const StrPtr& local, FtpReply* r, Error* e) {
    // The "/..." pattern covers files at any depth: for "/srv/ws/new" it asks about
    // "/srv/ws/new/...". A single match is enough to refuse the removal.
    StrBuf below(local);
    below.Append("/...");
    FtpFileList list;
    GetClient()->Fstat(below, &list, 0, e);
    if (e->Test())
        return;
    if (list.Count()) {
        r->Set(MsgFtpReply::DirNotEmpty550).ParamBuf(*words[0]);
    } else {
        // The count falls only when a record was really removed, and the second test keeps it from
        // going below zero.
        if (GetFileMgr()->RemoveCreatedDir(local) && createdDirs > 0)
            createdDirs--;
        r->Set(MsgFtpReply::CommandOk200).ParamBuf(*words[0]);
    }
}

void FtpService::CmdQuit(FtpReply* r, Error*) {
    if (DebugLog::Level(DT_FTP) >= 2) {
        StrBuf now;
        TimeValue::NowText(&now);
        Error note;
        // The name is set by USER, so this tells whether one was ever given, not whether the login
        // succeeded.
        if (GetVar("userName"))
            note.Set(MsgFtpSession::Disconnected)
                << now << VarText("userName") << VarText("peerAddr");
        else
            note.Set(MsgFtpSession::DisconnectedBeforeLogin) << VarText("peerAddr");
        ProcessLogger().Report(&note);
    }
    r->Set(MsgFtpReply::Goodbye221);
    quit = 1;
}

void FtpService::CmdNoop(FtpReply* r, Error*) {
    r->Set(MsgFtpReply::CommandOk200).Param("NOOP");
}

void FtpService::CmdSyst(FtpReply* r, Error*) {
    r->Set(MsgFtpReply::System215);
}

void FtpService::CmdType(FtpReply* r, Error*) {
    // Used without a null test, as in the other verbs that need an argument: this method may only
    // be called when one was given.
    const StrBuf& arg = *words[1];
    if (arg == StrPtr("A") || arg == StrPtr("A N")) {
        type = 0;
        r->Set(MsgFtpReply::CommandOk200).Param("ASCII");
    } else if (arg.Text()[0] == 'I' || arg == StrPtr("L 8")) {
        type = 1;
        r->Set(MsgFtpReply::CommandOk200).Param("TYPE");
    } else {
        r->Set(MsgFtpReply::NotForParameter504).Param("TYPE").ParamBuf(arg);
    }
}

void FtpService::CmdStru(FtpReply* r, Error*) {
    // Only the first letter is judged, and in upper case: "F" and "File" both choose files, "f" is
    // refused. A refusal leaves the structure as it was.
    char c = words[1]->Text()[0];
    if (c == 'F' || c == 'R') {
        structure = c == 'R';
        r->Set(MsgFtpReply::CommandOk200).ParamBuf(*words[0]);
    } else {
        r->Set(MsgFtpReply::NotForParameter504).ParamBuf(*words[0]).ParamBuf(*words[1]);
    }
}

void FtpService::CmdFeat(FtpReply* r, Error*) {
    r->Set(IsUnicodeServer() ? MsgFtpReply::FeaturesUnicode211 : MsgFtpReply::Features211);
}

void FtpService::CmdOpts(FtpReply* r, Error*) {
    const char* arg = words[1]->Text();
    bool unicode = IsUnicodeServer() != 0;
    // The encoding is the server's and cannot be switched by the client. Asking for what is
    // already in force succeeds: "utf8 on" with a Unicode server, "utf8 off" with another. Asking
    // for the opposite gets a 502, and other options a 504.
    if (StrPtr::CompareNoCase(arg, "utf8 on") == 0) {
        if (unicode)
            r->Set(MsgFtpReply::CommandOk200).Param("OPTS");
        else
            r->Set(MsgFtpReply::NotImplemented502).Param("OPTS");
    } else if (StrPtr::CompareNoCase(arg, "utf8 off") == 0) {
        if (!unicode)
            r->Set(MsgFtpReply::CommandOk200).Param("OPTS");
        else
            r->Set(MsgFtpReply::NotImplemented502).Param("OPTS");
    } else {
        r->Set(MsgFtpReply::NotForParameter504).Param("OPTS").ParamBuf(*words[1]);
    }
}

void FtpService::CmdHelp(FtpReply* r, Error*) {
    r->Set(MsgFtpReply::Help214);
    if (!words[1]) {
        r->Append(kGeneralHelp);
        return;
    }
    const HelpRow* found = nullptr;
    // Ends at the first match or at the row with the null verb. The names in the table are in
    // lower case, so the comparison ignores case.
    for (const HelpRow* row = FtpHelpTable; row->verb && !found; row++) {
        if (StrPtr::CompareNoCase(words[1]->Text(), row->verb) == 0)
            found = row;
    }
    if (found) {
        r->Append(found->text);
    } else {
        StrBuf shown;
        r->Append("\n    Unrecognized command: ");
        // The argument goes into the reply as one line.
        FtpUtil::AppendEscaped(*words[1], &shown);
        r->Append(shown).Append("\n");
    }
}

void FtpService::CmdLang(FtpReply* r, Error*) {
    // English is the one language accepted, and LANG without an argument counts as asking for it.
    if (!words[1] || StrPtr::CompareNoCase(words[1]->Text(), "en") == 0)
        r->Set(MsgFtpReply::CommandOk200).Param("LANG");
    else
        r->Set(MsgFtpReply::NotForParameter504).Param("LANG").ParamBuf(*words[1]);
}

void FtpService::CmdStat(FtpReply* r, Error* e) {
    // With an argument STAT becomes a listing; without one it reports on the session and needs no
    // query to the depot.
    if (words[1]) {
        StatListing(r, e);
        return;
    }
    r->Set(MsgFtpReply::Status211)
        .Append("   Just having a ball!\n\n   Transfer Mode: ")
        .Append(type ? "BINARY" : "ASCII")
        .Append("\n\nEnd of Status\n");
}

void FtpService::CmdSite(FtpReply* r, Error*) {
    // Copied first, because SplitCommand fills words again, which holds the text being split. For
    // "SITE REVERT a.txt" the copy is "REVERT a.txt", and words[0] then becomes "REVERT".
    StrBuf rest(*words[1]);
    SplitCommand(rest);
    if (RunSiteVerb())
        return;
    // After the split words[0] names the site command and may be null, in which case the reply
    // shows an empty name.
    r->Set(MsgFtpReply::NotRecognised500).ParamBuf(words[0] ? *words[0] : StrBuf());
}

// Reverts exactly one open file. A directory, a path that does not match one file, and a file that
// is not open are each refused with a reply of their own. A failed query is left in e, and the
// tests on it skip the steps that follow.
void FtpService::SiteRevert(FtpReply* r, Error* e) {
    const StrBuf& local = verbPath;
    FileMgr* files = GetFileMgr();
    StrBuf probe(local);
    bool dir = files->IsDirectory(&probe, e) == FileMgr::Found::Yes;
    if (!e->Test() && dir) {
        r->Set(MsgFtpReply::NotPlainFile550).ParamBuf(local);
        return;
    }
    FtpFileList list;
    if (!e->Test())
        files->Fstat(local, &list, 1, e);
    if (e->Test())
        return;
    if (list.Count() != 1) {
        r->Set(MsgFtpReply::NoSuchFile550).ParamBuf(local);
        return;
    }
    FtpFileEntry* entry = list.Get(0);
    // An empty action means the file is not open, so there is nothing to revert.
    if (!entry->action.Length()) {
        r->Set(MsgFtpReply::Failed450).ParamBuf(*words[0]).Append("Cannot revert. File not open\n");
        return;
    }
    // The local path from the file's entry is preferred; the path the client gave serves when the
    // entry has none.
    StrBuf path(entry->localPath.Length() ? entry->localPath : local);
    files->Revert(path, e);
    // Runs only after a successful revert. Its result is not used, since a failure shows in e and
    // then holds back the 250 below.
    if (!e->Test())
        (void)files->SyncNone(&path, 0, e);
    if (!e->Test())
        r->Set(MsgFtpReply::Successful250).ParamBuf(*words[0]);
}

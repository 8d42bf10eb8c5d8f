// VQClient: the server session of one FTP session and one operation per
// server command the FTP server runs.
#include "ftpd/depot/VQClient.h"

#include "client/api/Client.h"
#include "client/api/ClientApi.h"
#include "client/rpc/RpcTransport.h"
#include "ftpd/depot/FtpUserInfo.h"
#include "ftpd/depot/MsgVQ.h"
#include "ftpd/depot/VQCmd.h"
#include "ftpd/wire/FtpFileEntry.h"
#include "ftpd/wire/FtpPath.h"
#include "ftpd/wire/PosixFtpd.h"
#include "support/error/Error.h"
#include "support/files/PathSys.h"
#include "support/i18n/CharSetApi.h"
#include "support/map/ViewMap.h"
#include "support/spec/FieldWords.h"
#include "support/sys/TimeValue.h"
#include "support/text/DebugLog.h"
#include "support/text/StrDict.h"

#include <cstring>
#include <string_view>

namespace {

using Args = VQClient::ArgWords;

// The handler is current only while its command runs.
class HandlerScope {
public:
    HandlerScope(VQUi* ui, VQCmd* h) : ui(ui), saved(ui->GetHandler()) { ui->SetHandler(h); }
    ~HandlerScope() { ui->SetHandler(saved); }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;

private:
    VQUi* ui;
    VQCmd* saved;
};

// Commands that open no file ("opened" itself says what is opened).
bool OpensNoFile(const char* command) {
    static constexpr std::string_view reading[] = {
        "info",  "login", "clients", "client", "user",   "changes", "opened",
        "fstat", "dirs",  "print",   "sync",   "revert", "lock"};
    const std::string_view c(command);
    for (std::string_view r : reading)
        if (c == r)
            return true;
    return false;
}

// True when the server would read the bytes of word from i on as a wildcard
// or a revision specifier.
bool MarkAt(const char* p, uint32_t i, uint32_t n) {
    const char c = p[i];
    return c == '*' || c == '@' || c == '#' ||
           (c == '.' && i + 2 < n && p[i + 1] == '.' && p[i + 2] == '.') ||
           (c == '%' && i + 2 < n && p[i + 1] == '%' && p[i + 2] >= '0' && p[i + 2] <= '9');
}

// Eight bytes of a word from p on, the first in the lowest byte of the value.
uint64_t Group(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return uint64_t(u[0]) | uint64_t(u[1]) << 8 | uint64_t(u[2]) << 16 | uint64_t(u[3]) << 24 |
           uint64_t(u[4]) << 32 | uint64_t(u[5]) << 40 | uint64_t(u[6]) << 48 |
           uint64_t(u[7]) << 56;
}

// The top bit of each byte of group that is one of '*' '@' '#' '.' '%', the
// bytes a mark begins with.
uint64_t MarkStarts(uint64_t group) {
    constexpr uint64_t ones = 0x0101010101010101ULL;
    constexpr uint64_t tops = ones * 0x80, lows = ones * 0x7f;
    // In each byte of (v ^ ones * c) + lows the top bit is clear exactly when
    // the low seven bits of the byte are c's; no byte carries into the next.
    const uint64_t v = group & lows;
    const uint64_t others = ((v ^ (ones * '*')) + lows) & ((v ^ (ones * '@')) + lows) &
                            ((v ^ (ones * '#')) + lows) & ((v ^ (ones * '.')) + lows) &
                            ((v ^ (ones * '%')) + lows);
    return ~others & ~group & tops;
}

// True when the server would read part of a literal word as a wildcard or a
// revision specifier. The word is looked at eight bytes at a time (the last
// eight overlapping the group before them), and byte by byte only where a
// mark may begin.
bool HoldsServerMark(const StrPtr& word) {
    const char* p = word.Text();
    const uint32_t n = word.Length();
    if (n < 8) {
        for (uint32_t i = 0; i < n; ++i)
            if (MarkAt(p, i, n))
                return true;
        return false;
    }
    for (uint32_t at = 0; at < n; at += 8) {
        // The last group ends with the word; of it, only the bytes no group
        // before has looked at.
        const uint32_t from = n - at >= 8 ? at : n - 8;
        uint64_t m = MarkStarts(Group(p + from)) & (~uint64_t(0) << (8 * (at - from)));
        for (; m; m &= m - 1) {
            const uint32_t i = from + static_cast<uint32_t>(__builtin_ctzll(m)) / 8;
            if (MarkAt(p, i, n))
                return true;
        }
    }
    return false;
}

// Removes name0, name1, ... up to the first missing number.
void RemoveNumbered(StrDict* d, const char* name) {
    for (int i = 0;; ++i) {
        StrBuf var(name);
        var.AppendInt(i);
        if (!d->GetVar(var))
            return;
        d->RemoveVar(var);
    }
}

} // namespace

VQClient::VQClient() = default;

void VQClient::SetPassword(const StrPtr& v) {
    password.Wipe();
    password.Assign(v);
}

VQClient::~VQClient() {
    password.Wipe();
    if (api && live) {
        Error ignored;
        (void)api->Finish(&ignored);
        api.reset();
    }
}

StrPtr VQClient::GetCwd() {
    if (!api)
        return StrPtr();
    const StrPtr* cwd = api->GetCwd();
    return cwd ? *cwd : StrPtr();
}

StrPtr VQClient::GetHost() {
    return api ? api->GetClient()->GetHost() : StrPtr();
}

void VQClient::Run(const char* command, const Args& args, ClientUser* ui) {
    if (DebugLog::Level(DT_FTP) >= 8) {
        StrBuf line(command);
        line.Extend(' ');
        for (const StrPtr& a : args) {
            line.Append(a);
            line.Extend(' ');
        }
        DebugLog::PrintLine("[VQFTP] Executing: vq ", line);
    }
    if (!api)
        return;
    ++commands;
    if (!OpensNoFile(command))
        nothingOpened = false;
    if (!programGiven && !programName.IsEmpty()) {
        api->SetProg(&programName);
        programGiven = true;
    }
    if (!version.IsEmpty())
        api->SetVersion(&version);
    if (!args.empty())
        api->SetArgs(static_cast<int>(args.size()), args.data());
    api->Run(command, ui);
}

void VQClient::RunWith(VQCmd* handler, const char* command, const Args& args) {
    if (!api || !live) {
        Error e;
        e.Set(MsgVQ::NotConnected);
        handler->HandleError(&e);
        return;
    }
    if (stepGuard) {
        Error stopped;
        if (!stepGuard->BeforeStep(&stopped)) {
            handler->HandleError(&stopped);
            return;
        }
    }
    HandlerScope scope(this, handler);
    Run(command, args, this);
}

void VQClient::RunInto(VQCmd* handler, const char* command, const Args& args, Error* e) {
    RunWith(handler, command, args);
    handler->Report(e);
}

void VQClient::RunSilent(const char* command, const Args& args, Error* e) {
    VQCmdSilent h;
    RunInto(&h, command, args, e);
}

void VQClient::Connect(Error* e) {
    api.reset();
    api = std::make_unique<ClientApi>();
    programGiven = false;
    // The client acts for remote users: nothing it is sent may start a local
    // program or write to this process's standard streams.
    api->SetServerMode(true);
    // A sync never writes into a state directory of the server's: a root
    // inside another root has its state below that other root.
    api->SetReservedName(FtpStateDirName);
    api->SetProtocol("tag", "");
    api->SetProtocol("specstring", "");
    api->SetProtocol("api", "64");
    if (!port.IsEmpty())
        api->SetPort(port.Text());
    if (!user.IsEmpty())
        api->SetUser(user.Text());
    if (!client.IsEmpty())
        api->SetClientName(client.Text());
    if (!password.IsEmpty())
        api->SetPassword(password.Text());

    serverLevel = 0;
    unicode = 0;
    nocase = false;
    live = false;
    unreachable = false;
    loginRefused = false;
    ownSpecHeld = false;
    nothingOpened = false;
    api->Connect(e);
    live = !e->Test();
    unreachable = !live;
    if (live)
        Info(e);
    if (e->Test()) {
        unreachable = unreachable || api->GetClient()->IsDropped();
        live = false;
        (void)api->Finish(e);
        api.reset();
        return;
    }
    if (unicode) {
        int utf8 = CharSetApi::FromName("utf8");
        api->SetTranslation(utf8, utf8, utf8, utf8);
    }

    // A server above level 16 may want the password proved before it shows
    // the form: the first refusal is only the cue to log in.
    Error refused;
    GetClientSpec(client, &workspaceSpec, &refused);
    if (refused.Test() && serverLevel > 16) {
        Login(e);
        loginRefused = e->Test() && !api->GetClient()->IsDropped();
        if (!e->Test())
            GetClientSpec(client, &workspaceSpec, e);
    } else if (refused.Test()) {
        e->CopyFrom(refused);
    }
    if (e->Test()) {
        unreachable = api->GetClient()->IsDropped();
        live = false;
        Error scratch;
        (void)api->Finish(&scratch);
        return;
    }
    WorkInWorkspaceRoot();
}

bool VQClient::IsLost() {
    if (lost || !api || !live)
        return lost;
    Client* c = api->GetClient();
    RpcTransport* t = c->GetTransport();
    lost = c->IsDropped() || !t || !t->IsAlive();
    return lost;
}

void VQClient::Reconnect(Error* e) {
    if (api && live) {
        live = false;
        Error ended;
        (void)api->Finish(&ended);
    }
    Connect(e);
    // The password is proved on every connection, as at the session's login.
    if (!e->Test() && !password.IsEmpty()) {
        Login(e);
        if (e->Test()) {
            unreachable = api->GetClient()->IsDropped();
            loginRefused = !unreachable;
            Error scratch;
            Disconnect(&scratch);
        }
    }
    // Still lost: the next command tries again.
    lost = e->Test();
}

void VQClient::WorkInWorkspaceRoot() {
    // The command's directory is also the one directory the client library
    // lets the server name files under.
    // The root in the form the session works with (FtpPath's, "/ws/ann/."
    // as "/ws/ann"), so that every path the files derive from it, and the
    // place of its upload journal beside it, is the same for any spelling.
    const StrPtr* wsRoot = workspaceSpec.Dict()->GetVar("Root");
    StrBuf cwd;
    if (wsRoot && wsRoot->Length())
        cwd = FtpPath(*wsRoot).GetRoot();
    api->SetCwd(cwd.Text());
}

void VQClient::Disconnect(Error* e) {
    lost = false;
    if (!api)
        return;
    live = false;
    Error ended;
    (void)api->Finish(&ended);
    if (ended.Test())
        e->CopyFrom(ended);
}

void VQClient::Info(Error* e) {
    RunSilent("info", {}, e);
    if (e->Test())
        return;
    if (const StrPtr* level = api->GetProtocol("server2"))
        serverLevel = static_cast<int>(StrPtr::ParseInt64(*level));
    if (const StrPtr* u = api->GetProtocol("unicode"))
        unicode = StrPtr::ParseInt64(*u) != 0 ? 1 : 0;
    if (const StrPtr* n = api->GetProtocol("nocase"))
        nocase = StrPtr::ParseInt64(*n) != 0;
}

void VQClient::Login(Error* e) {
    VQCmdLogin h(password);
    RunInto(&h, "login", {}, e);
}

int VQClient::ClientExists(const StrPtr& name, Error* e) {
    VQCmdClients h(name);
    RunWith(&h, "clients", {});
    return h.Result(e);
}

void VQClient::GetClientSpec(const StrPtr& name, SpecDataTable* table, Error* e) {
    // A form read into a table replaces what it held: nothing of an earlier
    // workspace (another user's view) survives.
    table->Dict()->ClearVars();
    VQCmdSpec h(table, &specDefinition);
    const StrPtr args[] = {"-o", name};
    if (table == &workspaceSpec)
        ownSpecHeld = false;
    RunInto(&h, "client", Args(args, name.IsEmpty() ? 1 : 2), e);
    if (table == &workspaceSpec)
        ownSpecHeld = !e->Test() && (name.IsEmpty() || name == client);
}

bool VQClient::HoldsOwnSpec(const StrPtr& name) const {
    return ownSpecHeld && live && name == client;
}

int VQClient::OwnSpecExists() {
    StrDict* form = workspaceSpec.Dict();
    return form->GetVar("Update") || form->GetVar("Access") ? 1 : 0;
}

void VQClient::ReadOwnSpec(Error* e) {
    GetClientSpec(client, &workspaceSpec, e);
}

void VQClient::GetClientRoot(StrBuf* out, Error* e) {
    // The form read at the connect (or after the last save) is current.
    SpecDataTable scratch;
    SpecDataTable* form = &workspaceSpec;
    if (!HoldsOwnSpec(client)) {
        StrBuf def;
        VQCmdSpec h(&scratch, &def);
        RunWith(&h, "client", {"-o"});
        if (!h.Result(e))
            return;
        form = &scratch;
    }
    if (const StrPtr* r = form->Dict()->GetVar("Root")) {
        FtpPath path(*r);
        *out = path.GetRoot();
    }
    root = *out;
}

void VQClient::SaveClientSpec(SpecDataTable* table, Error* e) {
    StrBuf def(specDefinition);
    VQCmdSpec h(table, &def);
    RunWith(&h, "client", {"-i"});
    if (!h.Result(e))
        return;
    // The saved form (a new view, a new root) is what later commands use:
    // listings map through its view, files are taken beneath its root.
    if (table != &workspaceSpec)
        ReadOwnSpec(e);
    if (!e->Test())
        WorkInWorkspaceRoot();
}

std::unique_ptr<FtpUserInfo> VQClient::GetUser(const StrPtr& name, Error* e) {
    SpecDataTable scratch;
    StrBuf def;
    VQCmdSpec h(&scratch, &def);
    RunWith(&h, "user", {"-o", name});
    if (!h.Result(e))
        return nullptr;
    return std::make_unique<FtpUserInfo>(scratch.Dict());
}

void VQClient::PendingChanges(FtpNameList* out, Error* e) {
    const StrPtr* ws = api ? api->GetClientName() : nullptr;
    VQCmdChanges h(ws ? *ws : StrPtr(client), out);
    RunInto(&h, "changes", {"-s", "pending"}, e);
}

void VQClient::DeleteChange(const StrPtr& number, Error* e) {
    RunSilent("change", {"-d", number}, e);
}

void VQClient::Opened(int numberedOnly, FtpNameList* out, Error* e, FtpNameList* deleting,
                      FtpNameList* merging) {
    VQCmdOpened h(numberedOnly, out, deleting, merging);
    RunInto(&h, "opened", {}, e);
    nothingOpened = !e->Test() && !h.Records();
}

void VQClient::Add(const StrPtr& file, Error* e) {
    RunSilent("add", {file}, e);
}

void VQClient::Edit(const StrPtr& file, Error* e) {
    RunSilent("edit", {file}, e);
}

void VQClient::Delete(const StrPtr& file, Error* e) {
    RunSilent("delete", {file}, e);
}

void VQClient::Revert(const StrPtr& file, Error* e) {
    RunSilent("revert", {file}, e);
}

void VQClient::RevertUnchanged(FtpNameList* out, Error* e) {
    VQCmdRevert h(out);
    RunInto(&h, "revert", {"-a"}, e);
}

void VQClient::RevertUnchangedOf(const Args& files, FtpNameList* out, Error* e) {
    std::vector<StrPtr> words(1, StrPtr("-a"));
    words.insert(words.end(), files.begin(), files.end());
    VQCmdRevert h(out);
    RunInto(&h, "revert", words, e);
}

void VQClient::Reopen(const StrPtr& file, const StrPtr& change, Error* e) {
    RunSilent("reopen", {"-c", change, file}, e);
}

VQClient::LockResult VQClient::Lock(const StrPtr& file, Error* e) {
    VQCmdLock h;
    RunWith(&h, "lock", {file});
    if (h.Result(e))
        return LockResult::Locked;
    return h.Kept().Test() ? LockResult::Failed : LockResult::LockedByOther;
}

int VQClient::GetLockOwner(const StrPtr& file, StrBuf* owner, Error* e) {
    VQCmdLocker h(owner);
    RunWith(&h, "opened", {"-a", file});
    if (!h.Result(e))
        return 0;
    return h.LockCount();
}

int VQClient::Sync(const StrPtr& file, const StrPtr& revision, Error* e) {
    StrBuf word(file);
    word.Append(revision);
    VQCmdSync h;
    RunWith(&h, "sync", {word});
    return h.Result(e);
}

int VQClient::SyncFiles(const Args& words, Error* e) {
    VQCmdSync h;
    RunWith(&h, "sync", words);
    return h.Result(e);
}

void VQClient::Print(const StrPtr& file, StrBuf* out, Error* e) {
    VQCmdPrint h(out);
    RunInto(&h, "print", {file}, e);
}

void VQClient::Fstat(const StrPtr& path, FtpFileList* out, int includeDeleted, Error* e) {
    VQCmdFstat h(out, includeDeleted);
    if (const StrPtr* wsRoot = workspaceSpec.Dict()->GetVar("Root"))
        h.SetWorkspaceRoot(*wsRoot);
    StrPtr args[3] = {"-C"};
    size_t n = 1;
    if (serverLevel > 9)
        args[n++] = "-l";
    args[n++] = path;
    RunInto(&h, "fstat", Args(args, n), e);
}

void VQClient::Dirs(const StrPtr& path, FtpFileList* out, Error* e) {
    FtpFileList found;
    VQCmdDirs h(&found);
    RunWith(&h, "dirs", {"-C", path});
    if (!h.Result(e) || found.Count() == 0)
        return;

    // Depot paths to local paths: the workspace view joined with the
    // workspace side mapped onto the root. The maps are the same for every
    // directory, so they are made once.
    Error mapError;
    ViewMap view;
    StrDict* form = workspaceSpec.Dict();
    for (int i = 0;; ++i) {
        const StrPtr* line = form->GetNumberedVar("View", i);
        if (!line)
            break;
        FieldWords words;
        words.buffer = *line;
        if (words.Split() != 2)
            continue;
        const ViewLineMark mark = ReadViewLineMark(StrPtr(words.words[0]));
        view.Insert(mark.side, StrPtr(words.words[1]), mark.type, &mapError);
    }
    const StrPtr* wsName = api->GetClientName();
    StrBuf wsSide("//");
    wsSide.Append(wsName ? *wsName : StrPtr(client));
    wsSide.AppendCStr("/...");
    StrBuf localSide(root);
    localSide.AppendCStr("/...");
    ViewMap toRoot;
    toRoot.Insert(wsSide, localSide, 0, &mapError);
    std::unique_ptr<ViewMap> joined;
    if (!mapError.Test())
        joined = view.Join(0, toRoot, 0, &mapError);
    if (!joined || mapError.Test())
        return;

    TimeValue now;
    now.seconds = TimeValue::Now();
    for (int i = 0; i < found.Count(); ++i) {
        StrBuf depotDir(found.Get(i)->localPath);
        depotDir.AppendCStr("/...");
        StrBuf local;
        Error te;
        if (!joined->Translate(depotDir, &local, 0, &te) || te.Test())
            continue;
        std::unique_ptr<PathSys> p = PathSys::NewLocal();
        *p = local;
        p->StripLast();
        p->EnsureNul();
        out->Add(FtpFileEntry::ForDirectory(p->Text(), now, 0, FtpFileEntry::Directory));
    }
}

VQClient::IntegResult VQClient::Integrate(const StrPtr& from, const StrPtr& to, int flags,
                                          Error* e) {
    VQCmdInteg h;
    StrPtr args[4];
    size_t n = 0;
    if (flags & IntegDeletedTarget)
        args[n++] = "-d";
    if (flags & IntegForce)
        args[n++] = "-f";
    args[n++] = from;
    args[n++] = to;
    RunWith(&h, "integ", Args(args, n));
    switch (h.Result(e)) {
    case 1:
        return IntegResult::Integrated;
    case 2:
        return IntegResult::AlreadyIntegrated;
    default:
        return IntegResult::Failed;
    }
}

void VQClient::Resolve(const StrPtr& file, const StrPtr& flag, Error* e) {
    VQCmdResolve h;
    RunInto(&h, "resolve", {flag, file}, e);
}

void VQClient::Submit(const StrPtr& description, FtpNameList* files, Error* e, int* committed) {
    SpecDataTable change;
    StrBuf def;
    VQCmdSubmit h(&change, &def);
    RunWith(&h, "change", {"-o"});
    if (!h.Result(e))
        return;

    StrDict* form = change.Dict();
    form->ReplaceVar("Description", description);
    RemoveNumbered(form, "Jobs");
    if (files->Count() > 0) {
        RemoveNumbered(form, "Files");
        for (int i = 0; i < files->Count(); ++i)
            form->SetNumberedVar("Files", i, *files->Get(i));
    } else {
        // An empty entry is the placeholder of a comment line, never a file:
        // passed on it would name nothing, or everything.
        for (int i = 0;; ++i) {
            const StrPtr* name = form->GetNumberedVar("Files", i);
            if (!name)
                break;
            if (!name->IsEmpty())
                files->Add(*name);
        }
    }
    RunInto(&h, "submit", {"-i"}, e);
    if (committed)
        *committed = h.Committed();
}

bool VQClient::CheckPathWord(const StrPtr& word, PathWord kind, Error* e) {
    // Each run between two '*' of a pattern is a literal of its own, so that
    // no "..." or "%%" with a digit hides across a '*'.
    const char* p = word.Text();
    const char* end = p + word.Length();
    for (;;) {
        const char* star =
            kind == PathWord::Pattern
                ? static_cast<const char*>(std::memchr(p, '*', static_cast<size_t>(end - p)))
                : nullptr;
        const char* stop = star ? star : end;
        if (HoldsServerMark(StrPtr(p, static_cast<uint32_t>(stop - p)))) {
            e->Set(MsgVQ::WildcardInPath) << word;
            return false;
        }
        if (!star)
            return true;
        p = star + 1;
    }
}

bool VQClient::QuotePathWord(const StrPtr& word, StrBuf* out, Error* e) {
    if (!CheckPathWord(word, PathWord::Literal, e))
        return false;
    out->Append(word);
    return true;
}

// Client: construction, the setters, connecting, running commands through
// the ring of ClientUsers, replies, the character-set translation and the
// helpers that every handler shares. The function table is here too; its
// handlers live in the files of their subjects.
//
// Process-wide state: processConsoleCharset (the console's set, read from the
// locale once; its initialisation is guarded by the language).
#include "client/api/Client.h"

#include "client/api/ClientUser.h"
#include "client/api/MsgClient.h"
#include "client/net/MsgNet.h"
#include "client/net/MsgNetSsl.h"
#include "support/config/EnvSettings.h"
#include "support/config/HostInfo.h"
#include "support/text/DebugLog.h"
#include "support/map/IgnoreRules.h"
#include "support/i18n/CharSetCvt.h"
#include "support/i18n/TransDict.h"
#include "support/service/Logger.h"

#include <cstring>

namespace {

// The console's set as the locale gives it now: UTF-8 or none.
int ConsoleCharsetNow() {
    // A locale with some other set, such as a Latin one, counts as none here, so callers have just
    // two results to handle.
    return CharSetApi::FromCodePage() == CharSetApi::Utf8 ? CharSetApi::Utf8 : CharSetApi::None;
}

// The table holds plain functions on an Rpc, so this makes one such function for each handler. The
// cast is unchecked: the table may be installed only on the service of an Rpc that really is a
// Client.
template <void (*H)(Client*, Error*)> void Bound(Rpc* rpc, Error* e) {
    H(static_cast<Client*>(rpc), e);
}

// Forms that share a handler, such as OpenFile, OpenDiff and OpenMatch, arrive there without a
// mark from this table, so the handler has to tell them apart itself. The table is passed on
// without a length; the null row marks its end and must stay last.
const RpcFunction clientFunctions[] = {
    {"client-OpenFile", Bound<Client::HandleOpenFile>},
    {"client-OpenDiff", Bound<Client::HandleOpenFile>},
    {"client-OpenMatch", Bound<Client::HandleOpenFile>},
    {"client-WriteFile", Bound<Client::HandleWriteFile>},
    {"client-WriteDiff", Bound<Client::HandleWriteFile>},
    {"client-WriteMatch", Bound<Client::HandleWriteFile>},
    {"client-CloseFile", Bound<Client::HandleCloseFile>},
    {"client-CloseDiff", Bound<Client::HandleCloseFile>},
    {"client-CloseMatch", Bound<Client::HandleCloseFile>},
    {"client-AckMatch", Bound<Client::HandleAckMatch>},
    {"client-DeleteFile", Bound<Client::HandleDeleteFile>},
    {"client-ChmodFile", Bound<Client::HandleChmodFile>},
    {"client-CheckFile", Bound<Client::HandleCheckFile>},
    {"client-ConvertFile", Bound<Client::HandleConvertFile>},
    {"client-ReconcileEdit", Bound<Client::HandleReconcileEdit>},
    {"client-MoveFile", Bound<Client::HandleMoveFile>},
    {"client-ActionResolve", Bound<Client::HandleActionResolve>},
    {"client-OpenMerge2", Bound<Client::HandleOpenMerge>},
    {"client-OpenMerge3", Bound<Client::HandleOpenMerge>},
    {"client-WriteMerge", Bound<Client::HandleWriteMerge>},
    {"client-CloseMerge", Bound<Client::HandleCloseMerge>},
    {"client-ReceiveFiles", Bound<Client::HandleReceiveFiles>},
    {"client-SendFile", Bound<Client::HandleSendFile>},
    {"client-EditData", Bound<Client::HandleEditData>},
    {"client-InputData", Bound<Client::HandleInputData>},
    {"client-ReconcileAdd", Bound<Client::HandleReconcileAdd>},
    {"client-ReconcileFlush", Bound<Client::HandleReconcileFlush>},
    {"client-ExactMatch", Bound<Client::HandleExactMatch>},
    {"client-Prompt", Bound<Client::HandlePrompt>},
    {"client-Progress", Bound<Client::HandleProgress>},
    {"client-ErrorPause", Bound<Client::HandleErrorPause>},
    {"client-HandleError", Bound<Client::HandleHandleError>},
    {"client-Message", Bound<Client::HandleMessage>},
    {"client-OutputError", Bound<Client::HandleOutputError>},
    {"client-OutputInfo", Bound<Client::HandleOutputInfo>},
    {"client-OutputData", Bound<Client::HandleOutputInfo>},
    {"client-OutputText", Bound<Client::HandleOutputText>},
    {"client-OutputBinary", Bound<Client::HandleOutputBinary>},
    {"client-FstatInfo", Bound<Client::HandleFstatInfo>},
    {"client-FstatPartial", Bound<Client::HandleFstatPartial>},
    {"client-Ack", Bound<Client::HandleAck>},
    {"client-Ping", Bound<Client::HandlePing>},
    {"client-Crypto", Bound<Client::HandleCrypto>},
    {"client-SetPassword", Bound<Client::HandleSetPassword>},
    {"client-SSO", Bound<Client::HandleSSO>},
    {"protocol", Bound<Client::HandleProtocol>},
    {"errorHandler", Bound<Client::HandleErrorHandler>},
    {nullptr, nullptr},
};

// The decimal text of a number in room of its own, for a variable that
// every command sends: no storage to allocate and free each time.
class Decimal : public StrPtr {
public:
    explicit Decimal(int64_t v) {
        char* end = room + sizeof room;
        // The digits are laid down backwards from the end of room, and the last byte is not part
        // of the text. For 42, buffer points three bytes before end, and the length is 3 - 1 = 2.
        buffer = StrPtr::FormatInt64(v, end);
        length = static_cast<uint32_t>(end - 1 - buffer);
    }
    // buffer points into this object's own room, so a copy would go on pointing into the
    // original's.
    Decimal(const Decimal&) = delete;
    Decimal& operator=(const Decimal&) = delete;

private:
    char room[StrPtr::IntBufSize];
};

} // namespace

const RpcFunction* Client::FunctionTable() {
    return clientFunctions;
}

// Both dictionaries start as the client itself, which throughout this class means that nothing is
// translated. Settings passed in are not owned and must outlive the client, since the destructor
// still reaches them through ClearTranslation.
Client::Client(EnvSettings* s)
    : Rpc(ownService.get()), messageDict(this), fileNameDict(this), settings(s),
      ignore(std::make_unique<IgnoreRules>()) {
    if (!settings) {
        ownSettings = std::make_unique<EnvSettings>();
        settings = ownSettings.get();
    }
    settings->LoadConfigFiles(GetCwd());
    ownService->AddFunctionTable(clientFunctions);
    ownService->SetProtocolVar("cmpfile", "");
    ownService->SetProtocolVar("client", ClientProtocolLevel);
    defaultProg = DefaultProg;
}

Client::~Client() {
    password.Wipe();
    password2.Wipe();
    passwordHash.Wipe();
    ClearTranslation();
}

// While messages are translated, a converted value may still be held under this name. It is erased
// first, so that it cannot stand in for the untranslated value added here.
void Client::AddVar(const StrPtr& name, const StrPtr& value) {
    if (messageDict != this)
        messageDict->EraseVar(name);
    Rpc::AddVar(name, value);
}

void Client::AddSecretVar(const StrPtr& name, const StrPtr& value) {
    if (messageDict != this)
        messageDict->EraseVar(name);
    Rpc::SetSecretVar(name, value);
}

void Client::SetPort(const StrPtr& p) {
    port.Assign(p);
}

void Client::SetProg(const StrPtr& p) {
    prog.Assign(p);
}

void Client::SetCwd(const StrPtr& dir) {
    cwd.Assign(dir);
    // SetCommandVars may resend a block of variables it encoded earlier. A setter whose value is
    // part of that block has to drop it, or the next command would carry the old value; setters
    // such as SetPort, whose value is not in it, need not.
    DropCommandVars();
    // Marks the directory as the caller's choice, so that SetTranslation does not clear it. cwd
    // must be assigned before the reload, which looks for configuration files in GetCwd.
    cwdFromHost = 0;
    ReloadConfigFiles();
}

void Client::ReloadConfigFiles() {
    // A client acting for other users reads no configuration file from the
    // directories it works in: their owners could write one.
    if (!serverMode)
        settings->LoadConfigFiles(GetCwd());
}

void Client::SetPassword(const StrPtr& p) {
    password.Wipe();
    password.Assign(p);
    resolvedFor.Clear();
    // With waited at zero, StartCommand runs the next command to its end before it returns, so
    // nothing further is sent until the new password has been through one command.
    waited = 0;
}

void Client::SetUser(const StrPtr& u) {
    user.Assign(u);
    DropCommandVars();
    waited = 0;
}

void Client::SetClientName(const StrPtr& name) {
    clientName.Assign(name);
    DropCommandVars();
}

void Client::SetHost(const StrPtr& h) {
    host.Assign(h);
    DropCommandVars();
}

void Client::SetCharset(const StrPtr& c) {
    charset.Assign(c);
}

void Client::SetLanguage(const StrPtr& l) {
    language.Assign(l);
    DropCommandVars();
}

void Client::SetTicketFile(const StrPtr& path) {
    ticketFile.Assign(path);
}

void Client::SetTrustFile(const StrPtr& path) {
    trustFile.Assign(path);
}

void Client::SetIgnoreFile(const StrPtr& names) {
    ignoreFile.Assign(names);
}

void Client::SetInitRoot(const StrPtr& root) {
    initRoot.Assign(root);
    DropCommandVars();
}

void Client::SetReceiveProgram(const StrPtr& program) {
    receiveProgram.Assign(program);
}

void Client::SetVersion(const StrPtr& version) {
    if (version.Length())
        AddVar("version", version);
}

void Client::SetProtocol(const StrPtr& name, const StrPtr& value) {
    ownService->SetProtocolVar(name, value);
}

void Client::SavePassword(const StrPtr& p, Error* e) {
    settings->Set(StrPtr("VQPASSWD"), &p, e);
    // The password is taken into use even when storing it failed; e then tells the caller only
    // about the storing.
    SetPassword(p);
}

void Client::SetServerMode(bool on) {
    // Its configuration files are those of the directory its process runs
    // in, as the process's own start-up read them: not of a PWD that its
    // launcher passed on from elsewhere.
    if (on && !serverMode) {
        StrBuf processDir;
        HostInfo::GetProcessCwd(&processDir, settings);
        settings->LoadConfigFiles(processDir);
    }
    serverMode = on;
    if (on)
        flags |= NoPasswdSetting;
}

// Returns the user of the oldest unfinished command, the one whose replies are now arriving. An
// empty slot gives a shared silent user, so callers need no null test.
ClientUser* Client::GetUi() {
    if (ClientUser* u = ui[head])
        return u;
    if (!nullUi)
        nullUi = std::make_unique<ClientUserNULL>(nullptr);
    return nullUi.get();
}

void Client::Connect(Error* e) {
    DropCommandVars();
    errorCount = 0;
    protocolVarsSet = 0;
    // A new connection may reach a server with another key.
    serverKeyChecked = 0;

    // A configured name is settled before connecting, and SelectCharset then clears
    // charsetUndecided, which skips the discovery below. The name is passed as a copy because
    // choosing a set can reload the settings while the name is still in use.
    if (charsetUndecided) {
        const StrPtr& name = GetCharset();
        if (name.Length())
            SelectCharset(StrBuf(name), e);
    }
    if (e->Test()) {
        e->Set(MsgClient::ConnectFailed);
        return;
    }
    ownService->SetEndPoint(GetPort().Text(), e);
    if (!e->Test())
        Rpc::Connect(e);
    if (e->Test()) {
        e->Set(MsgClient::ConnectFailed);
        return;
    }
    DoHandshake(e);
    if (e->Test())
        return;

    if (!charsetUndecided)
        return;
    // This user is built on e, so what the discovery command reports ends in e, where the tests
    // below look for it. It lives on the stack; the wait must therefore empty the ring before this
    // function returns.
    ClientUserNULL quiet(e);
    if (prog.IsEmpty())
        AddVar("prog", defaultProg);
    StartCommand("discover", &quiet);
    WaitForCommand(nullptr);
    // A server that does not know the command is no failure here. The count is reset along with
    // the error, or Finish would return 1 for a session that went well.
    if (e->MatchesId(MsgClient::ServerUnknownCommand)) {
        e->Clear();
        errorCount = 0;
    }
    if (e->MatchesId(MsgNetSsl::HostChanged) || e->MatchesId(MsgNetSsl::HostUnknown)) {
        // The next command reports the key; the charset stays undecided.
        e->Clear();
        errorCount = 0;
        return;
    }
    if (!e->Test())
        ApplyDiscoveredCharset(e);
    if (e->Test()) {
        Error released; // e already holds why the connection ends
        Release(&released);
        Disconnect();
    }
}

void Client::StartCommand(const char* command, ClientUser* u) {
    if (!u) {
        if (!nullUi)
            nullUi = std::make_unique<ClientUserNULL>(nullptr);
        u = nullUi.get();
    }
    // Done once per connection, as Connect resets the flag, and ahead of the first Invoke. With an
    // initial root the host is left out, just as SetCommandVars sends one or the other.
    if (!protocolVarsSet) {
        protocolVarsSet = 1;
        if (GetInitRoot().IsEmpty())
            Rpc::SetProtocolVar("host", GetHost().Text());
        Rpc::SetProtocolVar("port", GetPort().Text());
    }

    // The user takes its slot before anything can fail or be sent. In an empty ring head equals
    // tail, so GetUi already finds it, for instance when SetCommandVars asks about progress.
    ui[tail] = u;
    u->SetClient(this, settings);
    if (messageCharset)
        u->SetOutputCharset(messageCharset);

    // This command is handled here and must come before the key check: that check refuses commands
    // while the key is not accepted, and its message points the user to this very command.
    if (command && std::strcmp(command, "trust") == 0) {
        Error te;
        Loopback(&te);
        if (!te.Test())
            RunTrustCommand(&te);
        if (te.Test())
            u->Message(&te);
        // tail has not moved, so in an empty ring GetUi would still return this user after the
        // caller may have destroyed it.
        if (head == tail)
            ui[tail] = nullptr;
        return;
    }

    if (!serverKeyChecked) {
        Error ke;
        CheckPeerTrust(&ke, GetTrustFile());
        if (ke.Test()) {
            ke.AddArgCStr("vq trust");
            u->Message(&ke);
            ++errorCount;
            // Variables already added for this command are discarded, or they would go out with
            // the next one. serverKeyChecked stays zero, so the next command checks the key again.
            Rpc::ClearVars();
            if (head == tail)
                ui[tail] = nullptr;
            return;
        }
        serverKeyChecked = 1;
    }

    if (prog.Length())
        AddVar("prog", prog);
    SetCommandVars();
    if (commandName.IsEmpty())
        commandName.AssignCStr(CommandPrefix);
    // The buffer still holds the previous command's name and is cut back to the prefix. sizeof
    // counts the terminating zero byte, hence the 1 taken off.
    commandName.SetLength(sizeof CommandPrefix - 1);
    commandName.AppendCStr(command ? command : "help");
    // A failed send stays with the connection: WaitForCommand reports it to
    // the command's user.
    Error sent;
    Invoke(commandName.Text(), &sent);

    // One slot stays free, so that head == tail can only mean an empty ring. If RingSize were 4,
    // with head 0 and tail 3, next would be 0: the command in slot 0 is finished first, head
    // becomes 1, and tail can move to 0.
    const int next = (tail + 1) % RingSize;
    if (next == head)
        WaitForCommand(ui[head]);
    tail = next;
    if (!waited)
        WaitForCommand(nullptr);
}

// Each pass finishes the oldest command. With null the ring is emptied; otherwise the loop stops
// after the first command belonging to u. With users A, B, A waiting, a call for B finishes the
// first two and leaves the last.
void Client::WaitForCommand(ClientUser* u) {
    while (head != tail) {
        Dispatch(0, ownService->GetDispatcher());
        waited = 1;
        ClientUser* v = GetUi();
        Error* io = GetIoError();
        // After a lost connection the loop still visits the waiting commands, so each user it
        // reaches hears of the failure and gets its CommandDone. An interruption is not reported.
        if (IsDropped() && !io->MatchesId(MsgNet::Interrupted))
            v->Message(io);
        v->CommandDone();
        // Emptied before head moves on, so that a finished user is not found again when the ring
        // comes round to this slot.
        ui[head] = nullptr;
        head = (head + 1) % RingSize;
        if (v == u || head == tail)
            break;
    }
}

void Client::Run(const char* command, ClientUser* u) {
    StartCommand(command, u);
    WaitForCommand(nullptr);
}

int Client::Finish(Error* e) {
    // A failure of the connection is taken from it below.
    Error released;
    Release(&released);
    Disconnect();
    // An error the caller already holds is kept, and the connection's own is copied only into an
    // empty e. The result is 1 also when e is empty but a command since Connect counted an error.
    if (!e->Test()) {
        Error* io = GetIoError();
        if (io->Test())
            e->CopyFrom(*io);
    }
    return e->Test() || errorCount ? 1 : 0;
}

void Client::Confirm(const StrPtr& function) {
    if (GetPeerProtocol() < 6)
        SetCommandVars();
    CopyVars();
    // A failed send stays with the connection, whose failure ends the
    // dispatch and reaches the command's user.
    Error sent;
    invokedName.Assign(function);
    Invoke(invokedName.Text(), &sent);
}

// The answer lives in one shared buffer: a second call overwrites the text behind the first
// pointer. "nocase" gives null when it is off, while "security" and "unicode" are answered even
// when zero.
const StrPtr* Client::GetProtocol(const StrPtr& name) {
    int value;
    if (name == StrPtr("server2") || name == StrPtr("server")) {
        value = GetPeerProtocol();
    } else if (name == StrPtr("nocase")) {
        if (!nocase)
            return nullptr;
        value = nocase;
    } else if (name == StrPtr("security")) {
        value = security;
    } else if (name == StrPtr("unicode")) {
        value = unicode;
    } else {
        return nullptr;
    }
    protocolAnswer.Clear();
    protocolAnswer.AppendInt(value);
    return &protocolAnswer;
}

void Client::SetTranslation(int m, int content, int fileNames, int dialog) {
    // -2 means "same as": dialog and content follow m, and file names follow content, so content
    // must be settled before them. With m = 1, content = 0 and the others -2, file names become 0
    // and dialog 1.
    if (dialog == -2)
        dialog = m;
    if (content == -2)
        content = m;
    if (fileNames == -2)
        fileNames = content;
    charsetUndecided = 0;
    DropCommandVars();
    // The old translation has to go before the new values are set, because ClearTranslation zeroes
    // the flag, both charset fields and the charset in the settings.
    if (translating)
        ClearTranslation();
    if (!m && !content && !fileNames && !dialog) {
        contentCharset = 0;
        CharSetApi::SetFileNameCharSet(0);
        return;
    }
    translating = 1;
    settings->SetCharset(m);
    contentCharset = content;
    messageCharset = m;
    CharSetApi::SetFileNameCharSet(fileNames);
    // A directory obtained from the host was read under the former file-name set. Clearing it
    // makes GetCwd find it anew, already for the reload that follows; one given through SetCwd is
    // kept.
    if (cwdFromHost)
        cwd.Clear();
    ReloadConfigFiles();

    if (m) {
        // If no converter can be made, the dictionary stays the client itself and values pass
        // unconverted. When file names use the same set, both pointers share one dictionary.
        if (std::unique_ptr<CharSetCvt> cvt = CharSetCvt::Create(CharSetApi::Utf8, m)) {
            messageTrans = std::make_unique<TransDict>(this, std::move(cvt));
            messageDict = messageTrans.get();
            if (fileNames == m)
                fileNameDict = messageDict;
        }
    }
    if (fileNames && fileNames != m) {
        if (std::unique_ptr<CharSetCvt> cvt = CharSetCvt::Create(CharSetApi::Utf8, fileNames)) {
            fileNameTrans = std::make_unique<TransDict>(this, std::move(cvt));
            fileNameDict = fileNameTrans.get();
        }
    }
    if (dialog) {
        dialogFromUtf8 = CharSetCvt::Create(CharSetApi::Utf8, dialog);
        if (dialogFromUtf8)
            dialogToUtf8 = dialogFromUtf8->MakeReverse();
    }
}

void Client::ClearTranslation() {
    DropCommandVars();
    fileNameTrans.reset();
    messageTrans.reset();
    dialogFromUtf8.reset();
    dialogToUtf8.reset();
    // The resets above have destroyed what these pointers may refer to, so they return to the
    // client before anything uses them.
    messageDict = this;
    fileNameDict = this;
    translating = 0;
    contentCharset = 0;
    messageCharset = 0;
    settings->SetCharset(0);
}

void Client::SelectCharset(const StrPtr& name, Error* e) {
    charsetUndecided = 0;
    int n;
    if (name == StrPtr("auto")) {
        // Once per connection: the locale as it is now.
        n = ConsoleCharsetNow();
        if (n == CharSetApi::None) {
            // Failing here would fail every connection to a Unicode server
            // from a console without a Unicode set.
            Error w;
            w.Set(MsgClient::AutoCharsetNone);
            ProcessLogger().Report(&w);
        }
    } else {
        n = CharSetApi::FromName(StrBuf(name).Text());
    }
    // A name that is not known leaves the present translation as it was, but the charset counts as
    // decided all the same.
    if (n < 0) {
        e->Set(MsgClient::UnknownCharset) << name;
        return;
    }
    SetTranslation(n, -2, -2, -2);
}

void Client::ApplyDiscoveredCharset(Error* e) {
    const StrPtr name(unicode ? "auto" : "none");
    charset.Assign(name);
    if (charsetVar.Length()) {
        Error store;
        // A failure to store the choice is dropped on purpose: this connection can still use the
        // set, and only remembering it has failed.
        settings->Set(charsetVar, &name, &store);
    }
    SelectCharset(name, e);
}

int Client::GetContentCharset() {
    // A charset sent with the current message takes precedence over the one chosen for the
    // connection.
    if (const StrPtr* v = Rpc::FindVar("charset"))
        return static_cast<int>(StrPtr::ParseInt64(*v));
    return contentCharset;
}

int Client::GuessCharset() {
    // Every command's variables carry the guess, and reading the locale maps
    // its data each time; the process's locale environment does not change
    // while it runs.
    static const int processConsoleCharset = ConsoleCharsetNow();
    return processConsoleCharset;
}

// Adds to what earlier calls collected, so a record may arrive in several parts; ClearFstatVars
// has to be called between records. The record counts as pending even when source is empty.
void Client::CollectFstatVars(StrDict* source) {
    if (!fstatVars)
        fstatVars = std::make_unique<StrBufDict>();
    fstatPending = true;
    StrRef name, value;
    for (int i = 0; source->GetVarAt(i, name, value); ++i)
        fstatVars->AddVar(name, value);
}

void Client::ClearFstatVars() {
    // The dictionary stays for the next record: its storage is reused.
    if (fstatVars)
        fstatVars->ClearVars();
    fstatPending = false;
}

void Client::ResetTransDicts() {
    if (messageDict != this)
        messageDict->ClearVars();
    if (fileNameDict != this && fileNameDict != messageDict)
        fileNameDict->ClearVars();
}

void Client::ReportError(Error* e) {
    if (!e->Test())
        return;
    // The count makes Finish return 1 later. e is cleared once the user has been told, so the same
    // error is not reported again further up.
    ++errorCount;
    GetUi()->HandleError(e);
    e->Clear();
    lastPromptAnswer.Clear();
}

// True tells the handler to return. An ordinary error has then been reported and cleared, so e is
// empty again; a fatal one is left in e, unreported, for the caller.
bool Client::EndsHandler(Error* e) {
    if (!e->Test())
        return false;
    if (!e->IsFatal())
        ReportError(e);
    return true;
}

void Client::SetCommandVars() {
    const int caseMode = StrPtr::caseMode.load(std::memory_order_relaxed);
    // A translating dictionary keeps what it converted, and a trace shows
    // each variable as it is added: both take the long way.
    const bool reusable = !translating && DebugLog::Level(DT_RPC) < 3;
    // The encoded block is reused only while nothing in it can have changed: the setters drop it,
    // and the settings' change count and the case mode are compared here.
    if (reusable && commandVarsHeld && commandVarsSettings == settings->ChangeCount() &&
        commandVarsCase == caseMode) {
        AppendEncodedVars(commandVars);
    } else {
        // Everything added from this mark on becomes the block kept below, so a variable that
        // differs from command to command must not be added between the two.
        const uint32_t mark = MarkOutgoing();
        messageDict->SetVar("client", GetClientName());
        messageDict->SetVar("cwd", GetCwd());
        if (GetInitRoot().Length())
            messageDict->SetVar("initroot", GetInitRoot());
        else
            AddVar("host", GetHost());
        if (GetLanguage().Length())
            messageDict->SetVar("language", GetLanguage());
        AddVar("os", GetOs());
        messageDict->SetVar("user", GetUser());
        if (translating) {
            AddVar("unicode", StrPtr());
            AddVar("charset", Decimal(contentCharset));
        } else if (int guess = GuessCharset()) {
            AddVar("charset", Decimal(guess));
        }
        AddVar("clientCase", Decimal(caseMode));
        // A directory that could not be found is looked for again next time.
        commandVarsHeld = reusable && !cwd.IsEmpty();
        if (commandVarsHeld) {
            commandVars.Assign(OutgoingSince(mark));
            commandVarsSettings = settings->ChangeCount();
            commandVarsCase = caseMode;
        }
    }
    // Depends on the user of the command, not on the client, and is therefore added afresh after
    // the block has been kept or reused.
    if (int progress = GetUi()->WantsProgress())
        AddVar("progress", Decimal(progress));
}

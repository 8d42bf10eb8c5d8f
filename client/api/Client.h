// Client: one connection of the client library to the version-control
// server. It is an Rpc (a StrDict over the message just received and the one
// being built) over its own RpcService holding the table of server-to-client
// functions, and keeps the client's settings, its character-set translation,
// the handle table of objects that live between calls, and a ring of four
// ClientUsers, one per command in flight.
//
// A command: the caller puts its arguments into the message being built,
// StartCommand sends "user-<command>" with the per-command variables, the
// server answers with "client-..." calls that Rpc::Dispatch hands to the
// Handle* functions below (each works through the current ClientUser and
// replies through Confirm), and "release" ends it.
//
// Handlers are grouped by file: ClientCore.cc (connection, commands,
// translation), ClientSettings.cc (the getters), ClientOutput.cc (output,
// messages, prompts, progress, protocol); the login, file-transfer, merge,
// resolve, reconcile and trust handlers are in files of their own
// (ClientLogin.cc, ClientFiles.cc, ClientMerge.cc, ClientResolve.cc,
// ClientReconcile.cc, ClientTrust.cc).
//
// Server mode (SetServerMode) is for a client that acts for other users (the
// FTP server): the password comes only from the caller, the configuration
// files are those of the process's own directory (never of the workspace
// directory), and no external command is ever run from a setting or from
// server text.
#pragma once

#include "client/api/ClientFileRules.h"
#include "client/rpc/Rpc.h"
#include "support/error/Error.h"
#include "support/files/HandleTable.h"
#include "support/text/StrBuf.h"
#include "support/text/StrDict.h"

#include <memory>

class CharSetCvt;
class ClientFile;
class ClientUser;
class ClientUserNULL;
class EnvSettings;
class FileSys;
class IgnoreRules;
class TransDict;
struct ReconcileScan;

// What a file handler does with a workspace path, for the permitted-path
// rule: names it (writes beside it, moves, deletes or asks about it), reads
// or digests its content, then a link in the last place must resolve
// beneath the root too (unless the file is of the symbolic-link type, whose
// content is the link's own text), or lists it as a directory (the root
// itself included).
enum class PathUse { Names, Reads, Lists };

// Holds the RpcService so that it exists before the Rpc part is built over it.
struct ClientServiceOwner {
    std::unique_ptr<RpcService> ownService = std::make_unique<RpcService>();
};

class Client : private ClientServiceOwner, public Rpc {
public:
    // Option bits (SetFlags).
    enum { NoPasswdSetting = 8 };
    // Number of commands that may be in flight (ring size).
    static constexpr int RingSize = 4;
    // The library's identification text, sent as "prog" when none was set.
    static constexpr const char* DefaultProg = "VQAPI/LINUXX64/2016.2/1457671";
    // The protocol level this client announces ("client").
    static constexpr const char* ClientProtocolLevel = "81";

    // settings: borrowed; null makes the Client an EnvSettings of its own.
    explicit Client(EnvSettings* settings = nullptr);
    ~Client() override;

    // StrDict: a variable added to the message being built first drops a
    // cached translation of the same name.
    void AddVar(const StrPtr& name, const StrPtr& value) override;
    // The same for a value no trace may show (a password's answer).
    void AddSecretVar(const StrPtr& name, const StrPtr& value);

    // Setting values (each stores a copy that the getter then returns).
    void SetPort(const StrPtr& port);
    void SetProg(const StrPtr& prog);
    void SetCwd(const StrPtr& dir);
    void SetPassword(const StrPtr& password);
    void SetUser(const StrPtr& user);
    void SetClientName(const StrPtr& name);
    void SetHost(const StrPtr& host);
    void SetCharset(const StrPtr& charset);
    void SetLanguage(const StrPtr& language);
    void SetTicketFile(const StrPtr& path);
    void SetTrustFile(const StrPtr& path);
    void SetIgnoreFile(const StrPtr& names);
    void SetInitRoot(const StrPtr& root);
    // The program "client-ReceiveFiles" runs (empty: "vq").
    void SetReceiveProgram(const StrPtr& program);
    // Adds "version" to the message being built (nothing when empty).
    void SetVersion(const StrPtr& version);
    // A variable of the automatic "protocol" message of every connection.
    void SetProtocol(const StrPtr& name, const StrPtr& value);
    // Stores VQPASSWD in the settings store, then as SetPassword.
    void SavePassword(const StrPtr& password, Error* e);
    void SetFlags(int f) { flags = f; }
    int GetFlags() const { return flags; }

    // Server mode: set for every session of a client that acts for other
    // users. Sets NoPasswdSetting.
    void SetServerMode(bool on);
    bool IsServerMode() const { return serverMode; }
    // A name no local path the server names may pass through
    // (ClientFileRules::HasComponent); empty: none.
    void SetReservedName(const StrPtr& name) { reservedName.Assign(name); }
    const StrBuf& GetReservedName() const { return reservedName; }
    // True once the caller set the current directory (SetCwd).
    bool IsCwdSet() const { return cwdFromHost == 0; }

    // Session.
    void Connect(Error* e);
    // ui null: a ClientUserNULL of the Client's own (nothing is shown).
    void StartCommand(const char* command, ClientUser* ui);
    void WaitForCommand(ClientUser* ui);
    void Run(const char* command, ClientUser* ui);
    // 1 when e failed or an error was reported on this connection.
    [[nodiscard]] int Finish(Error* e);
    // Replies with the function the value names (the message's "confirm"
    // or "decline"), copying the received variables but "func" and "data".
    void Confirm(const StrPtr& function);
    // "server2"/"server", "nocase" (null when not announced), "security",
    // "unicode" as decimal text; null for other names. Valid until the next call.
    const StrPtr* GetProtocol(const StrPtr& name);

    // Character sets.
    // Charset numbers; -2 in the last three means "as the message charset".
    void SetTranslation(int message, int content, int fileNames, int dialog);
    void ClearTranslation();
    void SelectCharset(const StrPtr& name, Error* e);
    void ApplyDiscoveredCharset(Error* e);
    int GetContentCharset();
    // The console's character set: UTF-8 or 0, read from the locale once per
    // process.
    static int GuessCharset();
    // direction 0: UTF-8 to the content charset; 1: back; null otherwise.
    CharSetCvt* GetContentConverter(int direction);

    // Settings getters: looked up once, then kept (a caller's value wins).
    const StrPtr& GetCharset();
    const StrPtr& GetClientName();
    const StrPtr& GetClientNameSetting();
    const StrPtr& GetClientPath();
    const StrPtr& GetCwd();
    const StrPtr& GetHost();
    const StrPtr& GetIgnoreFile();
    const StrPtr& GetInitRoot();
    const StrPtr& GetLanguage();
    const StrPtr& GetLoginSSO();
    const StrPtr& GetOs();
    const StrPtr& GetPort();
    const StrPtr& GetZeroSync();
    const StrPtr& GetTicketFile();
    const StrPtr& GetTrustFile();
    const StrPtr& GetUser();
    const StrPtr& GetPassword();
    const StrPtr& GetSecondPassword();
    // user null: the Client's user.
    const StrPtr& GetPasswordForUser(const StrPtr* user);
    const StrPtr& GetReceiveProgram() const { return receiveProgram; }
    // The name of the per-server charset variable (built by GetCharset).
    const StrPtr& GetCharsetVarName() const { return charsetVar; }

    // Handler support.
    void CollectFstatVars(StrDict* source);
    void ClearFstatVars();
    // The record being collected, or null.
    StrBufDict* GetFstatVars() { return fstatPending ? fstatVars.get() : nullptr; }
    void ResetTransDicts();
    // A failed e: counted, shown to the current ClientUser, cleared, and the
    // last prompt answer forgotten.
    void ReportError(Error* e);
    void SetCommandVars();
    // Runs VQZEROSYNC for the server's zero-sync notice (never in server mode).
    void RunZeroSync(Error* e);
    // A local file object for the path in the named variable (file
    // handlers), or null with the refusal reported. The first form names
    // the file (writes beside it, moves, deletes or asks about it); a
    // handler that reads or digests the file's content passes Reads.
    std::unique_ptr<FileSys> MakeFileSys(const StrPtr& varName, Error* e);
    std::unique_ptr<FileSys> MakeFileSys(const StrPtr& varName, PathUse use, Error* e);
    // The local "trust" command over the loopback variables.
    void RunTrustCommand(Error* e);
    void TrustCommand(Error* e);
    void ReportUnknownFingerprint(const StrPtr& connection, const StrPtr& fingerprint);
    void StoreMatchCandidates(ClientFile* file, Error* e);
    void PickClosestMatch(ClientFile* file, Error* e);
    // The permitted-path rule of the file handlers for a path no message
    // variable holds. False with e set when refused.
    [[nodiscard]] bool CheckPermittedPath(const StrPtr& path, PathUse use, Error* e);
    // The directory scans of "client-ReconcileAdd": every file to add
    // beneath path, or in summary form one entry per directory holding one.
    void ScanDirForAdd(ReconcileScan& scan, const StrPtr& path);
    bool ScanDirForAddSummary(ReconcileScan& scan, const StrPtr& path, bool topLevel, bool newDir);

    // State the handlers share.
    // The ClientUser of the oldest command in flight; never null.
    ClientUser* GetUi();
    HandleTable& GetHandles() { return handles; }
    // The permitted roots as resolved for this connection
    // (ClientFileRules::IsPermittedPath).
    ResolvedRoots* GetPermittedRoots() { return &permittedRoots; }
    StrDict* GetMessageDict() { return messageDict; }
    StrDict* GetFileNameDict() { return fileNameDict; }
    CharSetCvt* GetDialogFromUtf8() { return dialogFromUtf8.get(); }
    CharSetCvt* GetDialogToUtf8() { return dialogToUtf8.get(); }
    EnvSettings* GetSettings() { return settings; }
    IgnoreRules* GetIgnore() { return ignore.get(); }
    bool IsTranslating() const { return translating != 0; }
    int GetMessageCharset() const { return messageCharset; }
    bool IsCharsetUndecided() const { return charsetUndecided != 0; }
    int GetErrorCount() const { return errorCount; }
    void CountError() { ++errorCount; }
    void SetErrorCount(int n) { errorCount = n; }
    int GetXfiles() const { return xfiles; }
    int GetNocase() const { return nocase; }
    int GetSecurity() const { return security; }
    int GetUnicode() const { return unicode; }
    int GetSyncTime() const { return syncTime; }
    void SetSyncTime(int t) { syncTime = t; }
    bool IsServerKeyChecked() const { return serverKeyChecked != 0; }
    // The answer of the last prompt (re-sent for "noprompt").
    StrBuf& LastPromptAnswer() { return lastPromptAnswer; }
    // The digest of the password typed at the last digest prompt.
    StrBuf& StoredPasswordHash() { return passwordHash; }
    // The server address named by the last "client-Crypto".
    StrBuf& CryptoServerAddress() { return cryptoAddress; }
    // The server address the password was resolved for.
    StrBuf& PasswordResolvedFor() { return resolvedFor; }
    StrBuf& SecondPasswordBuffer() { return password2; }
    StrBuf& PasswordBuffer() { return password; }

    // The login answers of "client-Prompt" ("digest" or "mangle" present and
    // a non-empty answer): computes the answer and replies. Defined with the
    // login handlers.
    static void AnswerLoginPrompt(Client* client, const StrPtr& answer, Error* e);

    // Server-to-client functions: the 47 rows of the function table.
    static void HandleOpenFile(Client* client, Error* e);
    static void HandleWriteFile(Client* client, Error* e);
    static void HandleCloseFile(Client* client, Error* e);
    static void HandleAckMatch(Client* client, Error* e);
    static void HandleDeleteFile(Client* client, Error* e);
    static void HandleChmodFile(Client* client, Error* e);
    static void HandleCheckFile(Client* client, Error* e);
    static void HandleConvertFile(Client* client, Error* e);
    static void HandleReconcileEdit(Client* client, Error* e);
    static void HandleMoveFile(Client* client, Error* e);
    static void HandleActionResolve(Client* client, Error* e);
    static void HandleOpenMerge(Client* client, Error* e);
    static void HandleWriteMerge(Client* client, Error* e);
    static void HandleCloseMerge(Client* client, Error* e);
    static void HandleReceiveFiles(Client* client, Error* e);
    // The largest piece of a file "client-SendFile" reads and sends at once
    // (filesys.bufsize when that is larger).
    static constexpr int SendFileChunk = 64 * 1024;
    static void HandleSendFile(Client* client, Error* e);
    static void HandleEditData(Client* client, Error* e);
    static void HandleInputData(Client* client, Error* e);
    static void HandleReconcileAdd(Client* client, Error* e);
    static void HandleReconcileFlush(Client* client, Error* e);
    static void HandleExactMatch(Client* client, Error* e);
    static void HandlePrompt(Client* client, Error* e);
    static void HandleProgress(Client* client, Error* e);
    static void HandleErrorPause(Client* client, Error* e);
    static void HandleHandleError(Client* client, Error* e);
    static void HandleMessage(Client* client, Error* e);
    static void HandleOutputError(Client* client, Error* e);
    static void HandleOutputInfo(Client* client, Error* e);
    static void HandleOutputText(Client* client, Error* e);
    static void HandleOutputBinary(Client* client, Error* e);
    static void HandleFstatInfo(Client* client, Error* e);
    static void HandleFstatPartial(Client* client, Error* e);
    static void HandleAck(Client* client, Error* e);
    static void HandlePing(Client* client, Error* e);
    static void HandleCrypto(Client* client, Error* e);
    static void HandleSetPassword(Client* client, Error* e);
    static void HandleSSO(Client* client, Error* e);
    static void HandleProtocol(Client* client, Error* e);
    static void HandleErrorHandler(Client* client, Error* e);

    // The function table (47 rows and a null row).
    static const RpcFunction* FunctionTable();

    // The common frame after a handler read its variables: true when the
    // handler must end (a fatal e stays for the dispatcher, a lesser one is
    // reported as by ReportError).
    [[nodiscard]] bool EndsHandler(Error* e);

private:
    void ReloadConfigFiles();
    const StrPtr& CachedSetting(StrBuf& buf, const char* name, const char* fallback);
    void DropCommandVars() { commandVarsHeld = false; }

    HandleTable handles;
    std::unique_ptr<CharSetCvt> dialogFromUtf8;
    std::unique_ptr<CharSetCvt> dialogToUtf8;
    StrDict* messageDict;
    StrDict* fileNameDict;
    std::unique_ptr<TransDict> messageTrans;
    std::unique_ptr<TransDict> fileNameTrans;
    std::unique_ptr<StrBufDict> fstatVars;
    bool fstatPending = false;
    int charsetUndecided = 1;
    int contentCharset = 0;
    int messageCharset = 0;
    int xfiles = -1;
    int nocase = 0;
    int security = 0;
    int unicode = 0;
    ClientUser* ui[RingSize] = {};
    int head = 0;
    int tail = 0;
    int waited = 0;
    int serverKeyChecked = 0;
    int errorCount = 0;

    StrBuf charset;
    StrBuf clientName;
    StrBuf clientPath;
    StrBuf cwd;
    StrBuf host;
    StrBuf osName;
    StrBuf prog;
    StrBuf port;
    StrBuf cryptoAddress;
    StrBuf user;
    StrBuf password;
    StrBuf password2;
    StrBuf resolvedFor;
    StrBuf language;
    StrBuf ticketFile;
    StrBuf reservedName;
    StrBuf trustFile;
    StrBuf passwordHash;
    StrBuf lastPromptAnswer;
    StrBuf loginSso;
    StrBuf zeroSync;
    StrBuf ignoreFile;
    StrBuf receiveProgram;
    StrBuf charsetVar;
    StrBuf initRoot;
    // The permitted roots as resolved for this connection.
    ResolvedRoots permittedRoots;

    StrPtr defaultProg;
    EnvSettings* settings;
    std::unique_ptr<EnvSettings> ownSettings;
    std::unique_ptr<IgnoreRules> ignore;
    int flags = 0;
    int translating = 0;
    int protocolVarsSet = 0;
    int syncTime = 0;
    int cwdFromHost = 1;
    bool serverMode = false;
    std::unique_ptr<ClientUserNULL> nullUi;
    StrBuf protocolAnswer;
    // The zero-terminated name of the function Confirm invokes, its storage
    // kept for the next. Invoke reads the name only before it dispatches,
    // so a handler's Confirm may write it meanwhile.
    StrBuf invokedName;
    // The same for StartCommand's "user-<command>", whose prefix stays from
    // one command to the next.
    static constexpr char CommandPrefix[] = "user-";
    StrBuf commandName;
    // The Error "client-Message" shows, kept with its storage for the next
    // message; one that arrives while another is shown gets its own. While
    // shown it borrows the received variables; nothing reads it between
    // messages.
    Error shownMessage;
    bool showingMessage = false;
    // The encoded variables from "client" to "clientCase" that the last
    // command sent, sent again as they are while nothing they come from has
    // changed: no setter of theirs ran (each drops them), and the settings'
    // change count and the case mode are the ones they were made with.
    StrBuf commandVars;
    bool commandVarsHeld = false;
    uint64_t commandVarsSettings = 0;
    int commandVarsCase = 0;
};

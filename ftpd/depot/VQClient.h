// VQClient: the FTP server's connection to the depot server, one per FTP
// session (and one in the autosync job). It owns the ClientApi, knows its
// user's credentials and workspace, and offers one operation per server
// command the FTP server runs. Each operation builds the argument words,
// installs a VQCmd handler as the receiver of the replies (the VQClient is
// itself the ClientUser of every run), runs the command and turns the
// handler's findings into a plain result; failures come back in the Error.
//
// The client runs in server mode: it acts for remote users, so nothing the
// depot server sends may start a local program or reach standard output.
//
// Words that come from the FTP side must pass QuotePathWord before they are
// given to an operation, so that no FTP text becomes a server wildcard or a
// revision specifier by accident.
#pragma once

#include "ftpd/depot/VQUi.h"
#include "support/spec/SpecData.h"
#include "support/text/StrBuf.h"

#include <cstddef>
#include <memory>
#include <vector>

class ClientApi;
class Error;
class FtpFileList;
class FtpNameList;
class FtpUserInfo;

// What runs before each depot command of a VQClient and may stop it: the
// workspace gate, proving that the hold the command runs under still orders
// the workspace's other sessions (a higher layer hands it down).
class VQStepGuard {
public:
    virtual ~VQStepGuard() = default;
    // False, with e set, when the command must not run.
    [[nodiscard]] virtual bool BeforeStep(Error* e) = 0;
};

class VQClient : public VQUi {
public:
    // Flag bits of Integrate.
    enum IntegFlags : int {
        IntegDeletedTarget = 1, // "-d": the target is deleted at head
        IntegForce = 2,         // "-f": integrate again what was integrated
    };

    // What a lock came to. LockedByOther is the server's answer that another
    // workspace holds the lock (a run that names no locked file is taken the
    // same way); the Error stays clean. Failed: the Error says why.
    enum class LockResult { Locked, LockedByOther, Failed };
    // What an integration came to; AlreadyIntegrated leaves the Error clean.
    enum class IntegResult { Integrated, AlreadyIntegrated, Failed };

    VQClient();
    ~VQClient() override;
    VQClient(const VQClient&) = delete;
    VQClient& operator=(const VQClient&) = delete;

    // Credentials and identity, set before Connect.
    void SetPort(const StrPtr& v) { port = v; }
    void SetUser(const StrPtr& v) { user = v; }
    void SetClient(const StrPtr& v) { client = v; }
    // The earlier password's bytes are overwritten first.
    void SetPassword(const StrPtr& v);
    void SetProgramName(const StrPtr& v) {
        programName = v;
        programGiven = false;
    }
    void SetVersion(const StrPtr& v) { version = v; }
    const StrBuf& GetPort() const { return port; }
    const StrBuf& GetUserName() const { return user; }
    const StrBuf& GetClient() const { return client; }
    const StrBuf& GetProgramName() const { return programName; }
    const StrBuf& GetVersion() const { return version; }

    // Opens the server session: protocol variables, "info", translation for a
    // Unicode server, the workspace form (logging in and reading it again when
    // a server above level 16 refuses it), and the current directory at the
    // workspace root. A failed connect or "info" leaves no api; a failed
    // workspace read finishes the session and keeps the failure in e.
    void Connect(Error* e);
    // Finishes the session; a failure of the finish is reported into e.
    // Nothing without an api.
    void Disconnect(Error* e);
    // True when the connection to the depot server has been lost: a command
    // found it ended, the server has closed it since (looked at without
    // waiting), or a Reconnect failed. Disconnect clears it.
    [[nodiscard]] bool IsLost();
    // After a lost connection: connects again with the same credentials,
    // proves the password again ("login") and works in the workspace root
    // again. A failure leaves the client not connected and still lost.
    void Reconnect(Error* e);
    // True when the last Connect failed because the depot server could not
    // be reached or the connection ended on the way (not a refusal).
    bool WasUnreachable() const { return unreachable; }
    // True when the last Connect or Reconnect reached the server and its
    // "login" was refused (a changed password, a user no longer there).
    bool LoginRefused() const { return loginRefused; }
    void NoteUnreachable() { unreachable = true; }

    // The argument words of one command, made where the command is called
    // and never copied: up to three words (a braced list at the call, kept
    // inside), or borrowed from a vector or from an array and its count.
    class ArgWords {
    public:
        ArgWords() = default;
        ArgWords(const StrPtr& a) : own{a}, count(1) {} // NOLINT: a braced list at the call
        ArgWords(const StrPtr& a, const StrPtr& b) : own{a, b}, count(2) {}
        ArgWords(const StrPtr& a, const StrPtr& b, const StrPtr& c) : own{a, b, c}, count(3) {}
        ArgWords(const std::vector<StrPtr>& words) // NOLINT: a vector passes as it is
            : borrowed(words.data()), count(words.size()) {}
        ArgWords(const StrPtr* words, size_t n) : borrowed(words), count(n) {}
        ArgWords(const ArgWords&) = delete;
        ArgWords& operator=(const ArgWords&) = delete;

        const StrPtr* data() const { return borrowed ? borrowed : own; }
        const StrPtr* begin() const { return data(); }
        const StrPtr* end() const { return data() + count; }
        size_t size() const { return count; }
        bool empty() const { return count == 0; }

    private:
        StrPtr own[3];
        const StrPtr* borrowed = nullptr;
        size_t count = 0;
    };

    // Asked before each command that reports into a handler; nullptr: none.
    void SetStepGuard(VQStepGuard* g) { stepGuard = g; }

    // Runs one command with the given argument words through ui (the "ftp"
    // debug level 8 traces it). Without an api nothing runs.
    void Run(const char* command, const ArgWords& args, ClientUser* ui);

    int IsUnicode() const { return unicode; }
    // True from a successful server connect until the session is finished
    // (Disconnect, or a failed connect); commands run only while it holds.
    bool IsConnected() const { return live; }
    // 0 until "info" has run.
    int GetServerLevel() const { return serverLevel; }
    // The workspace root as last read by GetClientRoot.
    const StrBuf& GetRoot() const { return root; }
    // This connection's workspace form as last read by GetClientSpec for the
    // connection's own workspace, and the definition it came with.
    SpecDataTable* GetWorkspaceSpec() { return &workspaceSpec; }
    // True when the form of workspace name is held: the connection's own,
    // read without a failure since the connect (or the last save).
    bool HoldsOwnSpec(const StrPtr& name) const;
    // Whether the held form is of a workspace the depot has: a form for a
    // new one comes without the "Update" and "Access" times.
    [[nodiscard]] int OwnSpecExists();
    // True when no file is opened in the workspace as far as this connection
    // knows: the last "opened" listed none, and no command since could open
    // one.
    bool KnowsNothingOpened() const { return nothingOpened; }
    const StrBuf& GetSpecDefinition() const { return specDefinition; }
    // Null before the first Connect.
    ClientApi* GetApi() { return api.get(); }
    // The command's current directory on the connection (the workspace root
    // after Connect); empty without an api.
    StrPtr GetCwd();
    // The host name this client gives the server with every command (the
    // VQHOST setting, else the system's); empty without an api.
    StrPtr GetHost();
    // True when "info" reported a server that compares names without case.
    bool IsCaseInsensitive() const { return nocase; }
    // Commands run on this object since construction.
    int CommandCount() const { return commands; }

    // The command operations.
    void Info(Error* e);
    void Login(Error* e);
    [[nodiscard]] int ClientExists(const StrPtr& name, Error* e);
    // Reads the form of workspace name into table (cleared first). The
    // definition is kept for SaveClientSpec.
    void GetClientSpec(const StrPtr& name, SpecDataTable* table, Error* e);
    void GetClientRoot(StrBuf* root, Error* e);
    // Sends table formatted by the kept definition; afterwards this
    // connection's workspace form is read again and its root becomes the
    // connection's current directory.
    void SaveClientSpec(SpecDataTable* table, Error* e);
    std::unique_ptr<FtpUserInfo> GetUser(const StrPtr& name, Error* e);
    void PendingChanges(FtpNameList* out, Error* e);
    void DeleteChange(const StrPtr& number, Error* e);
    // deleting, when given, also gets the files opened for delete; merging,
    // those opened for integrate.
    void Opened(int numberedOnly, FtpNameList* out, Error* e, FtpNameList* deleting = nullptr,
                FtpNameList* merging = nullptr);
    void Add(const StrPtr& file, Error* e);
    void Edit(const StrPtr& file, Error* e);
    void Delete(const StrPtr& file, Error* e);
    void Revert(const StrPtr& file, Error* e);
    void RevertUnchanged(FtpNameList* out, Error* e);
    // "revert -a" of the named files alone (not empty).
    void RevertUnchangedOf(const ArgWords& files, FtpNameList* out, Error* e);
    void Reopen(const StrPtr& file, const StrPtr& change, Error* e);
    [[nodiscard]] LockResult Lock(const StrPtr& file, Error* e);
    // Non-zero (owner set) when a workspace holds a lock on file; 0 on error.
    [[nodiscard]] int GetLockOwner(const StrPtr& file, StrBuf* owner, Error* e);
    // Syncs file followed directly by revision ("#head", "#none", or empty
    // for the default); 1 on success.
    [[nodiscard]] int Sync(const StrPtr& file, const StrPtr& revision, Error* e);
    // One "sync" of many words (each a file followed by its revision); 1
    // when no file failed. A failing file does not stop the others.
    [[nodiscard]] int SyncFiles(const ArgWords& words, Error* e);
    void Print(const StrPtr& file, StrBuf* out, Error* e);
    void Fstat(const StrPtr& path, FtpFileList* out, int includeDeleted, Error* e);
    // One directory entry per depot directory below path, at its local path.
    void Dirs(const StrPtr& path, FtpFileList* out, Error* e);
    [[nodiscard]] IntegResult Integrate(const StrPtr& from, const StrPtr& to, int flags, Error* e);
    void Resolve(const StrPtr& file, const StrPtr& flag, Error* e);
    // Submits the default changelist with description. With names in files,
    // only those; with an empty list, every file of the changelist, whose
    // names are then appended to files.
    // committed, when given, receives the number of files the depot
    // reported committed.
    void Submit(const StrPtr& description, FtpNameList* files, Error* e, int* committed = nullptr);

    // How the server is to read a path word from the FTP side: as one
    // literal path, or as a listing pattern whose '*' is its wildcard.
    enum class PathWord { Literal, Pattern };
    // The one rule of which FTP-side path words reach the server: true when
    // it would read no part of word as a wildcard ("*" outside a pattern,
    // "...", "%%" and a digit) or a revision specifier ('@', '#'); else
    // false, with e failed naming the whole word.
    [[nodiscard]] static bool CheckPathWord(const StrPtr& word, PathWord kind, Error* e);
    // Appends word to out as one literal path for a command argument, or
    // refuses it (false, out unchanged, e failed) as CheckPathWord does. The
    // caller may append a wildcard of its own after.
    [[nodiscard]] static bool QuotePathWord(const StrPtr& word, StrBuf* out, Error* e);

private:
    // Installs handler, runs, uninstalls; the caller then takes the result.
    void RunWith(VQCmd* handler, const char* command, const ArgWords& args);
    // RunWith, then the handler's failure reported into e.
    void RunInto(VQCmd* handler, const char* command, const ArgWords& args, Error* e);
    // A command whose output says nothing the caller needs.
    void RunSilent(const char* command, const ArgWords& args, Error* e);
    void ReadOwnSpec(Error* e);
    // The connection's current directory := the workspace form's "Root".
    void WorkInWorkspaceRoot();

    std::unique_ptr<ClientApi> api;
    VQStepGuard* stepGuard = nullptr;
    StrBuf port, user, client, password, programName, version;
    int serverLevel = 0;
    int unicode = 0;
    bool nocase = false;
    bool live = false;
    bool unreachable = false;
    bool loginRefused = false;
    bool lost = false;
    int commands = 0;
    // The api keeps the program name from one command to the next: it is
    // given again only after a change or to a new api.
    bool programGiven = false;
    StrBuf root;
    bool ownSpecHeld = false;
    bool nothingOpened = false;
    SpecDataTable workspaceSpec;
    StrBuf specDefinition;
};

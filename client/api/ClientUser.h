// ClientUser: the user-interface side of one client-library command. The
// client core and its server-to-client handlers never print, prompt or launch
// tools themselves; they call the ClientUser the caller passed to
// ClientApi::Run. The defaults make up a console client: text to standard
// output, errors to standard error, prompts read from standard input, and
// editor, diff, merge and pager programs chosen by settings, started through
// posix_spawn from argument vectors (never a shell).
//
// "Output" operations are the entry points: they call their "Write"
// counterpart and return 0, so a subclass can intercept either level.
//
// ClientUserNULL prints nothing and copies reported errors into an Error its
// creator owns. ClientUtil holds the launchers the defaults use.
//
// A ClientUser whose Client is in server mode (Client::SetServerMode) runs no
// external program: no editor, pager, external diff or merge tool.
#pragma once

#include "support/text/StrBuf.h"

#include <memory>

class ActionResolve;
class Client;
class ClientMerge;
class ClientProgress;
class EnvSettings;
class Error;
class FileSys;
class PathSys;
class StrBufArray;
class StrDict;

class ClientUser {
public:
    ClientUser();
    virtual ~ClientUser();
    ClientUser(const ClientUser&) = delete;
    ClientUser& operator=(const ClientUser&) = delete;

    virtual void InputData(StrBuf* data, Error* e);
    virtual void HandleError(Error* e);
    virtual void Message(Error* e);
    virtual int OutputError(const char* text);
    virtual void WriteError(const char* text);
    virtual int OutputInfo(char level, const char* text);
    virtual void WriteInfo(char level, const char* text);
    virtual int OutputBinary(const char* data, int length);
    virtual void WriteBinary(const char* data, int length);
    virtual int OutputText(const char* data, int length);
    virtual void WriteText(const char* data, int length);
    // The record is valid during the call only.
    virtual void OutputFstatInfo(StrDict* record);
    // Non-zero when the record collected so far is complete.
    [[nodiscard]] virtual int OutputFstatPartial(StrDict* record);
    virtual void PromptFull(const StrPtr* message, StrBuf* response, int noEcho, int noOutput,
                            Error* e);
    virtual void Prompt(const StrPtr* message, StrBuf* response, int noEcho, Error* e);
    virtual void ErrorPause(const char* text, Error* e);
    virtual void EditFile(FileSys* file, Error* e);
    // output may be null (standard output).
    virtual void DiffFilesToOutput(FileSys* a, FileSys* b, FileSys* output, int page,
                                   const char* diffFlags, Error* e);
    virtual void DiffFiles(FileSys* a, FileSys* b, int page, const char* diffFlags, Error* e);
    virtual void MergeFiles(FileSys* base, FileSys* theirs, FileSys* yours, FileSys* result,
                            Error* e);
    // The resolution chosen (a MergeStatus value).
    [[nodiscard]] virtual int ResolveAction(ActionResolve* resolve, int preview, Error* e);
    [[nodiscard]] virtual int ResolveMerge(ClientMerge* merger, Error* e);
    virtual int Help(const char* const* lines);
    virtual void WriteHelp(const char* const* lines);
    virtual std::unique_ptr<FileSys> CreateFileSys(int fileType);
    // A progress display of the given kind, or null for none.
    virtual std::unique_ptr<ClientProgress> CreateProgress(int kind);
    virtual int WantsProgress();
    virtual void CommandDone();
    virtual void SetOutputCharset(int charset);
    virtual void DisableInterruptCleanup();
    virtual void SetQuiet();
    virtual int IsInteractive();
    virtual int WantsMessageType();

    // Stored by Client::StartCommand when this object enters the command ring.
    void SetClient(Client* c, EnvSettings* s) {
        client = c;
        settings = s;
    }
    Client* GetClient() const { return client; }
    EnvSettings* GetSettings() const { return settings; }
    int GetOutputCharset() const { return outputCharset; }
    bool IsQuiet() const { return quiet != 0; }
    void SetPrompting(int on) { prompting = on; }
    void SetMessageType(int on) { messageType = on; }
    // The file last handed to the editor, whose fate waits for the server.
    const StrBuf& GetEditedFile() const { return editedFile; }
    // Takes the file off the pending edited file when it is that file: its
    // fate is then its owner's (a merge dialogue's), and the next message
    // from the server neither deletes nor reports it.
    void ForgetEditedFile(const StrPtr& path);
    bool IsBinaryOutput() const { return binaryOutput != 0; }

protected:
    // True when the client serves other users, so no external program runs.
    bool InServerMode() const;

    Client* client = nullptr;
    EnvSettings* settings = nullptr;
    int binaryOutput = 0;
    int quiet = 0;
    int prompting = 0;
    int outputCharset = 0;
    StrBuf editedFile;
    int messageType = 0;

private:
    void DropEditedFile();

    // The text of the info message being shown, its storage kept for the next.
    StrBuf infoText;
    bool showingInfo = false;
};

class ClientUserNULL : public ClientUser {
public:
    // target (owned by the creator, may be null) receives reported errors.
    explicit ClientUserNULL(Error* target) : target(target) {}
    void HandleError(Error* e) override;
    void WriteError(const char*) override {}
    void WriteInfo(char, const char*) override {}
    void WriteText(const char*, int) override {}
    void SetTarget(Error* e) { target = e; }

private:
    Error* target;
};

class ClientUtil {
public:
    // Runs VQEDITOR, else EDITOR, else "vi" when SHELL is set, else "notepad"
    // on the file, attached to the console.
    static void RunEditor(FileSys* file, EnvSettings* settings, Error* e);
    // Runs program with the non-null arguments, each as one argument; with a
    // pager, the tool's standard output feeds the pager's standard input.
    static void RunExternalTool(const char* program, const char* a1, const char* a2, const char* a3,
                                const char* a4, const char* a5, const char* pager, Error* e);
    // The editor command the settings name (see RunEditor).
    static void EditorCommand(EnvSettings* settings, StrBuf& out);
    // The local file-type word of the server's "type" value (null: text);
    // defined with the file-transfer handlers.
    static int DecodeFileType(const StrPtr* type);
    // Permission kind 1 for exactly "rw", else 0: through
    // FileSys::ChmodOrReplace, or through FileSys::Chmod only (defined with
    // the file-transfer handlers).
    static void ChmodPermsOrCopy(FileSys* f, const StrPtr& perms, Error* e);
    static void ChmodPerms(FileSys* f, const StrPtr& perms, Error* e);
    // The summary scan's folding of a new file's path into the top-level
    // directory that holds it ("dir/..."); false when it lies directly in
    // the top directory (the path is then its parent). Defined with the
    // reconcile handlers.
    static bool MatchDepotDir(PathSys* path, const StrPtr& top, StrBufArray& visited, int& pos,
                              bool skipCurrent);
};

// VQCmd and its fifteen handlers: the receivers of one server command's
// output. Each knows which server errors of its command are harmless, which
// values of the tagged records matter and what to hand back; the first-class
// failure is kept in the handler's own Error and reaches the caller through
// Result, so nothing is printed.
//
// A handler refers to the caller's lists and buffers; it owns only its kept
// error and its scalar members. It lives for one VQClient operation.
#pragma once

#include "support/error/Error.h"
#include "support/text/StrBuf.h"

class FtpFileList;
class FtpNameList;
class SpecDataTable;
class StrDict;

class VQCmd {
public:
    VQCmd() = default;
    virtual ~VQCmd();
    VQCmd(const VQCmd&) = delete;
    VQCmd& operator=(const VQCmd&) = delete;

    // The base of every slot but HandleError and Result is the no-handler
    // failure: a report this command has no use for fails the command.
    virtual void WriteInfo(char level, const char* text);
    // False when WriteInfo has no use for the lines: they need not even be
    // formatted.
    virtual bool TakesInfo() const { return true; }
    virtual void OutputFstatInfo(StrDict* record);
    // Keeps a copy of the reported error (a later one replaces it).
    virtual void HandleError(Error* reported);
    virtual void InputData(StrBuf* data, Error* e);
    virtual void WriteText(const char* data, int length);
    virtual void Prompt(const StrPtr* message, StrBuf* response, int noEcho, Error* e);
    // 1 when the kept error has not failed; otherwise the kept error is copied
    // into caller and 0 returned.
    [[nodiscard]] virtual int Result(Error* caller);
    // The kept error copied into caller when it has failed: for a command
    // whose result is its Error alone.
    void Report(Error* caller) const;

    // to := a copy of from with its messages expanded (packed and unpacked).
    static void CopyError(const Error& from, Error* to);

    const Error& Kept() const { return kept; }

protected:
    // Sets the no-handler failure in the kept error.
    void NoHandler();
    // True (and reported cleared) when the formatted text of reported holds
    // one of the texts of the null-ended list.
    [[nodiscard]] static bool ClearIfHarmless(Error* reported, const char* const* harmless);
    // Keeps reported (as the base HandleError) unless it is harmless.
    void KeepUnlessHarmless(Error* reported, const char* const* harmless);
    // The status when the kept error has not failed; else as Result, 0.
    [[nodiscard]] int StatusResult(int status, Error* caller);

    Error kept;
};

// A command whose info lines and records say nothing the caller needs; the
// quiet handlers below build on it (one that reads the lines after all
// says so in TakesInfo too).
class VQCmdSilent : public VQCmd {
public:
    void WriteInfo(char, const char*) override {}
    bool TakesInfo() const override { return false; }
    void OutputFstatInfo(StrDict*) override {}
};

class VQCmdChanges : public VQCmd {
public:
    VQCmdChanges(const StrPtr& workspace, FtpNameList* out) : workspace(workspace), out(out) {}
    void OutputFstatInfo(StrDict* record) override;

private:
    StrBuf workspace;
    FtpNameList* out;
};

class VQCmdClients : public VQCmd {
public:
    explicit VQCmdClients(const StrPtr& wanted) : wanted(wanted) {}
    void OutputFstatInfo(StrDict* record) override;
    [[nodiscard]] int Result(Error* caller) override { return StatusResult(found, caller); }

private:
    StrBuf wanted;
    int found = 0;
};

class VQCmdDirs : public VQCmd {
public:
    explicit VQCmdDirs(FtpFileList* out) : out(out) {}
    void OutputFstatInfo(StrDict* record) override;

private:
    FtpFileList* out;
};

class VQCmdFstat : public VQCmd {
public:
    VQCmdFstat(FtpFileList* out, int includeDeleted) : out(out), includeDeleted(includeDeleted) {}
    void OutputFstatInfo(StrDict* record) override;
    void HandleError(Error* reported) override;
    // The local file of an opened record is read for its size and time only
    // when it lies under this directory (none set: never).
    void SetWorkspaceRoot(const StrPtr& r) { root = r; }

private:
    FtpFileList* out;
    int includeDeleted;
    StrBuf root;
};

class VQCmdInteg : public VQCmdSilent {
public:
    void HandleError(Error* reported) override;
    [[nodiscard]] int Result(Error* caller) override { return StatusResult(status, caller); }

private:
    int status = 1;
};

class VQCmdLock : public VQCmd {
public:
    void WriteInfo(char level, const char* text) override;
    void OutputFstatInfo(StrDict* record) override;
    void HandleError(Error* reported) override;
    [[nodiscard]] int Result(Error* caller) override {
        return StatusResult(refused ? 0 : status, caller);
    }

private:
    int status = 0;
    // Set for good by "already locked by": later output cannot undo it.
    bool refused = false;
};

class VQCmdLocker : public VQCmd {
public:
    explicit VQCmdLocker(StrBuf* owner) : owner(owner) {}
    void OutputFstatInfo(StrDict* record) override;
    int LockCount() const { return locks; }

private:
    StrBuf* owner;
    int locks = 0;
};

class VQCmdLogin : public VQCmd {
public:
    explicit VQCmdLogin(const StrPtr& password) : password(password) {}
    ~VQCmdLogin() override { password.Wipe(); }
    VQCmdLogin(const VQCmdLogin&) = delete;
    VQCmdLogin& operator=(const VQCmdLogin&) = delete;
    void WriteInfo(char, const char*) override {}
    void HandleError(Error* reported) override;
    void Prompt(const StrPtr* message, StrBuf* response, int noEcho, Error* e) override;

private:
    StrBuf password;
};

class VQCmdOpened : public VQCmd {
public:
    // deleting, when given, also gets the files opened for delete; merging,
    // those opened for integrate (a merge, resolved or not).
    VQCmdOpened(int numberedOnly, FtpNameList* out, FtpNameList* deleting = nullptr,
                FtpNameList* merging = nullptr)
        : numberedOnly(numberedOnly), out(out), deleting(deleting), merging(merging) {}
    void OutputFstatInfo(StrDict* record) override;
    // The opened files listed, in any changelist.
    int Records() const { return records; }

private:
    int numberedOnly;
    FtpNameList* out;
    FtpNameList* deleting;
    FtpNameList* merging;
    int records = 0;
};

class VQCmdPrint : public VQCmdSilent {
public:
    explicit VQCmdPrint(StrBuf* out) : out(out) {}
    void WriteText(const char* data, int length) override;

private:
    StrBuf* out;
};

class VQCmdResolve : public VQCmdSilent {
public:
    void HandleError(Error* reported) override;
};

class VQCmdRevert : public VQCmd {
public:
    explicit VQCmdRevert(FtpNameList* out) : out(out) {}
    void WriteInfo(char level, const char* text) override;
    void OutputFstatInfo(StrDict* record) override;
    void HandleError(Error* reported) override;

private:
    FtpNameList* out;
};

class VQCmdSpec : public VQCmdSilent {
public:
    // The form is read into table; definition receives the form's definition
    // and is what InputData formats the table by.
    VQCmdSpec(SpecDataTable* table, StrBuf* definition) : table(table), definition(definition) {}
    void OutputFstatInfo(StrDict* record) override;
    void InputData(StrBuf* data, Error* e) override;

private:
    SpecDataTable* table;
    StrBuf* definition;
};

// The form exchange of "change -o" and "submit -i"; the submit's report of
// each file it committed ("<action> <depot file>#<revision>") is counted.
class VQCmdSubmit : public VQCmdSpec {
public:
    using VQCmdSpec::VQCmdSpec;
    void WriteInfo(char level, const char* text) override;
    bool TakesInfo() const override { return true; }
    int Committed() const { return committed; }

private:
    int committed = 0;
};

class VQCmdSync : public VQCmdSilent {
public:
    void HandleError(Error* reported) override;
};

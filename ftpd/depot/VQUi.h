// VQUi: the ClientUser of every server command the FTP server runs. It
// prints nothing itself: each report of the running command goes to the
// command output handler (VQCmd) that the running VQClient operation
// installed, which decides what it means.
#pragma once

#include "client/api/ClientUser.h"

class VQCmd;

class VQUi : public ClientUser {
public:
    VQUi() = default;
    ~VQUi() override;

    void InputData(StrBuf* data, Error* e) override;
    void HandleError(Error* e) override;
    // An info line that the running command has no use for is dropped
    // unformatted. A depot server key that is not trusted is told with what
    // trusts it here: the trust file's line, not a client command.
    void Message(Error* e) override;
    // A server error sent as plain text ("client-OutputError") fails the
    // command like any other error: it reaches the handler as a failed Error.
    int OutputError(const char* text) override;
    void WriteInfo(char level, const char* text) override;
    void WriteText(const char* data, int length) override;
    // Binary output goes to the handler like text (never to standard output,
    // which may be the FTP control connection).
    void WriteBinary(const char* data, int length) override;
    void OutputFstatInfo(StrDict* record) override;
    void Prompt(const StrPtr* message, StrBuf* response, int noEcho, Error* e) override;

    // The handler of the running command; null between commands.
    void SetHandler(VQCmd* h) { handler = h; }
    VQCmd* GetHandler() const { return handler; }

protected:
    VQCmd* handler = nullptr;
};

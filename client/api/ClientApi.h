// ClientApi: the public entry to the client library, the only type through
// which the FTP server talks to the version-control server. It owns one
// Client and forwards every operation to it. As a StrDict, lookups and
// additions go to the client's message dictionary, so the command's
// arguments given with SetArgs travel with the next message sent.
//
// Calling order: construct; SetProtocol, SetPort, SetUser, SetClientName,
// SetPassword as wanted; Connect; when it succeeded, any number of Run calls,
// each preceded by SetProg, SetVersion, SetArgs and SetCwd or SetTranslation
// where wanted; Finish; destroy.
#pragma once

#include "support/text/StrBuf.h"
#include "support/text/StrDict.h"

#include <memory>

class Client;
class ClientUser;
class Error;

class ClientApi : public StrDict {
public:
    ClientApi();
    ~ClientApi() override;
    ClientApi(const ClientApi&) = delete;
    ClientApi& operator=(const ClientApi&) = delete;

    const StrPtr* FindVar(const StrPtr& name) override;
    void AddVar(const StrPtr& name, const StrPtr& value) override;
    void EraseVar(const StrPtr&) override {}
    int GetVarAt(int, StrRef&, StrRef&) override { return 0; }
    void ClearVars() override {}

    void SetProtocol(const char* name, const char* value);
    void SetPort(const char* address);
    void SetUser(const char* user);
    void SetClientName(const char* name);
    void SetPassword(const char* password);
    void SetCwd(const char* directory);
    void SetProg(const StrPtr* name);
    void SetVersion(const StrPtr* version);
    void SetTranslation(int message, int content, int fileNames, int dialog);
    // For a client that acts for other users (every FTP session).
    void SetServerMode(bool on);
    // A name that no path the server names may pass through (a directory
    // of the caller's own beside or inside a workspace).
    void SetReservedName(const char* name);

    void Connect(Error* e);
    // ui null: nothing is shown.
    void Run(const char* command, ClientUser* ui);
    // Non-zero when e failed or an error was reported during the session.
    [[nodiscard]] int Finish(Error* e);

    const StrPtr* GetProtocol(const char* name);
    const StrPtr* GetClientName();
    const StrPtr* GetCwd();

    // The owned Client, for the library's own code and tests.
    Client* GetClient() { return client.get(); }

private:
    std::unique_ptr<Client> client;
    void* reserved = nullptr;
};

// ClientApi: forwards every operation to its Client.
#include "client/api/ClientApi.h"

#include "client/api/Client.h"

// Wraps one owned Client in an interface of C strings and pointers: text arguments become StrPtr
// on the way in, and settings come back as pointers to what the Client holds. Variable lookups and
// additions go to the Client's message dictionary instead of the Client itself.
ClientApi::ClientApi() : client(std::make_unique<Client>()) {}

// Defined here because unique_ptr needs the complete Client type to delete it, and the header only
// forward-declares it.
ClientApi::~ClientApi() = default;

const StrPtr* ClientApi::FindVar(const StrPtr& name) {
    return client->GetMessageDict()->FindVar(name);
}

void ClientApi::AddVar(const StrPtr& name, const StrPtr& value) {
    client->GetMessageDict()->AddVar(name, value);
}

void ClientApi::SetProtocol(const char* name, const char* value) {
    client->SetProtocol(StrPtr(name), StrPtr(value));
}

void ClientApi::SetPort(const char* address) {
    client->SetPort(StrPtr(address));
}

void ClientApi::SetUser(const char* user) {
    client->SetUser(StrPtr(user));
}

void ClientApi::SetClientName(const char* name) {
    client->SetClientName(StrPtr(name));
}

void ClientApi::SetPassword(const char* password) {
    client->SetPassword(StrPtr(password));
}

void ClientApi::SetCwd(const char* directory) {
    client->SetCwd(StrPtr(directory));
}

void ClientApi::SetProg(const StrPtr* name) {
    client->SetProg(name ? *name : StrPtr());
}

void ClientApi::SetVersion(const StrPtr* version) {
    // A null version is passed on as an empty one, for which the Client adds nothing to the
    // message.
    client->SetVersion(version ? *version : StrPtr());
}

void ClientApi::SetTranslation(int message, int content, int fileNames, int dialog) {
    client->SetTranslation(message, content, fileNames, dialog);
}

void ClientApi::SetServerMode(bool on) {
    client->SetServerMode(on);
}

void ClientApi::SetReservedName(const char* name) {
    client->SetReservedName(StrPtr(name));
}

void ClientApi::Connect(Error* e) {
    client->Connect(e);
}

void ClientApi::Run(const char* command, ClientUser* ui) {
    client->Run(command, ui);
}

int ClientApi::Finish(Error* e) {
    return client->Finish(e);
}

const StrPtr* ClientApi::GetProtocol(const char* name) {
    return client->GetProtocol(StrPtr(name));
}

const StrPtr* ClientApi::GetClientName() {
    // The Client returns a reference, so this pointer is never null, unlike the result of
    // GetProtocol.
    return &client->GetClientName();
}

const StrPtr* ClientApi::GetCwd() {
    return &client->GetCwd();
}

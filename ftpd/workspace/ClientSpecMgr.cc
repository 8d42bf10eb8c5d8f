// Workspace forms through the session's VQClient.
#include "ftpd/workspace/ClientSpecMgr.h"

#include "ftpd/depot/MsgVQ.h"
#include "ftpd/depot/VQClient.h"
#include "ftpd/depot/VQCmd.h"
#include "ftpd/workspace/FtpManagers.h"
#include "ftpd/workspace/WorkspaceGate.h"
#include "support/error/Error.h"
#include "support/text/StrDict.h"

namespace {

// "clients" on a server that compares names without case: a workspace of
// another letter case is the same workspace.
class ClientsIgnoringCase : public VQCmd {
public:
    explicit ClientsIgnoringCase(const StrPtr& wanted) : wanted(wanted) {}
    void OutputFstatInfo(StrDict* record) override {
        // A wanted "bob-ws" is met by a record "Bob-WS"; a record without a client field is passed
        // over. Once set, found stays 1 whatever records follow.
        const StrPtr* ws = record->GetVar("client");
        if (ws && StrPtr::CompareNoCase(*ws, wanted) == 0)
            found = 1;
    }
    int Result(Error* caller) override { return StatusResult(found, caller); }

private:
    StrBuf wanted;
    int found = 0;
};

WorkspaceGate* GateOf(FtpManagers* managers) {
    return managers ? managers->Gate() : nullptr;
}

} // namespace

ClientSpecMgr::ClientSpecMgr(VQClient* c, FtpManagers* m) : client(c), managers(m) {}

ClientSpecMgr::~ClientSpecMgr() = default;

// Asks in one of three ways: the connection's own workspace is answered from what it holds, a
// case-sensitive server is asked for the one name, and a case-insensitive one has its list of
// workspaces searched. A 0 means "no such workspace" only while e is clean.
int ClientSpecMgr::Exists(const StrPtr& name, Error* e) {
    WorkspaceHold hold(GateOf(managers));
    // The connection read its own workspace's form when it connected.
    if (client->HoldsOwnSpec(name))
        return client->OwnSpecExists();
    if (!client->IsCaseInsensitive())
        return client->ClientExists(name, e);
    if (!client->IsConnected()) {
        e->Set(MsgVQ::NotConnected);
        return 0;
    }
    ClientsIgnoringCase h(name);
    client->SetHandler(&h);
    client->Run("clients", {}, client);
    // The handler lives in this stack frame, so the client must let go of it before the return.
    // Its result is read afterwards, once the command has delivered its records.
    client->SetHandler(nullptr);
    return h.Result(e);
}

void ClientSpecMgr::Get(const StrPtr& name, SpecDataTable* table, Error* e) {
    WorkspaceHold hold(GateOf(managers));
    client->GetClientSpec(name, table, e);
}

void ClientSpecMgr::Save(SpecDataTable* table, Error* e) {
    WorkspaceHold hold(GateOf(managers));
    client->SaveClientSpec(table, e);
}

void ClientSpecMgr::GetRoot(StrBuf* root, Error* e) {
    WorkspaceHold hold(GateOf(managers));
    client->GetClientRoot(root, e);
}

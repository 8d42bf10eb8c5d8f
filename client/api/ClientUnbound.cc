// Server-to-client functions and helpers whose real definitions are not in
// this build yet. Each handler answers as the RPC layer answers a function
// it does not know ("Internal function '%function%' unregistered!", after
// which "errorHandler" ends the connection); each helper fails or declines.
// A subject that gains its real code removes its rows from this file.
#include "client/api/Client.h"

#include "client/api/ClientUser.h"
#include "client/api/MsgClient.h"
#include "client/rpc/MsgRpc.h"
#include "support/files/FileSys.h"
#include "support/i18n/CharSetCvt.h"

namespace {

void Unbound(Client* client, Error* e) {
    const StrPtr* func = client->GetVar("func");
    e->Set(MsgRpc::Unregistered) << (func ? *func : StrPtr());
}

} // namespace

// Merge and resolve.
void Client::HandleOpenMerge(Client* client, Error* e) {
    Unbound(client, e);
}
void Client::HandleWriteMerge(Client* client, Error* e) {
    Unbound(client, e);
}
void Client::HandleCloseMerge(Client* client, Error* e) {
    Unbound(client, e);
}
void Client::HandleActionResolve(Client* client, Error* e) {
    Unbound(client, e);
}
int ClientUser::ResolveAction(ActionResolve*, int, Error*) {
    return 0;
}
int ClientUser::ResolveMerge(ClientMerge*, Error*) {
    return 0;
}

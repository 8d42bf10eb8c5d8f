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

// Reconcile and match.
void Client::HandleAckMatch(Client* client, Error* e) {
    Unbound(client, e);
}
void Client::HandleReconcileEdit(Client* client, Error* e) {
    Unbound(client, e);
}
void Client::HandleReconcileAdd(Client* client, Error* e) {
    Unbound(client, e);
}
void Client::HandleReconcileFlush(Client* client, Error* e) {
    Unbound(client, e);
}
void Client::HandleExactMatch(Client* client, Error* e) {
    Unbound(client, e);
}
void Client::StoreMatchCandidates(ClientFile*, Error* e) {
    e->Set(MsgRpc::Unregistered) << "client-OpenMatch";
}
void Client::PickClosestMatch(ClientFile*, Error* e) {
    e->Set(MsgRpc::Unregistered) << "client-CloseMatch";
}
CharSetCvt* Client::GetContentConverter(int direction) {
    const int cs = GetContentCharset();
    if (direction == 0)
        return CharSetCvt::GetCached(CharSetApi::Utf8, cs);
    if (direction == 1)
        return CharSetCvt::GetCached(cs, CharSetApi::Utf8);
    return nullptr;
}

// Trust.
void Client::RunTrustCommand(Error* e) {
    e->Set(MsgClient::TrustNotAvailable);
}
void Client::ReportUnknownFingerprint(const StrPtr&, const StrPtr&) {}

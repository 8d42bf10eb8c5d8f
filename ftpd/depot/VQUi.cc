// VQUi: every report of a running server command goes to its handler; a
// depot server key that is not trusted is told with what trusts it here.
#include "ftpd/depot/VQUi.h"

#include "client/api/Client.h"
#include "client/net/MsgNetSsl.h"
#include "ftpd/depot/MsgVQ.h"
#include "ftpd/depot/VQCmd.h"
#include "support/auth/TicketFile.h"
#include "support/error/Error.h"
#include "support/text/StrDict.h"

#include <cstring>

VQUi::~VQUi() = default;

void VQUi::InputData(StrBuf* data, Error* e) {
    if (handler)
        handler->InputData(data, e);
    else
        e->Set(MsgVQ::NoOutputHandler);
}

void VQUi::HandleError(Error* e) {
    if (handler)
        handler->HandleError(e);
    else
        ClientUser::HandleError(e);
}

namespace {

// The client library's key message names its own trust command, which this
// program does not have: the same message without it, and what an operator
// of this server does instead (the trust file's line, and where it goes).
void TellWhatTrustsTheKey(Error* e, Client* client) {
    StrDict* values = e->GetDict();
    if (!values)
        return;
    // Each lookup may reuse the storage of the one before: copied at once.
    StrBuf host, key;
    if (const StrPtr* v = values->GetVar(StrPtr("host")))
        host = *v;
    if (const StrPtr* v = values->GetVar(StrPtr("key")))
        key = *v;
    if (host.IsEmpty() || key.IsEmpty())
        return;
    StrBuf line(host);
    line.AppendCStr("=");
    line.AppendCStr(TicketFile::Trusted);
    line.AppendCStr(":");
    line.Append(key);
    const StrPtr trustFile = client ? client->GetTrustFile() : StrPtr();
    Error told;
    told.Set(e->MatchesId(MsgNetSsl::HostChanged) ? MsgNetSsl::HostChanged : MsgNetSsl::HostUnknown)
        << host << key;
    if (trustFile.Length())
        told.Set(MsgVQ::TrustTheKey) << line << trustFile << host;
    else
        told.Set(MsgVQ::TrustTheKeyNoFile) << line;
    e->CopyFrom(told);
}

} // namespace

void VQUi::Message(Error* e) {
    if (e->IsInfo() && handler && !handler->TakesInfo() && GetEditedFile().IsEmpty())
        return;
    if (e->MatchesId(MsgNetSsl::HostUnknown) || e->MatchesId(MsgNetSsl::HostChanged))
        TellWhatTrustsTheKey(e, GetClient());
    ClientUser::Message(e);
}

int VQUi::OutputError(const char* text) {
    if (!handler)
        return ClientUser::OutputError(text);
    StrPtr t(text);
    // The server's text ends with its own line end; the Error holds the message.
    while (!t.IsEmpty() && (t[t.Length() - 1] == '\n' || t[t.Length() - 1] == '\r'))
        t = StrPtr(t.Text(), t.Length() - 1);
    Error e;
    e.Set(MsgVQ::ServerText) << t;
    handler->HandleError(&e);
    return 0;
}

void VQUi::WriteInfo(char level, const char* text) {
    if (handler) {
        handler->WriteInfo(level, text);
        return;
    }
    Error e;
    e.Set(MsgVQ::NoOutputHandler);
    HandleError(&e);
}

void VQUi::WriteText(const char* data, int length) {
    if (handler)
        handler->WriteText(data, length);
}

void VQUi::WriteBinary(const char* data, int length) {
    if (handler && length > 0)
        handler->WriteText(data, length);
}

void VQUi::OutputFstatInfo(StrDict* record) {
    if (handler) {
        handler->OutputFstatInfo(record);
        return;
    }
    Error e;
    e.Set(MsgVQ::NoOutputHandler);
    HandleError(&e);
}

void VQUi::Prompt(const StrPtr* message, StrBuf* response, int noEcho, Error* e) {
    if (handler)
        handler->Prompt(message, response, noEcho, e);
    else
        e->Set(MsgVQ::NoOutputHandler);
}

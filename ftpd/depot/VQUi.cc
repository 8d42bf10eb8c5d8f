// VQUi: every report of a running server command goes to its handler.
#include "ftpd/depot/VQUi.h"

#include "ftpd/depot/MsgVQ.h"
#include "ftpd/depot/VQCmd.h"
#include "support/error/Error.h"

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

void VQUi::Message(Error* e) {
    if (e->IsInfo() && handler && !handler->TakesInfo() && GetEditedFile().IsEmpty())
        return;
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

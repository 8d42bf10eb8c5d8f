// Server-to-client functions that deliver a command's output, errors,
// prompts and progress to the current ClientUser, answer the server's
// keep-alive and protocol messages, and end a connection that went wrong.
//
// Variables meant for the user are read through the message dictionary
// (translated while a character set is set); protocol values (names,
// numbers, handles) from the Client itself.
#include "client/api/Client.h"

#include "client/api/ClientUser.h"
#include "client/api/MsgClient.h"
#include "client/api/ProgressReport.h"
#include "support/files/Md5Digest.h"
#include "support/error/Error.h"
#include "support/files/FileSys.h"
#include "support/i18n/CharSetCvt.h"
#include "support/i18n/TransDict.h"
#include "support/sys/ChildRunner.h"
#include "support/text/StrUtil.h"

namespace {

// Caps the filler that HandlePing builds, because its length comes from the server: a fileSize of
// 5000000 yields a desc of 1000000 bytes.
constexpr int maxPingBytes = 1000000;

// Takes the result of FindVar as it is: an absent variable gives otherwise, so HandleProgress can
// pass a missing type or units and get 0. The value is parsed as 64 bits and then narrowed to int.
int Number(const StrPtr* v, int otherwise = 0) {
    return v ? static_cast<int>(StrPtr::ParseInt64(*v)) : otherwise;
}

StrBuf Decimal(int64_t v) {
    StrBuf b;
    b.AppendInt(v);
    return b;
}

// Looks for "pass" anywhere in the prompt, in any case, by scanning a lowered copy: "Enter
// Password:" matches at index 6. HandlePrompt uses it to recognise a password question that the
// server did not mark noecho.
bool AsksForPassword(const StrPtr& prompt) {
    StrBuf lower(prompt);
    lower.LowerCase();
    const char* p = lower.Text();
    // Written as a sum because the length is unsigned: Length() - 4 would wrap for a prompt
    // shorter than four characters, while i + 4 just keeps the loop from starting.
    for (uint32_t i = 0; i + 4 <= lower.Length(); ++i)
        if (p[i] == 'p' && p[i + 1] == 'a' && p[i + 2] == 's' && p[i + 3] == 's')
            return true;
    return false;
}

} // namespace

// Shows an error that arrives packed into the single variable "data", unlike HandleMessage, which
// rebuilds its error from the whole dictionary.
void Client::HandleHandleError(Client* client, Error* e) {
    client->ClearFstatVars();
    client->ResetTransDicts();
    const StrPtr* data = client->messageDict->GetRequiredVar("data", e);
    if (client->EndsHandler(e))
        return;
    Error rebuilt;
    rebuilt.UnMarshallPacked(*data);
    // Warnings and milder messages are shown too, but only a severity above E_WARN adds to the
    // error count.
    if (rebuilt.GetSeverity() > E_WARN)
        ++client->errorCount;
    client->GetUi()->HandleError(&rebuilt);
    // HandlePrompt replays this answer when the server sends noprompt, so after an error it must
    // find nothing here instead of the earlier answer.
    client->lastPromptAnswer.Clear();
}

void Client::HandleMessage(Client* client, Error*) {
    client->ClearFstatVars();
    client->ResetTransDicts();
    // Text the client's set cannot show arrives with '?' in its place.
    StrDict* source = client;
    // Owns the lenient view for the rest of the function, since source may point into it until the
    // message has been unpacked. It is needed only when the message dictionary is the translating
    // one; otherwise the client itself is read.
    std::unique_ptr<TransDictQues> lenient;
    if (client->messageTrans && client->messageDict == client->messageTrans.get()) {
        lenient = client->messageTrans->MakeTransDictQues();
        source = lenient.get();
    }
    // The outermost message lives in client->shownMessage. One handled while that is still on
    // display goes into the local Error, so it cannot overwrite what the user interface is still
    // using.
    Error nested;
    const bool showing = client->showingMessage;
    Error& message = showing ? nested : client->shownMessage;
    client->showingMessage = true;
    message.UnMarshallFromDict(*source);
    if (message.GetSeverity() > E_WARN)
        ++client->errorCount;
    // Decided before the user interface gets the message, so the result does not depend on what
    // the callback does. It takes both the message id and the server's zerosync variable to start
    // the hook.
    const bool zeroSync = !message.IsEmpty() && message.MatchesId(MsgClient::ServerZeroSync) &&
                          client->Rpc::FindVar("zerosync");
    client->GetUi()->Message(&message);
    // Puts back the saved value, not false. A nested call saved true and leaves true for the outer
    // call, which in turn saved false and clears the flag at the end.
    client->showingMessage = showing;
    if (zeroSync) {
        // The hook has an Error of its own, so its failure is shown to the user as a message and
        // does not become the handler's failure.
        Error hook;
        client->RunZeroSync(&hook);
        if (hook.Test())
            client->GetUi()->Message(&hook);
    }
}

// Runs the command that GetZeroSync gives, unless it is "unset" or the client is in server mode.
// The zerosync variable is only required to be present; its value is not used directly.
void Client::RunZeroSync(Error* e) {
    const StrPtr* value = Rpc::GetRequiredVar("zerosync", e);
    if (e->Test()) {
        if (!e->IsFatal())
            ReportError(e);
        return;
    }
    (void)value;
    const StrPtr& command = GetZeroSync();
    if (command == StrPtr("unset") || serverMode)
        return;
    // The command line is split into its arguments before the server's
    // values are put in, each within its own argument: no value can add an
    // argument or reach a shell.
    ChildArgs pattern, args;
    ChildRunner::SplitCommandLine(command, pattern);
    for (int i = 0; i < pattern.Count(); ++i) {
        StrBuf arg;
        StrUtil::ExpandVariables(arg, *pattern.Get(i), *this);
        args.AddArg(arg);
    }
    // A command line that splits into no arguments leaves nothing to run.
    if (!args.Count())
        return;
    ChildRunnerIo child;
    StrBuf output;
    child.RunArgs(args, StrPtr(), output, e);
}

// Reads data from the client itself, past the message dictionary, so the bytes reach the user
// interface without character set translation. The length goes with them because binary data may
// hold zero bytes.
void Client::HandleOutputBinary(Client* client, Error* e) {
    client->ClearFstatVars();
    const StrPtr* data = client->Rpc::GetRequiredVar("data", e);
    if (e->Test())
        return;
    client->GetUi()->OutputBinary(data->Text(), static_cast<int>(data->Length()));
}

// The count goes up before the check on data, so an error message without its text still fails the
// command.
void Client::HandleOutputError(Client* client, Error* e) {
    client->ClearFstatVars();
    client->ResetTransDicts();
    const StrPtr* data = client->messageDict->GetRequiredVar("data", e);
    // Error output fails the command, unless the server marked it a warning.
    if (!client->Rpc::FindVar("warning"))
        ++client->errorCount;
    if (client->EndsHandler(e))
        return;
    client->GetUi()->OutputError(data->Text());
}

void Client::HandleOutputInfo(Client* client, Error* e) {
    client->ClearFstatVars();
    client->ResetTransDicts();
    const StrPtr* data = client->messageDict->GetRequiredVar("data", e);
    const StrPtr* level = client->Rpc::FindVar("level");
    if (client->EndsHandler(e))
        return;
    // Only the first character of the level is passed on: "12" gives '1', and an absent or empty
    // level gives '0'.
    const char lv = level && level->Length() ? (*level)[0] : '0';
    client->GetUi()->OutputInfo(lv, data->Text());
}

void Client::HandleOutputText(Client* client, Error* e) {
    client->ClearFstatVars();
    client->ResetTransDicts();
    const StrPtr* trans = client->Rpc::FindVar("trans");
    // Only the exact value "no" selects the untranslated text; an absent trans or any other value
    // goes through the message dictionary.
    const bool raw = trans && *trans == StrPtr("no");
    StrDict* from = raw ? static_cast<StrDict*>(client) : client->messageDict;
    const StrPtr* data = from->GetRequiredVar("data", e);
    if (client->EndsHandler(e))
        return;
    client->GetUi()->OutputText(data->Text(), static_cast<int>(data->Length()));
}

// Delivers a complete record. Unlike the other output handlers it does not clear the collected
// variables first, because those gathered by HandleFstatPartial belong to this record and are
// merged with it before delivery.
void Client::HandleFstatInfo(Client* client, Error*) {
    client->ResetTransDicts();
    // Untranslated and with nothing collected before it, the record is the
    // received message itself: no copy is needed.
    if (!client->fstatPending && client->messageDict == client) {
        client->GetUi()->OutputFstatInfo(client->ReceivedVars());
        return;
    }
    client->CollectFstatVars(client->messageDict);
    client->GetUi()->OutputFstatInfo(client->fstatVars.get());
    client->ClearFstatVars();
}

// Adds one piece of a record to fstatVars. When the user interface returns true it has taken the
// piece and the collection starts afresh; otherwise the pieces stay for the next partial or for
// HandleFstatInfo.
void Client::HandleFstatPartial(Client* client, Error*) {
    client->ResetTransDicts();
    client->CollectFstatVars(client->messageDict);
    if (client->GetUi()->OutputFstatPartial(client->fstatVars.get()))
        client->ClearFstatVars();
}

void Client::HandleErrorPause(Client* client, Error* e) {
    client->ClearFstatVars();
    client->ResetTransDicts();
    const StrPtr* data = client->messageDict->GetRequiredVar("data", e);
    if (e->Test())
        return;
    // A private copy, so the text shown does not depend on the dictionary's storage while the user
    // is being waited for.
    const StrBuf text(*data);
    client->GetUi()->ErrorPause(text.Text(), e);
}

void Client::HandleInputData(Client* client, Error* e) {
    client->ResetTransDicts();
    const StrPtr* confirm = client->Rpc::GetRequiredVar("confirm", e);
    if (e->Test())
        return;
    // The function name is copied before InputData and SetVar run, so the reply does not depend on
    // variables that may change meanwhile.
    const StrBuf reply(*confirm);
    StrBuf data;
    // The reply goes even when reading failed; the failure then stays for
    // the dispatcher, which ends the connection.
    client->GetUi()->InputData(&data, e);
    client->messageDict->SetVar("data", data);
    client->Confirm(reply);
}

// Lets the user edit a text through a temporary file and sends the result back. Success answers
// with confirm and failure with decline; both are optional, and when the chosen one is absent no
// reply goes out.
void Client::HandleEditData(Client* client, Error* e) {
    const StrPtr* data = client->Rpc::GetRequiredVar("data", e);
    const StrPtr* confirm = client->Rpc::FindVar("confirm");
    const StrPtr* decline = client->Rpc::FindVar("decline");
    const bool compare = client->Rpc::FindVar("compare") != nullptr;
    if (e->Test())
        return;
    const StrBuf original(*data);

    Error failure;
    StrBuf edited;
    if (client->serverMode) {
        failure.Set(MsgClient::NoEditorHere);
    } else if (std::unique_ptr<FileSys> f = client->GetUi()->CreateFileSys(FileType::Unicode)) {
        f->SetContentCharSet(client->contentCharset);
        f->SetRemoveOnClose();
        f->SetTempPathInTempDir();
        if (confirm)
            f->perms = 4;
        // One converter is set for writing the file and the opposite one for reading it back, so
        // edited returns in the encoding of original and the two can be compared.
        f->SetContentConverter(client->dialogFromUtf8.get());
        f->WriteWhole(original, &failure);
        if (!failure.Test())
            client->GetUi()->EditFile(f.get(), &failure);
        f->SetContentConverter(client->dialogToUtf8.get());
        if (!failure.Test())
            f->ReadWhole(&edited, &failure);
    } else {
        failure.Set(MsgClient::CantEdit) << "unicode";
    }

    // After a failed write or a failed editor, edited is still empty, so decline then carries
    // empty data.
    const StrPtr* function = failure.Test() ? decline : confirm;
    if (function) {
        const StrBuf reply(*function);
        if (compare)
            client->AddVar("compare", edited == original ? StrPtr("same") : StrPtr("diff"));
        client->AddVar("data", edited);
        client->Confirm(reply);
    }
    // The failure is reported here, after the reply, and is not put into e.
    if (failure.Test())
        client->ReportError(&failure);
}

// Answers in one of three ways: a login answer goes to AnswerLoginPrompt, another password is sent
// as its digest, and anything else is sent as typed through the message dictionary.
void Client::HandlePrompt(Client* client, Error* e) {
    client->ResetTransDicts();
    const StrPtr* data = client->messageDict->GetRequiredVar("data", e);
    const StrPtr* confirm = client->Rpc::GetRequiredVar("confirm", e);
    const bool noecho = client->Rpc::FindVar("noecho") != nullptr;
    const bool noprompt = client->Rpc::FindVar("noprompt") != nullptr;
    const bool login =
        client->Rpc::FindVar("digest") != nullptr || client->Rpc::FindVar("mangle") != nullptr;
    if (client->EndsHandler(e))
        return;
    const StrBuf prompt(*data);
    const StrBuf reply(*confirm);

    StrBuf answer;
    if (!noprompt)
        client->GetUi()->Prompt(&prompt, &answer, noecho, e);
    else
        answer.Assign(client->lastPromptAnswer);
    // Remembered as typed, before any digest is made: a replay under noprompt runs through the
    // same branches below and would otherwise digest a digest.
    client->lastPromptAnswer.Assign(answer);
    if (e->Test())
        return;

    // An empty answer skips both password branches and is sent as plain empty data, so the server
    // sees that nothing was entered.
    if (login && answer.Length()) {
        AnswerLoginPrompt(client, answer, e);
        return;
    }
    if (answer.Length() && (noecho || AsksForPassword(prompt))) {
        // A password's digest proves the password as well as it would.
        Md5Digest md5;
        md5.Update(answer);
        // Final overwrites answer with the digest, so that is what the reply carries in place of
        // the typed text.
        md5.Final(answer);
        client->AddSecretVar("data", answer);
    } else {
        client->messageDict->SetVar("data", answer);
    }
    client->Confirm(reply);
}

// The first message for a handle creates a display, later ones update it and one with done ends
// it. A single message may do all of this, which is why description, total and position are
// applied before done.
void Client::HandleProgress(Client* client, Error* e) {
    const StrPtr* handle = client->Rpc::GetRequiredVar("handle", e);
    if (e->Test())
        return;
    const StrPtr* type = client->Rpc::FindVar("type");
    const StrPtr* desc = client->Rpc::FindVar("desc");
    const StrPtr* units = client->Rpc::FindVar("units");
    const StrPtr* total = client->Rpc::FindVar("total");
    const StrPtr* update = client->Rpc::FindVar("update");
    const StrPtr* done = client->Rpc::FindVar("done");

    // The server names the handle: one that holds anything but a progress
    // display (a file being written, say) is not taken for one.
    ProgressHandle* found = client->handles.Get<ProgressHandle>(*handle, nullptr);
    if (!found && client->handles.Holds(*handle)) {
        e->Set(MsgClient::ProgressHandleInUse) << *handle;
        client->ReportError(e);
        return;
    }
    // Owns a new display until the handle table takes it over; p only borrows. A display created
    // and finished by the same message never enters the table and is destroyed on return.
    std::unique_ptr<ClientProgress> created;
    ClientProgress* p;
    if (found) {
        p = found->Get();
    } else {
        created = client->GetUi()->CreateProgress(Number(type));
        // The user interface may offer no display, and the message is then ignored. Nothing is
        // stored, so the next message for this handle asks again.
        if (!created)
            return;
        p = created.get();
    }
    if (desc)
        p->Description(*desc, Number(units));
    if (total)
        p->Total(Number(total));
    if (update)
        p->Position(Number(update));
    if (done) {
        // A done value of 0 is passed on as 1, and any other number as 2.
        p->Done(Number(done) ? 2 : 1);
        if (found)
            client->handles.Finish(*handle);
        return;
    }
    if (!found)
        client->handles.Put(*handle, std::make_unique<ProgressHandle>(std::move(created)), e);
}

// Confirms when no handle was named or the named one has no recorded error; otherwise it declines,
// and without a decline function it stays silent.
void Client::HandleAck(Client* client, Error* e) {
    const StrPtr* confirm = client->Rpc::GetRequiredVar("confirm", e);
    const StrPtr* decline = client->Rpc::FindVar("decline");
    const StrPtr* handle = client->Rpc::FindVar("handle");
    if (e->Test())
        return;
    const StrPtr* function;
    if (!handle || client->handles.AnyError(*handle) == 0) {
        if (client->syncTime)
            client->AddVar("syncTime", Decimal(client->syncTime));
        function = confirm;
    } else {
        function = decline;
    }
    // Cleared on both paths, so a time left from this acknowledgement cannot be sent with a later
    // one.
    client->syncTime = 0;
    if (function)
        client->Confirm(*function); // it copies the name before anything changes
}

void Client::HandlePing(Client* client, Error* e) {
    if (const StrPtr* size = client->Rpc::FindVar("fileSize")) {
        int64_t n = StrPtr::ParseInt64(*size);
        if (n > maxPingBytes)
            n = maxPingBytes;
        // A zero or negative size adds no desc at all.
        if (n > 0) {
            StrBuf letters;
            letters.SetLength(static_cast<uint32_t>(n));
            for (int64_t i = 0; i < n; ++i)
                letters.Text()[i] = 'b';
            client->AddVar("desc", letters);
        }
    }
    // Returns those of the server's variables that were present, unchanged. fileSize therefore
    // goes back as received, even where the filler was cut to the cap.
    for (const char* name : {"fileSize", "value", "blockCount", "token", "tag", "time"})
        if (const StrPtr* v = client->Rpc::FindVar(name))
            client->AddVar(name, *v);
    client->Invoke("dm-Ping", e);
}

// Takes over the server's settings. xfiles, security and the protocol level keep their values when
// not sent, whereas nocase and unicode are set anew by each message, so leaving them out turns
// them off.
void Client::HandleProtocol(Client* client, Error*) {
    if (const StrPtr* v = client->Rpc::FindVar("xfiles"))
        client->xfiles = Number(v);
    // server2 takes precedence, and server is consulted only when it is absent.
    const StrPtr* level = client->Rpc::FindVar("server2");
    if (!level)
        level = client->Rpc::FindVar("server");
    if (level)
        client->SetPeerProtocol(Number(level));
    if (const StrPtr* v = client->Rpc::FindVar("security"))
        client->security = Number(v);
    client->nocase = client->Rpc::FindVar("nocase") ? 1 : 0;
    client->unicode = client->Rpc::FindVar("unicode") ? 1 : 0;
}

// Ends the session after a fatal error: the user is told first, then the remembered password hash
// and prompt answer are dropped before dispatching stops.
void Client::HandleErrorHandler(Client* client, Error* e) {
    e->Set(MsgClient::FatalError);
    ++client->errorCount;
    client->GetUi()->HandleError(e);
    client->passwordHash.Clear();
    client->lastPromptAnswer.Clear();
    client->EndDispatch();
    // The rest of what the server sends for this command would be taken
    // for the next command's: the connection ends here, as the message says.
    client->Disconnect();
}

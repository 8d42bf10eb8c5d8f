// The login and authentication handlers of the Client: the "client-Crypto"
// challenge before each command, the digest and mangle answers of
// "client-Prompt", "client-SetPassword" with its ticket-file updates, and the
// single-sign-on hook "client-SSO". The computations are ClientAuth's.
//
// A client in server mode acts for other users: the password its caller gave
// is the only one, no ticket is read or written in any file (a ticket the
// server hands out lives in the Client), and no sign-on command runs.
#include "client/api/Client.h"

#include "client/api/ClientAuth.h"
#include "client/api/ClientUser.h"
#include "client/api/MsgClient.h"
#include "client/net/NetEndPoint.h"
#include "client/net/NetPortParser.h"
#include "support/auth/TicketFile.h"
#include "support/i18n/CharSetCvt.h"
#include "support/sys/ChildRunner.h"
#include "support/text/StrUtil.h"

namespace {

// Longest sign-on output passed on to the server.
constexpr uint32_t kMaxSsoOutput = 131072;

StrBuf Copy(const StrPtr* p) {
    return p ? StrBuf(*p) : StrBuf();
}

// The connection's peer address with its port, or empty when unknown.
StrBuf PeerAddress(Client* client) {
    const StrPtr* p = client->GetPeerAddress(NetAddrWithPort);
    return Copy(p);
}

bool SameServer(const StrPtr& a, const StrPtr& b) {
    if (!a.Length() || !b.Length())
        return false;
    StrBuf na, nb;
    TicketFile::NormalizeServer(a, na);
    TicketFile::NormalizeServer(b, nb);
    return na == nb;
}

// A server address the server named, kept only when it is the address this
// connection reached (the configured one, with or without its transport
// prefix, or the peer's own): a server cannot make the client answer with,
// or overwrite, a ticket of another server.
StrBuf ReachedAddress(Client* client, const StrPtr* named) {
    if (!named || !named->Length())
        return StrBuf();
    const StrPtr& port = client->GetPort();
    NetPortParser parsed(port);
    StrBuf peer = PeerAddress(client);
    if (SameServer(*named, port) || SameServer(*named, parsed.Address()) ||
        SameServer(*named, peer))
        return StrBuf(*named);
    return StrBuf();
}

// The text converted from the client's message character set to UTF-8 when
// translating (and the conversion succeeds), else as it is.
StrBuf ToUtf8(Client* client, const StrPtr& text) {
    if (client->IsTranslating() && client->GetMessageCharset() > 0) {
        if (CharSetCvt* cvt =
                CharSetCvt::GetCached(client->GetMessageCharset(), CharSetApi::Utf8)) {
            uint32_t n = 0;
            if (const char* out = cvt->ConvertToBuffer(text.Text(), text.Length(), &n))
                return StrBuf(StrPtr(out, n));
        }
    }
    return StrBuf(text);
}

void LowerIfNocase(Client* client, StrBuf& name) {
    if (client->GetNocase())
        name.LowerCase();
}

// One Crypto answer for a password or ticket.
void CryptoAnswer(Client* client, const StrPtr& password, const StrPtr& token, const StrPtr& peer,
                  bool truncate, StrBuf& out) {
    if (password.IsHexDigest()) {
        ClientAuth::CryptoToken(password, token, peer, client->GetPeerProtocol(), false, out);
        return;
    }
    bool translating = client->IsTranslating();
    StrBuf p = ToUtf8(client, password);
    ClientAuth::CryptoToken(p, token, peer, client->GetPeerProtocol(), truncate && !translating,
                            out);
}

} // namespace

void Client::HandleCrypto(Client* client, Error* e) {
    StrBuf confirm = Copy(client->GetRequiredVar("confirm", e));
    StrBuf token = Copy(client->GetRequiredVar("token", e));
    if (e->Test())
        return;
    bool truncate = client->GetVar("truncate") != nullptr;
    const StrPtr* userVar = client->GetVar("user");
    StrBuf name = Copy(userVar);
    LowerIfNocase(client, name);
    client->CryptoServerAddress() = ReachedAddress(client, client->GetVar("serverAddress"));

    StrBuf peer = PeerAddress(client);
    if (peer.Length())
        client->AddVar("daddr", peer);

    StrBuf pw(client->GetPasswordForUser(userVar ? &name : nullptr));
    StrBuf pw2(client->GetSecondPassword());
    if (!pw.Length()) {
        client->AddVar("token", StrPtr());
    } else {
        StrBuf answer;
        CryptoAnswer(client, pw, token, peer, truncate, answer);
        client->AddVar("token", answer);
        if (pw2.Length() && pw2 != pw) {
            CryptoAnswer(client, pw2, token, peer, truncate, answer);
            client->AddVar("token2", answer);
        }
    }
    // A failed send stays with the connection, whose failure ends the
    // dispatch and reaches the user once.
    Error sent;
    client->Invoke(confirm.Text(), &sent);
}

void Client::AnswerLoginPrompt(Client* client, const StrPtr& answer, Error* e) {
    StrBuf confirm = Copy(client->GetVar("confirm"));
    const StrPtr* digest = client->GetVar("digest");
    const StrPtr* mangle = client->GetVar("mangle");
    bool truncate = client->GetVar("truncate") != nullptr;
    int level = client->GetPeerProtocol();
    StrBuf typed = ToUtf8(client, answer);
    StrBuf data;
    if (digest) {
        StrBuf hash;
        StrBuf peer = PeerAddress(client);
        ClientAuth::DigestAnswer(typed, truncate, *digest, peer, level, hash, data);
        if (level >= ClientAuth::StoredHashLevel)
            client->StoredPasswordHash() = hash;
        if (peer.Length())
            client->AddVar("daddr", peer);
    } else if (mangle) {
        StrBuf stored;
        if (level >= ClientAuth::StoredHashLevel && client->StoredPasswordHash().Length()) {
            stored = client->StoredPasswordHash();
            if (client->GetVar("data2"))
                client->StoredPasswordHash().Clear();
        }
        StrBuf key;
        ClientAuth::MangleKey(*mangle, Copy(client->GetVar("user")), stored, key);
        ClientAuth::MangleAnswer(typed, truncate, key, data, e);
        if (e->Test())
            return;
    } else {
        return;
    }
    client->AddSecretVar("data", data);
    client->Confirm(confirm);
}

void Client::HandleSetPassword(Client* client, Error* e) {
    client->ResetTransDicts();
    StrBuf data = Copy(client->GetRequiredVar("data", e));
    if (e->Test())
        return;
    const StrPtr* userVar = client->GetVar("user");
    StrBuf user = Copy(userVar);
    const StrPtr* digest = client->GetVar("digest");
    bool sameUser = !userVar || StrPtr::Compare(*userVar, client->GetUser()) == 0 ||
                    client->GetVar("userChanged") != nullptr;

    StrBuf value(data);
    if (digest) {
        StrBuf key;
        if (sameUser && client->StoredPasswordHash().Length())
            key = client->StoredPasswordHash();
        else
            ClientAuth::HashUnlessHash(client->GetPassword(), false, key);
        ClientAuth::Unmask(data, *digest, key, value, e);
        if (e->Test())
            return;
    }
    client->StoredPasswordHash().Clear();
    if (client->GetVar("noprompt"))
        client->LastPromptAnswer().Clear();

    if (client->GetVar("output")) {
        Error shown;
        shown.Set(MsgClient::Ticket) << value;
        client->GetUi()->Message(&shown);
        return;
    }
    if (sameUser)
        client->SetPassword(value);
    // A client acting for other users keeps what the server hands out in
    // memory only.
    if (client->IsServerMode())
        return;

    // A ticket is stored for the user it belongs to: the named user, else the
    // user this client runs as (never the any-user marker).
    StrBuf ticketUser = userVar ? user : StrBuf(client->GetUser());
    LowerIfNocase(client, ticketUser);
    StrBuf named = ReachedAddress(client, client->GetVar("serverAddress"));
    StrBuf data2 = Copy(client->GetVar("data2"));
    StrBuf ticketPath(client->GetTicketFile());
    if (data2 == StrPtr("login")) {
        StrBuf server = named.Length() ? named : StrBuf(client->GetPort());
        TicketFile tickets(&ticketPath);
        tickets.Update(server, ticketUser, value, false, e);
        client->PasswordResolvedFor() = server;
    } else if (data2 == StrPtr("logout")) {
        if (named.Length()) {
            TicketFile tickets(&ticketPath);
            tickets.Update(named, ticketUser, StrPtr(), true, e);
        }
        if (!e->Test()) {
            TicketFile tickets(&ticketPath);
            tickets.Update(client->GetPort(), ticketUser, StrPtr(), true, e);
        }
    } else if (sameUser) {
        // Another user's new password is not this client's to keep.
        Error ignored;
        client->SavePassword(value, &ignored);
    }
}

void Client::HandleSSO(Client* client, Error* e) {
    StrBuf confirm = Copy(client->GetRequiredVar("confirm", e));
    if (e->IsFatal())
        return;
    if (e->Test()) {
        client->ReportError(e);
        return;
    }
    // A client acting for other users runs no sign-on command: it answers as
    // a client without one, and the server asks for the password instead.
    if (client->IsServerMode() || client->GetLoginSSO() == StrPtr("unset")) {
        client->AddVar("status", "unset");
        client->AddVar("sso", StrPtr());
        client->Confirm(confirm);
        return;
    }
    StrBufDict values;
    StrRef n, v;
    for (int i = 0; client->GetVarAt(i, n, v); i++)
        values.AddVar(n, v);
    values.AddVar("VQPORT", client->GetPort());

    // The command line is split into its words first and each word expanded
    // on its own, so a value from the server can never add an argument.
    ChildArgs words, args;
    ChildRunner::SplitCommandLine(client->GetLoginSSO(), words);
    for (int i = 0; i < words.Count(); i++) {
        StrBuf expanded;
        StrUtil::ExpandVariables(expanded, *words.Get(i), values);
        args.AddArg(expanded);
    }
    StrBuf output;
    Error runError;
    ChildRunnerIo child;
    int rc = args.Count() ? child.RunArgs(args, StrPtr(), output, &runError) : -1;
    if (output.Length() > kMaxSsoOutput)
        output.SetLength(kMaxSsoOutput);
    client->AddVar("status", rc != 0 || runError.Test() ? "fail" : "pass");
    client->AddVar("sso", output);
    client->Confirm(confirm);
    if (runError.Test())
        e->CopyFrom(runError);
}

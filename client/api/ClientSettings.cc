// The Client's settings getters: each looks its value up once, in a fixed
// order of sources (the settings store, then host facts), and keeps it in a
// buffer of the Client; a value the caller set wins over every source. A
// value that is legitimately empty is looked up again at each call.
#include "client/api/Client.h"

#include "support/auth/TicketFile.h"
#include "support/config/EnvSettings.h"
#include "support/config/HostInfo.h"
#include "support/files/PathSys.h"
#include "support/i18n/CharSetCvt.h"

namespace {

// The server address used when VQPORT names none.
constexpr const char* defaultPort = "vqd:1666";

} // namespace

const StrPtr& Client::CachedSetting(StrBuf& buf, const char* name, const char* fallback) {
    if (buf.IsEmpty()) {
        if (const char* v = settings->Get(name))
            buf.AssignCStr(v);
        else if (fallback)
            buf.AssignCStr(fallback);
    }
    return buf;
}

const StrPtr& Client::GetCharset() {
    if (charset.Length())
        return charset;
    if (const char* v = settings->Get("VQCHARSET")) {
        charset.AssignCStr(v);
        return charset;
    }
    charsetVar.AssignCStr("VQ_");
    const StrPtr& p = GetPort();
    for (uint32_t i = 0; i < p.Length(); ++i)
        charsetVar.Extend(p[i] == '=' ? '@' : p[i]);
    charsetVar.AppendCStr("_CHARSET");
    if (const char* v = settings->Get(charsetVar.Text()))
        charset.AssignCStr(v);
    return charset;
}

const StrPtr& Client::GetClientNameSetting() {
    return CachedSetting(clientName, "VQCLIENT", nullptr);
}

const StrPtr& Client::GetClientName() {
    if (GetClientNameSetting().Length())
        return clientName;
    const StrPtr& h = GetHost();
    uint32_t n = 0;
    while (n < h.Length() && h[n] != '.')
        ++n;
    clientName.Assign(StrPtr(h.Text(), n));
    return clientName;
}

const StrPtr& Client::GetClientPath() {
    if (CachedSetting(clientPath, "VQCLIENTPATH", nullptr).Length())
        return clientPath;
    if (GetPeerProtocol() > 38)
        return GetInitRoot();
    return clientPath;
}

const StrPtr& Client::GetCwd() {
    if (cwd.IsEmpty())
        HostInfo::GetCwd(&cwd, settings);
    return cwd;
}

const StrPtr& Client::GetHost() {
    if (host.Length())
        return host;
    if (const char* v = settings->Get("VQHOST")) {
        host.AssignCStr(v);
    } else if (!HostInfo::GetHostName(&host) || host.IsEmpty()) {
        if (const StrPtr* address = GetAddress(0))
            host.Assign(*address);
        if (host.IsEmpty())
            host.AssignCStr("nohost");
    }
    return host;
}

const StrPtr& Client::GetIgnoreFile() {
    return CachedSetting(ignoreFile, "VQIGNORE", "unset");
}

const StrPtr& Client::GetInitRoot() {
    return CachedSetting(initRoot, "VQINITROOT", nullptr);
}

const StrPtr& Client::GetLanguage() {
    return CachedSetting(language, "VQLANGUAGE", nullptr);
}

const StrPtr& Client::GetLoginSSO() {
    return CachedSetting(loginSso, "VQLOGINSSO", "unset");
}

const StrPtr& Client::GetOs() {
    if (osName.IsEmpty())
        osName.AssignCStr(PathSys::LocalOsName());
    return osName;
}

const StrPtr& Client::GetPort() {
    return CachedSetting(port, "VQPORT", defaultPort);
}

const StrPtr& Client::GetZeroSync() {
    return CachedSetting(zeroSync, "VQZEROSYNC", "unset");
}

const StrPtr& Client::GetTicketFile() {
    if (ticketFile.IsEmpty())
        HostInfo::GetTicketFile(&ticketFile, settings);
    return ticketFile;
}

const StrPtr& Client::GetTrustFile() {
    if (trustFile.IsEmpty())
        HostInfo::GetTrustFile(&trustFile, settings);
    return trustFile;
}

const StrPtr& Client::GetUser() {
    if (user.IsEmpty()) {
        if (const char* v = settings->Get("VQUSER"))
            user.AssignCStr(v);
        else if (!HostInfo::GetUserName(&user, settings) || user.IsEmpty())
            user.AssignCStr("nouser");
    }
    user.ReplaceChar(' ', '_');
    return user;
}

const StrPtr& Client::GetPassword() {
    return GetPasswordForUser(nullptr);
}

const StrPtr& Client::GetSecondPassword() {
    return password2;
}

const StrPtr& Client::GetPasswordForUser(const StrPtr* forUser) {
    if (password.Length() && resolvedFor == cryptoAddress)
        return password;
    // Acting for other users, the password is the one the caller gave:
    // never a ticket or a VQPASSWD of the account the server runs under.
    if (serverMode)
        return password;

    // A user the server named is in UTF-8 already, as the ticket file keeps
    // names; only this client's own user name is in the message charset.
    StrBuf name(forUser ? *forUser : GetUser());
    if (!forUser && messageCharset) {
        if (std::unique_ptr<CharSetCvt> cvt =
                CharSetCvt::Create(messageCharset, CharSetApi::Utf8)) {
            uint32_t n = 0;
            if (const char* u = cvt->ConvertToBuffer(name.Text(), name.Length(), &n))
                name.Assign(StrPtr(u, n));
        }
    }
    if (nocase)
        name.LowerCase();

    if (cryptoAddress.Length()) {
        TicketFile tickets(&GetTicketFile());
        if (const StrPtr* t = tickets.Find(cryptoAddress, name)) {
            password.Assign(*t);
            resolvedFor.Assign(cryptoAddress);
        }
    }
    if (password.IsEmpty()) {
        TicketFile tickets(&GetTicketFile());
        if (const StrPtr* t = tickets.Find(GetPort(), name)) {
            password.Assign(*t);
            resolvedFor.Assign(GetPort());
        }
    }
    if (!(flags & NoPasswdSetting)) {
        const char* v = settings->Get("VQPASSWD");
        if (v && (security < 2 || !settings->IsFromRegistry(StrPtr("VQPASSWD")))) {
            if (password.IsEmpty())
                password.AssignCStr(v);
            else if (password2.IsEmpty())
                password2.AssignCStr(v);
        }
    }
    return password;
}

// HostInfo: settings first, then the operating system.
#include "support/config/HostInfo.h"

#include "support/config/EnvSettings.h"
#include "support/config/PosixConfig.h"

#include <memory>

namespace {

// The given store, or a temporary one for this call.
class Settings {
public:
    explicit Settings(EnvSettings* given) : store(given) {
        if (!store) {
            own = std::make_unique<EnvSettings>();
            store = own.get();
        }
    }
    EnvSettings* operator->() { return store; }

private:
    EnvSettings* store;
    std::unique_ptr<EnvSettings> own;
};

} // namespace

int HostInfo::GetCwd(StrBuf* out, EnvSettings* given) {
    Settings s(given);
    if (const char* pwd = s->Get("PWD")) {
        out->AssignCStr(pwd);
        return 1;
    }
    ReadOsCwd(out, s->GetCharset());
    return 1;
}

int HostInfo::GetProcessCwd(StrBuf* out, EnvSettings* given) {
    Settings s(given);
    // A launcher may change the directory and pass on its own PWD: that
    // value is taken only when it still names where the process is.
    const char* pwd = s->Get("PWD");
    if (pwd && pwd[0] == '/' && CfgIsCurrentDir(pwd)) {
        out->AssignCStr(pwd);
        return 1;
    }
    ReadOsCwd(out, s->GetCharset());
    return 1;
}

void HostInfo::ReadOsCwd(StrBuf* out, int) {
    if (!CfgCurrentDir(out))
        out->Clear();
    // A drive letter is answered in lower case.
    char* t = out->Text();
    if (out->Length() >= 2 && t[1] == ':' && t[0] >= 'A' && t[0] <= 'Z')
        t[0] = static_cast<char>(t[0] - 'A' + 'a');
}

bool HostInfo::GetUserFile(const char* base, StrBuf* out, EnvSettings* given,
                           const char* settingName) {
    Settings s(given);
    out->Clear();
    if (const char* v = s->Get(settingName)) {
        out->AssignCStr(v);
        return out->Length() > 0;
    }
    StrBuf home;
    if (!s->GetHome(&home))
        return false;
    out->Assign(home);
    out->AppendCStr("/");
    out->AppendCStr(base);
    out->AppendCStr(".txt");
    return true;
}

bool HostInfo::GetHostName(StrBuf* out) {
    if (CfgHostName(out))
        return true;
    return CfgGetEnv("COMPUTERNAME", out) && out->Length();
}

bool HostInfo::GetUserName(StrBuf* out, EnvSettings* given) {
    Settings s(given);
    if (const char* v = s->Get("USERNAME")) {
        out->AssignCStr(v);
        return true;
    }
    return CfgPasswdUser(out);
}

// Which FTP user names may name a workspace made from a template.
#include "ftpd/workspace/ClientSpecMgr.h"

#include "ftpd/workspace/MsgFileMgr.h"
#include "support/error/Error.h"

// Decides by length, first byte and a fixed ASCII set whether a user name may name a workspace;
// CheckUserName turns a refusal into an error that carries the name.
bool ClientSpecMgr::IsAcceptableUserName(const StrPtr& name) {
    uint32_t n = name.Length();
    if (n == 0 || n > 64)
        return false;
    const char* p = name.Text();
    // The length test above makes p[0] readable.
    if (p[0] == '.' || p[0] == '-')
        return false;
    for (uint32_t i = 0; i < n; i++) {
        char c = p[i];
        // Bytes outside ASCII match no range, so "jos" followed by an accented letter is refused.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-' || c == '+';
        if (!ok)
            return false;
    }
    return true;
}

bool ClientSpecMgr::CheckUserName(const StrPtr& name, Error* e) {
    if (IsAcceptableUserName(name))
        return true;
    e->Set(MsgFileMgr::BadUserName) << name;
    return false;
}

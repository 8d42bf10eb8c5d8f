// Which FTP-side path texts the file manager hands to the server.
#include "ftpd/FileMgr.h"

#include "ftpd/MsgFileMgr.h"
#include "support/error/Error.h"

// Refuses a path that holds revision or wildcard syntax: '#', '@', "...", "%%" before a digit, and
// '*' unless the path is for a listing. CheckPlainPath turns a refusal into an error that names
// the path.
bool FileMgr::IsPlainPath(const StrPtr& path, bool listing) {
    const char* p = path.Text();
    uint32_t n = path.Length();
    for (uint32_t i = 0; i < n; i++) {
        char c = p[i];
        if (c == '#' || c == '@' || (c == '*' && !listing))
            return false;
        // Two dots alone pass, so "../a" is not refused here.
        if (c == '.' && i + 2 < n && p[i + 1] == '.' && p[i + 2] == '.')
            return false;
        if (c == '%' && i + 2 < n && p[i + 1] == '%' && p[i + 2] >= '0' && p[i + 2] <= '9')
            return false;
    }
    return true;
}

bool FileMgr::CheckPlainPath(const StrPtr& path, bool listing, Error* e) {
    if (IsPlainPath(path, listing))
        return true;
    e->Set(MsgFileMgr::PathNotPlain) << path;
    return false;
}

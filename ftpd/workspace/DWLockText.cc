// Lock-file names and texts of the two lock-file schemes.
#include "ftpd/workspace/DWFileMgr.h"

#include "ftpd/depot/FtpUserInfo.h"
#include "ftpd/workspace/LockFileName.h"

// Recognises lock-file paths by their suffix, cuts the suffix off to get the base file, and builds
// the lock text in either scheme's layout.
bool IsLockFileName(const StrPtr& path) {
    uint32_t n = path.Length();
    if (n <= 4)
        return false;
    return StrPtr::CompareNoCase(StrPtr(path.Text() + n - 4, 4), StrPtr(".LCK")) == 0;
}

StrBuf DWFileMgr::BaseFile(const StrPtr& lockPath) {
    // "a.txt.LCK" has 9 bytes and gives the first 5, "a.txt". The suffix is not tested here, and a
    // length under 4 would wrap around.
    return StrBuf(StrPtr(lockPath.Text(), lockPath.Length() - 4));
}

void DWFileMgr::LockFileText(const FtpUserInfo& owner, int mx, StrBuf* out) {
    out->Clear();
    if (mx) {
        out->Append(owner.FullName);
        out->Append(" (");
        out->Append(owner.User);
        out->Append(")||");
        out->Append(owner.Email);
    } else {
        out->Append(owner.User);
        out->Append("|");
        out->Append(owner.Email);
    }
}

// Which FTP-side path texts the file manager hands to the server: the
// command layer's one rule (VQClient::CheckPathWord), a listing's path read
// as a pattern.
#include "ftpd/workspace/FileMgr.h"

#include "support/error/Error.h"

bool FileMgr::CheckPlainPath(const StrPtr& path, bool listing, Error* e) {
    return VQClient::CheckPathWord(
        path, listing ? VQClient::PathWord::Pattern : VQClient::PathWord::Literal, e);
}

bool FileMgr::IsPlainPath(const StrPtr& path, bool listing) {
    Error ignored;
    return CheckPlainPath(path, listing, &ignored);
}

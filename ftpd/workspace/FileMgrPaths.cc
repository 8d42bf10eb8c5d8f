// Which FTP-side path texts the file manager hands to the server: the
// command layer's one rule (VQClient::CheckPathWord), a listing's path read
// as a pattern, and none through the name of the server's state
// directories; the session's own operations skip the scan of the text it
// accepted last.
#include "ftpd/workspace/FileMgr.h"

#include "ftpd/workspace/MsgFileMgr.h"
#include "ftpd/workspace/UploadJournal.h"
#include "support/error/Error.h"

bool FileMgr::CheckPlainPath(const StrPtr& path, bool listing, Error* e) {
    if (!VQClient::CheckPathWord(
            path, listing ? VQClient::PathWord::Pattern : VQClient::PathWord::Literal, e))
        return false;
    // The server's state directories are no workspace file's: a root
    // inside another has its state below that other root.
    if (UploadJournal::HasReservedName(path)) {
        e->Set(MsgFileMgr::ReservedName) << path << UploadJournal::StateDirName;
        return false;
    }
    return true;
}

bool FileMgr::IsPlainPath(const StrPtr& path, bool listing) {
    Error ignored;
    return CheckPlainPath(path, listing, &ignored);
}

bool FileMgr::CheckPlain(const StrPtr& path, bool listing, Error* e) {
    // The rule reads the bytes alone, and a literal it accepts is a pattern
    // it accepts too (a literal holds no '*'): one upload asks about the
    // same path in several steps.
    if (plainSeen.held && (listing || plainSeen.literal) && plainSeen.text == path)
        return true;
    if (!CheckPlainPath(path, listing, e))
        return false;
    plainSeen.text.Assign(path);
    plainSeen.literal = !listing;
    plainSeen.held = true;
    return true;
}

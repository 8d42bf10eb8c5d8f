// Which FTP-side path texts the file manager hands to the server: the
// command layer's one rule (VQClient::QuotePathWord), with '*' kept as the
// wildcard of a listing pattern.
#include "ftpd/workspace/FileMgr.h"

#include "ftpd/depot/MsgVQ.h"
#include "ftpd/depot/VQClient.h"
#include "support/error/Error.h"

bool FileMgr::CheckPlainPath(const StrPtr& path, bool listing, Error* e) {
    StrBuf quoted;
    if (!listing)
        return VQClient::QuotePathWord(path, &quoted, e);
    // Each run between two '*' is a literal word of its own, so that no
    // "..." or "%%" with a digit hides across a '*'.
    const char* p = path.Text();
    const char* end = p + path.Length();
    for (;;) {
        const char* star = static_cast<const char*>(memchr(p, '*', static_cast<size_t>(end - p)));
        const char* stop = star ? star : end;
        Error piece;
        if (!VQClient::QuotePathWord(StrPtr(p, static_cast<uint32_t>(stop - p)), &quoted, &piece)) {
            // The failure names the whole pattern, not the piece.
            e->Set(MsgVQ::WildcardInPath) << path;
            return false;
        }
        if (!star)
            return true;
        p = star + 1;
    }
}

bool FileMgr::IsPlainPath(const StrPtr& path, bool listing) {
    Error ignored;
    return CheckPlainPath(path, listing, &ignored);
}

// ClientFile: one server-driven file write, kept under the server's handle
// name from "client-OpenFile" to "client-CloseFile". The bytes go into
// target: a fresh temporary beside the workspace file (renamed over it when
// the server commits) or, for the diff and match forms, a temporary in the
// temporary directory. Destroying it removes a target that was not committed.
#pragma once

#include "support/files/Md5Digest.h"
#include "support/i18n/CharSetCvt.h"
#include "support/files/FileSys.h"
#include "support/files/HandleTable.h"
#include "support/text/StrBuf.h"
#include "support/text/StrDict.h"

#include <memory>

class ClientFile : public LastChance {
public:
    ClientFile() = default;
    ~ClientFile() override;

    // Declared before target, so the target (which may hold the digest)
    // goes first.
    std::unique_ptr<Md5Digest> digest;
    std::unique_ptr<StrBufDict> matchVars;
    // The target's content converter (UTF-8 to the content charset).
    std::unique_ptr<CharSetCvt> converter;
    std::unique_ptr<FileSys> workspaceFile;
    std::unique_ptr<FileSys> target;
    int isTemporary = 0;
    // The local path as the server named it.
    StrBuf path;
    StrBuf diffFlags;
    StrBuf serverDigest;
    // The digest sums the bytes as written (attached to the target) rather
    // than the bytes received.
    int digestAttached = 0;
};

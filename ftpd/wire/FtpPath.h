// FTP paths: the client sees the workspace as a tree rooted at "/", the disk
// and the depot server see local paths under the workspace root. FtpPath
// holds one local path and keeps it under the root: every "." and ".." is
// resolved on the text before the path is tested against the root, so no
// mix of components and separators can leave it.
#pragma once

#include "support/files/PathSys.h"
#include "support/text/StrBuf.h"

class FtpPath {
public:
    explicit FtpPath(const StrPtr& root);
    ~FtpPath();

    FtpPath(const FtpPath&) = delete;
    FtpPath& operator=(const FtpPath&) = delete;

    // Joins a local path or name onto the current local path (an absolute
    // path replaces it). False, with the path unchanged, when the result
    // would not lie under the root.
    [[nodiscard]] bool JoinLocal(const char* path);
    [[nodiscard]] bool JoinLocalStr(const StrPtr& path);

    // Resolves an FTP path (absolute, or relative to the current FTP form)
    // and makes it the local path; ".." never climbs above the FTP root.
    void SetFtpPath(const char* arg);
    void SetFtpPathStr(const StrPtr& arg);

    void UpOneLevel();

    // The FTP form of the local path: "/" and the part below the root.
    const StrBuf& MakeFtpPath();
    bool IsFtpPath(const char* text);

    // The FTP form of the local path taken below dir instead of the root.
    void RelativeTo(const StrPtr& dir, StrBuf* out);

    // True when the candidate, stripped of its last component again and
    // again, becomes the root.
    bool ReachesRoot(const StrPtr& candidate) const;

    const StrBuf& GetLocal() const;
    const StrBuf& GetRoot() const { return root; }

private:
    static constexpr uint32_t NotBelowRoot = ~0u;
    static constexpr uint32_t Undecided = ~0u - 1;
    // Where the part below an absolute root begins in a path in normal form
    // (its separator, or its end for the root itself); NotBelowRoot when
    // the path is neither the root nor below it, or holds a zero byte;
    // Undecided for a root that is not absolute.
    uint32_t BelowRootAt(const StrPtr& normal) const;

    PathLocal local;
    StrBuf root;
    StrBuf ftp;
};

// ClientFileRules: the rules of the client's file handlers that need no
// connection: the classification table that answers "client-CheckFile" for a
// new file, and the permitted-path rule that every local path a server names
// must pass. (ClientUtil::DecodeFileType, the decoding of the server's
// file-type codes, is defined in ClientFileRules.cc.)
#pragma once

#include "support/text/StrBuf.h"

#include <vector>

// One row of the classification of a new file: the detected file-type word,
// the xfiles level from which the second action applies, the two actions,
// the type name, its base type and the alternative type (null when none).
struct ClientTypeRow {
    int detected;
    int threshold;
    int actionBelow;
    int actionAtOrAbove;
    const char* name;
    const char* base;
    const char* alternative;

    // The action for a server of the given xfiles level (-1: none announced).
    int ActionFor(int xfiles) const { return xfiles >= threshold ? actionAtOrAbove : actionBelow; }
};

// What "client-CheckFile" does with a new file of a row.
enum ClientTypeAction : int {
    CTA_NAME = 0,       // the forced type, else the name
    CTA_ASSUME = 1,     // the forced type, else the base; the user is told
    CTA_BASE = 2,       // the base, always; the user is told
    CTA_COMPRESSED = 3, // the forced type, else the alternative for a large file
    CTA_REFUSE = 4,     // the file can't be added
};

// The resolved forms of a ';'-separated list of permitted roots, kept while
// the list's text stays the same (for a client, its connection): each root
// is resolved once, when it first exists whole, so that a root replaced
// later by a link elsewhere does not take the permitted area with it.
struct ResolvedRoots {
    StrBuf text;
    std::vector<StrBuf> resolved; // per root; empty until it resolved whole
};

struct ClientFileRules {
    // The row for a detected file-type word; a word in no row gets the first.
    static const ClientTypeRow& FindTypeRow(int detected);
    static int TypeRowCount();
    static const ClientTypeRow& TypeRowAt(int index);

    // True when path lies beneath one of the ';'-separated roots. The
    // decision is on resolved paths: the file's parent directory (its deepest
    // existing ancestor) is resolved with every symbolic link followed and
    // must be a root or lie under one at a '/' boundary; the last component
    // is taken as a name, so a link there is judged by its own place. With
    // followLast (a caller that reads or writes through the file), a link in
    // the last place must also resolve beneath the root. A path with a ".."
    // component is never permitted; otherwise an empty list permits every
    // path, and with roots a path without a name is refused.
    // With kept, the roots are resolved once and kept there.
    [[nodiscard]] static bool IsPermittedPath(const StrPtr& path, const StrPtr& roots,
                                              bool followLast, ResolvedRoots* kept = nullptr);
    // True when a component of path is name (compared without case, as a
    // file system that folds names would reach it through any spelling);
    // upTo, when given: the path up to that component's end.
    [[nodiscard]] static bool HasComponent(const StrPtr& path, const StrPtr& name,
                                           StrPtr* upTo = nullptr);
    // True when both texts name the same file: equal under the case mode, or
    // the same name in the same resolved directory.
    static bool SamePath(const StrPtr& a, const StrPtr& b);
};

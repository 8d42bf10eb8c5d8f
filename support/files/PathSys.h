// PathSys: a path in the syntax of one operating system, held as the object's
// own text. It builds a path from a root and a canonical ('/'-separated,
// relative) path, joins a local path onto a base, expresses a path as a
// canonical path under a root, strips the last component and says whether a
// path lies under a root. Syntaxes: PathUNIX (the local one), PathNT, PathVMS,
// PathMAC.
//
// Containment (GetCanonical, LiesUnder) is decided on the path with every "."
// and ".." component resolved, so "x/../../etc" never lies under "x". It is a
// decision on text alone: callers that can meet symbolic links resolve them
// first.
#pragma once

#include <memory>

#include "support/text/StrBuf.h"

class Error;

class PathSys : public StrBuf {
public:
    PathSys() = default;
    virtual ~PathSys();
    PathSys& operator=(const StrPtr& s) {
        Assign(s);
        return *this;
    }

    // The path := root joined with the canonical path; a root of exactly
    // "null" means no root.
    virtual void SetFromCanonical(const StrPtr& root, const StrPtr& canonical) = 0;
    // The path := local resolved against base (leading "." and ".." only).
    virtual void SetFromLocal(const StrPtr& base, const StrPtr& local) = 0;
    // 1 when the path lies under root, with the rest appended to out in '/' form.
    virtual int GetCanonical(const StrPtr& root, StrBuf* out) = 0;
    // 1 when a last component was removed; it goes to last when given.
    virtual int StripLast(StrBuf* last = nullptr) = 0;
    // 1 when the path is root or continues it at a separator.
    virtual int LiesUnder(const StrPtr& root) = 0;
    virtual void UseCharset(int) {}

    // 0 PathUNIX, 1 PathVMS, 2 PathNT, 3 PathMAC; null for any other kind.
    static std::unique_ptr<PathSys> NewForOs(int kind);
    // "UNIX", "vms", "NT", "Mac", exactly; otherwise an error and null.
    static std::unique_ptr<PathSys> NewForOsName(const StrPtr& name, Error* e);
    // The local syntax.
    static std::unique_ptr<PathSys> NewLocal();
    // The local syntax's name, as the depot server is told it.
    static const char* LocalOsName();
    // Whether a '/'-separated path has a ".." component.
    static bool HasDotDotComponent(const StrPtr& path);
    // True when a component of a '/'-separated path is name (compared
    // without case, as a file system that folds names would reach it
    // through any spelling); upTo, when given: the path up to that
    // component's end.
    [[nodiscard]] static bool HasComponent(const StrPtr& path, const StrPtr& name,
                                           StrPtr* upTo = nullptr);
};

class PathUNIX : public PathSys {
public:
    using PathSys::operator=;
    void SetFromCanonical(const StrPtr& root, const StrPtr& canonical) override;
    void SetFromLocal(const StrPtr& base, const StrPtr& local) override;
    int GetCanonical(const StrPtr& root, StrBuf* out) override;
    int StripLast(StrBuf* last = nullptr) override;
    int LiesUnder(const StrPtr& root) override;
};

class PathNT : public PathSys {
public:
    PathNT();
    using PathSys::operator=;
    void SetFromCanonical(const StrPtr& root, const StrPtr& canonical) override;
    void SetFromLocal(const StrPtr& base, const StrPtr& local) override;
    int GetCanonical(const StrPtr& root, StrBuf* out) override;
    int StripLast(StrBuf* last = nullptr) override;
    int LiesUnder(const StrPtr& root) override;
    void UseCharset(int cs) override { charset = cs; }

    // The last character, stepping by characters, is '/' or '\'.
    bool EndsWithSeparator() const;
    // 1 when view starts with root (see the file's notes); view then points
    // past the matched root.
    int MatchRoot(StrPtr& view, const StrPtr& root) const;

private:
    int charset;
};

class PathMAC : public PathSys {
public:
    using PathSys::operator=;
    void SetFromCanonical(const StrPtr& root, const StrPtr& canonical) override;
    void SetFromLocal(const StrPtr& base, const StrPtr& local) override;
    int GetCanonical(const StrPtr& root, StrBuf* out) override;
    int StripLast(StrBuf* last = nullptr) override;
    int LiesUnder(const StrPtr& root) override;
};

class PathVMS : public PathSys {
public:
    using PathSys::operator=;
    void SetFromCanonical(const StrPtr& root, const StrPtr& canonical) override;
    void SetFromLocal(const StrPtr& base, const StrPtr& local) override;
    int GetCanonical(const StrPtr& root, StrBuf* out) override;
    int StripLast(StrBuf* last = nullptr) override;
    int LiesUnder(const StrPtr&) override { return 0; }

    // Records the brackets of the directory part and whether it is the top.
    void FindBrackets();
    void AddDirLevel(const StrPtr& name);
    int ToParentDir();
    void SetTopDir();

private:
    int bracketStart = -1;
    int bracketEnd = -1;
    int atTop = 1;
};

// The local syntax as a type, for a path held by value.
using PathLocal = PathUNIX;

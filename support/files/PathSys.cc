// PathSys and its four syntaxes. Each containment answer (GetCanonical,
// LiesUnder) is taken on copies of the path and the root whose "." and ".."
// components are resolved first; building a path (SetFromLocal) resolves
// only leading ones, as callers expect of a join.
#include "support/files/PathSys.h"

#include <cstring>
#include <vector>

#include "support/error/Error.h"
#include "support/files/MsgPathSys.h"
#include "support/i18n/CharSetApi.h"

namespace {

bool IsNtSep(char c) {
    return c == '/' || c == '\\';
}
bool IsUnixSep(char c) {
    return c == '/';
}
bool IsMacSep(char c) {
    return c == ':';
}

// Changes A to Z alone; bytes from 0x80 up pass through, so accented letters that differ in case
// do not match.
unsigned char FoldAscii(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

// A zero byte ends a path for the system, but not for a test on the text:
// "/etc/passwd\0/../../ws/a" would seem to lie under "/ws". Containment
// refuses such paths and roots.
bool HasZero(const StrPtr& a, const StrPtr& b) {
    return std::memchr(a.Text(), 0, a.Length()) || std::memchr(b.Text(), 0, b.Length());
}

// Where the rest of text starts when root is its prefix, byte by byte as same
// compares them, at a sep boundary; -1 when it is not.
int64_t RootEnd(const StrPtr& text, const StrPtr& root, char sep,
                bool (*same)(unsigned char, unsigned char)) {
    uint32_t n = root.Length();
    if (n > text.Length())
        return -1;
    for (uint32_t i = 0; i < n; i++)
        if (!same((unsigned char)text[i], (unsigned char)root[i]))
            return -1;
    if (n == text.Length() || (n && root[n - 1] == sep))
        return n;
    // The boundary test keeps "/wsx" from lying under "/ws"; for "/ws/a" the separator is skipped
    // and 4 is returned.
    if (text[n] == sep)
        return n + 1;
    return -1;
}

// True when s lies in b's own storage (a join whose input is the path itself).
bool Inside(const StrBuf& b, const StrPtr& s) {
    // Capacity rather than length is the bound, because a view of bytes past the current end could
    // be overwritten just the same.
    return b.Capacity() && s.Text() >= b.Text() && s.Text() < b.Text() + b.Capacity();
}

// What the scanners below need to know of a path style: isSep accepts each separator on input, sep
// is the one written on output, and charset tells how far one character reaches.
struct Syntax {
    bool (*isSep)(char);
    char sep;
    int charset;
};

// True when one of the components after the first rootLen bytes is "." or "..".
bool HasDotComponent(const StrPtr& text, uint32_t rootLen, const Syntax& syn) {
    const char* p = text.Text() + rootLen;
    const char* e = text.Text() + text.Length();
    const char* start = p;
    // Runs one round past the last byte, so that the component that ends with the text is tested
    // too.
    while (p <= e) {
        if (p == e || syn.isSep(*p)) {
            size_t n = p - start;
            if ((n == 1 && start[0] == '.') || (n == 2 && start[0] == '.' && start[1] == '.'))
                return true;
            if (p == e)
                break;
            start = ++p;
            continue;
        }
        // Steps by whole characters: in a charset such as Shift-JIS the second byte of a character
        // can have the value of a backslash.
        p = CharStep::Next(syn.charset, p, e);
    }
    return false;
}

// out := text with the first rootLen bytes kept, empty and "." components
// dropped and each ".." taking away the component before it. A ".." with
// nothing before it is dropped under a root part and kept in a relative path.
void Resolve(StrBuf& out, const StrPtr& text, uint32_t rootLen, const Syntax& syn) {
    const char* base = text.Text();
    const char* p = base + rootLen;
    const char* e = base + text.Length();
    // Views into text, not copies, so text has to stay unchanged until the parts are joined below.
    std::vector<StrPtr> parts;
    const char* start = p;
    bool trailingSep = false;
    while (p <= e) {
        if (p == e || syn.isSep(*p)) {
            uint32_t n = uint32_t(p - start);
            StrPtr part(start, n);
            trailingSep = p != e;
            if (n == 0 || (n == 1 && start[0] == '.')) {
                // nothing
            } else if (n == 2 && start[0] == '.' && start[1] == '.') {
                // A ".." that was kept must not be taken away by the next one. "a/../../b" becomes
                // "../b" in a relative path, while "/a/../../b" becomes "/b".
                if (!parts.empty() && !(parts.back() == StrPtr(".."))) {
                    parts.pop_back();
                } else if (rootLen == 0) {
                    parts.push_back(part);
                }
            } else {
                parts.push_back(part);
            }
            if (p == e)
                break;
            start = ++p;
            continue;
        }
        p = CharStep::Next(syn.charset, p, e);
    }
    StrBuf result;
    result.Append(StrPtr(base, rootLen));
    for (size_t i = 0; i < parts.size(); i++) {
        if (i)
            result.Extend(syn.sep);
        result.Append(parts[i]);
    }
    if (trailingSep && !parts.empty())
        result.Extend(syn.sep);
    result.EnsureNul();
    out = std::move(result);
}

// text and root as they are compared: resolved when either holds a "." or
// ".." component. The StrPtrs point into the buffers or the originals.
struct Resolved {
    // The views may point into these buffers, so a member-wise copy of a Resolved would still
    // refer to the first object's storage; the callers keep it as a local.
    StrBuf textBuf, rootBuf;
    StrPtr text, root;
    Resolved(const StrPtr& t, uint32_t tRoot, const StrPtr& r, uint32_t rRoot, const Syntax& syn)
        : text(t), root(r) {
        if (HasDotComponent(t, tRoot, syn)) {
            Resolve(textBuf, t, tRoot, syn);
            text = textBuf;
        }
        if (HasDotComponent(r, rRoot, syn)) {
            Resolve(rootBuf, r, rRoot, syn);
            root = rootBuf;
        }
    }
};

// The root "null" stands for no root at all: GetCanonical of PathUNIX and PathNT then takes the
// whole path.
bool IsNullRoot(const StrPtr& root) {
    return root == StrPtr("null");
}

const Syntax unixSyntax = {IsUnixSep, '/', CharSetApi::None};
const Syntax macSyntax = {IsMacSep, ':', CharSetApi::None};

uint32_t UnixRootLen(const StrPtr& s) {
    return s.Length() && s[0] == '/' ? 1 : 0;
}

} // namespace

PathSys::~PathSys() = default;

// The kinds are the positions in NewForOsName's list, so the two orders have to change together.
// An unknown kind gives a null pointer and no error.
std::unique_ptr<PathSys> PathSys::NewForOs(int kind) {
    switch (kind) {
    case 0:
        return std::make_unique<PathUNIX>();
    case 1:
        return std::make_unique<PathVMS>();
    case 2:
        return std::make_unique<PathNT>();
    case 3:
        return std::make_unique<PathMAC>();
    default:
        return nullptr;
    }
}

std::unique_ptr<PathSys> PathSys::NewForOsName(const StrPtr& name, Error* e) {
    const char* names[] = {"UNIX", "vms", "NT", "Mac"};
    for (int kind = 0; kind < 4; kind++)
        if (name == StrPtr(names[kind]))
            return NewForOs(kind);
    e->Set(MsgPathSys::UnknownOs).AddArg(name);
    return nullptr;
}

std::unique_ptr<PathSys> PathSys::NewLocal() {
    return std::make_unique<PathLocal>();
}

const char* PathSys::LocalOsName() {
    return "UNIX";
}

// The separator is '/' alone. A ".." counts when it fills a whole component: "a/../b" has one,
// "a..b" and "a/..b" do not.
bool PathSys::HasDotDotComponent(const StrPtr& path) {
    // Looks only at the dots, which a path has few of.
    const char* t = path.Text();
    const char* end = t + path.Length();
    for (const char* p = t; p + 1 < end; p++) {
        // The last byte is left out of the search, as a dot there has no second one after it and
        // p[1] would lie past the text.
        p = static_cast<const char*>(memchr(p, '.', static_cast<size_t>(end - p - 1)));
        if (!p)
            return false;
        if (p[1] == '.' && (p == t || p[-1] == '/') && (p + 2 == end || p[2] == '/'))
            return true;
    }
    return false;
}

// Walks the components between slashes and compares each whole one without regard to case. For
// "a/.GIT/b" and ".git", upTo becomes "a/.GIT", a view into path's own bytes; without a match upTo
// is left alone.
bool PathSys::HasComponent(const StrPtr& path, const StrPtr& name, StrPtr* upTo) {
    const uint32_t n = path.Length();
    const uint32_t want = name.Length();
    // An empty name would otherwise match the gap in "a//b".
    if (!want)
        return false;
    for (uint32_t i = 0; i < n;) {
        uint32_t end = i;
        while (end < n && path[end] != '/')
            end++;
        if (end - i == want && StrPtr::CompareNoCase(StrPtr(path.Text() + i, want), name) == 0) {
            if (upTo)
                *upTo = StrPtr(path.Text(), end);
            return true;
        }
        i = end + 1;
    }
    return false;
}

// PathUNIX

void PathUNIX::SetFromCanonical(const StrPtr& root, const StrPtr& canonical) {
    // canonical may be part of this very path, and Assign below would overwrite it before it is
    // read.
    StrBuf keep;
    const StrPtr* canon = &canonical;
    if (Inside(*this, canonical)) {
        keep.Assign(canonical);
        canon = &keep;
    }
    if (IsNullRoot(root)) {
        Assign(*canon);
        return;
    }
    Assign(root);
    if (!Length() || Last() != '/')
        Append("/");
    Append(*canon);
}

// Joins local to base as to a current directory: an absolute local replaces base, and leading "."
// and ".." are applied to it. "/ws/a" with "../b" gives "/ws/b".
void PathUNIX::SetFromLocal(const StrPtr& base, const StrPtr& local) {
    StrBuf keep;
    StrPtr l = local;
    if (Inside(*this, local)) {
        keep.Assign(local);
        l = keep;
    }
    if (l.Length() && l[0] == '/') {
        Assign(l);
        return;
    }
    Assign(base);
    for (;;) {
        const char* t = l.Text();
        uint32_t n = l.Length();
        if (n >= 2 && t[0] == '.' && t[1] == '.' && (n == 2 || t[2] == '/')) {
            // StripLast reports 0 at the top and leaves the path alone, so surplus ".." components
            // on an absolute base stop at "/".
            StripLast();
            l.Set(t + (n == 2 ? 2 : 3), n - (n == 2 ? 2 : 3));
        } else if (n >= 1 && t[0] == '.' && (n == 1 || t[1] == '/')) {
            l.Set(t + (n == 1 ? 1 : 2), n - (n == 1 ? 1 : 2));
        } else {
            break;
        }
    }
    if (Length() && Last() != '/' && l.Length())
        Append("/");
    Append(l);
}

// Appends the part below root to out with a leading slash: "/ws/a/b" under "/ws" appends "/a/b",
// and root itself appends nothing but still returns 1. Outside root the answer is 0 and out is
// untouched.
int PathUNIX::GetCanonical(const StrPtr& root, StrBuf* out) {
    if (HasZero(*this, root))
        return 0;
    bool null = IsNullRoot(root);
    Resolved r(*this, UnixRootLen(*this), null ? StrPtr() : root, UnixRootLen(root), unixSyntax);
    int64_t at = null ? 0 : RootEnd(r.text, r.root, '/', StrPtr::EqualChar);
    if (at < 0)
        return 0;
    StrPtr rest(r.text.Text() + at, r.text.Length() - uint32_t(at));
    if (rest.Length()) {
        // A doubled separator, as in "/ws//a", leaves rest with a slash of its own.
        if (rest[0] != '/')
            out->Append("/");
        out->Append(rest);
    }
    return 1;
}

int PathUNIX::LiesUnder(const StrPtr& root) {
    if (HasZero(*this, root))
        return 0;
    Resolved r(*this, UnixRootLen(*this), root, UnixRootLen(root), unixSyntax);
    return RootEnd(r.text, r.root, '/', StrPtr::EqualChar) >= 0;
}

// Cuts the last component and hands it to last: "/a/b" becomes "/a" with "b". "/a" keeps its slash
// and becomes "/"; "/" and the empty path return 0.
int PathUNIX::StripLast(StrBuf* last) {
    uint32_t n = Length();
    const char* t = Text();
    uint32_t end = n;
    if (end > 1 && t[end - 1] == '/')
        end--;
    int64_t i = int64_t(end) - 1;
    while (i >= 1 && t[i] != '/')
        i--;
    uint32_t cut, from;
    if (i >= 1) {
        cut = uint32_t(i);
        from = cut + 1;
    } else {
        cut = from = (n && t[0] == '/') ? 1 : 0;
    }
    if (last)
        last->Assign(StrPtr(t + from, n - from));
    if (cut >= n)
        return 0;
    SetLength(cut);
    return 1;
}

// PathNT

PathNT::PathNT() : charset(CharSetApi::FileNameCharSet()) {}

namespace {

// The drive or UNC server and share, with one separator after it.
uint32_t NtRootLen(const StrPtr& s, int charset) {
    // Counts the bytes that no ".." may remove: "C:\a" gives 3, "C:a" 2, "\\srv\share\d" 12, "\a"
    // 1 and "a" 0.
    const char* t = s.Text();
    const char* e = t + s.Length();
    uint32_t n = s.Length();
    const char* p = t;
    if (n >= 2 && t[1] == ':') {
        p = t + 2;
    } else if (n >= 2 && IsNtSep(t[0]) && IsNtSep(t[1])) {
        p = t + 2;
        for (int piece = 0; piece < 2 && p < e; piece++) {
            if (piece)
                p++; // the separator between server and share
            while (p < e && !IsNtSep(*p))
                p = CharStep::Next(charset, p, e);
        }
    }
    if (p < e && IsNtSep(*p))
        p++;
    return uint32_t(p - t);
}

} // namespace

// Walks from the front, because the last byte alone cannot tell a backslash from the second half
// of a two-byte character. An empty path gives false.
bool PathNT::EndsWithSeparator() const {
    const char* p = Text();
    const char* e = p + Length();
    const char* lastChar = nullptr;
    while (p < e) {
        lastChar = p;
        p = CharStep::Next(charset, p, e);
    }
    return lastChar && e - lastChar == 1 && IsNtSep(*lastChar);
}

// Matches root as a prefix of view and, on success, moves view past it and the separator. Slash
// and backslash are equal and ASCII letters match in either case: "C:\ws\a" with root "c:/WS"
// leaves "a". On failure view is unchanged, which SetFromLocal relies on when it tries ".." and
// then "." on the same probe.
int PathNT::MatchRoot(StrPtr& view, const StrPtr& root) const {
    const char* v = view.Text();
    const char* ve = v + view.Length();
    const char* r = root.Text();
    const char* re = r + root.Length();
    bool lastWasSep = false;
    while (v < ve && r < re) {
        const char* vn = CharStep::Next(charset, v, ve);
        const char* rn = CharStep::Next(charset, r, re);
        // Single bytes are compared with ASCII case folded; longer characters have to agree byte
        // for byte.
        bool single = vn - v == 1 && rn - r == 1;
        if (single && IsNtSep(*v) && IsNtSep(*r)) {
            lastWasSep = true;
        } else if (single && FoldAscii((unsigned char)*v) == FoldAscii((unsigned char)*r)) {
            lastWasSep = false;
        } else if (!single && vn - v == rn - r && !memcmp(v, r, vn - v)) {
            lastWasSep = false;
        } else {
            break;
        }
        v = vn;
        r = rn;
    }
    if (r < re)
        return 0;
    // When root ended in a separator the boundary is already passed; otherwise one has to follow
    // here, so "C:\wsx" is not under "C:\ws".
    if (v < ve && !lastWasSep) {
        if (!IsNtSep(*v))
            return 0;
        v++;
    }
    view.Set(v, uint32_t(ve - v));
    return 1;
}

void PathNT::SetFromCanonical(const StrPtr& root, const StrPtr& canonical) {
    StrBuf keep;
    StrPtr canon = canonical;
    if (Inside(*this, canonical)) {
        keep.Assign(canonical);
        canon = keep;
    }
    if (IsNullRoot(root))
        Clear();
    else
        Assign(root);
    if (Length() && !EndsWithSeparator())
        Append("\\");
    // Conversion starts here, so slashes within root stay as the caller wrote them: "C:\ws" and
    // "a/b" give "C:\ws\a\b".
    uint32_t from = Length();
    Append(canon);
    for (uint32_t i = from; i < Length(); i++)
        if (Text()[i] == '/')
            Text()[i] = '\\';
}

void PathNT::SetFromLocal(const StrPtr& base, const StrPtr& local) {
    // Both inputs may be views of this path, and Clear below gives up its contents before they are
    // read.
    StrBuf keepLocal, keepBase;
    StrPtr l = local, b = base;
    if (Inside(*this, local)) {
        keepLocal.Assign(local);
        l = keepLocal;
    }
    if (Inside(*this, base)) {
        keepBase.Assign(base);
        b = keepBase;
    }
    Clear();
    bool localDrive = l.Length() >= 2 && l[1] == ':';
    if (localDrive) {
        // The drive is written first and taken off both sides, so that it appears once. Base
        // "C:\ws\a" with "C:..\b" gives "C:\ws\b"; with "D:x" it gives "D:\x".
        Append(StrPtr(l.Text(), 2));
        l.Set(l.Text() + 2, l.Length() - 2);
        // A drive-relative path goes on from the base only on the base's own
        // drive; on another drive it starts at that drive's root.
        bool sameDrive = b.Length() >= 2 && b[1] == ':' &&
                         FoldAscii((unsigned char)b[0]) == FoldAscii((unsigned char)Text()[0]);
        if (sameDrive)
            b.Set(b.Text() + 2, b.Length() - 2);
        else
            b = StrPtr("\\");
    } else if (!(l.Length() >= 2 && IsNtSep(l[0]) && IsNtSep(l[1]))) {
        // A local without drive or server takes the base's drive even when it starts at the root:
        // "\x" on "C:\ws" gives "C:\x".
        if (b.Length() >= 2 && b[1] == ':') {
            Append(StrPtr(b.Text(), 2));
            b.Set(b.Text() + 2, b.Length() - 2);
        }
    }
    if (!l.Length() || !IsNtSep(l[0])) {
        Append(b);
        for (;;) {
            StrPtr probe = l;
            // MatchRoot doubles as a component test here: "..\a" matches and leaves "a", "..a"
            // does not.
            if (MatchRoot(probe, StrPtr(".."))) {
                StripLast();
                l = probe;
            } else if (MatchRoot(probe, StrPtr("."))) {
                l = probe;
            } else {
                break;
            }
        }
        if (Length() && !EndsWithSeparator() && l.Length())
            Append("\\");
    }
    Append(l);
}

// Answers as PathUNIX does, with the separators of the result turned into slashes: "C:\ws\sub\f"
// under "c:\ws" appends "/sub/f".
int PathNT::GetCanonical(const StrPtr& root, StrBuf* out) {
    if (HasZero(*this, root))
        return 0;
    Syntax syn = {IsNtSep, '\\', charset};
    bool null = IsNullRoot(root);
    Resolved r(*this, NtRootLen(*this, charset), null ? StrPtr() : root, NtRootLen(root, charset),
               syn);
    StrPtr rest = r.text;
    if (!null && !MatchRoot(rest, r.root))
        return 0;
    const char* p = rest.Text();
    const char* e = p + rest.Length();
    if (p < e && !IsNtSep(*p))
        out->Append("/");
    while (p < e) {
        const char* n = CharStep::Next(charset, p, e);
        // A backslash byte inside a longer character is copied with it and not turned into a
        // slash.
        if (n - p == 1 && *p == '\\')
            out->Append("/");
        else
            out->Append(StrPtr(p, uint32_t(n - p)));
        p = n;
    }
    return 1;
}

int PathNT::LiesUnder(const StrPtr& root) {
    if (HasZero(*this, root))
        return 0;
    Syntax syn = {IsNtSep, '\\', charset};
    Resolved r(*this, NtRootLen(*this, charset), root, NtRootLen(root, charset), syn);
    StrPtr view = r.text;
    return MatchRoot(view, r.root);
}

// Works like PathUNIX's but scans forward by characters and starts after the drive or share, which
// stays: "C:\a\b" becomes "C:\a", then "C:\", then the answer is 0.
int PathNT::StripLast(StrBuf* last) {
    uint32_t n = Length();
    uint32_t rootLen = NtRootLen(*this, charset);
    const char* t = Text();
    const char* p = t + rootLen;
    const char* e = t + n;
    int64_t lastSep = -1, beforeSep = -1;
    while (p < e) {
        const char* next = CharStep::Next(charset, p, e);
        if (next - p == 1 && IsNtSep(*p)) {
            beforeSep = lastSep;
            lastSep = p - t;
        }
        p = next;
    }
    int64_t sep = lastSep;
    // A separator that ends the path closes the last component, so the cut belongs at the one
    // before it.
    if (lastSep >= 0 && uint32_t(lastSep) == n - 1)
        sep = beforeSep;
    uint32_t cut = sep >= 0 ? uint32_t(sep) : rootLen;
    uint32_t from = sep >= 0 ? cut + 1 : rootLen;
    if (last)
        last->Assign(StrPtr(t + from, n - from));
    if (cut >= n)
        return 0;
    SetLength(cut);
    return 1;
}

// PathMAC

namespace {

// Mac roots match as case-folded prefixes.
bool SameFolded(unsigned char a, unsigned char b) {
    return FoldAscii(a) == FoldAscii(b);
}

} // namespace

void PathMAC::SetFromCanonical(const StrPtr& root, const StrPtr& canonical) {
    StrBuf keep;
    StrPtr canon = canonical;
    if (Inside(*this, canonical)) {
        keep.Assign(canonical);
        canon = keep;
    }
    Assign(root);
    if (!Length() || Last() != ':')
        Append(":");
    uint32_t from = Length();
    Append(canon);
    for (uint32_t i = from; i < Length(); i++)
        if (Text()[i] == '/')
            Text()[i] = ':';
}

// In this syntax a leading colon means relative and each further one goes up a level: base
// "Vol:a:b" with "::c" gives "Vol:a:c". A local with its first colon later on, as "Vol:x", is
// absolute; one with no colon is relative.
void PathMAC::SetFromLocal(const StrPtr& base, const StrPtr& local) {
    StrBuf keep;
    StrPtr l = local;
    if (Inside(*this, local)) {
        keep.Assign(local);
        l = keep;
    }
    bool hasColon = memchr(l.Text(), ':', l.Length()) != nullptr;
    if (hasColon && l[0] != ':') {
        Assign(l);
        return;
    }
    Assign(base);
    if (l.Length() && l[0] == ':')
        l.Set(l.Text() + 1, l.Length() - 1);
    while (l.Length() && l[0] == ':') {
        StripLast();
        l.Set(l.Text() + 1, l.Length() - 1);
    }
    if (Length() && Last() != ':' && l.Length())
        Append(":");
    Append(l);
}

int PathMAC::GetCanonical(const StrPtr& root, StrBuf* out) {
    if (HasZero(*this, root))
        return 0;
    Resolved r(*this, 0, root, 0, macSyntax);
    int64_t at = RootEnd(r.text, r.root, ':', SameFolded);
    if (at < 0)
        return 0;
    StrPtr rest(r.text.Text() + at, r.text.Length() - uint32_t(at));
    if (!rest.Length())
        return 1;
    out->Append("/");
    // Text that out held before the call may contain colons, so the conversion starts at the part
    // just added.
    uint32_t from = out->Length();
    out->Append(rest);
    for (uint32_t i = from; i < out->Length(); i++)
        if (out->Text()[i] == ':')
            out->Text()[i] = '/';
    return 1;
}

int PathMAC::LiesUnder(const StrPtr& root) {
    if (HasZero(*this, root))
        return 0;
    Resolved r(*this, 0, root, 0, macSyntax);
    return RootEnd(r.text, r.root, ':', SameFolded) >= 0;
}

// Goes up one level but keeps the volume's colon: "HD:a:b" becomes "HD:a", then "HD:", then the
// answer is 0 and last is empty.
int PathMAC::StripLast(StrBuf* last) {
    uint32_t n = Length();
    const char* t = Text();
    uint32_t end = n;
    if (end && t[end - 1] == ':')
        end--;
    int64_t i = int64_t(end) - 1;
    while (i >= 0 && t[i] != ':')
        i--;
    if (last)
        last->Clear();
    if (i < 0)
        return 0; // the volume (or a single name) stays
    const char* first = static_cast<const char*>(memchr(t, ':', n));
    // The colon after the volume stays, so the path stays absolute.
    uint32_t cut = (first == t + i && i > 0) ? uint32_t(i) + 1 : uint32_t(i);
    // A path that starts with a colon, as ":a", keeps it and becomes ":".
    if (first == t + i && i == 0)
        cut = 1;
    if (last)
        last->Assign(StrPtr(t + i + 1, n - uint32_t(i) - 1));
    if (cut >= n)
        return 0;
    SetLength(cut);
    return 1;
}

// PathVMS: [dir.sub]name.ext, with an optional device before the brackets.

namespace {

bool HasDot(const StrPtr& s) {
    return memchr(s.Text(), '.', s.Length()) != nullptr;
}

// A level or file name that a canonical path cannot be made of.
bool IsBadVmsName(const StrPtr& s) {
    return !s.Length() || s == StrPtr(".") || s == StrPtr("..") || s == StrPtr("-");
}

} // namespace

// Sets bracketStart and bracketEnd to the offsets of '[' and the next ']', or both to -1. The
// offsets go stale when the text changes, which is why the methods that add or drop a directory
// level run this first.
void PathVMS::FindBrackets() {
    const char* t = Text();
    const char* open = static_cast<const char*>(memchr(t, '[', Length()));
    const char* close =
        open ? static_cast<const char*>(memchr(open, ']', Length() - (open - t))) : nullptr;
    if (!open || !close) {
        bracketStart = bracketEnd = -1;
        atTop = 1;
        return;
    }
    bracketStart = int(open - t);
    bracketEnd = int(close - t);
    // "[000000]" is how this syntax writes a device's top directory; a path without brackets
    // counts as being at the top too.
    atTop = StrPtr(open, uint32_t(close - open + 1)) == StrPtr("[000000]");
}

void PathVMS::SetTopDir() {
    FindBrackets();
    // Copied out before the text is cut, because the appends that follow write over it.
    // "dev:[a.b]x" becomes "dev:[000000]x".
    StrBuf rest(StrPtr(Text() + (bracketEnd < 0 ? Length() : bracketEnd + 1),
                       bracketEnd < 0 ? 0 : Length() - bracketEnd - 1));
    SetLength(bracketStart < 0 ? Length() : uint32_t(bracketStart));
    Append("[000000]");
    Append(rest);
    FindBrackets();
}

// Adds name as the deepest directory: "[a]" with "b" becomes "[a.b]", "[000000]" becomes "[b]",
// and "dev:" becomes "dev:[b]". What follows the brackets is kept.
void PathVMS::AddDirLevel(const StrPtr& name) {
    FindBrackets();
    if (bracketStart < 0) {
        Append("[");
        Append(name);
        Append("]");
    } else {
        StrBuf rest(StrPtr(Text() + bracketEnd, Length() - bracketEnd));
        if (atTop) {
            SetLength(uint32_t(bracketStart) + 1);
        } else {
            SetLength(uint32_t(bracketEnd));
            Append(".");
        }
        Append(name);
        Append(rest);
    }
    FindBrackets();
}

// Takes one step up: "[a.b]f.c" becomes "[a.b]", then "[a]", then "[000000]", and after that 0 is
// returned. A path without brackets returns 0 as well.
int PathVMS::ToParentDir() {
    FindBrackets();
    if (bracketStart < 0)
        return 0;
    if (uint32_t(bracketEnd) + 1 < Length()) {
        SetLength(uint32_t(bracketEnd) + 1);
        return 1;
    }
    if (atTop)
        return 0;
    const char* t = Text();
    int dot = bracketEnd - 1;
    while (dot > bracketStart && t[dot] != '.')
        dot--;
    if (dot == bracketStart) {
        SetTopDir();
        return 1;
    }
    StrBuf rest(StrPtr(t + bracketEnd, Length() - bracketEnd));
    SetLength(uint32_t(dot));
    Append(rest);
    FindBrackets();
    return 1;
}

// Each canonical directory becomes a level and the remainder the file name: "dev:[ws]" with
// "a/b/f" gives "dev:[ws.a.b]f.".
void PathVMS::SetFromCanonical(const StrPtr& root, const StrPtr& canonical) {
    StrBuf canon(canonical);
    Assign(root);
    const char* p = canon.Text();
    const char* e = p + canon.Length();
    for (;;) {
        const char* slash = static_cast<const char*>(memchr(p, '/', e - p));
        if (!slash)
            break;
        AddDirLevel(StrPtr(p, uint32_t(slash - p)));
        p = slash + 1;
    }
    StrPtr name(p, uint32_t(e - p));
    Append(name);
    // A name without a type still gets its dot; GetCanonical takes it off again.
    if (!HasDot(name))
        Append(".");
    FindBrackets();
}

void PathVMS::SetFromLocal(const StrPtr& base, const StrPtr& local) {
    StrBuf l(local);
    if (memchr(l.Text(), ':', l.Length())) {
        Assign(l);
        FindBrackets();
        return;
    }
    Assign(base);
    FindBrackets();
    // The base names a directory: a file name after it is not part of it.
    if (bracketEnd >= 0)
        SetLength(uint32_t(bracketEnd) + 1);
    const char* p = l.Text();
    const char* e = p + l.Length();
    // On base "dev:[ws.a]", "[-.b]f.c" gives "dev:[ws.b]f.c", "[.b]f.c" gives "dev:[ws.a.b]f.c",
    // and "[x]f.c" starts again at the top of the same device as "dev:[x]f.c".
    if (p < e && *p == '[') {
        const char* close = static_cast<const char*>(memchr(p, ']', e - p));
        const char* stop = close ? close : e;
        p++;
        if (p < stop && *p == '-') {
            while (p < stop && *p == '-') {
                ToParentDir();
                p++;
            }
        } else if (p < stop && *p == '.') {
            // levels below the base follow
        } else {
            SetTopDir();
        }
        while (p < stop) {
            if (*p == '.') {
                p++;
                continue;
            }
            const char* dot = static_cast<const char*>(memchr(p, '.', stop - p));
            const char* end = dot ? dot : stop;
            AddDirLevel(StrPtr(p, uint32_t(end - p)));
            p = end;
        }
        p = close ? close + 1 : e;
    }
    StrPtr name(p, uint32_t(e - p));
    Append(name);
    if (!HasDot(name))
        Append(".");
    FindBrackets();
}

// Turns the levels below root back into slashes: "dev:[ws.a.b]f." under "dev:[ws]" appends
// "/a/b/f". Levels such as ".." and "-" are refused instead of being resolved, and so is an empty
// one.
int PathVMS::GetCanonical(const StrPtr& root, StrBuf* out) {
    if (HasZero(*this, root))
        return 0;
    const char* t = Text();
    uint32_t n = Length();
    uint32_t rn = root.Length();
    uint32_t i = 0;
    bool deeper = false;
    for (; i < rn; i++) {
        if (i < n && FoldAscii((unsigned char)t[i]) == FoldAscii((unsigned char)root[i]))
            continue;
        // The root's ']' meets a '.' of the text: the text's further levels follow.
        if (i < n && root[i] == ']' && t[i] == '.' && i + 1 == rn) {
            deeper = true;
            break;
        }
        return 0;
    }
    // Built apart from out, so a refusal further down leaves out as it was.
    StrBuf result("/");
    const char* p = t + i;
    const char* e = t + n;
    if (deeper) {
        p++; // the '.'
        const char* close = static_cast<const char*>(memchr(p, ']', e - p));
        if (!close)
            return 0;
        // Goes on while p is at the bracket itself, so the empty level in "[ws.]" is seen and
        // refused.
        while (p <= close) {
            const char* dot = static_cast<const char*>(memchr(p, '.', close - p));
            const char* end = dot ? dot : close;
            StrPtr level(p, uint32_t(end - p));
            if (IsBadVmsName(level))
                return 0;
            result.Append(level);
            result.Append("/");
            p = end + 1;
        }
        p = close + 1;
    }
    StrPtr name(p, uint32_t(e - p));
    // Removes the dot when it ends the name and is its one dot: "f." gives "f", while "f.c."
    // stays.
    if (name.Length() && name[name.Length() - 1] == '.' &&
        !memchr(name.Text(), '.', name.Length() - 1))
        name.Set(name.Text(), name.Length() - 1);
    if (name.Length() && IsBadVmsName(name))
        return 0;
    if (memchr(name.Text(), '[', name.Length()) || memchr(name.Text(), ']', name.Length()))
        return 0;
    result.Append(name);
    out->Append(result);
    return 1;
}

// last is worked out before ToParentDir, which cuts the same part: "f.c" from "[a.b]f.c", "b" from
// "[a.b]", nothing at the top.
int PathVMS::StripLast(StrBuf* last) {
    FindBrackets();
    if (last) {
        if (bracketEnd >= 0 && uint32_t(bracketEnd) + 1 < Length()) {
            last->Assign(StrPtr(Text() + bracketEnd + 1, Length() - bracketEnd - 1));
        } else if (bracketStart >= 0 && !atTop) {
            const char* t = Text();
            int dot = bracketEnd - 1;
            while (dot > bracketStart && t[dot] != '.')
                dot--;
            last->Assign(StrPtr(t + dot + 1, uint32_t(bracketEnd - dot - 1)));
        } else {
            last->Clear();
        }
    }
    return ToParentDir();
}

// FTP path resolution under the workspace root. Local paths use the local
// syntax of PathSys; the FTP form always uses "/".
#include "ftpd/wire/FtpPath.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "support/files/PathSys.h"

namespace {

struct Component {
    const char* text;
    uint32_t length;
};

// Splits a '/'-separated text into its components, dropping empty and "."
// components and letting ".." remove the component before it. A ".." with
// nothing before it is kept only when keepLeadingUp is set (a relative path
// cannot know what it would remove); for absolute paths it vanishes, as
// ".." at "/" stays at "/".
std::vector<Component> Resolve(const StrPtr& path, bool keepLeadingUp) {
    std::vector<Component> parts;
    // Room for the components of any usual path at once.
    parts.reserve(16);
    const char* p = path.Text();
    const char* end = p + path.Length();
    while (p < end) {
        const char* q = static_cast<const char*>(memchr(p, '/', end - p));
        if (!q)
            q = end;
        uint32_t n = static_cast<uint32_t>(q - p);
        if (n == 0 || (n == 1 && p[0] == '.')) {
            // nothing
        } else if (n == 2 && p[0] == '.' && p[1] == '.') {
            if (!parts.empty() &&
                !(parts.back().length == 2 && !memcmp(parts.back().text, "..", 2)))
                parts.pop_back();
            else if (keepLeadingUp)
                parts.push_back({p, n});
        } else {
            parts.push_back({p, n});
        }
        p = q + 1;
    }
    return parts;
}

void Join(const std::vector<Component>& parts, bool absolute, StrBuf* out) {
    out->Clear();
    // Sized once: the separators and the components.
    uint64_t length = parts.empty() ? (absolute ? 1 : 0) : parts.size() - (absolute ? 0 : 1);
    for (const Component& c : parts)
        length += c.length;
    if (length >> 32)
        throw std::length_error("path");
    char* p = out->AppendSpace(static_cast<uint32_t>(length));
    for (size_t i = 0; i < parts.size(); i++) {
        if (i || absolute)
            *p++ = '/';
        memcpy(p, parts[i].text, parts[i].length);
        p += parts[i].length;
    }
    if (parts.empty() && absolute)
        *p = '/';
    out->EnsureNul();
}

// Whether the path is in the form Normalise gives: no empty, "." or ".."
// component and no '/' at the end, unless it is "/" alone.
bool IsNormal(const StrPtr& path) {
    const char* p = path.Text();
    const char* end = p + path.Length();
    if (p == end || (end - p == 1 && *p == '/'))
        return true;
    if (*p == '/')
        p++;
    for (;;) {
        const char* q = static_cast<const char*>(memchr(p, '/', static_cast<size_t>(end - p)));
        if (!q)
            q = end;
        const size_t n = static_cast<size_t>(q - p);
        if (n == 0 || (p[0] == '.' && (n == 1 || (n == 2 && p[1] == '.'))))
            return false;
        if (q == end)
            return true;
        p = q + 1;
    }
}

// Lexical normal form of a local path: no empty, "." or ".." components.
void Normalise(const StrPtr& path, StrBuf* out) {
    // Most paths are in that form already: the root, and every path made
    // from it here.
    if (IsNormal(path)) {
        if (static_cast<const StrPtr*>(out) != &path)
            out->Assign(path);
        return;
    }
    bool absolute = path.Length() && path.Text()[0] == '/';
    // The components point into the path, which the join must not rewrite.
    StrBuf copy;
    const StrPtr* from = &path;
    if (static_cast<const StrPtr*>(out) == &path) {
        copy.Assign(path);
        from = &copy;
    }
    Join(Resolve(*from, !absolute), absolute, out);
}

// The root test compares bytes exactly, whatever the case mode: the file
// system decides case, and "/ws/FTP-ANN" is another directory than
// "/ws/ftp-ann". Every byte counts, a zero byte included.
bool SameText(const StrPtr& a, const StrPtr& b) {
    return a.Length() == b.Length() && memcmp(a.Text(), b.Text(), a.Length()) == 0;
}

} // namespace

FtpPath::FtpPath(const StrPtr& rootText) {
    // Every spelling of one directory is one root: "/ws/ann/", "/ws/ann/.",
    // "/ws//ann" and "/ws/ann/x/.." are "/ws/ann", since the paths joined
    // onto it are normalised the same way and are tested against it by
    // their text. A root that is "/" alone keeps it.
    Normalise(rootText, &root);
    local.Assign(root);
}

FtpPath::~FtpPath() = default;

const StrBuf& FtpPath::GetLocal() const {
    return local;
}

bool FtpPath::JoinLocal(const char* path) {
    return JoinLocalStr(StrPtr(path, static_cast<uint32_t>(strlen(path))));
}

bool FtpPath::JoinLocalStr(const StrPtr& path) {
    PathLocal joined;
    joined.SetFromLocal(local, path);
    StrBuf normal;
    Normalise(joined, &normal);
    // A path in normal form reaches the root exactly when its text begins
    // with the root's at a component's end.
    const uint32_t at = BelowRootAt(normal);
    if (at == NotBelowRoot || (at == Undecided && !ReachesRoot(normal)))
        return false;
    local.Assign(normal);
    return true;
}

void FtpPath::SetFtpPath(const char* arg) {
    SetFtpPathStr(StrPtr(arg, static_cast<uint32_t>(strlen(arg))));
}

void FtpPath::SetFtpPathStr(const StrPtr& text) {
    // The system reads a path up to its first zero byte, so the resolution
    // must too: "..\0x" would otherwise stay a name here and be ".." there.
    const char* zero = static_cast<const char*>(memchr(text.Text(), 0, text.Length()));
    const StrPtr arg(text.Text(), zero ? static_cast<uint32_t>(zero - text.Text()) : text.Length());
    StrBuf joined;
    if (!arg.Length() || arg.Text()[0] != '/') {
        joined.Assign(MakeFtpPath());
        joined.Extend('/');
    }
    joined.Append(arg);

    // Runs of "/" and every "." and ".." are resolved on the FTP form, which
    // is absolute, so ".." at "/" stays at "/".
    std::vector<Component> parts = Resolve(joined, false);
    if (parts.empty()) {
        local.Assign(root);
        return;
    }
    StrBuf canonical;
    Join(parts, false, &canonical);
    local.SetFromCanonical(root, canonical);
}

void FtpPath::UpOneLevel() {
    if (!IsFtpPath("/"))
        local.StripLast(nullptr);
}

const StrBuf& FtpPath::MakeFtpPath() {
    ftp.Clear();
    // The local path is kept in normal form and under the root, so that its
    // text begins with the root's at a component's end and the rest is the
    // FTP form; only a path that does not read so is resolved again.
    const uint32_t at = BelowRootAt(local);
    if (at != NotBelowRoot && at != Undecided)
        ftp.AppendBytes(local.Text() + at, local.Length() - at);
    else
        local.GetCanonical(root, &ftp);
    if (!ftp.Length())
        ftp.Assign("/");
    return ftp;
}

uint32_t FtpPath::BelowRootAt(const StrPtr& normal) const {
    const uint32_t n = root.Length();
    // Below a relative root, the strip of components decides.
    if (!n || root.Text()[0] != '/')
        return Undecided;
    if (normal.Length() < n || memcmp(normal.Text(), root.Text(), n) != 0 ||
        memchr(normal.Text(), 0, normal.Length()))
        return NotBelowRoot;
    if (normal.Length() == n)
        return n;
    // The root "/" ends in its separator; any other root is followed by one.
    if (root.Text()[n - 1] == '/')
        return n - 1;
    return normal.Text()[n] == '/' ? n : NotBelowRoot;
}

bool FtpPath::IsFtpPath(const char* text) {
    MakeFtpPath();
    return StrPtr::Compare(ftp.Text(), text) == 0;
}

void FtpPath::RelativeTo(const StrPtr& dir, StrBuf* out) {
    out->Clear();
    local.GetCanonical(dir, out);
    if (!out->Length())
        out->Assign("/");
}

bool FtpPath::ReachesRoot(const StrPtr& candidate) const {
    // The system stops at a zero byte, the text test would not.
    if (memchr(candidate.Text(), 0, candidate.Length()))
        return false;
    PathLocal walk;
    walk.Assign(candidate);
    for (;;) {
        if (SameText(walk, root))
            return true;
        if (!walk.StripLast(nullptr))
            return false;
    }
}

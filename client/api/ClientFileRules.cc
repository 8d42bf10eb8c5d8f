// ClientFileRules: the new-file classification table and the permitted-path
// rule; ClientUtil's decoding of the server's file-type codes.
#include "client/api/ClientFileRules.h"

#include "client/api/ClientUser.h"
#include "support/files/FileSys.h"
#include "support/files/PathSys.h"
#include "support/files/PosixFs.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace {

struct CodeRow {
    int code;
    int word;
};

// Server type code (high part * 256 + low part) to local file-type word.
constexpr CodeRow kCodes[] = {
    {0, 0x0001},  {1, 0x0002},  {2, 0x0101},   {3, 0x0102},   {4, 0x0006},  {5, 0x0007},
    {6, 0x0106},  {7, 0x0107},  {8, 0x000C},   {9, 0x1001},   {10, 0x010C}, {11, 0x1101},
    {12, 0x0201}, {13, 0x0202}, {14, 0x0301},  {15, 0x0302},  {20, 0x000F}, {22, 0x010F},
    {24, 0x000E}, {26, 0x010E}, {257, 0x0C02}, {259, 0x0D02},
};
constexpr int kUnknownCodeWord = 0x0002;

constexpr ClientTypeRow kTypeRows[] = {
    {0x001, 0, CTA_NAME, CTA_COMPRESSED, "text", "text", "ctext"},
    {0x101, 0, CTA_BASE, CTA_COMPRESSED, "xtext", "text", "text+Cx"},
    {0x002, 0, CTA_NAME, CTA_NAME, "binary", "binary", nullptr},
    {0x102, 0, CTA_BASE, CTA_NAME, "xbinary", "binary", nullptr},
    {0x202, 4, CTA_BASE, CTA_NAME, "apple", "binary", nullptr},
    {0x302, 4, CTA_BASE, CTA_NAME, "apple+x", "binary", nullptr},
    {0x402, 3, CTA_BASE, CTA_NAME, "ubinary", "binary", nullptr},
    {0x006, 1, CTA_REFUSE, CTA_NAME, "symlink", nullptr, nullptr},
    {0x007, 2, CTA_REFUSE, CTA_NAME, "resource", nullptr, nullptr},
    {0x008, -1, CTA_REFUSE, CTA_REFUSE, "special", nullptr, nullptr},
    {0x005, -1, CTA_REFUSE, CTA_REFUSE, "directory", nullptr, nullptr},
    {0x009, -1, CTA_ASSUME, CTA_ASSUME, "missing", "text", nullptr},
    {0x00A, -1, CTA_ASSUME, CTA_ASSUME, "unreadable", "text", nullptr},
    {0x00B, -1, CTA_ASSUME, CTA_ASSUME, "empty", "text", nullptr},
    {0x00C, 5, CTA_BASE, CTA_COMPRESSED, "unicode", "text", "unicode+C"},
    {0x10C, 5, CTA_BASE, CTA_COMPRESSED, "xunicode", "text", "xunicode+C"},
    {0x00E, 6, CTA_BASE, CTA_COMPRESSED, "utf16", "binary", "utf16+C"},
    {0x10E, 6, CTA_BASE, CTA_COMPRESSED, "xutf16", "binary", "xutf16+C"},
    {0x00F, 7, CTA_BASE, CTA_COMPRESSED, "utf8", "text", "utf8+C"},
    {0x10F, 7, CTA_BASE, CTA_COMPRESSED, "xutf8", "text", "xutf8+C"},
};

// A base-36 digit of either case, or -1.
int Digit36(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return -1;
}

// The text after the last '/' (all of it when there is none).
StrPtr LastName(const StrPtr& path) {
    uint32_t i = path.Length();
    while (i > 0 && path[i - 1] != '/')
        i--;
    return StrPtr(path.Text() + i, path.Length() - i);
}

// The text made absolute against the process's current directory.
[[nodiscard]] bool Absolute(const StrPtr& in, StrBuf& out) {
    out.Clear();
    if (!in.Length() || in[0] != '/') {
        char cwd[PATH_MAX + 1];
        if (PosixFs::GetCwd(cwd, sizeof cwd) < 0)
            return false;
        out.AppendCStr(cwd);
        out.AppendCStr("/");
    }
    out.Append(in);
    return true;
}

// An absolute path without "..", resolved in place: its deepest existing
// ancestor through realpath, then the components below it as names ("." and
// empty ones dropped). The result has no trailing '/' except for "/" itself.
[[nodiscard]] bool ResolveDir(StrBuf& path, bool* whole = nullptr) {
    std::vector<StrBuf> rest;
    char real[PATH_MAX + 1];
    for (;;) {
        if (PosixFs::RealPath(path.Text(), real))
            break;
        if (errno != ENOENT && errno != ENOTDIR)
            return false;
        uint32_t n = path.Length();
        while (n > 1 && path.Text()[n - 1] == '/')
            n--;
        uint32_t i = n;
        while (i > 0 && path.Text()[i - 1] != '/')
            i--;
        if (i == 0 || n <= 1)
            return false;
        rest.emplace_back(StrPtr(path.Text() + i, n - i));
        path.SetLength(i > 1 ? i - 1 : 1);
    }
    path.AssignCStr(real);
    if (whole)
        *whole = rest.empty();
    for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
        if (!it->Length() || (it->Length() == 1 && it->Text()[0] == '.'))
            continue;
        if (path.Length() != 1)
            path.AppendCStr("/");
        path.Append(*it);
    }
    return true;
}

// The length of the directory part of an absolute path and its last name;
// false when there is no name (a trailing '/', ".", or "/" itself).
[[nodiscard]] bool SplitLast(const StrPtr& absolute, uint32_t* dirLength, StrPtr* name) {
    uint32_t n = absolute.Length();
    uint32_t i = n;
    while (i > 0 && absolute[i - 1] != '/')
        i--;
    if (i == n || i == 0)
        return false;
    *name = StrPtr(absolute.Text() + i, n - i);
    if (name->Length() == 1 && name->Text()[0] == '.')
        return false;
    *dirLength = i > 1 ? i - 1 : 1;
    return true;
}

// The resolved form of one root (the index-th of the list) into out: kept's
// when it holds it, else made in scratch; false when it cannot be resolved.
[[nodiscard]] bool ResolveRoot(const StrPtr& root, size_t index, ResolvedRoots* kept,
                               StrBuf& scratch, StrPtr& out) {
    if (kept && index < kept->resolved.size() && kept->resolved[index].Length()) {
        out = kept->resolved[index];
        return true;
    }
    bool whole = false;
    if (!root.Length() || PathSys::HasDotDotComponent(root) || !Absolute(root, scratch) ||
        !ResolveDir(scratch, &whole))
        return false;
    // A root not there yet is resolved again next time: what is made in its
    // place decides.
    if (kept && whole) {
        if (kept->resolved.size() <= index)
            kept->resolved.resize(index + 1);
        kept->resolved[index].Assign(scratch);
    }
    out = scratch;
    return true;
}

bool Beneath(const StrPtr& resolved, const StrPtr& root) {
    uint32_t n = root.Length();
    if (n == 1 && root[0] == '/')
        return true;
    if (resolved.Length() < n || memcmp(resolved.Text(), root.Text(), n) != 0)
        return false;
    return resolved.Length() == n || resolved[n] == '/';
}

} // namespace

bool ClientFileRules::IsPermittedPath(const StrPtr& path, const StrPtr& roots, bool followLast,
                                      ResolvedRoots* kept) {
    if (PathSys::HasDotDotComponent(path))
        return false;
    if (!roots.Length())
        return true;
    // One buffer holds in turn the absolute path, its directory and the
    // directory's resolved form.
    StrBuf dir;
    uint32_t dirLength = 0;
    StrPtr name;
    if (!path.Length() || !Absolute(path, dir) || !SplitLast(dir, &dirLength, &name))
        return false;
    StrBuf resolvedFull;
    bool checkFull = false;
    if (followLast) {
        PosixStat st;
        if (PosixFs::Lstat(dir.Text(), &st) == 0 && st.IsLink()) {
            char real[PATH_MAX + 1];
            if (!PosixFs::RealPath(dir.Text(), real))
                return false; // a dangling link leads nowhere we can judge
            resolvedFull.AssignCStr(real);
            checkFull = true;
        }
    }
    dir.SetLength(dirLength);
    if (!ResolveDir(dir))
        return false;
    if (kept && !(kept->text == roots)) {
        kept->text.Assign(roots);
        kept->resolved.clear();
    }
    const char* t = roots.Text();
    const char* end = t + roots.Length();
    StrBuf scratch;
    for (size_t index = 0; t < end; index++) {
        const char* semi = static_cast<const char*>(memchr(t, ';', static_cast<size_t>(end - t)));
        const char* rootEnd = semi ? semi : end;
        StrPtr root(t, static_cast<uint32_t>(rootEnd - t));
        StrPtr rootResolved;
        if (ResolveRoot(root, index, kept, scratch, rootResolved) && Beneath(dir, rootResolved) &&
            (!checkFull || Beneath(resolvedFull, rootResolved)))
            return true;
        t = semi ? semi + 1 : end;
    }
    return false;
}

bool ClientFileRules::HasComponent(const StrPtr& path, const StrPtr& name, StrPtr* upTo) {
    return PathSys::HasComponent(path, name, upTo);
}

bool ClientFileRules::SamePath(const StrPtr& a, const StrPtr& b) {
    if (!a.Length() || !b.Length())
        return false;
    // Two names are never the same file: the cheap answer of most calls,
    // which hold a workspace file against the ticket and trust files. Texts
    // equal under the case mode have equal last names under it.
    if (StrPtr::Compare(LastName(a), LastName(b)) != 0)
        return false;
    if (StrPtr::Compare(a, b) == 0)
        return true;
    StrBuf dirA, dirB;
    uint32_t lengthA = 0, lengthB = 0;
    StrPtr nameA, nameB;
    if (PathSys::HasDotDotComponent(a) || PathSys::HasDotDotComponent(b) || !Absolute(a, dirA) ||
        !Absolute(b, dirB) || !SplitLast(dirA, &lengthA, &nameA) ||
        !SplitLast(dirB, &lengthB, &nameB))
        return false;
    if (StrPtr::Compare(nameA, nameB) != 0)
        return false;
    dirA.SetLength(lengthA);
    dirB.SetLength(lengthB);
    return ResolveDir(dirA) && ResolveDir(dirB) && dirA == dirB;
}

int ClientUtil::DecodeFileType(const StrPtr* type) {
    if (!type)
        return 0x0001;
    int part[3] = {0, 0, 0};
    uint32_t n = type->Length() < 3 ? type->Length() : 3;
    for (uint32_t i = 0; i < n; i++) {
        part[i] = Digit36((*type)[i]);
        if (part[i] < 0)
            return kUnknownCodeWord;
    }
    int code = part[2] * 256 + part[0];
    int word = kUnknownCodeWord;
    for (const CodeRow& r : kCodes) {
        if (r.code == code) {
            word = r.word;
            break;
        }
    }
    int lineEnd = part[1];
    if (!(word & FileType::LineEndMask) && lineEnd >= 1 && lineEnd <= 4)
        word |= lineEnd << 12;
    return word;
}

const ClientTypeRow& ClientFileRules::FindTypeRow(int detected) {
    for (const ClientTypeRow& r : kTypeRows)
        if (r.detected == detected)
            return r;
    return kTypeRows[0];
}

int ClientFileRules::TypeRowCount() {
    return static_cast<int>(sizeof kTypeRows / sizeof kTypeRows[0]);
}

const ClientTypeRow& ClientFileRules::TypeRowAt(int index) {
    return kTypeRows[index];
}

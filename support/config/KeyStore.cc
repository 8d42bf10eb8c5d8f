// KeyStore: key directories, the values file format and its locked rewrite.
//
// The values file holds one line per value: a kind letter ('s' plain, 'p'
// protected), a tab, the name, a tab, the value; backslash, tab, newline,
// carriage return and zero bytes are escaped as \\ \t \n \r \0.
#include "support/config/KeyStore.h"

#include "support/config/PosixConfig.h"

#include <cerrno>

namespace {

// Keeps each key as a directory and its values in one text file there, with no state in memory, so
// every call goes back to the disk. KeyDir turns a key's path into a directory below the root that
// RootDir chooses. GetValue scans the file without a lock, whereas SetValue and DeleteValue both
// go through Rewrite, which locks, reads, rebuilds and replaces the whole file. Escaping keeps raw
// tabs and newlines out of names and values, which is what lets the reader split lines on them;
// Escape and Unescape must therefore change together.
void Escape(const StrPtr& s, StrBuf* out) {
    for (uint32_t i = 0; i < s.Length(); ++i) {
        char c = s[i];
        const char* esc = c == '\\'   ? "\\\\"
                          : c == '\t' ? "\\t"
                          : c == '\n' ? "\\n"
                          : c == '\r' ? "\\r"
                          : c == 0    ? "\\0"
                                      : nullptr;
        if (esc)
            out->AppendBytes(esc, 2);
        else
            out->AppendBytes(&c, 1);
    }
}

void Unescape(const char* p, const char* end, StrBuf* out) {
    out->Clear();
    for (; p < end; ++p) {
        char c = *p;
        // Each backslash is consumed with the character after it. A stored backslash followed by
        // 't' is written as two backslashes and a 't', and so is not mistaken for a tab. An
        // unknown escape yields the character itself, and a lone backslash at the end is kept.
        if (c == '\\' && p + 1 < end) {
            char n = *++p;
            c = n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n == '0' ? 0 : n;
        }
        out->AppendBytes(&c, 1);
    }
}

// One Entry is reused for all lines of a file, so a callback must copy what it wants to keep.
struct Entry {
    bool isProtected;
    StrBuf name;
    StrBuf value;
};

// Calls fn(entry) for each well-formed line of a values file; stops when fn
// answers false.
template <typename Fn> void ForEachEntry(const StrBuf& file, Fn fn) {
    const char* p = file.Text();
    const char* end = p + file.Length();
    Entry e;
    while (p < end) {
        const char* eol = static_cast<const char*>(memchr(p, '\n', end - p));
        if (!eol)
            eol = end;
        const char* t1 = static_cast<const char*>(memchr(p, '\t', eol - p));
        const char* t2 =
            t1 ? static_cast<const char*>(memchr(t1 + 1, '\t', eol - t1 - 1)) : nullptr;
        // The kind must be exactly one letter. Other lines are skipped, and since Rewrite copies
        // only the entries it is given, they disappear at the next rewrite.
        if (t2 && t1 == p + 1 && (*p == 's' || *p == 'p')) {
            e.isProtected = *p == 'p';
            Unescape(t1 + 1, t2, &e.name);
            Unescape(t2 + 1, eol, &e.value);
            if (!fn(e))
                return;
        }
        p = eol + 1;
    }
}

// Takes raw text and does the escaping itself. A plain VQPORT of 1666 becomes "s", tab, "VQPORT",
// tab, "1666" and a newline.
void AppendEntry(bool isProtected, const StrPtr& name, const StrPtr& value, StrBuf* out) {
    out->AppendCStr(isProtected ? "p\t" : "s\t");
    Escape(name, out);
    out->AppendCStr("\t");
    Escape(value, out);
    out->AppendCStr("\n");
}

void ValuesPath(const StrBuf& dir, StrBuf* out) {
    out->Assign(dir);
    out->AppendCStr("/values");
}

// Rewrites the values file with `name` replaced (or removed when value is null).
int Rewrite(const RegistryKey& key, const StrPtr& name, const StrPtr* value, bool isProtected) {
    StrBuf dir;
    if (!KeyStore::KeyDir(key, &dir))
        return EINVAL;
    if (int rc = CfgMakeDirs(dir.Text(), 0700))
        return rc;
    StrBuf path, lockPath;
    ValuesPath(dir, &path);
    // The lock is a separate file, as the values file may not exist before the first value is
    // stored.
    lockPath.Assign(path);
    lockPath.AppendCStr(".lck");
    int lock;
    if (int rc = CfgLock(lockPath.Text(), &lock))
        return rc;
    StrBuf old;
    int rc = CfgReadFile(path.Text(), &old);
    // No file yet just means no values. Any other read error skips the rewrite, which would
    // otherwise replace the unread entries with the new one alone.
    if (rc == ENOENT)
        rc = 0;
    if (!rc) {
        StrBuf next;
        bool changed = false;
        ForEachEntry(old, [&](const Entry& e) {
            // Every spelling of the name is dropped and the new entry goes at the end, so a name
            // has one entry after a write.
            if (StrPtr::CompareNoCase(e.name, name) == 0) {
                changed = true;
                return true;
            }
            AppendEntry(e.isProtected, e.name, e.value, &next);
            return true;
        });
        if (value)
            AppendEntry(isProtected, name, *value, &next);
        // Deleting a value that is not there writes nothing and still answers 0.
        if (value || changed)
            rc = CfgReplaceFile(path.Text(), next, 0600);
    }
    CfgUnlock(lock);
    return rc;
}

} // namespace

// An empty variable counts as unset. The environment is read directly because EnvSettings itself
// depends on this store for its lookups.
void KeyStore::RootDir(KeyRoot root, StrBuf* out) {
    if (root == KEY_ROOT_MACHINE) {
        if (!CfgGetEnv("VQ_REGISTRY_MACHINE", out) || !out->Length())
            out->AssignCStr("/etc/vorquill/registry");
        return;
    }
    if (CfgGetEnv("VQ_REGISTRY_USER", out) && out->Length())
        return;
    if (CfgGetEnv("XDG_CONFIG_HOME", out) && out->Length()) {
        out->AppendCStr("/vorquill/registry");
        return;
    }
    // HOME comes first, then the password entry, then the current directory. A HOME of /home/ann
    // gives /home/ann/.config/vorquill/registry.
    if (!(CfgGetEnv("HOME", out) && out->Length()) && !CfgPasswdHome(out))
        out->AssignCStr(".");
    out->AppendCStr("/.config/vorquill/registry");
}

bool KeyStore::KeyDir(const RegistryKey& key, StrBuf* out) {
    RootDir(key.root, out);
    const char* p = key.path.Text();
    const char* end = p + key.path.Length();
    while (p < end) {
        const char* q = p;
        while (q < end && *q != '\\' && *q != '/')
            ++q;
        StrPtr part(p, static_cast<uint32_t>(q - p));
        // Refusing empty, "." and ".." parts keeps the result below the root, and a zero byte
        // would cut the path short. On false, out may hold a partly built path.
        if (!part.Length() || part == StrPtr(".") || part == StrPtr("..") || memchr(p, 0, q - p))
            return false;
        uint32_t at = out->Length();
        out->AppendCStr("/");
        out->Append(part);
        // Folding starts at the part just added, so key names ignore case while the root directory
        // keeps its own.
        for (uint32_t i = at; i < out->Length(); ++i)
            out->Text()[i] =
                static_cast<char>(StrPtr::Fold(static_cast<unsigned char>(out->Text()[i])));
        p = q < end ? q + 1 : end;
    }
    return true;
}

int KeyStore::CreateKey(const RegistryKey& key) {
    StrBuf dir;
    if (!KeyDir(key, &dir))
        return EINVAL;
    return CfgMakeDirs(dir.Text(), 0700);
}

bool KeyStore::GetValue(const RegistryKey& key, const StrPtr& name, StrBuf* value,
                        bool* isProtected) {
    StrBuf dir;
    // A missing key reads as empty; nothing is created just to read it.
    if (!KeyDir(key, &dir))
        return false;
    StrBuf path, file;
    ValuesPath(dir, &path);
    // Any read error, not just a missing file, is answered as "not found", with value and
    // isProtected left as they were.
    if (CfgReadFile(path.Text(), &file))
        return false;
    bool found = false;
    ForEachEntry(file, [&](const Entry& e) {
        if (StrPtr::CompareNoCase(e.name, name) != 0)
            return true;
        value->Assign(e.value);
        *isProtected = e.isProtected;
        found = true;
        return false;
    });
    return found;
}

// The flag is only recorded; sealing is up to the caller. An empty value is stored as an entry,
// unlike the null that DeleteValue passes.
int KeyStore::SetValue(const RegistryKey& key, const StrPtr& name, const StrPtr& value,
                       bool isProtected) {
    return Rewrite(key, name, &value, isProtected);
}

int KeyStore::DeleteValue(const RegistryKey& key, const StrPtr& name) {
    return Rewrite(key, name, nullptr, false);
}

// SettingsFiles: settings and configuration files read and rewritten whole.
#include "support/config/SettingsFiles.h"

#include "support/config/PosixConfig.h"
#include "support/error/Error.h"
#include "support/text/StrBuf.h"

#include <cerrno>
#include <cstring>

bool SettingsFiles::Read(const StrPtr &path, int, StrBuf *text) {
    StrBuf p(path);
    return CfgReadFile(p.Text(), text) == 0;
}

bool SettingsFiles::Exists(const StrPtr &path, int charset) {
    StrBuf text;
    return Read(path, charset, &text);
}

bool SettingsFiles::Create(const StrPtr &path, const StrPtr &text, int, Error *e) {
    StrBuf p(path);
    int rc = CfgCreateFileOnce(p.Text(), text, 0666 & ~CfgUmask());
    if (rc) {
        e->SetOsError("open for write", p, rc);
        return false;
    }
    return true;
}

bool SettingsFiles::Replace(const StrPtr &path, const StrPtr &text, int, Error *e) {
    StrBuf p(path);
    unsigned mode = 0;
    int rc = CfgFileMode(p.Text(), &mode);
    if (!rc)
        rc = CfgReplaceFile(p.Text(), text, mode);
    if (rc) {
        e->SetOsError("rename", p, rc);
        return false;
    }
    return true;
}

void SettingsFiles::Directory(const StrPtr &file, StrBuf *dir) {
    const char *t = file.Text();
    uint32_t n = file.Length();
    while (n && t[n - 1] != '/')
        --n;
    if (n > 1)
        --n; // drop the separator, but keep the root's
    if (!n) {
        dir->AssignCStr(".");
        return;
    }
    dir->Assign(StrPtr(t, n));
}

void SettingsFiles::Join(const StrPtr &dir, const StrPtr &name, StrBuf *out) {
    out->Assign(dir);
    if (out->Length() && out->Last() != '/')
        out->AppendCStr("/");
    out->Append(name);
}

bool SettingsFiles::Parent(const StrPtr &dir, StrBuf *parent) {
    const char *t = dir.Text();
    uint32_t n = dir.Length();
    while (n > 1 && t[n - 1] == '/')
        --n;
    if (n <= 1)
        return false; // the root, or a bare relative name's end
    while (n && t[n - 1] != '/')
        --n;
    if (!n)
        return false;
    while (n > 1 && t[n - 1] == '/')
        --n;
    parent->Assign(StrPtr(t, n));
    return true;
}

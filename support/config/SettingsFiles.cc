// SettingsFiles: settings and configuration files read and rewritten whole.
#include "support/config/SettingsFiles.h"

#include "support/config/PosixConfig.h"
#include "support/error/Error.h"
#include "support/files/FileSys.h"
#include "support/files/PathSys.h"
#include "support/text/StrBuf.h"

#include <cerrno>
#include <cstring>

bool SettingsFiles::Read(const StrPtr& path, int charset, StrBuf* text) {
    std::unique_ptr<FileSys> f = FileSys::NewForType(FileType::Text);
    f->SetCharSet(charset);
    f->SetPath(path);
    Error e;
    text->Clear();
    f->ReadWhole(text, &e);
    return !e.Test();
}

bool SettingsFiles::Exists(const StrPtr& path, int charset) {
    StrBuf text;
    return Read(path, charset, &text);
}

bool SettingsFiles::Create(const StrPtr& path, const StrPtr& text, int charset, Error* e) {
    std::unique_ptr<FileSys> f = FileSys::NewForType(FileType::Text);
    f->SetCharSet(charset);
    f->SetPath(path);
    f->perms = FileSys::ParsePerms("rw");
    f->WriteWhole(text, e);
    return !e->Test();
}

// Written here rather than through a file object's rename, which applies a
// permission kind: the rewritten file must keep the original's exact bits,
// and has them before it takes the old one's place.
bool SettingsFiles::Replace(const StrPtr& path, const StrPtr& text, int, Error* e) {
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

void SettingsFiles::Directory(const StrPtr& file, StrBuf* dir) {
    std::unique_ptr<PathSys> path = PathSys::NewLocal();
    path->Assign(file);
    path->StripLast();
    dir->Assign(*path);
}

void SettingsFiles::Join(const StrPtr& dir, const StrPtr& name, StrBuf* out) {
    std::unique_ptr<PathSys> path = PathSys::NewLocal();
    path->SetFromLocal(dir, name);
    out->Assign(*path);
}

bool SettingsFiles::Parent(const StrPtr& dir, StrBuf* parent) {
    std::unique_ptr<PathSys> path = PathSys::NewLocal();
    path->Assign(dir);
    if (!path->StripLast())
        return false;
    parent->Assign(*path);
    return true;
}

// Listing texts of an entry: LIST line, NLST name, SIZE and MDTM values.
#include "ftpd/wire/FtpFileEntry.h"

#include <algorithm>
#include <cstring>

#include "ftpd/wire/FtpUtil.h"
#include "support/files/PathSys.h"

namespace {

// Makes the LIST, NLST, SIZE and MDTM texts of an entry and runs the owning lists of entries and
// names. The format methods append to the caller's buffer and write no line end, so the caller
// adds it. Whether an entry counts as deleted or unplaced follows from its actions, head revision
// and workspace copy flag. The list is searched by linear scans over local paths, while
// CopyMatching compares directory and leaf apart so that one query can take a whole directory.
void AppendLeft(StrBuf* out, const StrPtr& text, uint32_t width) {
    out->Append(text);
    for (uint32_t i = text.Length(); i < width; i++)
        out->Extend(' ');
}

// Scans back to the last '/': "/ws/a.txt" gives "a.txt", a path ending in '/' gives an empty text.
// The result points into path, so it holds only until path changes.
StrPtr LastComponent(const StrBuf& path) {
    const char* t = path.Text();
    uint32_t n = path.Length();
    uint32_t start = n;
    while (start > 0 && t[start - 1] != '/')
        start--;
    return StrPtr(t + start, n - start);
}

} // namespace

FtpFileEntry::FtpFileEntry(const StrPtr& path, const TimeValue& when, int64_t bytes, int what)
    : kind(what), size(bytes), time(when) {
    localPath.Assign(path);
}

std::unique_ptr<FtpFileEntry> FtpFileEntry::ForDirectory(const char* path, const TimeValue& when,
                                                         int64_t bytes, int what) {
    return std::make_unique<FtpFileEntry>(StrPtr(path, static_cast<uint32_t>(strlen(path))), when,
                                          bytes, what);
}

void FtpFileEntry::Copy(const FtpFileEntry& other) {
    localPath.Assign(other.localPath);
    depotFile.Assign(other.depotFile);
    kind = other.kind;
    size = other.size;
    time = other.time;
    headAction.Assign(other.headAction);
    action.Assign(other.action);
    // A copied symlink keeps its "l" but lists without " -> " until a target is set.
    linkTarget.Clear();
    locked = other.locked;
    headRev = other.headRev;
    workspaceCopy = other.workspaceCopy;
}

void FtpFileEntry::FormatListLine(const StrPtr& userName, StrBuf* out) const {
    FormatListLine(userName, TimeValue::Now(), out);
}

void FtpFileEntry::FormatListLine(const StrPtr& userName, int64_t now, StrBuf* out) const {
    // A directory shows its search bits: a client that copies the bits it
    // is shown (a mirror) must be able to enter what it makes.
    out->Extend(kind == Directory ? 'd' : kind == Symlink ? 'l' : '-');
    out->Append(kind == Directory ? "rwxrwxrwx " : "rw-rw-rw- ");
    // An entry holds no link count or owner, so the line shows a fixed 1 and the user name twice.
    FtpUtil::AppendPadded(out, 1, 4, ' ');
    out->Extend(' ');
    AppendLeft(out, userName, 8);
    out->Extend(' ');
    AppendLeft(out, userName, 8);
    out->Extend(' ');
    // A size of 0 is listed as 1, while FormatSize gives the 0 itself.
    FtpUtil::AppendPadded(out, size ? size : 1, 8, ' ');
    out->Extend(' ');
    StrBuf date;
    FtpUtil::FormatListTime(time.seconds, now, &date);
    out->Append(date);
    out->Extend(' ');
    out->Append(LastComponent(localPath));
    if (kind == Symlink && linkTarget.Length()) {
        out->Append(" -> ");
        out->Append(linkTarget);
    }
}

void FtpFileEntry::FormatNameLine(StrBuf* out) const {
    out->Append(LastComponent(localPath));
}

void FtpFileEntry::FormatSize(StrBuf* out) const {
    out->AppendInt(size);
}

// An open for delete decides alone. A head action of "delete" counts with an action of "edit" or
// none, but not with "add", which brings the file back.
bool FtpFileEntry::IsDeleted() const {
    if (action == StrPtr("delete"))
        return true;
    return headAction == StrPtr("delete") && action != StrPtr("add");
}

// With action "add" and no copy, headRev 3 is unplaced if its head action is "delete"; if that is
// "edit", the revision can still be shown.
bool FtpFileEntry::IsUnplaced() const {
    return action == StrPtr("add") && !workspaceCopy &&
           (headRev == 0 || headAction == StrPtr("delete"));
}

void FtpFileEntry::FormatMdtm(StrBuf* out) const {
    FtpUtil::FormatMdtmTime(time, out);
}

void FtpNameList::Add(const StrPtr& name) {
    auto copy = std::make_unique<StrBuf>();
    copy->Assign(name);
    names.push_back(std::move(copy));
}

namespace {

bool SamePath(const StrPtr& a, const StrPtr& b) {
    return StrPtr::Compare(a, b) == 0;
}

// Directory and leaf of a local path in the local syntax.
void SplitLast(const StrPtr& path, StrBuf* dir, StrBuf* leaf) {
    std::unique_ptr<PathSys> p(PathSys::NewLocal());
    p->Assign(path);
    leaf->Clear();
    p->StripLast(leaf);
    dir->Assign(*p);
}

} // namespace

// Only the path is compared, so a file entry with the same path also keeps the directory out.
int FtpFileList::AddDirectory(const StrPtr& path) {
    if (Contains(path))
        return 0;
    TimeValue now;
    now.seconds = TimeValue::Now();
    Add(std::make_unique<FtpFileEntry>(path, now, 0, FtpFileEntry::Directory));
    return 1;
}

int FtpFileList::Contains(const StrPtr& path) const {
    for (const auto& entry : entries)
        if (SamePath(entry->localPath, path))
            return 1;
    return 0;
}

int FtpFileList::Remove(const StrPtr& path) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (SamePath((*it)->localPath, path)) {
            // The erase frees the entry and ends the iterator's validity, so the loop must stop
            // here. Later entries move down one index.
            entries.erase(it);
            return 1;
        }
    }
    return 0;
}

void FtpFileList::RemoveUnplaced() {
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [](const std::unique_ptr<FtpFileEntry>& entry) {
                                     return entry->IsUnplaced();
                                 }),
                  entries.end());
}

void FtpFileList::CopyMatching(const StrPtr& query, FtpFileList* out) const {
    StrBuf queryDir, queryLeaf;
    SplitLast(query, &queryDir, &queryLeaf);
    bool anyLeaf = queryLeaf == StrPtr("*");
    for (const auto& entry : entries) {
        StrBuf dir, leaf;
        SplitLast(entry->localPath, &dir, &leaf);
        if (!SamePath(dir, queryDir) || !(anyLeaf || SamePath(leaf, queryLeaf)))
            continue;
        bool held = false;
        for (int i = 0; i < out->Count() && !held; i++)
            held = out->Get(i)->localPath == entry->localPath;
        if (held)
            continue;
        auto copy =
            std::make_unique<FtpFileEntry>(entry->localPath, entry->time, entry->size, entry->kind);
        copy->Copy(*entry);
        out->Add(std::move(copy));
    }
}

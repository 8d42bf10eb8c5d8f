// Listing texts of an entry: LIST line, NLST name, SIZE and MDTM values.
#include "ftpd/FtpFileEntry.h"

#include <cstring>

#include "ftpd/FtpUtil.h"

namespace {

// Pads but never cuts: a text longer than width goes out whole and shifts the columns after it.
void AppendLeft(StrBuf* out, const StrPtr& text, uint32_t width) {
    out->Append(text);
    for (uint32_t i = text.Length(); i < width; i++)
        out->Extend(' ');
}

// The number is built first because its length decides the padding: 42 in width 8 gets six spaces
// before it, and a number wider than the column is written whole.
void AppendRight(StrBuf* out, int64_t value, uint32_t width) {
    StrBuf digits;
    digits.AppendInt(value);
    for (uint32_t i = digits.Length(); i < width; i++)
        out->Extend(' ');
    out->Append(digits);
}

// Walks back from the end to the last '/': "a/b.txt" gives "b.txt", a path without '/' gives
// itself, and one that ends in '/' gives an empty text.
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

// The link target is emptied, not carried over, so a copied symlink lists as 'l' without the " ->
// " part until it gets a target.
void FtpFileEntry::Copy(const FtpFileEntry& other) {
    localPath.Assign(other.localPath);
    depotFile.Assign(other.depotFile);
    kind = other.kind;
    size = other.size;
    time = other.time;
    headAction.Assign(other.headAction);
    action.Assign(other.action);
    linkTarget.Clear();
    locked = other.locked;
    headRev = other.headRev;
}

void FtpFileEntry::FormatListLine(const StrPtr& userName, StrBuf* out) const {
    FormatListLine(userName, TimeValue::Now(), out);
}

void FtpFileEntry::FormatListLine(const StrPtr& userName, int64_t now, StrBuf* out) const {
    out->Extend(kind == Directory ? 'd' : kind == Symlink ? 'l' : '-');
    // The permissions and the link count of 1 are the same for every entry; they say nothing about
    // locked or the real file mode.
    out->Append("rw-rw-rw- ");
    AppendRight(out, 1, 4);
    out->Extend(' ');
    AppendLeft(out, userName, 8);
    out->Extend(' ');
    AppendLeft(out, userName, 8);
    out->Extend(' ');
    // A size of 0 is listed as 1, while FormatSize gives the real 0.
    AppendRight(out, size ? size : 1, 8);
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

void FtpFileEntry::FormatMdtm(StrBuf* out) const {
    FtpUtil::FormatMdtmTime(time, out);
}

// Appends without looking for duplicates, so names stay in the order they were added.
void FtpNameList::Add(const StrPtr& name) {
    auto copy = std::make_unique<StrBuf>();
    copy->Assign(name);
    names.push_back(std::move(copy));
}

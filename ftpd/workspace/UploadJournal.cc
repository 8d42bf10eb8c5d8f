// The journal of a workspace's uploads: one line per upload,
// "<pid> <a|e> <length>:<target> <length>:<spare>", the paths as they are
// (a length, not a separator, ends each, so that any byte may be in them).
#include "ftpd/workspace/UploadJournal.h"

#include <cstring>
#include <functional>
#include <memory>

#include "support/error/Error.h"
#include "support/files/FileSys.h"
#include "support/files/FilesJoin.h"
#include "support/files/PosixFs.h"

namespace {

// The parts of a line read so far; false at the first malformed one.
class LineReader {
public:
    LineReader(const char* p, const char* end) : p(p), end(end) {}

    bool Number(int64_t* out) {
        int64_t n = 0;
        const char* start = p;
        while (p < end && *p >= '0' && *p <= '9' && p - start < 12)
            n = n * 10 + (*p++ - '0');
        *out = n;
        return p > start;
    }
    bool Byte(char c) {
        if (p == end || *p != c)
            return false;
        p++;
        return true;
    }
    bool Counted(StrBuf* out) {
        int64_t n = 0;
        if (!Number(&n) || !Byte(':') || n > end - p)
            return false;
        out->Assign(StrPtr(p, static_cast<uint32_t>(n)));
        p += n;
        return true;
    }
    const char* At() const { return p; }

private:
    const char* p;
    const char* end;
};

void AppendCounted(StrBuf* out, const StrPtr& text) {
    out->AppendInt(static_cast<int>(text.Length()));
    out->Extend(':');
    out->Append(text);
}

// The journal's lock, held while the object lives.
class JournalLock {
public:
    JournalLock(const StrBuf& journal, Error* e) : file(FileSys::NewForType(FileType::Binary)) {
        StrBuf name(journal);
        name.Append(".lock");
        file->SetPath(name);
        file->Open(2, e);
        if (!e->Test() && PosixFs::Lock(file->Descriptor(), 2) < 0)
            FilesJoin::OsError(e, "lock", name);
    }
    ~JournalLock() {
        Error ignored;
        file->Close(&ignored);
    }
    JournalLock(const JournalLock&) = delete;
    JournalLock& operator=(const JournalLock&) = delete;

private:
    std::unique_ptr<FileSys> file;
};

} // namespace

UploadJournal::UploadJournal(const StrPtr& root) {
    PathFor(root, &path);
}

void UploadJournal::PathFor(const StrPtr& root, StrBuf* out) {
    StrBuf r(root);
    while (r.Length() > 1 && r.Last() == '/')
        r.SetLength(r.Length() - 1);
    const char* t = r.Text();
    const char* slash = static_cast<const char*>(memrchr(t, '/', r.Length()));
    uint32_t dir = slash ? static_cast<uint32_t>(slash - t + 1) : 0;
    out->Clear();
    out->AppendBytes(t, dir);
    out->Extend('.');
    out->AppendBytes(t + dir, r.Length() - dir);
    out->Append(".vqftpd-uploads");
}

void UploadJournal::Put(const Entry& entry, Error* e) {
    Rewrite(e, [&entry](std::vector<Entry>* entries) {
        bool replaced = false;
        for (Entry& old : *entries) {
            if (old.target == entry.target) {
                old = entry;
                replaced = true;
            }
        }
        if (!replaced)
            entries->push_back(entry);
        return true;
    });
}

void UploadJournal::Take(const StrPtr& target, Error* e, Entry* taken) {
    Rewrite(e, [&target, taken](std::vector<Entry>* entries) {
        size_t before = entries->size();
        for (size_t i = entries->size(); i-- > 0;) {
            if ((*entries)[i].target != target)
                continue;
            if (taken)
                *taken = (*entries)[i];
            entries->erase(entries->begin() + static_cast<std::ptrdiff_t>(i));
        }
        return entries->size() != before;
    });
}

void UploadJournal::Rewrite(Error* e, const std::function<bool(std::vector<Entry>*)>& change) {
    JournalLock lock(path, e);
    if (e->Test())
        return;
    std::vector<Entry> entries;
    ReadUnlocked(&entries, e);
    if (e->Test())
        return;
    if (change(&entries))
        WriteUnlocked(entries, e);
}

void UploadJournal::Read(std::vector<Entry>* out, Error* e) {
    JournalLock lock(path, e);
    if (!e->Test())
        ReadUnlocked(out, e);
}

bool UploadJournal::Find(const StrPtr& target, Entry* out, Error* e) {
    // Without the lock: the journal is only ever replaced whole.
    std::vector<Entry> entries;
    ReadUnlocked(&entries, e);
    for (const Entry& entry : entries) {
        if (entry.target == target) {
            *out = entry;
            return true;
        }
    }
    return false;
}

void UploadJournal::ReadUnlocked(std::vector<Entry>* out, Error* e) {
    out->clear();
    if (!FileSys::PathExists(path))
        return;
    std::unique_ptr<FileSys> f = FileSys::NewForType(FileType::Binary);
    f->SetPath(path);
    StrBuf text;
    f->ReadWhole(&text, e);
    if (e->Test())
        return;
    const char* p = text.Text();
    const char* end = p + text.Length();
    while (p < end) {
        LineReader line(p, end);
        Entry entry;
        int64_t pid = 0;
        char kind = 0;
        bool ok = line.Number(&pid) && line.Byte(' ');
        if (ok && line.Byte('a'))
            kind = 'a';
        else if (ok && line.Byte('e'))
            kind = 'e';
        ok = ok && kind && line.Byte(' ') && line.Counted(&entry.target) && line.Byte(' ') &&
             line.Counted(&entry.spare) && line.Byte('\n');
        if (ok) {
            entry.pid = static_cast<int>(pid);
            entry.open = kind == 'a' ? Open::Add : Open::Edit;
            out->push_back(entry);
            p = line.At();
            continue;
        }
        // A line that cannot be read is skipped to its end.
        const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        p = nl ? nl + 1 : end;
    }
}

void UploadJournal::WriteUnlocked(const std::vector<Entry>& entries, Error* e) {
    std::unique_ptr<FileSys> f = FileSys::NewForType(FileType::Binary);
    if (entries.empty()) {
        if (FileSys::PathExists(path)) {
            f->SetPath(path);
            f->Unlink(e);
        }
        return;
    }
    StrBuf text;
    for (const Entry& entry : entries) {
        text.AppendInt(entry.pid);
        text.Append(entry.open == Open::Add ? " a " : " e ");
        AppendCounted(&text, entry.target);
        text.Extend(' ');
        AppendCounted(&text, entry.spare);
        text.Extend('\n');
    }
    StrBuf fresh(path);
    fresh.Append(".new");
    f->SetPath(fresh);
    f->perms = FileSys::ParsePerms(StrPtr("rw"));
    f->WriteWhole(text, e);
    if (e->Test())
        return;
    std::unique_ptr<FileSys> onto = FileSys::NewForType(FileType::Binary);
    onto->SetPath(path);
    f->Rename(onto.get(), e);
}

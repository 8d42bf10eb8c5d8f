// The journal of a workspace's uploads: after a first block that holds
// the workspace lock, records of RecordSize bytes, each
//
//     0      'U' while it holds an upload, 'P' once the upload's data is
//            in place, 0 once cleared
//     1      'a' (opened for add) or 'e' (for edit)
//     4-7    the target's length, little-endian
//     8-11   a check sum of the rest, so that a record cut by a kill
//            mid-write reads as none
//     12-63  the spare name's last component, zero-padded
//     64-    the target's bytes, as they are
//
// A record is only ever written by the session that holds its range.
#include "ftpd/workspace/UploadJournal.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>

#include "ftpd/wire/PosixFtpd.h"
#include "support/error/Error.h"
#include "support/files/FileSys.h"
#include "support/files/FilesJoin.h"

namespace {

constexpr long long RecordSize = 4096;
constexpr int HeadSize = 64;
constexpr int SpareAt = 12;
constexpr int SpareRoom = HeadSize - SpareAt;
// Records read per call while scanning.
constexpr int ScanBatch = 16;

long long SlotStart(int index) {
    return RecordSize * (index + 1);
}

uint32_t CheckSum(const unsigned char* record, uint32_t targetLength) {
    // FNV-1a over the kind, the length, the spare name and the target.
    uint32_t h = 2166136261u;
    auto mix = [&h](const unsigned char* p, size_t n) {
        for (size_t i = 0; i < n; i++) {
            h ^= p[i];
            h *= 16777619u;
        }
    };
    mix(record + 1, 1);
    mix(record + 4, 4);
    mix(record + SpareAt, SpareRoom + targetLength);
    return h;
}

void PutU32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t GetU32(const unsigned char* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++)
        v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

// The directory part of a path, with its last slash.
StrPtr DirOf(const StrPtr& path) {
    const char* t = path.Text();
    const char* slash = static_cast<const char*>(memrchr(t, '/', path.Length()));
    return StrPtr(t, slash ? static_cast<uint32_t>(slash - t + 1) : 0);
}

// A record read back; false for a cleared one or one that does not hold.
bool Decode(const unsigned char* record, UploadJournal::Entry* out) {
    if ((record[0] != 'U' && record[0] != 'P') || (record[1] != 'a' && record[1] != 'e'))
        return false;
    uint32_t length = GetU32(record + 4);
    if (!length || length > UploadJournal::MaxTarget)
        return false;
    if (GetU32(record + 8) != CheckSum(record, length))
        return false;
    out->open = record[1] == 'a' ? UploadJournal::Open::Add : UploadJournal::Open::Edit;
    out->target.Assign(StrPtr(reinterpret_cast<const char*>(record + HeadSize), length));
    const char* spare = reinterpret_cast<const char*>(record + SpareAt);
    uint32_t spareLength = static_cast<uint32_t>(strnlen(spare, SpareRoom));
    out->spare.Clear();
    if (spareLength) {
        out->spare.Assign(DirOf(out->target));
        out->spare.Append(StrPtr(spare, spareLength));
    }
    out->live = false;
    out->placed = record[0] == 'P';
    return true;
}

// A whole record of entry into record (RecordSize bytes, zero): its mark,
// kind, target and spare name.
void Encode(const UploadJournal::Entry& entry, unsigned char* record) {
    record[0] = entry.placed ? 'P' : 'U';
    // (The mark is left out of the check sum: Clear rewrites it alone.)
    record[1] = entry.open == UploadJournal::Open::Add ? 'a' : 'e';
    PutU32(record + 4, entry.target.Length());
    if (entry.spare.Length()) {
        StrPtr dir = DirOf(entry.target);
        memcpy(record + SpareAt, entry.spare.Text() + dir.Length(),
               entry.spare.Length() - dir.Length());
    }
    memcpy(record + HeadSize, entry.target.Text(), entry.target.Length());
    PutU32(record + 8, CheckSum(record, entry.target.Length()));
}

void JournalError(Error* e, const char* op, const StrPtr& path) {
    FilesJoin::OsError(e, op, path);
}

} // namespace

UploadJournal::UploadJournal(const StrPtr& resolvedRoot) : root(resolvedRoot) {
    placed = PathFor(root, &path);
}

UploadJournal::~UploadJournal() {
    Close();
}

bool UploadJournal::PathFor(const StrPtr& root, StrBuf* out) {
    out->Clear();
    StrBuf r(root);
    while (r.Length() > 1 && r.Last() == '/')
        r.SetLength(r.Length() - 1);
    const char* t = r.Text();
    const char* slash = static_cast<const char*>(memrchr(t, '/', r.Length()));
    if (!r.Length() || t[0] != '/' || !slash || slash + 1 == t + r.Length())
        return false;
    StrPtr leaf(slash + 1, static_cast<uint32_t>(t + r.Length() - slash - 1));
    // Not resolved: its parent is not the directory its spelling names.
    if (leaf == StrPtr(".") || leaf == StrPtr(".."))
        return false;
    uint32_t dir = static_cast<uint32_t>(slash - t + 1);
    out->AppendBytes(t, dir);
    out->Extend('.');
    out->Append(leaf);
    out->Append(".vqftpd-uploads");
    return true;
}

namespace {

// Opens the journal at path, made when missing with the directories above
// it; -1 with e set.
int OpenAt(const StrBuf& path, Error* e) {
    int fd = FtpSysOpenOwnFile(path.Text());
    if (fd < 0 && errno == ENOENT) {
        // The root's parent may come with the workspace's first file.
        std::unique_ptr<FileSys> f = FileSys::NewForType(FileType::Binary);
        f->MakeParentDirs(path, e);
        if (e->Test())
            return -1;
        fd = FtpSysOpenOwnFile(path.Text());
    }
    if (fd < 0)
        JournalError(e, "open", path);
    return fd;
}

} // namespace

void UploadJournal::OpenFile(Error* e) {
    if (anchor < 0 && root.Length())
        anchor = FtpSysOpenDirectory(root.Text());
    if (fd >= 0)
        return;
    if (!placed) {
        errno = EINVAL;
        JournalError(e, "open", path);
        return;
    }
    fd = OpenAt(path, e);
    if (fd >= 0 && !FtpSysFileIdOf(fd, &held)) {
        JournalError(e, "stat", path);
        Close();
    }
}

void UploadJournal::Close() {
    FtpSysClose(fd);
    fd = -1;
    // Every lock of the root directory goes with it.
    FtpSysClose(anchor);
    anchor = -1;
    own.clear();
}

void UploadJournal::Scan(std::vector<Entry>* out, std::vector<int>* slots, Error* e) {
    // A look that had to take the file anew, or write the session's records
    // again, is looked at once more: then it shows them.
    bool again = false;
    ScanOnce(out, slots, &again, e);
    if (again && !e->Test())
        ScanOnce(out, slots, &again, e);
    // A file that would not hold still says nothing to go by.
    if (again)
        doubt = true;
}

void UploadJournal::ScanOnce(std::vector<Entry>* out, std::vector<int>* slots, bool* again,
                             Error* e) {
    touches++;
    *again = false;
    // Until the look is whole.
    doubt = true;
    out->clear();
    if (slots)
        slots->clear();
    std::vector<int> indexes;
    OpenFile(e);
    if (e->Test())
        return;
    // Before anything the file says is taken for the workspace's: it is the
    // one at the path, and it holds what this session wrote.
    FtpFileId atPath;
    if (!FtpSysFileIdAt(path.Text(), &atPath)) {
        if (errno != ENOENT) {
            JournalError(e, "stat", path);
            return;
        }
        atPath = FtpFileId();
    }
    if (!atPath.inode || !atPath.SameFile(held)) {
        TakeFileAtPath(e);
        *again = true;
        return;
    }
    long long written = 0;
    for (const Slot& s : own)
        if (s.entry.target.Length())
            written = std::max(written, SlotStart(s.index) + RecordSize);
    if (atPath.size < written) {
        WriteOwnAgain(e);
        *again = true;
        return;
    }
    // Left as it is but for the tail of a short last record, which reads
    // as zeros: a read fills what it reports.
    std::unique_ptr<unsigned char[]> batch(new unsigned char[RecordSize * ScanBatch]);
    const size_t batchSize = static_cast<size_t>(RecordSize) * ScanBatch;
    // The indexes of the records that another session holds.
    std::vector<int> live;
    for (int first = 0;; first += ScanBatch) {
        long got = FtpSysReadAt(fd, batch.get(), batchSize, SlotStart(first));
        if (got < 0) {
            JournalError(e, "read", path);
            return;
        }
        // The last record is written only as far as its target goes.
        int records = static_cast<int>((got + RecordSize - 1) / RecordSize);
        memset(batch.get() + got, 0, static_cast<size_t>(records * RecordSize - got));
        for (int i = 0; i < records; i++) {
            Entry entry;
            bool decoded = Decode(batch.get() + RecordSize * i, &entry);
            int index = first + i;
            const Slot* mine = nullptr;
            for (const Slot& s : own)
                if (s.index == index)
                    mine = &s;
            if (mine) {
                // What this session holds there is what the file must say.
                bool holds = mine->entry.target.Length() > 0;
                if (decoded != holds || (holds && (entry.target != mine->entry.target ||
                                                   entry.open != mine->entry.open ||
                                                   entry.placed != mine->entry.placed))) {
                    WriteOwnAgain(e);
                    *again = true;
                    return;
                }
            }
            if (!decoded)
                continue;
            if (!mine) {
                int heldByOther = FtpSysRangeHeldByOther(fd, SlotStart(index), RecordSize);
                if (heldByOther < 0) {
                    JournalError(e, "lock", path);
                    return;
                }
                entry.live = heldByOther == 1;
                if (entry.live)
                    live.push_back(index);
            }
            out->push_back(entry);
            indexes.push_back(index);
        }
        if (got < static_cast<long>(batchSize))
            break;
    }
    doubt = anchor >= 0 && OthersUnseen(live);
    if (slots)
        slots->swap(indexes);
}

bool UploadJournal::OthersUnseen(const std::vector<int>& seen) {
    // Ranges of the root directory's bytes still to look at, [from, to)
    // (to < 0: to the end); each look finds one lock of another session.
    std::vector<std::pair<long long, long long>> ranges{{0, -1}};
    while (!ranges.empty()) {
        auto [from, to] = ranges.back();
        ranges.pop_back();
        if (to >= 0 && from >= to)
            continue;
        long long at = 0;
        int found = FtpSysLockHeldByOther(anchor, from, to < 0 ? 0 : to - from, &at);
        if (found < 0)
            return true; // what cannot be looked at cannot be ruled out
        if (!found)
            continue;
        if (!std::binary_search(seen.begin(), seen.end(), static_cast<int>(at)))
            return true;
        ranges.emplace_back(from, at);
        ranges.emplace_back(at + 1, to);
    }
    return false;
}

void UploadJournal::Anchor(Slot* slot) {
    if (slot->anchored)
        return;
    if (anchor < 0 && root.Length()) {
        // A workspace's first upload comes before its root: the directory
        // that the upload's data is to go to is made now, not after it.
        Error made;
        std::unique_ptr<FileSys> f = FileSys::NewForType(FileType::Binary);
        f->MakeParentDirs(slot->entry.target, &made);
        anchor = FtpSysOpenDirectory(root.Text());
    }
    // Without the root directory a record is live by its slot's lock alone.
    if (anchor < 0)
        return;
    slot->anchored = FtpSysLockRange(anchor, slot->index, 1, FtpRangeLock::TryShared) == 0;
}

void UploadJournal::Unanchor(Slot* slot) {
    if (!slot->anchored)
        return;
    (void)FtpSysLockRange(anchor, slot->index, 1, FtpRangeLock::Unlock);
    slot->anchored = false;
}

void UploadJournal::TakeFileAtPath(Error* e) {
    int taken = OpenAt(path, e);
    if (taken < 0)
        return;
    FtpFileId id;
    if (!FtpSysFileIdOf(taken, &id)) {
        JournalError(e, "stat", path);
        FtpSysClose(taken);
        return;
    }
    std::vector<Slot> moving;
    moving.swap(own);
    int left = fd;
    fd = taken;
    held = id;
    generation++;
    // Each live record into a slot of the file taken; its lock of the root
    // directory goes from the old index to the new one, the new taken first,
    // so that another session never finds the upload without either.
    for (Slot& m : moving) {
        if (!m.entry.target.Length())
            continue;
        Error one;
        Slot* slot = FreeSlot(&one);
        if (!one.Test()) {
            slot->entry = m.entry;
            std::vector<unsigned char> record(static_cast<size_t>(RecordSize));
            Encode(m.entry, record.data());
            WriteOwn(slot, record.data(), record.size(), &one);
        }
        if (one.Test()) {
            // Not moved: its old lock stays until the session ends, which
            // keeps others from undoing anything on this file's word.
            if (!e->Test())
                e->CopyFrom(one);
            if (slot)
                slot->entry = Entry();
            continue;
        }
        Anchor(slot);
        if (m.anchored && m.index != slot->index) {
            bool stillUsed = false;
            for (const Slot& s : own)
                stillUsed = stillUsed || (s.anchored && s.index == m.index);
            for (const Slot& s : moving)
                stillUsed = stillUsed || (&s != &m && s.anchored && s.index == m.index &&
                                          s.entry.target.Length());
            if (!stillUsed)
                (void)FtpSysLockRange(anchor, m.index, 1, FtpRangeLock::Unlock);
        }
    }
    FtpSysClose(left);
}

void UploadJournal::WriteOwnAgain(Error* e) {
    static const unsigned char cleared = 0;
    for (Slot& s : own) {
        if (s.entry.target.Length()) {
            std::vector<unsigned char> record(static_cast<size_t>(RecordSize));
            Encode(s.entry, record.data());
            WriteOwn(&s, record.data(), record.size(), e);
        } else {
            // Whatever a copy put in a free slot of the session's own is not
            // the workspace's.
            WriteOwn(&s, &cleared, 1, e);
        }
        if (e->Test())
            return;
    }
}

UploadJournal::Slot* UploadJournal::OwnSlot(const StrPtr& target) {
    for (Slot& s : own)
        if (s.entry.target.Length() && s.entry.target == target)
            return &s;
    return nullptr;
}

UploadJournal::Slot* UploadJournal::FreeSlot(Error* e) {
    for (Slot& s : own)
        if (!s.entry.target.Length())
            return &s;
    // A slot that holds no record and that no other session holds (one past
    // the file's end holds none); the lock decides between sessions that
    // try the same one. Taken once per session, kept for its uploads. Not
    // one whose root directory byte another session holds: its upload is
    // live in a file that is no longer at the path.
    for (int index = 0;; index++) {
        bool taken = false;
        for (const Slot& s : own)
            taken = taken || s.index == index;
        if (taken || (anchor >= 0 && FtpSysRangeHeldByOther(anchor, index, 1) == 1))
            continue;
        if (FtpSysLockRange(fd, SlotStart(index), RecordSize, FtpRangeLock::TryExclusive) < 0) {
            if (errno == EAGAIN || errno == EACCES)
                continue;
            JournalError(e, "lock", path);
            return nullptr;
        }
        // Read with the range held: what a dead session left stays.
        std::vector<unsigned char> record(static_cast<size_t>(RecordSize));
        long got = FtpSysReadAt(fd, record.data(), record.size(), SlotStart(index));
        // A placed upload a dead session left is nothing to keep.
        Entry left;
        if (got < 0 || (got > 0 && Decode(record.data(), &left) && !left.placed)) {
            (void)FtpSysLockRange(fd, SlotStart(index), RecordSize, FtpRangeLock::Unlock);
            if (got < 0) {
                JournalError(e, "read", path);
                return nullptr;
            }
            continue;
        }
        own.push_back({index, Entry()});
        return &own.back();
    }
}

void UploadJournal::Put(const Entry& entry, Error* e) {
    if (!entry.target.Length() || entry.target.Length() > MaxTarget) {
        errno = ENAMETOOLONG;
        JournalError(e, "write", entry.target);
        return;
    }
    if (entry.spare.Length()) {
        StrPtr dir = DirOf(entry.target);
        if (entry.spare.Length() <= dir.Length() ||
            entry.spare.Length() - dir.Length() > static_cast<uint32_t>(SpareRoom) ||
            memcmp(entry.spare.Text(), dir.Text(), dir.Length()) != 0) {
            errno = EINVAL;
            JournalError(e, "write", entry.spare);
            return;
        }
    }
    // Right after a Find of the same target, nothing read or written since,
    // its look at the file serves: a dead record of the target is one that
    // nothing but this session, holding the workspace, could have written
    // meanwhile.
    std::vector<Entry> entries;
    std::vector<int> slots;
    if (found.target.Length() && found.target == entry.target && found.touches == touches) {
        entries.swap(found.entries);
        slots.swap(found.slots);
    } else {
        Scan(&entries, &slots, e);
    }
    found.target.Clear();
    if (e->Test())
        return;
    Slot* slot = OwnSlot(entry.target);
    if (!slot) {
        slot = FreeSlot(e);
        if (e->Test())
            return;
    }
    Entry recorded = entry;
    recorded.live = false;
    recorded.placed = false;
    std::vector<unsigned char> record(static_cast<size_t>(RecordSize));
    Encode(recorded, record.data());
    WriteOwn(slot, record.data(), record.size(), e);
    if (e->Test()) {
        Error ignored;
        Clear(slot->index, &ignored);
        return;
    }
    slot->entry = recorded;
    Anchor(slot);
    // A dead record of the same target (a killed upload that this one
    // takes over) is no longer to be undone.
    for (size_t i = 0; i < entries.size(); i++) {
        if (entries[i].target != entry.target || slots[i] == slot->index || entries[i].live)
            continue;
        if (FtpSysLockRange(fd, SlotStart(slots[i]), RecordSize, FtpRangeLock::TryExclusive) < 0)
            continue;
        Error ignored;
        Clear(slots[i], &ignored);
        (void)FtpSysLockRange(fd, SlotStart(slots[i]), RecordSize, FtpRangeLock::Unlock);
    }
}

void UploadJournal::Place(const StrPtr& target, Error* e) {
    Slot* slot = OwnSlot(target);
    if (!slot)
        return;
    // Written whole, in one write as a mark would be: a file copied over
    // the slot meanwhile gets the record back, never a stale one marked.
    Entry placedEntry = slot->entry;
    placedEntry.placed = true;
    std::vector<unsigned char> record(static_cast<size_t>(RecordSize));
    Encode(placedEntry, record.data());
    WriteOwn(slot, record.data(), record.size(), e);
    if (e->Test())
        return;
    slot->entry.placed = true;
}

void UploadJournal::Finish(const StrPtr& target, Error* e) {
    Slot* slot = OwnSlot(target);
    if (!slot || !slot->entry.placed)
        return;
    Clear(slot->index, e);
    if (!e->Test())
        slot->entry.target.Clear();
}

void UploadJournal::Clear(int index, Error* e) {
    static const unsigned char cleared = 0;
    for (Slot& s : own) {
        if (s.index == index) {
            // The record goes after its lock of the root directory: another
            // session never finds that lock without the record.
            Unanchor(&s);
            WriteOwn(&s, &cleared, 1, e);
            return;
        }
    }
    touches++;
    if (FtpSysWriteAt(fd, &cleared, 1, SlotStart(index)) < 0)
        JournalError(e, "write", path);
}

void UploadJournal::WriteOwn(Slot* slot, const unsigned char* bytes, size_t length, Error* e) {
    // A kill may stop a write anywhere: a record cut short fails its check
    // sum, a mark is one byte.
    touches++;
    if (FtpSysWriteAt(fd, bytes, length, SlotStart(slot->index)) < 0)
        JournalError(e, "write", path);
}

void UploadJournal::Take(const StrPtr& target, Error* e, Entry* taken) {
    if (Slot* slot = OwnSlot(target)) {
        // The session's own record: what it holds is known.
        Clear(slot->index, e);
        if (e->Test())
            return;
        if (taken)
            *taken = slot->entry;
        slot->entry.target.Clear();
        return;
    }
    std::vector<Entry> entries;
    std::vector<int> slots;
    Scan(&entries, &slots, e);
    if (e->Test())
        return;
    for (size_t i = 0; i < entries.size(); i++) {
        if (entries[i].target != target || entries[i].live)
            continue;
        // A dead session's record: taken for the time of the clearing.
        if (FtpSysLockRange(fd, SlotStart(slots[i]), RecordSize, FtpRangeLock::TryExclusive) < 0)
            continue;
        if (taken)
            *taken = entries[i];
        Clear(slots[i], e);
        (void)FtpSysLockRange(fd, SlotStart(slots[i]), RecordSize, FtpRangeLock::Unlock);
        if (e->Test())
            return;
    }
}

void UploadJournal::Read(std::vector<Entry>* out, Error* e) {
    Scan(out, nullptr, e);
}

bool UploadJournal::Find(const StrPtr& target, Entry* out, Error* e) {
    found.target.Clear();
    Scan(&found.entries, &found.slots, e);
    if (e->Test())
        return false;
    found.target.Assign(target);
    found.touches = touches;
    for (const Entry& entry : found.entries) {
        if (entry.target == target) {
            *out = entry;
            return true;
        }
    }
    return false;
}

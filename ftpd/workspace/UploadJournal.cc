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

void JournalError(Error* e, const char* op, const StrPtr& path) {
    FilesJoin::OsError(e, op, path);
}

} // namespace

UploadJournal::UploadJournal(const StrPtr& root) {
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

void UploadJournal::OpenFile(Error* e) {
    if (fd >= 0)
        return;
    if (!placed) {
        errno = EINVAL;
        JournalError(e, "open", path);
        return;
    }
    fd = FtpSysOpenOwnFile(path.Text());
    if (fd < 0 && errno == ENOENT) {
        // The root's parent may come with the workspace's first file.
        std::unique_ptr<FileSys> f = FileSys::NewForType(FileType::Binary);
        f->MakeParentDirs(path, e);
        if (e->Test())
            return;
        fd = FtpSysOpenOwnFile(path.Text());
    }
    if (fd < 0)
        JournalError(e, "open", path);
}

void UploadJournal::Close() {
    for (Slot& s : own)
        FtpSysUnmapBlock(s.map);
    FtpSysClose(fd);
    fd = -1;
    own.clear();
}

void UploadJournal::Scan(std::vector<Entry>* out, std::vector<int>* slots, Error* e) {
    out->clear();
    if (slots)
        slots->clear();
    OpenFile(e);
    if (e->Test())
        return;
    // Left as it is but for the tail of a short last record, which reads
    // as zeros: a read fills what it reports.
    std::unique_ptr<unsigned char[]> batch(new unsigned char[RecordSize * ScanBatch]);
    const size_t batchSize = static_cast<size_t>(RecordSize) * ScanBatch;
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
            if (!Decode(batch.get() + RecordSize * i, &entry))
                continue;
            int index = first + i;
            bool mine = false;
            for (const Slot& s : own)
                mine = mine || s.index == index;
            if (!mine) {
                int held = FtpSysRangeHeldByOther(fd, SlotStart(index), RecordSize);
                if (held < 0) {
                    JournalError(e, "lock", path);
                    return;
                }
                entry.live = held == 1;
            }
            out->push_back(entry);
            if (slots)
                slots->push_back(index);
        }
        if (got < static_cast<long>(batchSize))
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
    // try the same one. Taken once per session, kept for its uploads.
    for (int index = 0;; index++) {
        bool taken = false;
        for (const Slot& s : own)
            taken = taken || s.index == index;
        if (taken)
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
    StrPtr spareName;
    if (entry.spare.Length()) {
        StrPtr dir = DirOf(entry.target);
        if (entry.spare.Length() <= dir.Length() ||
            entry.spare.Length() - dir.Length() > static_cast<uint32_t>(SpareRoom) ||
            memcmp(entry.spare.Text(), dir.Text(), dir.Length()) != 0) {
            errno = EINVAL;
            JournalError(e, "write", entry.spare);
            return;
        }
        spareName = StrPtr(entry.spare.Text() + dir.Length(), entry.spare.Length() - dir.Length());
    }
    // Right after a Find of the same target its look at the file serves:
    // a dead record of the target is one that nothing but this session,
    // holding the workspace, could have written meanwhile.
    std::vector<Entry> entries;
    std::vector<int> slots;
    if (found.target.Length() && found.target == entry.target) {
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
    // Written whole the first time, zeros after the target, so that the
    // file holds every byte of the slot from then on.
    std::vector<unsigned char> record(
        slot->map ? static_cast<size_t>(HeadSize) + entry.target.Length() : RecordSize);
    record[0] = 'U';
    // (The mark is left out of the check sum: Place and Clear rewrite it alone.)
    record[1] = entry.open == Open::Add ? 'a' : 'e';
    PutU32(record.data() + 4, entry.target.Length());
    memcpy(record.data() + SpareAt, spareName.Text(), spareName.Length());
    memcpy(record.data() + HeadSize, entry.target.Text(), entry.target.Length());
    PutU32(record.data() + 8, CheckSum(record.data(), entry.target.Length()));
    WriteOwn(slot, record.data(), record.size(), e);
    if (e->Test()) {
        Error ignored;
        Clear(slot->index, &ignored);
        return;
    }
    if (!slot->map)
        slot->map = FtpSysMapBlock(fd, SlotStart(slot->index));
    slot->entry = entry;
    slot->entry.live = false;
    slot->entry.placed = false;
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
    static const unsigned char placedMark = 'P';
    Slot* slot = OwnSlot(target);
    if (!slot)
        return;
    WriteOwn(slot, &placedMark, 1, e);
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
            WriteOwn(&s, &cleared, 1, e);
            return;
        }
    }
    if (FtpSysWriteAt(fd, &cleared, 1, SlotStart(index)) < 0)
        JournalError(e, "write", path);
}

void UploadJournal::WriteOwn(Slot* slot, const unsigned char* bytes, size_t length, Error* e) {
    // A kill stops a copy into the mapping anywhere, as it may stop the
    // write before it: a record cut short fails its check sum, a mark is
    // one byte.
    if (slot->map) {
        memcpy(slot->map, bytes, length);
        return;
    }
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
    for (const Entry& entry : found.entries) {
        if (entry.target == target) {
            *out = entry;
            return true;
        }
    }
    return false;
}

// The journal of a workspace's uploads: the locks that tell which are live,
// and the uploads file, which after a first block (whose bytes 8-23 hold
// the workspace gate's last holder) holds records of RecordSize bytes, each
//
//     0      'U' while it holds an upload, 'P' once the upload's data is
//            in place, 0 once cleared
//     1      'a' (opened for add) or 'e' (for edit); for a rename's two
//            files, which it holds from before its integ until the rename
//            is whole in the workspace: 'b' (its target, opened for branch
//            or integrate) and 'd' (its source, opened for delete), which
//            the earlier layouts' readers take for no record
//     2      what the upload found opened: 'a', 'e', 'd' (for delete), or
//            0 (nothing; every record of the earlier layouts)
//     3      with byte 2 'a' or 'e': 'b' when the target had no local
//            bytes to keep (bare), else 0
//     4-7    the target's length, little-endian
//     8-11   a check sum of the rest, so that a record cut by a kill
//            mid-write reads as none
//     12-36  the spare name's last component, zero-padded
//     37-61  with byte 2 'a' or 'e': the last component of the spare name
//            that keeps the bytes the upload's data replaced, zero-padded;
//            with byte 2 'd': the head revision the delete was of, in
//            decimal digits, zero-padded (none: not told)
//     62-63  the length of the target's root part, little-endian (0: not
//            told, as in the earlier layouts' records)
//     64-    the target's bytes, as they are
//
// (the format of the journal's earlier forms, whose records are taken in,
// which wrote bytes 2-3 and 37-63 as zeros: read the same).
#include "ftpd/workspace/UploadJournal.h"

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "client/api/ClientFileRules.h"
#include "ftpd/wire/PosixFtpd.h"
#include "ftpd/workspace/MsgFileMgr.h"
#include "support/error/Error.h"
#include "support/files/FileSys.h"
#include "support/files/FilesJoin.h"
#include "support/files/Md5Digest.h"
#include "support/service/Logger.h"

namespace {

constexpr long long RecordSize = 4096;
constexpr int HeadSize = 64;
constexpr int SpareAt = 12;
constexpr int SpareRoom = HeadSize - SpareAt;
constexpr int FoundAt = 2;
constexpr int BareAt = 3;
constexpr int BeforeAt = 37;
constexpr int RootAt = 62;
constexpr int BeforeRoom = RootAt - BeforeAt;
// Records read per call while scanning.
constexpr int ScanBatch = 16;
// The target bytes lie in [1, 2^62], the pending bytes above them: few, so
// that a session's many files waiting for their submit (a mirror of a tree)
// fill runs of bytes that the kernel keeps as a few locks, however many
// files; a file sharing a pending byte with a waiting one is not undone
// meanwhile (the safe side).
constexpr long long PendingBase = (1LL << 62) + 1;
// The pending bytes of the earlier form in the root base's state directory.
constexpr long long EarlierPendingBytes = 256;
// The spare names the server makes: the mark, then lower-case hex digits.
constexpr char SpareMark[] = ".vqftpd@";
constexpr uint32_t SpareDigits = 16;

long long SlotStart(long long index) {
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
    // (Left out while zero: a record without it sums as it always has.)
    if (record[FoundAt])
        mix(record + FoundAt, 1);
    if (record[BareAt])
        mix(record + BareAt, 1);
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

// The length of the part of target that is the root spelled (the rest
// names a file below it), or 0 when spelled does not begin it.
uint32_t RootPart(const StrPtr& target, const StrPtr& spelled) {
    const uint32_t r = spelled.Length();
    if (!r || target.Length() <= r + 1 || memcmp(target.Text(), spelled.Text(), r) != 0 ||
        (spelled.Text()[r - 1] != '/' && target.Text()[r] != '/'))
        return 0;
    return r;
}

// A record's byte for a kind of its own, and back (false for a byte that
// names none).
template <typename Kind> struct KindByte {
    Kind kind;
    unsigned char byte;
};

template <typename Kind, size_t N>
unsigned char ByteOfKind(const KindByte<Kind> (&table)[N], Kind kind) {
    for (const auto& k : table)
        if (k.kind == kind)
            return k.byte;
    return table[0].byte;
}

template <typename Kind, size_t N>
bool KindOfByte(const KindByte<Kind> (&table)[N], unsigned char byte, Kind* out) {
    for (const auto& k : table) {
        if (k.byte == byte) {
            *out = k.kind;
            return true;
        }
    }
    return false;
}

// What the upload found opened (byte 2).
constexpr KindByte<UploadJournal::Found> FoundBytes[] = {{UploadJournal::Found::None, 0},
                                                         {UploadJournal::Found::Add, 'a'},
                                                         {UploadJournal::Found::Edit, 'e'},
                                                         {UploadJournal::Found::Delete, 'd'}};

// How the record's file was opened (byte 1).
constexpr KindByte<UploadJournal::Open> OpenBytes[] = {{UploadJournal::Open::Add, 'a'},
                                                       {UploadJournal::Open::Edit, 'e'},
                                                       {UploadJournal::Open::Branch, 'b'},
                                                       {UploadJournal::Open::Delete, 'd'}};

unsigned char FoundByte(UploadJournal::Found found) {
    return ByteOfKind(FoundBytes, found);
}

bool FoundOf(unsigned char byte, UploadJournal::Found* out) {
    return KindOfByte(FoundBytes, byte, out);
}

unsigned char OpenByte(UploadJournal::Open open) {
    return ByteOfKind(OpenBytes, open);
}

bool OpenOf(unsigned char byte, UploadJournal::Open* out) {
    return KindOfByte(OpenBytes, byte, out);
}

// A spare name's last component in record at `at` (room bytes at most) as
// a name beside target into out; anything but a name of the server's own
// (another file beside the target, a path, "..") is none.
void DecodeSpare(const unsigned char* record, int at, int room, const StrBuf& target, StrBuf* out) {
    const char* leaf = reinterpret_cast<const char*>(record + at);
    uint32_t length = static_cast<uint32_t>(strnlen(leaf, static_cast<size_t>(room)));
    out->Clear();
    if (length && UploadJournal::IsSpareLeaf(StrPtr(leaf, length))) {
        out->Assign(DirOf(target));
        out->Append(StrPtr(leaf, length));
    }
}

// A record read back, its target's root part (when told) in spelled's
// spelling; false for a cleared one or one that does not hold.
bool Decode(const unsigned char* record, const StrPtr& spelled, UploadJournal::Entry* out) {
    if ((record[0] != 'U' && record[0] != 'P') || !OpenOf(record[1], &out->open) ||
        !FoundOf(record[FoundAt], &out->found))
        return false;
    uint32_t length = GetU32(record + 4);
    if (!length || length > UploadJournal::MaxTarget)
        return false;
    if (GetU32(record + 8) != CheckSum(record, length))
        return false;
    const char* target = reinterpret_cast<const char*>(record + HeadSize);
    const uint32_t rootPart = record[RootAt] | static_cast<uint32_t>(record[RootAt + 1]) << 8;
    out->target.Clear();
    if (rootPart && rootPart < length && spelled.Length()) {
        // Written by a server that reaches this root by another path: the
        // state lies in the root, so the rest names the same file here.
        uint32_t rest = rootPart;
        while (rest < length && target[rest] == '/')
            rest++;
        out->target.Assign(spelled);
        if (out->target.Last() != '/')
            out->target.Extend('/');
        out->target.Append(StrPtr(target + rest, length - rest));
    } else {
        out->target.Assign(StrPtr(target, length));
    }
    DecodeSpare(record, SpareAt, SpareRoom, out->target, &out->spare);
    out->before.Clear();
    if (out->UndoKeepsOpen())
        DecodeSpare(record, BeforeAt, BeforeRoom, out->target, &out->before);
    out->bare = out->UndoKeepsOpen() && record[BareAt] == 'b';
    out->deletedRev = 0;
    if (out->found == UploadJournal::Found::Delete)
        for (int i = BeforeAt;
             i < RootAt && record[i] >= '0' && record[i] <= '9' && out->deletedRev < 100000000; i++)
            out->deletedRev = out->deletedRev * 10 + (record[i] - '0');
    out->live = false;
    out->placed = record[0] == 'P';
    return true;
}

// A whole record of entry into record (RecordSize bytes, zero): its mark,
// kind, target (with where its root part, spelled, ends) and spare name.
void Encode(const UploadJournal::Entry& entry, const StrPtr& spelled, unsigned char* record) {
    record[0] = entry.placed ? 'P' : 'U';
    // (The mark is left out of the check sum: a clearing rewrites it alone.)
    record[1] = OpenByte(entry.open);
    record[FoundAt] = FoundByte(entry.found);
    if (entry.bare && entry.UndoKeepsOpen())
        record[BareAt] = 'b';
    const uint32_t rootPart = RootPart(entry.target, spelled);
    record[RootAt] = static_cast<unsigned char>(rootPart);
    record[RootAt + 1] = static_cast<unsigned char>(rootPart >> 8);
    PutU32(record + 4, entry.target.Length());
    const StrPtr dir = DirOf(entry.target);
    if (entry.spare.Length())
        memcpy(record + SpareAt, entry.spare.Text() + dir.Length(),
               entry.spare.Length() - dir.Length());
    if (entry.before.Length() && entry.UndoKeepsOpen())
        memcpy(record + BeforeAt, entry.before.Text() + dir.Length(),
               entry.before.Length() - dir.Length());
    if (entry.found == UploadJournal::Found::Delete && entry.deletedRev > 0)
        (void)snprintf(reinterpret_cast<char*>(record + BeforeAt), BeforeRoom, "%d",
                       entry.deletedRev);
    memcpy(record + HeadSize, entry.target.Text(), entry.target.Length());
    PutU32(record + 8, CheckSum(record, entry.target.Length()));
}

void JournalError(Error* e, const char* op, const StrPtr& path) {
    FilesJoin::OsError(e, op, path);
}

// 62 bits of a path below the root, folded when names compare without case.
unsigned long long Hash62(const char* p, uint32_t n) {
    const bool fold = StrPtr::CompareChar('A', 'a') == 0;
    unsigned long long h = 14695981039346656037ull;
    for (uint32_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        h ^= fold ? StrPtr::Fold(c) : c;
        h *= 1099511628211ull;
    }
    // Spread over every bit (the finish of splitmix64).
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebull;
    h ^= h >> 31;
    return h & ((1ull << 62) - 1);
}

void OctalText(unsigned v, StrBuf* out) {
    char text[16];
    snprintf(text, sizeof text, "0%o", v);
    out->Assign(text);
}

// A resolved, absolute root as its parent's path with its last slash
// (into dir) and its last component; false for one without a parent ("/",
// not absolute) or one not resolved (its last component "." or "..").
bool SplitRoot(const StrPtr& root, StrBuf* dir, StrPtr* leaf) {
    const char* t = root.Text();
    uint32_t n = root.Length();
    while (n > 1 && t[n - 1] == '/')
        n--;
    const char* slash = static_cast<const char*>(memrchr(t, '/', n));
    if (!n || t[0] != '/' || !slash || slash + 1 == t + n)
        return false;
    *leaf = StrPtr(slash + 1, static_cast<uint32_t>(t + n - slash - 1));
    if (*leaf == StrPtr(".") || *leaf == StrPtr(".."))
        return false;
    dir->AppendBytes(t, static_cast<uint32_t>(slash - t + 1));
    return true;
}

// What kept a file of a state directory from being opened, into e: the
// system's error, or the file (the directory, when that failed) open to
// others or another account's.
void StateOpenFailed(const FtpStateOpen& opened, const StrBuf& dir, const StrBuf& name, Error* e) {
    StrBuf path(dir);
    if (!opened.dirFailed) {
        path.Extend('/');
        path.Append(name);
    }
    if (opened.err) {
        errno = opened.err;
        JournalError(e, "open", path);
        return;
    }
    StrBuf mode;
    OctalText(opened.mode, &mode);
    if (opened.openToOthers)
        e->Set(MsgFileMgr::StateOpenToOthers) << path << mode << dir;
    else
        e->Set(MsgFileMgr::StateNotOwn) << path << static_cast<int>(opened.owner) << mode;
}

} // namespace

UploadJournal::UploadJournal(const StrPtr& stateDirectory, const StrPtr& resolvedRoot,
                             const StrPtr& spelledRoot)
    : stateDir(stateDirectory), root(resolvedRoot), spelled(spelledRoot) {
    while (spelled.Length() > 1 && spelled.Last() == '/')
        spelled.SetLength(spelled.Length() - 1);
    // The directory is the root's own: its files need no name of the root.
    locksName.Assign(LocksFileName);
    uploadsName.Assign(UploadsFileName);
    // The earlier forms' state directories were shared: their files were
    // named by a digest of the resolved root.
    Md5Digest digest;
    digest.Update(root);
    StrBuf hex;
    digest.Final(hex);
    for (uint32_t i = 0; i < hex.Length(); i++)
        hex.Text()[i] = static_cast<char>(StrPtr::Fold(static_cast<unsigned char>(hex.Text()[i])));
    earlierLocksName.Assign(hex);
    earlierLocksName.Append(".locks");
    earlierUploadsName.Assign(hex);
    earlierUploadsName.Append(".uploads");
    for (auto [name, path] : {std::pair{&locksName, &locksPath}, {&uploadsName, &uploadsPath}}) {
        path->Assign(stateDir);
        path->Extend('/');
        path->Append(*name);
    }
}

UploadJournal::~UploadJournal() {
    Close();
}

bool UploadJournal::StateDirFor(const StrPtr& root, StrBuf* out) {
    out->Clear();
    StrBuf parent;
    StrPtr leaf;
    // ("/" has no leaf, and is a resolved root of its own.)
    if (!(root == StrPtr("/")) && !SplitRoot(root, &parent, &leaf))
        return false;
    out->Assign(parent.Length() ? parent : StrPtr("/"));
    if (leaf.Length()) {
        out->Append(leaf);
        out->Extend('/');
    }
    out->Append(StateDirName);
    return true;
}

bool UploadJournal::ParentStateDirFor(const StrPtr& root, StrBuf* out) {
    out->Clear();
    StrPtr leaf;
    if (!SplitRoot(root, out, &leaf))
        return false;
    out->Append(StateDirName);
    return true;
}

bool UploadJournal::HasReservedName(const StrPtr& path, StrPtr* name) {
    // Without case, whatever the server's case mode: a file system that
    // folds names reaches the directory through any spelling. (The rule the
    // client library applies to every path a depot names.)
    return ClientFileRules::HasComponent(path, StrPtr(StateDirName), name);
}

void UploadJournal::EarlierStateDirFor(const StrPtr& rootBase, StrBuf* out) {
    out->Assign(rootBase);
    while (out->Length() > 1 && out->Last() == '/')
        out->SetLength(out->Length() - 1);
    if (!out->Length() || out->Last() != '/')
        out->Extend('/');
    out->Append(StateDirName);
}

bool UploadJournal::IsSpareLeaf(const StrPtr& leaf) {
    const uint32_t mark = sizeof SpareMark - 1;
    if (leaf.Length() != mark + SpareDigits || memcmp(leaf.Text(), SpareMark, mark) != 0)
        return false;
    for (uint32_t i = mark; i < leaf.Length(); i++) {
        const char c = leaf.Text()[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool UploadJournal::PathFor(const StrPtr& root, StrBuf* out) {
    out->Clear();
    StrPtr leaf;
    if (!SplitRoot(root, out, &leaf))
        return false;
    out->Extend('.');
    out->Append(leaf);
    out->Append(".vqftpd-uploads");
    return true;
}

int UploadJournal::OpenStateFile(const StrPtr& dir, const StrPtr& name, Error* e) {
    StrBuf d(dir);
    StrBuf n(name);
    FtpStateOpen opened = FtpSysOpenStateFile(d.Text(), n.Text());
    if (opened.fd < 0 && opened.dirFailed && opened.err == ENOENT) {
        // Its parents not made yet (a workspace not synced yet): made as a
        // sync makes the root's, then tried once more.
        Error made;
        FileSys::NewForType(FileType::Binary)->MakeParentDirs(d, &made);
        opened = FtpSysOpenStateFile(d.Text(), n.Text());
    }
    if (opened.fd >= 0)
        return opened.fd;
    StateOpenFailed(opened, d, n, e);
    return -1;
}

int UploadJournal::OpenStateFile(const StrPtr& dir, const StrPtr& name, FtpFileId* id, Error* e) {
    int fd = OpenStateFile(dir, name, e);
    if (fd >= 0 && !FtpSysFileIdOf(fd, id)) {
        StrBuf path(dir);
        path.Extend('/');
        path.Append(name);
        JournalError(e, "stat", path);
        FtpSysClose(fd);
        return -1;
    }
    return fd;
}

int UploadJournal::StandsAt(const StrPtr& path, const FtpFileId& id) {
    FtpFileId named;
    if (FtpSysFileIdAt(path.Text(), &named))
        return named.SameFile(id) ? 1 : 0;
    return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}

void UploadJournal::OpenFile(Error* e) {
    if (!stateDir.Length()) {
        e->Set(MsgFileMgr::NoStatePlace) << root;
        return;
    }
    if (locks < 0) {
        FtpFileId before;
        const bool there = FtpSysFileIdAt(locksPath.Text(), &before) || errno != ENOENT;
        locks = OpenStateFile(stateDir, locksName, &locksId, e);
        if (locks < 0)
            return;
        madeLocks = !there;
        // What the session waits on holds on the file the others see.
        for (const auto& [byte, count] : pending)
            (void)FtpSysLockRange(locks, byte, 1, FtpRangeLock::TryShared);
    }
    if (uploads < 0) {
        uploads = OpenStateFile(stateDir, uploadsName, &uploadsId, e);
    }
    if (uploads < 0 || !madeLocks)
        return;
    madeLocks = false;
    // Records without the lock file their sessions locked: it was removed
    // with sessions using it, whose locks nobody sees from now on.
    std::vector<Entry> entries;
    Error unread;
    ScanFile(uploads, &entries, nullptr, &unread);
    if (!entries.empty()) {
        Error note;
        note.Set(MsgFileMgr::StateRemovedInUse) << locksPath << uploadsPath;
        ProcessLogger().Report(&note);
    }
}

bool UploadJournal::LocksAtName(Error* e) {
    const int stands = locks < 0 ? 1 : StandsAt(locksPath, locksId);
    if (stands < 0) {
        JournalError(e, "stat", locksPath);
        return false;
    }
    if (stands == 0) {
        if (held.empty()) {
            FtpSysClose(locks);
        } else {
            Error note;
            note.Set(MsgFileMgr::LocksMoved) << locksPath;
            ProcessLogger().Report(&note);
            lost.push_back({locks, std::move(held)});
        }
        held.clear();
        locks = -1;
    }
    OpenFile(e);
    return !e->Test();
}

bool UploadJournal::UploadsAtName(Error* e) {
    OpenFile(e);
    if (e->Test())
        return false;
    const int stands = StandsAt(uploadsPath, uploadsId);
    if (stands == 1)
        return true;
    if (stands < 0) {
        JournalError(e, "stat", uploadsPath);
        return false;
    }
    // Removed, moved over or moved away: the one at the name is what the
    // others read, and the session's records go into it as they are.
    std::vector<Entry> own;
    std::vector<unsigned char> record(static_cast<size_t>(RecordSize));
    for (const auto& [byte, slot] : ownSlot) {
        std::fill(record.begin(), record.end(), 0);
        Entry entry;
        if (FtpSysReadAt(uploads, record.data(), record.size(), SlotStart(slot)) > 0 &&
            Decode(record.data(), spelled, &entry) && ByteOf(entry.target) == byte)
            own.push_back(entry);
    }
    FtpSysClose(uploads);
    uploads = -1;
    ownSlot.clear();
    OpenFile(e);
    if (e->Test() || own.empty())
        return !e->Test();
    std::vector<Entry> entries;
    std::vector<long long> slots;
    ScanFile(uploads, &entries, &slots, e);
    for (const Entry& entry : own) {
        if (e->Test())
            return false;
        const long long byte = ByteOf(entry.target);
        // Another record of a target the session holds is a stale copy.
        auto it = held.find(byte);
        const bool holds = it != held.end() && it->second.exclusive;
        const long long slot =
            WriteRecord(entry, holds ? Others::Clear : Others::Keep, &entries, &slots, e);
        if (slot < 0)
            return false;
        ownSlot[byte] = slot;
    }
    return !e->Test();
}

long long UploadJournal::WriteRecord(const Entry& entry, Others others, std::vector<Entry>* entries,
                                     std::vector<long long>* slots, Error* e) {
    const long long slot = FreeSlot(*slots, e);
    if (e->Test())
        return -1;
    std::vector<unsigned char> record(static_cast<size_t>(RecordSize));
    Encode(entry, spelled, record.data());
    // A kill may stop a write anywhere: a record cut short fails its check
    // sum.
    if (FtpSysWriteAt(uploads, record.data(), record.size(), SlotStart(slot)) < 0) {
        JournalError(e, "write", uploadsPath);
        Error ignored;
        ClearSlot(slot, &ignored);
        return -1;
    }
    // The two lists stay side by side: a record's slot is beside it,
    // whatever was written before it.
    const auto at = std::lower_bound(slots->begin(), slots->end(), slot);
    entries->insert(entries->begin() + (at - slots->begin()), entry);
    slots->insert(at, slot);
    if (others == Others::Keep)
        return slot;
    // Cleared after the new one is written: a kill between the two leaves
    // a record of the target, never none.
    for (size_t i = 0; i < entries->size();) {
        if ((*slots)[i] == slot || (*entries)[i].target != entry.target) {
            i++;
            continue;
        }
        Error ignored;
        ClearSlot((*slots)[i], &ignored);
        entries->erase(entries->begin() + static_cast<std::ptrdiff_t>(i));
        slots->erase(slots->begin() + static_cast<std::ptrdiff_t>(i));
    }
    return slot;
}

void UploadJournal::Close() {
    // Every lock goes with the description.
    FtpSysClose(locks);
    locks = -1;
    for (const LostLocks& l : lost)
        FtpSysClose(l.fd);
    lost.clear();
    FtpSysClose(uploads);
    uploads = -1;
    held.clear();
    pending.clear();
    waiting.clear();
    ownSlot.clear();
    placedOwn.clear();
    unfinished.clear();
}

long long UploadJournal::ByteOf(const StrPtr& path) const {
    const char* t = path.Text();
    uint32_t n = path.Length();
    while (n > 1 && t[n - 1] == '/')
        n--;
    uint32_t r = spelled.Length();
    // The rest below the root; a path the root does not begin is taken whole.
    if (n >= r && memcmp(t, spelled.Text(), r) == 0 && (n == r || t[r] == '/')) {
        t += r;
        n -= r;
        while (n && *t == '/') {
            t++;
            n--;
        }
    }
    return 1 + static_cast<long long>(Hash62(t, n));
}

long long UploadJournal::PendingByteOf(const StrPtr& path) const {
    return PendingBase + (ByteOf(path) - 1) % PendingBytes;
}

void UploadJournal::DirBytes(const StrPtr& path, std::vector<long long>* out) const {
    out->clear();
    uint32_t r = spelled.Length();
    uint32_t n = path.Length();
    const char* t = path.Text();
    while (n > 1 && t[n - 1] == '/')
        n--;
    if (n <= r || memcmp(t, spelled.Text(), r) != 0 || t[r] != '/') {
        // Not below the root: only the root's byte stands for the rest.
        out->push_back(ByteOf(spelled));
        return;
    }
    for (uint32_t i = n; i-- > r + 1;)
        if (t[i] == '/')
            out->push_back(ByteOf(StrPtr(t, i)));
    out->push_back(ByteOf(spelled));
}

int UploadJournal::Apply(int fd, long long byte, const Count& c) {
    FtpRangeLock how = c.exclusive ? FtpRangeLock::TryExclusive
                       : c.shared  ? FtpRangeLock::TryShared
                                   : FtpRangeLock::Unlock;
    return FtpSysLockRange(fd, byte, 1, how);
}

void UploadJournal::Release(int fd, Counts* counts, long long byte, bool exclusive) {
    auto it = counts->find(byte);
    if (it == counts->end())
        return;
    Count c = it->second;
    (exclusive ? c.exclusive : c.shared)--;
    // Exclusive to shared and to none never fail.
    (void)Apply(fd, byte, c);
    if (!c.exclusive && !c.shared)
        counts->erase(it);
    else
        it->second = c;
}

UploadJournal::Claim UploadJournal::Begin(const StrPtr& target, Error* e) {
    if (!LocksAtName(e))
        return Claim::Failed;
    const long long byte = ByteOf(target);
    std::vector<long long> dirs;
    DirBytes(target, &dirs);
    // What is taken is let go again when a later byte cannot be had.
    std::vector<std::pair<long long, bool>> taken;
    auto undo = [&]() {
        for (auto it = taken.rbegin(); it != taken.rend(); ++it)
            Release(locks, &held, it->first, it->second);
    };
    auto take = [&](long long b, bool exclusive) {
        Count c = held.count(b) ? held[b] : Count();
        (exclusive ? c.exclusive : c.shared)++;
        if (Apply(locks, b, c) < 0)
            return false;
        held[b] = c;
        taken.emplace_back(b, exclusive);
        return true;
    };
    bool all = true;
    for (long long b : dirs)
        all = all && take(b, false);
    if (all && take(byte, true))
        return Claim::Taken;
    int err = errno;
    undo();
    if (err == EAGAIN || err == EACCES)
        return Claim::Busy;
    errno = err;
    JournalError(e, "lock", locksPath);
    return Claim::Failed;
}

bool UploadJournal::HoldsAtName(const StrPtr& target, Error* e) {
    if (!LocksAtName(e))
        return false;
    auto it = held.find(ByteOf(target));
    if (it != held.end() && it->second.exclusive)
        return true;
    e->Set(MsgFileMgr::LocksLost) << target << locksPath;
    return false;
}

bool UploadJournal::HeldOnLost(const StrPtr& target) const {
    const long long byte = ByteOf(target);
    for (const LostLocks& l : lost) {
        auto it = l.held.find(byte);
        if (it != l.held.end() && it->second.exclusive)
            return true;
    }
    return false;
}

bool UploadJournal::EndLost(const StrPtr& target) {
    const long long byte = ByteOf(target);
    for (auto l = lost.begin(); l != lost.end(); ++l) {
        auto it = l->held.find(byte);
        if (it == l->held.end() || !it->second.exclusive)
            continue;
        Release(l->fd, &l->held, byte, true);
        std::vector<long long> dirs;
        DirBytes(target, &dirs);
        for (auto d = dirs.rbegin(); d != dirs.rend(); ++d)
            Release(l->fd, &l->held, *d, false);
        if (l->held.empty()) {
            FtpSysClose(l->fd);
            lost.erase(l);
        }
        return true;
    }
    return false;
}

void UploadJournal::End(const StrPtr& target, bool keepPending) {
    const long long byte = ByteOf(target);
    if (!held.count(byte) || !held[byte].exclusive) {
        // Held on a lock file that lost its name: nothing of it waits (its
        // record stays the session's until it is undone or Forget).
        if (EndLost(target) && !HeldOnLost(target)) {
            placedOwn.erase(byte);
            unfinished.erase(byte);
        }
        return;
    }
    if (locks < 0)
        return;
    if (keepPending && !waiting.count(byte)) {
        // Counted by file: the kernel's lock of the byte goes with its last.
        const long long p = PendingByteOf(target);
        if (pending[p] || FtpSysLockRange(locks, p, 1, FtpRangeLock::TryShared) == 0) {
            pending[p]++;
            waiting[byte] = true;
        }
    }
    Release(locks, &held, byte, true);
    std::vector<long long> dirs;
    DirBytes(target, &dirs);
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
        Release(locks, &held, *it, false);
    if (!held.count(byte) || !held[byte].exclusive) {
        ownSlot.erase(byte);
        placedOwn.erase(byte);
    }
}

UploadJournal::Claim UploadJournal::ClaimDead(const StrPtr& target, Error* e) {
    if (Receives(target) && !KeptUnfinished(target))
        return Claim::Busy;
    Claim claim = Begin(target, e);
    if (claim != Claim::Taken)
        return claim;
    // Held, its record is written by nobody else meanwhile: what its undo
    // does is known now.
    Entry record;
    if (Find(target, &record, e) && record.UndoKeepsOpen())
        return Claim::Taken;
    if (e->Test()) {
        End(target, false);
        return Claim::Failed;
    }
    if (waiting.count(ByteOf(target)) && !KeptUnfinished(target)) {
        End(target, false);
        return Claim::Busy;
    }
    int waits = FtpSysRangeHeldByOther(locks, PendingByteOf(target), 1);
    if (waits != 0) {
        if (waits < 0)
            JournalError(e, "lock", locksPath);
        End(target, false);
        return waits < 0 ? Claim::Failed : Claim::Busy;
    }
    return Claim::Taken;
}

void UploadJournal::KeepUnfinished(const StrPtr& target) {
    const long long byte = ByteOf(target);
    // A hold of its own, on the lock file that stands, taken once however
    // often the record is kept and let go by its undo or clearing: the
    // upload's End lets go of the upload's Begin as on every other path
    // (one on a lock file that lost its name included).
    const bool uploading = (held.count(byte) && held[byte].exclusive) || HeldOnLost(target);
    if (unfinished.count(byte) || !uploading)
        return;
    Error ignored;
    if (Begin(target, &ignored) == Claim::Taken)
        unfinished[byte] = true;
}

bool UploadJournal::KeptUnfinished(const StrPtr& target) const {
    return unfinished.count(ByteOf(target)) > 0;
}

bool UploadJournal::WasPlaced(const StrPtr& target) const {
    return placedOwn.count(ByteOf(target)) > 0;
}

void UploadJournal::Drop(const StrPtr& target) {
    if (!waiting.erase(ByteOf(target)) || locks < 0)
        return;
    auto it = pending.find(PendingByteOf(target));
    if (it == pending.end() || --it->second > 0)
        return;
    (void)FtpSysLockRange(locks, it->first, 1, FtpRangeLock::Unlock);
    pending.erase(it);
}

void UploadJournal::DropAll() {
    if (locks >= 0)
        for (const auto& [byte, count] : pending)
            (void)FtpSysLockRange(locks, byte, 1, FtpRangeLock::Unlock);
    pending.clear();
    waiting.clear();
}

bool UploadJournal::Holds(const StrPtr& target) const {
    return Receives(target) || waiting.count(ByteOf(target));
}

bool UploadJournal::Receives(const StrPtr& target) const {
    auto it = held.find(ByteOf(target));
    return (it != held.end() && it->second.exclusive) || HeldOnLost(target);
}

bool UploadJournal::Waits(const StrPtr& target) const {
    const long long byte = ByteOf(target);
    auto it = held.find(byte);
    return waiting.count(byte) && (it == held.end() || !it->second.exclusive) &&
           !unfinished.count(byte) && !HeldOnLost(target);
}

bool UploadJournal::HeldByOther(const StrPtr& path, bool dir, Error* e) {
    (void)dir; // a directory's byte is held shared by every upload below it
    if (!LocksAtName(e))
        return false;
    int found = FtpSysRangeHeldByOther(locks, ByteOf(path), 1);
    if (found < 0) {
        JournalError(e, "lock", locksPath);
        return false;
    }
    return found == 1;
}

bool UploadJournal::AnyHeldByOther(Error* e) {
    return HeldByOther(spelled, true, e);
}

bool UploadJournal::Live(const Entry& entry, Error* e) {
    const StrPtr& target = entry.target;
    // An undo that reverts no open waits for no submit.
    const bool keepsOpen = entry.UndoKeepsOpen();
    if (keepsOpen ? Receives(target) : Holds(target))
        return true;
    const long long bytes[] = {ByteOf(target), PendingByteOf(target)};
    for (size_t i = 0; i < (keepsOpen ? 1u : 2u); i++) {
        int found = FtpSysRangeHeldByOther(locks, bytes[i], 1);
        if (found < 0) {
            JournalError(e, "lock", locksPath);
            return true;
        }
        if (found)
            return true;
    }
    return false;
}

void UploadJournal::Scan(std::vector<Entry>* out, std::vector<long long>* slots, Error* e) {
    out->clear();
    if (slots)
        slots->clear();
    if (UploadsAtName(e))
        ScanFile(uploads, out, slots, e);
}

void UploadJournal::ScanFile(int fd, std::vector<Entry>* out, std::vector<long long>* slots,
                             Error* e) {
    out->clear();
    if (slots)
        slots->clear();
    std::unique_ptr<unsigned char[]> batch(new unsigned char[RecordSize * ScanBatch]);
    const size_t batchSize = static_cast<size_t>(RecordSize) * ScanBatch;
    // Never read past MaxRecords, however long the file (a sparse one too).
    for (long long first = 0; first < MaxRecords; first += ScanBatch) {
        long got = FtpSysReadAt(fd, batch.get(), batchSize, SlotStart(first));
        if (got < 0) {
            JournalError(e, "read", uploadsPath);
            return;
        }
        // The last record is written only as far as its target goes.
        long long records = (got + RecordSize - 1) / RecordSize;
        memset(batch.get() + got, 0, static_cast<size_t>(records * RecordSize - got));
        for (long long i = 0; i < records; i++) {
            Entry entry;
            if (!Decode(batch.get() + RecordSize * i, spelled, &entry))
                continue;
            out->push_back(entry);
            if (slots)
                slots->push_back(first + i);
        }
        if (got < static_cast<long>(batchSize))
            break;
    }
}

long long UploadJournal::FreeSlot(const std::vector<long long>& used, Error* e) {
    // used is in order: the first index not in it.
    long long index = 0;
    for (long long u : used) {
        if (u != index)
            break;
        index++;
    }
    if (index >= MaxRecords) {
        e->Set(MsgFileMgr::JournalFull) << uploadsPath << static_cast<int>(MaxRecords);
        return -1;
    }
    return index;
}

void UploadJournal::ClearSlot(long long slot, Error* e) {
    static const unsigned char cleared = 0;
    if (FtpSysWriteAt(uploads, &cleared, 1, SlotStart(slot)) < 0)
        JournalError(e, "write", uploadsPath);
}

void UploadJournal::Put(const Entry& entry, Error* e) {
    if (!entry.target.Length() || entry.target.Length() > MaxTarget) {
        errno = ENAMETOOLONG;
        JournalError(e, "write", entry.target);
        return;
    }
    // Each spare name a name of the server's own beside the target (which
    // fits its place in the record).
    const StrPtr dir = DirOf(entry.target);
    for (const StrBuf* spare : {&entry.spare, &entry.before}) {
        if (spare->Length() &&
            (spare->Length() <= dir.Length() ||
             memcmp(spare->Text(), dir.Text(), dir.Length()) != 0 ||
             !IsSpareLeaf(StrPtr(spare->Text() + dir.Length(), spare->Length() - dir.Length())))) {
            errno = EINVAL;
            JournalError(e, "write", *spare);
            return;
        }
    }
    std::vector<Entry> entries;
    std::vector<long long> slots;
    Scan(&entries, &slots, e);
    if (e->Test())
        return;
    Entry recorded = entry;
    recorded.live = false;
    recorded.placed = false;
    // Any other record of the target is a stale copy, or a dead upload
    // that this one takes over: the target is the session's.
    const long long slot = WriteRecord(recorded, Others::Clear, &entries, &slots, e);
    if (slot < 0)
        return;
    ownSlot[ByteOf(entry.target)] = slot;
    // Recorded anew: nothing of it is in place (again, after a failed undo).
    placedOwn.erase(ByteOf(entry.target));
}

void UploadJournal::Place(const StrPtr& target, Error* e) {
    placedOwn[ByteOf(target)] = true;
    MarkPlaced(target, true, e);
}

void UploadJournal::Unplace(const StrPtr& target, Error* e) {
    MarkPlaced(target, false, e);
}

void UploadJournal::MarkPlaced(const StrPtr& target, bool placed, Error* e) {
    if (!UploadsAtName(e))
        return;
    auto it = ownSlot.find(ByteOf(target));
    if (it == ownSlot.end())
        return;
    // Marked only where the record still is: a slot that a copy put
    // another record into keeps it (a kill now leaves nothing to undo).
    std::vector<unsigned char> record(static_cast<size_t>(RecordSize));
    long got = FtpSysReadAt(uploads, record.data(), record.size(), SlotStart(it->second));
    if (got < 0) {
        JournalError(e, "read", uploadsPath);
        return;
    }
    Entry there;
    if (!Decode(record.data(), spelled, &there) || there.target != target)
        return;
    there.placed = placed;
    std::fill(record.begin(), record.end(), 0);
    Encode(there, spelled, record.data());
    if (FtpSysWriteAt(uploads, record.data(), record.size(), SlotStart(it->second)) < 0)
        JournalError(e, "write", uploadsPath);
}

void UploadJournal::Clear(const StrPtr& target, Error* e, Entry* taken) {
    std::vector<Entry> entries;
    std::vector<long long> slots;
    Scan(&entries, &slots, e);
    if (e->Test())
        return;
    for (size_t i = 0; i < entries.size(); i++) {
        if (entries[i].target != target)
            continue;
        if (taken && !taken->target.Length())
            *taken = entries[i];
        ClearSlot(slots[i], e);
        if (e->Test())
            return;
    }
    ownSlot.erase(ByteOf(target));
    // Nothing is left to undo: what held it for that goes.
    if (unfinished.erase(ByteOf(target)))
        End(target, false);
}

void UploadJournal::Forget(const StrPtr& target, Error* e) {
    auto it = ownSlot.find(ByteOf(target));
    if (it == ownSlot.end() || !UploadsAtName(e))
        return;
    it = ownSlot.find(ByteOf(target));
    if (it == ownSlot.end())
        return;
    std::vector<unsigned char> record(static_cast<size_t>(RecordSize));
    Entry there;
    if (FtpSysReadAt(uploads, record.data(), record.size(), SlotStart(it->second)) > 0 &&
        Decode(record.data(), spelled, &there) && there.target == target)
        ClearSlot(it->second, e);
    ownSlot.erase(it);
}

void UploadJournal::Read(std::vector<Entry>* out, Error* e) {
    Scan(out, nullptr, e);
    if (!e->Test() && !out->empty())
        (void)LocksAtName(e);
    for (Entry& entry : *out) {
        if (e->Test())
            return;
        entry.live = Live(entry, e);
    }
}

bool UploadJournal::Find(const StrPtr& target, Entry* out, Error* e) {
    std::vector<Entry> entries;
    Scan(&entries, nullptr, e);
    if (e->Test())
        return false;
    for (Entry& entry : entries) {
        if (entry.target == target) {
            if (!LocksAtName(e))
                return false;
            entry.live = Live(entry, e);
            *out = entry;
            return !e->Test();
        }
    }
    return false;
}

bool UploadJournal::InRoot(const StrPtr& target) const {
    const uint32_t r = spelled.Length();
    const char* t = target.Text();
    const uint32_t n = target.Length();
    if (n <= r + 1 || memcmp(t, spelled.Text(), r) != 0 || (r > 1 && t[r] != '/') ||
        memchr(t, 0, n))
        return false;
    // Every part of the rest a name: none empty, ".", or "..".
    uint32_t at = r > 1 ? r + 1 : r;
    while (at < n) {
        const char* slash = static_cast<const char*>(memchr(t + at, '/', n - at));
        const uint32_t end = slash ? static_cast<uint32_t>(slash - t) : n;
        const StrPtr part(t + at, end - at);
        if (!part.Length() || part == StrPtr(".") || part == StrPtr(".."))
            return false;
        if (!slash)
            return true;
        at = end + 1;
    }
    return false;
}

bool UploadJournal::TakeIn(const Entry& entry, TakingIn* in, Error* e) {
    if (!InRoot(entry.target)) {
        in->outside.emplace_back(entry.target);
        return true;
    }
    // One already taken in stays once.
    for (const Entry& h : in->have)
        if (h.target == entry.target)
            return true;
    // (What an upload of an earlier form found is not known: its undo
    // reverts the open, as that form's did.)
    Entry taken = entry;
    taken.placed = false;
    taken.live = false;
    taken.found = Found::None;
    taken.before.Clear();
    return WriteRecord(taken, Others::Keep, &in->have, &in->slots, e) >= 0;
}

namespace {

// An earlier file of the server's own opened, or none: nothing there, or
// what was wrong with it said in e.
int OpenEarlier(const StrPtr& dir, const StrPtr& name, bool dirOwn, Error* e) {
    StrBuf d(dir);
    StrBuf n(name);
    FtpStateOpen opened = FtpSysOpenOwnFileIfThere(d.Text(), n.Text(), dirOwn);
    if (opened.fd >= 0)
        return opened.fd;
    // (A directory of another account's is another server's state, of
    // roots that are not this one's.)
    if (opened.err != ENOENT && !(opened.dirFailed && !opened.err))
        StateOpenFailed(opened, d, n, e);
    return -1;
}

// Removes an earlier file, still the one open on fd at its path.
void RemoveEarlier(int fd, const StrPtr& path, Error* e) {
    FtpFileId open, there;
    StrBuf p(path);
    if (!FtpSysFileIdOf(fd, &open) || !FtpSysFileIdAt(p.Text(), &there) || !open.SameFile(there))
        return;
    if (FtpSysUnlink(p.Text()) < 0 && errno != ENOENT)
        JournalError(e, "unlink", path);
}

// Whether another description holds a part of the range: -1 (e set) is
// taken for held.
bool HeldThere(int fd, long long start, long long length, const StrPtr& path, Error* e) {
    long long at = 0;
    int found = FtpSysLockHeldByOther(fd, start, length, &at);
    if (found < 0 && !e->Test())
        JournalError(e, "lock", path);
    return found != 0;
}

} // namespace

void UploadJournal::TakeInBeside(TakingIn* in, Error* e) {
    StrBuf earlier;
    if (!PathFor(root, &earlier))
        return;
    const StrPtr dir = DirOf(earlier);
    const StrPtr name(earlier.Text() + dir.Length(), earlier.Length() - dir.Length());
    int fd = OpenEarlier(dir, name, false, e);
    // Its processes hold a live record's index on the root directory too,
    // which a copy moved over the file does not take away.
    int anchor = FtpSysOpenDirectory(root.Text());
    if (fd < 0) {
        // Nothing to take in; a process of that form may still be at work.
        if (!e->Test() && anchor >= 0 && HeldThere(anchor, 0, 0, root, e))
            in->holding.emplace_back(root);
        FtpSysClose(anchor);
        return;
    }
    // Its processes' workspace lock: none of them is within a command.
    bool busy = FtpSysLockRange(fd, LockStart, LockLength, FtpRangeLock::TryExclusive) < 0;
    if (busy && errno != EAGAIN && errno != EACCES)
        JournalError(e, "lock", earlier);
    bool inUse = busy;
    std::vector<unsigned char> record(static_cast<size_t>(RecordSize));
    for (long long index = 0; !busy && !e->Test() && index < MaxRecords; index++) {
        std::fill(record.begin(), record.end(), 0);
        long got = FtpSysReadAt(fd, record.data(), record.size(), SlotStart(index));
        if (got <= 0) {
            if (got < 0)
                JournalError(e, "read", earlier);
            break;
        }
        Entry entry;
        if (!Decode(record.data(), spelled, &entry))
            continue;
        // Dead only while nobody holds its slot, proved as its own form
        // proves it: by holding the slot for the time of the taking in.
        if ((anchor >= 0 && HeldThere(anchor, index, 1, root, e)) ||
            FtpSysLockRange(fd, SlotStart(index), RecordSize, FtpRangeLock::TryExclusive) < 0) {
            inUse = true;
            continue;
        }
        // A placed upload is nothing to undo.
        if (entry.placed || TakeIn(entry, in, e)) {
            static const unsigned char cleared = 0;
            if (FtpSysWriteAt(fd, &cleared, 1, SlotStart(index)) < 0)
                JournalError(e, "write", earlier);
        }
        (void)FtpSysLockRange(fd, SlotStart(index), RecordSize, FtpRangeLock::Unlock);
    }
    if (!inUse && !e->Test())
        inUse = HeldThere(fd, SlotStart(0), 0, earlier, e) ||
                (anchor >= 0 && HeldThere(anchor, 0, 0, root, e));
    if (inUse)
        in->inUse.emplace_back(earlier);
    else if (!e->Test())
        RemoveEarlier(fd, earlier, e);
    FtpSysClose(anchor);
    FtpSysClose(fd);
}

void UploadJournal::TakeInStateDir(const StrPtr& earlierDir, TakingIn* in, Error* e) {
    StrBuf dir(earlierDir);
    while (dir.Length() > 1 && dir.Last() == '/')
        dir.SetLength(dir.Length() - 1);
    StrBuf uploadsFile(dir);
    uploadsFile.Extend('/');
    uploadsFile.Append(earlierUploadsName);
    StrBuf locksFile(dir);
    locksFile.Extend('/');
    locksFile.Append(earlierLocksName);
    int fd = OpenEarlier(dir, earlierUploadsName, true, e);
    if (e->Test())
        return;
    // Its lock file: without one, nobody holds anything of it.
    Error lockOpen;
    int lockFd = OpenEarlier(dir, earlierLocksName, true, &lockOpen);
    // The journal's own files by another name are not earlier.
    auto same = [](int mine, int other) {
        FtpFileId a, b;
        return mine >= 0 && other >= 0 && FtpSysFileIdOf(mine, &a) && FtpSysFileIdOf(other, &b) &&
               a.SameFile(b);
    };
    if (same(uploads, fd) || same(locks, lockFd)) {
        FtpSysClose(lockFd);
        FtpSysClose(fd);
        return;
    }
    if (lockOpen.Test()) {
        // (One that is not the server's own says nothing to go by.)
        if (fd >= 0)
            e->CopyFrom(lockOpen);
        FtpSysClose(lockFd);
        FtpSysClose(fd);
        return;
    }
    if (fd < 0) {
        // Nothing to take in; a process of that form may still be at work.
        if (lockFd >= 0 && HeldThere(lockFd, 0, 0, locksFile, e))
            in->holding.emplace_back(locksFile);
        FtpSysClose(lockFd);
        return;
    }
    bool busy = lockFd >= 0 &&
                FtpSysLockRange(lockFd, LockStart, LockLength, FtpRangeLock::TryExclusive) < 0;
    if (busy && errno != EAGAIN && errno != EACCES)
        JournalError(e, "lock", locksFile);
    bool inUse = busy;
    std::vector<unsigned char> record(static_cast<size_t>(RecordSize));
    for (long long index = 0; !busy && !e->Test() && index < MaxRecords; index++) {
        std::fill(record.begin(), record.end(), 0);
        long got = FtpSysReadAt(fd, record.data(), record.size(), SlotStart(index));
        if (got <= 0) {
            if (got < 0)
                JournalError(e, "read", uploadsFile);
            break;
        }
        Entry entry;
        if (!Decode(record.data(), spelled, &entry))
            continue;
        // A target the root does not begin: its process's byte cannot be
        // told, and it stays where it is.
        if (!InRoot(entry.target)) {
            in->outside.emplace_back(entry.target);
            continue;
        }
        // Dead only while nobody holds its target's byte (taken for the
        // time of the taking in) and nobody waits on its pending byte.
        const long long byte = ByteOf(entry.target);
        const long long pendingByte = PendingBase + (byte - 1) % EarlierPendingBytes;
        bool taken = lockFd < 0;
        if (!taken) {
            taken = FtpSysLockRange(lockFd, byte, 1, FtpRangeLock::TryExclusive) == 0;
            if (taken && HeldThere(lockFd, pendingByte, 1, locksFile, e)) {
                (void)FtpSysLockRange(lockFd, byte, 1, FtpRangeLock::Unlock);
                taken = false;
            }
        }
        if (!taken) {
            inUse = true;
            continue;
        }
        if (entry.placed || TakeIn(entry, in, e)) {
            static const unsigned char cleared = 0;
            if (FtpSysWriteAt(fd, &cleared, 1, SlotStart(index)) < 0)
                JournalError(e, "write", uploadsFile);
        }
        if (lockFd >= 0)
            (void)FtpSysLockRange(lockFd, byte, 1, FtpRangeLock::Unlock);
    }
    // The lock file stays: a process of that form may yet open it.
    if (!inUse && !e->Test() && lockFd >= 0)
        inUse = HeldThere(lockFd, 0, 0, locksFile, e);
    if (inUse)
        in->inUse.emplace_back(uploadsFile);
    else if (!e->Test())
        RemoveEarlier(fd, uploadsFile, e);
    FtpSysClose(lockFd);
    FtpSysClose(fd);
}

void UploadJournal::TakeInEarlier(const StrPtr& earlierStateDir, Error* e) {
    if (!UploadsAtName(e))
        return;
    TakingIn in;
    Scan(&in.have, &in.slots, e);
    if (e->Test())
        return;
    // Each form on its own: one that fails leaves the others to go on.
    Error beside, parent, based;
    TakeInBeside(&in, &beside);
    StrBuf parentDir;
    if (ParentStateDirFor(root, &parentDir))
        TakeInStateDir(parentDir, &in, &parent);
    // (The root base's is the parent's for a root just below the base.)
    StrBuf baseDir(earlierStateDir);
    while (baseDir.Length() > 1 && baseDir.Last() == '/')
        baseDir.SetLength(baseDir.Length() - 1);
    FtpFileId p, b;
    if (baseDir.Length() && !(baseDir == parentDir) &&
        !(FtpSysFileIdAt(parentDir.Text(), &p) && FtpSysFileIdAt(baseDir.Text(), &b) &&
          p.SameFile(b)))
        TakeInStateDir(baseDir, &in, &based);
    // Each said with its own name (one Error's values answer a name with
    // its first value).
    for (const Error* one : {&beside, &parent, &based}) {
        if (one->Test())
            e->Append(*one);
    }
    auto each = [e](const MessageId& id, const std::vector<StrBuf>& paths) {
        for (const StrBuf& path : paths) {
            Error one;
            one.Set(id) << path;
            e->Append(one);
        }
    };
    each(MsgFileMgr::EarlierInUse, in.inUse);
    each(MsgFileMgr::EarlierHolds, in.holding);
    each(MsgFileMgr::OutsideWorkspace, in.outside);
}

// UploadJournal: which uploads of a workspace are live, and what undoing
// the dead ones needs.
//
// Whether an upload is live is the kernel's word alone, never what a file
// says. Each session opens its own open file description of the
// workspace's lock file and, from the moment before an upload's target is
// opened in the depot until the upload is submitted or undone, holds an
// exclusive open-file-description lock on the target's byte (1 + a 62-bit
// hash of its path below the root, case-folded when names compare without
// case) and a shared one on the byte of each directory above it, the root
// included. So whether any session of any process receives a file, or
// anything below a directory, is one F_OFD_GETLK on its byte; a collision
// of two names makes them busy for each other (the safe side). The kernel
// merges one description's locks and does not count them: the session
// counts its own and sets the kernel's lock from its counts. Once an
// upload is in place and waiting for its submit, the session holds a
// shared lock on the target's pending byte instead (one of PendingBytes
// above the target bytes, so that many waiting files make a few locks),
// which keeps others from undoing its open on the word of a stale record
// without keeping them from storing or deleting the file. A dead upload
// whose pending byte is a waiting file's looks live for as long: so no
// submit takes a file whose record is not placed, live or not, but one the
// session itself placed and waits on (Waits), whose records are stale
// whatever brought them back. An upload that found its target opened for
// add or edit (an earlier upload's, told 226 and waiting) has an undo that
// reverts no open and puts back only the bytes its own data replaced (kept
// under a spare name of its record until it is decided): no wait for a
// submit, the waiting session's own included, keeps anyone from undoing it
// once it is dead.
//
// The files live in the server's state directory inside the resolved
// root itself, found from the root alone, so that every server that can
// serve a root, whatever its root base, working directory, form or user,
// or the path by which it reaches the directory (a link, a bind mount),
// meets every other there, and servers of other roots never do
// (`<the resolved root>/.vqftpd-state`, 0700, owned by the server's user,
// made with the root's parents as a sync makes them; a name no FTP path,
// no depot file and no root may pass through: HasReservedName):
// `workspace.locks`, never written, truncated, renamed or removed by the
// server, whose byte 0 is also the workspace's lock across processes
// (WorkspaceGate); and `workspace.uploads`, the uploads file: a header
// block and fixed-size records (target, spare name, add or edit, placed or
// not, what the upload found opened and where it keeps the bytes it
// replaced), each written with a write to the file, never through a
// mapping. A record says where its target's root part ends, and is read
// with this journal's spelling of the root in its place: the directory
// holding the state is the root, however a server spells it. A record is
// dead exactly when nobody holds its target's byte; an undoer proves it
// by taking that lock itself. So removing, moving, copying over, cutting
// short or writing back an older copy of the uploads file can only lose
// the undo of a dead upload or bring back a stale record, whose target is
// then either locked (live: left alone) or not opened in the depot as the
// record says (dropped). A new record goes into a free slot under the
// workspace lock; a record is otherwise written only by the holder of its
// target's byte. At most MaxRecords slots are ever read.
//
// Every decision rests on the files that stand at their names: a lock file
// or uploads file removed, moved over or moved away with its directory is
// what nobody else reads. Before each look at the locks (LocksAtName) and
// each read or write of records (UploadsAtName) the session proves that its
// descriptor is the file at the name (one stat, against the device and
// inode it had when opened) and otherwise
// opens the one there, made when missing, carrying its own records across.
// The locks a session took on a lock file that lost its name stay on that
// file (sessions still holding it meet them) until their uploads end; such
// an upload never places (HoldsAtName), whatever the session holds since.
//
// The files of the journal's earlier forms have their records taken in at
// a login (TakeInEarlier): `<parent>/.<root's name>.vqftpd-uploads` beside
// the root, whose processes hold a live record's slot range of that file
// (and its index as a byte of the root directory); and `<hex>.uploads`
// (named by the MD5 of the resolved root) of the state directory in the
// root's parent or in the root base, whose processes hold a live record's
// target or pending byte in the `<hex>.locks` beside it; in each, byte 0
// is the workspace lock of that form's processes. A record is taken in
// only while that form's processes hold nothing of it, and only when its
// target lies in the root; an earlier file goes once they hold nothing of
// it at all (a lock file never goes). A spare name of a record is read
// only in the server's own form (IsSpareLeaf), in every file: a record
// naming another has no spare. Whatever an earlier form's processes hold
// is said at each login, records or none: they do not see this version's
// uploads.
//     UploadJournal journal(stateDir, resolvedRoot, root);
//     journal.Begin(target, &e);          // Claim::Taken
//     journal.Put({UploadJournal::Open::Add, target, spare}, &e);
//     ...                                 // the upload runs
//     journal.Place(target, &e);
//     journal.Clear(target, &e);          // its records go
//     journal.End(target, true);          // waits for its submit
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "ftpd/wire/PosixFtpd.h"
#include "support/text/StrBuf.h"

class Error;

class UploadJournal {
public:
    // How the upload's target was opened in the depot; or, for a rename's
    // records, how the rename opens its target (Branch: for branch or
    // integrate) and its source (Delete), so that the undo of a rename cut
    // between its steps reverts what it opened and no half of it waits.
    enum class Open { Add, Edit, Branch, Delete };
    // What the upload found opened of its target when it began (an earlier
    // upload's add or edit, a waiting delete), which its undo leaves as it
    // found it; None in every record of the earlier layouts.
    enum class Found { None, Add, Edit, Delete };
    struct Entry {
        Open open = Open::Add;
        Found found = Found::None;
        // The target's local path.
        StrBuf target;
        // The spare name beside it that the data may have (FileSys::OpenUnnamed).
        StrBuf spare;
        // Found Add or Edit: the spare name beside it under which the bytes
        // that its data replaces are kept until the upload is decided, so
        // that its undo puts them back (none: nothing was kept there).
        StrBuf before;
        // Found Delete: the depot's head revision that the delete was of
        // (0: not told), so that its undo makes it again only of that one.
        int deletedRev = 0;
        // Found Add or Edit with no local file: when nothing is kept under
        // before, its undo leaves no local file either.
        bool bare = false;
        // Its target is held: by another session, or by this one.
        bool live = false;
        // Its data is in place: nothing of it is to be undone after a kill.
        bool placed = false;
        // Its undo reverts no open: its upload found one for add or edit.
        [[nodiscard]] bool UndoKeepsOpen() const {
            return found == Found::Add || found == Found::Edit;
        }
    };

    // The longest target a record holds; a longer one cannot be recorded.
    static constexpr uint32_t MaxTarget = 4096 - 64;
    // The slots ever read or written.
    static constexpr long long MaxRecords = 16384;
    // The bytes that tell which files wait for their submit.
    static constexpr long long PendingBytes = 256;
    // Where the workspace lock lies in the lock file.
    static constexpr long long LockStart = 0;
    static constexpr long long LockLength = 1;
    // The state directory's name, in a root.
    static constexpr const char* StateDirName = FtpStateDirName;
    // Its files' names.
    static constexpr const char* LocksFileName = "workspace.locks";
    static constexpr const char* UploadsFileName = "workspace.uploads";

    // stateDir: the state directory (StateDirFor; empty when the root has
    // none, and every open fails saying so); root: the workspace root as
    // resolved (every link, "." and ".." resolved), which names the
    // earlier forms' files; spelled: the root as the targets begin with
    // it. Nothing is opened yet.
    UploadJournal(const StrPtr& stateDir, const StrPtr& root, const StrPtr& spelled);
    ~UploadJournal();
    UploadJournal(const UploadJournal&) = delete;
    UploadJournal& operator=(const UploadJournal&) = delete;

    // The state directory of a resolved root: StateDirName in it; false
    // (out empty) for a root that is not absolute or not resolved (its
    // last component "." or ".."), which nothing can be recorded for.
    [[nodiscard]] static bool StateDirFor(const StrPtr& root, StrBuf* out);
    // A component of path is StateDirName (whatever its case), which no
    // FTP path, depot file or root may name; name: the path up to it.
    [[nodiscard]] static bool HasReservedName(const StrPtr& path, StrPtr* name = nullptr);
    // The state directory of the journal's earlier form that lay in the
    // resolved root base.
    static void EarlierStateDirFor(const StrPtr& rootBase, StrBuf* out);
    // The state directory of the journal's earlier form that lay in the
    // resolved root's parent; false (out empty) for a root without one.
    [[nodiscard]] static bool ParentStateDirFor(const StrPtr& root, StrBuf* out);
    // The last component of a spare name as the server makes them
    // (FileMgr::MakeSpareName): the mark and sixteen lower-case hex digits.
    [[nodiscard]] static bool IsSpareLeaf(const StrPtr& leaf);
    // The path of the journal's earlier form for a resolved root; false
    // (out empty) for a root that has no parent ("/", or not absolute).
    [[nodiscard]] static bool PathFor(const StrPtr& root, StrBuf* out);
    // Opens a file of the state directory (the directory made 0700 when
    // missing, with its parents, the file 0600): neither may be a link,
    // each must be the server's user's and open to nobody else (one that
    // others could open is refused, never chmodded back: a descriptor
    // opened meanwhile would reach the locks), the file a regular one. The
    // descriptor, or -1 with e set.
    [[nodiscard]] static int OpenStateFile(const StrPtr& stateDir, const StrPtr& name, Error* e);
    // The same, with what the file is (its device and inode) into id, for
    // StandsAt.
    [[nodiscard]] static int OpenStateFile(const StrPtr& stateDir, const StrPtr& name,
                                           FtpFileId* id, Error* e);

    // 1 when path names the file id (what a descriptor was when opened):
    // it stands at its name; 0 when another or nothing has the name, -1
    // with errno set. One stat.
    [[nodiscard]] static int StandsAt(const StrPtr& path, const FtpFileId& id);
    // Opens the lock file and the uploads file; nothing when open.
    void OpenFile(Error* e);
    const StrBuf& LocksPath() const { return locksPath; }
    const StrBuf& Path() const { return uploadsPath; }
    const StrBuf& StateDir() const { return stateDir; }
    const StrBuf& LocksName() const { return locksName; }
    const StrBuf& UploadsName() const { return uploadsName; }

    // Takes the target for an upload (or for the undoing of its dead
    // record): its byte exclusive, its directories' shared; again by the
    // same session counts once more. Busy: another session holds it (or a
    // name that collides with it, or a directory of it is being renamed).
    enum class Claim { Taken, Busy, Failed };
    [[nodiscard]] Claim Begin(const StrPtr& target, Error* e);
    // Begin for the undoing of a dead record of target: Busy also while the
    // session receives it itself (but for a record it kept to undo), and,
    // unless the record's upload found the target opened for add or edit
    // (whose undo reverts no open and puts back only bytes its own upload
    // replaced), while a session, this one or another, waits to submit it.
    [[nodiscard]] Claim ClaimDead(const StrPtr& target, Error* e);
    // Whether the session's upload of target holds its locks on the lock
    // file that stands at its name (opened anew when the one held lost
    // it): false with e set when not (LocksLost) or when it cannot be told.
    [[nodiscard]] bool HoldsAtName(const StrPtr& target, Error* e);
    // The session's hold of target lies on a lock file that lost its name.
    [[nodiscard]] bool HeldOnLost(const StrPtr& target) const;
    // Lets go of one Begin; pending: the upload's data is in place and waits
    // for its submit (a pending byte is held for it until Close or Drop).
    void End(const StrPtr& target, bool pending);
    // The session's upload of target, which it still holds, ends with its
    // record left to undo (its undo failed): the target is held once more,
    // for the record, while the session lives, so that nobody else takes
    // the record for dead meanwhile (kept again: nothing more is held); the
    // clearing of the record (the session's own undo of it) lets go of
    // that hold. The upload's own Begin still takes its End.
    void KeepUnfinished(const StrPtr& target);
    [[nodiscard]] bool KeptUnfinished(const StrPtr& target) const;
    // Lets go of the target's pending hold; DropAll: of every one.
    void Drop(const StrPtr& target);
    void DropAll();
    // The session holds target, receiving it or waiting for its submit.
    [[nodiscard]] bool Holds(const StrPtr& target) const;
    // The session placed target and waits for its submit, and neither
    // receives it now nor keeps a record of it to undo: no record of it
    // is the session's.
    [[nodiscard]] bool Waits(const StrPtr& target) const;
    // Another session receives path, or (dir) a file below the directory;
    // false with e set when the kernel cannot say.
    [[nodiscard]] bool HeldByOther(const StrPtr& path, bool dir, Error* e);
    // Another session receives any file of the workspace.
    [[nodiscard]] bool AnyHeldByOther(Error* e);

    // Records an upload whose target the session holds, under the
    // workspace lock: every other record of the target goes (it is a stale
    // copy or a dead upload this one takes over).
    void Put(const Entry& entry, Error* e);
    // Marks the session's record of target placed.
    void Place(const StrPtr& target, Error* e);
    // Marks it not placed again (Place still counts for WasPlaced): a step
    // that changes the depot's open follows, which a kill could cut.
    void Unplace(const StrPtr& target, Error* e);
    // Place was called for the target since its Begin.
    [[nodiscard]] bool WasPlaced(const StrPtr& target) const;
    // Clears every record of a target the session holds; its entry into
    // taken when given and found.
    void Clear(const StrPtr& target, Error* e, Entry* taken = nullptr);
    // Clears the session's own record of target, if it is still where the
    // session wrote it, and no other (others' records of it are theirs).
    void Forget(const StrPtr& target, Error* e);
    // Every record, live set by the locks (at most MaxRecords).
    void Read(std::vector<Entry>* out, Error* e);
    // The first record of one target; false when there is none (or the
    // file cannot be read: e says why).
    [[nodiscard]] bool Find(const StrPtr& target, Entry* out, Error* e);
    // Under the workspace lock at a login: the records of the journal's
    // earlier forms (beside the root, in the root's parent's state
    // directory, and in earlierStateDir, the root base's) that nobody
    // holds go into the uploads file, and a file of which nothing is held
    // goes. e says what failed, what is left to a live process, each
    // earlier form whose processes hold locks on its files (with nothing
    // left to them), and each record left out whose target lies outside
    // the root.
    void TakeInEarlier(const StrPtr& earlierStateDir, Error* e);
    // Lets go of every lock and of the files.
    void Close();

private:
    struct Count {
        int exclusive = 0;
        int shared = 0;
    };
    // The byte of a path (the root: the empty rest).
    long long ByteOf(const StrPtr& path) const;
    long long PendingByteOf(const StrPtr& path) const;
    // The bytes of the directories above path, the root's last.
    void DirBytes(const StrPtr& path, std::vector<long long>* out) const;
    using Counts = std::map<long long, Count>;
    // Sets the kernel's lock of a byte on fd from its count; -1 with errno
    // set.
    static int Apply(int fd, long long byte, const Count& c);
    static void Release(int fd, Counts* counts, long long byte, bool exclusive);
    // The lock file open is the one at its name: when it lost the name,
    // the session's locks on it are set aside (lost) and the one at the
    // name opened, made when missing, the pending holds taken on it.
    bool LocksAtName(Error* e);
    // Every record with its slot, at most MaxRecords, of the file at the
    // name (UploadsAtName), or of the descriptor fd.
    void Scan(std::vector<Entry>* out, std::vector<long long>* slots, Error* e);
    void ScanFile(int fd, std::vector<Entry>* out, std::vector<long long>* slots, Error* e);
    // Writes entry into the first free slot of the uploads file; its slot,
    // or -1 with e set. entries and slots are the file's records and their
    // slots side by side (in order, as Scan gives them): each gets the new
    // one at its place. Others::Clear: then every other record of its
    // target among them is cleared, and leaves them.
    enum class Others { Keep, Clear };
    long long WriteRecord(const Entry& entry, Others others, std::vector<Entry>* entries,
                          std::vector<long long>* slots, Error* e);
    long long FreeSlot(const std::vector<long long>& used, Error* e);
    // Place and Unplace: the session's record of target, where it still
    // is, rewritten with its mark so.
    void MarkPlaced(const StrPtr& target, bool placed, Error* e);
    void ClearSlot(long long slot, Error* e);
    // The uploads file open is the one at its name: when it lost the name
    // (removed, moved over, its directory moved), the one at the name is
    // opened, made when missing, and the session's own records rewritten
    // into it as they were.
    bool UploadsAtName(Error* e);
    // Lets go of an exclusive hold of target on a lost lock file; false
    // when there is none.
    bool EndLost(const StrPtr& target);
    // Whether the record's upload is held: its target by anyone, this
    // session included (receiving it or, unless the record's undo leaves
    // the target's open alone, waiting for its submit), or its pending byte
    // by another session, unless that undo leaves the open alone.
    bool Live(const Entry& entry, Error* e);
    // The session receives target (or holds it for a record kept to undo).
    bool Receives(const StrPtr& target) const;
    // The target is a path below the root, with no "." or ".." in it.
    bool InRoot(const StrPtr& target) const;
    // What TakeInEarlier has found: the records of the uploads file (and
    // their slots), grown by what is taken in; the earlier files left to
    // a live process; the earlier files on which a process holds locks,
    // with nothing left to it; the targets left out, outside the root.
    struct TakingIn {
        std::vector<Entry> have;
        std::vector<long long> slots;
        std::vector<StrBuf> inUse;
        std::vector<StrBuf> holding;
        std::vector<StrBuf> outside;
    };
    // TakeInEarlier of each form.
    void TakeInBeside(TakingIn* in, Error* e);
    void TakeInStateDir(const StrPtr& dir, TakingIn* in, Error* e);
    // A record of an earlier file into the uploads file (one outside the
    // root, or one whose target has a record, left out): false when it
    // could not be written (e set).
    bool TakeIn(const Entry& entry, TakingIn* in, Error* e);

    StrBuf stateDir;
    StrBuf root;
    StrBuf spelled;
    StrBuf locksName;
    StrBuf uploadsName;
    // The names of the earlier forms' files in a state directory.
    StrBuf earlierLocksName;
    StrBuf earlierUploadsName;
    StrBuf locksPath;
    StrBuf uploadsPath;
    int locks = -1;
    int uploads = -1;
    // What each is, so that one stat tells whether it stands at its name.
    FtpFileId locksId;
    FtpFileId uploadsId;
    // The lock file was made by this session's open: records in the uploads
    // file then tell that the state was removed while in use.
    bool madeLocks = false;
    Counts held;
    // Lock files that lost their name while the session held locks on them,
    // each with those locks, until the uploads that hold them end.
    struct LostLocks {
        int fd = -1;
        Counts held;
    };
    std::vector<LostLocks> lost;
    // The pending bytes held, with the count of files that wait on each,
    // and those files' target bytes.
    std::map<long long, int> pending;
    std::map<long long, bool> waiting;
    // Where the session's records of its targets lie, by target byte.
    std::map<long long, long long> ownSlot;
    // The target bytes whose upload's data is in place.
    std::map<long long, bool> placedOwn;
    // The target bytes held for a record left to undo (KeepUnfinished).
    std::map<long long, bool> unfinished;
};

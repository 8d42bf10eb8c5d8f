// UploadJournal: the uploads of a workspace whose undoing may yet be due,
// kept in a file of the server's own beside the workspace root (never
// inside it, so that no FTP path and no depot file can name it):
// `<parent>/.<root's name>.vqftpd-uploads`, the root taken as resolved.
// An upload is written in once its target has been opened in the depot,
// marked placed once its data is in place, and cleared when it has ended
// (kept, or its open undone); what a killed server leaves of an upload not
// yet placed is undone when a session of the workspace next logs in. A
// placed record only tells the other sessions, until the upload's end,
// that the file is still another session's to submit or to undo.
//
// The file is a header and fixed-size records, each written and cleared
// in place with a write to the file (never through a mapping, which a
// file that others can shorten would turn into a signal). A session opens
// the file once and takes records for its own with a byte-range lock of
// the open file description, which it holds while it lives: a record whose
// range another description holds is an upload still live in another
// session (of this process or another); one whose range nobody holds is
// what a dead process left. No process id is written, so none that the
// system reuses can pass for a live upload, and the server never rewrites,
// renames or removes the file, so that every process locks the same file.
// Byte 0 is the workspace's lock across processes (WorkspaceGate).
//
// What the server does not do, an operator may: remove the file, move or
// copy another over it, cut it short. So while a session's record of an
// upload lives, the session also holds a shared lock on the byte of the
// workspace root directory (which none of that touches) at its record's
// slot. A look at the file that finds such a lock of another session
// whose record the file does not show is in doubt (InDoubt): the file
// does not say all that is live, and nothing may be undone on its word.
// A session that finds the file at the path no longer the one it holds,
// or without what it wrote there, writes its live records again into the
// file at the path.
//     UploadJournal journal(resolvedRoot);
//     journal.Put({UploadJournal::Open::Add, target, spare}, &e);
//     ...                                 // the upload runs
//     journal.Take(target, &e);           // placed, or undone
#pragma once

#include <vector>

#include "ftpd/wire/PosixFtpd.h"
#include "support/text/StrBuf.h"

class Error;

class UploadJournal {
public:
    // How the upload's target was opened in the depot.
    enum class Open { Add, Edit };
    struct Entry {
        Open open = Open::Add;
        // The target's local path.
        StrBuf target;
        // The spare name beside it that the data may have (FileSys::OpenUnnamed).
        StrBuf spare;
        // Held by another session, whose upload has not ended.
        bool live = false;
        // Its data is in place: nothing of it is to be undone after a kill.
        bool placed = false;
    };

    // The longest target a record holds; a longer one cannot be recorded.
    static constexpr uint32_t MaxTarget = 4096 - 64;
    // Where the workspace lock lies in the file.
    static constexpr long long LockStart = 0;
    static constexpr long long LockLength = 1;

    // root: the workspace root as resolved (every link, "." and ".."
    // resolved), as FtpSysRealPathAllowMissing gives it.
    explicit UploadJournal(const StrPtr& root);
    ~UploadJournal();
    UploadJournal(const UploadJournal&) = delete;
    UploadJournal& operator=(const UploadJournal&) = delete;

    // The journal's path for a resolved workspace root; false (out empty)
    // for a root that has no parent to hold it ("/", or not absolute).
    [[nodiscard]] static bool PathFor(const StrPtr& root, StrBuf* out);

    // Opens the file (made when missing, with the directories above it);
    // nothing when it is open.
    void OpenFile(Error* e);
    // Records an upload, in place of a dead one of the same target; fails
    // (nothing recorded) when the journal cannot take it.
    void Put(const Entry& entry, Error* e);
    // Marks the session's record of target placed.
    void Place(const StrPtr& target, Error* e);
    // Clears the session's record of target when it is placed: the
    // upload's end.
    void Finish(const StrPtr& target, Error* e);
    // Clears an upload's record (nothing when there is none, or when it is
    // another session's live one); its entry into taken when given and found.
    void Take(const StrPtr& target, Error* e, Entry* taken = nullptr);
    // Every record.
    void Read(std::vector<Entry>* out, Error* e);
    // The record of one target; false when there is none (or the journal
    // cannot be read: e says why).
    [[nodiscard]] bool Find(const StrPtr& target, Entry* out, Error* e);
    // The last look at the file (Read, Find, Take of another's record)
    // found a live upload of another session that the file does not hold:
    // what it said of the others is not the whole.
    bool InDoubt() const { return doubt; }
    // Changes each time the file at the path is taken in place of the one
    // held (it was removed or replaced): what locks the workspace across
    // processes must follow it.
    unsigned Generation() const { return generation; }
    // Lets go of the session's records (those left stay, as dead ones) and
    // of the file.
    void Close();

    const StrBuf& Path() const { return path; }

private:
    struct Slot {
        int index;
        // What is recorded there; its target is empty while the slot is free.
        Entry entry;
        // The root directory's byte at the index is locked (shared) while
        // the record is live.
        bool anchored = false;
    };
    // Every record, its slot index beside it.
    void Scan(std::vector<Entry>* out, std::vector<int>* slots, Error* e);
    // One look; again when the file had to be taken anew or written again
    // first, so that a second look is due.
    void ScanOnce(std::vector<Entry>* out, std::vector<int>* slots, bool* again, Error* e);
    // Takes the file now at the path in place of the one held, the live
    // records moved into it.
    void TakeFileAtPath(Error* e);
    // Writes the session's live records again where they were.
    void WriteOwnAgain(Error* e);
    // Whether another session holds the root directory's byte at an index
    // not among seen (sorted): a live record that the file does not show.
    bool OthersUnseen(const std::vector<int>& seen);
    void Anchor(Slot* slot);
    void Unanchor(Slot* slot);
    // A slot of the session's own with no record in it, taken when none is.
    Slot* FreeSlot(Error* e);
    // Clears slot index on the file.
    void Clear(int index, Error* e);
    // Writes a mark or a whole record into a slot of the session's own.
    void WriteOwn(Slot* slot, const unsigned char* bytes, size_t length, Error* e);
    Slot* OwnSlot(const StrPtr& target);

    StrBuf root;
    StrBuf path;
    // Empty when the root has no place for a journal.
    bool placed = false;
    int fd = -1;
    // What fd names, as last seen.
    FtpFileId held;
    // The root directory, open for its locks; -1 while it cannot be opened.
    int anchor = -1;
    std::vector<Slot> own;
    bool doubt = false;
    unsigned generation = 0;
    // Counts every look at the file and every write to it.
    unsigned long long touches = 0;
    // What the last Find saw, for a Put of the same target right after it
    // (nothing read or written since, which the count of touches tells).
    struct Look {
        StrBuf target;
        unsigned long long touches = 0;
        std::vector<Entry> entries;
        std::vector<int> slots;
    };
    Look found;
};

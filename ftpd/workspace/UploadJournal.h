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
// in place: a session's first record in a slot fills the whole slot, and
// its later changes there go through a shared mapping of the slot. A
// session opens the file once and takes records for its own with a
// byte-range lock of the open file description, which it holds while it
// lives: a record whose range another description holds is an
// upload still live in another session (of this process or another); one
// whose range nobody holds is what a dead process left. No process id is
// written, so none that the system reuses can pass for a live upload, and
// the file is never rewritten, renamed or removed, so that every process
// locks the same file. Byte 0 is the workspace's lock across processes
// (WorkspaceGate).
//
//     UploadJournal journal(resolvedRoot);
//     journal.Put({UploadJournal::Open::Add, target, spare}, &e);
//     ...                                 // the upload runs
//     journal.Take(target, &e);           // placed, or undone
#pragma once

#include <vector>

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
    // Lets go of the session's records (those left stay, as dead ones) and
    // of the file.
    void Close();

    const StrBuf& Path() const { return path; }

private:
    struct Slot {
        int index;
        // What is recorded there; its target is empty while the slot is free.
        Entry entry;
        // The slot's bytes in the file, mapped once the file holds all of
        // them: a write then costs no system call.
        unsigned char* map = nullptr;
    };
    // Every record, its slot index beside it.
    void Scan(std::vector<Entry>* out, std::vector<int>* slots, Error* e);
    // A slot of the session's own with no record in it, taken when none is.
    Slot* FreeSlot(Error* e);
    // Clears slot index on the file.
    void Clear(int index, Error* e);
    // Writes a mark or a whole record into a slot of the session's own.
    void WriteOwn(Slot* slot, const unsigned char* bytes, size_t length, Error* e);
    Slot* OwnSlot(const StrPtr& target);

    StrBuf path;
    // Empty when the root has no place for a journal.
    bool placed = false;
    int fd = -1;
    std::vector<Slot> own;
    // What the last Find saw, for a Put of the same target that follows.
    struct Look {
        StrBuf target;
        std::vector<Entry> entries;
        std::vector<int> slots;
    };
    Look found;
};

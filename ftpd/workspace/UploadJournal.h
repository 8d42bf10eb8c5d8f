// UploadJournal: the uploads of a workspace whose undoing may yet be due,
// kept in a small file of the server's own beside the workspace root (never
// inside it, so that no FTP path and no depot file can name it):
// `<parent>/.<root's name>.vqftpd-uploads`. An upload is written in when
// its target has been opened in the depot and taken out once its data is in
// place or its open has been undone; what a killed server leaves in it is
// undone when a session of the workspace next logs in. Every change is
// made under an exclusive lock of `<journal>.lock` and written whole under
// a new name that then replaces the journal, so that sessions of other
// processes (the inetd form) lose nothing and a kill never leaves half a
// journal. An empty journal is removed.
//
//     UploadJournal journal(root);
//     journal.Put({pid, UploadJournal::Open::Add, target, spare}, &e);
//     ...                                 // the upload runs
//     journal.Take(target, &e);           // placed, or undone
#pragma once

#include <functional>
#include <vector>

#include "support/text/StrBuf.h"

class Error;

class UploadJournal {
public:
    // How the upload's target was opened in the depot.
    enum class Open { Add, Edit };
    struct Entry {
        // The server process that received it.
        int pid = 0;
        Open open = Open::Add;
        // The target's local path.
        StrBuf target;
        // The spare name beside it that the data may have (FileSys::OpenUnnamed).
        StrBuf spare;
    };

    explicit UploadJournal(const StrPtr& root);

    // The journal's path for a workspace root.
    static void PathFor(const StrPtr& root, StrBuf* out);

    // Records an upload, in place of one of the same target.
    void Put(const Entry& entry, Error* e);
    // Takes an upload's record out (nothing when there is none); its entry
    // into taken when given and found.
    void Take(const StrPtr& target, Error* e, Entry* taken = nullptr);
    // Every record.
    void Read(std::vector<Entry>* out, Error* e);
    // The record of one target; false when there is none (or the journal
    // cannot be read: e says why).
    [[nodiscard]] bool Find(const StrPtr& target, Entry* out, Error* e);

    const StrBuf& Path() const { return path; }

private:
    // Reads the journal under its lock and writes it back when change,
    // given its entries, says they changed.
    void Rewrite(Error* e, const std::function<bool(std::vector<Entry>*)>& change);
    void ReadUnlocked(std::vector<Entry>* out, Error* e);
    void WriteUnlocked(const std::vector<Entry>& entries, Error* e);

    StrBuf path;
};

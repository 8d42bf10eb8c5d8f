// TicketFile: reads, searches and rewrites the per-user ticket file and trust
// file. Both are text files of lines "server=user:value" shared with other
// processes of the same user: a lookup reads without a lock; an update takes
// the lock file (path + ".lck"), reads the file again, changes one entry and
// replaces the file by renaming a rewritten temporary beside it.
//
// One object serves one lookup or one update; callers make a fresh one each
// time.
#pragma once

#include "support/text/StrBuf.h"

#include <cstdint>
#include <memory>
#include <vector>

class Error;
class FileSys;

class TicketFile {
public:
    // Markers in the user field.
    static constexpr const char* AnyUser = "******";
    static constexpr const char* Trusted = "**++**";
    static constexpr const char* Replacement = "++++++";
    // Put in front of a server address that has no ':'.
    static constexpr const char* LocalHostPrefix = "localhost:";

    // path is borrowed and must outlive the object; nothing is read yet.
    explicit TicketFile(const StrPtr* path);
    ~TicketFile();
    TicketFile(const TicketFile&) = delete;
    TicketFile& operator=(const TicketFile&) = delete;

    // 1 when there is nothing to do (already opened, empty path, or the path
    // is a directory); otherwise prepares the entry list and returns 0.
    int OpenOnce();
    // Reads every line into entries; a missing file gives none and no error.
    void Load(Error* e);
    // The value of the first entry matching (server, user), or null.
    const StrPtr* Find(const StrPtr& server, const StrPtr& user);
    // Appends "server value\n" for every entry whose user is exactly user.
    void ListForUser(const StrPtr& user, StrBuf& out);
    // Adds, replaces or removes one entry and rewrites the file, under the lock.
    void Update(const StrPtr& server, const StrPtr& user, const StrPtr& value, bool remove,
                Error* e);
    // Rewrites the file from the entries not removed.
    void Save(Error* e);

    // Parses one line (no line ending) into server, user and value; false for
    // a line that holds no entry.
    [[nodiscard]] static bool ParseLine(const StrPtr& line, StrBuf& server, StrBuf& user,
                                        StrBuf& value);
    // The server text as stored and compared: prefixed when it has no ':'.
    static void NormalizeServer(const StrPtr& server, StrBuf& out);

private:
    struct Entry {
        StrBuf server;
        StrBuf user;
        StrBuf value;
        int32_t removed = 0;
    };

    Entry* Match(const StrPtr& server, const StrPtr& user);
    // OpenOnce and Load for a lookup; false when there is nothing to read.
    bool LoadForLookup();

    // Text that accepts every line ending.
    static constexpr int TextAnyLineEnd = 0x4001;

    const StrPtr* path;
    std::unique_ptr<std::vector<Entry>> entries;
    std::unique_ptr<FileSys> file;
};

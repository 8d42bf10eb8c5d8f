// Listing entries: one record per file or directory that the server queries
// produce, with the LIST, NLST, SIZE and MDTM texts made from it, and the two
// owning arrays that the listing verbs fill.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "support/sys/TimeValue.h"
#include "support/text/StrBuf.h"

class FtpFileEntry {
public:
    enum { File = 0, Directory = 1, Symlink = 2 };

    FtpFileEntry(const StrPtr& localPath, const TimeValue& time, int64_t size, int kind);
    static std::unique_ptr<FtpFileEntry> ForDirectory(const char* path, const TimeValue& time,
                                                      int64_t size, int kind);

    // Every field but linkTarget, which starts empty.
    void Copy(const FtpFileEntry& other);

    // Each appends its text to *out.
    void FormatListLine(const StrPtr& userName, StrBuf* out) const;
    void FormatListLine(const StrPtr& userName, int64_t now, StrBuf* out) const;
    void FormatNameLine(StrBuf* out) const;
    void FormatSize(StrBuf* out) const;
    void FormatMdtm(StrBuf* out) const;
    // A record that a listing without deleted files leaves out: opened for
    // delete, or deleted at its head and not opened for add.
    bool IsDeleted() const;
    // Opened for add with neither a workspace copy nor a revision to show:
    // an upload whose data has not taken its name (another session's, or
    // one a stopped server cut). A listing shows what the depot holds, and
    // it holds nothing of such a file.
    bool IsUnplaced() const;

    StrBuf localPath;
    StrBuf depotFile;
    int kind;
    int64_t size;
    TimeValue time;
    StrBuf headAction;
    StrBuf action;
    StrBuf linkTarget;
    int locked = 0;
    int headRev = 0;
    // The size and time are the workspace copy's (a file opened for add or
    // edit whose copy is there).
    bool workspaceCopy = false;
};

// Path compares of the list follow the process-wide case mode (StrPtr::Compare).
class FtpFileList {
public:
    void Add(std::unique_ptr<FtpFileEntry> entry) { entries.push_back(std::move(entry)); }
    int Count() const { return static_cast<int>(entries.size()); }
    FtpFileEntry* Get(int i) const { return entries[i].get(); }
    void Clear() { entries.clear(); }

    // 0 when an entry with that path is listed; else appends a directory
    // entry made now and returns 1.
    int AddDirectory(const StrPtr& path);
    int Contains(const StrPtr& path) const;
    // Removes the first entry with that path; 1 when there was one.
    int Remove(const StrPtr& path);
    // Removes every entry of an upload not yet in place (IsUnplaced).
    void RemoveUnplaced();
    // Appends to out a copy of every entry in the query's directory whose
    // leaf is the query's leaf, or every one there when the leaf is "*";
    // an entry whose exact path out already holds is not added again.
    void CopyMatching(const StrPtr& query, FtpFileList* out) const;

private:
    std::vector<std::unique_ptr<FtpFileEntry>> entries;
};

class FtpNameList {
public:
    void Add(const StrPtr& name);
    int Count() const { return static_cast<int>(names.size()); }
    StrBuf* Get(int i) const { return names[i].get(); }
    [[nodiscard]] bool Contains(const StrPtr& name) const {
        for (const auto& n : names)
            if (*n == name)
                return true;
        return false;
    }
    void Clear() { names.clear(); }

private:
    std::vector<std::unique_ptr<StrBuf>> names;
};

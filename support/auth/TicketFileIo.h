// TicketFileIo: the file operations the ticket file needs, kept behind one
// narrow seam: whole-file reading, the lock file beside a file, and
// replacement of a file by a rewritten temporary.
#pragma once

#include <memory>

class Error;
class StrBuf;
class StrPtr;

class TicketFileLock {
public:
    virtual ~TicketFileLock() = default;
};

namespace TicketFileIo {
// True when path names an existing directory.
bool IsDirectory(const StrPtr& path);
// Reads the whole file into out; a missing file reads as empty, without error.
void ReadAll(const StrPtr& path, StrBuf& out, Error* e);
// Takes the lock file path + ".lck"; the lock is released (the file removed)
// when the returned object is destroyed. Null with e set when not obtained.
std::unique_ptr<TicketFileLock> Lock(const StrPtr& path, Error* e);
// Writes text into a fresh temporary beside path (created exclusively, mode
// 0600, never through a link), gives it the owner-read-only mode and renames
// it over path. On any failure the temporary is removed and path untouched.
void Replace(const StrPtr& path, const StrPtr& text, Error* e);
} // namespace TicketFileIo

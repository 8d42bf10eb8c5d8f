// FileIOBuffer and FileIOAppend: the buffer of filesys.bufsize bytes that
// the line-ending translation (LineEnds) works through, and the locked
// appends of the log file.
#include "support/files/FileIOBuffer.h"

#include "support/error/Error.h"
#include "support/files/FilesJoin.h"
#include "support/files/MsgFiles.h"
#include "support/files/PosixFs.h"

#include "support/files/LineEnds.h"

#include <cstdint>
#include <cstring>
#include <fcntl.h>

// Bytes pass between the caller and the FileIOCompress layer through one buffer, used for reading
// and writing in turn: cur and avail mark what is unread, pending what is unwritten. Open and Seek
// reset these counts, and Close sends out what is pending. Large transfers go around the buffer,
// but only while it holds nothing that must come first. FileIOAppend shares none of this: it works
// on the descriptor directly and takes a file lock around its writes, its size query and the copy
// made by Rename.
FileIOBuffer::FileIOBuffer(int mode) : lineMode(mode), buf(static_cast<size_t>(IoBufferSize())) {}

void FileIOBuffer::Open(int m, Error* e) {
    if ((type & FileType::CompressMask) == FileType::GzipStreamed) {
        e->Set(MsgFiles::Deflate);
        return;
    }
    cur = avail = pending = 0;
    FileIOCompress::Open(m, e);
}

void FileIOBuffer::OpenUnnamed(const StrPtr& spare, Error* e) {
    cur = avail = pending = 0;
    FileIOCompress::OpenUnnamed(spare, e);
}

void FileIOBuffer::FillBuffer(Error* e) {
    cur = 0;
    avail = 0;
    int n = FileIOCompress::Read(buf.data(), static_cast<int>(buf.size()), e);
    if (n > 0)
        avail = n;
}

// pending is cleared before the write, so bytes whose write failed are not sent again by a later
// flush or by Close.
void FileIOBuffer::FlushBuffer(Error* e) {
    int n = pending;
    pending = 0;
    FileIOCompress::Write(buf.data(), n, e);
}

int FileIOBuffer::Translate(char* dst, const char* src, int k, bool* crLast) const {
    return LineEnds::FromDisk(lineMode, dst, src, k, crLast);
}

// Returns the bytes delivered, 0 at the end of the file, or -1 on an error even if some bytes were
// already stored. The loop goes on with a full output while decision is set: for n = 1 and "\r\n"
// on disk, the CR is stored first, then the LF is taken and replaces it. Otherwise the next call
// would start with a stray LF.
int FileIOBuffer::Read(char* out, int n, Error* e) {
    int got = 0;
    bool decision = false; // a CR was delivered; a following LF joins it
    const int size = static_cast<int>(buf.size());
    while (got < n || decision) {
        // Buffered bytes come earlier in the file, so the buffer must be empty before it can be
        // skipped.
        if (avail == 0 && !decision && n - got >= size && CanSkipBuffer()) {
            // A large request skips the buffer: raw bytes pass straight
            // into the caller's space, others are read in one piece and
            // translated into it.
            int r;
            if (lineMode == FileType::LineRaw) {
                r = FileIOCompress::Read(out + got, n - got, e);
            } else {
                const int piece = 64 << 10;
                if (spread.size() < static_cast<size_t>(piece))
                    spread.resize(static_cast<size_t>(piece));
                r = FileIOCompress::Read(spread.data(), n - got < piece ? n - got : piece, e);
                if (r > 0)
                    r = Translate(out + got, spread.data(), r, &decision);
            }
            if (r < 0 || e->Test())
                return -1;
            if (r == 0)
                break;
            got += r;
            continue;
        }
        if (avail == 0) {
            FillBuffer(e);
            if (e->Test())
                return -1;
            if (avail == 0)
                break;
        }
        const char* src = buf.data() + cur;
        // A byte other than LF stays in the buffer for the next round, and the CR stands as
        // delivered. The loop condition is tested again first, since the output may already be
        // full.
        if (decision) {
            decision = false;
            if (*src == '\n') {
                cur++;
                avail--;
                out[got - 1] = '\n';
            }
            continue;
        }
        int k = avail < n - got ? avail : n - got;
        if (lineMode == FileType::LineRaw) {
            memcpy(out + got, src, static_cast<size_t>(k));
            got += k;
        } else {
            got += Translate(out + got, src, k, &decision);
        }
        // The cursor moves by the k bytes taken from disk, not by the count Translate returned,
        // which can be smaller when CR LF becomes one LF.
        cur += k;
        avail -= k;
    }
    return got;
}

void FileIOBuffer::Write(const char* bytes, int n, Error* e) {
    const int size = static_cast<int>(buf.size());
    const char* p = bytes;
    const char* end = bytes + (n > 0 ? n : 0);
    const bool translate = lineMode == FileType::LineCr || lineMode == FileType::LineCrlf;
    const bool crlf = lineMode == FileType::LineCrlf;
    if (!translate) {
        // With bytes pending, a direct write would overtake them, so the data then goes through
        // the buffer whatever its size.
        if (pending == 0 && end - p >= size && CanBypass()) {
            FileIOCompress::Write(p, static_cast<int>(end - p), e);
            return;
        }
        while (p < end) {
            if (pending == size) {
                FlushBuffer(e);
                if (e->Test())
                    return;
            }
            int k = size - pending;
            if (k > end - p)
                k = static_cast<int>(end - p);
            memcpy(buf.data() + pending, p, static_cast<size_t>(k));
            pending += k;
            p += k;
        }
        return;
    }
    if (end - p >= size && CanSkipBuffer()) {
        // A large write is translated a piece at a time into scratch space
        // and goes to the layer beneath whole, after what was buffered.
        if (pending > 0) {
            FlushBuffer(e);
            if (e->Test())
                return;
        }
        // In CR LF mode each LF grows to two bytes, so 65536 input bytes may need 131072. The
        // input ending is a single byte, so a cut between pieces cannot split it.
        const size_t piece = 64 << 10;
        if (spread.size() < 2 * piece + 16)
            spread.resize(2 * piece + 16);
        while (p < end) {
            const char* stop = end - p > static_cast<ptrdiff_t>(piece) ? p + piece : end;
            char* d = LineEnds::ToDisk(lineMode, p, stop, spread.data());
            p = stop;
            FileIOCompress::Write(spread.data(), static_cast<int>(d - spread.data()), e);
            if (e->Test())
                return;
        }
        return;
    }
    char* b = buf.data();
    while (p < end) {
        if (pending == size) {
            FlushBuffer(e);
            if (e->Test())
                return;
        }
        // Look for the next LF only within what fits in the buffer.
        int room = size - pending;
        int k = room < end - p ? room : static_cast<int>(end - p);
        const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(k)));
        int span = lf ? static_cast<int>(lf - p) : k;
        memcpy(b + pending, p, static_cast<size_t>(span));
        pending += span;
        p += span;
        if (!lf)
            continue;
        p++;
        // The ending may straddle a flush.
        const char* ending = crlf ? "\r\n" : "\r";
        // With a buffer of 4096 and pending at 4095, the CR fills the last place, the buffer is
        // flushed, and the LF becomes the first byte of the next load.
        for (const char* c = ending; *c; c++) {
            if (pending == size) {
                FlushBuffer(e);
                if (e->Test())
                    return;
            }
            b[pending++] = *c;
        }
    }
}

void FileIOBuffer::Close(Error* e) {
    while (pending > 0 && !e->Test())
        FlushBuffer(e);
    pending = avail = 0;
    FileIOCompress::Close(e);
}

// Pending output is flushed before the move, or it would land at the new offset. Unread input is
// dropped, so the next read fills the buffer from there.
void FileIOBuffer::Seek(int64_t offset, Error* e) {
    if (mode == 1 && pending > 0)
        FlushBuffer(e);
    FileIOCompress::Seek(offset, e);
    avail = pending = 0;
}

// position belongs to the layer beneath, which is ahead when reading and behind when writing.
// After a first fill of 4096 bytes with 100 consumed, avail is 3996 and the result is 100.
int64_t FileIOBuffer::Tell() {
    return mode == 0 ? position - avail : position + pending;
}

// Ignored while the file is open, because assign discards the buffer's content. The size also sets
// the longest piece ReadOneLine returns.
void FileIOBuffer::ResizeBuffer(int size) {
    if (fd < 0 && size > 0)
        buf.assign(static_cast<size_t>(size), 0);
}

// Returns 1 for a complete line, stored without its ending, 0 when nothing was left, and -1 for a
// piece without an ending. With a buffer of 4096, a line of 5000 bytes gives -1 with 4096 bytes,
// then 1 with the other 904.
int FileIOBuffer::ReadOneLine(StrBuf* out, Error* e) {
    out->Clear();
    const unsigned limit = static_cast<unsigned>(buf.size());
    bool crHeld = false; // a CR ended the buffered data; the next byte decides
    for (;;) {
        if (avail == 0) {
            FillBuffer(e);
            if (e->Test() || avail == 0) {
                if (crHeld)
                    out->AppendBytes("\r", 1);
                return out->Length() ? -1 : 0;
            }
        }
        const char* src = buf.data() + cur;
        if (crHeld) {
            crHeld = false;
            if (*src == '\n') {
                cur++;
                avail--;
                return 1;
            }
            out->AppendBytes("\r", 1);
        }
        // A held CR just added may have filled the line. Then room is 0, nothing is taken, and the
        // length test at the bottom returns -1.
        int room = static_cast<int>(limit - out->Length());
        int k = avail < room ? avail : room;
        int i = 0;
        char term = 0;
        for (; i < k; i++) {
            char c = src[i];
            if (c == '\n' || (c == '\r' && lineMode != FileType::LineRaw)) {
                term = c;
                break;
            }
        }
        out->AppendBytes(src, static_cast<unsigned>(i));
        cur += i;
        avail -= i;
        if (term) {
            cur++;
            avail--;
            if (term == '\n' || lineMode == FileType::LineCr)
                return 1;
            // Modes 2 and 3: CR LF ends the line; a lone CR stays in it.
            if (avail == 0) {
                crHeld = true;
                continue;
            }
            if (buf[static_cast<size_t>(cur)] == '\n') {
                cur++;
                avail--;
                return 1;
            }
            out->AppendBytes("\r", 1);
        }
        if (out->Length() >= limit)
            return -1;
    }
}

// O_APPEND puts each write at the current end of the file, even after another process has extended
// or emptied it. A mode outside 0 to 2 opens for reading.
void FileIOAppend::Open(int m, Error* e) {
    static const int flags[3] = {O_RDONLY, O_WRONLY | O_CREAT | O_APPEND,
                                 O_RDWR | O_CREAT | O_APPEND};
    static const char* const names[3] = {"open for read", "open for write", "open for read/write"};
    if (m < 0 || m > 2)
        m = 0;
    mode = m;
    OpenWith(flags[m], names[m], false, e);
}

void FileIOAppend::Write(const char* bytes, int length, Error* e) {
    if (PosixFs::Lock(fd, 2) < 0) {
        FilesJoin::OsError(e, "lock", path);
        return;
    }
    // A failed write still goes on to the unlock, so other writers are not left waiting.
    FileIOBinary::Write(bytes, length, e);
    if (PosixFs::Lock(fd, 0) < 0)
        FilesJoin::OsError(e, "unlock", path);
}

void FileIOAppend::Close(Error* e) {
    mode = 0;
    FileIOBinary::Close(e);
}

// The lock keeps a locked write from being counted half done. If the file is not open or cannot be
// locked, the plain size query answers instead.
int64_t FileIOAppend::Size() {
    if (fd < 0 || PosixFs::Lock(fd, 1) < 0)
        return FileIOBinary::Size();
    PosixStat st;
    int64_t size = PosixFs::Fstat(fd, &st) == 0 ? st.size : -1;
    PosixFs::Lock(fd, 0);
    return size;
}

// Writers that have the log open keep their descriptors, so moving the name would send their lines
// to the moved file. Copying and then emptying keeps them on the same log.
void FileIOAppend::Rename(FileSys* target, Error* e) {
    // A descriptor of our own carries the lock, so this object's open state
    // is untouched and every writer waits until the copy and the truncation
    // are done.
    int lfd = PosixFs::Open(path.Text(), O_RDWR | O_NONBLOCK, 0600);
    if (lfd < 0) {
        FilesJoin::OsError(e, "open for read/write", path);
        return;
    }
    if (PosixFs::Lock(lfd, 2) < 0) {
        FilesJoin::OsError(e, "lock", path);
        PosixFs::Close(lfd);
        return;
    }
    target->perms = 0;
    target->Open(1, e);
    if (!e->Test()) {
        std::vector<char> chunk(static_cast<size_t>(IoBufferSize()));
        for (;;) {
            ssize_t n = PosixFs::Read(lfd, chunk.data(), chunk.size());
            if (n < 0) {
                FilesJoin::OsError(e, "read", path);
                break;
            }
            if (n == 0)
                break;
            target->Write(chunk.data(), static_cast<int>(n), e);
            if (e->Test())
                break;
        }
        target->Close(e);
        // The log is emptied only after the copy, the target's close and its Chmod have all
        // succeeded; any failure before that leaves its content whole.
        if (!e->Test()) {
            target->Chmod(0, e);
            if (!e->Test() && PosixFs::Ftruncate(lfd, 0) < 0)
                FilesJoin::OsError(e, "truncate", path);
        }
    }
    PosixFs::Lock(lfd, 0);
    PosixFs::Close(lfd);
}

// FileIOCompress: reading and writing through a GzipStream and one buffer of
// filesys.bufsize bytes per open file.
#include "support/files/FileIOCompress.h"

#include "support/error/Error.h"
#include "support/files/MsgFiles.h"

// Moves bytes between the caller and FileIOBinary, directly when gzipMode is 0 and otherwise
// through gzip. On reads gbuf holds input from the file and the caller's array is the output; on
// writes the caller's array is the input and gbuf the output, which WriteOut drains. Open has to
// come first, since it picks the mode and creates both, and Close has to follow the last write,
// since produced bytes can still sit in gbuf.
void FileIOCompress::Open(int m, Error* e) {
    // Type 0x802 masks to 0x800 and gives mode 1; 0x402 masks to 0x400, matches neither gzip value
    // and is left untransformed.
    int field = type & FileType::CompressMask;
    gzipMode = field == FileType::GzipOnDisk ? 1 : field == FileType::GzipStreamed ? 2 : 0;
    sawEnd = false;
    gzip.reset();
    gbuf.clear();
    if (gzipMode) {
        gzip.reset(new GzipStream);
        gbuf.resize(static_cast<size_t>(IoBufferSize()));
        // Reading: the buffer is the (empty) input. Writing: it is the output.
        gzip->is = gzip->ie = gbuf.data();
        gzip->os = gbuf.data();
        gzip->oe = gbuf.data() + gbuf.size();
    }
    FileIOBinary::Open(m, e);
    if (e->Test()) {
        gzip.reset();
        gbuf.clear();
    }
}

int FileIOCompress::Read(char* out, int n, Error* e) {
    if (!gzipMode)
        return FileIOBinary::Read(out, n, e);
    GzipStream& g = *gzip;
    g.os = out;
    g.oe = out + n;
    while (g.os < g.oe) {
        if (gzipMode == 1) {
            if (g.Ended())
                break;
            if (g.is >= g.ie) {
                int got = FileIOBinary::Read(gbuf.data(), static_cast<int>(gbuf.size()), e);
                if (got < 0)
                    return -1;
                // The file ran out before the gzip stream ended, so this is an error and not a
                // short count.
                if (got == 0) {
                    e->Set(MsgFiles::UnexpectedEof);
                    return -1;
                }
                g.is = gbuf.data();
                g.ie = gbuf.data() + got;
            }
            if (!g.Decompress(e))
                break;
        } else {
            // Null input tells Compress to finish, and a null g.is also stops further refills, so
            // a small caller array can collect the tail over several calls.
            if (g.is && g.is >= g.ie && !sawEnd) {
                int got = FileIOBinary::Read(gbuf.data(), static_cast<int>(gbuf.size()), e);
                if (got < 0)
                    return -1;
                if (got == 0) {
                    g.is = g.ie = nullptr;
                    sawEnd = true;
                } else {
                    g.is = gbuf.data();
                    g.ie = gbuf.data() + got;
                }
            }
            if (!g.Compress(e))
                break;
        }
    }
    if (e->Test())
        return -1;
    return static_cast<int>(g.os - out);
}

void FileIOCompress::OpenUnnamed(const StrPtr& spare, Error* e) {
    // Either compress bit is refused, even 0x400 alone, which Open would leave untransformed.
    if (type & FileType::CompressMask) {
        e->Set(MsgFiles::NoUnnamedWrite).AddArg(path);
        return;
    }
    gzipMode = 0;
    sawEnd = false;
    gzip.reset();
    gbuf.clear();
    FileIOBinary::OpenUnnamed(spare, e);
}

void FileIOCompress::WriteOut(Error* e) {
    GzipStream& g = *gzip;
    // Counted before os is rewound, which happens ahead of the write, so bytes of a failed write
    // are not offered again.
    int n = static_cast<int>(g.os - gbuf.data());
    g.os = gbuf.data();
    g.oe = gbuf.data() + gbuf.size();
    if (n > 0)
        FileIOBinary::Write(gbuf.data(), n, e);
}

void FileIOCompress::Write(const char* bytes, int n, Error* e) {
    if (!gzipMode) {
        FileIOBinary::Write(bytes, n, e);
        return;
    }
    // An empty write must stop here, because null bytes, not a zero length, are the signal to
    // finish.
    if (bytes && n <= 0)
        return;
    GzipStream& g = *gzip;
    bool finishing = !bytes;
    if (!finishing && gzipMode == 2)
        wroteStream = true;
    if (gzipMode == 1 && finishing) {
        g.is = g.ie = nullptr;
    } else {
        g.is = bytes;
        g.ie = bytes + n;
    }
    if (finishing && gzipMode == 2)
        return;
    for (;;) {
        if (g.os >= g.oe) {
            WriteOut(e);
            if (e->Test())
                return;
        }
        int more = gzipMode == 1 ? g.Compress(e) : g.Decompress(e);
        if (!more || e->Test())
            break;
        // Output may remain in gbuf for a later Write or Close. When finishing, only a zero return
        // or an error ends the loop.
        if (!finishing && g.is >= g.ie)
            break;
    }
    if (gzipMode == 2) {
        // A decompressed stream that has ended leaves any trailing input unread.
        g.is = g.ie = nullptr;
    }
}

void FileIOCompress::Close(Error* e) {
    if (gzip && fd >= 0 && mode != 0) {
        if (gzipMode == 1) {
            // Qualified, so an override of Write in a derived class is not entered here.
            FileIOCompress::Write(nullptr, 0, e);
            if (!e->Test())
                WriteOut(e);
        } else {
            WriteOut(e);
            // A gzip stream that stopped before its trailer is a failed
            // transfer, not a shorter file.
            if (!e->Test() && wroteStream && !gzip->Ended())
                e->Set(MsgFiles::UnexpectedEof);
        }
    }
    gzip.reset();
    gbuf.clear();
    wroteStream = false;
    FileIOBinary::Close(e);
}

void FileIOCompress::Seek(int64_t offset, Error* e) {
    if (!gzipMode)
        FileIOBinary::Seek(offset, e);
}

// DiffFileReader: buffered reading, seeking and comparing of one diff input.
#include "support/diff/DiffFileReader.h"

#include "support/files/FileSys.h"

#include <algorithm>
#include <cstring>

// Serves one input through a single buffer that is a window on the file: bufEnd stands for file
// offset endOffset, and the cursor's offset follows from its distance to bufEnd. Reads refill the
// window when the cursor reaches its end, and Seek either moves the cursor within it or empties
// it. Before Open and after Close there is no file, so reads find the end of the input.
DiffFileReader::~DiffFileReader() {
    Close();
}

void DiffFileReader::Open(FileSys* f, Error* e) {
    file = f;
    file->Open(0, e);
    if (e->Test()) {
        file = nullptr;
        return;
    }
    fileSize = file->Size();
    if (fileSize < 0)
        fileSize = 0;
    bufSize = FileSys::IoBufferSize();
    buffer.reset(new char[bufSize]);
    bufStart = bufEnd = cursor = buffer.get();
    endOffset = 0;
}

int DiffFileReader::Fill() {
    if (!file || endOffset >= fileSize)
        return 0;
    int n = file->Read(buffer.get(), bufSize, &readError);
    if (n <= 0 || readError.Test()) {
        // The input ends here either way; a failure stays in readError for
        // the sequence to report.
        fileSize = endOffset;
        // An empty window makes Offset answer endOffset and sends the next read back to Fill,
        // which now stops at the lowered size.
        bufStart = bufEnd = cursor = buffer.get();
        return 0;
    }
    // Bytes added to the file since Open are left out: size 100, endOffset 96 and a read of 10
    // keep 4.
    if (n > fileSize - endOffset)
        n = static_cast<int>(fileSize - endOffset);
    bufStart = cursor = buffer.get();
    bufEnd = bufStart + n;
    endOffset += n;
    return n;
}

void DiffFileReader::Seek(int64_t offset) {
    // With 4096 bytes buffered and endOffset 4096, Seek(1000) puts the cursor 3096 bytes before
    // bufEnd. An offset equal to endOffset also counts as inside; the next read then refills.
    if (offset <= endOffset && offset >= endOffset - (bufEnd - bufStart)) {
        cursor = bufEnd - (endOffset - offset);
        return;
    }
    if (!file)
        return;
    Error ignored;
    file->Seek(offset, &ignored);
    bufStart = bufEnd = cursor = buffer.get();
    endOffset = offset;
}

int DiffFileReader::CopyUntil(char* dest, int byte, int n) {
    int done = 0;
    while (done < n) {
        if (cursor == bufEnd && !Fill())
            break;
        int take = static_cast<int>(std::min<int64_t>(n - done, bufEnd - cursor));
        const void* hit = std::memchr(cursor, byte, take);
        // The search covers only the bytes about to be copied, so a match never takes the count
        // past n.
        if (hit)
            take = static_cast<int>(static_cast<const char*>(hit) - cursor) + 1;
        std::memcpy(dest + done, cursor, take);
        cursor += take;
        done += take;
        if (hit)
            break;
    }
    return done;
}

int DiffFileReader::Copy(char* dest, int n) {
    int done = 0;
    while (done < n) {
        if (cursor == bufEnd && !Fill())
            break;
        int take = static_cast<int>(std::min<int64_t>(n - done, bufEnd - cursor));
        std::memcpy(dest + done, cursor, take);
        cursor += take;
        done += take;
    }
    return done;
}

int DiffFileReader::CompareWith(DiffFileReader* other, int64_t n) {
    while (n > 0) {
        if (cursor == bufEnd && !Fill())
            return -1;
        // When both inputs have ended the check above wins and the answer is -1. After any nonzero
        // answer the cursors stay at the start of the differing chunk or at the end, so callers
        // must Seek again.
        if (other->cursor == other->bufEnd && !other->Fill())
            return 1;
        int64_t take = std::min({n, static_cast<int64_t>(bufEnd - cursor),
                                 static_cast<int64_t>(other->bufEnd - other->cursor)});
        int c = std::memcmp(cursor, other->cursor, static_cast<size_t>(take));
        if (c)
            return c;
        cursor += take;
        other->cursor += take;
        n -= take;
    }
    return 0;
}

int DiffFileReader::CopyTranslated(char* dest, int room, int64_t n, int lineMode) {
    int out = 0;
    while (n > 0 && out < room) {
        int c = GetChar();
        if (c < 0)
            break;
        // Counted before the look ahead, so a CR that is the last of the n bytes stays a CR even
        // if LF follows it.
        n--;
        if (c == '\r') {
            if (lineMode == 1) {
                c = '\n';
            } else if ((lineMode == 2 || lineMode == 3) && n > 0 && PeekChar() == '\n') {
                GetChar();
                n--;
                c = '\n';
            }
        }
        dest[out++] = static_cast<char>(c);
    }
    return out;
}

void DiffFileReader::Close() {
    if (file) {
        Error ignored;
        file->Close(&ignored);
        file = nullptr;
    }
    buffer.reset();
    bufStart = bufEnd = cursor = nullptr;
}

// DiffFileReader: the buffered reader under one diff input. The sequencers
// read every token through it once, and the diff engine and the output
// writers come back to it to compare or copy token bytes by file offset, so
// a seek that lands inside the current buffer costs nothing.
#pragma once

#include "support/error/Error.h"

#include <cstdint>
#include <memory>

class FileSys;

class DiffFileReader {
public:
    DiffFileReader() = default;
    ~DiffFileReader();
    DiffFileReader(const DiffFileReader&) = delete;
    DiffFileReader& operator=(const DiffFileReader&) = delete;

    // Opens the file for reading, notes its size and allocates the buffer of
    // filesys.bufsize bytes; the buffer starts empty at offset 0.
    void Open(FileSys* file, Error* e);
    // Reads the next buffer of bytes and answers their count, or 0 at the end
    // of the input. A read failure is kept in the reader's own error (see
    // ReadError) and ends the input at the current offset.
    int Fill();

    // The next byte (0-255), or -1 at the end of the input.
    int GetChar() {
        if (cursor == bufEnd && !Fill())
            return -1;
        return static_cast<unsigned char>(*cursor++);
    }
    // The next byte without consuming it, or -1 at the end of the input.
    int PeekChar() {
        if (cursor == bufEnd && !Fill())
            return -1;
        return static_cast<unsigned char>(*cursor);
    }
    // File offset of the next byte.
    int64_t Offset() const { return endOffset - (bufEnd - cursor); }
    int64_t FileSize() const { return fileSize; }

    void Seek(int64_t offset);
    // Copies at most n bytes, stopping after the first occurrence of the
    // byte; answers the count.
    int CopyUntil(char* dest, int byte, int n);
    // Copies up to n bytes; answers the count.
    int Copy(char* dest, int n);
    // Compares the next n bytes of both readers: negative, zero or positive.
    // Bytes that cannot be read (the input ended or failed) never compare
    // equal.
    int CompareWith(DiffFileReader* other, int64_t n);
    // Copies at most n input bytes into at most room bytes with line ends
    // translated by the line mode (1: CR becomes LF; 2 and 3: CR LF becomes
    // LF, a lone CR stays; others: unchanged); answers the bytes written.
    int CopyTranslated(char* dest, int room, int64_t n, int lineMode);
    void Close();

    // The failure of a read, if any: the input stopped there.
    const Error& ReadError() const { return readError; }

private:
    char* cursor = nullptr;
    char* bufStart = nullptr;
    char* bufEnd = nullptr;
    int64_t fileSize = 0;
    int64_t endOffset = 0;
    int bufSize = 0;
    std::unique_ptr<char[]> buffer;
    FileSys* file = nullptr;
    Error readError;
};

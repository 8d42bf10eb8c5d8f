// FileIOBuffer and FileIOAppend: buffered files that translate line endings
// between the system's form (lines ending in LF) and the form on disk chosen
// by the file-type word; and the append-only log file, an unbuffered binary
// file whose every write is made under an exclusive lock so concurrent
// writers lose no line.
#pragma once

#include "support/files/FileIOCompress.h"

#include <vector>

class FileIOBuffer : public FileIOCompress {
public:
    explicit FileIOBuffer(int lineMode);

    void Open(int mode, Error* e) override;
    void OpenUnnamed(const StrPtr& spare, Error* e) override;
    void Write(const char* bytes, int length, Error* e) override;
    int Read(char* buffer, int length, Error* e) override;
    void Close(Error* e) override;
    void Seek(int64_t offset, Error* e) override;
    int64_t Tell() override;
    int ReadOneLine(StrBuf* out, Error* e) override;
    void ResizeBuffer(int size) override;

    virtual void FlushBuffer(Error* e);
    virtual void FillBuffer(Error* e);

    int GetLineMode() const { return lineMode; }

protected:
    // Whether bytes may pass between the caller and the layer beneath
    // without the buffer (no translation of any kind on the way).
    virtual bool CanBypass() const { return lineMode == FileType::LineRaw; }
    // Whether bytes may pass between the caller's space and the layer
    // beneath with only their line endings translated on the way.
    virtual bool CanSkipBuffer() const { return true; }

    // Translates k bytes read from disk into the system's line endings at
    // dst (apart from src, with room for k bytes) and returns the bytes
    // written. A CR that ends
    // the input while its mode pairs it with an LF sets *crLast.
    int Translate(char* dst, const char* src, int k, bool* crLast) const;

    int cur = 0;     // read cursor (index into buf)
    int avail = 0;   // unread bytes in buf
    int pending = 0; // bytes in buf waiting to be written
    int lineMode;
    std::vector<char> buf;
    std::vector<char> spread; // large transfers on their way to be translated
};

// The log file is a binary file of its own: every write goes straight to the
// descriptor under the lock, so it keeps no buffer (nor line translation).
class FileIOAppend : public FileIOBinary {
public:
    void Open(int mode, Error* e) override;
    void Write(const char* bytes, int length, Error* e) override;
    void Close(Error* e) override;
    int64_t Size() override;
    // Copies the content to target and empties this file, both under the
    // file's exclusive lock; the log itself keeps its name.
    void Rename(FileSys* target, Error* e) override;
};

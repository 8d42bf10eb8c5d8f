// FileIOCompress: a gzip transform between the caller and the descriptor.
//
// Gzip mode 1 (type field 0x800): the file is gzip on disk, the caller reads
// and writes plain bytes. Gzip mode 2 (0xC00): the file is plain on disk, the
// caller's bytes are a gzip stream. Mode 0: no transform.
#pragma once

#include "support/files/FileIO.h"
#include "support/files/GzipStream.h"

#include <memory>
#include <vector>

class FileIOCompress : public FileIOBinary {
public:
    void Open(int mode, Error* e) override;
    // Uncompressed files alone.
    void OpenUnnamed(const StrPtr& spare, Error* e) override;
    void Write(const char* bytes, int length, Error* e) override;
    int Read(char* buffer, int length, Error* e) override;
    void Close(Error* e) override;
    void Seek(int64_t offset, Error* e) override;
    // Its reads transform, buffer or convert: never handed out for sending.
    int ZeroCopyDescriptor() override { return -1; }

protected:
    // Moves the produced gzip-buffer bytes to the file.
    void WriteOut(Error* e);

    int gzipMode = 0;
    bool sawEnd = false;
    bool wroteStream = false; // a gzip stream has been given to Write (mode 2)
    std::unique_ptr<GzipStream> gzip;
    std::vector<char> gbuf;
};

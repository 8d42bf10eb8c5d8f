// FileIOApple: a file of the Apple kinds kept as two local files, the data
// fork under the file's own name and every other entry in an AppleDouble
// header file named "%" followed by the file's name in the same directory.
// Reading gives the AppleSingle stream built from both; writing an
// AppleSingle or AppleDouble stream splits it into the two.
//
// Writing goes to temporary files beside the pair, which replace it only at
// Close and only when the whole stream arrived: a cut or malformed stream
// leaves the old pair as it was.
#pragma once

#include "support/files/AppleFork.h"
#include "support/files/FileIO.h"

#include <memory>

class FileIOApple : public FileIO {
public:
    FileIOApple();
    ~FileIOApple() override;

    void SetPathChecked(const StrPtr& path, Error* e) override;
    void Open(int mode, Error* e) override;
    void Write(const char* bytes, int length, Error* e) override;
    int Read(char* buffer, int length, Error* e) override;
    void Close(Error* e) override;

    int Stat() override;
    int64_t GetModTime() override;
    void GetModTimePrecise(TimeValue* out) override;
    void Chmod(int perms, Error* e) override;
    void SetModTime(int64_t seconds, Error* e) override;
    void SetModTimePrecise(const TimeValue& t, Error* e) override;
    void Truncate(int64_t, Error*) override {}
    void TruncateToZero(Error* e) override;
    void Unlink(Error* e) override;
    void Rename(FileSys* target, Error* e) override;
    bool IsSecure(int perms) override;
    void SetRemoveOnClose() override;
    void ClearRemoveOnClose() override;

    const StrBuf& GetHeaderPath() const { return headerFile->GetPath(); }
    // The combiner's spill file, empty while it holds its data in memory.
    StrBuf SpillPath() const { return combine.SpillPath(); }

private:
    // Closes and removes the temporary files of an unfinished write.
    void DropWrite();

    AppleForkSplit split;
    AppleForkCombine combine;
    std::unique_ptr<FileSys> dataFile;
    std::unique_ptr<FileSys> headerFile;
    // While open for writing: the data fork's temporary file and its writer.
    std::unique_ptr<FileSys> dataTemp;
    std::unique_ptr<DataFork> dataFork;
};

// Helpers for the diff tests: a private temporary directory, files written
// into it, input file objects and running the real diff and patch tools.
#pragma once

#include "support/error/Error.h"
#include "support/files/FileIO.h"

#include <algorithm>
#include <cerrno>

#include <memory>
#include <string>
#include <vector>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string Path(const std::string& name) const { return dir + "/" + name; }
    // Writes the bytes to the named file and answers its path.
    std::string Write(const std::string& name, const std::string& bytes) const;

private:
    std::string dir;
};

std::string ReadFile(const std::string& path);
// A binary file object for the path, as callers hand them to the diff.
std::unique_ptr<FileSys> InputFile(const std::string& path);
// Runs the program with the arguments, its standard output into outPath (or
// /dev/null when empty); answers the exit status, -1 when it did not exit.
int RunProgram(const std::vector<std::string>& argv, const std::string& outPath);

// A file whose reads fail once a given number of bytes has been delivered.
class FailingFile : public FileIOBinary {
public:
    int Read(char* buffer, int length, Error* e) override {
        if (delivered >= good) {
            errno = EIO;
            e->SetOsError("read", GetPath());
            return -1;
        }
        int n = FileIOBinary::Read(
            buffer, static_cast<int>(std::min<int64_t>(length, good - delivered)), e);
        delivered += n > 0 ? n : 0;
        return n;
    }
    int64_t good = 0;
    int64_t delivered = 0;
};

// Helpers for the diff tests: a private temporary directory, files written
// into it, input file objects and running the real diff and patch tools.
#pragma once

#include "support/files/FileSys.h"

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

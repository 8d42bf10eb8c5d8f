// Test helpers of the files module: a private temporary directory per test,
// a file object for a path, small whole-file readers and writers that bypass
// FileSys, a directory's names, and the text of an Error.
#pragma once

#include <memory>
#include <string>
#include <vector>

class Error;
class FileSys;

class FilesTestDir {
public:
    FilesTestDir();
    ~FilesTestDir();
    FilesTestDir(const FilesTestDir&) = delete;
    FilesTestDir& operator=(const FilesTestDir&) = delete;

    const std::string& Path() const { return dir; }
    std::string operator/(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};

// A file object of the type for the path.
std::unique_ptr<FileSys> MakeAt(int type, const std::string& path);
// Whether anything has the name (a link there not followed).
bool ExistsNoFollow(const std::string& path);
std::string ReadRaw(const std::string& path);
// The names in a directory but "." and "..", sorted.
std::vector<std::string> Names(const std::string& dir);
void WriteRaw(const std::string& path, const std::string& bytes);
std::string ErrorText(const Error& e);
// Runs a shell command line (fixed text built by the test) and answers its status.
int RunShell(const std::string& command);

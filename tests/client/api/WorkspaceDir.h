// Test helpers of the file handlers: a private workspace directory per test
// (removed with everything below it, links never followed) and raw file
// readers and writers that bypass FileSys.
#pragma once

#include <string>

class WorkspaceDir {
public:
    WorkspaceDir();
    ~WorkspaceDir();
    WorkspaceDir(const WorkspaceDir&) = delete;
    WorkspaceDir& operator=(const WorkspaceDir&) = delete;

    const std::string& Path() const { return dir; }
    std::string operator/(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};

std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::string& bytes);
bool Exists(const std::string& path);
bool IsLink(const std::string& path);
std::string LinkTarget(const std::string& path);
// Names in a directory (without "." and "..").
int CountEntries(const std::string& dir);
// Permission bits of the file itself (the link's own when it is one).
int ModeOf(const std::string& path);

// Test helpers of the file handlers.
#include "WorkspaceDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Makes a uniquely named directory for one test, deletes it with its contents afterwards, and
// looks at files through plain system calls and streams. The queries use lstat or readlink, so
// they describe a link itself, and a dangling link still exists. Failures come back as plain
// values such as an empty string, false, -1 or 0; only the constructor throws.
WorkspaceDir::WorkspaceDir() {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/vqwsXXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    char real[4096];
    // Resolves links in the base path, so that the stored path is the real one; if that fails the
    // name from mkdtemp is kept.
    dir = realpath(buf.data(), real) ? real : buf.data();
}

WorkspaceDir::~WorkspaceDir() {
    std::error_code ec;
    // Owner rights are restored before the iterator steps into a directory, so one that a test
    // made unreadable can still be emptied. Links are skipped because permissions() would change
    // their target.
    for (auto& p : std::filesystem::recursive_directory_iterator(dir, ec))
        if (!p.is_symlink())
            std::filesystem::permissions(p.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir, ec);
}

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool IsLink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string LinkTarget(const std::string& path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    // readlink adds no terminating zero, so the length must come from n.
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

int ModeOf(const std::string& path) {
    struct stat st;
    // The mask drops the file type but keeps setuid, setgid and sticky: 0100644 becomes 0644.
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

int CountEntries(const std::string& dir) {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        n++;
    return n;
}

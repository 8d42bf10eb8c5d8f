// Test helpers of the files module.
#include "FilesTestDir.h"

#include "support/error/Error.h"
#include "support/files/FileSys.h"
#include "support/text/StrBuf.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

// Makes a private directory for one test, removes it with its contents at the end, and reads and
// writes files with the standard library instead of FileSys, so that a test can check one against
// the other. The raw reader and writer report no failure: a file that cannot be opened reads as an
// empty string.
FilesTestDir::FilesTestDir() {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/vqfilesXXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    // mkdtemp replaces the X's in place and needs a writable, null-terminated buffer, hence the
    // copy.
    buf.push_back(0);
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    dir = buf.data();
}

FilesTestDir::~FilesTestDir() {
    // Rights are given back first, as rm cannot empty a directory that its owner may not write or
    // search.
    std::string cmd = "chmod -R u+rwx '" + dir + "' 2>/dev/null; rm -rf '" + dir + "'";
    RunShell(cmd);
}

std::unique_ptr<FileSys> MakeAt(int type, const std::string& path) {
    std::unique_ptr<FileSys> f = FileSys::NewForType(type);
    f->SetPath(StrPtr(path.c_str()));
    return f;
}

bool ExistsNoFollow(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string ReadRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteRaw(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string ErrorText(const Error& e) {
    StrBuf out;
    e.Format(out);
    return std::string(out.Text(), out.Length());
}

int RunShell(const std::string& command) {
    return system(command.c_str());
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* ent = readdir(d)) {
            std::string n = ent->d_name;
            if (n != "." && n != "..")
                out.push_back(n);
        }
        closedir(d);
    }
    // readdir promises no order; sorting lets a test compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
}

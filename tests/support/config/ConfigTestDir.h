// A private temporary directory for one test, removed with its contents, and
// small file helpers for the settings and key store tests.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <ftw.h>

// Makes a fresh directory with mkdtemp when constructed and deletes the whole tree when destroyed,
// so a fixture that holds one as a member gets a new directory for each test. The helpers take
// full file names, which tests build with Sub or from the public path.
class ConfigTestDir {
public:
    ConfigTestDir() {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vqconfig.XXXXXX";
        char* made = mkdtemp(&tmpl[0]);
        // An empty path marks a failed mkdtemp and keeps the destructor from walking anything.
        path = made ? made : "";
    }
    ~ConfigTestDir() {
        // FTW_DEPTH hands over a directory's contents before the directory, since remove() deletes
        // only empty ones; FTW_PHYS keeps the walk from following symbolic links out of the tree.
        if (!path.empty())
            nftw(path.c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS);
    }
    std::string Sub(const std::string& name) const { return path + "/" + name; }

    static void Write(const std::string& file, const std::string& text) {
        std::ofstream(file, std::ios::binary) << text;
    }
    static std::string Read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static bool Exists(const std::string& file) {
        struct stat st;
        return lstat(file.c_str(), &st) == 0;
    }
    static unsigned Mode(const std::string& file) {
        struct stat st;
        return lstat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }

    std::string path;

private:
    static int Remove(const char* p, const struct stat*, int, struct FTW*) {
        ::remove(p);
        // A nonzero result would end the walk, so an entry that cannot be removed does not stop
        // the others.
        return 0;
    }
};

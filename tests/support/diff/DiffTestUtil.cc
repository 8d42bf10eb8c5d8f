// Helpers for the diff tests.
#include "DiffTestUtil.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// Gives a test a private directory that lives as long as its TempDir object, whole-file binary
// reads and writes, and child processes started without a shell. Removing the directory also goes
// through RunProgram, which waits for the child, so the destructor returns after rm has ended.
extern char** environ;

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both fall back to /tmp. mkdtemp replaces the six X in place, so
    // it needs a writable buffer.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vqdiffXXXXXX";
    if (!mkdtemp(&tmpl[0]))
        throw std::runtime_error("mkdtemp");
    dir = tmpl;
}

TempDir::~TempDir() {
    RunProgram({"rm", "-rf", dir}, "");
}

std::string TempDir::Write(const std::string& name, const std::string& bytes) const {
    std::string p = Path(name);
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::unique_ptr<FileSys> InputFile(const std::string& path) {
    std::unique_ptr<FileSys> f = FileSys::NewForType(2);
    f->SetPath(StrPtr(path.c_str()));
    return f;
}

int RunProgram(const std::vector<std::string>& argv, const std::string& outPath) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // posix_spawnp finds the end of the arguments by this null. The other pointers borrow argv's
    // strings, which outlive the call.
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.empty() ? "/dev/null" : outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    // A child killed by a signal has no exit status and gives -1.
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

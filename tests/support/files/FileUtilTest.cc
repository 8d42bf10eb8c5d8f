// Tests of the FileSys utilities: lock files, temporary names, copy and
// compare, digest, whole-file and line reading, directory operations and the
// containment checks.
#include "support/files/FileSys.h"

#include "FilesTestDir.h"
#include "tests/common/TunableScope.h"
#include "support/error/Error.h"
#include "support/files/PosixFs.h"
#include "support/text/VarArray.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <gtest/gtest.h>
#include <regex>
#include <new>
#include <sched.h>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

namespace {

std::string Str(const StrPtr& s) {
    return std::string(s.Text(), s.Length());
}

struct FileUtil : ::testing::Test {
    void TearDown() override { PosixFs::ClearFaults(); }
    FilesTestDir dir;
    TunableScope tunables;
};

} // namespace

TEST_F(FileUtil, LockFileIsExclusiveAndRemovedWhenReleased) {
    std::unique_ptr<FileSys> f = MakeAt(2, dir / "data");
    Error e;
    std::unique_ptr<FileSys> lock = f->CreateLockFile(&e);
    ASSERT_NE(nullptr, lock) << ErrorText(e);
    EXPECT_TRUE(ExistsNoFollow(dir / "data.lck"));

    // A second taker with two attempts' worth of tries gives up with the message.
    tunables.Set("filesys.locktry=2");
    Error e2;
    EXPECT_EQ(nullptr, f->CreateLockFile(&e2));
    EXPECT_NE(std::string::npos,
              ErrorText(e2).find("Too many trys to get lock " + dir / "data.lck" + "."));
    EXPECT_TRUE(ExistsNoFollow(dir / "data.lck")); // the holder's file stays

    lock.reset();
    EXPECT_FALSE(ExistsNoFollow(dir / "data.lck"));
    tunables.Set("filesys.locktry=1");
    Error e3;
    EXPECT_EQ(nullptr, f->CreateLockFile(&e3)); // no attempt at all
    EXPECT_TRUE(e3.Test());
}

TEST_F(FileUtil, StaleLockIsBrokenButALiveOneIsNot) {
    std::unique_ptr<FileSys> f = MakeAt(2, dir / "data");
    WriteRaw(dir / "data.lck", "");
    struct utimbuf old = {1000, 1000};
    utime((dir / "data.lck").c_str(), &old);
    // One attempt breaks the stale lock, the next takes it, with no sleep.
    tunables.Set("filesys.locktry=3");
    Error e;
    std::unique_ptr<FileSys> lock = f->CreateLockFile(&e);
    ASSERT_NE(nullptr, lock) << ErrorText(e);

    // Our live holder's lock file made to look old is still not broken.
    utime((dir / "data.lck").c_str(), &old);
    tunables.Set("filesys.locktry=3");
    Error e2;
    EXPECT_EQ(nullptr, f->CreateLockFile(&e2));
    EXPECT_TRUE(ExistsNoFollow(dir / "data.lck"));
}

TEST_F(FileUtil, ProcessesRacingForAStaleLockNeverBothHoldIt) {
    // Three children, released together, each break the stale lock if they
    // can and take it three times. Counters in shared memory show that no two
    // ever held it at once, and that while one held it another was waiting
    // for it: a holder keeps the lock until some other child is inside
    // CreateLockFile (or every other child has finished), so the processes
    // provably overlapped. The owner mark checks the exclusion a second way.
    struct Shared {
        std::atomic<int> holders;
        std::atomic<int> trying;
        std::atomic<int> finished;
        std::atomic<int> doubled;
        std::atomic<int> overlapped;
    };
    void* mem =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, mem);
    Shared* shared = new (mem) Shared{};
    std::string data = dir / "data";
    WriteRaw(data + ".lck", "");
    struct utimbuf old = {1000, 1000};
    utime((data + ".lck").c_str(), &old);
    // Waiters keep trying far longer than the bounded hold below.
    tunables.Set("filesys.lockdelay=1,filesys.locktry=100000");
    int go[2];
    ASSERT_EQ(0, pipe(go));
    const int kKids = 3;
    std::vector<pid_t> kids;
    for (int k = 0; k < kKids; k++) {
        pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 0) // end of file: the parent's release
                _exit(3);
            std::unique_ptr<FileSys> f = MakeAt(2, data);
            int bad = 0;
            for (int i = 0; i < 3; i++) {
                Error e;
                shared->trying++;
                std::unique_ptr<FileSys> lock = f->CreateLockFile(&e);
                shared->trying--;
                if (!lock)
                    _exit(2);
                if (shared->holders++ != 0)
                    shared->doubled = 1;
                std::string mark = dir / "owner";
                WriteRaw(mark, std::to_string(getpid()));
                struct timespec start, now;
                clock_gettime(CLOCK_MONOTONIC, &start);
                do {
                    if (ReadRaw(mark) != std::to_string(getpid()))
                        bad = 1;
                    sched_yield();
                    clock_gettime(CLOCK_MONOTONIC, &now);
                } while (shared->trying == 0 && shared->finished < kKids - 1 &&
                         now.tv_sec - start.tv_sec < 30);
                if (shared->trying > 0)
                    shared->overlapped = 1;
                shared->holders--;
            }
            shared->finished++;
            _exit(bad);
        }
        kids.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    for (pid_t pid : kids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
    }
    EXPECT_EQ(0, shared->doubled.load());
    EXPECT_EQ(1, shared->overlapped.load());
    munmap(mem, sizeof(Shared));
}

TEST_F(FileUtil, TemporaryNamesAreFreshAndCreatedExclusively) {
    std::regex form("t[0-9]+t[0-9]+\\.tmp");
    std::set<std::string> seen;
    for (int i = 0; i < 50; i++) {
        std::unique_ptr<FileSys> t = FileSys::NewForType(2);
        t->SetTempPathBeside(StrPtr((dir / "target").c_str()));
        std::string p = Str(t->GetPath());
        ASSERT_EQ(dir.Path() + "/", p.substr(0, dir.Path().size() + 1));
        std::string name = p.substr(dir.Path().size() + 1);
        EXPECT_TRUE(std::regex_match(name, form)) << name;
        EXPECT_EQ(0u, seen.count(name));
        seen.insert(name);
        // Someone plants a link under the chosen name before we open it:
        // the open must not follow it, and picks a fresh name instead.
        symlink((dir / "victim").c_str(), p.c_str());
        t->perms = 1;
        Error e;
        t->WriteWhole("tmp", &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_NE(p, Str(t->GetPath()));
        EXPECT_EQ("tmp", ReadRaw(Str(t->GetPath())));
        EXPECT_FALSE(ExistsNoFollow(dir / "victim"));
        struct stat st;
        lstat(Str(t->GetPath()).c_str(), &st);
        EXPECT_EQ(0600 & ~PosixFs::Umask(), static_cast<int>(st.st_mode & 0777));
    }
}

TEST_F(FileUtil, TemporaryDirectoryComesFromTheEnvironment) {
    setenv("TEMP", dir.Path().c_str(), 1);
    std::unique_ptr<FileSys> t = FileSys::NewForType(2);
    t->SetTempPathInTempDir();
    unsetenv("TEMP");
    EXPECT_EQ(dir.Path() + "/t", Str(t->GetPath()).substr(0, dir.Path().size() + 2));
    for (int i = 0; i < 100; i++) {
        int r = FileSys::RandomBetween(3, 5);
        EXPECT_GE(r, 3);
        EXPECT_LE(r, 5);
    }
}

TEST_F(FileUtil, CopyCompareAndDigest) {
    WriteRaw(dir / "a", "same text");
    WriteRaw(dir / "b", "same text");
    WriteRaw(dir / "c", "same text, longer");
    WriteRaw(dir / "d", "same tex!");
    std::unique_ptr<FileSys> a = MakeAt(2, dir / "a");
    Error e;
    EXPECT_EQ(0, a->ContentsDiffer(a.get(), &e));
    EXPECT_EQ(0, a->ContentsDiffer(MakeAt(2, dir / "a").get(), &e));
    EXPECT_EQ(0, a->ContentsDiffer(MakeAt(2, dir / "b").get(), &e));
    EXPECT_EQ(1, a->ContentsDiffer(MakeAt(2, dir / "c").get(), &e));
    EXPECT_EQ(1, MakeAt(2, dir / "c")->ContentsDiffer(a.get(), &e));
    EXPECT_EQ(1, a->ContentsDiffer(MakeAt(2, dir / "d").get(), &e));
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(0, a->ContentsDiffer(MakeAt(2, dir / "missing").get(), &e));
    EXPECT_TRUE(e.Test());

    std::unique_ptr<FileSys> copy = MakeAt(2, dir / "copy");
    Error ce;
    a->CopyTo(copy.get(), 1, &ce);
    ASSERT_FALSE(ce.Test()) << ErrorText(ce);
    EXPECT_EQ("same text", ReadRaw(dir / "copy"));

    StrBuf digest;
    a->ComputeDigest(&digest, &ce);
    EXPECT_EQ("508D4AD53C5C8454506E40E718E5A8BD", Str(digest)); // md5sum of "same text"
    Error me;
    MakeAt(2, dir / "missing")->ComputeDigest(&digest, &me);
    EXPECT_TRUE(me.Test());
    EXPECT_EQ("D41D8CD98F00B204E9800998ECF8427E", Str(digest));
}

TEST_F(FileUtil, ChmodOrReplaceFallsBackToCopyAndRename) {
    WriteRaw(dir / "f", "content");
    chmod((dir / "f").c_str(), 0400);
    std::unique_ptr<FileSys> f = MakeAt(2, dir / "f");
    PosixFs::InjectFault(PosixFs::OpChmod, EPERM, 1);
    Error e;
    f->ChmodOrReplace(1, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ("content", ReadRaw(dir / "f"));
    struct stat st;
    stat((dir / "f").c_str(), &st);
    EXPECT_EQ(0600 & ~PosixFs::Umask(), static_cast<int>(st.st_mode & 0777));
    StrBuf listing;
    std::unique_ptr<StrBufArray> names = MakeAt(2, dir.Path())->ListDir(&e);
    EXPECT_EQ(1, names->Count()); // the temporary is gone
}

TEST_F(FileUtil, ReadOneLineOfAnUnbufferedFile) {
    WriteRaw(dir / "f", "ab\ncd");
    std::unique_ptr<FileSys> f = MakeAt(2, dir / "f");
    Error e;
    f->Open(0, &e);
    StrBuf line;
    EXPECT_EQ(1, f->ReadOneLine(&line, &e));
    EXPECT_EQ("ab", Str(line));
    EXPECT_EQ(-1, f->ReadOneLine(&line, &e));
    EXPECT_EQ("cd", Str(line));
    EXPECT_EQ(0, f->ReadOneLine(&line, &e));
    f->Close(&e);
}

TEST_F(FileUtil, MakeParentDirsAndRemoveEmptyParents) {
    std::unique_ptr<FileSys> f = MakeAt(2, dir / "a/b/c/file");
    Error e;
    f->MakeParentDirs(StrPtr((dir / "a/b/c/file").c_str()), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_TRUE(ExistsNoFollow(dir / "a/b/c"));
    WriteRaw(dir / "a/keep", "x");
    WriteRaw(dir / "a/b/c/.DS_Store", "");
    f->RemoveEmptyParents(StrPtr((dir / "a/b/c/file").c_str()), &e);
    EXPECT_FALSE(ExistsNoFollow(dir / "a/b"));
    EXPECT_TRUE(ExistsNoFollow(dir / "a/keep"));

    WriteRaw(dir / "blocker", "");
    Error me;
    f->MakeParentDirs(StrPtr((dir / "blocker/x/y").c_str()), &me);
    EXPECT_TRUE(me.Test());
    EXPECT_NE(std::string::npos, ErrorText(me).find("mkdir"));

    std::string longPath(5000, 'x');
    Error le;
    f->MakeParentDirs(StrPtr(longPath.c_str()), &le);
    EXPECT_NE(std::string::npos, ErrorText(le).find("exceeds the internal length limit"));
}

TEST_F(FileUtil, RemoveEmptyParentsStopsBeneathItsBound) {
    mkdir((dir / "top").c_str(), 0755);
    std::unique_ptr<FileSys> f = MakeAt(2, dir / "top/a/b/file");
    Error e;
    f->MakeParentDirs(StrPtr((dir / "top/a/b/file").c_str()), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // The bound named through a link is the same directory.
    symlink((dir / "top").c_str(), (dir / "alias").c_str());
    f->removeStop.Assign(StrPtr((dir / "alias").c_str()));
    f->RemoveEmptyParents(StrPtr((dir / "top/a/b/file").c_str()), &e);
    EXPECT_FALSE(ExistsNoFollow(dir / "top/a"));
    EXPECT_TRUE(ExistsNoFollow(dir / "top"));

    // A path that is not beneath the bound removes nothing.
    mkdir((dir / "other").c_str(), 0755);
    mkdir((dir / "other/x").c_str(), 0755);
    f->RemoveEmptyParents(StrPtr((dir / "other/x/file").c_str()), &e);
    EXPECT_TRUE(ExistsNoFollow(dir / "other/x"));
}

TEST_F(FileUtil, RemoveTreeNeverFollowsALinkOutOfTheTree) {
    mkdir((dir / "outside").c_str(), 0755);
    WriteRaw(dir / "outside/precious", "keep");
    mkdir((dir / "tree").c_str(), 0755);
    mkdir((dir / "tree/sub").c_str(), 0755);
    WriteRaw(dir / "tree/sub/f", "x");
    symlink((dir / "outside").c_str(), (dir / "tree/sub/link").c_str());
    Error e;
    MakeAt(2, dir / "tree")->RemoveTree(StrPtr((dir / "tree").c_str()), &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_FALSE(ExistsNoFollow(dir / "tree"));
    EXPECT_EQ("keep", ReadRaw(dir / "outside/precious"));
}

TEST_F(FileUtil, ListDirNamesEntriesButDots) {
    WriteRaw(dir / "x", "");
    mkdir((dir / "y").c_str(), 0755);
    Error e;
    std::unique_ptr<StrBufArray> names = MakeAt(2, dir.Path())->ListDir(&e);
    std::set<std::string> got;
    for (int i = 0; i < names->Count(); i++)
        got.insert(Str(*names->Get(i)));
    EXPECT_EQ((std::set<std::string>{"x", "y"}), got);
    EXPECT_EQ(0, MakeAt(2, dir / "none")->ListDir(&e)->Count());
}

TEST_F(FileUtil, PermittedPathsResolveLinksAndCompareAtASlash) {
    mkdir((dir / "ws").c_str(), 0755);
    mkdir((dir / "wsx").c_str(), 0755);
    mkdir((dir / "other").c_str(), 0755);
    symlink((dir / "other").c_str(), (dir / "ws/escape").c_str());
    std::string roots = dir / "ws" + ";" + dir / "elsewhere";
    struct Case {
        std::string path;
        int permitted;
    } cases[] = {{dir / "ws/a.txt", 1},    {dir / "ws/new/deeper/b", 1}, {dir / "ws", 1},
                 {dir / "ws/../x", 0},     {dir / "wsx/a", 0},           {dir / "w", 0},
                 {dir / "ws/escape/f", 0}, {dir / "other/f", 0}};
    for (const Case& c : cases) {
        std::unique_ptr<FileSys> f = MakeAt(2, c.path);
        EXPECT_EQ(c.permitted, f->IsInPermittedPath(StrPtr(roots.c_str()))) << c.path;
    }
    EXPECT_EQ(1, MakeAt(2, dir / "anything")->IsInPermittedPath(""));
    std::string ws = dir / "ws";
    EXPECT_EQ(1, FileSys::IsUnderRoot(StrPtr((dir / "ws/a").c_str()), ws.c_str(),
                                      static_cast<int>(ws.size())));
    std::string wsa = dir / "ws/a";
    EXPECT_EQ(0, FileSys::IsUnderRoot(StrPtr((dir / "ws/ab").c_str()), wsa.c_str(),
                                      static_cast<int>(wsa.size())));
    EXPECT_TRUE(FileSys::PathExists(StrPtr(ws.c_str())));
    EXPECT_FALSE(FileSys::PathExists(""));
}

TEST_F(FileUtil, AMissingTailIsResolvedAsTheSystemWouldOnceItIsMade) {
    // The cases where the server's and the client library's resolutions
    // once differed: a relative path, ".." after a missing part or after a
    // link, a trailing slash, a part that cannot be resolved at all.
    char buffer[PATH_MAX + 1];
    ASSERT_NE(nullptr, realpath(dir.Path().c_str(), buffer));
    const std::string d = buffer;
    const std::string up = d.substr(0, d.rfind('/'));
    ASSERT_NE(nullptr, realpath(".", buffer));
    const std::string cwd = buffer;
    WriteRaw(d + "/f", "");
    ASSERT_EQ(0, mkdir((d + "/d").c_str(), 0755));
    ASSERT_EQ(0, mkdir((d + "/d/sub").c_str(), 0755));
    ASSERT_EQ(0, symlink((d + "/d/sub").c_str(), (d + "/ld").c_str()));
    ASSERT_EQ(0, symlink((d + "/nowhere").c_str(), (d + "/dl").c_str()));
    ASSERT_EQ(0, symlink("loop", (d + "/loop").c_str()));
    const struct {
        std::string path;
        bool resolved;
        std::string out;
    } cases[] = {
        {d + "/f", true, d + "/f"},
        {d + "/new/deeper/x", true, d + "/new/deeper/x"},
        {d + "/new/", true, d + "/new"},
        {d + "//d/./new", true, d + "/d/new"},
        {d + "/new/../f", true, d + "/f"},
        {d + "/new/../../x", true, up + "/x"},
        {d + "/ld/new/../../x", true, d + "/d/x"},
        {d + "/ld/../x", true, d + "/d/x"},
        {d + "/f/x", true, d + "/f/x"},
        {d + "/dl", true, d + "/dl"}, // a dangling link by its own name
        {"/", true, "/"},
        {"/new-at-the-top/../..", true, "/"},
        {"no-such-part/x", true, cwd + "/no-such-part/x"},
        {"", false, ""},
        {d + "/loop/x", false, ""},
        {d + std::string("/f\0/x", 5), false, ""},
    };
    for (const auto& c : cases) {
        StrBuf out("unchanged");
        EXPECT_EQ(c.resolved,
                  FileSys::RealPathAllowMissing(
                      StrPtr(c.path.data(), static_cast<uint32_t>(c.path.size())), &out))
            << c.path;
        EXPECT_EQ(c.out, Str(out)) << c.path;
    }
    // A part that cannot be searched: what lies below it is unknown.
    PosixFs::InjectFault(PosixFs::OpRealpath, EACCES, 1);
    StrBuf out;
    EXPECT_FALSE(FileSys::RealPathAllowMissing(StrPtr((d + "/d/new").c_str()), &out));
    // Containment rests on it: a ".." past a missing part leaves the root.
    const std::string root = d + "/d";
    EXPECT_EQ(0, FileSys::IsUnderRoot(StrPtr((root + "/new/../../f").c_str()), root.c_str(),
                                      static_cast<int>(root.size())));
    EXPECT_EQ(1, FileSys::IsUnderRoot(StrPtr((root + "/new/").c_str()), root.c_str(),
                                      static_cast<int>(root.size())));
}

TEST_F(FileUtil, AMissingTailResolvesAsTheSystemResolvesItOnceMade) {
    // Each path is resolved, then made as the system makes it (each missing
    // directory by mkdir(2) on the path's own text, the last name left a
    // name) and the system's resolution of the made path compared. The rows
    // lead back from a missing part by ".." into a link, in and out.
    char buffer[PATH_MAX + 1];
    ASSERT_NE(nullptr, realpath(dir.Path().c_str(), buffer));
    const std::string d = buffer;
    static const char* const paths[] = {
        "new/../l/x",
        "new/deeper/../../l/x",
        "new/../new2/../l/new3/x",
        "new/../../out/y",
        "new/./x",
        "l/new/../x",
        "sub/../l/x",
        "new/../al/x",
        "new/../dl",
        "dl",
        "new/../sub/x",
        "sub/new/../../l/new/../x",
    };
    int n = 0;
    for (const char* rel : paths) {
        SCOPED_TRACE(rel);
        // A tree of its own for each row: the kernel's making changes it.
        const std::string top = d + "/case" + std::to_string(n++);
        const std::string ws = top + "/ws";
        ASSERT_EQ(0, mkdir(top.c_str(), 0755));
        ASSERT_EQ(0, mkdir(ws.c_str(), 0755));
        ASSERT_EQ(0, mkdir((top + "/out").c_str(), 0755));
        ASSERT_EQ(0, mkdir((ws + "/sub").c_str(), 0755));
        ASSERT_EQ(0, symlink("../out", (ws + "/l").c_str()));
        ASSERT_EQ(0, symlink((top + "/out").c_str(), (ws + "/al").c_str()));
        ASSERT_EQ(0, symlink("../out/missing", (ws + "/dl").c_str()));
        const std::string path = ws + "/" + rel;
        StrBuf ours;
        ASSERT_TRUE(FileSys::RealPathAllowMissing(StrPtr(path.c_str()), &ours));

        const size_t slash = path.rfind('/');
        for (size_t at = path.find('/', ws.size() + 1); at != std::string::npos && at <= slash;
             at = path.find('/', at + 1))
            (void)mkdir(path.substr(0, at).c_str(), 0755);
        ASSERT_NE(nullptr, realpath(path.substr(0, slash).c_str(), buffer));
        EXPECT_EQ(std::string(buffer) + path.substr(slash), Str(ours));
    }
}

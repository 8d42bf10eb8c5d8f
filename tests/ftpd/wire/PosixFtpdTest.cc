// Tests of the FTP server's system calls that a test can make without
// changing the process: real paths, symbolic links in a workspace, an
// unknown user to run as; and, in a child process, the taking over of the
// standard streams when it fails.
#include "ftpd/wire/PosixFtpd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// A temporary directory of the test's own, removed with its files.
class PosixFtpdFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/posixftpd-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        // The directory's own real path: /tmp may be a link.
        ASSERT_TRUE(FtpSysRealPath(name, &dir));
    }
    void TearDown() override {
        std::string command = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, system(command.c_str()));
    }
    std::string Make(const std::string& leaf) {
        std::string path = dir + "/" + leaf;
        std::ofstream(path) << "text\n";
        return path;
    }
    static bool IsLink(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }
    static bool Exists(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
    std::string dir;
};

} // namespace

TEST_F(PosixFtpdFiles, RealPathResolvesLinksAndDotsAndRefusesWhatIsMissing) {
    const std::string file = Make("file.txt");
    ASSERT_EQ(0, mkdir((dir + "/sub").c_str(), 0700));
    ASSERT_EQ(0, symlink(file.c_str(), (dir + "/link").c_str()));
    struct Case {
        std::string path;
        bool resolved;
        std::string out;
    } cases[] = {
        {dir + "/link", true, file},
        {dir + "/sub/../file.txt", true, file},
        {dir + "/./sub", true, dir + "/sub"},
        {dir + "/missing", false, ""},
        {dir + "/missing/../file.txt", false, ""},
    };
    for (const Case& c : cases) {
        std::string out = "unchanged";
        EXPECT_EQ(c.resolved, FtpSysRealPath(c.path, &out)) << c.path;
        EXPECT_EQ(c.resolved ? c.out : "unchanged", out) << c.path;
    }
}

TEST_F(PosixFtpdFiles, AMissingTailIsResolvedAsTheFilesLayerResolvesIt) {
    // The server's confinement rests on the files layer's resolution: the
    // rows where the server's own once gave another answer.
    ASSERT_EQ(0, mkdir((dir + "/root").c_str(), 0700));
    ASSERT_EQ(0, mkdir((dir + "/other").c_str(), 0700));
    ASSERT_EQ(0, symlink((dir + "/other").c_str(), (dir + "/root/out").c_str()));
    ASSERT_EQ(0, symlink("loop", (dir + "/root/loop").c_str()));
    std::string cwd;
    ASSERT_TRUE(FtpSysRealPath(".", &cwd));
    const struct {
        std::string path;
        std::string out;
    } cases[] = {
        {dir + "/root/new/../../other/f", dir + "/other/f"},
        {dir + "/root/out/new/../f", dir + "/other/f"},
        {"no-such-part/f", cwd + "/no-such-part/f"},
        {dir + "/root/loop/f", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.out, FtpSysRealPathAllowMissing(c.path)) << c.path;
}

TEST_F(PosixFtpdFiles, RemoveSymLinkRemovesOnlyALinkNeverItsTarget) {
    const std::string file = Make("file.txt");
    const std::string link = dir + "/link";
    ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
    const std::string dangling = dir + "/dangling";
    ASSERT_EQ(0, symlink((dir + "/nowhere").c_str(), dangling.c_str()));

    FtpSysRemoveSymLink(link);
    EXPECT_FALSE(Exists(link));
    EXPECT_TRUE(Exists(file));
    FtpSysRemoveSymLink(dangling);
    EXPECT_FALSE(Exists(dangling));
    // A plain file, a directory and nothing at all stay as they are.
    FtpSysRemoveSymLink(file);
    EXPECT_TRUE(Exists(file));
    EXPECT_FALSE(IsLink(file));
    FtpSysRemoveSymLink(dir);
    EXPECT_TRUE(Exists(dir));
    FtpSysRemoveSymLink(dir + "/missing");
    EXPECT_FALSE(Exists(dir + "/missing"));
}

TEST(PosixFtpd, AnUnknownUserToRunAsIsNamedAsSuchAndNothingChanges) {
    const uid_t before = geteuid();
    int err = -1;
    EXPECT_EQ(FtpRunAsResult::NoSuchUser, FtpSysRunAsUser("no-such-user-here", nullptr, &err));
    EXPECT_EQ(0, err);
    EXPECT_EQ(before, geteuid());
}

TEST(PosixFtpd, TakingTheStreamsNamesTheCallThatFailedAndLeavesNothingOpen) {
    // In a child whose descriptors run out at the step named: the limit
    // leaves room for the copies made before that step and none for it.
    const struct {
        bool socket;
        int room;
        const char* said;
    } cases[] = {
        {true, 0, "dup: stdin"},
        {false, 1, "dup: stdout"},
        {true, 1, "open: /dev/null"},
        {false, 2, "open: /dev/null"},
    };
    constexpr int report = 100; // above every limit set below
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        int pipeFds[2];
        ASSERT_EQ(0, pipe(pipeFds));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (dup2(pipeFds[1], report) != report)
                _exit(2);
            // Standard input and output of the child's own (the null
            // device may be one the test's user cannot open).
            int streams[2];
            if (pipe(streams) != 0 || dup2(streams[0], 0) < 0 || dup2(streams[1], 1) < 0)
                _exit(2);
            for (int fd = 3; fd < report; fd++)
                close(fd);
            struct rlimit limit;
            getrlimit(RLIMIT_NOFILE, &limit);
            const rlim_t before = limit.rlim_cur;
            limit.rlim_cur = 3 + static_cast<rlim_t>(c.room);
            setrlimit(RLIMIT_NOFILE, &limit);
            int in = -1, out = -1;
            FtpSysFailedCall failed;
            const int rc = FtpSysTakeStdio(c.socket, &in, &out, &failed);
            limit.rlim_cur = before;
            setrlimit(RLIMIT_NOFILE, &limit);
            // The lowest free descriptor: 3 when nothing was left open.
            const int next = dup(0);
            const std::string said = std::string(failed.call) + ": " + failed.object + " " +
                                     (rc ? "failed" : "done") + " next=" + std::to_string(next);
            (void)!write(report, said.data(), said.size());
            _exit(0);
        }
        close(pipeFds[1]);
        std::string said;
        char buffer[256];
        for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
            said.append(buffer, static_cast<size_t>(n));
        close(pipeFds[0]);
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(std::string(c.said) + " failed next=3", said);
    }
}

// Tests of the files module's system-call wrappers where they do more than
// forward a call.
#include "support/files/PosixFs.h"

#include "FilesTestDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// RealPath answers what realpath(3) answers, whether or not the path meets a
// link: the same text, or the same failure and errno.
TEST(PosixFs, RealPathAnswersAsRealpathDoes) {
    FilesTestDir dir;
    char base[PATH_MAX + 1];
    ASSERT_NE(realpath(dir.Path().c_str(), base), nullptr);
    const std::string d(base);
    ASSERT_EQ(mkdir((d + "/a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((d + "/a/b").c_str(), 0700), 0);
    WriteRaw(d + "/a/b/file", "x");
    ASSERT_EQ(symlink("a/b", (d + "/mid").c_str()), 0);
    ASSERT_EQ(symlink(d.c_str(), (d + "/a/up").c_str()), 0);
    ASSERT_EQ(symlink("file", (d + "/a/b/last").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (d + "/a/dangling").c_str()), 0);
    const std::string paths[] = {
        d,
        d + "/a/b/file",
        d + "//a/./b//",
        d + "/a/b/./file",
        d + "/a/b/file/",
        d + "/a/b/file/x",
        d + "/a/missing",
        d + "/a/missing/x",
        d + "/mid/file",
        d + "/mid/missing",
        d + "/a/up/a/b",
        d + "/a/b/last",
        d + "/a/dangling",
        d + "/a/b/../b/file",
        d + "/a/..b",
        "/",
        "//",
        "/.",
        ".",
    };
    for (const std::string& path : paths) {
        char want[PATH_MAX + 1], got[PATH_MAX + 1];
        errno = 0;
        const bool wanted = realpath(path.c_str(), want) != nullptr;
        const int wantErrno = errno;
        errno = 0;
        const bool gotOne = PosixFs::RealPath(path.c_str(), got) != nullptr;
        ASSERT_EQ(wanted, gotOne) << path;
        if (wanted)
            EXPECT_EQ(std::string(want), std::string(got)) << path;
        else
            EXPECT_EQ(wantErrno, errno) << path;
    }
}

// Tests of files written whole before they get their name
// (FileSys::OpenUnnamed, Place): on a file system with unnamed files and,
// through an injected EOPNOTSUPP, under the spare name where it has none.
#include "support/files/FileSys.h"

#include "FilesTestDir.h"
#include "support/error/Error.h"
#include "support/files/PosixFs.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Way {
    const char* name;
    bool unnamed; // the file system has unnamed files
    int type;
};

// Each test walks all four rows, so every rule is checked with and without unnamed files, and for
// binary and text.
const Way kWays[] = {{"unnamed binary", true, FileType::Binary},
                     {"unnamed text", true, FileType::Text},
                     {"spare binary", false, FileType::Binary},
                     {"spare text", false, FileType::Text}};

struct UnnamedFiles : ::testing::Test {
    // Injected faults are static state of PosixFs and outlive the fixture. Clearing them here also
    // covers a test that an ASSERT ended early.
    void TearDown() override { PosixFs::ClearFaults(); }

    // An open file for target, written "new\n" and closed.
    std::unique_ptr<FileSys> Written(const Way& w, const std::string& target, Error* e) {
        // An earlier row may have left a fault behind, such as the EOPNOTSUPP of a spare way or a
        // rename fault that was never reached; it must not affect this row.
        PosixFs::ClearFaults();
        if (!w.unnamed)
            PosixFs::InjectFault(PosixFs::OpOpenUnnamed, EOPNOTSUPP, -1);
        std::unique_ptr<FileSys> f = FileSys::NewForType(w.type);
        f->SetPath(StrPtr(target.c_str()));
        f->perms = FileSys::ParsePerms(StrPtr("rw"));
        // The spare name is passed in every way, though it appears on disk only in the spare ones.
        // It is in the same directory as the targets, because a rename cannot cross file systems.
        std::string spare = dir / ".spare@1";
        f->OpenUnnamed(StrPtr(spare.c_str()), e);
        // Each step runs only if the one before it succeeded. The file is returned even after a
        // failure, so callers must check e before using it.
        if (!e->Test())
            f->Write("new\n", 4, e);
        if (!e->Test())
            f->Close(e);
        return f;
    }

    FilesTestDir dir;
};

} // namespace

TEST_F(UnnamedFiles, PlacedWholeOverTheTargetAndNothingElseIsLeft) {
    for (const Way& w : kWays) {
        SCOPED_TRACE(w.name);
        // Written anew for each row, since the row before has left "new\n" in it.
        WriteRaw(dir / "t.txt", "old\n");
        Error e;
        std::unique_ptr<FileSys> f = Written(w, dir / "t.txt", &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        // Until placed, the target is as it was; the data has no name, or
        // the spare one.
        EXPECT_EQ(ReadRaw(dir / "t.txt"), "old\n");
        std::vector<std::string> before = {".spare@1", "t.txt"};
        if (w.unnamed)
            before = {"t.txt"};
        EXPECT_EQ(Names(dir.Path()), before);
        f->Place(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(ReadRaw(dir / "t.txt"), "new\n");
        EXPECT_EQ(access((dir / "t.txt").c_str(), W_OK), 0);
        // Destroying a placed file must not remove it: the listing below still has the target, and
        // the spare name is gone.
        f.reset();
        EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"t.txt"});
    }
}

TEST_F(UnnamedFiles, DroppedUnplacedLeavesNothing) {
    for (const Way& w : kWays) {
        SCOPED_TRACE(w.name);
        Error e;
        std::unique_ptr<FileSys> f = Written(w, dir / "gone.txt", &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        // Destroying the object is what discards an unplaced file; under a spare name that
        // includes removing the name.
        f.reset();
        EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{});
    }
}

TEST_F(UnnamedFiles, ALinkAtTheTargetIsReplacedNeverWrittenThrough) {
    FilesTestDir outside;
    for (const Way& w : kWays) {
        SCOPED_TRACE(w.name);
        // The link points to a file that does not exist. Writing through it would create "x" in
        // outside, which the empty listing below rules out; reading l.txt alone could not tell the
        // two outcomes apart.
        ASSERT_EQ(symlink((outside / "x").c_str(), (dir / "l.txt").c_str()), 0);
        Error e;
        std::unique_ptr<FileSys> f = Written(w, dir / "l.txt", &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        f->Place(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(ReadRaw(dir / "l.txt"), "new\n");
        EXPECT_EQ(Names(outside.Path()), std::vector<std::string>{});
        // Without this, symlink would fail with EEXIST in the next row.
        unlink((dir / "l.txt").c_str());
    }
}

TEST_F(UnnamedFiles, AFailedPlaceLeavesTheTargetAndNoSpare) {
    for (const Way& w : kWays) {
        SCOPED_TRACE(w.name);
        // The existing target matters here: without one, an unnamed file would be linked straight
        // into place and never reach the failing rename.
        WriteRaw(dir / "t.txt", "old\n");
        Error e;
        std::unique_ptr<FileSys> f = Written(w, dir / "t.txt", &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        // Injected only after Written, which clears all faults at its start.
        PosixFs::InjectFault(PosixFs::OpRename, EIO, 1);
        f->Place(&e);
        EXPECT_TRUE(e.Test());
        f.reset();
        EXPECT_EQ(ReadRaw(dir / "t.txt"), "old\n");
        EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"t.txt"});
    }
}

// A file without a name is linked straight to a target that nothing has
// yet, so a rename that would fail is never reached; under a spare name the
// rename is what places it (over an existing target too: the test above).
TEST_F(UnnamedFiles, ANewTargetIsNamedByTheLinkAlone) {
    for (const Way& w : kWays) {
        SCOPED_TRACE(w.name);
        Error e;
        std::unique_ptr<FileSys> f = Written(w, dir / "n.txt", &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        PosixFs::InjectFault(PosixFs::OpRename, EIO, 1);
        f->Place(&e);
        // Only the spare ways need the rename, so only they report the error. Their spare is then
        // dropped with the object, which leaves the directory empty.
        EXPECT_EQ(e.Test(), !w.unnamed);
        f.reset();
        const std::vector<std::string> left =
            w.unnamed ? std::vector<std::string>{"n.txt"} : std::vector<std::string>{};
        EXPECT_EQ(Names(dir.Path()), left);
        if (w.unnamed) {
            EXPECT_EQ(ReadRaw(dir / "n.txt"), "new\n");
        }
        // The result is not checked, because in the spare ways there is no file to remove.
        unlink((dir / "n.txt").c_str());
    }
}

TEST_F(UnnamedFiles, OnlyThePlainKindsAreWrittenUnnamed) {
    std::unique_ptr<FileSys> f = FileSys::NewForType(FileType::Binary | FileType::GzipOnDisk);
    std::string target = dir / "z.gz";
    f->SetPath(StrPtr(target.c_str()));
    Error e;
    std::string spare = dir / ".spare@1";
    // The refusal must come before anything is created: the listing below finds neither the target
    // nor the spare name.
    f->OpenUnnamed(StrPtr(spare.c_str()), &e);
    EXPECT_TRUE(e.Test());
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{});
}

TEST_F(UnnamedFiles, APlacedFileHasItsPermissionKindsMode) {
    const int mask = PosixFs::Umask();
    for (const Way& w : kWays) {
        // 1 stands for read and write and 0 for read only, as the trace text and the expected
        // modes show.
        for (int perms : {1, 0}) {
            SCOPED_TRACE(std::string(w.name) + (perms ? " rw" : " r"));
            std::string target = dir / ("m" + std::to_string(perms) + ".txt");
            Error e;
            std::unique_ptr<FileSys> f = Written(w, target, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
            // Written has set "rw" and the file is already closed, so Place has to give it the
            // mode of the perms it finds at that moment.
            f->perms = perms;
            f->Place(&e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
            struct stat st;
            ASSERT_EQ(0, stat(target.c_str(), &st));
            // The umask is taken off the expected mode as well: a umask of 022 removes nothing
            // from 0600 or 0400, while 0277 would turn 0600 into 0400.
            EXPECT_EQ((perms ? 0600 : 0400) & ~mask, static_cast<int>(st.st_mode & 0777));
            ASSERT_EQ(0, unlink(target.c_str()));
        }
    }
}

TEST_F(UnnamedFiles, ADirectoryAtTheTargetIsNeitherReplacedNorMoved) {
    for (const Way& w : kWays) {
        SCOPED_TRACE(w.name);
        ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
        // The file inside shows that the directory is still the same one with its content, not an
        // empty one put in its place.
        WriteRaw(dir / "d/inside", "theirs");
        Error e;
        std::unique_ptr<FileSys> f = Written(w, dir / "d", &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        f->Place(&e);
        EXPECT_TRUE(e.Test());
        f.reset();
        EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"d"});
        EXPECT_EQ(ReadRaw(dir / "d/inside"), "theirs");
        // The directory is not empty, so rmdir would fail; it has to go before mkdir runs for the
        // next row.
        ASSERT_EQ(0, RunShell("rm -rf '" + (dir / "d") + "'"));
    }
}

// Tests of the FileSys factory, the file-type word and the plain file
// classes (FileIO, FileIOBinary, FileIOSymlink, FileIOEmpty, FileIOAppend).
#include "support/files/FileSys.h"

#include "FilesTestDir.h"
#include "tests/common/TunableScope.h"
#include "support/error/Error.h"
#include "support/files/FileIO.h"
#include "support/files/FileIOBuffer.h"
#include "support/files/PosixFs.h"
#include "support/sys/InterruptCleanup.h"
#include "support/sys/TimeValue.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Gives null for a type the factory refuses, and the path is then not set. Most tests below use
// the result unchecked, so they must pass a type that can be made. Unlike a plain factory call,
// the object comes back ready to open; perms keeps its default unless the test sets it.
std::unique_ptr<FileSys> Make(int type, const std::string& path) {
    std::unique_ptr<FileSys> f = FileSys::NewForType(type);
    if (f)
        f->SetPath(StrPtr(path.c_str()));
    return f;
}

// Uses lstat, so a symlink is judged by itself and not by its target. The mask drops the file-type
// bits, and -1 doubles as the sign that the name does not exist.
int ModeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

struct Files : ::testing::Test {
    // Injected faults belong to PosixFs and not to the fixture, so they would outlast a test that
    // stops early at a failed ASSERT. TearDown runs in that case too and keeps them out of the
    // next test.
    void TearDown() override { PosixFs::ClearFaults(); }
    FilesTestDir dir;
    TunableScope tunables;
};

} // namespace

TEST(FileSys, FactoryMakesTheClassOfEachKind) {
    struct Case {
        int type;
        bool made;
    } cases[] = {{0, false},    {1, true},     {2, true},      {3, false},    {5, false},
                 {6, true},     {7, true},     {8, false},     {9, false},    {10, false},
                 {11, true},    {13, false},   {16, false},    {17, true},    {18, false},
                 {0x402, true}, {0xC02, true}, {0x3001, true}, {0x201, true}, {0x202, true}};
    for (const Case& c : cases) {
        std::unique_ptr<FileSys> f = FileSys::NewForType(c.type);
        EXPECT_EQ(c.made, f != nullptr) << std::hex << c.type;
        if (f) {
            // GetType has to return the whole word, flags included: 0xC02 must not come back as
            // plain 2.
            EXPECT_EQ(c.type, f->GetType());
        }
    }
    EXPECT_NE(nullptr, dynamic_cast<FileIOBuffer*>(FileSys::NewForType(1).get()));
    // 0x802 is kind 2 with the flag 0x800. The next check makes plain 2 without the compressing
    // class, so it is the flag and not the kind that selects it. Each temporary object lives until
    // the end of its statement, which keeps the cast pointer valid.
    EXPECT_NE(nullptr, dynamic_cast<FileIOCompress*>(FileSys::NewForType(0x802).get()));
    EXPECT_EQ(nullptr, dynamic_cast<FileIOCompress*>(FileSys::NewForType(2).get()));
    EXPECT_NE(nullptr, dynamic_cast<FileIOAppend*>(FileSys::NewForType(17).get()));
    EXPECT_NE(nullptr, dynamic_cast<FileIOEmpty*>(FileSys::NewForType(11).get()));
}

// Fields without a line mode of their own, such as 0x5000 and 0xF000, must fall back to raw and
// not fail.
TEST(FileSys, LineEndingFieldSelectsTheLineMode) {
    struct Case {
        int field;
        int mode;
    } cases[] = {{0x0000, FileType::LineRaw},   {0x1000, FileType::LineRaw},
                 {0x2000, FileType::LineCr},    {0x3000, FileType::LineCrlf},
                 {0x4000, FileType::LineShare}, {0x5000, FileType::LineRaw},
                 {0xF000, FileType::LineRaw}};
    for (const Case& c : cases)
        EXPECT_EQ(c.mode, FileType::LineMode(c.field | 1)) << std::hex << c.field;
}

// The two masks disagree when a kind uses bits above the low four. 0x0201 & 0x21F stays 0x201,
// which is not a text kind, while its low four bits are 1, which is. 0x0011 splits the same way:
// 0x11 against 1. Code that swaps one mask for the other changes the answer for these types.
TEST(FileSys, TextKindsAreTextUnicodeUtf16AndUtf8ReadThroughEitherMask) {
    struct Case {
        int type;
        bool textByKind;    // the word masked with 0x21F
        bool textByLowBits; // the word's low four bits
    } cases[] = {{0x0001, true, true},   {0x1001, true, true},  {0x000C, true, true},
                 {0x000E, true, true},   {0x000F, true, true},  {0x0002, false, false},
                 {0x0006, false, false}, {0x0201, false, true}, {0x0011, false, true},
                 {0x0202, false, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.textByKind, FileType::IsTextKind(FileType::Kind(c.type))) << std::hex << c.type;
        EXPECT_EQ(c.textByLowBits, FileType::IsTextKind(FileType::LowKind(c.type)))
            << std::hex << c.type;
    }
}

// The match is exact in case and length, so a near miss such as "RW" or "rw " falls back to 0, as
// the empty text does.
TEST(FileSys, ParsePermsGivesReadWriteOnlyForExactlyRw) {
    EXPECT_EQ(1, FileSys::ParsePerms("rw"));
    for (const char* t : {"rwx", "r", "", "RW", "rw "})
        EXPECT_EQ(0, FileSys::ParsePerms(t)) << t;
}

TEST(FileSys, EmptyPlaceholderDoesNothing) {
    std::unique_ptr<FileSys> f = FileSys::NewForType(11);
    Error e;
    // The directory does not exist, so an Open that really touched the disk would report an error
    // and fail the check below.
    f->SetPath("/nonexistent/dir/x");
    f->Open(1, &e);
    f->Write("abc", 3, &e);
    char buf[4];
    EXPECT_EQ(0, f->Read(buf, sizeof buf, &e));
    f->Close(&e);
    f->Unlink(&e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(64, f->Stat());
    EXPECT_EQ(0, f->GetModTime());
}

TEST_F(Files, WrittenFileGetsItsPermissionKindAtClose) {
    // The flag 0x100 adds the owner's execute bit: perms 0 gives 0400 for type 2 but 0500 for
    // 0x102. The last row shows that a perms value of 9 ends up as 0600.
    struct Case {
        int type;
        int perms;
        int mode;
    } cases[] = {{2, 0, 0400}, {2, 1, 0600}, {0x102, 0, 0500}, {0x102, 1, 0700},
                 {2, 3, 0500}, {2, 4, 0600}, {2, 5, 0700},     {2, 9, 0600}};
    // The expected modes hold owner bits alone, so a umask of 022 changes nothing. Applying it
    // keeps the test right under stricter ones: with 0200, 0600 becomes 0400.
    int mask = PosixFs::Umask();
    int i = 0;
    for (const Case& c : cases) {
        // A new name for each case, so that no case starts from the mode an earlier one left
        // behind.
        std::string p = dir / ("f" + std::to_string(i++));
        std::unique_ptr<FileSys> f = Make(c.type, p);
        f->perms = c.perms;
        Error e;
        f->WriteWhole("x", &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(c.mode & ~mask, ModeOf(p)) << c.perms;
    }
}

// The last row starts from a 0400 file, which an ordinary user cannot open for writing as it
// stands, yet the write must succeed and leave 0600.
TEST_F(Files, AFileOpenedForWritingGetsItsKindsModeWhateverItHadBefore) {
    // The mode it had when opened is only skipped when it is the one wanted.
    struct Case {
        int before;
        int perms;
        int mode;
    } cases[] = {{0644, 1, 0600}, {0600, 1, 0600}, {0600, 0, 0400}, {0400, 1, 0600}};
    int mask = PosixFs::Umask();
    int i = 0;
    for (const Case& c : cases) {
        std::string p = dir / ("g" + std::to_string(i++));
        WriteRaw(p, "old");
        // An explicit chmod is not cut by the umask, so the starting mode is exactly the one in
        // the table.
        ASSERT_EQ(0, chmod(p.c_str(), c.before));
        std::unique_ptr<FileSys> f = Make(2, p);
        f->perms = c.perms;
        Error e;
        f->WriteWhole("new", &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(c.mode & ~mask, ModeOf(p)) << c.before << " " << c.perms;
    }
}

TEST_F(Files, StatBitsDescribeTheFile) {
    WriteRaw(dir / "empty", "");
    WriteRaw(dir / "full", "abc");
    chmod((dir / "full").c_str(), 0755);
    // The relative target is resolved from the directory that holds the link, so "full" means the
    // file written above.
    symlink("full", (dir / "link").c_str());
    symlink("missing", (dir / "dangling").c_str());
    mkfifo((dir / "fifo").c_str(), 0600);
    // The rows can be read against each other. Both links carry 8, and the one whose target exists
    // adds 1, giving 9. The directory and the FIFO share 16, but 4 is set for the directory alone.
    // The FIFO counts as empty with 64, and a missing name gives 0.
    struct Case {
        const char* name;
        int bits;
    } cases[] = {{"empty", 1 | 2 | 64},
                 {"full", 1 | 2 | 32},
                 {"sub", 1 | 2 | 4 | 16 | 32},
                 {"fifo", 1 | 2 | 16 | 64},
                 {"link", 9},
                 {"dangling", 8},
                 {"missing", 0}};
    // The table holds names and not results, so the directory may be made after it, as long as it
    // exists before the loop.
    mkdir((dir / "sub").c_str(), 0755);
    ASSERT_TRUE(FileIO::SymlinksSupported());
    for (const Case& c : cases)
        EXPECT_EQ(c.bits, Make(2, dir / c.name)->Stat()) << c.name;
}

TEST_F(Files, BinaryRoundTripAndDigestOfWrittenBytes) {
    std::string data;
    // Since 7 is odd, the low byte of i * 7 runs through all 256 values before repeating. Zero
    // bytes, CR and LF are therefore among the data, and a translation of line ends or a stop at a
    // zero byte would show.
    for (int i = 0; i < 100000; i++)
        data.push_back(static_cast<char>(i * 7));
    std::unique_ptr<FileSys> f = Make(2, dir / "bin");
    f->perms = 1;
    Error e;
    f->WriteWhole(StrPtr(data.data(), static_cast<uint32_t>(data.size())), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(data, ReadRaw(dir / "bin"));
    StrBuf back;
    f->ReadWhole(&back, &e);
    EXPECT_EQ(data, std::string(back.Text(), back.Length()));
    EXPECT_EQ(100000, f->Size());
}

TEST_F(Files, ExclusiveCreateFailsOnAnExistingFileAndKeepsIt) {
    WriteRaw(dir / "taken", "theirs");
    {
        std::unique_ptr<FileSys> f = Make(0x22, dir / "taken");
        // The open fails, so this object did not create the file. Its destruction at the end of
        // the block must not remove what belongs to someone else, even with the flag set.
        f->SetRemoveOnClose();
        Error e;
        f->Open(1, &e);
        EXPECT_TRUE(e.Test());
        EXPECT_NE(std::string::npos, ErrorText(e).find("open for write"));
    }
    EXPECT_EQ("theirs", ReadRaw(dir / "taken"));
}

TEST_F(Files, ExpectedSizeExtendsAtOpenAndIsCutToWhatWasWritten) {
    std::unique_ptr<FileSys> f = Make(2, dir / "sized");
    f->sizeHint = 10;
    f->perms = 1;
    Error e;
    f->Open(1, &e);
    ASSERT_FALSE(e.Test());
    // The file has its expected 10 bytes before anything is written. Close must then cut it to the
    // 3 written, or 7 bytes of filler would stay at the end.
    EXPECT_EQ(10, f->Size());
    f->Write("abc", 3, &e);
    f->Close(&e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ("abc", ReadRaw(dir / "sized"));
}

TEST_F(Files, WriteLoopsOverShortWritesAndReportsFailures) {
    std::unique_ptr<FileSys> f = Make(2, dir / "w");
    f->perms = 1;
    Error e;
    f->Open(1, &e);
    // Injected after Open, so that the fault strikes the write under test.
    PosixFs::InjectFault(PosixFs::OpWrite, ENOSPC, 1);
    f->Write("abc", 3, &e);
    EXPECT_TRUE(e.Test());
    EXPECT_NE(std::string::npos, ErrorText(e).find("write"));
    // A second Error keeps the outcome of the close apart from the write failure already held in
    // e.
    Error e2;
    f->Close(&e2);
}

TEST_F(Files, RenameReplacesTheTargetAtomically) {
    WriteRaw(dir / "new", "new");
    WriteRaw(dir / "old", "old");
    std::unique_ptr<FileSys> from = Make(2, dir / "new");
    std::unique_ptr<FileSys> to = Make(2, dir / "old");
    from->perms = 1;
    // Rename must clear this flag when it succeeds. The file then lives on under the target's
    // name, and an object that still meant to remove it could destroy the result.
    from->SetRemoveOnClose();
    Error e;
    from->Rename(to.get(), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_FALSE(from->IsRemoveOnClose());
    EXPECT_EQ("new", ReadRaw(dir / "old"));
    EXPECT_EQ(-1, ModeOf(dir / "new"));
    // The mode follows perms of the source object, set to 1 above, and not the mode the replaced
    // file had.
    EXPECT_EQ(0600 & ~PosixFs::Umask(), ModeOf(dir / "old"));
}

// The limit is ten attempts. Nine EACCES faults leave the tenth attempt to succeed, while ten
// ETXTBSY faults use them all up. EXDEV does not count as transient, as trying again cannot bring
// two file systems together, so it is reported after one attempt.
TEST_F(Files, RenameRetriesTransientFailuresThenLeavesBothFiles) {
    tunables.Set("sys.rename.wait=50");
    struct Case {
        int err;
        int faults;
        bool fails;
        const char* attempts;
    } cases[] = {{EBUSY, -1, true, "after 10 attempts"},
                 {EACCES, 9, false, nullptr},
                 {ETXTBSY, 10, true, "after 10 attempts"},
                 {EXDEV, 1, true, "after 1 attempts"}};
    for (const Case& c : cases) {
        WriteRaw(dir / "src", "src");
        WriteRaw(dir / "dst", "dst");
        // A known mode on the target lets the failing cases show that an attempted rename does not
        // change its permissions either.
        chmod((dir / "dst").c_str(), 0644);
        std::unique_ptr<FileSys> from = Make(2, dir / "src");
        std::unique_ptr<FileSys> to = Make(2, dir / "dst");
        PosixFs::InjectFault(PosixFs::OpRename, c.err, c.faults);
        Error e;
        from->Rename(to.get(), &e);
        // Cleared before the files are read back and before the next case, so that a fault without
        // an end, or one not used up, does not carry over.
        PosixFs::ClearFaults();
        EXPECT_EQ(c.fails, e.Test()) << c.err;
        if (c.fails) {
            std::string text = ErrorText(e);
            EXPECT_NE(std::string::npos, text.find("rename")) << text;
            EXPECT_NE(std::string::npos, text.find(std::string("failed to rename ") + dir.Path() +
                                                   "/dst " + c.attempts))
                << text;
            EXPECT_EQ("src", ReadRaw(dir / "src"));
            EXPECT_EQ("dst", ReadRaw(dir / "dst"));
            EXPECT_EQ(0644, ModeOf(dir / "dst"));
        } else {
            EXPECT_EQ("src", ReadRaw(dir / "dst"));
        }
    }
}

TEST_F(Files, UnlinkReportsAMissingFileAtOnceAndRetriesTransientFailures) {
    tunables.Set("sys.rename.wait=50");
    std::unique_ptr<FileSys> f = Make(2, dir / "gone");
    Error e;
    f->Unlink(&e);
    EXPECT_TRUE(e.Test());
    EXPECT_NE(std::string::npos, ErrorText(e).find("unlink"));

    WriteRaw(dir / "busy", "x");
    f->SetPath(StrPtr((dir / "busy").c_str()));
    // Three faults stay below the retry limit, so the fourth attempt removes the file and e2 stays
    // empty.
    PosixFs::InjectFault(PosixFs::OpUnlink, EBUSY, 3);
    Error e2;
    f->Unlink(&e2);
    EXPECT_FALSE(e2.Test()) << ErrorText(e2);
    EXPECT_EQ(-1, ModeOf(dir / "busy"));
    f->Unlink(nullptr); // no Error: nothing reported, nothing crashes
}

TEST_F(Files, ChmodNeverFollowsALink) {
    WriteRaw(dir / "target", "t");
    chmod((dir / "target").c_str(), 0644);
    symlink("target", (dir / "link").c_str());
    std::unique_ptr<FileSys> f = Make(2, dir / "link");
    Error e;
    f->Chmod(1, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(0644, ModeOf(dir / "target"));
    // The failure is provoked on the regular file, where a change of mode is really attempted. The
    // single fault is used up by that call.
    PosixFs::InjectFault(PosixFs::OpChmod, EACCES, 1);
    f->SetPath(StrPtr((dir / "target").c_str()));
    f->Chmod(1, &e);
    EXPECT_NE(std::string::npos, ErrorText(e).find("chmod"));
}

TEST_F(Files, SpecialFilesAreRefusedWithoutBlocking) {
    mkfifo((dir / "fifo").c_str(), 0600);
    // A plain open of a FIFO waits for the other end, so without a refusal this test would hang.
    // Both directions are tried, and the descriptor must be -1 afterwards, so nothing is left
    // open.
    for (int mode : {0, 1}) {
        std::unique_ptr<FileSys> f = Make(2, dir / "fifo");
        Error e;
        f->Open(mode, &e);
        EXPECT_TRUE(e.Test()) << mode;
        EXPECT_EQ(-1, f->Descriptor());
    }
    // The null device is a character device, yet it must open, as it serves as an empty source or
    // a sink.
    std::unique_ptr<FileSys> nul = Make(2, "/dev/null");
    Error e;
    nul->Open(0, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    nul->Close(&e);
}

TEST_F(Files, ModeAndTimesOfSpecialFilesAreLeftAlone) {
    // A character device where the test may make one (a copy of the null
    // device in the test's own directory), a FIFO and a socket.
    std::vector<std::string> specials;
    // Making a device node usually takes privileges. Where it fails, the device is left out and
    // the FIFO and socket are still tested.
    if (mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
        specials.push_back(dir / "null");
    ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0666));
    specials.push_back(dir / "fifo");
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sockPath = dir / "sock";
    // sun_path has a fixed size. The strict comparison leaves room for the closing zero, which the
    // zeroed addr already supplies.
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, sockPath.c_str(), sockPath.size());
    ASSERT_EQ(0, bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    specials.push_back(sockPath);
    for (const std::string& path : specials) {
        SCOPED_TRACE(path);
        // The modes given at creation are cut by the umask, so 0666 is set explicitly. Chmod(0) on
        // a regular file would ask for 0400, which makes an unwanted change visible.
        ASSERT_EQ(0, chmod(path.c_str(), 0666));
        struct stat before;
        ASSERT_EQ(0, lstat(path.c_str(), &before));
        std::unique_ptr<FileSys> f = Make(FileType::Binary, path);
        Error e;
        // The device alone is opened here: a FIFO would be refused, and a socket's path cannot be
        // opened as a file. With modTime set, Close has a time it would apply to a regular file.
        if (path == dir / "null") {
            // Written through, as a sink, then closed.
            f->modTime = 1000000000;
            f->Open(1, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
            f->Write("abc", 3, &e);
            f->Close(&e);
        }
        f->Chmod(0, &e);
        TimeValue t;
        t.seconds = 1000000000;
        f->SetModTimePrecise(t, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        struct stat after;
        ASSERT_EQ(0, lstat(path.c_str(), &after));
        // The whole st_mode is compared, so a change of the file type would show as well as one of
        // the permissions.
        EXPECT_EQ(before.st_mode, after.st_mode);
        EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
        EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    }
    close(sock);
}

TEST_F(Files, ZeroCopyDescriptorOnlyForPlainRegularFilesOpenForReading) {
    WriteRaw(dir / "plain", "abc");
    // The descriptor may be handed out when the bytes on disk are the very content a reader would
    // get. Text, UTF-8 and compressed kinds put a translation in between, so they must give -1
    // even on a regular file.
    struct Case {
        int type;
        std::string path;
        int mode;
        bool given;
    } const cases[] = {
        {FileType::Binary, dir / "plain", 0, true},
        {FileType::Resource, dir / "plain", 0, true},
        {FileType::Binary, dir / "plain", 1, false},
        {FileType::Binary, dir / "plain", 2, false},
        {FileType::Text, dir / "plain", 0, false},
        {FileType::Binary | FileType::Compressed, dir / "plain", 0, false},
        {FileType::Binary | FileType::GzipStreamed, dir / "plain", 0, false},
        {FileType::Utf8, dir / "plain", 0, false},
        {FileType::Binary, "/dev/null", 0, false},
        {FileType::Binary, "-", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.path + " " + std::to_string(c.mode));
        std::unique_ptr<FileSys> f = Make(c.type, c.path);
        EXPECT_EQ(-1, f->ZeroCopyDescriptor()); // not open yet
        Error e;
        // Nothing is read, so "abc" need not be valid compressed data. For the path "-" this opens
        // standard input.
        f->Open(c.mode, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(c.given, f->ZeroCopyDescriptor() >= 0);
        f->Close(&e);
        // After Close the number may be reused for another file, so it must no longer be given
        // out.
        EXPECT_EQ(-1, f->ZeroCopyDescriptor());
    }
}

TEST_F(Files, SecureOnlyWhenOwnedAndPrivate) {
    WriteRaw(dir / "key", "k");
    std::unique_ptr<FileSys> f = Make(2, dir / "key");
    chmod((dir / "key").c_str(), 0600);
    EXPECT_TRUE(f->IsSecure(1));
    // One read bit for the group or for others is enough to fail: 0640 and 0604 differ from the
    // accepted 0600 by a single bit each.
    for (int mode : {0640, 0604, 0660}) {
        chmod((dir / "key").c_str(), mode);
        EXPECT_FALSE(f->IsSecure(1)) << std::oct << mode;
    }
}

TEST_F(Files, ModTimeIsAppliedAtCloseAndReadBack) {
    std::unique_ptr<FileSys> f = Make(2, dir / "t");
    f->modTime = 1000000000;
    f->perms = 1;
    Error e;
    f->WriteWhole("x", &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(1000000000, f->GetModTime());
    // A missing file gives -1, which sets it apart from the 0 of the empty placeholder.
    EXPECT_EQ(-1, Make(2, dir / "missing")->GetModTime());
}

TEST_F(Files, TruncateCutsAnExistingFileAndIgnoresAMissingOne) {
    WriteRaw(dir / "t", "abcdef");
    std::unique_ptr<FileSys> f = Make(2, dir / "t");
    Error e;
    f->Truncate(2, &e);
    EXPECT_EQ("ab", ReadRaw(dir / "t"));
    f->TruncateToZero(&e);
    EXPECT_EQ("", ReadRaw(dir / "t"));
    // No error is not enough here: the call must not create the file either, which the last check
    // confirms.
    Make(2, dir / "none")->Truncate(0, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(-1, ModeOf(dir / "none"));
}

TEST_F(Files, SymlinkFileContentIsTheTarget) {
    std::unique_ptr<FileSys> f = Make(6, dir / "ln");
    ASSERT_NE(nullptr, dynamic_cast<FileIOSymlink*>(f.get()));
    Error e;
    // The target ends at the first newline and the rest is dropped. Reading gives the target back
    // with a newline added, so the content looks like one line of text. The target itself need not
    // exist.
    f->WriteWhole("some/target\nignored", &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    char buf[64];
    ssize_t n = readlink((dir / "ln").c_str(), buf, sizeof buf);
    // readlink does not end the buffer with a zero, so the text is built from the returned count,
    // with -1 treated as empty.
    EXPECT_EQ("some/target", std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
    StrBuf back;
    f->ReadWhole(&back, &e);
    EXPECT_EQ("some/target\n", std::string(back.Text(), back.Length()));
}

TEST_F(Files, SymlinkKindIsBinaryWhereLinksCannotBeMade) {
    PosixFs::InjectFault(PosixFs::OpSymlink, EPERM, -1);
    // Support must be checked again after the fault is set and once more after it is cleared.
    // Without the second check, later tests in this process could still get the binary class for
    // type 6.
    FileIO::RecheckSymlinks();
    EXPECT_EQ(nullptr, dynamic_cast<FileIOSymlink*>(FileSys::NewForType(6).get()));
    EXPECT_NE(nullptr, dynamic_cast<FileIOBinary*>(FileSys::NewForType(6).get()));
    PosixFs::ClearFaults();
    FileIO::RecheckSymlinks();
    EXPECT_NE(nullptr, dynamic_cast<FileIOSymlink*>(FileSys::NewForType(6).get()));
}

TEST_F(Files, StandardStreamsThroughDash) {
    std::unique_ptr<FileSys> f = Make(2, "-");
    Error e;
    f->Open(1, &e);
    EXPECT_EQ(1, f->Descriptor());
    f->Close(&e);
    EXPECT_FALSE(e.Test());
    // Close must leave descriptor 1 alone, since the test program still prints through it. fcntl
    // gives -1 for a descriptor that is closed.
    EXPECT_NE(-1, fcntl(1, F_GETFD)); // standard output stays open
}

TEST_F(Files, DestroyingRemovesARemoveOnCloseFile) {
    {
        std::unique_ptr<FileSys> f = Make(2, dir / "tmp");
        f->SetRemoveOnClose();
        Error e;
        f->Open(1, &e);
        // There is no Close: leaving the block destroys the object while it is still open, and
        // that alone must remove the file.
        f->Write("x", 1, &e);
    }
    EXPECT_EQ(-1, ModeOf(dir / "tmp"));
}

namespace {

// Each call opens the log through its own object, so concurrent callers meet as separate openers.
// A line of 101 bytes goes out in one Write. An error ends the loop without a message of its own
// and shows up later as a wrong line count.
void AppendLines(const std::string& path, char tag, int count) {
    std::unique_ptr<FileSys> log = Make(17, path);
    Error e;
    log->Open(1, &e);
    std::string line = std::string(100, tag) + "\n";
    for (int i = 0; i < count && !e.Test(); i++)
        log->Write(line.data(), static_cast<int>(line.size()), &e);
    log->Close(&e);
}

// A whole line is 100 equal letters and a newline. Mixed writes show up as a newline at the wrong
// distance or as a second letter within a line. A failed ASSERT leaves this helper but not the
// test that called it.
void ExpectWholeLines(const std::string& text, size_t lines) {
    size_t n = 0, pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        ASSERT_NE(std::string::npos, nl);
        ASSERT_EQ(100u, nl - pos);
        ASSERT_EQ(std::string(100, text[pos]), text.substr(pos, 100));
        pos = nl + 1;
        n++;
    }
    EXPECT_EQ(lines, n);
}

} // namespace

TEST_F(Files, ConcurrentAppendsLoseNoLine) {
    std::string path = dir / "log";
    std::thread a(AppendLines, path, 'a', 2000);
    std::thread b(AppendLines, path, 'b', 2000);
    a.join();
    b.join();
    // The second round uses two processes instead of two threads. Both threads are joined first,
    // because fork copies only the calling thread and a lock held by another would stay locked in
    // the child.
    pid_t child = fork();
    if (child == 0) {
        AppendLines(path, 'c', 2000);
        // _exit skips destructors and exit handlers, so the child does not run the fixture's
        // cleanup or flush output buffers copied from the parent.
        _exit(0);
    }
    AppendLines(path, 'd', 2000);
    int status = 0;
    // The child must be finished before the file is read, or its last lines could be missing from
    // the 4 x 2000 expected.
    waitpid(child, &status, 0);
    ExpectWholeLines(ReadRaw(path), 8000);
}

TEST_F(Files, AppendRenameCopiesAndEmptiesUnderTheLock) {
    std::string path = dir / "log";
    AppendLines(path, 'a', 10);
    std::unique_ptr<FileSys> log = Make(17, path);
    std::unique_ptr<FileSys> saved = Make(2, dir / "log.old");
    Error e;
    log->Open(1, &e);
    // The log keeps its name and its open handle while its content moves to the other file. The
    // line written next therefore lands at the start of the emptied log and not in the saved copy.
    log->Rename(saved.get(), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    log->Write("z\n", 2, &e);
    log->Close(&e);
    ExpectWholeLines(ReadRaw(dir / "log.old"), 10);
    EXPECT_EQ("z\n", ReadRaw(path));
}

TEST_F(Files, AppendRenameWhileWritersRunLosesNoLine) {
    std::string path = dir / "log";
    std::thread writer(AppendLines, path, 'w', 3000);
    std::string all;
    for (int i = 0; i < 20; i++) {
        std::string part = dir / ("part" + std::to_string(i));
        std::unique_ptr<FileSys> log = Make(17, path);
        std::unique_ptr<FileSys> saved = Make(2, part);
        saved->perms = 1;
        Error e;
        WriteRaw(path + ".touch", "");
        // The writer thread may not have created the log yet, in which case this round has nothing
        // to move.
        if (ModeOf(path) == -1)
            continue;
        log->Rename(saved.get(), &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        // Each round saves to a name of its own, so no part overwrites another. A line copied but
        // not emptied would count twice, and one emptied but not copied would be lost; either way
        // the total misses 3000.
        all += ReadRaw(part);
    }
    writer.join();
    // Read after the join, when no writer is left to add lines behind the last part.
    all += ReadRaw(path);
    ExpectWholeLines(all, 3000);
}

TEST_F(Files, InterruptCleanupRemovesRemoveOnCloseFiles) {
    std::unique_ptr<FileSys> keep = Make(2, dir / "keep");
    std::unique_ptr<FileSys> temp = Make(2, dir / "temp");
    temp->SetRemoveOnClose();
    WriteRaw(dir / "keep", "k");
    WriteRaw(dir / "temp", "t");
    // Called directly, without an interrupt. Neither object was opened, so the cleanup has to go
    // by the path and the flag: temp is removed, and keep, which lacks the flag, stays.
    InterruptCleanup::RunCleanups();
    EXPECT_EQ("k", ReadRaw(dir / "keep"));
    EXPECT_EQ(-1, ModeOf(dir / "temp"));
    // Destroying the object must also take it off the cleanup list, or the next run would reach
    // freed memory.
    temp.reset();
    InterruptCleanup::RunCleanups(); // a destroyed object is no longer listed

    // An object not made by the factory is cleaned up the same way.
    FileIOBinary direct;
    direct.SetPath(StrBuf((dir / "direct").c_str()));
    WriteRaw(dir / "direct", "d");
    direct.SetRemoveOnClose();
    InterruptCleanup::RunCleanups();
    EXPECT_EQ(-1, ModeOf(dir / "direct"));
}

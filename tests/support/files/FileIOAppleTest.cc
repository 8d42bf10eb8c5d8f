// Tests of the Apple files: the AppleSingle / AppleDouble parser (any
// chunking, offsets, malformed and cut streams), the combiner (magic, spill
// file) and FileIOApple (the pair written, read, renamed and operated on).
#include "support/files/FileIOApple.h"

#include "FilesTestDir.h"
#include "support/error/Error.h"
#include "support/files/PosixFs.h"
#include "support/sys/InterruptCleanup.h"

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sys/stat.h>

namespace {

// The four bytes of v, highest first, whatever the byte order of the host: 300 is 0x0000012C and
// gives 00 00 01 2C. The header fields of these streams are stored this way.
std::string Be32(uint32_t v) {
    std::string s(4, '\0');
    s[0] = char(v >> 24);
    s[1] = char(v >> 16);
    s[2] = char(v >> 8);
    s[3] = char(v);
    return s;
}

// Holds no offset or length, since Stream works both out from the order and size of the data.
struct EntrySpec {
    uint32_t id;
    std::string data;
};

// A stream with the entries back to back in descriptor order.
std::string Stream(uint32_t magic, const std::vector<EntrySpec>& entries) {
    // Magic, version and 16 filler bytes make 24 bytes; the two-byte entry count that follows
    // brings the fixed header to 26.
    std::string head = Be32(magic) + Be32(0x00020000) + std::string(16, '\0');
    head += char(entries.size() >> 8);
    head += char(entries.size());
    // Data starts behind the header and one 12-byte descriptor (id, offset, length) per entry:
    // with two entries at 26 + 24 = 50. The tests below that patch or cut a stream count on this
    // layout.
    uint32_t offset = 26 + 12 * uint32_t(entries.size());
    std::string body;
    for (const EntrySpec& e : entries) {
        head += Be32(e.id) + Be32(offset) + Be32(uint32_t(e.data.size()));
        offset += uint32_t(e.data.size());
        body += e.data;
    }
    return head + body;
}

// Single marks a stream that carries the data fork (entry 1), Double one that holds just the other
// entries, as in the header file.
const uint32_t Single = 0x00051600;
const uint32_t Double = 0x00051607;

// A handler that keeps every entry it is given.
struct Recorder : AppleFork {
    // Taking any id keeps the missing-handler error out of the tests that use this type.
    bool Accepts(int) override { return true; }
    void OpenEntry(int id, Error*) override {
        order.push_back(id);
        current = id;
        // Makes an empty string for the entry, so that one without data is recorded even if no
        // WriteEntry follows.
        got[id];
    }
    // Appends, because the data of one entry may arrive in several calls when the stream is fed in
    // small pieces.
    void WriteEntry(const char* bytes, int length, Error*) override {
        got[current].append(bytes, size_t(length));
    }
    void CloseEntry(Error*) override { closed++; }
    std::vector<int> order;
    std::map<int, std::string> got;
    int current = 0;
    int closed = 0;
};

// Copies by length, so a zero byte within the text doesn't end it.
std::string Str(const StrPtr& s) {
    return std::string(s.Text(), s.Length());
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

struct AppleFiles : ::testing::Test {
    // Sends the spill files into the test directory, where OtherFiles can find any that are left
    // behind.
    void SetUp() override { setenv("TEMP", dir.Path().c_str(), 1); }
    void TearDown() override { unsetenv("TEMP"); }

    std::unique_ptr<FileSys> Apple(const std::string& name) {
        std::unique_ptr<FileSys> f = FileSys::NewForType(FileType::Apple);
        f->SetPath(StrPtr((dir / name).c_str()));
        f->perms = 1;
        return f;
    }

    // Writes a stream to name in chunks of the given size; the close's error.
    std::string Write(const std::string& name, const std::string& stream, size_t chunk = 4096) {
        std::unique_ptr<FileSys> f = Apple(name);
        Error e;
        f->Open(1, &e);
        // Stops at the first error. The last chunk may be short: 10 bytes in chunks of 4 go out as
        // 4, 4 and 2. An empty stream makes no Write call at all.
        for (size_t i = 0; i < stream.size() && !e.Test(); i += chunk)
            f->Write(stream.data() + i, int(std::min(chunk, stream.size() - i)), &e);
        // Close runs even after a failed write, and with the same Error, because a stream that was
        // cut short can't be told from an unfinished one until it is closed.
        f->Close(&e);
        return e.Test() ? ErrorText(e) : "";
    }

    std::string Read(const std::string& name, std::string* error = nullptr) {
        std::unique_ptr<FileSys> f = Apple(name);
        Error e;
        f->Open(0, &e);
        std::string out;
        char buf[1000];
        int n;
        // The order of the conditions matters: after a failed Open or Read there is no further
        // Read, and n is not looked at before it has been set.
        while (!e.Test() && (n = f->Read(buf, sizeof buf, &e)) > 0)
            out.append(buf, size_t(n));
        f->Close(&e);
        if (error)
            *error = e.Test() ? ErrorText(e) : "";
        return out;
    }

    // How many names the test directory holds beyond the given ones.
    int OtherFiles(std::set<std::string> known) {
        int n = 0;
        DIR* d = opendir(dir.Path().c_str());
        // Known names need not exist; they are just left out of the count. A result of 0 therefore
        // shows that no temporary file was left, not that the known files are there.
        while (dirent* ent = readdir(d)) {
            std::string name = ent->d_name;
            if (name != "." && name != ".." && !known.count(name))
                n++;
        }
        closedir(d);
        return n;
    }

    FilesTestDir dir;
};

} // namespace

TEST(AppleForkSplit, OneByteFeedsGiveTheSameEntriesAsOneFeed) {
    std::string s = Stream(Single, {{1, "data fork"}, {2, std::string("res\0ource", 9)}, {9, ""}});
    // One-byte feeds cut each header field and entry across calls, and 7 doesn't divide evenly
    // into the 4-byte fields. Entry 9 is empty and starts at 80, the very end of the stream, yet
    // it must be opened and closed like the others.
    for (size_t chunk : {size_t(1), size_t(7), s.size()}) {
        Recorder r;
        AppleForkSplit split;
        split.AddHandler(&r);
        Error e;
        for (size_t i = 0; i < s.size(); i += chunk)
            split.Feed(s.data() + i, int(std::min(chunk, s.size() - i)), &e);
        split.Finish(&e);
        ASSERT_FALSE(e.Test()) << chunk << ErrorText(e);
        EXPECT_EQ(r.order, (std::vector<int>{1, 2, 9})) << chunk;
        EXPECT_EQ(r.got[1], "data fork");
        EXPECT_EQ(r.got[2], std::string("res\0ource", 9));
        EXPECT_EQ(r.got[9], "");
        EXPECT_EQ(r.closed, 3);
    }
}

TEST(AppleForkSplit, HonoursOffsetsWithGapsAndEntriesOutOfOrder) {
    // Descriptors: id 2 at 60 (after a gap), id 1 at 50; the data of id 1
    // comes first in the stream.
    std::string s =
        Be32(Double) + Be32(0x00020000) + std::string(16, '\0') + std::string("\0\2", 2);
    s += Be32(2) + Be32(60) + Be32(3);
    s += Be32(1) + Be32(50) + Be32(4);
    // The two descriptors end at 26 + 24 = 50, so the first filler has length 0. DATA takes 50 to
    // 53, six dashes fill 54 to 59, and RES starts at 60 as its descriptor says.
    s += std::string(50 - s.size(), '-') + "DATA" + std::string(6, '-') + "RES";
    for (size_t chunk : {size_t(1), s.size()}) {
        Recorder r;
        AppleForkSplit split;
        split.AddHandler(&r);
        Error e;
        for (size_t i = 0; i < s.size(); i += chunk)
            split.Feed(s.data() + i, int(std::min(chunk, s.size() - i)), &e);
        split.Finish(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        // Entries are delivered by their place in the stream, not in the order of their
        // descriptors.
        EXPECT_EQ(r.order, (std::vector<int>{1, 2}));
        EXPECT_EQ(r.got[1], "DATA");
        EXPECT_EQ(r.got[2], "RES");
    }
}

TEST(AppleForkSplit, MalformedAndCutStreamsAreRefused) {
    // The cases below count on this layout: descriptors at 26 and 38, "abcd" at 50, "efgh" at 54,
    // end at 58. Within a descriptor the offset field is at +4 and the length at +8.
    std::string good = Stream(Single, {{1, "abcd"}, {2, "efgh"}});
    std::string many = Be32(Single) + Be32(0x00020000) + std::string(16, '\0');
    // The count is refused by itself: no descriptors follow, yet the answer is a bad header and
    // not a premature end.
    many += char(1001 >> 8);
    many += char(1001 & 0xFF);
    std::string inside = good;
    inside.replace(26 + 4, 4, Be32(30)); // first entry starts inside the descriptors
    std::string overlap = good;
    overlap.replace(26 + 12 + 4, 4, Be32(26 + 24 + 2)); // second starts inside the first
    std::string beyond = good;
    // The second entry starts at 54, and 54 + 0xFFFFFFF0 wraps to 38 in 32 bits. The end has to be
    // worked out in a wider type, or it would look like a small offset.
    beyond.replace(26 + 12 + 8, 4, Be32(0xFFFFFFF0u)); // ends past 4 GiB
    std::string version = good;
    version[5] = 3;
    std::string magic = good;
    magic[3] = 0x01;
    struct {
        const char* name;
        std::string stream;
        const char* message;
        int severity;
    } cases[] = {
        {"1001 entries", many, "Bad AppleSingle/Double header.", E_FAILED},
        {"version", version, "Bad AppleSingle/Double header.", E_FAILED},
        {"magic", magic, "Bad AppleSingle/Double header.", E_FAILED},
        {"trailing bytes", good + "z", "AppleSingle/Double corrupted.", E_FAILED},
        {"offset in descriptors", inside, "AppleSingle/Double corrupted.", E_FAILED},
        {"overlap", overlap, "AppleSingle/Double corrupted.", E_FAILED},
        {"beyond 4 GiB", beyond, "AppleSingle/Double corrupted.", E_FAILED},
        {"cut in header", good.substr(0, 20), "Premature end of AppleSingle/Double data.",
         E_FAILED},
        {"cut in descriptors", good.substr(0, 30), "Premature end of AppleSingle/Double data.",
         E_FAILED},
        {"cut between entries", good.substr(0, 54), "Premature end of AppleSingle/Double data.",
         E_FAILED},
        {"cut inside an entry", good.substr(0, 56), "Premature end of AppleSingle/Double data.",
         E_FAILED},
    };
    for (const auto& c : cases) {
        Recorder r;
        AppleForkSplit split;
        split.AddHandler(&r);
        Error e;
        split.Feed(c.stream.data(), int(c.stream.size()), &e);
        // Finish gets the Error that Feed may have set. The text must equal one message exactly,
        // so Finish may not add a second after a failed Feed. For the cut streams the error has to
        // come from Finish, as Feed can't know that no more bytes will follow.
        split.Finish(&e);
        EXPECT_EQ(ErrorText(e), c.message) << c.name;
        EXPECT_EQ(e.GetSeverity(), c.severity) << c.name;
    }
    // An empty stream is no entries at all.
    AppleForkSplit split;
    Error e;
    // Finish without any Feed is no error here. FileIOApple is stricter: closing a file to which
    // nothing was written reports a premature end, as the cut at 0 further down shows.
    split.Finish(&e);
    EXPECT_FALSE(e.Test());
}

TEST(AppleForkSplit, EntryWithoutHandlerIsFatal) {
    std::string s = Stream(Single, {{1, "abcd"}, {2, "efgh"}});
    FilesTestDir dir;
    std::unique_ptr<FileSys> sink = FileSys::NewForType(FileType::Binary);
    sink->SetPath(StrPtr((dir / "data").c_str()));
    // The data fork handler is the only one added, so entry 2 finds no taker. That is fatal,
    // unlike the E_FAILED of a malformed stream. Locals go in reverse order, so sink outlives
    // data, which was given a bare pointer to it.
    DataFork data(sink.get());
    AppleForkSplit split;
    split.AddHandler(&data);
    Error e;
    split.Feed(s.data(), int(s.size()), &e);
    EXPECT_EQ(ErrorText(e), "Missing AppleSingle/Double handler.");
    EXPECT_EQ(e.GetSeverity(), E_FATAL);
}

TEST(AppleForkCombine, MagicSaysWhetherTheDataForkIsIn) {
    for (bool withData : {false, true}) {
        AppleForkCombine c;
        Error e;
        c.OpenEntry(2, &e);
        c.WriteEntry("rsrc", 4, &e);
        c.CloseEntry(&e);
        if (withData) {
            c.OpenEntry(1, &e);
            c.WriteEntry("data", 4, &e);
            c.CloseEntry(&e);
        }
        char buf[200];
        // The buffer has room for the whole result, 42 bytes without the data fork and 58 with it,
        // so one call must return all of it and the next 0. Magic, count and lengths stand ahead
        // of the data, which is why the entries are closed before reading.
        int n = c.ReadCombined(buf, sizeof buf, &e);
        std::string want =
            withData ? Stream(Single, {{2, "rsrc"}, {1, "data"}}) : Stream(Double, {{2, "rsrc"}});
        EXPECT_EQ(std::string(buf, size_t(n)), want);
        EXPECT_EQ(c.ReadCombined(buf, sizeof buf, &e), 0);
    }
}

TEST_F(AppleFiles, WritingSplitsIntoDataFileAndHeaderFile) {
    std::string resource(300, 'r');
    ASSERT_EQ(Write("x", Stream(Single, {{1, "the data"}, {2, resource}})), "");
    EXPECT_EQ(ReadRaw(dir / "x"), "the data");
    std::string header = ReadRaw(dir / "%x");
    EXPECT_EQ(header, Stream(Double, {{2, resource}}));
    // With the data fork gone one descriptor is left, so the resource starts at 26 + 12 = 38. Its
    // offset must be computed anew, as it was further back in the stream written.
    EXPECT_EQ(header.substr(26, 12), Be32(2) + Be32(38) + Be32(300));
    // Nothing else was left beside them.
    EXPECT_EQ(OtherFiles({"x", "%x"}), 0);
}

TEST_F(AppleFiles, ReadingJoinsHeaderEntriesAndDataFork) {
    WriteRaw(dir / "x", "the data");
    WriteRaw(dir / "%x", Stream(Double, {{2, "rsrc"}, {9, "finder"}}));
    // The entries of the header file keep their order, the data fork is put last, and the magic
    // changes from Double to Single.
    EXPECT_EQ(Read("x"), Stream(Single, {{2, "rsrc"}, {9, "finder"}, {1, "the data"}}));

    // An empty header file counts as one without entries, whereas a missing one, tried next, is an
    // error.
    WriteRaw(dir / "%x", "");
    EXPECT_EQ(Read("x"), Stream(Single, {{1, "the data"}}));

    RunShell("rm -f '" + (dir / "%x") + "'");
    std::string error;
    Read("x", &error);
    EXPECT_NE(error.find("Unable to read AppleDouble Header."), std::string::npos) << error;

    // Now the other half is missing: %y is there but y is not, and the message names the data
    // instead of the header.
    WriteRaw(dir / "%y", Stream(Double, {{2, "rsrc"}}));
    Read("y", &error);
    EXPECT_NE(error.find("Unable to read AppleDouble Data."), std::string::npos) << error;
}

TEST_F(AppleFiles, RoundTripInOneByteWrites) {
    std::string s = Stream(Single, {{3, "name"}, {1, std::string("d\0ta", 4)}, {2, "rsrc"}});
    ASSERT_EQ(Write("x", s, 1), "");
    // The entries come back as 3, 2, 1 although they were written as 3, 1, 2: the data fork lives
    // in its own file and is joined on at the end.
    EXPECT_EQ(Read("x"), Stream(Single, {{3, "name"}, {2, "rsrc"}, {1, std::string("d\0ta", 4)}}));
}

TEST_F(AppleFiles, CutOrBadStreamLeavesTheGoodPairAsItWas) {
    ASSERT_EQ(Write("x", Stream(Single, {{1, "old data"}, {2, "old rsrc"}})), "");
    std::string oldData = ReadRaw(dir / "x"), oldHeader = ReadRaw(dir / "%x");
    std::string next = Stream(Single, {{2, "new rsrc"}, {1, "new data"}});
    // In next the first entry takes 50 to 57 and the second 58 to 65. The cuts fall before the
    // header, in it, in the second descriptor, inside the first entry, exactly between the entries
    // and one byte before the end.
    struct {
        size_t keep;
        const char* message;
    } cuts[] = {
        {0, "Premature end"}, // nothing arrived: not even the header
        {20, "Premature end"},
        {40, "Premature end"},
        {26 + 24 + 3, "Premature end"},
        {26 + 24 + 8, "Premature end"},
        {next.size() - 1, "Premature end"},
    };
    for (const auto& c : cuts) {
        std::string error = Write("x", next.substr(0, c.keep));
        EXPECT_NE(error.find(c.message), std::string::npos) << c.keep << " " << error;
        // The old pair may be replaced only once the whole stream has proved good, so after each
        // cut both files are unchanged and no temporary file remains.
        EXPECT_EQ(ReadRaw(dir / "x"), oldData) << c.keep;
        EXPECT_EQ(ReadRaw(dir / "%x"), oldHeader) << c.keep;
        EXPECT_EQ(OtherFiles({"x", "%x"}), 0) << c.keep;
    }
    // The layout of this stream is sound; what is refused is the same id given twice.
    std::string twice = Write("x", Stream(Single, {{1, "one"}, {1, "two"}}));
    EXPECT_NE(twice.find("AppleSingle/Double corrupted."), std::string::npos) << twice;
    EXPECT_EQ(ReadRaw(dir / "x"), oldData);
    EXPECT_EQ(OtherFiles({"x", "%x"}), 0);

    // Both entries are complete when the junk arrives, so a finished entry is not yet a reason to
    // replace the old files.
    std::string error = Write("x", next + "junk");
    EXPECT_NE(error.find("AppleSingle/Double corrupted."), std::string::npos) << error;
    EXPECT_EQ(ReadRaw(dir / "x"), oldData);
    EXPECT_EQ(ReadRaw(dir / "%x"), oldHeader);

    // The failures before must not stand in the way of a good write to the same name.
    ASSERT_EQ(Write("x", next), "");
    EXPECT_EQ(ReadRaw(dir / "x"), "new data");
}

TEST_F(AppleFiles, LargeResourceForkSpillsToAPrivateTemporaryFile) {
    std::string resource;
    // A repeating alphabet rather than a single letter, so that most lost or misplaced pieces
    // change the content and not just the length.
    for (int i = 0; i < 150000; i++)
        resource += char('a' + i % 26);
    std::string s = Stream(Single, {{1, "d"}, {2, resource}});
    std::unique_ptr<FileSys> f = Apple("x");
    auto* apple = dynamic_cast<FileIOApple*>(f.get());
    ASSERT_NE(apple, nullptr);
    Error e;
    f->Open(1, &e);
    f->Write(s.data(), int(s.size()), &e);
    // Taken while the file is still open, because Close removes the spill file and its name is
    // needed for the check afterwards.
    std::string spill = Str(apple->SpillPath());
    ASSERT_FALSE(spill.empty());
    EXPECT_EQ(spill.substr(0, dir.Path().size()), dir.Path());
    struct stat st;
    ASSERT_EQ(stat(spill.c_str(), &st), 0);
    // Group and others must have no access at all to the spilled data.
    EXPECT_EQ(st.st_mode & 0077, 0u);
    f->Close(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_FALSE(Exists(spill));
    EXPECT_EQ(ReadRaw(dir / "%x"), Stream(Double, {{2, resource}}));

    // Reading spills too; the file goes with the object.
    std::unique_ptr<FileSys> r = Apple("x");
    r->Open(0, &e);
    // The path is there before the first Read, so Open has already gathered the entries of the
    // header file.
    std::string readSpill = Str(dynamic_cast<FileIOApple*>(r.get())->SpillPath());
    ASSERT_FALSE(readSpill.empty());
    EXPECT_TRUE(Exists(readSpill));
    std::string out;
    char buf[4096];
    int n;
    while ((n = r->Read(buf, sizeof buf, &e)) > 0)
        out.append(buf, size_t(n));
    EXPECT_EQ(out, Stream(Single, {{2, resource}, {1, "d"}}));
    // Destroyed without a Close: the destructor alone has to remove the spill file.
    r.reset();
    EXPECT_FALSE(Exists(readSpill));
}

TEST_F(AppleFiles, SpillFileIsRemovedAtInterrupt) {
    std::string resource(200000, 'q');
    std::string s = Stream(Single, {{2, resource}});
    std::unique_ptr<FileSys> f = Apple("x");
    Error e;
    f->Open(1, &e);
    f->Write(s.data(), int(s.size()), &e);
    std::string spill = Str(dynamic_cast<FileIOApple*>(f.get())->SpillPath());
    ASSERT_TRUE(Exists(spill));
    // Runs the registered cleanups directly, without a signal. f is still open and alive, so the
    // removal can't be the work of Close or of the destructor.
    InterruptCleanup::RunCleanups();
    EXPECT_FALSE(Exists(spill));
}

TEST_F(AppleFiles, RenameOntoAPlainTargetMovesBothFiles) {
    ASSERT_EQ(Write("x", Stream(Single, {{1, "data"}, {2, "rsrc"}})), "");
    std::unique_ptr<FileSys> from = Apple("x");
    // The target is a plain binary file that has no header path of its own, yet the header must
    // arrive beside it as %y.
    std::unique_ptr<FileSys> to = FileSys::NewForType(FileType::Binary);
    to->SetPath(StrPtr((dir / "y").c_str()));
    Error e;
    from->Rename(to.get(), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_FALSE(Exists(dir / "x"));
    EXPECT_FALSE(Exists(dir / "%x"));
    EXPECT_EQ(ReadRaw(dir / "y"), "data");
    EXPECT_EQ(ReadRaw(dir / "%y"), Stream(Double, {{2, "rsrc"}}));
    EXPECT_FALSE(from->IsRemoveOnClose());
}

TEST_F(AppleFiles, PairOperationsReachBothFiles) {
    ASSERT_EQ(Write("x", Stream(Single, {{1, "data"}, {2, "rsrc"}})), "");
    std::unique_ptr<FileSys> f = Apple("x");
    Error e;
    f->Chmod(0, &e);
    struct stat a, b;
    ASSERT_EQ(stat((dir / "x").c_str(), &a), 0);
    ASSERT_EQ(stat((dir / "%x").c_str(), &b), 0);
    // 0222 covers the write bits of owner, group and others; Chmod(0) must clear them in both
    // files.
    EXPECT_EQ(a.st_mode & 0222, 0u);
    EXPECT_EQ(b.st_mode & 0222, 0u);
    EXPECT_EQ(f->Stat() & FileStat::Writable, 0);
    f->Chmod(1, &e);
    EXPECT_NE(f->Stat() & FileStat::Writable, 0);

    auto* io = dynamic_cast<FileIO*>(f.get());
    io->SetModTime(1000000000, &e);
    // Null times mean the present moment. The data file stays at 1000000000, so a later result
    // shows that GetModTime takes the header's time into account.
    utimensat(AT_FDCWD, (dir / "%x").c_str(), nullptr, 0); // the header is newer now
    EXPECT_GT(f->GetModTime(), 1000000000);

    f->Unlink(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_FALSE(Exists(dir / "x"));
    EXPECT_FALSE(Exists(dir / "%x"));
    // With both files gone Stat reports no flags at all.
    EXPECT_EQ(f->Stat(), 0);
}

TEST_F(AppleFiles, HeaderFileSitsBesideTheDataFile) {
    std::unique_ptr<FileSys> f = FileSys::NewForType(FileType::AppleBinary);
    auto* apple = dynamic_cast<FileIOApple*>(f.get());
    ASSERT_NE(apple, nullptr);
    // The % goes directly before the last part of the path, whether that follows directories,
    // nothing or just the root slash. Each SetPath must also replace the header path made for the
    // name before.
    f->SetPath(StrPtr("/d/e/name"));
    EXPECT_EQ(Str(apple->GetHeaderPath()), "/d/e/%name");
    f->SetPath(StrPtr("name"));
    EXPECT_EQ(Str(apple->GetHeaderPath()), "%name");
    f->SetPath(StrPtr("/name"));
    EXPECT_EQ(Str(apple->GetHeaderPath()), "/%name");
}

// Tests of the journal of uploads in progress: where it lies, what it keeps
// of paths holding any byte, that a session's records are live while it
// holds them and dead once it has gone, and that it never writes through a
// link planted at its place.
#include "ftpd/workspace/UploadJournal.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/error/Error.h"

namespace {

struct Journal : ::testing::Test {
    void SetUp() override {
        char templ[] = "/tmp/vqjournal-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        root = dir + "/ann";
        path = dir + "/.ann.vqftpd-uploads";
    }
    void TearDown() override {
        unlink(path.c_str());
        unlink((dir + "/outside").c_str());
        rmdir(path.c_str());
        rmdir(dir.c_str());
    }
    UploadJournal::Entry Entry(UploadJournal::Open open, const std::string& target) const {
        UploadJournal::Entry e;
        e.open = open;
        e.target.Assign(StrPtr(target.data(), static_cast<uint32_t>(target.size())));
        std::string spare = target.substr(0, target.rfind('/') + 1) + ".vqftpd@0123abcd";
        e.spare.Assign(StrPtr(spare.data(), static_cast<uint32_t>(spare.size())));
        return e;
    }
    static StrPtr Ptr(const std::string& s) {
        return StrPtr(s.data(), static_cast<uint32_t>(s.size()));
    }
    std::string dir;
    std::string root;
    std::string path;
};

} // namespace

TEST(UploadJournalPath, LiesBesideTheRootNeverInsideIt) {
    struct Case {
        const char* root;
        const char* journal; // null: no place for one
    } cases[] = {{"/srv/ftp/ann", "/srv/ftp/.ann.vqftpd-uploads"},
                 {"/srv/ftp/ann/", "/srv/ftp/.ann.vqftpd-uploads"},
                 {"/ann", "/.ann.vqftpd-uploads"},
                 {"/", nullptr},
                 {"/srv/ftp/ann/.", nullptr},
                 {"/srv/ftp/ann/..", nullptr},
                 {"ann", nullptr}};
    for (const Case& c : cases) {
        StrBuf out;
        bool placed = UploadJournal::PathFor(StrPtr(c.root), &out);
        EXPECT_EQ(placed, c.journal != nullptr) << c.root;
        if (c.journal) {
            EXPECT_STREQ(out.Text(), c.journal) << c.root;
        }
    }
}

TEST_F(Journal, KeepsEachTargetOnceWhateverItsBytes) {
    UploadJournal j(Ptr(root));
    const std::string odd = root + "/two\nlines 5:x .txt";
    const std::string plain = root + "/web/new.html";
    Error e;
    j.Put(Entry(UploadJournal::Open::Add, odd), &e);
    j.Put(Entry(UploadJournal::Open::Edit, plain), &e);
    // In place of the record of the same target.
    j.Put(Entry(UploadJournal::Open::Edit, odd), &e);
    ASSERT_FALSE(e.Test());
    std::vector<UploadJournal::Entry> all;
    j.Read(&all, &e);
    ASSERT_EQ(all.size(), 2u);
    UploadJournal::Entry found;
    ASSERT_TRUE(j.Find(Ptr(odd), &found, &e));
    EXPECT_EQ(found.open, UploadJournal::Open::Edit);
    EXPECT_FALSE(found.live); // the session's own
    EXPECT_EQ(std::string(found.spare.Text()), root + "/.vqftpd@0123abcd");

    UploadJournal::Entry taken;
    j.Take(Ptr(plain), &e, &taken);
    EXPECT_EQ(std::string(taken.target.Text()), plain);
    EXPECT_FALSE(j.Find(Ptr(plain), &found, &e));
    ASSERT_FALSE(e.Test());
}

TEST_F(Journal, AnotherSessionsRecordIsLiveUntilItGoesThenDead) {
    const std::string target = root + "/big.bin";
    Error e;
    UploadJournal other(Ptr(root));
    {
        UploadJournal receiving(Ptr(root));
        receiving.Put(Entry(UploadJournal::Open::Edit, target), &e);
        ASSERT_FALSE(e.Test());
        UploadJournal::Entry found;
        ASSERT_TRUE(other.Find(Ptr(target), &found, &e));
        EXPECT_TRUE(found.live);
        // Live: another session neither clears nor takes it over.
        other.Take(Ptr(target), &e);
        ASSERT_TRUE(other.Find(Ptr(target), &found, &e));
    }
    // Its session gone (as at a kill: the descriptor closed), the record stays, dead.
    UploadJournal::Entry found;
    ASSERT_TRUE(other.Find(Ptr(target), &found, &e));
    EXPECT_FALSE(found.live);
    other.Take(Ptr(target), &e);
    EXPECT_FALSE(other.Find(Ptr(target), &found, &e));
    ASSERT_FALSE(e.Test());
}

TEST_F(Journal, ANewUploadOfADeadRecordsTargetTakesItsPlace) {
    const std::string target = root + "/a.txt";
    Error e;
    {
        UploadJournal killed(Ptr(root));
        killed.Put(Entry(UploadJournal::Open::Add, target), &e);
        killed.Put(Entry(UploadJournal::Open::Add, root + "/b.txt"), &e);
    }
    UploadJournal next(Ptr(root));
    next.Put(Entry(UploadJournal::Open::Edit, target), &e);
    next.Take(Ptr(target), &e);
    std::vector<UploadJournal::Entry> all;
    next.Read(&all, &e);
    ASSERT_FALSE(e.Test());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(std::string(all[0].target.Text()), root + "/b.txt");
}

// A session writes its first record into a slot whole, and its later
// records, marks and clears in the same slot in place: each is in the
// file as another session reads it, a longer target than the first too.
TEST_F(Journal, EachChangeInASessionsSlotIsInTheFileForOthers) {
    const std::string first = root + "/a.txt";
    const std::string longer = root + "/" + std::string(600, 'n') + ".bin";
    Error e;
    UploadJournal other(Ptr(root));
    UploadJournal::Entry found;
    {
        UploadJournal session(Ptr(root));
        for (const std::string& target : {first, longer, first}) {
            SCOPED_TRACE(target.size());
            session.Put(Entry(UploadJournal::Open::Add, target), &e);
            ASSERT_TRUE(other.Find(Ptr(target), &found, &e));
            EXPECT_TRUE(found.live);
            EXPECT_FALSE(found.placed);
            session.Place(Ptr(target), &e);
            ASSERT_TRUE(other.Find(Ptr(target), &found, &e));
            EXPECT_TRUE(found.placed);
            session.Finish(Ptr(target), &e);
            EXPECT_FALSE(other.Find(Ptr(target), &found, &e));
            ASSERT_FALSE(e.Test());
        }
        session.Put(Entry(UploadJournal::Open::Edit, longer), &e);
    }
    // What the session left when it went is in the file, whole and dead.
    std::vector<UploadJournal::Entry> all;
    other.Read(&all, &e);
    ASSERT_FALSE(e.Test());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(std::string(all[0].target.Text()), longer);
    EXPECT_EQ(all[0].open, UploadJournal::Open::Edit);
    EXPECT_FALSE(all[0].live);
}

TEST_F(Journal, ARecordCutShortReadsAsNone) {
    const std::string target = root + "/a.txt";
    Error e;
    {
        UploadJournal killed(Ptr(root));
        killed.Put(Entry(UploadJournal::Open::Add, target), &e);
        ASSERT_FALSE(e.Test());
    }
    // The target's last byte as a kill mid-write may leave it.
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "#", 1, 4096 + 64 + target.size() - 1), 1);
    close(fd);
    UploadJournal next(Ptr(root));
    std::vector<UploadJournal::Entry> all;
    next.Read(&all, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_TRUE(all.empty());
}

TEST_F(Journal, WhatCannotBeRecordedFails) {
    struct Case {
        const char* what;
        std::string target;
        bool plantDirectory;
    } cases[] = {
        {"a target too long", root + "/" + std::string(UploadJournal::MaxTarget, 'x'), false},
        {"a directory at the journal's place", root + "/a.txt", true}};
    for (const Case& c : cases) {
        if (c.plantDirectory) {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        }
        UploadJournal j(Ptr(root));
        Error e;
        j.Put(Entry(UploadJournal::Open::Add, c.target), &e);
        EXPECT_TRUE(e.Test()) << c.what;
        if (c.plantDirectory)
            rmdir(path.c_str());
    }
}

TEST_F(Journal, ALinkPlantedAtItsPlaceIsNeverWrittenThrough) {
    const std::string outside = dir + "/outside";
    {
        std::ofstream out(outside);
        out << "keep\n";
    }
    ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
    UploadJournal j(Ptr(root));
    Error e;
    j.Put(Entry(UploadJournal::Open::Add, root + "/a.txt"), &e);
    EXPECT_TRUE(e.Test());
    std::ifstream in(outside);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "keep\n");
}

// A Put after a Find of its target reuses that look only while nothing
// has read or written the file since: here the Find's look misses the
// record that another session put after the Take.
TEST_F(Journal, APutAfterOtherStepsLooksAgainForADeadRecordOfItsTarget) {
    const std::string target = root + "/j.bin";
    Error e;
    UploadJournal s1(Ptr(root));
    UploadJournal::Entry found;
    EXPECT_FALSE(s1.Find(Ptr(target), &found, &e));
    s1.Take(Ptr(target), &e);
    {
        UploadJournal s0(Ptr(root));
        s0.Put(Entry(UploadJournal::Open::Edit, target), &e);
    } // s0 killed: its record stays, dead
    s1.Put(Entry(UploadJournal::Open::Add, target), &e);
    std::vector<UploadJournal::Entry> all;
    UploadJournal reader(Ptr(root));
    reader.Read(&all, &e);
    ASSERT_FALSE(e.Test());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].open, UploadJournal::Open::Add);
    EXPECT_TRUE(all[0].live);
}

// What an operator may do to the file while a session receives a file:
// another session (here as a process that comes after it) never takes the
// file's word that nothing is live, and the receiving session, at its next
// look, writes its record into the file at the path, marks and all.
TEST_F(Journal, AFileChangedUnderALiveUploadIsInDoubtUntilItsSessionWritesItAgain) {
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    const std::string target = root + "/big.bin";
    const std::string older = dir + "/older";
    struct Case {
        const char* how;
        void (*change)(const std::string& path, const std::string& older);
    } cases[] = {
        {"removed", [](const std::string& p, const std::string&) { unlink(p.c_str()); }},
        {"an older copy moved over it",
         [](const std::string& p, const std::string& o) { rename(o.c_str(), p.c_str()); }},
        {"truncated",
         [](const std::string& p, const std::string&) { (void)truncate(p.c_str(), 0); }},
        {"a small file copied over it",
         [](const std::string& p, const std::string&) {
             std::ofstream(p, std::ios::trunc) << "x\n";
         }},
        {"an older copy of the same size copied over it",
         [](const std::string& p, const std::string& o) {
             struct stat st = {};
             stat(p.c_str(), &st);
             std::ifstream in(o, std::ios::binary);
             std::string bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
             bytes.resize(static_cast<size_t>(st.st_size));
             std::ofstream(p, std::ios::trunc | std::ios::binary) << bytes;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        unlink(path.c_str());
        Error e;
        {
            // An earlier session's upload, whose file a restore brings back.
            UploadJournal earlier(Ptr(root));
            earlier.Put(Entry(UploadJournal::Open::Add, root + "/first.txt"), &e);
            earlier.Place(Ptr(root + "/first.txt"), &e);
            earlier.Finish(Ptr(root + "/first.txt"), &e);
            ASSERT_FALSE(e.Test());
        }
        {
            std::ifstream in(path, std::ios::binary);
            std::ofstream(older, std::ios::binary) << in.rdbuf();
        }
        UploadJournal receiving(Ptr(root));
        receiving.Put(Entry(UploadJournal::Open::Edit, target), &e);
        ASSERT_FALSE(e.Test());
        c.change(path, older);

        UploadJournal other(Ptr(root));
        std::vector<UploadJournal::Entry> all;
        other.Read(&all, &e);
        ASSERT_FALSE(e.Test());
        EXPECT_TRUE(other.InDoubt());
        // Its data placed meanwhile (a write to a file that may be
        // shorter), then its next look: its record in the file again.
        receiving.Place(Ptr(target), &e);
        ASSERT_FALSE(e.Test());
        receiving.Read(&all, &e);
        ASSERT_FALSE(e.Test());
        other.Read(&all, &e);
        ASSERT_FALSE(e.Test());
        EXPECT_FALSE(other.InDoubt());
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(std::string(all[0].target.Text()), target);
        EXPECT_TRUE(all[0].live);
        EXPECT_TRUE(all[0].placed);
        // Its end clears it in the file at the path.
        receiving.Finish(Ptr(target), &e);
        other.Read(&all, &e);
        EXPECT_TRUE(all.empty());
        EXPECT_FALSE(other.InDoubt());
        unlink(older.c_str());
    }
    unlink(path.c_str());
    rmdir(root.c_str());
}

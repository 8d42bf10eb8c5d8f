// Tests of the journal of uploads in progress: where it lies, what it keeps
// of paths holding any byte, and that an empty journal leaves no file.
#include "ftpd/workspace/UploadJournal.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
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
    }
    void TearDown() override {
        unlink((dir + "/.ann.vqftpd-uploads").c_str());
        unlink((dir + "/.ann.vqftpd-uploads.lock").c_str());
        rmdir(dir.c_str());
    }
    static UploadJournal::Entry Entry(int pid, UploadJournal::Open open,
                                      const std::string& target) {
        UploadJournal::Entry e;
        e.pid = pid;
        e.open = open;
        e.target.Assign(StrPtr(target.data(), static_cast<uint32_t>(target.size())));
        e.spare.Assign(StrPtr("/ws/ann/.vqftpd@0123"));
        return e;
    }
    std::string dir;
    std::string root;
};

} // namespace

TEST(UploadJournalPath, LiesBesideTheRootNeverInsideIt) {
    struct Case {
        const char* root;
        const char* journal;
    } cases[] = {{"/srv/ftp/ann", "/srv/ftp/.ann.vqftpd-uploads"},
                 {"/srv/ftp/ann/", "/srv/ftp/.ann.vqftpd-uploads"},
                 {"/ann", "/.ann.vqftpd-uploads"}};
    for (const Case& c : cases) {
        StrBuf out;
        UploadJournal::PathFor(StrPtr(c.root), &out);
        EXPECT_STREQ(out.Text(), c.journal) << c.root;
    }
}

TEST_F(Journal, KeepsEachTargetOnceWhateverItsBytes) {
    UploadJournal j(StrPtr(root.c_str()));
    const std::string odd = root + "/two\nlines 5:x .txt";
    const std::string plain = root + "/web/new.html";
    Error e;
    j.Put(Entry(10, UploadJournal::Open::Add, odd), &e);
    j.Put(Entry(11, UploadJournal::Open::Edit, plain), &e);
    // In place of the first record of the same target.
    j.Put(Entry(12, UploadJournal::Open::Edit, odd), &e);
    ASSERT_FALSE(e.Test());
    std::vector<UploadJournal::Entry> all;
    j.Read(&all, &e);
    ASSERT_EQ(all.size(), 2u);
    UploadJournal::Entry found;
    ASSERT_TRUE(j.Find(StrPtr(odd.data(), static_cast<uint32_t>(odd.size())), &found, &e));
    EXPECT_EQ(found.pid, 12);
    EXPECT_EQ(found.open, UploadJournal::Open::Edit);
    EXPECT_STREQ(found.spare.Text(), "/ws/ann/.vqftpd@0123");

    UploadJournal::Entry taken;
    j.Take(StrPtr(plain.c_str()), &e, &taken);
    EXPECT_STREQ(taken.target.Text(), plain.c_str());
    EXPECT_FALSE(j.Find(StrPtr(plain.c_str()), &found, &e));
    j.Take(StrPtr(odd.data(), static_cast<uint32_t>(odd.size())), &e);
    ASSERT_FALSE(e.Test());
    // Empty: no journal file.
    EXPECT_NE(access((dir + "/.ann.vqftpd-uploads").c_str(), F_OK), 0);
}

TEST_F(Journal, ALineThatCannotBeReadIsSkipped) {
    {
        std::ofstream out(dir + "/.ann.vqftpd-uploads", std::ios::binary);
        out << "garbage\n"
            << "7 a 4:/a/b 1:s\n"
            << "8 x 4:/a/c 1:s\n"
            << "9 e 99:/short\n";
    }
    UploadJournal j(StrPtr(root.c_str()));
    std::vector<UploadJournal::Entry> all;
    Error e;
    j.Read(&all, &e);
    ASSERT_FALSE(e.Test());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].pid, 7);
    EXPECT_STREQ(all[0].target.Text(), "/a/b");
}

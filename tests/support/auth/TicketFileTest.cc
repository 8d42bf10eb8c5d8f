/*
 * Checks how ticket files are parsed, searched and updated, working on real files. The fixture
 * gives each test a temporary directory, and its Find and Update helpers open a new TicketFile per
 * call, so a result has to come through the disk and not from an earlier object's state. The tests
 * at the end fork children to try a failing write and simultaneous updates; a child reports
 * through its exit status, and the parent then inspects the file.
 */
#include "support/auth/TicketFile.h"

#include "support/error/Error.h"
#include "support/text/StrBuf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class TicketFileFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vqticketXXXXXX";
        // If this fails, SetUp returns with dir still empty. googletest skips the test body but
        // still runs TearDown, whose rm then has no operand.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = StrBuf((dir + "/tickets.txt").c_str());
    }
    void TearDown() override { (void)std::system(("rm -rf " + dir).c_str()); }

    // An update leaves the file with mode 0400, which an ordinary owner cannot open for writing.
    // Removing it first needs only write permission on the directory.
    void Write(const std::string& text) {
        ::unlink(path.Text());
        std::ofstream(path.Text(), std::ios::binary) << text;
    }
    std::string Read() {
        std::ifstream in(path.Text(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The value is copied while t is still alive. "<null>" keeps a missing entry apart from one
    // with an empty value.
    std::string Find(const char* server, const char* user) {
        TicketFile t(&path);
        const StrPtr* v = t.Find(server, user);
        return v ? std::string(v->Text(), v->Length()) : std::string("<null>");
    }
    void Update(const char* server, const char* user, const char* value, bool remove, Error* e) {
        TicketFile t(&path);
        t.Update(server, user, value, remove, e);
    }

    std::string dir;
    StrBuf path;
};

const char* const kTicket = "0123456789ABCDEF0123456789ABCDEF";
const char* const kPrint = "3A:0B:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:12:F1";

} // namespace

// The server ends at the first '=', so a later one belongs to the user, as in "a=b". The user
// normally ends at the last colon: "dom:ain:user:XYZ" gives "dom:ain:user" and "XYZ". For the
// users "**++**" and "++++++" the value has colons of its own, so the split comes right after the
// user.
TEST(TicketFile, ParsesLinesAtTheRightColon) {
    struct Case {
        const char* line;
        bool ok;
        const char* server;
        const char* user;
        const char* value;
    } cases[] = {
        {"[::1]:1666=ann:0123456789ABCDEF0123456789ABCDEF", true, "[::1]:1666", "ann",
         "0123456789ABCDEF0123456789ABCDEF"},
        {"127.0.0.1:1666=**++**:3A:0B:F1", true, "127.0.0.1:1666", "**++**", "3A:0B:F1"},
        {"h:1=++++++:AA:BB", true, "h:1", "++++++", "AA:BB"},
        {"h:1=******:ABC", true, "h:1", "******", "ABC"},
        {"h:1=dom:ain:user:XYZ", true, "h:1", "dom:ain:user", "XYZ"},
        {"h:1=a=b:V", true, "h:1", "a=b", "V"},
        {"no equals sign:here", false, "", "", ""},
        {"h:1=nocolon", false, "", "", ""},
        {"", false, "", "", ""},
    };
    for (const Case& c : cases) {
        StrBuf s, u, v;
        ASSERT_EQ(TicketFile::ParseLine(c.line, s, u, v), c.ok) << c.line;
        if (!c.ok)
            continue;
        EXPECT_STREQ(s.Text(), c.server) << c.line;
        EXPECT_STREQ(u.Text(), c.user) << c.line;
        EXPECT_STREQ(v.Text(), c.value) << c.line;
    }
}

TEST_F(TicketFileFixture, EveryLineEndingReads) {
    for (const char* eol : {"\n", "\r", "\r\n"}) {
        // The "junk" line has no '=' and must be skipped without hiding the entry after it.
        Write(std::string("a:1=u1:V1") + eol + "junk" + eol + "a:2=u2:V2" + eol);
        EXPECT_EQ(Find("a:1", "u1"), "V1") << int(eol[0]);
        EXPECT_EQ(Find("a:2", "u2"), "V2") << int(eol[0]);
    }
}

TEST_F(TicketFileFixture, LookupMatchesServerAndUserAsStored) {
    // The "******" entry answers for a user without an entry of its own, which the "whoever" case
    // relies on.
    Write(std::string("localhost:1666=ann:") + kTicket + "\nDEPOT.example:1666=**++**:" + kPrint +
          "\nany:1=******:ANY\n[::1]:1666=**++**:SIX\n127.0.0.1:1666=**++**:FOUR\n");
    struct Case {
        const char* server;
        const char* user;
        const char* want;
    } cases[] = {
        {"1666", "ann", kTicket},            // bare port takes the local-host prefix
        {"LOCALHOST:1666", "ann", kTicket},  // server case ignored
        {"localhost:1666", "Ann", "<null>"}, // user compared under case mode 0
        {"depot.example:1666", "**++**", kPrint},
        {"any:1", "whoever", "ANY"},
        {"localhost:1667", "ann", "<null>"},
        {"[::1]:1666", "**++**", "SIX"}, // one server over two families: two entries
        {"127.0.0.1:1666", "**++**", "FOUR"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Find(c.server, c.user), c.want) << c.server << " " << c.user;
}

TEST_F(TicketFileFixture, UpdatesAddReplaceAndRemove) {
    Error e;
    // No file exists yet, so the first update must create it. The bare port is stored as
    // "localhost:1666", which lets the later calls reach the same entry under either spelling.
    Update("1666", "ann", "T1", false, &e);
    Update("h:2", "******", "ANY", false, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(Read(), "localhost:1666=ann:T1\nh:2=******:ANY\n");

    Update("localhost:1666", "ann", "T2", false, &e);
    Update("h:2", "alice", "ALICE", false, &e); // the any-user entry becomes alice's
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(Read(), "localhost:1666=ann:T2\nh:2=alice:ALICE\n");

    Update("h:3", "nobody", "", true, &e); // missing entry: file rewritten unchanged
    EXPECT_EQ(Read(), "localhost:1666=ann:T2\nh:2=alice:ALICE\n");
    Update("1666", "ann", "", true, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(Read(), "h:2=alice:ALICE\n");

    struct stat st;
    ASSERT_EQ(::stat(path.Text(), &st), 0);
    // The mask drops the file type bits. The result must be readable by the owner alone, and the
    // lock file must be gone once the updates are done.
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    EXPECT_NE(::access((std::string(path.Text()) + ".lck").c_str(), F_OK), 0);

    StrBuf list;
    TicketFile t(&path);
    t.ListForUser("alice", list);
    EXPECT_STREQ(list.Text(), "h:2 ALICE\n");
}

// An entry is one line, so a line break in any field would split it: the third case would read
// back as a second entry for h:9. Each refusal must also leave the file unchanged.
TEST_F(TicketFileFixture, LineBreaksInAnEntryAreRefused) {
    Write("h:1=u:V\n");
    const char* bad[][3] = {
        {"h:1\nx:1", "u", "V"},
        {"h:1", "u\r", "V"},
        {"h:1", "u", "V\nh:9=evil:X"},
    };
    for (auto& b : bad) {
        Error e;
        Update(b[0], b[1], b[2], false, &e);
        EXPECT_TRUE(e.Test());
    }
    Error e;
    TicketFile t(&path);
    // The explicit length carries the zero byte into the value; a plain literal would end at "V".
    t.Update(StrPtr("h:1", 3), "u", StrPtr("V\0W", 3), false, &e);
    EXPECT_TRUE(e.Test());
    EXPECT_EQ(Read(), "h:1=u:V\n");
}

// A directory as the path counts as having no entries, and an update on it does nothing and
// reports no error.
TEST_F(TicketFileFixture, NothingHappensForADirectoryOrEmptyPath) {
    StrBuf d(dir.c_str());
    TicketFile t(&d);
    EXPECT_EQ(t.Find("h:1", "u"), nullptr);
    Error e;
    TicketFile u(&d);
    u.Update("h:1", "u", "V", false, &e);
    EXPECT_FALSE(e.Test());
    StrBuf empty;
    TicketFile w(&empty);
    EXPECT_EQ(w.OpenOnce(), 1);
}

TEST_F(TicketFileFixture, AFailedWriteLeavesTheOldFile) {
    Write("h:1=u:OLD\n");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A write beyond RLIMIT_FSIZE raises SIGXFSZ, which kills the process by default. Ignored,
        // it lets the write fail with an error instead. The limit of 4 bytes is set in a child so
        // that the test process keeps its own.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {4, 4};
        setrlimit(RLIMIT_FSIZE, &rl);
        Error e;
        TicketFile t(&path);
        t.Update("h:1", "u", "NEW-VALUE-LONGER-THAN-THE-LIMIT", false, &e);
        // Status 0 means that the update did report an error. _exit skips the exit handlers and
        // stream buffers inherited from the parent.
        _exit(e.Test() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Read(), "h:1=u:OLD\n");
    // No temporary is left beside it.
    EXPECT_EQ(std::system(("test $(ls -A " + dir + " | wc -l) -eq 1").c_str()), 0);
}

// An update rewrites the whole file, so two overlapping ones could each drop the other's entry
// unless they take turns. The children use different servers, host0:0 to host0:4 and host1:0 to
// host1:4, and all ten entries must survive.
TEST_F(TicketFileFixture, TwoProcessesUpdatingAtOnceKeepEveryEntry) {
    constexpr int kPerChild = 5;
    pid_t kids[2];
    for (int k = 0; k < 2; k++) {
        kids[k] = fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            bool ok = true;
            for (int i = 0; i < kPerChild; i++) {
                std::string server = "host" + std::to_string(k) + ":" + std::to_string(i);
                Error e;
                Update(server.c_str(), "u", "V", false, &e);
                ok = ok && !e.Test();
            }
            _exit(ok ? 0 : 1);
        }
    }
    // Waiting starts only after both children are forked, so that their updates can overlap.
    for (pid_t kid : kids) {
        int status = 0;
        waitpid(kid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int k = 0; k < 2; k++)
        for (int i = 0; i < kPerChild; i++) {
            std::string server = "host" + std::to_string(k) + ":" + std::to_string(i);
            EXPECT_EQ(Find(server.c_str(), "u"), "V") << server;
        }
}

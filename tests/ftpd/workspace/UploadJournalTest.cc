// Tests of the journal of uploads: where its files lie and who may own
// them, what it keeps of paths holding any byte, that an upload is live
// exactly while its session holds its target's lock (whatever is done to
// the uploads file meanwhile), that every look ends whatever others hold,
// that the earlier form's records are taken in, and that it never writes
// through a link planted at its place.
#include "ftpd/workspace/UploadJournal.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ftpd/workspace/MsgFileMgr.h"
#include "support/error/Error.h"
#include "support/files/Md5Digest.h"

namespace {

using Claim = UploadJournal::Claim;

StrPtr Ptr(const std::string& s) {
    return StrPtr(s.data(), static_cast<uint32_t>(s.size()));
}

std::string Text(const Error& e) {
    StrBuf out;
    e.Format(out);
    return std::string(out.Text(), out.Length());
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Journal : ::testing::Test {
    void SetUp() override {
        char templ[] = "/tmp/vqjournal-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        root = dir + "/ann";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        StrBuf s;
        ASSERT_TRUE(UploadJournal::StateDirFor(Ptr(root), &s));
        state = s.Text();
        UploadJournal probe(Ptr(state), Ptr(root), Ptr(root));
        path = probe.Path().Text();
        locks = probe.LocksPath().Text();
    }
    void TearDown() override { (void)system(("rm -rf '" + dir + "'").c_str()); }
    std::unique_ptr<UploadJournal> Session() const {
        return std::make_unique<UploadJournal>(Ptr(state), Ptr(root), Ptr(root));
    }
    UploadJournal::Entry Entry(UploadJournal::Open open, const std::string& target) const {
        UploadJournal::Entry e;
        e.open = open;
        e.target.Assign(Ptr(target));
        std::string spare = target.substr(0, target.rfind('/') + 1) + ".vqftpd@0123456789abcdef";
        e.spare.Assign(Ptr(spare));
        return e;
    }
    // An upload's start as the file manager makes it: the target held, then
    // recorded.
    void Start(UploadJournal* j, const std::string& target,
               UploadJournal::Open open = UploadJournal::Open::Add) {
        Error e;
        ASSERT_EQ(j->Begin(Ptr(target), &e), Claim::Taken) << target;
        j->Put(Entry(open, target), &e);
        ASSERT_FALSE(e.Test()) << target;
    }
    // Its end once its data is in place: the records go, the target waits
    // for its submit.
    void Keep(UploadJournal* j, const std::string& target) {
        Error e;
        j->Place(Ptr(target), &e);
        j->Clear(Ptr(target), &e);
        j->End(Ptr(target), true);
        ASSERT_FALSE(e.Test()) << target;
    }
    std::vector<UploadJournal::Entry> All(UploadJournal* j) {
        std::vector<UploadJournal::Entry> all;
        Error e;
        j->Read(&all, &e);
        EXPECT_FALSE(e.Test());
        return all;
    }
    std::string dir;
    std::string root;
    std::string state;
    std::string path;
    std::string locks;
};

} // namespace

TEST(UploadJournalPath, TheEarlierFormLayBesideTheRoot) {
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

// Found from the resolved root alone, whatever a server's root base: every
// server that serves the root meets every other there, and a server of
// another root, in the same parent or not, never does.
TEST(UploadJournalPath, TheStateLiesInTheResolvedRoot) {
    struct Case {
        const char* root;
        const char* state;  // null: no place for it
        const char* parent; // the earlier form's, beside the root
    } cases[] = {
        {"/srv/ftp/ann", "/srv/ftp/ann/.vqftpd-state", "/srv/ftp/.vqftpd-state"},
        {"/srv/ftp/ann/", "/srv/ftp/ann/.vqftpd-state", "/srv/ftp/.vqftpd-state"},
        {"/srv/ftp/bob", "/srv/ftp/bob/.vqftpd-state", "/srv/ftp/.vqftpd-state"},
        {"/srv/ftp/ann/sub", "/srv/ftp/ann/sub/.vqftpd-state", "/srv/ftp/ann/.vqftpd-state"},
        {"/ann", "/ann/.vqftpd-state", "/.vqftpd-state"},
        {"/", "/.vqftpd-state", nullptr},
        {"", nullptr, nullptr},
        {"ann", nullptr, nullptr},
        {"/srv/ftp/ann/.", nullptr, nullptr},
        {"/srv/ftp/ann/..", nullptr, nullptr}};
    for (const Case& c : cases) {
        StrBuf out;
        bool placed = UploadJournal::StateDirFor(StrPtr(c.root), &out);
        EXPECT_EQ(placed, c.state != nullptr) << c.root;
        EXPECT_STREQ(out.Text(), c.state ? c.state : "") << c.root;
        placed = UploadJournal::ParentStateDirFor(StrPtr(c.root), &out);
        EXPECT_EQ(placed, c.parent != nullptr) << c.root;
        EXPECT_STREQ(out.Text(), c.parent ? c.parent : "") << c.root;
    }
    // The directory is the root's own: its files' names are fixed.
    UploadJournal ann(StrPtr("/s"), StrPtr("/srv/ftp/ann"), StrPtr("/srv/ftp/ann"));
    EXPECT_STREQ(ann.LocksPath().Text(), "/s/workspace.locks");
    EXPECT_STREQ(ann.Path().Text(), "/s/workspace.uploads");
}

// No path, root or depot file may pass through a state directory's name,
// in any case; a name that only begins or ends like it is nobody's.
TEST(UploadJournalPath, TheStateDirectorysNameIsReservedInEveryComponent) {
    struct Case {
        const char* path;
        const char* upTo; // null: not reserved
    } cases[] = {{"/srv/ftp/.vqftpd-state", "/srv/ftp/.vqftpd-state"},
                 {"/srv/ftp/.vqftpd-state/", "/srv/ftp/.vqftpd-state"},
                 {"/srv/ftp/ann/.vqftpd-state/x.locks", "/srv/ftp/ann/.vqftpd-state"},
                 {"/srv/.VQFTPD-State/ann", "/srv/.VQFTPD-State"},
                 {".vqftpd-state", ".vqftpd-state"},
                 {"/srv/ftp/ann/.vqftpd-states", nullptr},
                 {"/srv/ftp/ann/x.vqftpd-state", nullptr},
                 {"/srv/ftp/ann/.vqftpd-stat", nullptr},
                 {"/srv/ftp/ann/.ann.vqftpd-uploads", nullptr},
                 {"/srv/ftp/ann", nullptr},
                 {"", nullptr}};
    for (const Case& c : cases) {
        StrPtr upTo;
        EXPECT_EQ(UploadJournal::HasReservedName(StrPtr(c.path), &upTo), c.upTo != nullptr)
            << c.path;
        if (c.upTo) {
            EXPECT_EQ(std::string(upTo.Text(), upTo.Length()), c.upTo) << c.path;
        }
    }
}

TEST_F(Journal, ItsFilesAreTheServersOwnAndNobodyElses) {
    auto j = Session();
    Error e;
    j->OpenFile(&e);
    ASSERT_FALSE(e.Test());
    struct stat st = {};
    ASSERT_EQ(lstat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const std::string& f : {path, locks}) {
        ASSERT_EQ(lstat(f.c_str(), &st), 0) << f;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    j->Close();
    // Opened up by another hand (an operator's chmod, a copy made with
    // another mask), the directory or a file: a descriptor opened meanwhile
    // would outlive any chmod, so it is refused, left as found, and the
    // refusal says what to do.
    for (auto [file, mode] :
         {std::pair{state, 0750}, {state, 0701}, {locks, 0644}, {path, 0660}, {locks, 0602}}) {
        SCOPED_TRACE(file + " " + std::to_string(mode));
        const unsigned was = file == state ? 0700 : 0600;
        ASSERT_EQ(chmod(file.c_str(), static_cast<mode_t>(mode)), 0);
        auto opened = Session();
        Error refused;
        opened->OpenFile(&refused);
        EXPECT_TRUE(refused.MatchesId(MsgFileMgr::StateOpenToOthers));
        const std::string text = Text(refused);
        EXPECT_NE(text.find(file), std::string::npos) << text;
        EXPECT_NE(text.find("remove the state directory " + state), std::string::npos) << text;
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, static_cast<unsigned>(mode));
        EXPECT_EQ(opened->Begin(Ptr(root + "/a.txt"), &refused), Claim::Failed);
        ASSERT_EQ(chmod(file.c_str(), was), 0);
    }
    // Removed, it is made anew, the server's alone.
    ASSERT_EQ(system(("rm -r '" + state + "'").c_str()), 0);
    auto again = Session();
    again->OpenFile(&e);
    ASSERT_FALSE(e.Test());
    ASSERT_EQ(lstat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    again->Close();
    // Another user's directory is nothing to trust: refused, said.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the directory away";
    ASSERT_EQ(chown(state.c_str(), 65534, 65534), 0);
    auto other = Session();
    other->OpenFile(&e);
    EXPECT_TRUE(e.MatchesId(MsgFileMgr::StateNotOwn));
    EXPECT_EQ(other->Begin(Ptr(root + "/a.txt"), &e), Claim::Failed);
}

// A root not made yet has its state made with it and its parents, as a
// sync makes them; one not resolved has none, and every open says why.
TEST_F(Journal, ItsPlaceIsMadeWithItsParentsOrItsAbsenceNamed) {
    const std::string deep = dir + "/not/made/yet/ann";
    StrBuf s;
    ASSERT_TRUE(UploadJournal::StateDirFor(Ptr(deep), &s));
    UploadJournal first(s, Ptr(deep), Ptr(deep));
    Error e;
    EXPECT_EQ(first.Begin(Ptr(deep + "/a.txt"), &e), Claim::Taken);
    ASSERT_FALSE(e.Test()) << Text(e);
    struct stat st = {};
    ASSERT_EQ(lstat(s.Text(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    StrBuf none;
    ASSERT_FALSE(UploadJournal::StateDirFor(StrPtr("ann"), &none));
    UploadJournal unresolved(none, StrPtr("ann"), StrPtr("ann"));
    unresolved.OpenFile(&e);
    EXPECT_TRUE(e.MatchesId(MsgFileMgr::NoStatePlace));
    EXPECT_EQ(unresolved.Begin(StrPtr("ann/a.txt"), &e), Claim::Failed);
    EXPECT_NE(Text(e).find("root ann could not be resolved"), std::string::npos) << Text(e);
}

// One directory served as two roots (a bind mount, a link), each server
// spelling it its own way: a record is read in the reader's spelling, so
// that the other server's live upload is live for it, and its dead one is
// its to undo, never taken for one outside the workspace and dropped.
TEST_F(Journal, ARecordIsReadInTheSpellingOfTheRootThatReadsIt) {
    const std::string other = dir + "/other";
    ASSERT_EQ(symlink(root.c_str(), other.c_str()), 0);
    // (The state found from the resolved root, as the file manager finds it.)
    auto there = [&] { return std::make_unique<UploadJournal>(Ptr(state), Ptr(root), Ptr(other)); };
    Error e;
    auto reader = there();
    {
        auto writer = Session();
        Start(writer.get(), root + "/web/x.bin", UploadJournal::Open::Edit);
        auto all = All(reader.get());
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(std::string(all[0].target.Text()), other + "/web/x.bin");
        EXPECT_EQ(std::string(all[0].spare.Text()), other + "/web/.vqftpd@0123456789abcdef");
        EXPECT_TRUE(all[0].live);
        EXPECT_EQ(reader->Begin(Ptr(other + "/web/x.bin"), &e), Claim::Busy);
    }
    UploadJournal::Entry found;
    ASSERT_TRUE(reader->Find(Ptr(other + "/web/x.bin"), &found, &e));
    EXPECT_FALSE(found.live);
    ASSERT_EQ(reader->ClaimDead(Ptr(other + "/web/x.bin"), &e), Claim::Taken);
    reader->Clear(Ptr(other + "/web/x.bin"), &e);
    reader->End(Ptr(other + "/web/x.bin"), false);
    ASSERT_FALSE(e.Test()) << Text(e);
    EXPECT_TRUE(All(Session().get()).empty());
}

TEST_F(Journal, KeepsEachTargetOnceWhateverItsBytes) {
    auto j = Session();
    const std::string odd = root + "/two\nlines 5:x .txt";
    const std::string plain = root + "/web/new.html";
    Error e;
    Start(j.get(), odd);
    Start(j.get(), plain, UploadJournal::Open::Edit);
    // In place of the record of the same target.
    j->Put(Entry(UploadJournal::Open::Edit, odd), &e);
    ASSERT_FALSE(e.Test());
    ASSERT_EQ(All(j.get()).size(), 2u);
    UploadJournal::Entry found;
    ASSERT_TRUE(j->Find(Ptr(odd), &found, &e));
    EXPECT_EQ(found.open, UploadJournal::Open::Edit);
    EXPECT_TRUE(found.live); // the session's own
    EXPECT_EQ(std::string(found.spare.Text()), root + "/.vqftpd@0123456789abcdef");

    UploadJournal::Entry taken;
    j->Clear(Ptr(plain), &e, &taken);
    EXPECT_EQ(std::string(taken.target.Text()), plain);
    EXPECT_FALSE(j->Find(Ptr(plain), &found, &e));
    ASSERT_FALSE(e.Test());
}

TEST_F(Journal, AnotherSessionsRecordIsLiveUntilItGoesThenDead) {
    const std::string target = root + "/big.bin";
    Error e;
    auto other = Session();
    {
        auto receiving = Session();
        Start(receiving.get(), target, UploadJournal::Open::Edit);
        UploadJournal::Entry found;
        ASSERT_TRUE(other->Find(Ptr(target), &found, &e));
        EXPECT_TRUE(found.live);
        // Live: another session neither takes it for dead nor uploads it.
        EXPECT_EQ(other->ClaimDead(Ptr(target), &e), Claim::Busy);
        EXPECT_EQ(other->Begin(Ptr(target), &e), Claim::Busy);
        EXPECT_TRUE(other->HeldByOther(Ptr(target), false, &e));
    }
    // Its session gone (as at a kill: the descriptor closed), the record stays, dead.
    UploadJournal::Entry found;
    ASSERT_TRUE(other->Find(Ptr(target), &found, &e));
    EXPECT_FALSE(found.live);
    EXPECT_FALSE(other->HeldByOther(Ptr(target), false, &e));
    ASSERT_EQ(other->ClaimDead(Ptr(target), &e), Claim::Taken);
    other->Clear(Ptr(target), &e);
    other->End(Ptr(target), false);
    EXPECT_FALSE(other->Find(Ptr(target), &found, &e));
    ASSERT_FALSE(e.Test());
}

TEST_F(Journal, ANewUploadOfADeadRecordsTargetTakesItsPlace) {
    const std::string target = root + "/a.txt";
    {
        auto killed = Session();
        Start(killed.get(), target);
        Start(killed.get(), root + "/b.txt");
    }
    auto next = Session();
    Start(next.get(), target, UploadJournal::Open::Edit);
    Error e;
    next->Clear(Ptr(target), &e);
    auto all = All(next.get());
    ASSERT_FALSE(e.Test());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(std::string(all[0].target.Text()), root + "/b.txt");
}

// Each step of an upload is in the file as another session reads it, a
// longer target than the first too; once its data is in place and it waits
// for its submit, nothing of it is to undo, and a stale record of it is
// live for the others until the session goes.
TEST_F(Journal, EachStepOfAnUploadIsInTheFileForOthers) {
    const std::string first = root + "/a.txt";
    const std::string longer = root + "/" + std::string(600, 'n') + ".bin";
    Error e;
    auto other = Session();
    UploadJournal::Entry found;
    {
        auto session = Session();
        for (const std::string& target : {first, longer, first}) {
            SCOPED_TRACE(target.size());
            Start(session.get(), target);
            ASSERT_TRUE(other->Find(Ptr(target), &found, &e));
            EXPECT_TRUE(found.live);
            EXPECT_FALSE(found.placed);
            session->Place(Ptr(target), &e);
            EXPECT_TRUE(session->WasPlaced(Ptr(target)));
            ASSERT_TRUE(other->Find(Ptr(target), &found, &e));
            EXPECT_TRUE(found.placed);
            Keep(session.get(), target);
            EXPECT_FALSE(other->Find(Ptr(target), &found, &e));
            EXPECT_FALSE(other->HeldByOther(Ptr(target), false, &e));
            EXPECT_EQ(other->ClaimDead(Ptr(target), &e), Claim::Busy); // waits for its submit
            ASSERT_FALSE(e.Test());
        }
        Start(session.get(), longer, UploadJournal::Open::Edit);
        session->End(Ptr(longer), false); // its undo failed: left to undo
    }
    // What the session left when it went is in the file, whole and dead.
    auto all = All(other.get());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(std::string(all[0].target.Text()), longer);
    EXPECT_EQ(all[0].open, UploadJournal::Open::Edit);
    EXPECT_FALSE(all[0].live);
}

// The kernel merges one description's locks: two uploads of a session below
// one directory keep it busy until the last of them ends, and what another
// session asks is answered from the locks.
TEST_F(Journal, ASessionCountsItsOwnLocks) {
    auto one = Session();
    auto two = Session();
    Error e;
    Start(one.get(), root + "/docs/sub/a.txt");
    Start(one.get(), root + "/docs/b.txt");
    struct Case {
        std::string path;
        bool dir;
        bool busy;
    } cases[] = {{root + "/docs", true, true},
                 {root + "/docs/", true, true},
                 {root + "/docs/sub", true, true},
                 {root + "/doc", true, false},
                 {root + "/docs/sub/a.txt", false, true},
                 {root + "/docs2", true, false},
                 {root + "/docs/sub/c.txt", false, false},
                 {root, true, true}};
    for (const Case& c : cases) {
        EXPECT_EQ(two->HeldByOther(Ptr(c.path), c.dir, &e), c.busy) << c.path;
        EXPECT_FALSE(one->HeldByOther(Ptr(c.path), c.dir, &e)) << c.path;
    }
    EXPECT_TRUE(two->AnyHeldByOther(&e));
    EXPECT_EQ(two->Begin(Ptr(root + "/docs/sub/a.txt"), &e), Claim::Busy);
    one->End(Ptr(root + "/docs/sub/a.txt"), false);
    EXPECT_TRUE(two->HeldByOther(Ptr(root + "/docs"), true, &e));
    EXPECT_FALSE(two->HeldByOther(Ptr(root + "/docs/sub"), true, &e));
    one->End(Ptr(root + "/docs/b.txt"), false);
    EXPECT_FALSE(two->HeldByOther(Ptr(root + "/docs"), true, &e));
    EXPECT_FALSE(two->AnyHeldByOther(&e));
    EXPECT_EQ(two->Begin(Ptr(root + "/docs/sub/a.txt"), &e), Claim::Taken);
    ASSERT_FALSE(e.Test());
}

TEST_F(Journal, NamesCompareAsTheWorkspaceComparesThem) {
    auto one = Session();
    auto two = Session();
    Error e;
    {
        StrPtr::ThreadCaseMode nocase(1);
        Start(one.get(), root + "/Web/Index.HTML");
        EXPECT_EQ(two->Begin(Ptr(root + "/web/index.html"), &e), Claim::Busy);
        EXPECT_TRUE(two->HeldByOther(Ptr(root + "/WEB"), true, &e));
        one->End(Ptr(root + "/Web/Index.HTML"), false);
    }
    StrPtr::ThreadCaseMode exact(0);
    Start(one.get(), root + "/Web/Index.HTML");
    EXPECT_EQ(two->Begin(Ptr(root + "/web/index.html"), &e), Claim::Taken);
    ASSERT_FALSE(e.Test());
}

// A session with two live records (say, one whose undo failed on a lost
// depot, then another upload), in adjacent and in separate slots: every
// look of another session is answered, and right.
TEST_F(Journal, TwoLiveRecordsOfOneSessionLeaveEveryOtherLookAnswered) {
    for (bool adjacent : {true, false}) {
        SCOPED_TRACE(adjacent ? "adjacent" : "apart");
        auto first = Session();
        auto filler = Session();
        const std::string a = root + (adjacent ? "/a1.bin" : "/a2.bin");
        const std::string b = root + (adjacent ? "/b1.bin" : "/b2.bin");
        Start(first.get(), a);
        if (!adjacent)
            Start(filler.get(), root + "/gap.bin");
        Start(first.get(), b);
        auto looks = std::async(std::launch::async, [&] {
            auto other = Session();
            Error e;
            std::vector<UploadJournal::Entry> all;
            other->Read(&all, &e);
            int live = 0;
            for (const auto& entry : all)
                live += entry.live;
            UploadJournal::Entry found;
            bool foundB = other->Find(Ptr(b), &found, &e) && found.live;
            bool busy = other->Begin(Ptr(a), &e) == Claim::Busy &&
                        other->ClaimDead(Ptr(b), &e) == Claim::Busy && other->AnyHeldByOther(&e);
            bool fresh = other->Begin(Ptr(root + "/c.bin"), &e) == Claim::Taken;
            if (fresh)
                other->Put(Entry(UploadJournal::Open::Add, root + "/c.bin"), &e);
            return live == static_cast<int>(all.size()) && foundB && busy && fresh && !e.Test();
        });
        ASSERT_EQ(looks.wait_for(std::chrono::seconds(20)), std::future_status::ready)
            << "another session's look did not end";
        EXPECT_TRUE(looks.get());
        (void)system(("rm -f '" + path + "'").c_str());
    }
}

// What an operator may do to the uploads file while uploads run, of new
// files and edits, in one session and in two: no live upload is ever taken
// for dead, by another session or by its own; a stale record of an upload
// that waits for its submit is left alone too; and the session's next
// record goes into the file at the name.
TEST_F(Journal, NoChangeOfTheUploadsFileMakesALiveUploadDead) {
    const std::string older = dir + "/older";
    using Change = std::function<void(const std::string& path, const std::string& older)>;
    struct Case {
        const char* how;
        Change change;
    } cases[] = {
        {"removed", [](const std::string& p, const std::string&) { unlink(p.c_str()); }},
        {"a copy of itself moved over it",
         [](const std::string& p, const std::string&) {
             ASSERT_EQ(
                 system(("cp -p '" + p + "' '" + p + ".bak' && mv '" + p + ".bak' '" + p + "'")
                            .c_str()),
                 0);
         }},
        {"an older copy moved over it",
         [](const std::string& p, const std::string& o) {
             // (Made as the server's user's alone: one open to others is
             // refused whatever it holds.)
             ASSERT_EQ(system(("umask 077 && cp '" + o + "' '" + p + ".old' && mv '" + p +
                               ".old' '" + p + "'")
                                  .c_str()),
                       0);
         }},
        {"an older copy written back in place",
         [](const std::string& p, const std::string& o) {
             std::ofstream(p, std::ios::trunc | std::ios::binary) << Slurp(o);
         }},
        {"cut short",
         [](const std::string& p, const std::string&) { (void)truncate(p.c_str(), 4096 + 70); }},
        {"emptied", [](const std::string& p, const std::string&) { (void)truncate(p.c_str(), 0); }},
        {"a small file copied over it",
         [](const std::string& p, const std::string&) {
             std::ofstream(p, std::ios::trunc) << "x\n";
         }},
    };
    for (const Case& c : cases) {
        for (bool twoSessions : {false, true}) {
            SCOPED_TRACE(std::string(c.how) + (twoSessions ? ", two sessions" : ", one session"));
            unlink(path.c_str());
            const std::string x = root + "/x.bin";
            const std::string y = root + "/y.txt";
            Error e;
            {
                // Earlier uploads of both names, finished: the older copy
                // holds their records as they ran.
                auto a = Session();
                auto b = Session();
                Start(a.get(), x);
                Start(b.get(), y, UploadJournal::Open::Edit);
                std::ofstream(older, std::ios::binary) << Slurp(path);
                Keep(a.get(), x);
                Keep(b.get(), y);
            }
            auto s = Session();
            auto t = twoSessions ? Session() : nullptr;
            UploadJournal* ys = twoSessions ? t.get() : s.get();
            Start(s.get(), x);
            Start(ys, y, UploadJournal::Open::Edit);
            c.change(path, older);

            auto look = [&](bool receiving) {
                SCOPED_TRACE(receiving ? "while receiving" : "while waiting for the submit");
                auto other = Session();
                for (const auto& entry : All(other.get()))
                    EXPECT_TRUE(entry.live) << entry.target.Text();
                for (const std::string& target : {x, y}) {
                    EXPECT_EQ(other->ClaimDead(Ptr(target), &e), Claim::Busy) << target;
                    // (Waiting for its submit, it may be stored again.)
                    if (receiving) {
                        EXPECT_EQ(other->Begin(Ptr(target), &e), Claim::Busy) << target;
                    }
                }
                // Its own session's end asks too.
                UploadJournal::Entry found;
                if (s->Find(Ptr(x), &found, &e)) {
                    EXPECT_TRUE(found.live);
                }
                EXPECT_EQ(s->ClaimDead(Ptr(x), &e), Claim::Busy);
                ASSERT_FALSE(e.Test()) << Slurp(path).size();
            };
            look(true);
            // Placed, ended, waiting for the submit.
            Keep(s.get(), x);
            Keep(ys, y);
            look(false);
            // The next upload's record goes into the file at the name.
            Start(s.get(), root + "/z.bin");
            auto reader = Session();
            UploadJournal::Entry found;
            EXPECT_TRUE(reader->Find(Ptr(root + "/z.bin"), &found, &e));
            EXPECT_TRUE(found.live);
            ASSERT_FALSE(e.Test());
        }
    }
}

TEST_F(Journal, ARecordCutShortReadsAsNone) {
    const std::string target = root + "/a.txt";
    {
        auto killed = Session();
        Start(killed.get(), target);
    }
    // The target's last byte as a kill mid-write may leave it.
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "#", 1, 4096 + 64 + target.size() - 1), 1);
    close(fd);
    auto next = Session();
    EXPECT_TRUE(All(next.get()).empty());
}

// Whatever others hold of the lock file (here another description's lock
// over all of it), and however long the uploads file is, every look ends:
// busy, or an answer.
TEST_F(Journal, EveryLookEndsWhateverOthersHold) {
    auto j = Session();
    Error e;
    j->OpenFile(&e);
    ASSERT_FALSE(e.Test());
    // A sparse file of 400 GB: never read past the records' bound.
    ASSERT_EQ(truncate(path.c_str(), 400LL << 30), 0);
    auto done = std::async(std::launch::async, [&] {
        auto other = Session();
        Error oe;
        EXPECT_TRUE(All(other.get()).empty());
        int fd = open(locks.c_str(), O_RDONLY);
        struct flock all = {};
        all.l_type = F_RDLCK;
        all.l_whence = SEEK_SET;
        EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &all), 0);
        bool busy = other->Begin(Ptr(root + "/a.txt"), &oe) == Claim::Busy &&
                    other->HeldByOther(Ptr(root + "/a.txt"), false, &oe);
        close(fd);
        bool free = other->Begin(Ptr(root + "/a.txt"), &oe) == Claim::Taken;
        other->Put(Entry(UploadJournal::Open::Add, root + "/a.txt"), &oe);
        return busy && free && !oe.Test();
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(done.get());
}

TEST_F(Journal, WhatCannotBeRecordedFails) {
    struct Case {
        const char* what;
        std::string target;
        bool plantDirectory;
    } cases[] = {
        {"a target too long", root + "/" + std::string(UploadJournal::MaxTarget, 'x'), false},
        {"a directory at the uploads file's place", root + "/a.txt", true}};
    for (const Case& c : cases) {
        mkdir(state.c_str(), 0700);
        unlink(path.c_str());
        if (c.plantDirectory) {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        }
        auto j = Session();
        Error e;
        (void)j->Begin(Ptr(c.target), &e);
        e.Clear();
        j->Put(Entry(UploadJournal::Open::Add, c.target), &e);
        EXPECT_TRUE(e.Test()) << c.what;
        if (c.plantDirectory)
            rmdir(path.c_str());
    }
}

TEST_F(Journal, ALinkPlantedAtItsPlaceIsNeverFollowed) {
    const std::string outside = dir + "/outside";
    for (int at = 0; at < 3; at++) {
        SCOPED_TRACE(at);
        (void)system(("rm -rf '" + state + "' '" + outside + "'").c_str());
        if (at == 0) {
            ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
            ASSERT_EQ(symlink(outside.c_str(), state.c_str()), 0);
        } else {
            std::ofstream(outside) << "keep\n";
            ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
            ASSERT_EQ(symlink(outside.c_str(), (at == 1 ? path : locks).c_str()), 0);
        }
        auto j = Session();
        Error e;
        (void)j->Begin(Ptr(root + "/a.txt"), &e);
        j->Put(Entry(UploadJournal::Open::Add, root + "/a.txt"), &e);
        EXPECT_TRUE(e.Test());
        if (at == 0) {
            EXPECT_EQ(system(("test -z \"$(ls -A '" + outside + "')\"").c_str()), 0);
        } else {
            EXPECT_EQ(Slurp(outside), "keep\n");
        }
    }
}

// The uploads file of the earlier form (beside the root) is taken in at a
// login: its records become dead ones of the new file, once each, and the
// file goes.
TEST_F(Journal, TheEarlierFormsRecordsAreTakenIn) {
    const std::string earlier = dir + "/.ann.vqftpd-uploads";
    {
        // Made as the earlier form made it: the same records in the same
        // slots, written here through a journal of the new form.
        auto writer = Session();
        Start(writer.get(), root + "/killed.bin");
        Start(writer.get(), root + "/placed.bin", UploadJournal::Open::Edit);
        Error e;
        writer->Place(Ptr(root + "/placed.bin"), &e);
        ASSERT_FALSE(e.Test());
    }
    ASSERT_EQ(rename(path.c_str(), earlier.c_str()), 0);
    for (int login = 0; login < 2; login++) {
        if (login) {
            ASSERT_EQ(system(("cp '" + path + "' '" + earlier + "'").c_str()), 0);
        }
        auto j = Session();
        Error e;
        j->TakeInEarlier(StrPtr(), &e);
        ASSERT_FALSE(e.Test());
        struct stat st;
        EXPECT_NE(lstat(earlier.c_str(), &st), 0);
        auto all = All(j.get());
        ASSERT_EQ(all.size(), 1u) << login;
        EXPECT_EQ(std::string(all[0].target.Text()), root + "/killed.bin");
        EXPECT_FALSE(all[0].live);
    }
}

namespace {

// A record as the server writes it (see UploadJournal.cc), in a slot of
// RecordSize bytes; mark 'U' (receiving) or 'P' (placed).
std::string Record(const std::string& target, char kind, const std::string& spare,
                   char mark = 'U') {
    std::string r(4096, '\0');
    r[0] = mark;
    r[1] = kind;
    auto put = [&r](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            r[at + i] = static_cast<char>(v >> (8 * i));
    };
    put(4, static_cast<uint32_t>(target.size()));
    r.replace(12, spare.size(), spare);
    r.replace(64, target.size(), target);
    uint32_t h = 2166136261u;
    auto mix = [&h, &r](size_t from, size_t n) {
        for (size_t i = from; i < from + n; i++) {
            h ^= static_cast<unsigned char>(r[i]);
            h *= 16777619u;
        }
    };
    mix(1, 1);
    mix(4, 4);
    mix(12, 52 + target.size());
    put(8, h);
    return r;
}

// A file of records in slots 0, 1, ... (an empty string leaves a slot free).
void WriteRecords(const std::string& path, const std::vector<std::string>& records,
                  mode_t mode = 0600) {
    std::string all(4096, '\0');
    for (const std::string& r : records)
        all += r.empty() ? std::string(4096, '\0') : r;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << all;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// Another open file description's lock on a range of a file (a process of
// an earlier version, as the kernel sees it), held while it lives.
struct Holder {
    Holder(const std::string& path, long long start, long long length, bool exclusive = true) {
        fd = open(path.c_str(), exclusive ? O_RDWR : O_RDONLY);
        struct flock lock = {};
        lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = start;
        lock.l_len = length;
        held = fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) == 0;
    }
    ~Holder() {
        if (fd >= 0)
            close(fd);
    }
    int fd = -1;
    bool held = false;
};

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> Targets(const std::vector<UploadJournal::Entry>& all) {
    std::vector<std::string> out;
    for (const auto& entry : all)
        out.emplace_back(entry.target.Text(), entry.target.Length());
    return out;
}

const char* const OwnSpare = ".vqftpd@0123456789abcdef";

// The name the earlier forms gave a root's files in a state directory
// they shared: the MD5 of the resolved root, in lower-case hex.
std::string EarlierName(const std::string& root) {
    Md5Digest digest;
    digest.Update(Ptr(root));
    StrBuf hex;
    digest.Final(hex);
    std::string named(hex.Text(), hex.Length());
    std::transform(named.begin(), named.end(), named.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return named;
}

} // namespace

TEST(UploadJournalSpare, OnlyTheServersOwnFormIsASpareName) {
    struct Case {
        const char* leaf;
        bool spare;
    } cases[] = {{".vqftpd@0123456789abcdef", true},
                 {".vqftpd@ffffffffffffffff", true},
                 {"precious.bin", false},
                 {"sub/x", false},
                 {"..", false},
                 {"../x", false},
                 {".vqftpd@0123456789ABCDEF", false},
                 {".vqftpd@0123456789abcde", false},
                 {".vqftpd@0123456789abcdef0", false},
                 {".vqftpd@0123456789abcde/", false},
                 {".vqftpd@/123456789abcdef", false},
                 {"x.vqftpd@0123456789abcdef", false},
                 {"", false}};
    for (const Case& c : cases)
        EXPECT_EQ(UploadJournal::IsSpareLeaf(StrPtr(c.leaf)), c.spare) << c.leaf;
}

// A record read from the uploads file with a spare of another form has no
// spare: its undo removes nothing but what the server made.
TEST_F(Journal, ARecordsSpareOfAnotherFormIsNone) {
    const char* const forged[] = {"precious.bin", "sub/x", "..", "../x", ".vqftpd@0123"};
    std::vector<std::string> records;
    for (const char* spare : forged)
        records.push_back(Record(root + "/web/" + spare + ".bin", 'e', spare));
    records.push_back(Record(root + "/web/own.bin", 'a', OwnSpare));
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    WriteRecords(path, records);
    auto j = Session();
    auto all = All(j.get());
    ASSERT_EQ(all.size(), records.size());
    for (size_t i = 0; i + 1 < all.size(); i++)
        EXPECT_EQ(all[i].spare.Length(), 0u) << forged[i];
    EXPECT_EQ(std::string(all.back().spare.Text()), root + "/web/" + OwnSpare);
    // Nor does the server write one.
    Error e;
    ASSERT_EQ(j->Begin(Ptr(root + "/a.txt"), &e), Claim::Taken);
    UploadJournal::Entry entry = Entry(UploadJournal::Open::Add, root + "/a.txt");
    entry.spare.Assign(Ptr(root + "/precious.bin"));
    j->Put(entry, &e);
    EXPECT_TRUE(e.Test());
}

// A process of the version before, beside the root, receiving: the record
// whose slot it holds (or whose index it holds on the root directory) is
// left to it, and the file with it; the others are taken in. Once it has
// gone, the next login takes in the rest and removes the file.
TEST_F(Journal, AnEarlierProcesssLiveRecordIsLeftToIt) {
    const std::string earlier = dir + "/.ann.vqftpd-uploads";
    struct Case {
        const char* what;
        std::function<std::unique_ptr<Holder>()> hold;
        bool leftAtAll; // nothing is taken in while it holds
    } cases[] = {
        {"its slot range", [&] { return std::make_unique<Holder>(earlier, 4096, 4096); }, false},
        {"its index on the root directory",
         [&] { return std::make_unique<Holder>(root, 0, 1, false); }, false},
        {"a slot without a record",
         [&] { return std::make_unique<Holder>(earlier, 3 * 4096, 4096); }, false},
        {"its workspace lock, within a command",
         [&] { return std::make_unique<Holder>(earlier, 0, 1); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path.c_str());
        const std::string live = root + "/web/live.html";
        const std::string dead = root + "/web/dead.bin";
        WriteRecords(earlier, {Record(live, 'e', OwnSpare), Record(dead, 'a', OwnSpare)});
        {
            auto held = c.hold();
            ASSERT_TRUE(held->held);
            auto j = Session();
            Error e;
            j->TakeInEarlier(StrPtr(), &e);
            EXPECT_TRUE(e.MatchesId(MsgFileMgr::EarlierInUse));
            EXPECT_TRUE(Exists(earlier));
            std::vector<std::string> want;
            if (!c.leftAtAll)
                want.push_back(dead);
            if (std::string(c.what) == "a slot without a record")
                want.insert(want.begin(), live);
            EXPECT_EQ(Targets(All(j.get())), want);
        }
        auto j = Session();
        Error e;
        j->TakeInEarlier(StrPtr(), &e);
        EXPECT_FALSE(e.Test());
        EXPECT_FALSE(Exists(earlier));
        auto all = Targets(All(j.get()));
        std::sort(all.begin(), all.end());
        EXPECT_EQ(all, (std::vector<std::string>{dead, live}));
    }
}

// The state of the versions before in a state directory of their own (the
// root base's, or the one in the root's parent), named by the digest of
// the resolved root: a record whose target's byte, or whose pending byte,
// a process of it holds in the lock file there is left, the file with it;
// once nothing is held, the rest is taken in and the uploads file goes,
// the lock file never.
TEST_F(Journal, AnEarlierStateDirectoryIsTakenInOnceNothingHoldsIt) {
    const std::string named = EarlierName(root);
    ASSERT_EQ(mkdir((dir + "/base").c_str(), 0755), 0);
    struct Case {
        const char* what;
        std::string earlierDir;
        std::string baseDir; // what the login names as the root base's
    } cases[] = {{"the root base's", dir + "/base/.vqftpd-state", dir + "/base/.vqftpd-state"},
                 {"the root's parent's", dir + "/.vqftpd-state", ""},
                 {"the root's parent's, the root base's too", dir + "/.vqftpd-state",
                  dir + "/./.vqftpd-state/"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        (void)system(("rm -rf '" + c.earlierDir + "' '" + state + "'").c_str());
        const std::string receiving = root + "/web/receiving.html";
        const std::string waiting = root + "/web/waiting.bin";
        const std::string dead = root + "/web/dead.bin";
        // Its processes, as they hold their bytes; their files then given
        // the names that form gave them.
        auto old = [&] {
            return std::make_unique<UploadJournal>(Ptr(c.earlierDir), Ptr(root), Ptr(root));
        };
        auto oldReceiver = old();
        auto oldWaiter = old();
        Start(oldReceiver.get(), receiving, UploadJournal::Open::Edit);
        // Placed, waiting for its submit; then a killed upload of it.
        Start(oldWaiter.get(), waiting);
        Keep(oldWaiter.get(), waiting);
        {
            auto killed = old();
            Start(killed.get(), waiting, UploadJournal::Open::Edit);
            Start(killed.get(), dead);
        }
        const std::string oldUploads = c.earlierDir + "/" + named + ".uploads";
        const std::string oldLocks = c.earlierDir + "/" + named + ".locks";
        ASSERT_EQ(rename((c.earlierDir + "/workspace.uploads").c_str(), oldUploads.c_str()), 0);
        ASSERT_EQ(rename((c.earlierDir + "/workspace.locks").c_str(), oldLocks.c_str()), 0);
        auto login = [&](bool inUse) {
            auto j = Session();
            Error e;
            j->TakeInEarlier(Ptr(c.baseDir), &e);
            EXPECT_EQ(e.MatchesId(MsgFileMgr::EarlierInUse), inUse) << Text(e);
            EXPECT_EQ(e.Test(), inUse) << Text(e);
            auto all = Targets(All(j.get()));
            std::sort(all.begin(), all.end());
            return all;
        };
        EXPECT_EQ(login(true), std::vector<std::string>{dead});
        EXPECT_TRUE(Exists(oldUploads));
        oldReceiver.reset();
        EXPECT_EQ(login(true), (std::vector<std::string>{dead, receiving}));
        EXPECT_TRUE(Exists(oldUploads));
        oldWaiter.reset();
        EXPECT_EQ(login(false), (std::vector<std::string>{dead, receiving, waiting}));
        EXPECT_FALSE(Exists(oldUploads));
        EXPECT_TRUE(Exists(oldLocks));
        // The journal's own directory is never an earlier one: its records
        // stay as they are.
        auto own = Session();
        Error e;
        own->TakeInEarlier(Ptr(state), &e);
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(All(own.get()).size(), 3u);
        EXPECT_TRUE(Exists(path));
    }
}

// Whatever a process of an earlier form holds of its files, with nothing
// of it left to take in, is said at each login: it does not see this
// version's uploads.
TEST_F(Journal, AnEarlierProcessAtWorkIsSaidAtEachLogin) {
    const std::string named = EarlierName(root);
    const std::string based = dir + "/base/.vqftpd-state";
    ASSERT_EQ(system(("mkdir -p '" + based + "' '" + dir + "/.vqftpd-state'").c_str()), 0);
    ASSERT_EQ(chmod(based.c_str(), 0700), 0);
    ASSERT_EQ(chmod((dir + "/.vqftpd-state").c_str(), 0700), 0);
    struct Case {
        const char* what;
        std::string held; // the file (or directory) it locks
        std::string file; // made, empty, before
        long long byte;
        bool exclusive;
    } cases[] = {
        {"beside the root, an upload's index on the root directory", root, "", 0, false},
        {"in the root's parent, its workspace lock", dir + "/.vqftpd-state/" + named + ".locks",
         dir + "/.vqftpd-state/" + named + ".locks", 0, true},
        {"in the root base, a waiting file's pending byte", based + "/" + named + ".locks",
         based + "/" + named + ".locks", (1LL << 62) + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.file.empty()) {
            WriteRecords(c.file, {});
        }
        for (int login = 0; login < 2; login++) {
            Holder held(c.held, c.byte, 1, c.exclusive);
            ASSERT_TRUE(held.held);
            auto j = Session();
            Error e;
            j->TakeInEarlier(Ptr(based), &e);
            EXPECT_TRUE(e.MatchesId(MsgFileMgr::EarlierHolds)) << login;
            EXPECT_NE(Text(e).find(c.held), std::string::npos) << Text(e);
        }
        auto j = Session();
        Error e;
        j->TakeInEarlier(Ptr(based), &e);
        EXPECT_FALSE(e.Test()) << Text(e);
        if (!c.file.empty()) {
            EXPECT_TRUE(Exists(c.file));
        }
    }
}

// What an earlier file says is taken in only when it is the server's own
// and in the server's own terms: a record whose target lies outside the
// root is left out (said), one whose spare is not of the server's form has
// none; a file of another account, one that others may write or a link
// at its place is not read, and stays.
TEST_F(Journal, AnEarlierFileIsTakenInOnlyAsTheServersOwn) {
    const std::string earlier = dir + "/.ann.vqftpd-uploads";
    const std::string planted = dir + "/planted";
    const std::string cut = root + "/web/cut.bin";
    struct Case {
        const char* what;
        std::string record;
        std::function<void()> plant; // the file's making, else at its place
        bool read;
        std::string spare; // taken in with this spare ("" none)
    } cases[] = {
        {"a sibling as its spare", Record(cut, 'a', "precious.bin"), nullptr, true, ""},
        {"a path as its spare", Record(cut, 'a', "sub/x"), nullptr, true, ""},
        {"the parent as its spare", Record(cut, 'a', ".."), nullptr, true, ""},
        {"a path up as its spare", Record(cut, 'a', "../x"), nullptr, true, ""},
        {"its own spare", Record(cut, 'a', OwnSpare), nullptr, true, root + "/web/" + OwnSpare},
        {"a target outside the root", Record(dir + "/outside/x.bin", 'e', OwnSpare), nullptr, true,
         ""},
        {"a target climbing out of the root", Record(root + "/../bob/x.bin", 'e', OwnSpare),
         nullptr, true, ""},
        {"a file others may write", Record(cut, 'a', OwnSpare),
         [&] { WriteRecords(earlier, {Record(cut, 'a', OwnSpare)}, 0622); }, false, ""},
        {"a link at its place", Record(cut, 'a', OwnSpare),
         [&] {
             WriteRecords(planted, {Record(cut, 'a', OwnSpare)});
             ASSERT_EQ(symlink(planted.c_str(), earlier.c_str()), 0);
         },
         false, ""},
        {"a file of another account", Record(cut, 'a', OwnSpare),
         [&] {
             WriteRecords(earlier, {Record(cut, 'a', OwnSpare)});
             ASSERT_EQ(chown(earlier.c_str(), 65534, 65534), 0);
         },
         false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "a file of another account" && geteuid() != 0)
            continue; // giving a file away needs root
        unlink(path.c_str());
        unlink(earlier.c_str());
        unlink(planted.c_str());
        if (c.plant)
            c.plant();
        else
            WriteRecords(earlier, {c.record});
        auto j = Session();
        Error e;
        j->TakeInEarlier(StrPtr(), &e);
        auto all = All(j.get());
        EXPECT_EQ(Exists(earlier), !c.read);
        if (!c.read) {
            EXPECT_TRUE(e.Test());
            EXPECT_TRUE(all.empty());
            if (Exists(planted)) {
                EXPECT_EQ(Slurp(planted).size(), 2 * 4096u);
            }
            continue;
        }
        const bool outside = std::string(c.what).find("target") != std::string::npos;
        EXPECT_EQ(e.MatchesId(MsgFileMgr::OutsideWorkspace), outside);
        ASSERT_EQ(all.size(), outside ? 0u : 1u);
        if (!outside) {
            EXPECT_EQ(std::string(all[0].target.Text()), cut);
            EXPECT_EQ(std::string(all[0].spare.Text()), c.spare);
        }
    }
}

// Every record left out is named in the report, each once: three
// targets outside the root are three lines, not the first one three times.
TEST_F(Journal, EachRecordLeftOutIsNamedInTheReport) {
    const std::vector<std::string> outside = {dir + "/outside/a.bin", dir + "/outside/b.bin",
                                              root + "/../bob/c.bin"};
    WriteRecords(dir + "/.ann.vqftpd-uploads",
                 {Record(outside[0], 'e', OwnSpare), Record(outside[1], 'a', OwnSpare),
                  Record(outside[2], 'e', OwnSpare)});
    auto j = Session();
    Error e;
    j->TakeInEarlier(StrPtr(), &e);
    EXPECT_TRUE(e.MatchesId(MsgFileMgr::OutsideWorkspace));
    StrBuf text;
    e.Format(text);
    const std::string said(text.Text());
    for (const std::string& target : outside) {
        const std::string line = "File " + target + ": lies outside the workspace.";
        size_t at = said.find(line);
        EXPECT_NE(at, std::string::npos) << line << "\n" << said;
        EXPECT_EQ(said.find(line, at + 1), std::string::npos) << said;
    }
    EXPECT_TRUE(All(j.get()).empty());
}

namespace {

// What an operator's hand does to the state under a live session.
struct StateChange {
    const char* how;
    // The command, with the lock file's path, the state directory and a
    // free name beside it.
    std::string (*command)(const std::string& locks, const std::string& state,
                           const std::string& aside);
};

const StateChange stateChanges[] = {
    {"the lock file removed",
     [](const std::string& l, const std::string&, const std::string&) { return "rm '" + l + "'"; }},
    {"another file moved over the lock file",
     [](const std::string& l, const std::string&, const std::string&) {
         return "cp -p '" + l + "' '" + l + ".new' && mv '" + l + ".new' '" + l + "'";
     }},
    {"the state directory removed", [](const std::string&, const std::string& s,
                                       const std::string&) { return "rm -r '" + s + "'"; }},
    {"the state directory moved away",
     [](const std::string&, const std::string& s, const std::string& a) {
         return "mv '" + s + "' '" + a + "'";
     }},
};

} // namespace

// A session whose lock file lost its name decides on the one that stands
// (made when missing): it meets the sessions that came after, and an
// upload it held on the lost file is never taken for held at the name.
TEST_F(Journal, EveryDecisionIsTakenOnTheLockFileAtItsName) {
    for (const StateChange& c : stateChanges) {
        SCOPED_TRACE(c.how);
        (void)system(("rm -rf '" + state + "' '" + dir + "/aside'").c_str());
        const std::string a = root + "/a.txt";
        const std::string b = root + "/b.txt";
        auto before = Session();
        Start(before.get(), a);
        ASSERT_EQ(system(c.command(locks, state, dir + "/aside").c_str()), 0);
        // A session of another process, which opens the lock file anew.
        auto after = Session();
        Start(after.get(), b);
        Error e;
        EXPECT_TRUE(before->HeldByOther(Ptr(b), false, &e));
        EXPECT_EQ(before->Begin(Ptr(b), &e), Claim::Busy);
        EXPECT_EQ(before->ClaimDead(Ptr(b), &e), Claim::Busy);
        UploadJournal::Entry found;
        if (before->Find(Ptr(b), &found, &e)) {
            EXPECT_TRUE(found.live);
        }
        ASSERT_FALSE(e.Test()) << Text(e);
        // Its own upload of a is held where nobody looks: never placed.
        EXPECT_TRUE(before->Holds(Ptr(a)));
        EXPECT_TRUE(before->HeldOnLost(Ptr(a)));
        EXPECT_FALSE(before->HoldsAtName(Ptr(a), &e));
        EXPECT_TRUE(e.MatchesId(MsgFileMgr::LocksLost));
        // Nor after the session took it again on the file at the name.
        Error again;
        EXPECT_EQ(before->Begin(Ptr(a), &again), Claim::Taken);
        EXPECT_TRUE(after->HeldByOther(Ptr(a), false, &again));
        EXPECT_FALSE(again.Test());
        before->End(Ptr(a), false);
        EXPECT_FALSE(before->HoldsAtName(Ptr(a), &again));
        // Its locks on the lost file go with its end; b's upload held on
        // the file at the name places.
        before->End(Ptr(a), false);
        EXPECT_FALSE(before->Holds(Ptr(a)));
        Error placed;
        EXPECT_TRUE(after->HoldsAtName(Ptr(b), &placed));
        EXPECT_EQ(before->Begin(Ptr(a), &placed), Claim::Taken);
        before->End(Ptr(a), false);
        EXPECT_FALSE(placed.Test());
    }
}

// The uploads file moved over, removed or moved away with its directory:
// a long-lived session reads the records of the file at the name, dead
// ones too, and marks and clears its own there, carried across as they
// were.
TEST_F(Journal, ALongLivedSessionReadsAndWritesTheUploadsFileAtItsName) {
    struct Change {
        const char* how;
        bool locksStay;
        std::function<void()> make;
    } changes[] = {
        {"a copy holding a dead record moved over it", true,
         [&] {
             ASSERT_EQ(system(("cp -p '" + path + "' '" + dir + "/copy'").c_str()), 0);
             // A dead upload's record, as a killed process left it.
             {
                 auto killed = Session();
                 Start(killed.get(), root + "/dead.bin");
             }
             ASSERT_EQ(
                 system(("mv '" + path + "' '" + dir + "/with-dead' && cp -p '" + dir +
                         "/with-dead' '" + path + ".new' && mv '" + path + ".new' '" + path + "'")
                            .c_str()),
                 0);
         }},
        {"removed", true, [&] { ASSERT_EQ(unlink(path.c_str()), 0); }},
        {"moved away with the state directory", false,
         [&] {
             ASSERT_EQ(
                 system(("mkdir -p '" + dir + "/away' && mv '" + state + "' '" + dir + "/away/'")
                            .c_str()),
                 0);
         }},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.how);
        (void)system(("rm -rf '" + state + "' '" + dir + "/away'").c_str());
        auto s = Session();
        const std::string x = root + "/x.bin";
        const std::string y = root + "/y.bin";
        Start(s.get(), x);
        Start(s.get(), y);
        Error e;
        s->Place(Ptr(y), &e);
        (void)All(s.get());
        c.make();
        // Marked in the file the others read, its records with it.
        s->Place(Ptr(x), &e);
        ASSERT_FALSE(e.Test()) << Text(e);
        {
            auto reader = Session();
            std::vector<UploadJournal::Entry> all = All(reader.get());
            int seen = 0;
            for (const auto& entry : all) {
                const std::string t = entry.target.Text();
                if (t == x || t == y) {
                    seen++;
                    EXPECT_TRUE(entry.placed) << t;
                    // (Its locks went with the directory: nobody sees them.)
                    EXPECT_EQ(entry.live, c.locksStay) << t;
                }
            }
            EXPECT_EQ(seen, 2);
        }
        // The dead record of the file at the name is found, and dead.
        if (std::string(c.how).find("dead") != std::string::npos) {
            UploadJournal::Entry dead;
            EXPECT_TRUE(s->Find(Ptr(root + "/dead.bin"), &dead, &e));
            EXPECT_FALSE(dead.live);
            bool inRead = false;
            for (const auto& entry : All(s.get()))
                inRead = inRead ||
                         (std::string(entry.target.Text()) == root + "/dead.bin" && !entry.live);
            EXPECT_TRUE(inRead);
        }
        // Cleared there too.
        s->Clear(Ptr(x), &e);
        s->Clear(Ptr(y), &e);
        ASSERT_FALSE(e.Test());
        auto reader = Session();
        for (const auto& entry : All(reader.get())) {
            EXPECT_NE(std::string(entry.target.Text()), x);
            EXPECT_NE(std::string(entry.target.Text()), y);
        }
    }
}

namespace {

// The slots of a file of records, one letter a slot ('-' a free one, 'x'
// a stale record of the target the test uploads, any other letter a live
// record of another session's upload of a file of that name).
using Layout = const char*;

// The bytes of a slot of the uploads file at path.
std::string SlotOf(const std::string& path, int slot) {
    std::string all = Slurp(path);
    return all.substr(4096 * static_cast<size_t>(slot + 1), 4096);
}

} // namespace

// A new record of a target, and the session's records carried into an
// uploads file put in place of its own, clear the target's other records
// and no other: not another session's live record, nor the one just
// written, wherever the free slot lies before them.
TEST_F(Journal, ANewRecordClearsItsTargetsOtherRecordsAlone) {
    const Layout layouts[] = {"a-tx", "-x", "a-xtx", "xa-t", "-ax-tx"};
    for (bool carried : {false, true}) {
        for (Layout layout : layouts) {
            SCOPED_TRACE(std::string(carried ? "carried: " : "put: ") + layout);
            (void)system(("rm -rf '" + state + "'").c_str());
            const std::string x = root + "/x.bin";
            // The others' live uploads, and the session's own when it
            // carries its record across.
            std::vector<std::unique_ptr<UploadJournal>> others;
            std::map<char, std::string> records;
            std::string stale;
            auto s = Session();
            {
                auto killed = Session();
                Start(killed.get(), x, UploadJournal::Open::Edit);
                stale = SlotOf(path, 0);
            }
            Error e;
            UploadJournal::Entry found;
            ASSERT_TRUE(s->Find(Ptr(x), &found, &e));
            ASSERT_EQ(s->ClaimDead(Ptr(x), &e), Claim::Taken);
            s->Clear(Ptr(x), &e);
            s->End(Ptr(x), false);
            int next = 0;
            for (const char* c = layout; *c; c++) {
                if (*c == '-' || *c == 'x' || records.count(*c))
                    continue;
                others.push_back(Session());
                Start(others.back().get(), root + "/" + *c + ".bin");
                records[*c] = SlotOf(path, next++);
            }
            if (carried)
                Start(s.get(), x);
            std::vector<std::string> slots;
            for (const char* c = layout; *c; c++)
                slots.push_back(*c == '-' ? "" : *c == 'x' ? stale : records[*c]);
            // Put in place of the file as a restored copy is (moved over).
            WriteRecords(path + ".new", slots);
            ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
            if (!carried)
                Start(s.get(), x);
            // Marked where the session's record is: it is the one left.
            s->Place(Ptr(x), &e);
            ASSERT_FALSE(e.Test()) << Text(e);

            auto reader = Session();
            std::map<std::string, int> seen;
            for (const auto& entry : All(reader.get())) {
                const std::string t = entry.target.Text();
                EXPECT_TRUE(entry.live) << t;
                EXPECT_EQ(entry.placed, t == x) << t;
                seen[t]++;
            }
            EXPECT_EQ(seen[x], 1);
            for (const auto& [c, record] : records)
                EXPECT_EQ(seen[root + "/" + c + ".bin"], 1) << c;
        }
    }
}

// With every slot taken, one more record is refused, never written into a
// slot that no scan reads.
TEST_F(Journal, AFullUploadsFileRefusesOneMore) {
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    const std::string record = Record(root + "/gone.bin", 'a', OwnSpare);
    const size_t used = 64 + (root + "/gone.bin").size();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    for (long long slot = 0; slot < UploadJournal::MaxRecords; slot++)
        ASSERT_EQ(pwrite(fd, record.data(), used, 4096 * (slot + 1)), static_cast<ssize_t>(used));
    close(fd);
    auto j = Session();
    Error e;
    ASSERT_EQ(j->Begin(Ptr(root + "/a.txt"), &e), Claim::Taken);
    j->Put(Entry(UploadJournal::Open::Add, root + "/a.txt"), &e);
    EXPECT_TRUE(e.MatchesId(MsgFileMgr::JournalFull)) << Text(e);
    EXPECT_EQ(Slurp(path).size(), 4096 * static_cast<size_t>(UploadJournal::MaxRecords) + used);
}

// What an upload found opened is read back with the name that keeps the
// bytes its data replaced (an add's or edit's alone); a record in the
// layout of the earlier versions, which had neither, reads as one that
// found nothing, and a record whose byte of it is changed reads as none.
TEST_F(Journal, WhatAnUploadFoundIsReadBackAndAnEarlierRecordFoundNothing) {
    const std::string kept = root + "/web/.vqftpd@00000000000000ff";
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    WriteRecords(path, {Record(root + "/web/earlier.bin", 'a', OwnSpare)});
    static const struct {
        const char* name;
        UploadJournal::Found found;
        bool keepsBefore;
    } cases[] = {
        {"add.bin", UploadJournal::Found::Add, true},
        {"edit.bin", UploadJournal::Found::Edit, true},
        {"delete.bin", UploadJournal::Found::Delete, false},
        {"none.bin", UploadJournal::Found::None, false},
    };
    auto writer = Session();
    for (const auto& c : cases) {
        const std::string target = root + "/web/" + c.name;
        Error e;
        ASSERT_EQ(writer->Begin(Ptr(target), &e), Claim::Taken);
        UploadJournal::Entry entry = Entry(UploadJournal::Open::Edit, target);
        entry.found = c.found;
        entry.before.Assign(Ptr(kept));
        writer->Put(entry, &e);
        ASSERT_FALSE(e.Test()) << c.name << ": " << Text(e);
    }
    auto reader = Session();
    Error e;
    UploadJournal::Entry earlier;
    ASSERT_TRUE(reader->Find(Ptr(root + "/web/earlier.bin"), &earlier, &e));
    EXPECT_EQ(earlier.found, UploadJournal::Found::None);
    EXPECT_EQ(earlier.before.Length(), 0u);
    EXPECT_EQ(std::string(earlier.spare.Text()), root + "/web/" + OwnSpare);
    for (const auto& c : cases) {
        UploadJournal::Entry found;
        ASSERT_TRUE(reader->Find(Ptr(root + "/web/" + c.name), &found, &e)) << c.name;
        EXPECT_EQ(found.found, c.found) << c.name;
        EXPECT_EQ(std::string(found.before.Text()), c.keepsBefore ? kept : "") << c.name;
    }
    // The found byte of the first new record (slot 1) changed.
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "e", 1, 2 * 4096 + 2), 1);
    close(fd);
    UploadJournal::Entry changed;
    EXPECT_FALSE(reader->Find(Ptr(root + "/web/add.bin"), &changed, &e));
    ASSERT_FALSE(e.Test()) << Text(e);
}

// A record's kind byte (byte 1) as the layout says: an upload's add or
// edit, a rename's branch or delete; one that names none is no record.
TEST_F(Journal, EachKindOfOpenIsReadAsItsByteSaysAndAnUnknownOneIsNoRecord) {
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    static const struct {
        const char* name;
        char kind;
        bool read;
        UploadJournal::Open open;
    } cases[] = {
        {"add.bin", 'a', true, UploadJournal::Open::Add},
        {"edit.bin", 'e', true, UploadJournal::Open::Edit},
        {"branch.bin", 'b', true, UploadJournal::Open::Branch},
        {"delete.bin", 'd', true, UploadJournal::Open::Delete},
        {"other.bin", 'x', false, UploadJournal::Open::Add},
    };
    std::vector<std::string> records;
    for (const auto& c : cases)
        records.push_back(Record(root + "/web/" + c.name, c.kind, ""));
    WriteRecords(path, records);
    auto reader = Session();
    for (const auto& c : cases) {
        Error e;
        UploadJournal::Entry found;
        EXPECT_EQ(reader->Find(Ptr(root + "/web/" + c.name), &found, &e), c.read) << c.name;
        ASSERT_FALSE(e.Test()) << c.name << ": " << Text(e);
        if (c.read) {
            EXPECT_EQ(found.open, c.open) << c.name;
        }
    }
    // Written back by a session as it read them.
    auto writer = Session();
    for (const auto& c : cases) {
        if (!c.read)
            continue;
        const std::string target = root + "/web/again-" + c.name;
        Error e;
        ASSERT_EQ(writer->Begin(Ptr(target), &e), Claim::Taken);
        writer->Put(Entry(c.open, target), &e);
        UploadJournal::Entry found;
        ASSERT_TRUE(reader->Find(Ptr(target), &found, &e)) << c.name << ": " << Text(e);
        EXPECT_EQ(found.open, c.open) << c.name;
    }
}

// A dead record of an upload that found its target opened for add or edit
// reverts no open when undone: no wait for a submit keeps anyone from it,
// the waiting session's own included. One that found nothing or a delete
// stays live for as long as a session waits on the file.
TEST_F(Journal, OnlyAnUndoThatRevertsAnOpenWaitsForTheFilesSubmit) {
    static const struct {
        UploadJournal::Found found;
        bool waitedFor; // live to the waiting session and busy for everyone
    } cases[] = {
        {UploadJournal::Found::Add, false},
        {UploadJournal::Found::Edit, false},
        {UploadJournal::Found::Delete, true},
        {UploadJournal::Found::None, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        const std::string target = root + "/w" + std::to_string(n++) + ".bin";
        auto waiting = Session();
        Start(waiting.get(), target);
        Keep(waiting.get(), target);
        {
            auto killed = Session();
            Error e;
            ASSERT_EQ(killed->Begin(Ptr(target), &e), Claim::Taken);
            UploadJournal::Entry entry = Entry(UploadJournal::Open::Edit, target);
            entry.found = c.found;
            killed->Put(entry, &e);
            ASSERT_FALSE(e.Test()) << Text(e);
        }
        auto other = Session();
        for (UploadJournal* j : {waiting.get(), other.get()}) {
            Error e;
            UploadJournal::Entry found;
            ASSERT_TRUE(j->Find(Ptr(target), &found, &e));
            EXPECT_EQ(found.live, c.waitedFor);
            const Claim claim = j->ClaimDead(Ptr(target), &e);
            EXPECT_EQ(claim, c.waitedFor ? Claim::Busy : Claim::Taken);
            if (claim == Claim::Taken)
                j->End(Ptr(target), false);
            ASSERT_FALSE(e.Test()) << Text(e);
        }
    }
}

// The lock-file file manager against the depot simulator: lock files in
// listings with both schemes' texts, serving them, storing them as taking
// the lock, deleting them as releasing it, and two users racing for one.
#include "ftpd/workspace/DWFileMgr.h"

#include <filesystem>
#include <thread>
#include <unistd.h>

#include "ftpd/workspace/MsgFileMgr.h"
#include "tests/common/ManagersSim.h"

using namespace managers_sim;

namespace {

// Exactly one file is locked at the start: held.txt, opened for edit by bob in the default
// changelist. The last argument sets the lock.
std::string LockDepot() {
    return BaseDepot("", Opened("//depot/held.txt", "ftp-bob", "bob", "edit", "default", true));
}

class LockSim : public ManagersSim {
protected:
    // Returns the user who holds the lock on path, asked through session s. An error is recorded
    // with EXPECT because the ASSERT macros can't be used in a function that returns a value.
    std::string Owner(Session* s, const std::string& path) {
        StrBuf owner;
        Error e;
        (void)s->Files()->GetLockOwner(P(path), &owner, &e);
        EXPECT_FALSE(e.Test()) << Text(e);
        return S(owner);
    }
};

} // namespace

TEST_F(LockSim, ListingsShowALockFileAfterEachLockedFile) {
    // Both modes describe the same owner, but DwMx gives full name, user and mail address while
    // Dw4 gives only user and address. The texts are 36 and 21 bytes long, and the listing must
    // report that size before any lock file exists on disk.
    static const struct {
        Mode mode;
        const char* text;
    } schemes[] = {
        {Mode::DwMx, "Bob Example (bob)||bob@depot.example"},
        {Mode::Dw4, "bob|bob@depot.example"},
    };
    for (const auto& scheme : schemes) {
        // Each scheme starts with a new depot and session; otherwise bob's record could already be
        // cached and the first listing would need one command less.
        sim.reset();
        Start(LockDepot());
        auto ann = Open("ann", scheme.mode);
        Error e;
        FtpFileList top;
        // Taken after login, so that only the commands of the listing are counted.
        int before = ann->Commands();
        ann->Files()->List(P(In("ann", "*")), &top, &e);
        ASSERT_FALSE(e.Test()) << Text(e);
        // dirs, fstat, and for the one locked file its owner and his record.
        EXPECT_EQ(ann->Commands() - before, 4);
        std::vector<std::string> listed = Listed(top, Root("ann"));
        // The lock file comes with its file: right before it.
        auto lockAt = std::find(listed.begin(), listed.end(), "/held.txt.LCK");
        ASSERT_NE(lockAt, listed.end());
        ASSERT_NE(lockAt + 1, listed.end());
        EXPECT_EQ(*(lockAt + 1), "/held.txt");
        // The other entries at this level are not locked and must bring no lock file along.
        EXPECT_EQ(
            std::count_if(listed.begin(), listed.end(),
                          [](const std::string& p) { return p.find(".LCK") != std::string::npos; }),
            1);
        // The position in the list of names serves as index into top, which holds only while
        // Listed keeps the order and number of the entries.
        const FtpFileEntry* lock = top.Get(static_cast<int>(lockAt - listed.begin()));
        EXPECT_EQ(lock->size, static_cast<int64_t>(strlen(scheme.text)));
        // The lock file is made up for the listing and is not itself opened in the depot, so it
        // carries no action, although held.txt is open for edit.
        EXPECT_EQ(lock->action.Length(), 0u);

        // The user record is kept: the next listing asks for the owner only.
        before = ann->Commands();
        FtpFileList again;
        ann->Files()->List(P(In("ann", "*")), &again, &e);
        EXPECT_EQ(ann->Commands() - before, 3);

        // A lock file is served from the owner's record and removed after.
        StrBuf path(P(In("ann", "held.txt.LCK")));
        EXPECT_EQ(ann->Files()->SyncHead(&path, 1, &e), 1) << Text(e);
        EXPECT_EQ(ReadFile(In("ann", "held.txt.LCK")), scheme.text);
        EXPECT_EQ(ann->Files()->SyncNone(&path, 0, &e), 1);
        EXPECT_FALSE(Exists(In("ann", "held.txt.LCK")));
    }
}

TEST_F(LockSim, LockFilesOfTheDepotAndOfUnlockedFilesAreNeverShown) {
    Start(LockDepot());
    auto ann = Open("ann", Mode::DwMx);
    Error e;
    FtpFileList web;
    ann->Files()->List(P(In("ann", "web/*")), &web, &e);
    std::vector<std::string> listed = Listed(web, Root("ann"));
    // Sorted first because the order of the entries is not under test here.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"/web/about.html", "/web/css", "/web/index.html"}));

    // A lock name yields nothing when its file exists but is not locked, in either letter case,
    // and nothing when no such file exists.
    for (const char* q : {"web/index.html.LCK", "web/index.html.lck", "nothing.LCK"}) {
        FtpFileList one;
        ann->Files()->Fstat(P(In("ann", q)), &one, 0, &e);
        EXPECT_EQ(one.Count(), 0) << q;
    }
    FtpFileList held;
    // The suffix is recognised in lower case too, but the answer always carries the upper case
    // form.
    ann->Files()->Fstat(P(In("ann", "held.txt.lck")), &held, 0, &e);
    EXPECT_EQ(Listed(held, Root("ann")), std::vector<std::string>{"/held.txt.LCK"});
    FtpFileList plain;
    // Asking for the locked file by its own name returns that file alone; the lock file is added
    // in listings, not here.
    ann->Files()->Fstat(P(In("ann", "held.txt")), &plain, 0, &e);
    EXPECT_EQ(Listed(plain, Root("ann")), std::vector<std::string>{"/held.txt"});
}

TEST_F(LockSim, StoringALockFileTakesTheLockOnce) {
    Start(LockDepot());
    auto ann = Open("ann", Mode::DwMx);
    auto bob = Open("bob", Mode::DwMx);
    std::string annLock = In("ann", "web/index.html.LCK");
    Error e;
    // An upload goes through StartUpload, the writing of the bytes, UploadPlaced and FinishUpload,
    // in that order. For a lock file the outcome is decided in StartUpload, which acts on
    // web/index.html rather than on the uploaded name.
    FileMgr::WriteOpen code = ann->Files()->StartUpload(P(annLock), StrPtr(), &e);
    EXPECT_TRUE(FileMgr::IsOpened(code)) << Text(e);
    WriteFile(annLock, "Ann Example (ann)||ann@depot.example");
    ann->Files()->UploadPlaced(P(annLock));
    ann->Files()->FinishUpload(P(annLock));
    // The uploaded bytes are not kept.
    EXPECT_FALSE(Exists(annLock));
    Stat st = StatOf(ann.get(), In("ann", "web/index.html"));
    EXPECT_EQ(st.action, "edit");
    EXPECT_EQ(st.locked, 1);
    EXPECT_EQ(Owner(ann.get(), In("ann", "web/index.html")), "ann");

    std::string bobLock = In("bob", "web/index.html.LCK");
    Error refused;
    EXPECT_EQ(bob->Files()->StartUpload(P(bobLock), StrPtr(), &refused),
              FileMgr::WriteOpen::Failed);
    EXPECT_TRUE(refused.MatchesId(MsgFileMgr::LockedByOther)) << Text(refused);
    // The message names the file that is locked, without the .LCK suffix of the upload.
    EXPECT_EQ(Text(refused), "File " + In("bob", "web/index.html") +
                                 ": is locked by another user. You may not override this lock.");
    EXPECT_FALSE(Exists(bobLock));

    // The holder may store his lock file again.
    Error again;
    EXPECT_EQ(ann->Files()->StartUpload(P(annLock), StrPtr(), &again), FileMgr::WriteOpen::ForEdit)
        << Text(again);
    ann->Files()->UploadPlaced(P(annLock));
    ann->Files()->FinishUpload(P(annLock));
    EXPECT_FALSE(Exists(annLock));
}

TEST_F(LockSim, TwoUsersRacingForOneLockFileLeaveOneOwner) {
    Start(LockDepot());
    for (int round = 0; round < 3; round++) {
        // A new file for each round, so a lock left by the previous winner can't decide the next
        // race.
        std::string rel = "web/race" + std::to_string(round) + ".html";
        auto ann = Open("ann", Mode::DwMx);
        auto bob = Open("bob", Mode::DwMx);
        // Both exist in the depot first.
        Error setup;
        (void)ann->Files()->StartUpload(P(In("ann", rel)), StrPtr(), &setup);
        WriteFile(In("ann", rel), "race\n");
        ann->Files()->UploadPlaced(P(In("ann", rel)));
        ann->Files()->FinishUpload(P(In("ann", rel)));
        // OnStore completes the add, so both racers then open a file the depot already has.
        ann->Submit()->OnStore(P(In("ann", rel)), FileMgr::WriteOpen::ForAdd, &setup);
        ASSERT_FALSE(setup.Test()) << Text(setup);

        FileMgr::WriteOpen codes[2] = {FileMgr::WriteOpen::Failed, FileMgr::WriteOpen::Failed};
        Error errors[2];
        Session* sessions[2] = {ann.get(), bob.get()};
        const char* users[2] = {"ann", "bob"};
        std::thread racers[2];
        for (int i = 0; i < 2; i++) {
            // The index is captured by value because the loop goes on changing i while the thread
            // runs. Each thread writes only its own slot of codes and errors, and these are read
            // after both joins, so no mutex is needed.
            racers[i] = std::thread([&, i] {
                std::string lock = In(users[i], rel + ".LCK");
                codes[i] = sessions[i]->Files()->StartUpload(P(lock), StrPtr(), &errors[i]);
                // The loser runs the closing steps as well, after its refused StartUpload. The
                // owner check below shows that they don't release the winner's lock.
                sessions[i]->Files()->UploadPlaced(P(lock));
                sessions[i]->Files()->FinishUpload(P(lock));
            });
        }
        for (auto& t : racers)
            t.join();
        // Each bool counts as 0 or 1, so a sum of 2 would mean a lock granted twice and 0 that
        // both were refused.
        int winners = FileMgr::IsOpened(codes[0]) + FileMgr::IsOpened(codes[1]);
        EXPECT_EQ(winners, 1) << Text(errors[0]) << " / " << Text(errors[1]);
        int winner = FileMgr::IsOpened(codes[0]) ? 0 : 1;
        EXPECT_TRUE(errors[1 - winner].MatchesId(MsgFileMgr::LockedByOther))
            << Text(errors[1 - winner]);
        EXPECT_EQ(Owner(ann.get(), In("ann", rel)), users[winner]);
    }
}

TEST_F(LockSim, DeletingTheLockFileSubmitsAndLocksTheOtherEditedFilesAgain) {
    Start(LockDepot());
    auto ann = Open("ann", Mode::DwMx);
    Error e;
    std::string lock = In("ann", "web/index.html.LCK");
    ASSERT_TRUE(FileMgr::IsOpened(ann->Files()->StartUpload(P(lock), StrPtr(), &e))) << Text(e);
    ann->Files()->UploadPlaced(P(lock));
    ann->Files()->FinishUpload(P(lock));
    // Work under the lock, and a second file edited meanwhile.
    std::string index = In("ann", "web/index.html");
    ASSERT_EQ(ann->Files()->StartUpload(P(index), StrPtr(), &e), FileMgr::WriteOpen::ForEdit)
        << Text(e);
    WriteFile(index, "<p>index v2</p>\n");
    ann->Files()->UploadPlaced(P(index));
    ann->Files()->FinishUpload(P(index));
    // In this mode storing an edited file leaves it pending; the submit waits until the lock file
    // is deleted.
    ann->Submit()->OnStore(P(index), FileMgr::WriteOpen::ForEdit, &e);
    std::string about = In("ann", "web/about.html");
    ASSERT_EQ(ann->Files()->StartUpload(P(about), StrPtr(), &e), FileMgr::WriteOpen::ForEdit)
        << Text(e);
    WriteFile(about, "<p>about v2</p>\n");
    ann->Files()->UploadPlaced(P(about));
    ann->Files()->FinishUpload(P(about));
    ann->Submit()->OnStore(P(about), FileMgr::WriteOpen::ForEdit, &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(Count("submit"), 0u);

    // The session's end submits nothing in these modes.
    ann->Submit()->OnSessionEnd(&e);
    EXPECT_EQ(Count("submit"), 0u);

    StrBuf path(P(lock));
    EXPECT_EQ(ann->Files()->Delete(&path, &e), 1) << Text(e);
    // Releasing a lock takes both calls, Delete and then OnDelete with the same path, and the
    // submit is counted after the pair.
    ann->Submit()->OnDelete(P(lock), &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(Count("submit"), 1u);
    Stat i = StatOf(ann.get(), index);
    // The file whose lock file was deleted is submitted, going from revision 1 to 2, and ends up
    // neither open nor locked.
    EXPECT_EQ(i.headRev, 2);
    EXPECT_EQ(i.action, "");
    EXPECT_EQ(i.locked, 0);
    // The same single submit took about.html to revision 2, but its lock file was not deleted, so
    // it is open for edit and locked again for further work.
    Stat a = StatOf(ann.get(), about);
    EXPECT_EQ(a.headRev, 2);
    EXPECT_EQ(a.action, "edit");
    EXPECT_EQ(a.locked, 1);
    EXPECT_FALSE(Exists(lock));
}

TEST_F(LockSim, DeletingAnotherUsersLockFileChangesNothing) {
    Start(LockDepot());
    auto ann = Open("ann", Mode::DwMx);
    auto bob = Open("bob", Mode::DwMx);
    Error e;
    // ann has pending work that a submit would take along.
    std::string news = In("ann", "web/news.html");
    // OnStore is left out on purpose of the sequence here, so news.html stays open for add.
    ASSERT_EQ(ann->Files()->StartUpload(P(news), StrPtr(), &e), FileMgr::WriteOpen::ForAdd)
        << Text(e);
    WriteFile(news, "news\n");
    ann->Files()->UploadPlaced(P(news));
    ann->Files()->FinishUpload(P(news));

    size_t submits = Count("submit");
    StrBuf path(P(In("ann", "held.txt.LCK")));
    // A refused release returns 0 and sets the error, and must stop before any submit, or ann's
    // unrelated news.html would go into the depot.
    EXPECT_EQ(ann->Files()->Delete(&path, &e), 0);
    EXPECT_TRUE(e.MatchesId(MsgFileMgr::LockedByOther)) << Text(e);
    EXPECT_EQ(Count("submit"), submits);
    EXPECT_EQ(Owner(bob.get(), In("bob", "held.txt")), "bob");
    EXPECT_EQ(StatOf(ann.get(), news).action, "add");
    EXPECT_FALSE(Exists(In("ann", "held.txt.LCK")));
}

TEST_F(LockSim, ALockFileIsNeverWrittenThroughALinkOutOfTheWorkspace) {
    // Links as a workspace may hold them (a link file synced from the depot,
    // or put there by another account) at each component of the lock
    // file's path: its own name, its directory and the one above.
    Start(BaseDepot(",\n  \"//depot/a/b/held.txt\": [" + Rev("add", "text", "held\\n") + "]",
                    Opened("//depot/a/b/held.txt", "ftp-bob", "bob", "edit", "default", true)));
    auto ann = Open("ann", Mode::DwMx);
    // The outside directory lies beside the workspace root. A relative target therefore climbs one
    // level more for each directory above the link: "../out" for a, "../../out" for a/b and
    // "../../../out" for the lock file itself.
    const std::string out = sim->Dir() + "/out";
    const std::string lock = In("ann", "a/b/held.txt.LCK");
    static const struct {
        const char* link;   // beneath the root
        const char* target; // as the link holds it; @OUT@ the outside directory
        // What would appear or be overwritten in the outside directory if the link were followed.
        // It only labels a failure.
        const char* planted;
    } cases[] = {
        {"a/b/held.txt.LCK", "../../../out/planted", "planted"},
        {"a/b/held.txt.LCK", "@OUT@/victim", "victim"},
        {"a/b", "../../out/newdir", "newdir"},
        {"a/b", "@OUT@", "held.txt.LCK"},
        {"a", "../out/newdir", "newdir"},
        {"a", "@OUT@", "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.link) + " -> " + c.target);
        // Every case starts from an empty root and outside directory. remove_all deletes a link
        // itself and does not descend into its target.
        std::filesystem::remove_all(Root("ann"));
        std::filesystem::remove_all(out);
        ASSERT_EQ(mkdir(Root("ann").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
        WriteFile(out + "/victim", "theirs");
        std::string link = In("ann", c.link);
        // Makes the real directories above the link: a/b for the lock file, a for a/b, and just
        // the root for a.
        std::filesystem::create_directories(link.substr(0, link.rfind('/')));
        std::string target = c.target;
        // The marker is five characters long, so "@OUT@/victim" becomes the outside path followed
        // by "/victim", and a bare "@OUT@" becomes the path alone.
        if (target.rfind("@OUT@", 0) == 0)
            target = std::string(out).append(target, 5);
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

        StrBuf path(P(lock));
        Error e;
        // Serving bob's lock file would write it at this path. With a link at any of the three
        // places it must return 0 and give an error that names the lock path.
        EXPECT_EQ(ann->Files()->SyncHead(&path, 1, &e), 0);
        EXPECT_TRUE(e.Test());
        EXPECT_NE(Text(e).find(lock), std::string::npos) << Text(e);
        // Content and directory listing are both needed: the first shows a write into the existing
        // file, the second a file or directory newly created through the link.
        EXPECT_EQ(ReadFile(out + "/victim"), "theirs");
        std::vector<std::string> outside;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(out))
            outside.push_back(entry.path().filename().string());
        EXPECT_EQ(outside, std::vector<std::string>{"victim"}) << c.planted;
    }
}

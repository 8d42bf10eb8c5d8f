// The file manager against the depot simulator: listings with the
// directories made in the session, every branch of opening for write and of
// deleting, symbolic-link chains, keep-files, and the refusal of path words
// that the server would read as wildcards or revisions.
#include "ftpd/workspace/FileMgr.h"

#include "ftpd/depot/MsgVQ.h"
#include "ftpd/workspace/MsgFileMgr.h"
#include "tests/common/ManagersSim.h"

#include <dirent.h>
#include <thread>
#include <unistd.h>

using namespace managers_sim;

namespace {

std::string FilesDepot() {
    std::string links;
    // l1 -> l2 -> ... -> l20 -> target.txt: 20 links from l1, 19 from l2.
    for (int i = 1; i <= 20; i++) {
        std::string next = i == 20 ? "target.txt" : "l" + std::to_string(i + 1);
        links += ",\n  \"//depot/links/l" + std::to_string(i) + "\": [" +
                 Rev("add", "symlink", next.c_str()) + "]";
    }
    links += ",\n  \"//depot/links/target.txt\": [" + Rev("add", "text", "target\\n") + "]";
    links += ",\n  \"//depot/links/up\": [" + Rev("add", "symlink", "../docs/guide.txt") + "]";
    links += ",\n  \"//depot/links/out\": [" + Rev("add", "symlink", "../../../outside.txt") + "]";
    links += ",\n  \"//depot/links/abs\": [" + Rev("add", "symlink", "/etc/passwd") + "]";
    links += ",\n  \"//depot/links/dangling\": [" + Rev("add", "symlink", "nothing.txt") + "]";
    std::string files = links + ",\n  \"//depot/e/edit.txt\": [" + Rev("add", "text", "edit\\n") +
                        "]" + ",\n  \"//depot/e/delete.txt\": [" + Rev("add", "text", "del\\n") +
                        "]" + ",\n  \"//depot/e/integ.txt\": [" + Rev("add", "text", "integ\\n") +
                        "]" + ",\n  \"//depot/e/plain.txt\": [" + Rev("add", "text", "plain\\n") +
                        "]" + ",\n  \"//depot/solo/deep/only.txt\": [" +
                        Rev("add", "text", "o\\n") + "]";
    std::string opened = Opened("//depot/e/edit.txt", "ftp-ann", "ann", "edit") + ", " +
                         Opened("//depot/e/delete.txt", "ftp-ann", "ann", "delete") + ", " +
                         Opened("//depot/e/integ.txt", "ftp-ann", "ann", "integrate") + ", " +
                         Opened("//depot/e/add.txt", "ftp-ann", "ann", "add", "default", false, 0) +
                         ", " +
                         Opened("//depot/held.txt", "ftp-bob", "bob", "edit", "default", true);
    return BaseDepot(files, opened);
}

class FileMgrSim : public ManagersSim {
protected:
    void SetUp() override {
        Start(FilesDepot());
        ann = Open("ann");
        mkdir(In("ann", "e").c_str(), 0700);
        WriteFile(In("ann", "e/add.txt"), "new\n");
    }
    std::unique_ptr<Session> ann;
};

} // namespace

TEST_F(FileMgrSim, ListingShowsDirectoriesFirstInTwoQueries) {
    FtpFileList out;
    Error e;
    int before = ann->Commands();
    ann->Files()->List(P(In("ann", "web/*")), &out, &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(ann->Commands() - before, 2);
    std::vector<std::string> listed = Listed(out, Root("ann"));
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed[0], "/web/css");
    EXPECT_EQ(out.Get(0)->kind, FtpFileEntry::Directory);
    std::vector<std::string> files(listed.begin() + 1, listed.end());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files,
              (std::vector<std::string>{"/web/about.html", "/web/index.html", "/web/old.lck"}));

    // Deleted files are left out.
    FtpFileList docs;
    ann->Files()->List(P(In("ann", "docs/*")), &docs, &e);
    EXPECT_EQ(Listed(docs, Root("ann")), std::vector<std::string>{"/docs/guide.txt"});
}

TEST_F(FileMgrSim, DirectoriesMadeInTheSessionAreListedUntilForgotten) {
    FileMgr* fm = ann->Files();
    EXPECT_EQ(fm->AddCreatedDir(P(In("ann", "web/new"))), 1);
    EXPECT_EQ(fm->AddCreatedDir(P(In("ann", "web/more"))), 1);
    EXPECT_EQ(fm->AddCreatedDir(P(In("ann", "web/css"))), 1); // the depot knows it too
    EXPECT_EQ(fm->AddCreatedDir(P(In("ann", "empty"))), 1);

    Error e;
    FtpFileList all;
    fm->Dirs(P(In("ann", "web/*")), &all, &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    std::vector<std::string> dirs = Listed(all, Root("ann"));
    std::sort(dirs.begin(), dirs.end());
    EXPECT_EQ(dirs, (std::vector<std::string>{"/web/css", "/web/more", "/web/new"}));

    // A directory holding nothing but a directory made here.
    FtpFileList top;
    fm->List(P(In("ann", "*")), &top, &e);
    std::vector<std::string> listed = Listed(top, Root("ann"));
    EXPECT_NE(std::find(listed.begin(), listed.end(), "/empty"), listed.end());

    FtpFileList one;
    fm->Dirs(P(In("ann", "web/new")), &one, &e);
    EXPECT_EQ(Listed(one, Root("ann")), std::vector<std::string>{"/web/new"});
    StrBuf path(P(In("ann", "web/new")));
    EXPECT_EQ(fm->IsDirectory(&path, &e), FileMgr::Found::Yes);

    EXPECT_EQ(fm->RemoveCreatedDir(P(In("ann", "web/new"))), 1);
    FtpFileList after;
    fm->Dirs(P(In("ann", "web/new")), &after, &e);
    EXPECT_EQ(after.Count(), 0);
    EXPECT_EQ(fm->IsDirectory(&path, &e), FileMgr::Found::No);
}

TEST_F(FileMgrSim, OpenForWriteTakesEachBranch) {
    static const struct {
        const char* path;
        FileMgr::WriteOpen code;
        const char* action; // afterwards in this workspace
        bool synced;        // the head revision is in the workspace
        const char* error;  // the server's answer when it refuses
    } cases[] = {
        {"e/new.txt", FileMgr::WriteOpen::ForAdd, "add", false, nullptr},
        {"e/add.txt", FileMgr::WriteOpen::ForAdd, "add", false, nullptr},
        {"e/edit.txt", FileMgr::WriteOpen::ForEdit, "edit", false, nullptr},
        {"e/delete.txt", FileMgr::WriteOpen::ForEdit, "edit", true, nullptr}, // reverted, edited
        {"docs/gone.txt", FileMgr::WriteOpen::ForAdd, "add", false, nullptr}, // deleted at head
        {"e/plain.txt", FileMgr::WriteOpen::ForEdit, "edit", true, nullptr},
        // Synced and opened for edit: a server that keeps the integration
        // refuses the edit, and the upload fails with its answer.
        {"e/integ.txt", FileMgr::WriteOpen::Failed, "integrate", false,
         "currently opened for integrate"},
    };
    for (const auto& c : cases) {
        Error e;
        FileMgr::WriteOpen code = ann->Files()->OpenForWrite(P(In("ann", c.path)), &e);
        if (c.error) {
            EXPECT_NE(Text(e).find(c.error), std::string::npos) << c.path << ": " << Text(e);
        } else {
            EXPECT_FALSE(e.Test()) << c.path << ": " << Text(e);
        }
        EXPECT_EQ(code, c.code) << c.path;
        Stat st = StatOf(ann.get(), In("ann", c.path));
        EXPECT_EQ(st.action, c.action) << c.path;
        EXPECT_EQ(st.locked, c.error ? 0 : 1) << c.path;
        if (c.synced) {
            EXPECT_TRUE(Exists(In("ann", c.path))) << c.path;
        }
    }
}

TEST_F(FileMgrSim, OpenForWriteOfAFileLockedByAnotherUserRevertsAndFailsCleanly) {
    Error e;
    EXPECT_EQ(ann->Files()->OpenForWrite(P(In("ann", "held.txt")), &e),
              FileMgr::WriteOpen::LockedByOther);
    EXPECT_FALSE(e.Test()) << Text(e);
    Stat st = StatOf(ann.get(), In("ann", "held.txt"));
    EXPECT_EQ(st.action, "");
    EXPECT_EQ(Count("revert"), 1u);
}

TEST_F(FileMgrSim, PathWordsThatTheServerWouldReadAreRefusedBeforeAnyQuery) {
    static const char* const words[] = {"e/x#1", "e/plain.txt#none", "e/x@2",     "e/*",
                                        "e/...", "e/x%%1",           "web/*.html"};
    FileMgr* fm = ann->Files();
    for (const char* w : words) {
        std::string path = In("ann", w);
        int before = ann->Commands();
        Error e1, e2, e3, e4, e5, e6, e7;
        StrBuf p(P(path));
        EXPECT_EQ(fm->OpenForWrite(P(path), &e1), FileMgr::WriteOpen::Failed) << w;
        EXPECT_EQ(fm->Delete(&p, &e2), 0) << w;
        EXPECT_EQ(fm->SyncHead(&p, 1, &e3), 0) << w;
        EXPECT_EQ(fm->Lock(P(path), &e4), FileMgr::LockResult::Failed) << w;
        StrBuf depot;
        fm->GetDepotPath(P(path), &depot, &e5);
        EXPECT_EQ(fm->FollowSymlinks(&p, &e6), FileMgr::LinkWalk::Failed) << w;
        EXPECT_EQ(fm->StartUpload(P(path), StrPtr(), &e7), FileMgr::WriteOpen::Failed) << w;
        for (Error* e : {&e1, &e2, &e3, &e4, &e5, &e6, &e7})
            EXPECT_TRUE(e->MatchesId(MsgVQ::WildcardInPath)) << w << ": " << Text(*e);
        EXPECT_EQ(ann->Commands(), before) << w;
    }
    // Listings keep '*' as their wildcard, and nothing else.
    Error e;
    FtpFileList out;
    fm->List(P(In("ann", "web/*.html")), &out, &e);
    EXPECT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(out.Count(), 2);
    int before = ann->Commands();
    fm->List(P(In("ann", "web/...")), &out, &e);
    EXPECT_TRUE(e.MatchesId(MsgVQ::WildcardInPath));
    EXPECT_EQ(ann->Commands(), before);
}

// A sync of many names that several refuse names each of them, once.
TEST_F(FileMgrSim, EveryNameASyncOfManyRefusesIsNamed) {
    const std::vector<std::string> refused = {In("ann", "e/x#1"), In("ann", "e/y@2"),
                                              In("ann", "e/z...")};
    StrBuf plain(P(In("ann", "e/plain.txt")));
    Error synced;
    ASSERT_EQ(ann->Files()->SyncHead(&plain, 0, &synced), 1) << Text(synced);
    ASSERT_TRUE(Exists(In("ann", "e/plain.txt")));
    FtpNameList names;
    names.Add(plain);
    for (const std::string& r : refused)
        names.Add(P(r));
    Error e;
    ann->Files()->SyncNoneAll(names, &e);
    EXPECT_TRUE(e.MatchesId(MsgVQ::WildcardInPath));
    const std::string said = Text(e);
    for (const std::string& r : refused) {
        size_t at = said.find(r);
        EXPECT_NE(at, std::string::npos) << r << "\n" << said;
        EXPECT_EQ(said.find(r, at + 1), std::string::npos) << said;
    }
    EXPECT_FALSE(Exists(In("ann", "e/plain.txt")));
}

// The session skips the scan of the text it accepted last: a text that
// begins with it, or the same text asked as a literal after a listing took
// it as a pattern, is still refused before any query.
TEST_F(FileMgrSim, ATextAcceptedBeforeLetsNoOtherTextThrough) {
    static const struct {
        const char* accepted;
        bool listing;
        const char* refused;
    } cases[] = {
        {"e/plain.txt", false, "e/plain.txt#none"},
        {"e/plain.txt", false, "e/plain.txt@2"},
        {"e/x..", false, "e/x..."},
        {"e/x%%", false, "e/x%%1"},
        {"e/*", true, "e/*"},
        {"e/*.txt", true, "e/*"},
    };
    FileMgr* fm = ann->Files();
    for (const auto& c : cases) {
        Error accept;
        if (c.listing) {
            FtpFileList out;
            fm->List(P(In("ann", c.accepted)), &out, &accept);
        } else {
            StrBuf p(P(In("ann", c.accepted)));
            EXPECT_NE(fm->FollowSymlinks(&p, &accept), FileMgr::LinkWalk::Failed) << c.accepted;
        }
        EXPECT_FALSE(accept.Test()) << c.accepted << ": " << Text(accept);
        const std::string refused = In("ann", c.refused);
        const int before = ann->Commands();
        Error e1, e2, e3;
        StrBuf p(P(refused));
        EXPECT_EQ(fm->FollowSymlinks(&p, &e1), FileMgr::LinkWalk::Failed) << c.refused;
        EXPECT_EQ(fm->Lock(P(refused), &e2), FileMgr::LockResult::Failed) << c.refused;
        EXPECT_EQ(fm->OpenForWrite(P(refused), &e3), FileMgr::WriteOpen::Failed) << c.refused;
        for (Error* e : {&e1, &e2, &e3})
            EXPECT_TRUE(e->MatchesId(MsgVQ::WildcardInPath)) << c.refused << ": " << Text(*e);
        EXPECT_EQ(ann->Commands(), before) << c.refused;
    }
}

TEST_F(FileMgrSim, DeleteTakesEachBranch) {
    static const struct {
        const char* path;
        int deleted;
        const char* action; // afterwards
    } cases[] = {
        {"e/add.txt", 1, "<none>"}, // reverted, the local file removed
        {"e/edit.txt", 1, "delete"},  {"e/plain.txt", 1, "delete"},
        {"e/integ.txt", 1, "delete"}, {"e/none.txt", 0, "<none>"},
    };
    for (const auto& c : cases) {
        Error e;
        StrBuf path(P(In("ann", c.path)));
        EXPECT_EQ(ann->Files()->Delete(&path, &e), c.deleted) << c.path;
        EXPECT_FALSE(e.Test()) << c.path << ": " << Text(e);
        Stat st = StatOf(ann.get(), In("ann", c.path));
        EXPECT_EQ(st.count ? st.action : "<none>", c.action) << c.path;
        EXPECT_FALSE(Exists(In("ann", c.path))) << c.path;
    }
}

TEST_F(FileMgrSim, DeletingTheLastFileRemovesEmptyDirectoriesButNeverTheRoot) {
    unlink(In("ann", "e/add.txt").c_str());
    rmdir(In("ann", "e").c_str());
    Error e;
    StrBuf path(P(In("ann", "solo/deep/only.txt")));
    EXPECT_EQ(ann->Files()->Delete(&path, &e), 1);
    EXPECT_FALSE(e.Test()) << Text(e);
    EXPECT_FALSE(Exists(In("ann", "solo")));
    EXPECT_TRUE(Exists(Root("ann")));
    EXPECT_EQ(StatOf(ann.get(), In("ann", "solo/deep/only.txt")).action, "delete");
}

TEST_F(FileMgrSim, SymbolicLinkChainsResolveInsideTheRoot) {
    static const struct {
        const char* link;
        FileMgr::LinkWalk result;
        const char* path; // afterwards, below the root
        const MessageId* error;
    } cases[] = {
        {"links/l2", FileMgr::LinkWalk::Resolved, "/links/target.txt", nullptr},        // 19 hops
        {"links/l1", FileMgr::LinkWalk::Failed, nullptr, &MsgFileMgr::CircularSymlink}, // 20
        {"links/up", FileMgr::LinkWalk::Resolved, "/docs/guide.txt", nullptr},
        {"links/target.txt", FileMgr::LinkWalk::Resolved, "/links/target.txt", nullptr},
        {"links/out", FileMgr::LinkWalk::Failed, nullptr, &MsgFileMgr::LinkOutsideRoot},
        {"links/abs", FileMgr::LinkWalk::Failed, nullptr, &MsgFileMgr::LinkOutsideRoot},
        {"links/dangling", FileMgr::LinkWalk::NotFound, nullptr, nullptr},
        {"links/none", FileMgr::LinkWalk::NotFound, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        Error e;
        StrBuf path(P(In("ann", c.link)));
        EXPECT_EQ(ann->Files()->FollowSymlinks(&path, &e), c.result) << c.link;
        if (c.path) {
            EXPECT_EQ(S(path), Root("ann") + c.path) << c.link;
        }
        if (c.error) {
            EXPECT_TRUE(e.MatchesId(*c.error)) << c.link << ": " << Text(e);
        } else {
            EXPECT_FALSE(e.Test()) << c.link << ": " << Text(e);
        }
    }
}

TEST_F(FileMgrSim, SyncingFollowsLinksAndKeepFilesTouchesNothing) {
    Error e;
    StrBuf path(P(In("ann", "links/up")));
    EXPECT_EQ(ann->Files()->SyncHead(&path, 1, &e), 1);
    EXPECT_EQ(S(path), In("ann", "docs/guide.txt"));
    EXPECT_EQ(ReadFile(In("ann", "docs/guide.txt")), "guide\n");

    ann->Files()->SetKeepFiles(1);
    int before = ann->Commands();
    EXPECT_EQ(ann->Files()->SyncNone(&path, 0, &e), 1);
    EXPECT_EQ(ann->Commands(), before);
    EXPECT_TRUE(Exists(In("ann", "docs/guide.txt")));

    ann->Files()->SetKeepFiles(0);
    EXPECT_EQ(ann->Files()->SyncNone(&path, 0, &e), 1);
    EXPECT_FALSE(e.Test()) << Text(e);
    EXPECT_FALSE(Exists(In("ann", "docs/guide.txt")));
}

TEST_F(FileMgrSim, DepotPathAndTargetsOfLinks) {
    Error e;
    StrBuf depot;
    ann->Files()->GetDepotPath(P(In("ann", "docs/gone.txt")), &depot, &e);
    EXPECT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(S(depot), "//depot/docs/gone.txt");

    ann->Files()->GetDepotPath(P(In("ann", "docs/none.txt")), &depot, &e);
    EXPECT_TRUE(e.MatchesId(MsgFileMgr::FileNotFound));
    EXPECT_EQ(Text(e), "File " + In("ann", "docs/none.txt") + " was not found");

    Error le;
    FtpFileList links;
    ann->Files()->Fstat(P(In("ann", "links/up")), &links, 0, &le);
    ASSERT_EQ(links.Count(), 1);
    ASSERT_EQ(links.Get(0)->kind, FtpFileEntry::Symlink);
    ann->Files()->ReadSymlink(links.Get(0), &le);
    EXPECT_FALSE(le.Test()) << Text(le);
    EXPECT_EQ(S(links.Get(0)->linkTarget), "../docs/guide.txt");
    EXPECT_EQ(links.Get(0)->size, 17);
}

namespace {

// A server whose revert answers success and changes nothing.
class StuckRevert : public FileMgr {
public:
    using FileMgr::FileMgr;
    void Revert(const StrPtr&, Error*) override { reverts++; }
    int reverts = 0;
};

} // namespace

TEST_F(FileMgrSim, ARevertThatDoesNotTakeIsTriedOnce) {
    StuckRevert fm(ann->Client(), &ann->m);
    Error e;
    EXPECT_EQ(fm.OpenForWrite(P(In("ann", "e/delete.txt")), &e), FileMgr::WriteOpen::Failed);
    EXPECT_TRUE(e.MatchesId(MsgFileMgr::RevertDidNotTake)) << Text(e);
    EXPECT_EQ(fm.reverts, 1);

    Error d;
    StrBuf path(P(In("ann", "e/edit.txt")));
    EXPECT_EQ(fm.Delete(&path, &d), 0);
    EXPECT_TRUE(d.MatchesId(MsgFileMgr::RevertDidNotTake)) << Text(d);
    EXPECT_EQ(fm.reverts, 2);
    EXPECT_EQ(StatOf(ann.get(), In("ann", "e/edit.txt")).action, "edit");
}

TEST_F(FileMgrSim, DeleteOfANameThatMatchesTwoRecordsDeletesNothing) {
    // A case-insensitive server matches both spellings.
    sim.reset();
    std::string files = ",\n  \"//depot/e/Case.txt\": [" + Rev("add", "text", "A\\n") + "]" +
                        ",\n  \"//depot/e/case.txt\": [" + Rev("add", "text", "a\\n") + "]";
    Start(BaseDepot(files), {"--nocase"});
    auto s = Open("ann");
    FtpFileList both;
    Error e;
    s->Files()->Fstat(P(In("ann", "e/case.txt")), &both, 1, &e);
    ASSERT_EQ(both.Count(), 2) << Text(e);
    StrBuf path(P(In("ann", "e/case.txt")));
    EXPECT_EQ(s->Files()->Delete(&path, &e), 0);
    EXPECT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(Count("sync"), 0u);
    EXPECT_EQ(Count("delete"), 0u);
    EXPECT_EQ(OpenedBy(s.get()), std::vector<std::string>{});
}

// An upload's open takes the record the link walk just read only while
// nothing but directory listings ran on the workspace since: a command of
// the session itself or of another session of the workspace (on its own
// thread, as sessions run) makes it ask again, and what it then finds
// decides the open.
TEST_F(FileMgrSim, AnUploadsOpenAsksAgainAfterAnyOtherCommandOnTheWorkspace) {
    auto other = Open("ann");
    // As at a login: shared across processes before any walk (the sharing
    // takes the lock of a workspace that no process held before it, which
    // counts as another's turn).
    ASSERT_TRUE(ann->Files()->ShareWorkspace());
    enum class Between { Nothing, Listing, OwnSync, OtherSessionDeletes };
    struct Case {
        const char* name;
        Between between;
        int fstats; // by the open, after the walk
    } cases[] = {
        {"nothing", Between::Nothing, 0},
        {"a listing", Between::Listing, 0},
        {"the session's own sync", Between::OwnSync, 1},
        // Opened for delete meanwhile: the open sees it, reverts and asks
        // once more, and the file ends opened for edit.
        {"another session's delete", Between::OtherSessionDeletes, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = In("ann", "e/plain.txt");
        StrBuf p(P(path));
        Error e;
        ASSERT_EQ(ann->Files()->FollowSymlinks(&p, &e), FileMgr::LinkWalk::Resolved) << Text(e);
        switch (c.between) {
        case Between::Nothing:
            break;
        case Between::Listing: {
            FtpFileList dirs;
            ann->Files()->Dirs(P(In("ann", "e/*")), &dirs, &e);
            break;
        }
        case Between::OwnSync: {
            StrBuf guide(P(In("ann", "docs/guide.txt")));
            EXPECT_EQ(ann->Files()->SyncHead(&guide, 0, &e), 1);
            break;
        }
        case Between::OtherSessionDeletes:
            std::thread([&] {
                StrBuf q(P(path));
                Error d;
                EXPECT_EQ(other->Files()->Delete(&q, &d), 1) << Text(d);
            }).join();
            break;
        }
        ASSERT_FALSE(e.Test()) << Text(e);
        size_t before = Count("fstat");
        EXPECT_EQ(ann->Files()->StartUpload(p, StrPtr(), &e), FileMgr::WriteOpen::ForEdit)
            << Text(e);
        ann->Files()->UploadPlaced(p);
        ann->Files()->FinishUpload(p);
        EXPECT_EQ(Count("fstat") - before, static_cast<size_t>(c.fstats));
        Stat st = StatOf(ann.get(), path);
        EXPECT_EQ(st.action, "edit");
        EXPECT_EQ(st.locked, 1);
        ann->Files()->Revert(P(path), &e);
        ASSERT_FALSE(e.Test()) << Text(e);
    }
}

// However an upload ends (undone; kept), nothing of it makes another
// session's look at the file, at its directory or at another file busy
// afterwards. One whose undo failed stays its session's while the session
// lives (nobody else takes its record for dead, and unrelated files are
// free), and the session's own end undoes it.
TEST_F(FileMgrSim, AnUploadsEndLeavesNothingThatMakesAnotherSessionBusy) {
    // PlacedUndoFailed: its data was in place, then the open again for the
    // file's type failed, and so did the undo.
    enum class Ending { Undone, UndoFailed, PlacedUndoFailed, Kept };
    for (Ending ending :
         {Ending::Undone, Ending::UndoFailed, Ending::PlacedUndoFailed, Ending::Kept}) {
        SCOPED_TRACE(static_cast<int>(ending));
        auto other = Open("ann");
        const std::string path =
            In("ann", "web/new" + std::to_string(static_cast<int>(ending)) + ".bin");
        Error e;
        FileMgr::WriteOpen opened = ann->Files()->StartUpload(P(path), StrPtr(), &e);
        ASSERT_EQ(opened, FileMgr::WriteOpen::ForAdd) << Text(e);
        EXPECT_TRUE(other->Files()->UploadByOther(P(path), &e));
        EXPECT_TRUE(other->Files()->UploadByOtherBelow(P(In("ann", "web")), &e));
        EXPECT_TRUE(other->Files()->AnyUploadByOther(&e));
        EXPECT_FALSE(other->Files()->UploadByOther(P(In("ann", "web/index.html")), &e));
        EXPECT_FALSE(other->Files()->UploadByOtherBelow(P(In("ann", "docs")), &e));
        switch (ending) {
        case Ending::Undone:
            ann->Files()->Revert(P(path), &e);
            ann->Files()->RemoveUploadTemp(P(path));
            break;
        case Ending::PlacedUndoFailed:
            WriteFile(path, "placed\n");
            ann->Files()->UploadPlaced(P(path));
            ann->Files()->RecordUnfinished(P(path), opened, StrPtr(), FileMgr::UploadFound());
            break;
        case Ending::UndoFailed:
            ann->Files()->RecordUnfinished(P(path), opened, StrPtr(), FileMgr::UploadFound());
            break;
        case Ending::Kept:
            WriteFile(path, "kept\n");
            ann->Files()->UploadPlaced(P(path));
            break;
        }
        ann->Files()->FinishUpload(P(path));
        ASSERT_FALSE(e.Test()) << Text(e);
        const bool held = ending == Ending::UndoFailed || ending == Ending::PlacedUndoFailed;
        EXPECT_EQ(other->Files()->UploadByOther(P(path), &e), held);
        EXPECT_EQ(other->Files()->UploadByOtherBelow(P(In("ann", "web")), &e), held);
        EXPECT_FALSE(other->Files()->UploadByOther(P(In("ann", "web/index.html")), &e));
        EXPECT_FALSE(other->Files()->UploadByOtherBelow(P(In("ann", "docs")), &e));
        EXPECT_FALSE(other->Files()->HasUnfinishedUpload(P(path)));
        // Neither is another session's to undo (the kept one waits for its
        // session's submit); the failed one is its own session's.
        EXPECT_FALSE(other->Files()->RevertUnfinishedUpload(P(path), &e));
        EXPECT_EQ(ann->Files()->HasUnfinishedUpload(P(path)), held);
        EXPECT_EQ(ann->Files()->RevertUnfinishedUpload(P(path), &e), held);
        ASSERT_FALSE(e.Test()) << Text(e);
        EXPECT_FALSE(other->Files()->UploadByOther(P(path), &e));
        EXPECT_FALSE(other->Files()->AnyUploadByOther(&e));
        EXPECT_EQ(StatOf(ann.get(), path).action, ending == Ending::Kept ? "add" : "<none>");
    }
}

// However often one session's undo of a file fails, the undo (or the
// upload in place) that comes after lets the file go: every upload's
// Begin has its End, and a record kept to undo holds the file once.
TEST_F(FileMgrSim, RepeatedFailedUndosOfOneFileLeaveItFreeOnceOneEndsWell) {
    enum class Last { Undone, Placed };
    for (int failed : {1, 2, 3}) {
        for (Last last : {Last::Undone, Last::Placed}) {
            SCOPED_TRACE(failed * 10 + static_cast<int>(last));
            auto other = Open("ann");
            const std::string path = In("ann", "web/again" + std::to_string(failed) +
                                                   std::to_string(static_cast<int>(last)) + ".bin");
            Error e;
            for (int k = 0; k < failed; k++) {
                FileMgr::WriteOpen opened = ann->Files()->StartUpload(P(path), StrPtr(), &e);
                ASSERT_TRUE(FileMgr::IsOpened(opened)) << Text(e);
                ann->Files()->RecordUnfinished(P(path), opened, StrPtr(), FileMgr::UploadFound());
                ann->Files()->FinishUpload(P(path));
                EXPECT_TRUE(other->Files()->UploadByOther(P(path), &e));
            }
            FileMgr::WriteOpen opened = ann->Files()->StartUpload(P(path), StrPtr(), &e);
            ASSERT_TRUE(FileMgr::IsOpened(opened)) << Text(e);
            if (last == Last::Undone) {
                ann->Files()->Revert(P(path), &e);
                ann->Files()->RemoveUploadTemp(P(path));
            } else {
                WriteFile(path, "placed\n");
                ann->Files()->UploadPlaced(P(path));
            }
            ann->Files()->FinishUpload(P(path));
            ASSERT_FALSE(e.Test()) << Text(e);
            EXPECT_FALSE(other->Files()->UploadByOther(P(path), &e));
            EXPECT_FALSE(other->Files()->UploadByOtherBelow(P(In("ann", "web")), &e));
            EXPECT_FALSE(other->Files()->HasUnfinishedUpload(P(path)));
            EXPECT_FALSE(ann->Files()->HasUnfinishedUpload(P(path)));
            if (last == Last::Placed) {
                ann->Files()->Revert(P(path), &e);
                ann->Files()->Submitted(nullptr);
            }
            ASSERT_FALSE(e.Test()) << Text(e);
        }
    }
}

// A state directory the server cannot trust (another user's) is the
// reply's cause, never another session's upload.
TEST_F(FileMgrSim, AStateFileThatCannotBeHadIsNamedNeverTakenForAnUpload) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the directory away";
    std::string state = In("ann", ".vqftpd-state");
    ASSERT_EQ(system(("mkdir -p -m 0700 '" + state + "'").c_str()), 0);
    ASSERT_EQ(chown(state.c_str(), 65534, 65534), 0);
    auto session = Open("ann");
    Error e;
    EXPECT_EQ(session->Files()->StartUpload(P(In("ann", "web/new.bin")), StrPtr(), &e),
              FileMgr::WriteOpen::Failed);
    EXPECT_TRUE(e.MatchesId(MsgFileMgr::StateNotOwn)) << Text(e);
    EXPECT_NE(Text(e).find(state), std::string::npos) << Text(e);
    Error deleting;
    StrBuf p(P(In("ann", "web/index.html")));
    EXPECT_EQ(session->Files()->Delete(&p, &deleting), 0);
    EXPECT_TRUE(deleting.MatchesId(MsgFileMgr::StateNotOwn)) << Text(deleting);
    EXPECT_EQ(StatOf(session.get(), In("ann", "web/new.bin")).action, "<none>");
    ASSERT_EQ(chown(state.c_str(), 0, 0), 0);
}

// An upload that found its file opened (an earlier upload's add or edit
// waiting for its submit, a waiting delete) and whose process died before
// or after its data was placed is undone by putting back what it found,
// whether the waiting session or another one undoes it: the file is opened
// as it was, with the bytes it had (none: an open whose local file had gone),
// and what was kept for that goes.
TEST_F(FileMgrSim, AKilledUploadOverAnOpenPutsBackWhatItFound) {
    static const struct {
        const char* rel;
        UploadJournal::Found found;
        const char* action;
        bool bare;
    } kinds[] = {
        {"web/waiting.bin", UploadJournal::Found::Add, "add", false},
        {"web/index.html", UploadJournal::Found::Edit, "edit", false},
        {"web/index.html", UploadJournal::Found::Edit, "edit", true},
        {"web/about.html", UploadJournal::Found::Delete, "delete", false},
    };
    for (const auto& k : kinds) {
        for (bool placed : {false, true}) {
            for (bool byWaiting : {true, false}) {
                SCOPED_TRACE(std::string(k.rel) + (k.bare ? " without its local file" : "") +
                             (placed ? " placed" : "") +
                             (byWaiting ? " by the waiting session" : " by another"));
                const std::string path = In("ann", k.rel);
                auto waiting = Open("ann");
                Error e;
                if (k.found == UploadJournal::Found::Delete) {
                    StrBuf p(P(path));
                    ASSERT_EQ(waiting->Files()->Delete(&p, &e), 1) << Text(e);
                    waiting->Submit()->OnDelete(P(path), &e);
                } else {
                    FileMgr::WriteOpen opened =
                        waiting->Files()->StartUpload(P(path), StrPtr(), &e);
                    ASSERT_TRUE(FileMgr::IsOpened(opened)) << Text(e);
                    WriteFile(path, "first\n");
                    waiting->Files()->UploadPlaced(P(path));
                    waiting->Submit()->OnStore(P(path), opened, &e);
                    waiting->Files()->FinishUpload(P(path));
                    if (k.bare) {
                        ASSERT_EQ(unlink(path.c_str()), 0);
                    }
                }
                ASSERT_FALSE(e.Test()) << Text(e);
                {
                    auto killed = Open("ann");
                    StrBuf spare;
                    FileMgr::MakeSpareName(P(path), &spare);
                    FileMgr::UploadFound found;
                    ASSERT_TRUE(
                        FileMgr::IsOpened(killed->Files()->StartUpload(P(path), spare, &found, &e)))
                        << Text(e);
                    ASSERT_EQ(found.open, k.found);
                    if (placed) {
                        // As the upload places its data: what is there is
                        // kept first, then the data takes the name.
                        if (found.before.Length() && Exists(path)) {
                            ASSERT_EQ(link(path.c_str(), found.before.Text()), 0);
                        }
                        WriteFile(path + ".new", "second\n");
                        ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
                    }
                    // Killed: its session goes without the upload's end.
                }
                auto other = Open("ann");
                Session* undoer = byWaiting ? waiting.get() : other.get();
                UploadJournal::Found restored = UploadJournal::Found::None;
                EXPECT_FALSE(undoer->Files()->RevertUnfinishedUpload(P(path), &restored, &e));
                ASSERT_FALSE(e.Test()) << Text(e);
                EXPECT_EQ(restored, k.found);
                EXPECT_EQ(StatOf(other.get(), path).action, k.action);
                if (k.found == UploadJournal::Found::Delete || k.bare) {
                    EXPECT_FALSE(Exists(path));
                } else {
                    EXPECT_EQ(ReadFile(path), "first\n");
                }
                EXPECT_FALSE(other->Files()->HasUnfinishedUpload(P(path)));
                // Nothing of the upload is left beside it.
                DIR* dir = opendir(path.substr(0, path.rfind('/')).c_str());
                ASSERT_NE(dir, nullptr);
                while (const dirent* entry = readdir(dir))
                    EXPECT_EQ(std::string(entry->d_name).find(".vqftpd@"), std::string::npos)
                        << entry->d_name;
                closedir(dir);
                waiting->Files()->Revert(P(path), &e);
                waiting->Files()->Submitted(nullptr);
                ASSERT_FALSE(e.Test()) << Text(e);
            }
        }
    }
}

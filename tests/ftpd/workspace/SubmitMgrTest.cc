// The submit policies against the depot simulator: what each policy submits
// at each session event, the revert of unchanged files, releasing, the
// changelist description, and two sessions of one workspace.
#include "ftpd/workspace/SubmitMgr.h"

#include <regex>

#include "ftpd/workspace/MsgFileMgr.h"
#include "tests/common/ManagersSim.h"

using namespace managers_sim;

namespace {

class SubmitSim : public ManagersSim {
protected:
    void SetUp() override { Start(BaseDepot()); }

    // STOR as the session does it: open, receive, end the transfer, tell
    // the policy. content empty: the received bytes equal the head's.
    FileMgr::WriteOpen Store(Session* s, const char* user, const char* rel,
                             const std::string& content) {
        Error e;
        std::string path = In(user, rel);
        FileMgr::WriteOpen code = s->Files()->StartUpload(P(path), StrPtr(), &e);
        EXPECT_FALSE(e.Test()) << rel << ": " << Text(e);
        if (!content.empty())
            WriteFile(path, content);
        s->Files()->UploadPlaced(P(path));
        s->Files()->FinishUpload(P(path));
        s->Submit()->OnStore(P(path), code, &e);
        EXPECT_FALSE(e.Test()) << rel << ": " << Text(e);
        return code;
    }

    // The two web pages synced into ann's workspace.
    void SyncWebPages(Session* ann) {
        for (const char* rel : {"web/index.html", "web/about.html"}) {
            Error e;
            StrBuf p(P(In("ann", rel)));
            ASSERT_EQ(ann->Files()->SyncHead(&p, 0, &e), 1) << Text(e);
        }
    }

    void Delete(Session* s, const char* user, const char* rel) {
        Error e;
        StrBuf path(P(In(user, rel)));
        EXPECT_EQ(s->Files()->Delete(&path, &e), 1) << rel << ": " << Text(e);
        s->Submit()->OnDelete(P(In(user, rel)), &e);
        EXPECT_FALSE(e.Test()) << rel << ": " << Text(e);
    }
};

} // namespace

TEST_F(SubmitSim, EachPolicySubmitsAtItsEvents) {
    enum Event { StoreNew, StoreSame, Remove, StoreLock, RemoveLock, Rename, End };
    static const struct {
        Mode mode;
        // Submits counted after each event, in the order of Event.
        size_t submits[7];
    } rows[] = {
        {Mode::Default, {0, 0, 0, 0, 0, 1, 1}},
        {Mode::Instant, {1, 2, 3, 3, 3, 4, 4}},
        {Mode::DwMx, {1, 1, 2, 2, 2, 3, 3}},
    };
    int round = 0;
    for (const auto& r : rows) {
        sim.reset();
        Start(BaseDepot());
        auto ann = Open("ann", r.mode);
        SCOPED_TRACE(round++);
        for (int ev = StoreNew; ev <= End; ev++) {
            Error e;
            switch (ev) {
            case StoreNew:
                EXPECT_EQ(Store(ann.get(), "ann", "web/new.html", "new\n"),
                          FileMgr::WriteOpen::ForAdd);
                break;
            case StoreSame:
                EXPECT_EQ(Store(ann.get(), "ann", "web/index.html", ""),
                          FileMgr::WriteOpen::ForEdit);
                break;
            case Remove:
                Delete(ann.get(), "ann", "docs/guide.txt");
                break;
            case StoreLock:
                // Only the lock-file modes know lock files.
                if (r.mode == Mode::DwMx)
                    ann->Submit()->OnStore(P(In("ann", "web/about.html.LCK")),
                                           FileMgr::WriteOpen::ForAdd, &e);
                break;
            case RemoveLock:
                if (r.mode == Mode::DwMx)
                    ann->Submit()->OnDelete(P(In("ann", "web/about.html.lck")), &e);
                break;
            case Rename:
                // Something pending for the rename to take along.
                Store(ann.get(), "ann", "web/about.html", "<p>changed</p>\n");
                ann->Submit()->OnRename(&e);
                break;
            case End:
                ann->Submit()->OnSessionEnd(&e);
                break;
            }
            EXPECT_FALSE(e.Test()) << Text(e);
            EXPECT_EQ(Count("submit"), r.submits[ev])
                << ann->Submit()->Policy().name << " after event " << ev;
        }
    }
}

TEST_F(SubmitSim, SessionEndSubmitsOneChangelistWithoutTheUnchangedFiles) {
    auto ann = Open("ann");
    Store(ann.get(), "ann", "web/new.html", "new\n");
    Store(ann.get(), "ann", "web/index.html", "<p>index v2</p>\n");
    Store(ann.get(), "ann", "web/about.html", ""); // unchanged
    Delete(ann.get(), "ann", "docs/guide.txt");
    EXPECT_EQ(Count("submit"), 0u);

    Error e;
    ann->Submit()->OnSessionEnd(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(Count("submit"), 1u);
    EXPECT_EQ(OpenedBy(ann.get()), std::vector<std::string>{});
    EXPECT_EQ(StatOf(ann.get(), In("ann", "web/new.html")).headRev, 1);
    EXPECT_EQ(StatOf(ann.get(), In("ann", "web/index.html")).headRev, 2);
    EXPECT_EQ(StatOf(ann.get(), In("ann", "web/about.html")).headRev, 1);
    EXPECT_EQ(StatOf(ann.get(), In("ann", "docs/guide.txt")).headAction, "delete");
    // Released: nothing is left in the workspace.
    for (const char* rel : {"web/new.html", "web/index.html", "web/about.html"})
        EXPECT_FALSE(Exists(In("ann", rel))) << rel;
}

// What is pending: each file once however often it is stored, nothing after
// the submit that took it, and a file stored again after that pending anew.
TEST_F(SubmitSim, EachFileIsPendingOnceUntilASubmitTakesIt) {
    auto ann = Open("ann");
    auto pending = [&] {
        FtpNameList names;
        ann->Submit()->GetPending(&names);
        return Names(names);
    };
    const std::string a = In("ann", "web/a.txt"), b = In("ann", "web/b.txt");
    Store(ann.get(), "ann", "web/a.txt", "a\n");
    Store(ann.get(), "ann", "web/b.txt", "b\n");
    Store(ann.get(), "ann", "web/a.txt", "a2\n");
    EXPECT_EQ(pending(), (std::vector<std::string>{a, b}));

    Error e;
    ann->Submit()->OnSessionEnd(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(pending(), std::vector<std::string>{});

    Store(ann.get(), "ann", "web/a.txt", "a3\n");
    EXPECT_EQ(pending(), std::vector<std::string>{a});
}

TEST_F(SubmitSim, NothingOpenedSubmitsNothing) {
    auto ann = Open("ann");
    Error e;
    ann->Submit()->OnSessionEnd(&e);
    EXPECT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(Count("submit"), 0u);
    EXPECT_EQ(Count("change"), 0u);
}

TEST_F(SubmitSim, ReleasingGoesOnPastAFailingName) {
    auto ann = Open("ann");
    ASSERT_NO_FATAL_FAILURE(SyncWebPages(ann.get()));
    Error e;
    FtpNameList names;
    names.Add(P(In("ann", "web/index.html")));
    names.Add(P(In("ann", "web/bad#1")));
    names.Add(P(In("ann", "web/about.html")));
    EXPECT_EQ(ann->Submit()->ReleaseFiles(&names, &e), 3);
    EXPECT_TRUE(e.Test());
    EXPECT_FALSE(Exists(In("ann", "web/index.html")));
    EXPECT_FALSE(Exists(In("ann", "web/about.html")));

    // With keep-files every released file stays.
    Error k;
    StrBuf p(P(In("ann", "web/index.html")));
    (void)ann->Files()->SyncHead(&p, 0, &k);
    ann->Files()->SetKeepFiles(1);
    FtpNameList one;
    one.Add(P(In("ann", "web/index.html")));
    EXPECT_EQ(ann->Submit()->ReleaseFiles(&one, &k), 1);
    EXPECT_FALSE(k.Test()) << Text(k);
    EXPECT_TRUE(Exists(In("ann", "web/index.html")));
}

TEST_F(SubmitSim, ReleasingSyncsManyFilesInFewCommands) {
    auto ann = Open("ann");
    ASSERT_NO_FATAL_FAILURE(SyncWebPages(ann.get()));
    Error e;
    // One command per 256 names: the first and the last name are in
    // different commands.
    FtpNameList names;
    names.Add(P(In("ann", "web/index.html")));
    for (int i = 0; i < 255; i++)
        names.Add(P(In("ann", "web/none-" + std::to_string(i) + ".html")));
    names.Add(P(In("ann", "web/about.html")));
    size_t before = Count("sync");
    EXPECT_EQ(ann->Submit()->ReleaseFiles(&names, &e), 257);
    EXPECT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(Count("sync") - before, 2u);
    EXPECT_FALSE(Exists(In("ann", "web/index.html")));
    EXPECT_FALSE(Exists(In("ann", "web/about.html")));
}

TEST_F(SubmitSim, DescriptionCarriesUserAndLocalTime) {
    auto ann = Open("ann");
    ann->vars.ReplaceVar("changeDesc", "Upload by %user% via %ftphost% at %time% (100%%)");
    StrBuf text;
    ann->Submit()->MakeDescription(&text);
    EXPECT_TRUE(std::regex_match(
        S(text), std::regex("Upload by ann via ftp\\.depot\\.example at "
                            "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\(100%\\)")))
        << S(text);

    Store(ann.get(), "ann", "web/new.html", "new\n");
    Error e;
    ann->Submit()->OnSessionEnd(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    std::string dump = sim->Stop();
    EXPECT_NE(dump.find("Upload by ann via ftp.depot.example at "), std::string::npos);
}

// The same user connected twice (a second connection for transfers): a
// submit of one session leaves the file the other is receiving opened, and
// the receiving session submits it.
TEST_F(SubmitSim, ASubmitLeavesOutWhatAnotherSessionIsReceiving) {
    auto control = Open("ann");
    auto transfer = Open("ann");
    Error e;
    std::string receiving = In("ann", "web/index.html");
    ASSERT_EQ(transfer->Files()->StartUpload(P(receiving), StrPtr(), &e),
              FileMgr::WriteOpen::ForEdit)
        << Text(e);
    // Nothing written yet: the content still equals the head revision.

    Store(control.get(), "ann", "web/new.html", "new\n");
    // The other session's file is neither uploaded nor deleted here.
    Error busy;
    EXPECT_EQ(control->Files()->StartUpload(P(receiving), StrPtr(), &busy),
              FileMgr::WriteOpen::Failed);
    EXPECT_TRUE(busy.MatchesId(MsgFileMgr::UploadInProgress)) << Text(busy);
    StrBuf gone(P(receiving));
    Error busyToo;
    EXPECT_EQ(control->Files()->Delete(&gone, &busyToo), 0);
    EXPECT_TRUE(busyToo.MatchesId(MsgFileMgr::UploadInProgress)) << Text(busyToo);

    control->Submit()->OnSessionEnd(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(StatOf(control.get(), In("ann", "web/new.html")).headRev, 1);
    Stat pending = StatOf(control.get(), receiving);
    EXPECT_EQ(pending.action, "edit");
    EXPECT_EQ(pending.headRev, 1);

    WriteFile(receiving, "<p>index v2</p>\n");
    transfer->Files()->UploadPlaced(P(receiving));
    transfer->Files()->FinishUpload(P(receiving));
    transfer->Submit()->OnStore(P(receiving), FileMgr::WriteOpen::ForEdit, &e);
    transfer->Submit()->OnSessionEnd(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    Stat done = StatOf(transfer.get(), receiving);
    EXPECT_EQ(done.action, "");
    EXPECT_EQ(done.headRev, 2);
}

// While another session receives a file, a submit names the files one by
// one; an unchanged one of those that nobody receives (opened and left so,
// as a dead upload whose record was lost leaves its file) is reverted, as
// the whole submit's revert of unchanged files does, never submitted as a
// revision of the same bytes.
TEST_F(SubmitSim, ASubmitThatNamesTheFilesRevertsTheUnchangedOnes) {
    auto control = Open("ann");
    auto transfer = Open("ann");
    auto other = Open("ann");
    Error e;
    std::string receiving = In("ann", "web/index.html");
    ASSERT_EQ(transfer->Files()->StartUpload(P(receiving), StrPtr(), &e),
              FileMgr::WriteOpen::ForEdit)
        << Text(e);
    std::string unchanged = In("ann", "web/about.html");
    ASSERT_EQ(other->Files()->OpenForWrite(P(unchanged), &e), FileMgr::WriteOpen::ForEdit)
        << Text(e);
    Store(control.get(), "ann", "web/new.html", "new\n");

    control->Submit()->OnSessionEnd(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(StatOf(control.get(), In("ann", "web/new.html")).headRev, 1);
    Stat left = StatOf(control.get(), unchanged);
    EXPECT_EQ(left.action, "");
    EXPECT_EQ(left.headRev, 1);
    EXPECT_EQ(StatOf(control.get(), receiving).action, "edit");

    transfer->Files()->Revert(P(receiving), &e);
    transfer->Files()->RemoveUploadTemp(P(receiving));
    transfer->Files()->FinishUpload(P(receiving));
    ASSERT_FALSE(e.Test()) << Text(e);
}

// The changelist manager, the workspace spec manager and the user cache
// against the depot simulator: consolidation at login, deleting pending
// changelists, workspace existence by the server's case rule, and one user
// record fetch per name.
#include "ftpd/workspace/ChangeMgr.h"

#include <cstdlib>

#include "support/service/Logger.h"
#include "tests/common/ManagersSim.h"

using namespace managers_sim;

namespace {

// Reports of the process log go to a file of the test while it lives.
class LogCapture {
public:
    // The log target belongs to the whole process, so two captures alive at once would share it:
    // the later one takes over the output, and whichever dies first sends reports back to stderr.
    explicit LogCapture(const std::string& path) : path(path) { ProcessLogger().SetLog(P(path)); }
    ~LogCapture() { ProcessLogger().SetLog("stderr"); }
    std::string Text() const { return ReadFile(path); }

private:
    std::string path;
};

std::string NumberedDepot() {
    std::string files = ",\n  \"//depot/n/one.txt\": [" + Rev("add", "text", "1\\n") + "]" +
                        ",\n  \"//depot/n/two.txt\": [" + Rev("add", "text", "2\\n") + "]" +
                        ",\n  \"//depot/n/three.txt\": [" + Rev("add", "text", "3\\n") + "]";
    std::string opened = Opened("//depot/n/one.txt", "ftp-ann", "ann", "edit", "7") + ", " +
                         Opened("//depot/n/two.txt", "ftp-ann", "ann", "edit", "7") + ", " +
                         Opened("//depot/n/three.txt", "ftp-ann", "ann", "edit", "8") + ", " +
                         Opened("//depot/web/index.html", "ftp-ann", "ann", "edit");
    std::string changes =
        "\"7\": {\"status\": \"pending\", \"client\": \"ftp-ann\", \"user\": \"ann\", "
        "\"description\": \"seven\", \"time\": 1700000000},"
        "\"8\": {\"status\": \"pending\", \"client\": \"ftp-ann\", \"user\": \"ann\", "
        "\"description\": \"eight\", \"time\": 1700000000},"
        "\"9\": {\"status\": \"pending\", \"client\": \"ftp-bob\", \"user\": \"bob\", "
        "\"description\": \"bob's\", \"time\": 1700000000}";
    return BaseDepot(files, opened, changes);
}

class ChangeSim : public ManagersSim {};

} // namespace

TEST_F(ChangeSim, ConsolidationMovesNumberedChangelistsIntoTheDefault) {
    Start(NumberedDepot());
    auto ann = Open("ann");
    // The log lies in the simulator's directory, so the capture can only be made after Start. As a
    // local it is destroyed before the fixture's simulator.
    LogCapture log(sim->Dir() + "/log.txt");
    Error e;
    ann->m.changes->Consolidate("default", &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    // One reopen runs per numbered file: two from changelist 7 and one from 8. The file opened
    // without a number needs none.
    EXPECT_EQ(Count("reopen"), 3u);
    std::string text = log.Text();
    EXPECT_NE(text.find("Consolidated 3 files from 2 numbered changelists under default "
                        "changelist for client ftp-ann."),
              std::string::npos)
        << text;

    // Nothing numbered is left: a second consolidation runs "opened" only.
    FtpNameList pending;
    ann->Client()->PendingChanges(&pending, &e);
    EXPECT_EQ(pending.Count(), 0);
    // Earlier calls have already run "opened", so the second consolidation is measured as a
    // difference.
    size_t opened = Count("opened");
    ann->m.changes->Consolidate("default", &e);
    EXPECT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(Count("opened"), opened + 1);
    EXPECT_EQ(Count("reopen"), 3u);
    // Both "changes" commands date from before the second call: the first consolidation and the
    // direct PendingChanges query account for them.
    EXPECT_EQ(Count("changes"), 2u);
    EXPECT_EQ(log.Text(), text);
}

TEST_F(ChangeSim, DeletingPendingChangelistsCountsThoseDeleted) {
    Start(NumberedDepot());
    auto ann = Open("ann");
    LogCapture log(sim->Dir() + "/log.txt");
    Error e;
    // Both changelists still hold files: neither can go, each is logged.
    EXPECT_EQ(ann->m.changes->DeletePendingChanges(&e), 0);
    // A changelist that can't be deleted lowers the returned count and is logged, but it does not
    // set the caller's error.
    EXPECT_FALSE(e.Test()) << Text(e);
    // One attempt each for 7 and 8; bob's changelist 9 is not tried.
    EXPECT_EQ(Count("change"), 2u);
    EXPECT_NE(log.Text().find("error"), std::string::npos) << log.Text();
}

TEST_F(ChangeSim, WorkspaceExistsByTheServersCaseRule) {
    static const struct {
        bool nocase;
        const char* name;
        int exists;
    } cases[] = {
        {false, "ftp-ann", 1}, {false, "FTP-Ann", 0}, {false, "ftp-zed", 0},
        {true, "ftp-ann", 1},  {true, "FTP-Ann", 1},  {true, "ftp-zed", 0},
    };
    for (bool nocase : {false, true}) {
        // The case rule is a start option of the server, so each pass needs a new simulator. The
        // session of the pass before is already gone, being local to the loop body.
        sim.reset();
        Start(BaseDepot(),
              nocase ? std::vector<std::string>{"--nocase"} : std::vector<std::string>{});
        auto ann = Open("ann");
        for (const auto& c : cases) {
            if (c.nocase != nocase)
                continue;
            Error e;
            // A missing workspace is an ordinary answer of 0 with the error left clear, so callers
            // must look at both.
            EXPECT_EQ(ann->m.specs->Exists(P(c.name), &e), c.exists)
                << c.name << (nocase ? " (nocase)" : "");
            EXPECT_FALSE(e.Test()) << Text(e);
        }
    }
}

TEST_F(ChangeSim, EachUserRecordIsFetchedOncePerSession) {
    Start(BaseDepot());
    auto ann = Open("ann");
    Error e;
    const FtpUserInfo* bob = ann->m.users->Get("bob", &e);
    ASSERT_NE(bob, nullptr) << Text(e);
    EXPECT_EQ(S(bob->FullName), "Bob Example");
    EXPECT_EQ(S(bob->Email), "bob@depot.example");
    // Comparing pointers, not contents, shows that Get and Find hand out the one cached record.
    EXPECT_EQ(ann->m.users->Get("bob", &e), bob);
    EXPECT_EQ(ann->m.users->Find("bob"), bob);
    EXPECT_EQ(Count("user"), 1u);
    EXPECT_NE(ann->m.users->Get("ann", &e), nullptr);
    // The session's own user is not cached in advance: asking for ann costs a fetch like any other
    // name.
    EXPECT_EQ(Count("user"), 2u);
    EXPECT_EQ(ann->m.users->Count(), 2);
}

TEST_F(ChangeSim, AFailedReopenLeavesTheNumberedChangelistsInPlace) {
    Start(NumberedDepot());
    auto ann = Open("ann");
    LogCapture log(sim->Dir() + "/log.txt");
    Error e;
    // Every reopen into a changelist that does not exist fails.
    ann->m.changes->Consolidate("99", &e);
    // NumberedDepot defines changelists 7, 8 and 9 only, so 99 is refused for each of the three
    // files.
    EXPECT_TRUE(e.Test());
    EXPECT_EQ(Count("reopen"), 3u); // the loop goes on past a failure
    // After a failed move the deletion stage is not entered at all: pending changelists are
    // neither listed nor deleted, since they still hold files.
    EXPECT_EQ(Count("changes"), 0u);
    EXPECT_EQ(Count("change"), 0u);
    FtpNameList pending;
    // The query gets an error of its own because e still holds the reopen failure.
    Error pe;
    ann->Client()->PendingChanges(&pending, &pe);
    EXPECT_EQ(Names(pending), (std::vector<std::string>{"7", "8"}));
    EXPECT_EQ(log.Text().find("Consolidated"), std::string::npos);
}

// Tests of the server command layer against the depot simulator: every
// command operation of VQClient through the client library, the connect
// sequence with its login retry, and the mends of the layer.
#include "ftpd/depot/VQClient.h"

#include "client/api/Client.h"
#include "client/api/ClientApi.h"
#include "ftpd/depot/FtpUserInfo.h"
#include "ftpd/depot/MsgVQ.h"
#include "ftpd/wire/FtpFileEntry.h"
#include "support/error/Error.h"
#include "support/text/StrDict.h"
#include "support/text/TunableTable.h"
#include "tests/common/DepotSim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace {

// Copies by length and not up to a NUL, so a StrPtr that views part of a longer buffer gives just
// its own bytes.
std::string S(const StrPtr& p) {
    return std::string(p.Text(), p.Length());
}
StrPtr P(const std::string& s) {
    return StrPtr(s.data(), static_cast<uint32_t>(s.size()));
}

// The full message, used both to explain a failed check and to compare two errors by what they
// say.
std::string Text(const Error& e) {
    StrBuf out;
    e.Format(out);
    return S(out);
}

std::string Var(SpecDataTable* t, const char* name) {
    const StrPtr* v = t->Dict()->GetVar(name);
    return v ? S(*v) : "<none>";
}

// Sorted, so that the tests state which names a list holds and not the order the server sent them
// in. Duplicates stay and count in the comparison.
std::vector<std::string> Names(const FtpNameList& l) {
    std::vector<std::string> v;
    for (int i = 0; i < l.Count(); ++i)
        v.push_back(S(*l.Get(i)));
    std::sort(v.begin(), v.end());
    return v;
}

// Sorted like Names, and duplicates stay here too: the overlay test expects the same directory
// twice.
std::vector<std::string> Paths(const FtpFileList& l) {
    std::vector<std::string> v;
    for (int i = 0; i < l.Count(); ++i)
        v.push_back(S(l.Get(i)->localPath));
    std::sort(v.begin(), v.end());
    return v;
}

// Any failure of stat reads as "not there", an unreadable parent directory included.
bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

const char* const kDepot = R"({
 "users": {
  "ann": {"fullName": "Ann Example", "email": "ann@depot.example", "password": null},
  "bob": {"fullName": "Bob Example", "email": "bob@depot.example", "password": null},
  "carl": {"fullName": "Carl Example", "email": "carl@depot.example", "password": null}
 },
 "clients": {
  "ftp-ann": {"owner": "ann", "root": "@DIR@/ann",
              "view": ["//depot/... //ftp-ann/...", "-//depot/private/... //ftp-ann/private/..."]},
  "ftp-bob": {"owner": "bob", "root": "@DIR@/bob", "view": ["//depot/... //ftp-bob/..."]},
  "ftp-carl": {"owner": "carl", "root": "@DIR@/carl", "view": ["//depot/... //ftp-carl/..."]},
  "ftp-template": {"owner": "ann", "root": "@DIR@/template",
                   "view": ["//depot/... //ftp-template/site/...",
                            "-//depot/private/... //ftp-template/site/private/..."]},
  "ftp-view": {"owner": "ann", "root": "@DIR@/view",
               "view": ["//depot/web/... //ftp-view/site/...",
                        "-//depot/web/img/... //ftp-view/site/img/...",
                        "+//depot/docs/... //ftp-view/site/...",
                        "//depot/private/... //ftp-view/private/... extra"]}
 },
 "files": {
  "//depot/a.txt": [{"action": "add", "type": "text", "content": "alpha\n", "time": 1700000000, "change": 1}],
  "//depot/b.txt": [{"action": "add", "type": "text", "content": "beta\n", "time": 1700000000, "change": 1}],
  "//depot/locked.bin": [{"action": "add", "type": "binary", "content": "xx", "time": 1700000000, "change": 1}],
  "//depot/excl.bin": [{"action": "add", "type": "binary+l", "content": "xx", "time": 1700000000, "change": 1}],
  "//depot/gone.txt": [{"action": "add", "type": "text", "content": "g\n", "time": 1700000000, "change": 1},
                       {"action": "delete", "type": "text", "time": 1700000100, "change": 2}],
  "//depot/web/index.html": [{"action": "add", "type": "text", "content": "<p>\n", "time": 1700000000, "change": 1}],
  "//depot/web/img/logo.bin": [{"action": "add", "type": "binary", "content": "PNG", "time": 1700000000, "change": 1}],
  "//depot/docs/guide.txt": [{"action": "add", "type": "text", "content": "guide\n", "time": 1700000000, "change": 1}],
  "//depot/private/secret.txt": [{"action": "add", "type": "text", "content": "s\n", "time": 1700000000, "change": 1}]
 },
 "opened": [
  {"depotFile": "//depot/locked.bin", "client": "ftp-bob", "user": "bob", "action": "edit",
   "change": "default", "type": "binary", "rev": 1, "locked": true},
  {"depotFile": "//depot/locked.bin", "client": "ftp-carl", "user": "carl", "action": "edit",
   "change": "default", "type": "binary", "rev": 1, "locked": false},
  {"depotFile": "//depot/b.txt", "client": "ftp-ann", "user": "ann", "action": "edit",
   "change": "5", "type": "text", "rev": 1, "locked": false}
 ],
 "changes": {
  "1": {"status": "submitted", "client": "ftp-bob", "user": "bob", "description": "first", "time": 1700000000},
  "2": {"status": "submitted", "client": "ftp-bob", "user": "bob", "description": "second", "time": 1700000100},
  "5": {"status": "pending", "client": "ftp-ann", "user": "ann", "description": "work", "time": 1700000200},
  "6": {"status": "pending", "client": "ftp-bob", "user": "bob", "description": "bob's", "time": 1700000300}
 }
})";

// Start has to run before Open or Root, since both go through sim, which is null until then.
// Clients are locals of the test, so they are gone before the fixture destroys the simulator,
// unless a test resets sim itself.
class VQClientSim : public ::testing::Test {
protected:
    // May be called again within one test: the new simulator is built, then the old one is
    // destroyed, and with it the command log that Commands reads. The workspace directories are
    // made here because std::ofstream, which tests use to put files under /ann, creates no
    // directories.
    void Start(const std::vector<std::string>& options = {}, const char* depot = kDepot) {
        sim = std::make_unique<DepotSim>(depot, options);
        // A fatal failure here leaves only this helper; the calling test goes on.
        ASSERT_NE(sim->Port(), 0);
        for (const char* d : {"/ann", "/bob", "/carl", "/view", "/template"})
            mkdir((sim->Dir() + d).c_str(), 0700);
    }

    // Gives back the client even when Connect failed, with the failure in e. The caller must look
    // at e first; the login test uses such a client on purpose, to show that it runs no command.
    std::unique_ptr<VQClient> Open(const char* user, const char* ws, Error* e,
                                   const char* password = "") {
        auto c = std::make_unique<VQClient>();
        // Everything that names the session is set before Connect, which reads the workspace form
        // for this user and workspace.
        c->SetPort(P(sim->PortText()));
        c->SetUser(user);
        c->SetClient(ws);
        c->SetPassword(password);
        c->SetProgramName("vqftpd");
        c->SetVersion("2016.2/LINUXX64/1457671");
        c->Connect(e);
        return c;
    }

    // Saves dave's workspace "ftp-dave" from the template, rooted at /dave,
    // with the given second view line.
    void SaveDaveWorkspace(VQClient* c, const char* view1, Error* e) {
        SpecDataTable t;
        c->GetClientSpec("ftp-template", &t, e);
        if (e->Test())
            return;
        StrDict* d = t.Dict();
        // Changing the Client field turns the template's form into one for another workspace: the
        // save below creates "ftp-dave" and is not meant to touch "ftp-template".
        d->ReplaceVar("Client", "ftp-dave");
        d->ReplaceVar("Owner", "dave");
        d->ReplaceVar("Root", P(Root("/dave")));
        // The template has exactly two view lines and both are replaced. A third one added to
        // kDepot would be saved here with "//ftp-template/" still on its right side.
        d->ReplaceVar("View0", "//depot/... //ftp-dave/site/...");
        d->ReplaceVar("View1", view1);
        c->SaveClientSpec(&t, e);
    }

    // Returns a value, and the ASSERT macros of gtest work only in functions that return void. A
    // failed connect is therefore reported, but the test runs on with an unconnected client.
    std::unique_ptr<VQClient> OpenAnn() {
        Error e;
        auto c = Open("ann", "ftp-ann", &e);
        EXPECT_FALSE(e.Test()) << Text(e);
        return c;
    }

    // A local path below the simulator's directory. The argument brings its own leading slash:
    // "/ann/a.txt" names a file in the root of ann's workspace.
    std::string Root(const char* sub) { return sim->Dir() + sub; }

    std::unique_ptr<DepotSim> sim;
};

TEST_F(VQClientSim, ConnectReadsTheWorkspaceAndSetsTheRootAsCurrentDirectory) {
    Start({"--level", "20"});
    auto c = OpenAnn();
    ASSERT_TRUE(c->IsConnected());
    EXPECT_EQ(c->GetServerLevel(), 20);
    EXPECT_EQ(Var(c->GetWorkspaceSpec(), "Root"), Root("/ann"));
    EXPECT_EQ(Var(c->GetWorkspaceSpec(), "View1"), "-//depot/private/... //ftp-ann/private/...");
    EXPECT_NE(c->GetSpecDefinition().Length(), 0u);
    EXPECT_EQ(S(c->GetCwd()), Root("/ann"));
    // The client acts for remote users: nothing it is sent may start a program.
    EXPECT_TRUE(c->GetApi()->GetClient()->IsServerMode());
    // One form read is all that a connect needs when no login comes between; the login test counts
    // a second one.
    auto logged = sim->Commands("client");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("\"args\": [\"-o\", \"ftp-ann\"]"), std::string::npos) << logged[0];
}

// Without a workspace name (the autosync job takes its workspace from the
// settings) the form is asked for without a name.
TEST_F(VQClientSim, EveryCommandNamesTheProgramAsLastSet) {
    // The api keeps the name between commands: a change, to a longer or a
    // shorter name, must reach the next command, and a new connection's
    // commands name it too.
    const std::string log =
        ::testing::TempDir() + "vqclient-programs-" + std::to_string(getpid()) + ".log";
    // The log goes to a file of its own, named after the process id, so that test processes
    // running side by side do not write into the same one.
    Start({"--log", log});
    auto c = OpenAnn();
    Error e;
    c->Info(&e);
    c->SetProgramName("vqftpd-test");
    c->Info(&e);
    c->SetProgramName("vq");
    c->Info(&e);
    c->Info(&e);
    c->Reconnect(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    // The simulator ends before its log is opened, so the file is not read while it is still being
    // written. The client is still alive at this point but sends nothing more.
    sim.reset();
    std::vector<std::string> progs;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"func\": \"user-info\"") == std::string::npos)
            continue;
        // The name starts right after the ten characters ["prog", " and runs to the next quote,
        // hence the 10 added below.
        const size_t at = line.find("[\"prog\", \"");
        ASSERT_NE(at, std::string::npos) << line;
        const size_t from = at + 10;
        progs.push_back(line.substr(from, line.find('"', from) - from));
    }
    // Six info commands for four calls of Info: the connect and the reconnect send one each. The
    // first two carry the name set in Open, then come the longer and the shorter name, and the
    // last entry shows that the reconnect took over "vq" and did not fall back to the first name.
    EXPECT_EQ(progs,
              (std::vector<std::string>{"vqftpd", "vqftpd", "vqftpd-test", "vq", "vq", "vq"}));
    std::remove(log.c_str());
}

TEST_F(VQClientSim, EmptyWorkspaceNameIsLeftOutOfTheFormRequest) {
    Start();
    Error e;
    auto c = Open("ann", "", &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    auto logged = sim->Commands("client");
    ASSERT_EQ(logged.size(), 1u);
    // The closing bracket is part of the text looked for, so an empty string sent as a second
    // argument would fail here as well.
    EXPECT_NE(logged[0].find("\"args\": [\"-o\"]"), std::string::npos) << logged[0];
}

TEST_F(VQClientSim, UnicodeServerGetsTranslatedCommands) {
    Start({"--unicode", "--level", "30"});
    auto c = OpenAnn();
    EXPECT_EQ(c->IsUnicode(), 1);
    Error e;
    // The bytes c3 a9 are the UTF-8 form of one accented letter. The name must come back from
    // Opened byte for byte, after translation in both directions.
    std::string name = Root("/ann/caf\xc3\xa9.txt");
    std::ofstream(name) << "x\n";
    c->Add(P(name), &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    FtpNameList opened;
    c->Opened(0, &opened, &e);
    // b.txt is in the list because kDepot has it open in this workspace from the start.
    EXPECT_EQ(Names(opened), (std::vector<std::string>{Root("/ann/b.txt"), name}));
}

TEST_F(VQClientSim, ConnectToNoServerLeavesNoSession) {
    Start();
    auto c = std::make_unique<VQClient>();
    // The port is set by hand and not from the simulator: port 1 on the local machine, where no
    // depot server is expected to listen.
    c->SetPort("127.0.0.1:1");
    c->SetUser("ann");
    Error e;
    c->Connect(&e);
    EXPECT_TRUE(e.Test());
    EXPECT_FALSE(c->IsConnected());
    Error e2;
    // ClientExists returns 0 both for a workspace that does not exist and for a failure, so only
    // the Error tells them apart. A fresh one is used, as e already holds the failed connect.
    EXPECT_EQ(c->ClientExists("ftp-ann", &e2), 0);
    EXPECT_TRUE(e2.Test());
}

TEST_F(VQClientSim, FstatAsksForLongOutputFromLevelTen) {
    // The two levels on either side of the limit. Each pass starts a new simulator, so its log
    // holds just the one fstat of that pass.
    for (int level : {9, 10}) {
        Start({"--level", std::to_string(level)});
        auto c = OpenAnn();
        FtpFileList out;
        Error e;
        c->Fstat(P(Root("/ann/a.txt")), &out, 0, &e);
        EXPECT_FALSE(e.Test()) << Text(e);
        auto logged = sim->Commands("fstat");
        ASSERT_EQ(logged.size(), 1u);
        bool hasL = logged[0].find("\"-l\"") != std::string::npos;
        EXPECT_EQ(hasL, level >= 10) << logged[0];
    }
}

TEST_F(VQClientSim, TraceAtFtpLevelEightPrintsTheCommandLine) {
    Start({"--level", "20"});
    auto c = OpenAnn();
    // Switched on after the connect, so that the commands of the connect sequence are not part of
    // the output. The tunables are shared by the whole process, which is why the level is set back
    // below before the result is checked.
    TunableTable::SetTunables("ftp=8");
    ::testing::internal::CaptureStdout();
    FtpFileList out;
    Error e;
    std::string path = Root("/ann/with blank.txt");
    c->Fstat(P(path), &out, 0, &e);
    std::string printed = ::testing::internal::GetCapturedStdout();
    TunableTable::SetTunables("ftp=-1");
    // The line is a trace and not something to paste into a shell: the blank inside the path is
    // not quoted, and a blank follows the last argument too. "-l" is there because the server
    // level is 20.
    EXPECT_EQ(printed, "[VQFTP] Executing: vq fstat -C -l " + path + " \n");
}

TEST_F(VQClientSim, LoginIsTriedOnceAboveLevelSixteen) {
    const std::string depot = [] {
        std::string d = kDepot;
        // Replaces the first "password": null, sixteen characters long, which belongs to ann. The
        // other users keep no password.
        d.replace(d.find("\"password\": null"), 16, "\"password\": \"ann-pass\"");
        return d;
    }();
    // The counts tell the path taken. At level 17 with the right password the first form read is
    // refused, one login follows and the form is read again: one login, two reads. At level 16 no
    // login is tried, so the refused read is the only one. With a wrong password the login fails
    // and there is neither a second login nor a second read.
    struct Case {
        int level;
        const char* password;
        bool connected;
        size_t logins, reads;
    } cases[] = {
        {17, "ann-pass", true, 1, 2},
        {16, "ann-pass", false, 0, 1},
        {17, "wrong", false, 1, 1},
    };
    for (const Case& k : cases) {
        Start({"--level", std::to_string(k.level), "--check-passwords"}, depot.c_str());
        Error e;
        auto c = Open("ann", "ftp-ann", &e, k.password);
        EXPECT_EQ(!e.Test(), k.connected) << k.level << " " << k.password << ": " << Text(e);
        EXPECT_EQ(sim->Commands("login").size(), k.logins) << k.level << " " << k.password;
        EXPECT_EQ(sim->Commands("client").size(), k.reads) << k.level << " " << k.password;
        if (!k.connected) {
            // The session is finished: no command runs on it any more.
            size_t before = sim->LogLines().size();
            Error later;
            FtpNameList names;
            // The failure has to come from the client itself: the log check below shows that the
            // command was never sent.
            c->Opened(0, &names, &later);
            EXPECT_TRUE(later.Test());
            EXPECT_EQ(sim->Commands("opened").size(), 0u);
            (void)before;
        }
    }
}

TEST_F(VQClientSim, WorkspaceAndUserForms) {
    // The simulator can hand out forms in two ways, and the same checks have to hold for both.
    for (const char* mode : {"tagged", "data"}) {
        Start({"--forms", mode});
        auto c = OpenAnn();
        Error e;
        EXPECT_EQ(c->ClientExists("ftp-ann", &e), 1);
        // "ftp-an" is the start of an existing name, so a lookup that matched by prefix would
        // wrongly answer 1. A missing workspace is an answer and leaves the Error clear.
        EXPECT_EQ(c->ClientExists("ftp-an", &e), 0);
        EXPECT_FALSE(e.Test()) << Text(e);

        SpecDataTable t;
        c->GetClientSpec("ftp-bob", &t, &e);
        ASSERT_FALSE(e.Test()) << mode << ": " << Text(e);
        EXPECT_EQ(Var(&t, "Root"), Root("/bob")) << mode;
        t.Dict()->ReplaceVar("Description", "Edited over FTP.\n");
        c->SaveClientSpec(&t, &e);
        ASSERT_FALSE(e.Test()) << mode << ": " << Text(e);
        // A second, empty table, so that the description compared below comes from the server and
        // not from the table that was just edited.
        SpecDataTable again;
        c->GetClientSpec("ftp-bob", &again, &e);
        EXPECT_EQ(Var(&again, "Description"), "Edited over FTP.\n") << mode;

        StrBuf root;
        c->GetClientRoot(&root, &e);
        EXPECT_FALSE(e.Test()) << Text(e);
        EXPECT_EQ(S(root), Root("/ann"));
        // After GetClientRoot has asked for the root, GetRoot gives the same path without needing
        // an Error.
        EXPECT_EQ(S(c->GetRoot()), Root("/ann"));

        std::unique_ptr<FtpUserInfo> u = c->GetUser("bob", &e);
        ASSERT_TRUE(u) << Text(e);
        EXPECT_EQ(S(u->FullName), "Bob Example");
        EXPECT_EQ(S(u->Email), "bob@depot.example");
    }
}

// A second login in the same session reads the new user's workspace into a
// cleared form: none of the first user's view lines survive.
TEST_F(VQClientSim, ReconnectAsAnotherUserKeepsNoViewLinesOfTheFirst) {
    Start();
    Error e;
    auto c = Open("ann", "ftp-ann", &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(Var(c->GetWorkspaceSpec(), "View1"), "-//depot/private/... //ftp-ann/private/...");
    // The same VQClient object serves both users. The new names are set between Disconnect and
    // Connect, as the workspace form is read during Connect.
    c->Disconnect(&e);
    c->SetUser("bob");
    c->SetClient("ftp-bob");
    c->Connect(&e);
    ASSERT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(Var(c->GetWorkspaceSpec(), "View0"), "//depot/... //ftp-bob/...");
    // ftp-ann has two view lines and ftp-bob only one, so a line left over from the first session
    // would show up as View1.
    EXPECT_EQ(Var(c->GetWorkspaceSpec(), "View1"), "<none>");
    EXPECT_EQ(Var(c->GetWorkspaceSpec(), "Root"), Root("/bob"));
}

// Disconnect reports a failure of its own and leaves the caller's alone.
TEST_F(VQClientSim, DisconnectKeepsTheFailureItIsGiven) {
    Start();
    auto c = OpenAnn();
    Error e;
    // The connection itself is fine; the failure is put in by hand. Disconnect must still end the
    // session although the Error it gets is already set.
    e.Set(MsgVQ::NotConnected);
    c->Disconnect(&e);
    EXPECT_FALSE(c->IsConnected());
    EXPECT_TRUE(e.MatchesId(MsgVQ::NotConnected)) << Text(e);
}

// A workspace made from a template: the first listing uses the saved view.
TEST_F(VQClientSim, SavedWorkspaceFormIsReadAgainForListings) {
    Start();
    Error e;
    // Neither dave nor his workspace is in kDepot, yet the connect succeeds. That lets a first
    // login create the workspace from the template.
    auto c = Open("dave", "ftp-dave", &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    Error ne;
    EXPECT_EQ(c->ClientExists("ftp-dave", &ne), 0);
    SaveDaveWorkspace(c.get(), "-//depot/private/... //ftp-dave/site/private/...", &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    StrBuf root;
    // The session was opened before the workspace was saved, so the root here, and the view that
    // Dirs uses next, can only be right if the form is read after the save.
    c->GetClientRoot(&root, &e);
    EXPECT_EQ(S(root), Root("/dave"));
    FtpFileList dirs;
    c->Dirs(P(Root("/dave/site/*")), &dirs, &e);
    EXPECT_FALSE(e.Test()) << Text(e);
    // The depot has the directories docs, private and web at its top. View0 maps all three below
    // site, and View1 takes private out again.
    EXPECT_EQ(Paths(dirs),
              (std::vector<std::string>{Root("/dave/site/docs"), Root("/dave/site/web")}));
}

TEST_F(VQClientSim, DirsMapsThroughTheViewWithUnmapAndOverlayLines) {
    Start();
    Error e;
    auto c = Open("ann", "ftp-view", &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    StrBuf root;
    c->GetClientRoot(&root, &e);
    FtpFileList dirs;
    // A depot path is given here, where the tests with dave's workspace give a local one. The
    // results are local paths in both cases.
    c->Dirs("//depot/*", &dirs, &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    // web and docs both land on site; private's three-word line is no view line.
    EXPECT_EQ(Paths(dirs), (std::vector<std::string>{Root("/view/site"), Root("/view/site")}));
    FtpFileList sub;
    c->Dirs("//depot/web/*", &sub, &e);
    EXPECT_EQ(Paths(sub), (std::vector<std::string>{})); // img is unmapped
}

// A view line carries one kind: "-+" marks an unmap line whose left side is
// "+//depot/...", which no depot path matches, not a '+' line.
TEST_F(VQClientSim, DirsReadsOneLeadingMarkOfAViewLine) {
    Start();
    Error e;
    auto c = Open("dave", "ftp-dave", &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    SaveDaveWorkspace(c.get(), "-+//depot/private/... //ftp-dave/other/private/...", &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    StrBuf root;
    c->GetClientRoot(&root, &e);
    FtpFileList dirs;
    c->Dirs(P(Root("/dave/site/*")), &dirs, &e);
    EXPECT_FALSE(e.Test()) << Text(e);
    // private stays in the list through View0, since View1 takes nothing away. Were the '+' read
    // as a second mark, the line would unmap //depot/private, or map it to "other", and
    // site/private would be missing.
    EXPECT_EQ(Paths(dirs),
              (std::vector<std::string>{Root("/dave/site/docs"), Root("/dave/site/private"),
                                        Root("/dave/site/web")}));
}

TEST_F(VQClientSim, OpenEditRevertReopenAndChangelists) {
    Start();
    auto c = OpenAnn();
    Error e;
    std::string a = Root("/ann/a.txt");
    EXPECT_EQ(c->Sync(P(a), "", &e), 1);
    ASSERT_FALSE(e.Test()) << Text(e);
    EXPECT_TRUE(Exists(a));
    c->Edit(P(a), &e);
    std::string n = Root("/ann/new.txt");
    std::ofstream(n) << "new\n";
    c->Add(P(n), &e);
    ASSERT_FALSE(e.Test()) << Text(e);

    FtpNameList opened;
    c->Opened(0, &opened, &e);
    EXPECT_EQ(Names(opened), (std::vector<std::string>{a, Root("/ann/b.txt"), n}));
    FtpNameList numbered;
    // With 1 only files in numbered changelists are listed. a.txt and new.txt were opened in the
    // default changelist, which leaves b.txt in change 5.
    c->Opened(1, &numbered, &e);
    EXPECT_EQ(Names(numbered), (std::vector<std::string>{Root("/ann/b.txt")}));

    FtpNameList pending;
    c->PendingChanges(&pending, &e);
    EXPECT_EQ(Names(pending), (std::vector<std::string>{"5"})); // bob's 6 is not ours
    c->DeleteChange("5", &e);
    EXPECT_TRUE(e.Test()); // it still holds b.txt
    // The same Error is used for the calls that follow, and the expected failure would make their
    // checks fail.
    e.Clear();
    // Moving b.txt to the default changelist empties change 5, after which it can be deleted.
    c->Reopen(P(Root("/ann/b.txt")), "default", &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    c->DeleteChange("5", &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    // Emptied first, so that the count checked below says something about this call alone.
    pending.Clear();
    c->PendingChanges(&pending, &e);
    EXPECT_EQ(pending.Count(), 0);

    // new.txt and b.txt are reverted by name, which leaves a.txt as the only open file for
    // RevertUnchanged to find.
    c->Revert(P(n), &e);
    c->Revert(P(Root("/ann/b.txt")), &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    FtpNameList reverted;
    c->RevertUnchanged(&reverted, &e); // a.txt is unchanged
    ASSERT_FALSE(e.Test()) << Text(e);
    // RevertUnchanged reports depot paths, where Opened gives local ones. Code that compares the
    // two lists has to map one of them.
    EXPECT_EQ(Names(reverted), (std::vector<std::string>{"//depot/a.txt"}));
    reverted.Clear();
    c->RevertUnchanged(&reverted, &e); // nothing opened any more: no error
    EXPECT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(reverted.Count(), 0);

    (void)c->Sync(P(a), "", &e);
    c->Delete(P(a), &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    FtpFileList st;
    // The last number asks for deleted files as well: with 1 the file opened for delete is listed
    // with its action, with 0 it is left out as if it were gone.
    c->Fstat(P(a), &st, 1, &e);
    ASSERT_EQ(st.Count(), 1);
    EXPECT_EQ(S(st.Get(0)->action), "delete");
    st.Clear();
    c->Fstat(P(a), &st, 0, &e);
    EXPECT_EQ(st.Count(), 0);
}

TEST_F(VQClientSim, ServerErrorsFailTheOperation) {
    Start();
    auto c = OpenAnn();
    Error e;
    // Two different causes, each with its own Error: this file is taken out of ann's view by an
    // unmap line, and the path below lies outside the workspace root altogether.
    c->Edit(P(Root("/ann/private/secret.txt")), &e);
    EXPECT_TRUE(e.Test());
    Error e2;
    c->Add("/elsewhere/x.txt", &e2);
    EXPECT_TRUE(e2.Test());
}

TEST_F(VQClientSim, LocksAndTheirOwners) {
    Start();
    auto c = OpenAnn();
    Error e;
    std::string a = Root("/ann/a.txt");
    (void)c->Sync(P(a), "", &e);
    c->Edit(P(a), &e);
    // The outcome of a lock is in the return value. The Error stays clear even in the refused case
    // below, so a caller that tests only the Error would take a file locked by bob for its own.
    EXPECT_EQ(c->Lock(P(a), &e), VQClient::LockResult::Locked);
    EXPECT_FALSE(e.Test()) << Text(e);

    std::string locked = Root("/ann/locked.bin");
    (void)c->Sync(P(locked), "", &e);
    c->Edit(P(locked), &e);
    EXPECT_EQ(c->Lock(P(locked), &e), VQClient::LockResult::LockedByOther);
    EXPECT_FALSE(e.Test()) << Text(e);

    StrBuf owner;
    // Greater than 0 means that an owner was found and written to the buffer; 0 means that nobody
    // holds a lock, which is no failure either.
    EXPECT_GT(c->GetLockOwner(P(locked), &owner, &e), 0);
    EXPECT_FALSE(e.Test()) << Text(e);
    // Carl has it open after bob, without a lock: the owner is bob.
    EXPECT_EQ(S(owner), "bob");
    StrBuf none;
    EXPECT_EQ(c->GetLockOwner(P(Root("/ann/b.txt")), &none, &e), 0);

    // Listing marks: our own lock, and an exclusive type opened here.
    std::string excl = Root("/ann/excl.bin");
    (void)c->Sync(P(excl), "", &e);
    c->Edit(P(excl), &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    // a.txt is locked by ann and excl.bin has the exclusive type "+l", so both count as locked
    // once she has them open. b.txt is open too, but without a lock, and shows that being open is
    // not enough.
    for (const std::string& f : {a, excl, Root("/ann/b.txt")}) {
        FtpFileList st;
        c->Fstat(P(f), &st, 0, &e);
        ASSERT_EQ(st.Count(), 1) << f;
        EXPECT_EQ(st.Get(0)->locked, f == Root("/ann/b.txt") ? 0 : 1) << f;
    }
}

TEST_F(VQClientSim, SyncPrintAndFstat) {
    Start();
    auto c = OpenAnn();
    Error e;
    std::string a = Root("/ann/a.txt");
    EXPECT_EQ(c->Sync(P(a), "#head", &e), 1);
    EXPECT_TRUE(Exists(a));
    EXPECT_EQ(c->Sync(P(a), "#head", &e), 1); // up to date: no error
    EXPECT_FALSE(e.Test()) << Text(e);
    // A file the depot does not know also gives 1 and a clear Error, so the result of Sync does
    // not prove that the file is there.
    EXPECT_EQ(c->Sync(P(Root("/ann/missing.txt")), "", &e), 1);
    EXPECT_FALSE(e.Test()) << Text(e);
    // "#none" removes the local copy.
    EXPECT_EQ(c->Sync(P(a), "#none", &e), 1);
    EXPECT_FALSE(Exists(a));

    StrBuf text;
    // The local file was just removed, so this text can only come from the server.
    c->Print(P(a), &text, &e);
    EXPECT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(S(text), "alpha\n");
    // Binary content reaches the handler too, never this process's output.
    StrBuf bin;
    ::testing::internal::CaptureStdout();
    c->Print(P(Root("/ann/web/img/logo.bin")), &bin, &e);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(S(bin), "PNG");

    FtpFileList files;
    // '*' stays within one directory, so nothing from web or docs is listed. Of the five files at
    // the top, gone.txt is missing here because its head revision is a delete; passing 1 below
    // brings it back.
    c->Fstat(P(Root("/ann/*")), &files, 0, &e);
    EXPECT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(Paths(files), (std::vector<std::string>{a, Root("/ann/b.txt"), Root("/ann/excl.bin"),
                                                      Root("/ann/locked.bin")}));
    files.Clear();
    c->Fstat(P(Root("/ann/*")), &files, 1, &e);
    EXPECT_EQ(files.Count(), 5); // gone.txt, deleted at head
    files.Clear();
    c->Fstat(P(Root("/ann/private/*")), &files, 0, &e); // not in view: no error
    EXPECT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(files.Count(), 0);
}

TEST_F(VQClientSim, IntegrateResolveAndSubmit) {
    Start();
    auto c = OpenAnn();
    Error e;
    std::string a = Root("/ann/a.txt"), copy = Root("/ann/copy.txt");
    EXPECT_EQ(c->Integrate(P(a), P(copy), 0, &e), VQClient::IntegResult::Integrated);
    ASSERT_FALSE(e.Test()) << Text(e);
    c->Resolve(P(copy), "-ay", &e); // nothing to resolve: no error
    EXPECT_FALSE(e.Test()) << Text(e);
    FtpNameList files;
    // A list with names limits the submit to those files, given as depot paths. n.txt, added
    // below, must therefore still be open afterwards.
    files.Add("//depot/copy.txt");
    std::string n = Root("/ann/n.txt");
    std::ofstream(n) << "n\n";
    c->Add(P(n), &e);
    c->Submit("Copy a", &files, &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    FtpNameList opened;
    c->Opened(0, &opened, &e);
    EXPECT_EQ(Names(opened), (std::vector<std::string>{Root("/ann/b.txt"), n}));
    // The same pair again, now that the first integration is submitted. Having nothing to do is a
    // result of its own and not an error.
    EXPECT_EQ(c->Integrate(P(a), P(copy), 0, &e), VQClient::IntegResult::AlreadyIntegrated);
    EXPECT_FALSE(e.Test()) << Text(e);

    // An empty list stands for the whole default changelist, and the call fills it with the depot
    // paths it submitted. The list is thus both input and output: passing an empty one by mistake
    // submits everything.
    FtpNameList all;
    c->Revert(P(Root("/ann/b.txt")), &e); // opened in change 5, never synced
    (void)c->Sync(P(a), "", &e);
    c->Edit(P(a), &e);
    c->Submit("The rest", &all, &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ(Names(all), (std::vector<std::string>{"//depot/a.txt", "//depot/n.txt"}));
    opened.Clear();
    c->Opened(0, &opened, &e);
    EXPECT_EQ(opened.Count(), 0);
}

// Errors sent as plain text ("client-OutputError") fail the command too.
TEST_F(VQClientSim, ErrorsSentAsTextFailTheCommand) {
    Start({"--output-errors"});
    auto c = OpenAnn();
    Error e;
    c->Add("/elsewhere/x.txt", &e);
    EXPECT_TRUE(e.Test());
    // The message must reach the Error as well, not just the failed state, because it is what
    // tells the caller the reason.
    EXPECT_NE(Text(e).find("is not under"), std::string::npos) << Text(e);
    Error e2;
    c->DeleteChange("999", &e2);
    EXPECT_EQ(Text(e2), "Change 999 unknown.");
    // Harmless texts stay harmless in this form as well.
    Error e3;
    EXPECT_EQ(c->Sync(P(Root("/ann/missing.txt")), "", &e3), 1);
    EXPECT_FALSE(e3.Test()) << Text(e3);
}

// A comment line among the changelist's files leaves an empty entry in the
// form: it is never taken for a file name.
TEST_F(VQClientSim, SubmitOfTheWholeChangelistSkipsCommentEntries) {
    Start({"--forms", "data"});
    auto c = OpenAnn();
    Error e;
    std::string a = Root("/ann/a.txt");
    // b.txt sits in change 5, which this submit does not cover. Left open, it would spoil the
    // check at the end that no file is opened.
    c->Revert(P(Root("/ann/b.txt")), &e);
    (void)c->Sync(P(a), "", &e);
    c->Edit(P(a), &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    FtpNameList all;
    c->Submit("Edit a", &all, &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    // A comment entry taken for a file would show up here as an extra empty name.
    EXPECT_EQ(Names(all), (std::vector<std::string>{"//depot/a.txt"}));
    FtpNameList opened;
    c->Opened(0, &opened, &e);
    EXPECT_EQ(opened.Count(), 0);
}

TEST_F(VQClientSim, SessionsConfigureAndRunAtOnce) {
    Start();
    const char* users[][2] = {
        {"ann", "ftp-ann"}, {"bob", "ftp-bob"}, {"carl", "ftp-carl"}, {"ann", "ftp-template"}};
    std::vector<std::thread> threads;
    // One counter for each thread. Each thread writes only its own element, so no lock is needed;
    // with std::vector<bool> neighbours could share a byte and this would not hold.
    std::vector<int> ok(4, 0);
    for (int i = 0; i < 4; ++i) {
        // i is captured by value because the loop goes on changing it while the threads run; the
        // rest is shared by reference and outlives them through the joins below.
        threads.emplace_back([&, i] {
            for (int round = 0; round < 5; ++round) {
                // Changes the shared tunables while the other threads are connecting and running
                // commands, which is the overlap this test is after.
                TunableTable::SetTunables(round % 2 ? "spec.custom=1" : "spec.custom=0");
                Error e;
                auto c = Open(users[i][0], users[i][1], &e);
                // A failed connect ends the thread early. Its counter then stays below 5, and the
                // comparison after the joins reports it.
                if (e.Test())
                    return;
                FtpFileList out;
                c->Fstat("//depot/*", &out, 0, &e);
                c->Disconnect(&e);
                if (!e.Test() && out.Count() > 0)
                    ++ok[static_cast<size_t>(i)];
            }
        });
    }
    // All threads are joined before the counters are read. Destroying a std::thread that is still
    // joinable would end the process.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ok, (std::vector<int>{5, 5, 5, 5}));
}

TEST(VQClient, QuotePathWordRefusesWildcardsAndRevisionMarks) {
    // The near misses matter as much as the marks: two dots, a single percent sign and a "%%" with
    // no digit behind it are plain characters, while "...", "%%1", '*', '@' and '#' are refused.
    struct Case {
        const char* word;
        bool ok;
    } cases[] = {
        {"/w/plain name.txt", true}, {"/w/100%.txt", true},
        {"/w/a.b..c", true},         {"/w/*.txt", false},
        {"/w/...", false},           {"/w/a...b", false},
        {"/w/x%%1", false},          {"/w/a@2", false},
        {"/w/a#head", false},        {"/w/%%", true},
    };
    for (const Case& k : cases) {
        // The buffer starts with text in it to show both rules: an accepted word is appended to
        // what is there, and a refused one leaves the buffer as it was.
        StrBuf out("prefix:");
        Error e;
        EXPECT_EQ(VQClient::QuotePathWord(k.word, &out, &e), k.ok) << k.word;
        EXPECT_EQ(e.Test(), !k.ok) << k.word;
        EXPECT_EQ(S(out), k.ok ? std::string("prefix:") + k.word : "prefix:") << k.word;
    }
}

// The rule of CheckPathWord spelled out byte by byte, to hold the scan to.
bool LiteralHoldsMark(const std::string& w) {
    for (size_t i = 0; i < w.size(); ++i) {
        const char c = w[i];
        // compare takes at most the characters that are left, so one or two dots at the end never
        // equal "..." and nothing is read past the word. The percent case needs two more
        // characters, which i + 2 < size makes sure of.
        if (c == '*' || c == '@' || c == '#' || (c == '.' && w.compare(i, 3, "...") == 0) ||
            (c == '%' && i + 2 < w.size() && w[i + 1] == '%' && w[i + 2] >= '0' && w[i + 2] <= '9'))
            return true;
    }
    return false;
}

// For a pattern each stretch between the stars is checked as a literal of its own. "/ws/..*." is
// cut into "/ws/.." and ".", neither of which holds three dots, so it passes; as a literal it
// fails on the '*' itself.
bool WordPasses(const std::string& w, VQClient::PathWord kind) {
    if (kind == VQClient::PathWord::Literal)
        return !LiteralHoldsMark(w);
    size_t from = 0;
    for (size_t star; (star = w.find('*', from)) != std::string::npos; from = star + 1)
        if (LiteralHoldsMark(w.substr(from, star - from)))
            return false;
    // What follows the last star, or the whole word when there is none.
    return !LiteralHoldsMark(w.substr(from));
}

TEST(VQClient, CheckPathWordFindsEveryMarkAtEveryPlaceOfTheWord) {
    // Each piece at each offset of words of every length around the sizes
    // the check reads at once, so that a mark across two of its reads, at
    // the very end, or in a short word is seen as one that is not; bytes
    // with the top bit set are never marks.
    const char* const pieces[] = {
        "*",    "@",    "#",    "...",          "..",          "%%5", "%%", "%5", "%%a",
        "%%0",  "%%9",  "%%:",  "%%/",          ".",           "$",   "-",  "+",  "?",
        "\xaa", "\xc0", "\xa3", "\xae\xae\xae", "\xa5\xa5\x35"};
    int checked = 0;
    // Length 0 gives no words, as each piece has at least one byte, so the empty word is not
    // covered here.
    for (size_t length = 0; length <= 26; ++length) {
        // Some pieces miss a mark by one character: '/' and ':' are the neighbours of '0' and '9'
        // in ASCII, so "%%/" and "%%:" catch a digit range that is off by one at either end.
        for (const char* piece : pieces) {
            const std::string p(piece);
            for (size_t at = 0; at + p.size() <= length; ++at) {
                // The filler is a letter that belongs to no mark, so the piece alone decides
                // whether the word passes.
                std::string word(length, 'a');
                word.replace(at, p.size(), p);
                for (VQClient::PathWord kind :
                     {VQClient::PathWord::Literal, VQClient::PathWord::Pattern}) {
                    Error e;
                    const bool ok =
                        VQClient::CheckPathWord(StrPtr(word.data(), word.size()), kind, &e);
                    // Fatal, so that one wrong case stops the test with its word printed and does
                    // not repeat for every length and offset.
                    ASSERT_EQ(ok, WordPasses(word, kind))
                        << word << (kind == VQClient::PathWord::Pattern ? " (pattern)" : "");
                    ASSERT_EQ(e.Test(), !ok) << word;
                    ++checked;
                }
            }
        }
    }
    // Makes sure that the loops ran at all: with bounds that let no word through, the test would
    // otherwise pass without checking anything.
    EXPECT_GT(checked, 0);
    // A '*' of a pattern parts what is around it.
    for (const char* word : {"/ws/..*.", "/ws/long-name-x.*..", "/ws/abcdefgh%*%5"}) {
        // The last word is cut into "/ws/abcdefgh%" and "%5": the two percent signs and the digit
        // are all there, but the star keeps them from forming one mark.
        Error e;
        EXPECT_TRUE(VQClient::CheckPathWord(word, VQClient::PathWord::Pattern, &e)) << word;
        EXPECT_FALSE(VQClient::CheckPathWord(word, VQClient::PathWord::Literal, &e)) << word;
    }
}

} // namespace

// The guard is asked before each command; one it stops never reaches the
// depot, and fails with the guard's reason.
TEST_F(VQClientSim, ACommandItsStepGuardStopsNeverReachesTheDepot) {
    Start();
    auto c = OpenAnn();
    struct Guard : VQStepGuard {
        // Returning false stops the command, and the reason has to be put in e by the guard. The
        // count goes up in both cases, so a stopped command counts as asked too.
        bool BeforeStep(Error* e) override {
            asked++;
            if (!stop)
                return true;
            e->Set(MsgVQ::NotConnected);
            return false;
        }
        bool stop = false;
        int asked = 0;
    } guard;
    // Set after the connect, so the commands of the connect sequence are not counted. That leaves
    // two questions for the guard: one for the sync and one for the edit.
    c->SetStepGuard(&guard);
    std::string a = Root("/ann/a.txt");
    Error e;
    (void)c->Sync(P(a), "", &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    guard.stop = true;
    c->Edit(P(a), &e);
    // Built from the same message id, so that comparing the texts shows the guard's reason coming
    // through with nothing added or replaced.
    Error why;
    why.Set(MsgVQ::NotConnected);
    EXPECT_TRUE(e.Test());
    EXPECT_EQ(Text(e), Text(why));
    EXPECT_EQ(guard.asked, 2);
    EXPECT_EQ(sim->Commands("sync").size(), 1u);
    EXPECT_TRUE(sim->Commands("edit").empty());
}

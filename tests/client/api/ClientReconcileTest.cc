// Tests of the reconcile and match handlers against a scripted server: a
// workspace tree with edited, unchanged, missing, added and ignored files,
// the summary form, the permitted-path rule for the scanned directory and
// the match candidates, and the closest-match pick.
#include "client/api/Client.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "ApiTestSupport.h"
#include "WorkspaceDir.h"
#include "client/api/ClientAuth.h"
#include "common/StrTestHelpers.h"
#include "support/map/ViewMap.h"

namespace {

using Vars = ScriptServer::Vars;
ScriptServer::Step Await(const char* func) {
    return ScriptServer::Await(func);
}

ScriptServer::Step Send(Vars v) {
    return ScriptServer::Send(std::move(v));
}

std::string Md5(const std::string& a) {
    StrBuf out;
    ClientAuth::Md5Hex(Ref(a), StrPtr(), out);
    return std::string(out.Text(), out.Length());
}

// The numbered values base0, base1, ... of a reply.
std::vector<std::string> Numbered(const Vars& v, const std::string& base) {
    std::vector<std::string> out;
    for (int i = 0; ScriptServer::Has(v, base + std::to_string(i)); ++i)
        out.push_back(ScriptServer::Get(v, base + std::to_string(i)));
    return out;
}

class Reconcile : public ::testing::Test {
protected:
    void SetUp() override {
        root = ws / "root";
        outside = ws / "outside";
        mkdir(root.c_str(), 0700);
        mkdir(outside.c_str(), 0700);
        guard.Set("VQCLIENTPATH", root);
        guard.Set("VQIGNORE", ".vqignore");
    }
    void Dir(const std::string& rel) { mkdir((root + "/" + rel).c_str(), 0700); }
    void File(const std::string& rel, const std::string& text) {
        WriteBytes(root + "/" + rel, text);
    }
    Vars Edit(const std::string& rel, Vars extra) {
        Vars v = {
            {"func", "client-ReconcileEdit"}, {"path", root + "/" + rel}, {"confirm", "dm-Edit"}};
        v.insert(v.end(), extra.begin(), extra.end());
        return v;
    }
    Vars Add(Vars extra, const std::string& dir = "") {
        Vars v = {{"func", "client-ReconcileAdd"},
                  {"dir", dir.empty() ? root : dir},
                  {"traverse", "1"},
                  {"mapTable0", root + "/..."},
                  {"mapTable1", "-" + root + "/private/..."},
                  {"confirm", "dm-Add"}};
        v.insert(v.end(), extra.begin(), extra.end());
        return v;
    }

    WorkspaceDir ws;
    EnvGuard guard;
    std::string root, outside;
};

} // namespace

// Edit answers for each kind of known file, then an add scan that leaves out
// what was answered, skips ignored and unmapped files and, after a missing
// file, sends sizes; after a flush the answered files come back.
TEST_F(Reconcile, EditThenAddThenFlush) {
    Dir("sub");
    Dir("private");
    Dir("build");
    File("same.txt", "same\n");
    File("edited.txt", "new text\n");
    File("sub/known.txt", "k\n");
    File("sub/new.txt", "added\n");
    File("a.txt", "a\n");
    File("private/p.txt", "p\n");
    File("build/out.o", "o\n");
    File("junk.tmp", "j\n");
    File(".vqignore", "*.tmp\nbuild/\n");
    ASSERT_EQ(symlink("same.txt", (root + "/link").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat((root + "/same.txt").c_str(), &st), 0);

    ScriptedClient sc;
    std::vector<ScriptServer::Step> steps = {
        Send(Edit("same.txt", {{"digest", Md5("same\n")}})),
        Await("dm-Edit"),
        Send(Edit("edited.txt", {{"digest", Md5("old text\n")}})),
        Await("dm-Edit"),
        // The modification time matches: "same" without reading.
        Send(Edit("sub/known.txt",
                  {{"digest", Md5("nothing like it")}, {"time", std::to_string(st.st_mtime)}})),
        Await("dm-Edit"),
        // A size that differs: "exists" without reading.
        Send(Edit("a.txt", {{"digest", Md5("a\n")}, {"fileSize", "99"}})),
        Await("dm-Edit"),
        Send(Edit("gone.txt", {{"digest", Md5("x")}})),
        Await("dm-Edit"),
        // A link where a plain file is known: "exists", whatever the digest.
        Send(Edit("link", {{"digest", Md5("same.txt")}})),
        Await("dm-Edit"),
        Send(Add({})),
        Await("dm-Add"),
        Send({{"func", "client-ReconcileFlush"}}),
        Send(Add({{"sendDigest", "1"}})),
        Await("dm-Add"),
    };
    EXPECT_EQ(sc.RunScript("reconcile", steps), 0);
    auto edits = sc.server.ReceivedCalls("dm-Edit");
    ASSERT_EQ(edits.size(), 6u);
    const char* expected[] = {"same", "exists", "same", "exists", "missing", "exists"};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(ScriptServer::Get(edits[i], "status"), expected[i]) << i;
        EXPECT_EQ(ScriptServer::Get(edits[i], "type"), "text") << i;
    }
    auto adds = sc.server.ReceivedCalls("dm-Add");
    ASSERT_EQ(adds.size(), 2u);
    // The answered files are left out; sizes follow the missing file.
    EXPECT_EQ(Numbered(adds[0], "file"),
              (std::vector<std::string>{root + "/.vqignore", root + "/sub/new.txt"}));
    EXPECT_EQ(Numbered(adds[0], "fileSize"), (std::vector<std::string>{"13", "6"}));
    EXPECT_TRUE(Numbered(adds[0], "digest").empty());
    // After the flush every file in the view that is not ignored is back.
    std::vector<std::string> all = {
        root + "/.vqignore", root + "/a.txt",         root + "/edited.txt", root + "/link",
        root + "/same.txt",  root + "/sub/known.txt", root + "/sub/new.txt"};
    EXPECT_EQ(Numbered(adds[1], "file"), all);
    auto digests = Numbered(adds[1], "digest");
    ASSERT_EQ(digests.size(), all.size());
    EXPECT_EQ(digests[1], Md5("a\n"));
    // A link is digested as the link itself, never read through.
    EXPECT_EQ(digests[3], Md5("same.txt\n"));
}

// The walk over the answered list follows full-path order, so a file that
// sorts after a directory of the same stem is still left out.
TEST_F(Reconcile, AnsweredFilesBesideADirectoryOfTheSameStem) {
    Dir("a");
    File("a/x.txt", "x\n");
    File("a.txt", "t\n");
    File("a-b.txt", "b\n");
    ScriptedClient sc;
    EXPECT_EQ(sc.RunScript("reconcile", {Send(Edit("a.txt", {{"digest", Md5("t\n")}})),
                                         Await("dm-Edit"), Send(Add({})), Await("dm-Add")}),
              0);
    auto adds = sc.server.ReceivedCalls("dm-Add");
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(Numbered(adds[0], "file"),
              (std::vector<std::string>{root + "/a-b.txt", root + "/a/x.txt"}));
}

TEST_F(Reconcile, IgnoredDirectoryIsEnteredOnlyWithSkipIgnore) {
    Dir("build");
    File("build/out.o", "o\n");
    File(".vqignore", "build/\n");
    struct Case {
        Vars extra;
        std::vector<std::string> files;
    } cases[] = {
        {{}, {root + "/.vqignore"}},
        {{{"skipIgnore", "1"}}, {root + "/.vqignore", root + "/build/out.o"}},
    };
    for (const Case& c : cases) {
        ScriptedClient sc;
        Vars add = Add(c.extra);
        EXPECT_EQ(sc.RunScript("reconcile", {Send(add), Await("dm-Add")}), 0);
        auto adds = sc.server.ReceivedCalls("dm-Add");
        ASSERT_EQ(adds.size(), 1u);
        EXPECT_EQ(Numbered(adds[0], "file"), c.files);
    }
}

TEST_F(Reconcile, SummaryFoldsNewDirectories) {
    Dir("sub");
    Dir("old");
    File("sub/new.txt", "n\n");
    File("sub/more.txt", "m\n");
    File("old/known.txt", "k\n");
    File("old/fresh.txt", "f\n");
    File("top.txt", "t\n");
    File("known.txt", "k\n");
    struct Case {
        Vars extra;
        std::vector<std::string> files;
    } cases[] = {
        // old is known with a new file in it; sub is new; top.txt is new.
        {{{"depotFiles0", root + "/known.txt"}, {"depotFiles1", root + "/old/known.txt"}},
         {root + "/old/...", root + "/sub/...", root + "/top.txt"}},
        {{{"depotFiles0", root + "/known.txt"},
          {"depotFiles1", root + "/old/known.txt"},
          {"depotFiles2", root + "/old/fresh.txt"},
          {"depotFiles3", root + "/top.txt"},
          {"depotDirs0", "old"}},
         {root + "/sub/..."}},
        {{{"skipCurrent", "1"}}, {root + "/..."}},
    };
    for (const Case& c : cases) {
        ScriptedClient sc;
        Vars add = Add(c.extra);
        add.push_back({"summary", "1"});
        EXPECT_EQ(sc.RunScript("reconcile", {Send(add), Await("dm-Add")}), 0);
        auto adds = sc.server.ReceivedCalls("dm-Add");
        ASSERT_EQ(adds.size(), 1u);
        EXPECT_EQ(Numbered(adds[0], "file"), c.files);
    }
}

// A file the server left open under the summary's own handle name is
// finished when the summary takes the name: its temporary is removed, and
// the scan does not report it.
TEST_F(Reconcile, SummaryFinishesAFileLeftOpenUnderItsHandle) {
    File("top.txt", "t\n");
    ScriptedClient sc;
    Vars add = Add({});
    add.push_back({"summary", "1"});
    EXPECT_EQ(
        sc.RunScript("reconcile",
                     {Send({{"func", "client-OpenFile"},
                            {"path", root + "/opened.txt"},
                            {"handle", "skipAdd"}}),
                      Send({{"func", "client-WriteFile"}, {"handle", "skipAdd"}, {"data", "x"}}),
                      Send(add), Await("dm-Add")}),
        0);
    auto adds = sc.server.ReceivedCalls("dm-Add");
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(Numbered(adds[0], "file"), std::vector<std::string>{root + "/top.txt"});
    EXPECT_EQ(CountEntries(root), 1);
}

// The server names only directories and candidates inside the workspace.
TEST_F(Reconcile, OutsideTheWorkspaceNothingIsListedOrRead) {
    WriteBytes(outside + "/secret.txt", "secret\n");
    ASSERT_EQ(symlink(outside.c_str(), (root + "/out").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/secret.txt").c_str(), (root + "/s").c_str()), 0);
    ScriptedClient sc;
    std::vector<ScriptServer::Step> steps = {
        Send(Add({}, outside)),
        Await("dm-Add"),
        Send(Add({}, root + "/out")),
        Await("dm-Add"),
        Send({{"func", "client-ExactMatch"},
              {"toFile0", outside + "/secret.txt"},
              {"index0", "0"},
              {"digest", Md5("secret\n")},
              {"confirm", "dm-Exact"}}),
        Await("dm-Exact"),
        Send({{"func", "client-OpenMatch"},
              {"handle", "m"},
              {"path", root + "/depot.txt"},
              {"fromFile", "//depot/secret.txt"},
              {"key", "k"},
              {"toFile0", root + "/s"},
              {"index0", "0"}}),
        Send({{"func", "client-WriteMatch"}, {"handle", "m"}, {"data", "secret\n"}}),
        Send({{"func", "client-CloseMatch"}, {"handle", "m"}}),
        Send({{"func", "client-AckMatch"}, {"handle", "m"}, {"confirm", "dm-Ack"}}),
        Await("dm-Ack"),
    };
    EXPECT_NE(sc.RunScript("reconcile", steps), 0);
    auto adds = sc.server.ReceivedCalls("dm-Add");
    ASSERT_EQ(adds.size(), 2u);
    for (const Vars& a : adds)
        EXPECT_TRUE(Numbered(a, "file").empty());
    auto exact = sc.server.ReceivedCalls("dm-Exact");
    ASSERT_EQ(exact.size(), 1u);
    EXPECT_FALSE(ScriptServer::Has(exact[0], "toFile"));
    auto ack = sc.server.ReceivedCalls("dm-Ack");
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ScriptServer::Get(ack[0], "fromFile"), "//depot/secret.txt");
    EXPECT_FALSE(ScriptServer::Has(ack[0], "toFile"));
}

TEST_F(Reconcile, ExactMatchPicksTheCandidateWithTheDigest) {
    File("one.txt", "one\n");
    File("two.txt", "two\n");
    ScriptedClient sc;
    std::vector<ScriptServer::Step> steps;
    for (const char* digest : {"two\n", "three\n"}) {
        steps.push_back(Send({{"func", "client-ExactMatch"},
                              {"toFile0", root + "/one.txt"},
                              {"index0", "7"},
                              {"toFile1", root + "/two.txt"},
                              {"index1", "8"},
                              {"digest", Md5(digest)},
                              {"confirm", "dm-Exact"}}));
        steps.push_back(Await("dm-Exact"));
    }
    EXPECT_EQ(sc.RunScript("reconcile", steps), 0);
    auto exact = sc.server.ReceivedCalls("dm-Exact");
    ASSERT_EQ(exact.size(), 2u);
    EXPECT_EQ(ScriptServer::Get(exact[0], "toFile"), root + "/two.txt");
    EXPECT_EQ(ScriptServer::Get(exact[0], "index"), "8");
    // No match still confirms, without "toFile".
    EXPECT_FALSE(ScriptServer::Has(exact[1], "toFile"));
}

// Two candidates with 10 and 12 lines in common with a 20-line file.
TEST_F(Reconcile, ClosestMatchHasTheMostLinesInCommon) {
    std::string depot, ten, twelve;
    for (int i = 0; i < 20; ++i) {
        std::string line = "line " + std::to_string(i) + "\n";
        depot += line;
        ten += i < 10 ? line : "other\n";
        twelve += i < 12 ? line : "else\n";
    }
    File("ten.txt", ten);
    File("twelve.txt", twelve);
    File("none.txt", "nothing\n");
    ScriptedClient sc;
    std::vector<ScriptServer::Step> steps = {
        Send({{"func", "client-OpenMatch"},
              {"handle", "m"},
              {"path", root + "/depot.txt"},
              {"fromFile", "//depot/f.txt"},
              {"key", "k1"},
              {"toFile0", root + "/none.txt"},
              {"index0", "0"},
              {"toFile1", root + "/ten.txt"},
              {"index1", "1"},
              {"toFile2", root + "/twelve.txt"},
              {"index2", "2"},
              {"toFile3", root + "/missing.txt"},
              {"index3", "3"}}),
        Send({{"func", "client-WriteMatch"}, {"handle", "m"}, {"data", depot}}),
        Send({{"func", "client-CloseMatch"}, {"handle", "m"}}),
        Send({{"func", "client-AckMatch"}, {"handle", "m"}, {"confirm", "dm-Ack"}}),
        Await("dm-Ack"),
    };
    EXPECT_EQ(sc.RunScript("reconcile", steps), 0);
    auto ack = sc.server.ReceivedCalls("dm-Ack");
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ScriptServer::Get(ack[0], "fromFile"), "//depot/f.txt");
    EXPECT_EQ(ScriptServer::Get(ack[0], "key"), "k1");
    EXPECT_EQ(ScriptServer::Get(ack[0], "index"), "2");
    EXPECT_EQ(ScriptServer::Get(ack[0], "toFile"), root + "/twelve.txt");
    EXPECT_EQ(ScriptServer::Get(ack[0], "lower"), "12");
    EXPECT_EQ(ScriptServer::Get(ack[0], "upper"), "21");
}

// The server's case rule applies to the view test of the calling thread
// only; the process-wide mode and other threads stay case-sensitive.
TEST(ViewCaseRule, IsPassedToTheTranslationNotSetProcessWide) {
    ViewMap view;
    Error e;
    view.Insert(StrPtr("/ws/Root/..."), StrPtr("/ws/Root/..."), 0, &e);
    ASSERT_FALSE(e.Test());
    StrBuf out;
    bool seenFolded = false;
    std::thread other([&] {
        for (int i = 0; i < 2000; ++i)
            seenFolded |= StrPtr::Compare(StrPtr("A"), StrPtr("a")) == 0;
    });
    for (int i = 0; i < 2000; ++i)
        EXPECT_TRUE(view.Translate(StrPtr("/ws/root/x"), &out, 0, 1, &e));
    other.join();
    EXPECT_FALSE(seenFolded);
    EXPECT_EQ(StrPtr::caseMode.load(), 0);
    EXPECT_FALSE(view.Translate(StrPtr("/ws/root/x"), &out, 0, 0, &e));
}

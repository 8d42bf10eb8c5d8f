// Tests of the merge objects and the merge handlers: every block-bit pattern
// against its expected result file, chunk counts and automatic statuses
// (including changes and conflicts in the first block), the two-way merge
// by digest and by content, the selection of the file that replaces the
// workspace file, and the three handlers against a scripted server.
#include "client/api/ClientMerge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "ApiTestSupport.h"
#include "WorkspaceDir.h"
#include "client/api/Client.h"
#include "client/api/MsgClientMerge.h"
#include "support/files/FileSys.h"
#include "tests/common/RpcWire.h"

namespace {

using Vars = ScriptServer::Vars;

// One piece of merge text and the sides it belongs to. In these tests 15 is text common to all, 10
// is theirs, 12 is yours and 14 is the same change on both sides. A conflict is written as 17
// (original), 26 (theirs) and 28 (yours), in that order.
struct Block {
    int bits;
    const char* data;
};

using RpcWire::Md5;

// A missing digest becomes readable text, so a comparison fails with a message instead of
// dereferencing null.
std::string S(const StrPtr* p) {
    return p ? std::string(p->Text(), p->Length()) : "(none)";
}

// Display options and names are set before Open, and the names show up in the markers, as in ">>>>
// ORIGINAL b". Mode 1 is the ordinary three-way merge; mode 2 selects the rule without a common
// base.
std::unique_ptr<ClientMerge> OpenThreeWay(ClientUser* ui, const std::string& path, int mode = 1,
                                          bool showAll = false) {
    std::unique_ptr<ClientMerge> m = ClientMerge::Create(ui, 1, 1, 1, 1, mode);
    if (showAll)
        m->SetShowAll();
    StrPtr b("b"), t("t"), y("y");
    m->SetNames(&b, &t, &y);
    Error e;
    m->Open(StrPtr(path.c_str()), &e, nullptr, 0);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    return m;
}

// Sends the blocks in order, with the bits as decimal text, and then closes the merge. Counts,
// digests and result files are read after this call, so it is made once for each merge object.
void Feed(ClientMerge* m, const std::vector<Block>& blocks) {
    Error e;
    for (const Block& b : blocks) {
        StrBuf bits;
        bits.AppendInt(b.bits);
        m->Write(StrPtr(b.data), &bits, &e);
    }
    m->Close(&e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

std::string ReadFile(FileSys* f) {
    return ReadBytes(f->GetPath().Text());
}

// A null result stands for the conflict text, which the loop builds. The three statuses are what
// AutoResolve returns for the same blocks under MergeAuto, MergeSafe and MergeForce; mergeDigest
// tells whether a digest of the merged result is expected.
struct MergeCase {
    const char* name;
    std::vector<Block> blocks;
    bool showAll;
    const char* result;
    int yours, theirs, both, conflict;
    int autoStatus, safeStatus, forceStatus;
    bool mergeDigest;
};

TEST(ClientMerge3, BlockPatternsGiveTheirResultsCountsAndStatuses) {
    const char* conflictText = ">>>> ORIGINAL b\nB\n==== THEIRS t\nT\n==== YOURS y\nY\n<<<<\n";
    // If both sides changed different places, "safe" holds back with 1 where the other two give 2.
    // A conflict gives 1 unless forced, and then 3. Its three blocks count as one chunk. In the
    // last case "T" lacks a newline, and one is added so that the marker starts its own line.
    const std::vector<MergeCase> cases = {
        {"theirs only",
         {{15, "a\n"}, {10, "T\n"}, {15, "c\n"}},
         false,
         "a\nT\nc\n",
         0,
         1,
         0,
         0,
         4,
         4,
         4,
         true},
        {"yours only",
         {{15, "a\n"}, {12, "Y\n"}, {15, "c\n"}},
         false,
         "a\nY\nc\n",
         1,
         0,
         0,
         0,
         5,
         5,
         5,
         true},
        {"both alike",
         {{15, "a\n"}, {14, "S\n"}, {15, "c\n"}},
         false,
         "a\nS\nc\n",
         0,
         0,
         1,
         0,
         4,
         4,
         4,
         true},
        {"both sides",
         {{15, "a\n"}, {10, "T\n"}, {15, "c\n"}, {12, "Y\n"}, {15, "e\n"}},
         false,
         "a\nT\nc\nY\ne\n",
         1,
         1,
         0,
         0,
         2,
         1,
         2,
         true},
        {"conflict",
         {{15, "a\n"}, {17, "B\n"}, {26, "T\n"}, {28, "Y\n"}, {15, "c\n"}},
         false,
         nullptr,
         0,
         0,
         0,
         1,
         1,
         1,
         3,
         false},
        // The first block is counted as a change against the text before it,
        // so your edit of line 1 is kept rather than replaced by theirs.
        {"yours in first block",
         {{12, "Y\n"}, {15, "b\n"}},
         false,
         "Y\nb\n",
         1,
         0,
         0,
         0,
         5,
         5,
         5,
         true},
        {"theirs in first block",
         {{10, "T\n"}, {15, "b\n"}},
         false,
         "T\nb\n",
         0,
         1,
         0,
         0,
         4,
         4,
         4,
         true},
        {"conflict in first block",
         {{17, "B\n"}, {26, "T\n"}, {28, "Y\n"}, {15, "c\n"}},
         false,
         nullptr,
         0,
         0,
         0,
         1,
         1,
         1,
         3,
         false},
        {"unchanged", {{15, "a\n"}, {15, "b\n"}}, false, "a\nb\n", 0, 0, 0, 0, 4, 4, 4, true},
        {"show all",
         {{15, "a\n"}, {10, "T\n"}, {15, "c\n"}},
         true,
         "a\n==== THEIRS t\nT\n<<<<\nc\n",
         0,
         1,
         0,
         0,
         4,
         4,
         3,
         false},
        {"no newline before marker",
         {{15, "a\n"}, {10, "T"}, {17, "B\n"}, {26, "U\n"}, {28, "Y\n"}, {15, "c\n"}},
         false,
         "a\nT\n>>>> ORIGINAL b\nB\n==== THEIRS t\nU\n==== YOURS y\nY\n<<<<\nc\n",
         0,
         1,
         0,
         1,
         1,
         1,
         3,
         false},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        WorkspaceDir ws;
        // This text differs from every expected result, so the check further down can tell that
        // merging alone leaves the workspace file untouched.
        WriteBytes(ws / "f.txt", "mine\n");
        RecordingUser user;
        std::unique_ptr<ClientMerge> m = OpenThreeWay(&user, ws / "f.txt", 1, c.showAll);
        Feed(m.get(), c.blocks);
        std::string expected = c.result ? c.result : "";
        if (!c.result) {
            // Both kinds of conflict row end in "c\n"; they differ in whether the common line
            // "a\n" comes before the conflict. A row that starts with bits 17 has nothing in front
            // of the first marker.
            expected = c.blocks.front().bits == 15 ? "a\n" : "";
            expected += std::string(conflictText) + "c\n";
        }
        EXPECT_EQ(expected, ReadFile(m->GetResultFile()));
        EXPECT_EQ(c.yours, m->GetYourChunks());
        EXPECT_EQ(c.theirs, m->GetTheirChunks());
        EXPECT_EQ(c.both, m->GetBothChunks());
        EXPECT_EQ(c.conflict, m->GetConflictChunks());
        // The same object is asked three times, so AutoResolve must report a status without
        // changing what the next call sees.
        EXPECT_EQ(c.autoStatus, m->AutoResolve(MergeAuto));
        EXPECT_EQ(c.safeStatus, m->AutoResolve(MergeSafe));
        EXPECT_EQ(c.forceStatus, m->AutoResolve(MergeForce));
        // The rows without a digest are exactly those whose result contains marker lines, which
        // includes "show all", where there is no conflict.
        EXPECT_EQ(c.mergeDigest, m->GetMergeDigest() != nullptr);
        EXPECT_EQ("mine\n", ReadBytes(ws / "f.txt")); // never written in place
        // The chunk message comes first.
        ASSERT_FALSE(user.calls.empty());
        // Only the start of the message is compared, so text may follow the counts. The "both
        // sides" row gives "1 yours + 1 theirs + 0 both + 0 conflicting".
        EXPECT_EQ(0u, user.calls.front().find("message 1 Diff chunks: " + std::to_string(c.yours) +
                                              " yours + " + std::to_string(c.theirs) +
                                              " theirs + " + std::to_string(c.both) + " both + " +
                                              std::to_string(c.conflict) + " conflicting"))
            << user.calls.front();
    }
}

// Follows a conflict into each file: 17 goes to the base alone, 26 to theirs and 28 to yours,
// while the lines with 15 go to all of them. No user is passed, so merging has to work without
// one.
TEST(ClientMerge3, DigestsBaseAndTheirFilesFollowTheBlocks) {
    WorkspaceDir ws;
    WriteBytes(ws / "f.txt", "mine\n");
    std::unique_ptr<ClientMerge> m = OpenThreeWay(nullptr, ws / "f.txt");
    Feed(m.get(), {{15, "a\n"}, {17, "B\n"}, {26, "T\n"}, {28, "Y\n"}, {15, "c\n"}});
    EXPECT_EQ("a\nB\nc\n", ReadFile(m->GetBaseFile()));
    EXPECT_EQ("a\nT\nc\n", ReadFile(m->GetTheirFile()));
    EXPECT_EQ(Md5("a\nT\nc\n"), S(m->GetTheirDigest()));
    // Computed from the blocks, not from the workspace file, which holds "mine\n" here.
    EXPECT_EQ(Md5("a\nY\nc\n"), S(m->GetYourDigest()));
    auto* m3 = dynamic_cast<ClientMerge3*>(m.get());
    ASSERT_NE(nullptr, m3);
    EXPECT_FALSE(m3->IsMarkerFree());
    Error e;
    EXPECT_TRUE(m3->HasMarkerLine(m->GetResultFile(), &e));
    // The result is rewritten on disk after the merge, so the marker check has to read the file
    // again. A line that merely begins like a marker does not count as one.
    WriteBytes(m->GetResultFile()->GetPath().Text(), "a\n<<<< not a marker\nc\n");
    EXPECT_TRUE(m3->IsMarkerFree());
}

TEST(ClientMerge3, IdentifyResultByDigest) {
    WorkspaceDir ws;
    WriteBytes(ws / "f.txt", "a\nY\n");
    std::unique_ptr<ClientMerge> m = OpenThreeWay(nullptr, ws / "f.txt");
    Feed(m.get(), {{15, "a\n"}, {10, "T\n"}, {12, "Y\n"}});
    // The untouched result is "a\nT\nY\n", which matches neither theirs ("a\nT\n") nor yours
    // ("a\nY\n").
    EXPECT_EQ(MergeMerged, m->IdentifyResult());
    const std::string result = m->GetResultFile()->GetPath().Text();
    // Each text stands for what a user might leave in the result after editing it. A text equal to
    // one side is reported as that side, and one that matches nothing known counts as an edit.
    const struct {
        const char* text;
        int status;
    } cases[] = {{"a\nT\n", MergeTheirs}, {"a\nY\n", MergeYours}, {"other\n", MergeEdit}};
    for (const auto& c : cases) {
        WriteBytes(result, c.text);
        EXPECT_EQ(c.status, m->IdentifyResult()) << c.text;
    }
}

TEST(ClientMerge32, RuleWithoutCommonBase) {
    WorkspaceDir ws;
    WriteBytes(ws / "f.txt", "mine\n");
    RecordingUser user;
    std::unique_ptr<ClientMerge> m = OpenThreeWay(&user, ws / "f.txt", 2);
    // The ordinary rule takes these same blocks as a change by theirs alone. Without a common base
    // the difference belongs to neither side, so "safe" skips it and only "force" takes theirs.
    Feed(m.get(), {{15, "a\n"}, {10, "T\n"}, {15, "c\n"}});
    EXPECT_EQ(MergeSkip, m->AutoResolve(MergeSafe));
    EXPECT_EQ(MergeTheirs, m->AutoResolve(MergeForce));
    EXPECT_EQ("message 1 Diff chunks: 1 between yours and theirs (no common base)",
              user.calls.front());
    std::unique_ptr<ClientMerge> same = OpenThreeWay(nullptr, ws / "f.txt", 2);
    // With no difference at all, even "safe" has an answer: theirs, which equals yours.
    Feed(same.get(), {{15, "a\n"}});
    EXPECT_EQ(MergeTheirs, same->AutoResolve(MergeSafe));
}

TEST(ClientMerge3, SelectMovesTheChosenFileAndTemporariesGo) {
    // Skip and quit leave the workspace as it was, just as choosing yours does. Merged and edit
    // both move the result file into place.
    const struct {
        int status;
        const char* workspace;
    } cases[] = {{MergeMerged, "a\nT\nY\n"}, {MergeEdit, "a\nT\nY\n"}, {MergeTheirs, "a\nT\n"},
                 {MergeYours, "a\nY\n"},     {MergeSkip, "a\nY\n"},    {MergeQuit, "a\nY\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        WorkspaceDir ws;
        WriteBytes(ws / "f.txt", "a\nY\n");
        {
            std::unique_ptr<ClientMerge> m = OpenThreeWay(nullptr, ws / "f.txt");
            Feed(m.get(), {{15, "a\n"}, {10, "T\n"}, {12, "Y\n"}});
            // The workspace file and three temporaries: base, theirs and result. They lie in the
            // workspace file's own directory.
            EXPECT_EQ(4, CountEntries(ws.Path()));
            Error e;
            m->Select(c.status, &e);
            EXPECT_FALSE(e.Test()) << ErrorText(e);
            // Holds for every status, so callers can go on using the file object for yours after
            // another file has replaced it.
            EXPECT_EQ(ws / "f.txt", m->GetYourFile()->GetPath().Text());
        }
        EXPECT_EQ(c.workspace, ReadBytes(ws / "f.txt"));
        // The merge object went out of scope above, and whatever temporaries Select had not moved
        // went with it.
        EXPECT_EQ(1, CountEntries(ws.Path()));
    }
}

TEST(ClientMerge3, FailedMoveLeavesEverythingInPlace) {
    WorkspaceDir ws;
    WriteBytes(ws / "f.txt", "a\n");
    std::unique_ptr<ClientMerge> m = OpenThreeWay(nullptr, ws / "f.txt");
    Feed(m.get(), {{15, "a\n"}, {10, "T\n"}});
    Error e;
    // Removing the result makes the move fail, since there is nothing left to put in place.
    m->GetResultFile()->Unlink(&e);
    m->Select(MergeMerged, &e);
    EXPECT_TRUE(e.Test());
    EXPECT_EQ("a\n", ReadBytes(ws / "f.txt"));
    // After a failed move the result object must not carry the workspace path, or cleaning up the
    // temporary could delete the user's file.
    EXPECT_NE(ws / "f.txt", m->GetResultFile()->GetPath().Text());
}

// The counts stand in the order yours, theirs, both, conflicting. A null message means that the
// text is not checked for that row.
struct TwoWayCase {
    const char* name;
    const char* base;  // base digest text, null: no digest mode
    const char* yours; // workspace content
    const char* theirs;
    int y, t, b, c;
    int status; // with "safe"
    const char* message;
};

TEST(ClientMerge2, DigestAndContentRules) {
    // With a base digest, each side is compared with the base: yours "mine" against base "base",
    // with theirs still "base", is one change of yours. Without one, the two files can only be
    // compared with each other, and the counters stay 0 even where the message speaks of "1 both".
    const TwoWayCase cases[] = {
        {"theirs changed", "base", "base", "new", 0, 1, 0, 0, MergeTheirs,
         "Non-text diff: 0 yours + 1 theirs + 0 both + 0 conflicting"},
        {"yours changed", "base", "mine", "base", 1, 0, 0, 0, MergeYours, nullptr},
        {"same change", "base", "same", "same", 0, 0, 1, 0, MergeTheirs, nullptr},
        {"both changed", "base", "mine", "new", 0, 0, 0, 1, MergeSkip,
         "Non-text diff: 0 yours + 0 theirs + 0 both + 1 conflicting"},
        {"nothing changed", "base", "base", "base", 0, 0, 0, 0, MergeTheirs, nullptr},
        {"identical files", nullptr, "same", "same", 0, 0, 0, 0, MergeTheirs,
         "Non-text diff: 0 yours + 0 theirs + 1 both + 0 conflicting"},
        {"different files", nullptr, "mine", "new", 0, 0, 0, 0, MergeSkip,
         "Must resolve manually."},
    };
    for (const TwoWayCase& c : cases) {
        SCOPED_TRACE(c.name);
        WorkspaceDir ws;
        WriteBytes(ws / "f.bin", c.yours);
        RecordingUser user;
        // The arguments of 2 select the merge for files that are not text, where the open merge
        // tests pass 1.
        std::unique_ptr<ClientMerge> m = ClientMerge::Create(&user, 2, 2, 2, 2, 0);
        if (c.base)
            m->SetBaseDigest(StrPtr(Md5(c.base).c_str()));
        Error e;
        m->Open(StrPtr((ws / "f.bin").c_str()), &e, nullptr, 0);
        // The whole of theirs arrives without block bits, as there are no lines to assign to
        // sides.
        m->Write(StrPtr(c.theirs), nullptr, &e);
        m->Close(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(c.y, m->GetYourChunks());
        EXPECT_EQ(c.t, m->GetTheirChunks());
        EXPECT_EQ(c.b, m->GetBothChunks());
        EXPECT_EQ(c.c, m->GetConflictChunks());
        EXPECT_EQ(c.status, m->AutoResolve(MergeSafe));
        if (c.message) {
            EXPECT_EQ(std::string("message 1 ") + c.message, user.calls.back());
        }
        // Only the rows that choose theirs go on to replace the file; the others end at the
        // status.
        if (c.status == MergeTheirs) {
            m->Select(MergeTheirs, &e);
            EXPECT_FALSE(e.Test()) << ErrorText(e);
            EXPECT_EQ(c.theirs, ReadBytes(ws / "f.bin"));
        }
        // The object is destroyed here by hand, because the temporaries have to be gone before the
        // directory is counted.
        m.reset();
        EXPECT_EQ(1, CountEntries(ws.Path()));
    }
}

TEST(ClientMerge2, NonTextMergeMessageForForce) {
    WorkspaceDir ws;
    WriteBytes(ws / "f.bin", "mine");
    RecordingUser user;
    std::unique_ptr<ClientMerge> m = ClientMerge::Create(&user, 2, 2, 2, 2, 0);
    Error e;
    m->Open(StrPtr((ws / "f.bin").c_str()), &e, nullptr, 0);
    m->Write(StrPtr("new"), nullptr, &e);
    m->Close(&e);
    // Force does not help when the contents differ and no base digest is known: the merge is still
    // skipped, with a different message from the one "safe" gives.
    EXPECT_EQ(MergeSkip, m->AutoResolve(MergeForce));
    EXPECT_EQ("message 1 Non-text file merge.", user.calls.back());
}

// The handlers, against a scripted server.

ScriptServer::Step Send(Vars v) {
    return ScriptServer::Send(std::move(v));
}

// Builds the conversation for one merge: an open, one write for each block and a close, tied
// together by the handle "m1". What the close carries decides how the merge is resolved and which
// function the client answers with.
std::vector<ScriptServer::Step> MergeScript(const std::string& path, std::vector<Block> blocks,
                                            Vars close, Vars open = {}) {
    Vars o = {{"func", "client-OpenMerge3"},
              {"path", path},
              {"handle", "m1"},
              {"baseName", "b"},
              {"theirName", "t"},
              {"yourName", "y"}};
    o.insert(o.end(), open.begin(), open.end());
    std::vector<ScriptServer::Step> steps = {Send(o)};
    for (const Block& b : blocks)
        steps.push_back(Send({{"func", "client-WriteMerge"},
                              {"handle", "m1"},
                              {"data", b.data},
                              {"bits", std::to_string(b.bits)}}));
    Vars c = {{"func", "client-CloseMerge"}, {"handle", "m1"}};
    c.insert(c.end(), close.begin(), close.end());
    steps.push_back(Send(c));
    return steps;
}

// Names the two possible answers. Which of them the server receives shows whether the resolve went
// through or was declined.
const Vars replies = {{"mergeConfirm", "dm-MergeDone"}, {"mergeDecline", "dm-MergeSkip"}};

// Takes its first argument by value, so the shared replies list is not changed.
Vars With(Vars a, const Vars& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(MergeHandlers, AutomaticResolveRepliesAndReplacesTheFile) {
    const struct {
        const char* kind;
        std::vector<Block> blocks;
        const char* how;
        const char* workspace;
        const char* force;
    } cases[] = {
        // Only line 1 was changed by you: your file stays as it is.
        {"safe", {{12, "Y\n"}, {15, "b\n"}}, "yours", "Y\nb\n", ""},
        {"auto", {{12, "Y\n"}, {15, "b\n"}}, "yours", "Y\nb\n", ""},
        {"auto", {{15, "a\n"}, {10, "T\n"}, {12, "Y\n"}}, "merged", "a\nT\nY\n", ""},
        {"safe", {{15, "a\n"}, {10, "T\n"}}, "theirs", "a\nT\n", "theirs"},
        {"force",
         {{15, "a\n"}, {17, "B\n"}, {26, "T\n"}, {28, "Y\n"}, {15, "c\n"}},
         "edit",
         "a\n>>>> ORIGINAL b\nB\n==== THEIRS t\nT\n==== YOURS y\nY\n<<<<\nc\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.how);
        WorkspaceDir ws;
        std::string mine;
        // Rebuilds your version from the blocks that carry the Yours bit, so that the file on disk
        // agrees with what the server sends. For 15 "a", 10 "T" and 12 "Y" that is "a\nY\n".
        for (const Block& b : c.blocks)
            if (b.bits & MergeBits::Yours)
                mine += b.data;
        WriteBytes(ws / "f.txt", mine);
        ScriptedClient sc;
        sc.RunScript("resolve",
                     MergeScript(ws / "f.txt", c.blocks, With(replies, {{"mergeAuto", c.kind}})));
        auto done = sc.server.ReceivedCalls("dm-MergeDone");
        ASSERT_EQ(1u, done.size());
        EXPECT_EQ(c.how, ScriptServer::Get(done[0], "mergeHow"));
        // Of these rows only the safe choice of theirs expects a value for "force"; the others
        // expect it to be empty.
        EXPECT_EQ(c.force, ScriptServer::Get(done[0], "force"));
        EXPECT_EQ(c.workspace, ReadBytes(ws / "f.txt"));
        EXPECT_EQ(1, CountEntries(ws.Path()));
        if (std::string(c.how) == "merged") {
            EXPECT_EQ(Md5(c.workspace), ScriptServer::Get(done[0], "digest"));
        }
    }
}

// A conflict under "safe" is declined: one call to the decline function, none to the confirm
// function, and no temporaries left behind.
TEST(MergeHandlers, ConflictSafeDeclinesAndKeepsYours) {
    WorkspaceDir ws;
    WriteBytes(ws / "f.txt", "yours\n");
    ScriptedClient sc;
    sc.RunScript("resolve",
                 MergeScript(ws / "f.txt", {{17, "B\n"}, {26, "T\n"}, {28, "Y\n"}, {15, "c\n"}},
                             With(replies, {{"mergeAuto", "safe"}})));
    EXPECT_EQ(1u, sc.server.ReceivedCalls("dm-MergeSkip").size());
    EXPECT_EQ(0u, sc.server.ReceivedCalls("dm-MergeDone").size());
    EXPECT_EQ("yours\n", ReadBytes(ws / "f.txt"));
    EXPECT_EQ(1, CountEntries(ws.Path()));
}

TEST(MergeHandlers, NoConfirmSendsNothingAndOldServersGetMerged) {
    WorkspaceDir ws;
    WriteBytes(ws / "f.txt", "yours\n");
    {
        ScriptedClient sc;
        sc.RunScript("resolve", MergeScript(ws / "f.txt", {{15, "a\n"}, {10, "T\n"}},
                                            {{"mergeAuto", "safe"}}));
        // Without confirm and decline names the client has nothing to answer with, so no received
        // call may start with "dm-". The file is not replaced either, although theirs would have
        // been the automatic choice.
        for (const Vars& v : sc.server.Received())
            EXPECT_NE(0u, ScriptServer::Get(v, "func").find("dm-")) << ScriptServer::Get(v, "func");
        EXPECT_EQ("yours\n", ReadBytes(ws / "f.txt"));
        EXPECT_EQ(1, CountEntries(ws.Path()));
    }
    {
        Vars protocol = {{"server", "2"}, {"server2", "10"}, {"func", "protocol"}};
        ScriptedClient sc(protocol);
        sc.RunScript("resolve",
                     MergeScript(ws / "f.txt",
                                 {{15, "a\n"}, {17, "B\n"}, {26, "T\n"}, {28, "Y\n"}, {15, "c\n"}},
                                 With(replies, {{"mergeAuto", "force"}})));
        auto done = sc.server.ReceivedCalls("dm-MergeDone");
        ASSERT_EQ(1u, done.size());
        // The same blocks under "force" are reported as "edit" in the table test above. A server
        // announcing level 10 gets "merged" instead.
        EXPECT_EQ("merged", ScriptServer::Get(done[0], "mergeHow"));
        EXPECT_FALSE(ScriptServer::Has(done[0], "digest")); // conflicts: no merged digest
    }
}

TEST(ClientMerge, ADialogueGivenOnlyAnswersItCannotTakeEnds) {
    // A user (or a program answering for one, as a server answering every
    // prompt with the same text) that never gives an answer the dialogue
    // can act on: the dialogue quits after 100 answers instead of asking
    // for ever.
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        WorkspaceDir ws;
        WriteBytes(ws / "f.txt", "yours\n");
        RecordingUser user;
        // More answers than the limit, so the dialogue stops because it gives up and not because
        // the answers run out: 150 given, 100 used, 50 left.
        user.answers.assign(150, "zz");
        std::unique_ptr<ClientMerge> m = ClientMerge::Create(&user, 1, 1, 1, 1, mode);
        StrPtr b("b"), t("t"), y("y");
        m->SetNames(&b, &t, &y);
        Error e;
        m->Open(StrPtr((ws / "f.txt").c_str()), &e, nullptr, 0);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        Feed(m.get(), {{15, "a\n"}, {17, "B\n"}, {26, "T\n"}, {28, "Y\n"}});
        EXPECT_EQ(MergeQuit, m->Resolve(&e));
        EXPECT_EQ(100,
                  std::count_if(user.calls.begin(), user.calls.end(),
                                [](const std::string& c) { return c.rfind("prompt ", 0) == 0; }));
        EXPECT_EQ(50u, user.answers.size());
    }
}

TEST(MergeHandlers, InteractiveResolveThroughTheUser) {
    WorkspaceDir ws;
    WriteBytes(ws / "f.txt", "yours\n");
    ScriptedClient sc;
    sc.user.answers = {""}; // the suggestion: accept the merge
    // No "mergeAuto" is sent, so the decision goes to the user and not to the automatic rules.
    sc.RunScript("resolve",
                 MergeScript(ws / "f.txt", {{15, "a\n"}, {10, "T\n"}, {12, "Y\n"}}, replies));
    auto done = sc.server.ReceivedCalls("dm-MergeDone");
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ("merged", ScriptServer::Get(done[0], "mergeHow"));
    EXPECT_EQ("a\nT\nY\n", ReadBytes(ws / "f.txt"));
}

// A resolver that always picks the merged result and cannot have it put in
// place (the result is gone).
class StubbornUser : public RecordingUser {
public:
    int asked = 0;
    // Removes the result before each answer, so every attempt to put it in place fails. The error
    // is ignored because the file is already gone from the second call on.
    int ResolveMerge(ClientMerge* m, Error*) override {
        ++asked;
        Error ignored;
        m->GetResultFile()->Unlink(&ignored);
        return MergeMerged;
    }
};

TEST(MergeHandlers, FailingSelectionIsAskedABoundedNumberOfTimes) {
    WorkspaceDir ws;
    WriteBytes(ws / "f.txt", "yours\n");
    ScriptedClient sc;
    StubbornUser user;
    // The steps are set up by hand because the command has to run with this user rather than the
    // one in ScriptedClient. The script must be registered before the client connects and runs.
    sc.server.On("resolve", MergeScript(ws / "f.txt", {{15, "a\n"}, {10, "T\n"}}, replies));
    sc.Connect();
    sc.client->Run("resolve", &user);
    sc.Finish();
    // The user is asked five times. After that the client declines and says why, and the workspace
    // file is left alone.
    EXPECT_EQ(5, user.asked);
    EXPECT_EQ(1u, sc.server.ReceivedCalls("dm-MergeSkip").size());
    EXPECT_EQ(0u, sc.server.ReceivedCalls("dm-MergeDone").size());
    bool gaveUp = false;
    for (const std::string& call : user.calls)
        gaveUp =
            gaveUp || call.find("could not be put in place after 5 attempts") != std::string::npos;
    EXPECT_TRUE(gaveUp);
    EXPECT_EQ("yours\n", ReadBytes(ws / "f.txt"));
}

TEST(MergeHandlers, FailuresAndPermissions) {
    WorkspaceDir ws;
    WriteBytes(ws / "f.txt", "yours\n");
    {
        // The temporaries cannot be made: the close declines.
        ScriptedClient sc;
        // The directory does not exist, so the open fails, yet the writes and the close still
        // arrive for its handle. The close has to send the decline, or the server would get no
        // answer.
        sc.RunScript("resolve", MergeScript(ws / "missing/f.txt", {{15, "a\n"}},
                                            With(replies, {{"mergeAuto", "safe"}})));
        EXPECT_EQ(1u, sc.server.ReceivedCalls("dm-MergeSkip").size());
    }
    {
        // A handle that names nothing: nothing is sent.
        ScriptedClient sc;
        // Unlike a merge that failed to open, a handle that was never opened gets no answer, even
        // though the close names both functions.
        sc.RunScript("resolve",
                     {Send({{"func", "client-WriteMerge"}, {"handle", "zz"}, {"data", "x"}}),
                      Send(With({{"func", "client-CloseMerge"}, {"handle", "zz"}}, replies))});
        EXPECT_EQ(0u, sc.server.ReceivedCalls("dm-MergeSkip").size());
        EXPECT_EQ(0u, sc.server.ReceivedCalls("dm-MergeDone").size());
    }
    {
        ScriptedClient sc;
        sc.RunScript("resolve",
                     MergeScript(ws / "f.txt", {{15, "a\n"}, {10, "T\n"}},
                                 With(replies, {{"mergeAuto", "safe"}, {"mergePerms", "rw"}})));
        EXPECT_EQ(1u, sc.server.ReceivedCalls("dm-MergeDone").size());
        // Only the owner's write bit is checked; the other bits are left open.
        EXPECT_EQ(0200, ModeOf(ws / "f.txt") & 0200);
    }
    {
        // Skipped: the file is writable during the resolve only.
        chmod((ws / "f.txt").c_str(), 0444);
        ScriptedClient sc;
        // The conflict makes "safe" skip, so the file itself is kept and its permissions have to
        // be put back.
        sc.RunScript("resolve",
                     MergeScript(ws / "f.txt", {{15, "a\n"}, {17, "B\n"}, {26, "T\n"}, {28, "Y\n"}},
                                 With(replies, {{"mergeAuto", "safe"}, {"mergePerms", "ro"}})));
        EXPECT_EQ(1u, sc.server.ReceivedCalls("dm-MergeSkip").size());
        // The mask covers the write bits of owner, group and others. The mode was 0444 before the
        // resolve, and 0444 & 0222 is 0.
        EXPECT_EQ(0, ModeOf(ws / "f.txt") & 0222);
    }
}

} // namespace

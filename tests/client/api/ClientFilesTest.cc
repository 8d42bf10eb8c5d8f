// Tests of the file-transfer handlers against a scripted server: writes
// through a temporary beside the file, the permitted-path rule (ticket file,
// a symlinked parent leading out of the root, server mode), FIFO targets,
// digests, deletes, moves, the new-file classification, sends and the
// parallel-transfer refusals.
#include "client/api/Client.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "ApiTestSupport.h"
#include "WorkspaceDir.h"
#include "client/api/ClientAuth.h"
#include "common/StrTestHelpers.h"
#include "support/text/TunableTable.h"
#include "support/files/FileIO.h"
#include "support/files/PosixFs.h"

namespace {

using Vars = ScriptServer::Vars;

ScriptServer::Step Send(Vars v) {
    return ScriptServer::Send(std::move(v));
}

// The length is passed on its own so that a zero byte inside the text doesn't cut the copy short.
std::string S(const StrPtr& s) {
    return std::string(s.Text(), s.Length());
}

// Digests for the scripts are computed by the client's own routine, with an empty second argument,
// so a test can declare the digest of whatever text it likes without a literal. A mismatch is made
// by hashing a different text from the one sent.
std::string Md5(const std::string& a) {
    StrBuf out;
    ClientAuth::Md5Hex(Ref(a), StrPtr(), out);
    return S(out);
}

// The first message of each script. The level goes into server2 and decides which fields and side
// effects later tests expect. A null xfiles leaves the variable out altogether instead of sending
// an empty one, which CheckFileClassifiesNewFiles relies on.
Vars Protocol(const char* level = "57", const char* xfiles = "7") {
    Vars v = {{"server", "2"}, {"server2", level}, {"func", "protocol"}};
    if (xfiles)
        v.push_back({"xfiles", xfiles});
    return v;
}

// Builds the open, write and close steps for one file. The extra variables in open are appended
// after the fixed ones. With commit false the close step lacks the commit variable; its value is
// empty even when sent, so its presence is what counts. Each file uses the handle "sync" again,
// which ties several transfers into the one batch that Ack asks about.
std::vector<ScriptServer::Step> Sync(const std::string& path, const std::string& data,
                                     Vars open = {}, bool commit = true) {
    Vars o = {{"func", "client-OpenFile"}, {"path", path}, {"handle", "sync"}};
    o.insert(o.end(), open.begin(), open.end());
    Vars c = {{"func", "client-CloseFile"}, {"handle", "sync"}};
    if (commit)
        c.push_back({"commit", ""});
    return {Send(o), Send({{"func", "client-WriteFile"}, {"handle", "sync"}, {"data", data}}),
            Send(c)};
}

// Asks for the outcome of what was done under "sync" so far. The reply is named dm-AckOk if
// nothing failed and dm-AckBad otherwise, so it must come after the transfers it is meant to
// cover.
ScriptServer::Step Ack() {
    return Send({{"func", "client-Ack"},
                 {"handle", "sync"},
                 {"confirm", "dm-AckOk"},
                 {"decline", "dm-AckBad"}});
}

// Looks for the text as a substring of each recorded call, so a check doesn't depend on which user
// callback carried the message or on the words around it.
bool Saw(const RecordingUser& u, const std::string& text) {
    for (const std::string& c : u.calls)
        if (c.find(text) != std::string::npos)
            return true;
    return false;
}

// The search resumes one character after each match, so overlapping matches count. The password
// check needs this: when two password lines follow each other, the newline that ends one also
// begins the next, and "\np\np\n" must count "\np\n" twice.
int CountOf(const std::string& text, const std::string& piece) {
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        n++;
    return n;
}

// Joins the recorded calls one to a line, as the text shown when an expectation fails.
std::string Calls(const RecordingUser& u) {
    std::string all;
    for (const std::string& c : u.calls)
        all += c + "\n";
    return all;
}

// A workspace root and a directory outside it, and a client whose permitted
// area is the root: through VQCLIENTPATH, or as a server-mode client whose
// caller set the root as its directory.
class ClientFiles : public ::testing::TestWithParam<bool> {
protected:
    // The two directories are siblings, so a path can leave the root through a link or through
    // "..". The environment variable is set for the false parameter alone; with true the root
    // reaches the client in Prepare.
    void SetUp() override {
        root = ws / "root";
        outside = ws / "outside";
        mkdir(root.c_str(), 0700);
        mkdir(outside.c_str(), 0700);
        if (!GetParam())
            guard.Set("VQCLIENTPATH", root);
    }
    // A server-mode client gets its permitted area from its directory, so both calls must be made
    // before the script starts. For the other parameter value this does nothing, as SetUp has
    // already set the variable.
    void Prepare(ScriptedClient& sc) {
        if (GetParam()) {
            sc.client->SetServerMode(true);
            sc.client->SetCwd(Ref(root));
        }
    }
    // Tests should start their scripts here and not through RunScript, or a server-mode client
    // would have no root. The result is 0 for a clean run and 1 after failure; it isn't a count of
    // errors, as scripts with several refused steps also expect 1.
    int Run(ScriptedClient& sc, const char* cmd, std::vector<ScriptServer::Step> steps) {
        Prepare(sc);
        return sc.RunScript(cmd, std::move(steps));
    }

    // Members are destroyed in reverse order, so guard goes before ws.
    WorkspaceDir ws;
    EnvGuard guard;
    std::string root, outside;
};

// Each TEST_P body runs twice: false bounds the client by VQCLIENTPATH, true by server mode and
// its directory.
INSTANTIATE_TEST_SUITE_P(ClientAndServerMode, ClientFiles, ::testing::Values(false, true));

} // namespace

// Covers three kinds of file in one batch: a text file whose parent directories don't exist yet, a
// binary file, and a symbolic link.
TEST_P(ClientFiles, SyncWritesThroughATemporaryAndCommits) {
    ScriptedClient sc(Protocol());
    std::string file = root + "/dir/sub/a.txt";
    auto steps =
        Sync(file, "hello\n",
             {{"type", "0"}, {"perms", "rw"}, {"time", "1000000000"}, {"digest", Md5("hello\n")}});
    // The explicit length of 3 is needed because the data begins with a zero byte; built from the
    // literal alone the string would be empty.
    auto bin = Sync(root + "/b.bin", std::string("\0\1\2", 3), {{"type", "1"}});
    // For type 4 the data is the link's target followed by a newline, and the newline must not
    // become part of the target, as the LinkTarget check below shows.
    auto link = Sync(root + "/l", "dir/sub/a.txt\n", {{"type", "4"}});
    steps.insert(steps.end(), bin.begin(), bin.end());
    steps.insert(steps.end(), link.begin(), link.end());
    steps.push_back(Ack());
    EXPECT_EQ(Run(sc, "sync", steps), 0) << Calls(sc.user);
    EXPECT_EQ(ReadBytes(file), "hello\n");
    EXPECT_EQ(ModeOf(file) & 0200, 0200);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The time variable is in decimal seconds since the epoch. It has to be applied after the last
    // write, since writing would move the modification time to the present.
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(ReadBytes(root + "/b.bin"), std::string("\0\1\2", 3));
    EXPECT_EQ(ModeOf(root + "/b.bin") & 0222, 0); // read-only unless asked
    EXPECT_EQ(LinkTarget(root + "/l"), "dir/sub/a.txt");
    // Three files, but one reply, because they share a handle. The three entries counted below are
    // dir, b.bin and l; a.txt lies deeper.
    EXPECT_EQ(sc.server.ReceivedCalls("dm-AckOk").size(), 1u);
    // Nothing but the files: no temporary is left behind.
    EXPECT_EQ(CountEntries(root), 3);
}

// A close without commit discards the new content. The result of Run is left unchecked, so this
// test fixes what happens to the files and not whether the client reports an error.
TEST_P(ClientFiles, WithoutCommitNothingIsLeftAndTheOldFileStays) {
    ScriptedClient sc(Protocol());
    WriteBytes(root + "/old", "old\n");
    Run(sc, "sync", Sync(root + "/old", "new\n", {}, false));
    EXPECT_EQ(ReadBytes(root + "/old"), "old\n");
    EXPECT_EQ(CountEntries(root), 1);
}

// The open step declares the digest of "other" while the data is "new\n", so the comparison at
// close fails even though commit was given. The old file must survive and the batch must be
// declined.
TEST_P(ClientFiles, ADigestMismatchKeepsTheOldFile) {
    ScriptedClient sc(Protocol());
    WriteBytes(root + "/f", "old\n");
    auto steps = Sync(root + "/f", "new\n", {{"type", "1"}, {"digest", Md5("other")}});
    steps.push_back(Ack());
    EXPECT_EQ(Run(sc, "sync", steps), 1);
    EXPECT_EQ(ReadBytes(root + "/f"), "old\n");
    EXPECT_TRUE(Saw(sc.user, "corrupted during transfer")) << Calls(sc.user);
    // The message also has to show the digest of the bytes that did arrive, not just the one that
    // was declared.
    EXPECT_TRUE(Saw(sc.user, Md5("new\n")));
    EXPECT_EQ(sc.server.ReceivedCalls("dm-AckBad").size(), 1u);
    EXPECT_EQ(CountEntries(root), 1);
}

// The close step carries a handle but no path, so the handler must remember the path from the open
// step and use that in its message, not the name of the temporary. The old file is written once,
// before the loop, because neither round may change it.
TEST_P(ClientFiles, ACorruptedTransferIsNamedByThePathReceived) {
    WriteBytes(root + "/f", "old\n");
    for (const char* kind : {"File", "Diff"}) {
        SCOPED_TRACE(kind);
        ScriptedClient sc(Protocol());
        // The message names are put together from the kind, giving client-OpenFile or
        // client-OpenDiff here, with the matching write and close names below.
        const std::string open = std::string("client-Open") + kind;
        Run(sc, "sync",
            {Send({{"func", open},
                   {"path", root + "/f"},
                   {"handle", "h"},
                   {"type", "1"},
                   {"digest", Md5("other")}}),
             Send({{"func", std::string("client-Write") + kind},
                   {"handle", "h"},
                   {"data", "new\n"}}),
             Send(
                 {{"func", std::string("client-Close") + kind}, {"handle", "h"}, {"commit", ""}})});
        EXPECT_TRUE(Saw(sc.user, "handle " + root + "/f corrupted during transfer"))
            << Calls(sc.user);
        EXPECT_EQ(ReadBytes(root + "/f"), "old\n");
    }
}

// Tries several ways out of the root in one script: a symlinked parent directory (out), a ".."
// path, the ticket file, and a link that is itself inside the root but points outside (leak). The
// steps are refused one by one and the script carries on, so the later ones are tested as well.
TEST_P(ClientFiles, NothingOutsideTheRootIsWrittenOrRead) {
    ASSERT_EQ(symlink(outside.c_str(), (root + "/out").c_str()), 0);
    WriteBytes(outside + "/secret", "secret\n");
    // The mode is recorded instead of assumed, because the mode a new file gets depends on the
    // umask of the process.
    int secretMode = ModeOf(outside + "/secret");
    ASSERT_EQ(symlink((outside + "/secret").c_str(), (root + "/leak").c_str()), 0);
    ScriptedClient sc(Protocol());
    auto steps = Sync(root + "/out/new", "x\n");
    auto dots = Sync(root + "/../outside/dots", "x\n");
    // VQTICKETS must be set by this point, since a null from getenv can't be turned into a
    // std::string.
    auto ticket = Sync(getenv("VQTICKETS"), "x\n");
    steps.insert(steps.end(), dots.begin(), dots.end());
    steps.insert(steps.end(), ticket.begin(), ticket.end());
    steps.push_back(Send({{"func", "client-DeleteFile"}, {"path", root + "/out/secret"}}));
    steps.push_back(
        Send({{"func", "client-ChmodFile"}, {"path", root + "/leak"}, {"perms", "rw"}}));
    steps.push_back(Send({{"func", "client-SendFile"},
                          {"path", root + "/leak"},
                          {"handle", "h"},
                          {"open", "dm-Open"},
                          {"write", "dm-Write"},
                          {"confirm", "dm-Sent"},
                          {"decline", "dm-NotSent"}}));
    // Here both ends are at stake: the source is a link inside the root and the destination lies
    // behind the symlinked directory. The checks below want the link still in place and nothing
    // named moved outside.
    steps.push_back(Send({{"func", "client-MoveFile"},
                          {"path", root + "/leak"},
                          {"path2", root + "/out/moved"},
                          {"type2", "0"},
                          {"confirm", "dm-Moved"}}));
    steps.push_back(Ack());
    EXPECT_EQ(Run(sc, "sync", steps), 1);
    EXPECT_FALSE(Exists(outside + "/new"));
    EXPECT_FALSE(Exists(outside + "/dots"));
    EXPECT_FALSE(Exists(outside + "/moved"));
    EXPECT_EQ(ReadBytes(outside + "/secret"), "secret\n");
    EXPECT_EQ(ModeOf(outside + "/secret"), secretMode);
    EXPECT_TRUE(IsLink(root + "/leak"));
    EXPECT_TRUE(sc.server.ReceivedCalls("dm-Write").empty());
    // A refused send is answered with its decline name. The refused move has no decline name, so
    // the absence of its confirm is what tells the server.
    EXPECT_EQ(sc.server.ReceivedCalls("dm-NotSent").size(), 1u);
    EXPECT_TRUE(sc.server.ReceivedCalls("dm-Moved").empty());
    // Three transfers under "sync" were refused, yet the batch gets a single decline.
    EXPECT_EQ(sc.server.ReceivedCalls("dm-AckBad").size(), 1u);
    EXPECT_TRUE(Saw(sc.user, "is not inside permitted filesystem path")) << Calls(sc.user);
}

// A name the caller reserved (its own state beside or inside a workspace)
// is passed through by no write, in any case; a name like it is written.
TEST_P(ClientFiles, NothingIsWrittenThroughTheReservedName) {
    // The reserved directory really exists here, so a write to own would succeed if the name
    // weren't checked.
    mkdir((root + "/.state").c_str(), 0700);
    WriteBytes(root + "/.state/own", "own\n");
    ScriptedClient sc(Protocol());
    sc.client->SetReservedName(StrPtr(".state"));
    std::vector<ScriptServer::Step> steps;
    // The four paths are the reserved name itself, the same name in another case, the name below a
    // directory that doesn't exist, and a longer name that merely starts with it. Only the last is
    // to be written.
    for (const std::string& path : {root + "/.state/own", root + "/.STATE/new",
                                    root + "/dir/.state/new", root + "/.states"}) {
        auto one = Sync(path, "x\n");
        steps.insert(steps.end(), one.begin(), one.end());
    }
    steps.push_back(Send({{"func", "client-DeleteFile"}, {"path", root + "/.state/own"}}));
    steps.push_back(Ack());
    EXPECT_EQ(Run(sc, "sync", steps), 1);
    EXPECT_EQ(ReadBytes(root + "/.state/own"), "own\n");
    EXPECT_FALSE(Exists(root + "/.STATE"));
    // The refusal has to come before missing parent directories are made, or root/dir would be
    // left behind.
    EXPECT_FALSE(Exists(root + "/dir"));
    EXPECT_EQ(ReadBytes(root + "/.states"), "x\n");
    EXPECT_TRUE(Saw(sc.user, "is not inside permitted filesystem path")) << Calls(sc.user);
}

// The server makes root/l a link to a file outside (as a symlink-type
// file), then names l as a file of another type to each handler that reads,
// digests or re-permissions a workspace file: every one refuses it, and
// nothing of the outside file reaches the server or the user, nor are its
// permissions or its modification time changed.
TEST_P(ClientFiles, NoHandlerReadsThroughALinkOutOfTheRoot) {
    const std::string secret = "top-secret-bytes\n";
    WriteBytes(outside + "/secret", secret);
    const time_t secretTime = 1000000000;
    const std::string l = root + "/l";
    const Vars replies = {{"mergeConfirm", "dm-Done"}, {"mergeDecline", "dm-Skip"}};
    // Their text differs from yours, so no automatic rule takes yours.
    auto merge = [&](const char* open, Vars openVars, Vars close) {
        // The path and handle are the same for both kinds of merge; what differs is passed in. The
        // confirm and decline names go on the close step, where the merge is decided.
        Vars o = {{"func", open}, {"path", l}, {"handle", "m"}};
        o.insert(o.end(), openVars.begin(), openVars.end());
        Vars c = {{"func", "client-CloseMerge"}, {"handle", "m"}};
        c.insert(c.end(), replies.begin(), replies.end());
        c.insert(c.end(), close.begin(), close.end());
        return std::vector<ScriptServer::Step>{
            Send(o),
            Send({{"func", "client-WriteMerge"}, {"handle", "m"}, {"data", "x\n"}, {"bits", "10"}}),
            Send(c)};
    };
    // Each row is a script run after the link has been made, with the answers the user gives to
    // prompts while it runs. Rows that leave out the mode start with the outside file at 0400.
    const struct {
        const char* name;
        std::vector<ScriptServer::Step> steps;
        std::vector<std::string> answers;
        // The outside file's mode: a writable one would take a new time.
        mode_t mode = 0400;
    } cases[] = {
        {"two-way merge digests yours",
         merge("client-OpenMerge2", {{"digest", Md5("x\n")}}, {{"mergeAuto", "safe"}}),
         {}},
        {"three-way merge shows yours in its dialogue",
         merge("client-OpenMerge3", {}, {}),
         {"dy", "d", "s"}},
        {"diff reads the workspace file",
         {Send({{"func", "client-OpenDiff"}, {"path", l}, {"handle", "d"}}),
          Send({{"func", "client-WriteDiff"}, {"handle", "d"}, {"data", "x\n"}}),
          Send({{"func", "client-CloseDiff"}, {"handle", "d"}})},
         {}},
        {"check compares digests",
         {Send({{"func", "client-CheckFile"},
                {"path", l},
                {"type", "0"},
                {"digest", Md5(secret)},
                {"confirm", "dm-Ck"}})},
         {}},
        {"reconcile compares digests",
         {Send({{"func", "client-ReconcileEdit"},
                {"path", l},
                {"type", "text"},
                {"digest", Md5(secret)},
                {"confirm", "dm-Edit"}})},
         {}},
        {"exact match compares digests",
         {Send({{"func", "client-ExactMatch"},
                {"toFile0", l},
                {"index0", "0"},
                {"digest", Md5(secret)},
                {"confirm", "dm-Exact"}})},
         {}},
        {"chmod makes it writable and sets its time",
         {Send(
             {{"func", "client-ChmodFile"}, {"path", l}, {"perms", "rw"}, {"time", "1700000000"}})},
         {},
         0400},
        {"chmod makes it read-only and sets its time",
         {Send(
             {{"func", "client-ChmodFile"}, {"path", l}, {"perms", "ro"}, {"time", "1700000000"}})},
         {},
         0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts afresh, with a new link and the outside file's mode and time put back,
        // so a change can be blamed on the case that made it. In the first round there is no link
        // yet and the unlink fails harmlessly.
        unlink(l.c_str());
        chmod((outside + "/secret").c_str(), c.mode);
        // The first entry is the access time and the second the modification time, which is the
        // one checked at the end.
        const struct timeval times[2] = {{secretTime, 0}, {secretTime, 0}};
        ASSERT_EQ(utimes((outside + "/secret").c_str(), times), 0);
        // The link's target comes without a final newline here, unlike in the first test, and must
        // still be taken whole.
        std::vector<ScriptServer::Step> steps = Sync(l, outside + "/secret", {{"type", "4"}});
        steps.insert(steps.end(), c.steps.begin(), c.steps.end());
        ScriptedClient sc(Protocol());
        sc.user.answers = c.answers;
        // File descriptor 1 is captured because a diff may print there without passing through the
        // recorded user calls.
        Capture printed(1); // where a diff goes
        Run(sc, "resolve", steps);
        EXPECT_EQ(printed.Text().find("top-secret-bytes"), std::string::npos);
        EXPECT_EQ(LinkTarget(l), outside + "/secret");
        EXPECT_TRUE(Saw(sc.user, "File " + l + " is not inside permitted filesystem path"))
            << Calls(sc.user);
        EXPECT_FALSE(Saw(sc.user, "top-secret-bytes")) << Calls(sc.user);
        // The checks' replies carry the server's digest back; their answers
        // tell whether the file matched it.
        for (const Vars& v : sc.server.Received()) {
            for (const auto& nv : v)
                EXPECT_EQ(nv.second.find("top-secret-bytes"), std::string::npos) << nv.first;
            // A status of "same" would confirm the outside file's content to the server without
            // sending a byte of it. The toFile and digest checks below close the same gap for the
            // exact match and the merge.
            EXPECT_NE(ScriptServer::Get(v, "status"), "same");
            EXPECT_NE(ScriptServer::Get(v, "toFile"), l);
            if (ScriptServer::Get(v, "func") == "dm-Done") {
                EXPECT_NE(ScriptServer::Get(v, "digest"), Md5(secret));
            }
        }
        EXPECT_EQ(ReadBytes(outside + "/secret"), secret);
        // Each chmod case starts from the opposite of what it asks for, 0400 before "rw" and 0600
        // before "ro", so following the link would show up as a changed mode. Its time,
        // 1700000000, likewise differs from the 1000000000 set above.
        EXPECT_EQ(ModeOf(outside + "/secret"), static_cast<int>(c.mode));
        struct stat st;
        ASSERT_EQ(stat((outside + "/secret").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, secretTime);
    }
}

// Contrasts two targets that aren't plain files. A FIFO is refused and left as it is, while a
// symbolic link is replaced by a regular file and its target outside stays untouched.
TEST_P(ClientFiles, AFifoIsNeverWrittenAndALinkIsReplacedNotFollowed) {
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
    // Read-only from the start, so that a handler which first makes the old file writable and then
    // refuses would be noticed.
    chmod((root + "/fifo").c_str(), 0444);
    WriteBytes(outside + "/target", "target\n");
    ASSERT_EQ(symlink((outside + "/target").c_str(), (root + "/link").c_str()), 0);
    ScriptedClient sc(Protocol());
    auto steps = Sync(root + "/fifo", "x\n");
    auto link = Sync(root + "/link", "replaced\n");
    steps.insert(steps.end(), link.begin(), link.end());
    Run(sc, "sync", steps);
    EXPECT_TRUE(Saw(sc.user, "not a regular file; it is not replaced")) << Calls(sc.user);
    struct stat st;
    // lstat examines the entry itself without following a link or opening the FIFO; opening a FIFO
    // can block until another process takes the other end.
    ASSERT_EQ(lstat((root + "/fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0444u); // not even made writable
    EXPECT_FALSE(IsLink(root + "/link"));
    EXPECT_EQ(ReadBytes(root + "/link"), "replaced\n");
    EXPECT_EQ(ReadBytes(outside + "/target"), "target\n");
}

// The owner's write bit is what marks a file as the user's own work. With noclobber, w keeps its
// content and is reported, while r, at 0400, is replaced as in an ordinary sync.
TEST_P(ClientFiles, NoclobberRefusesAWritableFileOnly) {
    WriteBytes(root + "/w", "mine\n");
    WriteBytes(root + "/r", "old\n");
    chmod((root + "/r").c_str(), 0400);
    ScriptedClient sc(Protocol());
    auto steps = Sync(root + "/w", "theirs\n", {{"noclobber", ""}});
    auto ro = Sync(root + "/r", "theirs\n", {{"noclobber", ""}});
    steps.insert(steps.end(), ro.begin(), ro.end());
    Run(sc, "sync", steps);
    EXPECT_EQ(ReadBytes(root + "/w"), "mine\n");
    EXPECT_TRUE(Saw(sc.user, "Can't clobber writable file " + root + "/w"));
    EXPECT_EQ(ReadBytes(root + "/r"), "theirs\n");
}

// The failing file comes first on purpose: the good transfer after it must not clear the failure
// remembered for the handle, and the failure must not stop the good file from being written.
TEST_P(ClientFiles, AnAcknowledgementCoversEveryFailureOfItsBatch) {
    ScriptedClient sc(Protocol());
    auto steps = Sync(root + "/a", "a\n", {{"digest", Md5("wrong")}, {"type", "1"}});
    auto good = Sync(root + "/b", "b\n");
    steps.insert(steps.end(), good.begin(), good.end());
    steps.push_back(Ack());
    Run(sc, "sync", steps);
    EXPECT_EQ(ReadBytes(root + "/b"), "b\n");
    EXPECT_EQ(sc.server.ReceivedCalls("dm-AckBad").size(), 1u);
    EXPECT_TRUE(sc.server.ReceivedCalls("dm-AckOk").empty());
}

TEST_P(ClientFiles, DeleteReportsAFailedUnlinkWithOrWithoutAHandle) {
    for (bool withHandle : {false, true}) {
        WriteBytes(root + "/d", "d\n");
        // A new client in each round keeps the messages of the first round from satisfying the
        // checks of the second.
        ScriptedClient sc(Protocol());
        Vars del = {{"func", "client-DeleteFile"}, {"path", root + "/d"}};
        if (withHandle)
            del.push_back({"handle", "sync"});
        // The once-per-process probe for links unlinks too: run it first.
        FileIO::SymlinksSupported();
        PosixFs::InjectFault(PosixFs::OpUnlink, EPERM, 1);
        int rc = Run(sc, "sync", {Send(del)});
        // The fault is held outside the client, so it is cleared before the checks and can't reach
        // the next round or the removal of the workspace.
        PosixFs::ClearFaults();
        EXPECT_EQ(rc, 1) << withHandle;
        EXPECT_TRUE(Exists(root + "/d"));
        EXPECT_TRUE(Saw(sc.user, "unlink")) << Calls(sc.user);
    }
}

// With rmdir, deleting a/b/f empties a/b and then a, and both go. The climb must stop at the root
// even though that is empty by then too. Deleting a file that is already gone counts as success,
// hence the result 0.
TEST_P(ClientFiles, DeleteRemovesEmptiedDirectoriesUpToTheRootOnly) {
    mkdir((root + "/a").c_str(), 0700);
    mkdir((root + "/a/b").c_str(), 0700);
    WriteBytes(root + "/a/b/f", "f\n");
    ScriptedClient sc(Protocol());
    EXPECT_EQ(Run(sc, "sync",
                  {Send({{"func", "client-DeleteFile"}, {"path", root + "/a/b/f"}, {"rmdir", ""}}),
                   Send({{"func", "client-DeleteFile"}, {"path", root + "/missing"}})}),
              0)
        << Calls(sc.user);
    EXPECT_FALSE(Exists(root + "/a"));
    EXPECT_TRUE(Exists(root)); // the root stays, though empty
}

// The first move finds its target in place and gets an error and no confirm. The second must still
// run: it creates the missing directory e and, because of rmdir, removes d once x has left it.
TEST_P(ClientFiles, MoveFileRefusesToOverwrite) {
    WriteBytes(root + "/from", "from\n");
    WriteBytes(root + "/to", "to\n");
    mkdir((root + "/d").c_str(), 0700);
    WriteBytes(root + "/d/x", "x\n");
    ScriptedClient sc(Protocol());
    Run(sc, "move",
        {Send({{"func", "client-MoveFile"},
               {"path", root + "/from"},
               {"path2", root + "/to"},
               {"type2", "0"},
               {"confirm", "dm-No"}}),
         Send({{"func", "client-MoveFile"},
               {"path", root + "/d/x"},
               {"path2", root + "/e/y"},
               {"type2", "0"},
               {"rmdir", ""},
               {"confirm", "dm-Yes"}})});
    EXPECT_TRUE(Saw(sc.user, "can't overwrite existing file"));
    EXPECT_TRUE(sc.server.ReceivedCalls("dm-No").empty());
    EXPECT_EQ(ReadBytes(root + "/to"), "to\n");
    EXPECT_EQ(sc.server.ReceivedCalls("dm-Yes").size(), 1u);
    EXPECT_EQ(ReadBytes(root + "/e/y"), "x\n");
    EXPECT_FALSE(Exists(root + "/d"));
}

TEST_P(ClientFiles, NullsyncWritesNothing) {
    TunableTable::SetTunables("filesys.client.nullsync=1");
    ScriptedClient sc(Protocol());
    Run(sc, "sync", Sync(root + "/n", "n\n"));
    // The tunable belongs to the process and not to this client, so it is set back straight after
    // the run; left at 1 it would stop the writes of later tests.
    TunableTable::SetTunables("filesys.client.nullsync=0");
    EXPECT_FALSE(Exists(root + "/n"));
}

TEST_P(ClientFiles, CheckFileClassifiesNewFiles) {
    // The file has 101 bytes, which lies above the fileSize of 10 that gives ctext and below the
    // 1000 that gives text. Without xfiles in the protocol message even 10 gives text.
    WriteBytes(root + "/t", std::string(100, 'a') + "\n");
    mkdir((root + "/dir").c_str(), 0700);
    struct {
        const char* xfiles;
        const char* path;
        const char* size;
        const char* type; // null: no reply
    } cases[] = {
        {"7", "/t", "10", "ctext"},         {"7", "/t", "1000", "text"},
        {nullptr, "/t", "10", "text"},      {"7", "/dir", nullptr, nullptr},
        {"7", "/missing", nullptr, "text"},
    };
    for (const auto& c : cases) {
        ScriptedClient sc(Protocol("57", c.xfiles));
        Vars check = {{"func", "client-CheckFile"}, {"path", root + c.path}, {"confirm", "dm-Ck"}};
        if (c.size)
            check.push_back({"fileSize", c.size});
        Run(sc, "add", {Send(check)});
        std::vector<Vars> replies = sc.server.ReceivedCalls("dm-Ck");
        // A directory is the one case with an error and no reply. The missing path does get a
        // reply, and its type is text.
        if (!c.type) {
            EXPECT_TRUE(replies.empty()) << c.path;
            EXPECT_TRUE(Saw(sc.user, "directory file can't be added.")) << Calls(sc.user);
            continue;
        }
        ASSERT_EQ(replies.size(), 1u) << c.path;
        EXPECT_EQ(ScriptServer::Get(replies[0], "type"), c.type) << c.path << " " << c.size;
    }
}

// The replies come back in the order of the requests: a matching digest gives "same", another
// digest gives "exists", and a path with no file gives "missing" whatever digest was sent.
TEST_P(ClientFiles, CheckFileComparesDigestsOfWorkspaceFiles) {
    WriteBytes(root + "/f", "same\n");
    ScriptedClient sc(Protocol());
    auto check = [&](const std::string& digest, const char* path) {
        return Send({{"func", "client-CheckFile"},
                     {"path", root + path},
                     {"type", "0"},
                     {"digest", digest},
                     {"confirm", "dm-Ck"}});
    };
    Run(sc, "diff",
        {check(Md5("same\n"), "/f"), check(Md5("other\n"), "/f"), check(Md5("x"), "/gone")});
    std::vector<Vars> r = sc.server.ReceivedCalls("dm-Ck");
    // This must be an ASSERT, since the lines below index the replies and would read past the end
    // if one were lacking.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(ScriptServer::Get(r[0], "status"), "same");
    EXPECT_EQ(ScriptServer::Get(r[1], "status"), "exists");
    EXPECT_EQ(ScriptServer::Get(r[2], "status"), "missing");
}

// At each level the file is requested twice, first with the digest of its own content as
// serverDigest and then without. The first request must be confirmed as "same" without any data;
// the second sends the file.
TEST_P(ClientFiles, SendFileSkipsAnUnchangedFileAndSendsOthers) {
    std::string content(10000, 'z');
    WriteBytes(root + "/s", content);
    // The confirm reply grows with the level: neither size nor digest at 16, the digest at 17, and
    // both at 19 and 42.
    struct {
        const char* level;
        bool hasSize, hasDigest, hasTime;
    } levels[] = {{"16", false, false, true},
                  {"17", false, true, true},
                  {"19", true, true, true},
                  {"42", true, true, true}};
    for (const auto& l : levels) {
        ScriptedClient sc(Protocol(l.level));
        Vars send = {{"func", "client-SendFile"}, {"path", root + "/s"}, {"handle", "h"},
                     {"open", "dm-Open"},         {"write", "dm-Write"}, {"confirm", "dm-Sent"},
                     {"decline", "dm-NotSent"},   {"type", "1"}};
        Vars same = send;
        same.push_back({"serverDigest", Md5(content)});
        Run(sc, "submit", {Send(same), Send(send)});
        std::vector<Vars> sent = sc.server.ReceivedCalls("dm-Sent");
        ASSERT_EQ(sent.size(), 2u) << l.level;
        EXPECT_EQ(ScriptServer::Get(sent[0], "status"), "same");
        std::string data;
        for (const Vars& w : sc.server.ReceivedCalls("dm-Write"))
            data += ScriptServer::Get(w, "data");
        // The pieces of both requests are joined here, so getting the content exactly once also
        // proves that the skipped request wrote nothing.
        EXPECT_EQ(data, content) << l.level;
        EXPECT_EQ(ScriptServer::Has(sent[1], "fileSize"), l.hasSize) << l.level;
        if (l.hasSize) {
            EXPECT_EQ(ScriptServer::Get(sent[1], "fileSize"), "10000");
        }
        EXPECT_EQ(ScriptServer::Has(sent[1], "digest"), l.hasDigest) << l.level;
        if (l.hasDigest) {
            EXPECT_EQ(ScriptServer::Get(sent[1], "digest"), Md5(content));
        }
        Vars open = sc.server.ReceivedCalls("dm-Open").at(0);
        EXPECT_EQ(ScriptServer::Get(open, "fileSize"), "10000");
        // Of the levels tried, 16 alone puts the time into the open message; the other three must
        // leave it out there.
        EXPECT_EQ(ScriptServer::Has(open, "time"), std::string(l.level) == "16");
    }
}

// The link's target doesn't exist, so the client has to read the link itself and can't take a size
// from the file behind it. It sends the target and a newline, 10 + 1 = 11 bytes, and both the open
// and the confirm must declare 11 and not the link's own length of 10.
TEST_P(ClientFiles, SendFileOfALinkDeclaresTheSizeItSends) {
    ASSERT_EQ(symlink("index.html", (root + "/home").c_str()), 0);
    ScriptedClient sc(Protocol("42"));
    Vars send = {{"func", "client-SendFile"},
                 {"path", root + "/home"},
                 {"handle", "h"},
                 {"open", "dm-Open"},
                 {"write", "dm-Write"},
                 {"confirm", "dm-Sent"},
                 {"decline", "dm-NotSent"},
                 {"type", "4"}};
    Run(sc, "submit", {Send(send)});
    std::string data;
    for (const Vars& w : sc.server.ReceivedCalls("dm-Write"))
        data += ScriptServer::Get(w, "data");
    EXPECT_EQ(data, "index.html\n");
    ASSERT_EQ(sc.server.ReceivedCalls("dm-Sent").size(), 1u);
    EXPECT_EQ(ScriptServer::Get(sc.server.ReceivedCalls("dm-Open").at(0), "fileSize"), "11");
    EXPECT_EQ(ScriptServer::Get(sc.server.ReceivedCalls("dm-Sent").at(0), "fileSize"), "11");
}

TEST_P(ClientFiles, ReceiveFilesRunsTheProgramWithoutThePasswordInItsArguments) {
    std::string prog = ws / "vq-test";
    std::string log = ws / "log";
    WriteBytes(prog, "#!/bin/sh\necho \"$@\" >> '" + log + "'\ncat >> '" + log +
                         "'\ncase \"$*\" in *-t\\ bad*) exit 1;; esac\nexit 0\n");
    chmod(prog.c_str(), 0700);
    ScriptedClient sc(Protocol());
    sc.client->SetReceiveProgram(Ref(prog));
    sc.client->SetPassword("ann-secret");
    Vars recv = {
        {"func", "client-ReceiveFiles"}, {"token", "tok"}, {"peer", "3"}, {"confirm", "dm-Recv"}};
    int rc = Run(sc, "sync", {Send(recv)});
    // Server mode never starts the program, so no log appears. The confirm reply is still sent:
    // for this request it reports a failure, and the successful run below sends none.
    if (GetParam()) {
        EXPECT_EQ(rc, 1);
        EXPECT_TRUE(Saw(sc.user, "not available through this client")) << Calls(sc.user);
        EXPECT_FALSE(Exists(log));
        EXPECT_EQ(sc.server.ReceivedCalls("dm-Recv").size(), 1u);
        return;
    }
    EXPECT_EQ(rc, 0) << Calls(sc.user);
    std::string text = ReadBytes(log);
    // A peer value of 3 leads to three runs. Each argument line must end right after the token, so
    // nothing can have been added behind it.
    EXPECT_EQ(CountOf(text, "transmit -t tok\n"), 3) << text;
    EXPECT_EQ(CountOf(text, "\nann-secret\n"), 3) << text;
    EXPECT_EQ(text.find("-P"), std::string::npos);
    EXPECT_TRUE(sc.server.ReceivedCalls("dm-Recv").empty());

    // One failing process: one error, and the confirm reply.
    unlink(log.c_str());
    ScriptedClient bad(Protocol());
    bad.client->SetReceiveProgram(Ref(prog));
    // Index 1 is the token, so this depends on the order in which recv was filled. The peer value
    // is still 3, yet one error and one confirm are expected.
    recv[1].second = "bad";
    EXPECT_EQ(Run(bad, "sync", {Send(recv)}), 1);
    EXPECT_EQ(bad.client->GetErrorCount(), 1);
    EXPECT_EQ(bad.server.ReceivedCalls("dm-Recv").size(), 1u);

    // A missing program is refused with a clear error.
    ScriptedClient none(Protocol());
    none.client->SetReceiveProgram("vq-program-that-is-not-installed");
    EXPECT_EQ(Run(none, "sync", {Send(recv)}), 1);
    EXPECT_TRUE(Saw(none.user, "vq-program-that-is-not-installed, which was not found"))
        << Calls(none.user);
}

// VQCLIENTPATH isn't set by this test. The bound has to come from the initial root, which is why
// the refusal must name that directory, and a file inside it is still written.
TEST(ClientFilesRoot, AKnownInitialRootBoundsAnEmptyClientPath) {
    WorkspaceDir ws;
    std::string root = ws / "root";
    mkdir(root.c_str(), 0700);
    EnvGuard guard;
    guard.Set("VQINITROOT", root);
    // Level 38: the client path does not come from the initial root.
    ScriptedClient sc(Protocol("38"));
    auto steps = Sync(ws / "beside", "x\n");
    auto inside = Sync(root + "/in", "x\n");
    steps.insert(steps.end(), inside.begin(), inside.end());
    sc.RunScript("sync", steps);
    EXPECT_FALSE(Exists(ws / "beside"));
    EXPECT_TRUE(Saw(sc.user, "is not inside permitted filesystem path " + root)) << Calls(sc.user);
    EXPECT_EQ(ReadBytes(root + "/in"), "x\n");
}

// Server mode is switched on without the SetCwd that Prepare would add. Lacking a root, the client
// must refuse the write and not fall back to permitting any path.
TEST(ClientFilesRoot, ServerModeWithoutAWorkspaceRootPermitsNothing) {
    WorkspaceDir ws;
    ScriptedClient sc(Protocol());
    sc.client->SetServerMode(true);
    sc.RunScript("sync", Sync(ws / "f", "x\n"));
    EXPECT_FALSE(Exists(ws / "f"));
    EXPECT_TRUE(Saw(sc.user, "is not inside permitted filesystem path")) << Calls(sc.user);
}

namespace {

// The server's request for a file at a submit.
Vars SendFileCall(const std::string& path) {
    // No type is given, and callers append what they need, such as reopen, before sending it.
    return {{"func", "client-SendFile"}, {"path", path},        {"handle", "h"},
            {"open", "dm-Open"},         {"write", "dm-Write"}, {"confirm", "dm-Sent"},
            {"decline", "dm-NotSent"}};
}

} // namespace

TEST(ClientFilesSend, AFileIsSentInPiecesOfSixtyFourKibibytes) {
    WorkspaceDir ws;
    std::string file = ws / "big";
    std::string content;
    // The letters repeat every 26 bytes, and 26 doesn't divide 65536 (the remainder is 16), so the
    // second piece starts at "q". Pieces that were swapped or sent twice would therefore change
    // the joined text.
    for (int i = 0; i < 150000; i++)
        content += static_cast<char>('a' + i % 26);
    WriteBytes(file, content);
    ScriptedClient sc(Protocol("42"));
    sc.RunScript("submit", {Send(SendFileCall(file))});
    auto writes = sc.server.ReceivedCalls("dm-Write");
    // Two whole pieces and the rest.
    ASSERT_EQ(writes.size(), 3u);
    std::string sent;
    for (const auto& w : writes)
        sent += ScriptServer::Get(w, "data");
    // Compared inside EXPECT_TRUE so that a failure doesn't print both texts of 150000 bytes.
    EXPECT_TRUE(sent == content);
    // With 65536 bytes to a piece, the 150000 bytes make two whole pieces and a last one of 18928.
    EXPECT_EQ(ScriptServer::Get(writes[0], "data").size(), size_t{Client::SendFileChunk});
    EXPECT_EQ(sc.server.ReceivedCalls("dm-Sent").size(), 1u);
}

// The file is sent at both levels; what differs is the mode afterwards. At 19 it stays at 0400
// despite reopen, and at 42 the owner's write bit is set. Each level has a file of its own, so one
// round can't affect the other.
TEST(ClientFilesSend, ReopenMakesTheFileWritableFromLevel42) {
    WorkspaceDir ws;
    for (const char* level : {"19", "42"}) {
        std::string file = ws / (std::string("f") + level);
        WriteBytes(file, "content\n");
        chmod(file.c_str(), 0400);
        ScriptedClient sc(Protocol(level));
        Vars call = SendFileCall(file);
        call.push_back({"reopen", ""});
        sc.RunScript("submit", {Send(call)});
        EXPECT_EQ(sc.server.ReceivedCalls("dm-Sent").size(), 1u) << level;
        EXPECT_EQ((ModeOf(file) & 0200) != 0, std::string(level) == "42") << level;
    }
}

// The byte e9 is "é" in ISO 8859-1 and becomes the two bytes c3 a9 in UTF-8. The bytes ff fe can't
// occur in valid UTF-8, so converting the second file has to fail.
TEST_P(ClientFiles, ChmodAndConvertChangeTheFileInPlace) {
    WriteBytes(root + "/c", "caf\xe9\n");
    chmod((root + "/c").c_str(), 0400);
    WriteBytes(root + "/bad", "\xff\xfe\n");
    ScriptedClient sc(Protocol());
    Run(sc, "edit",
        {Send({{"func", "client-ChmodFile"}, {"path", root + "/c"}, {"perms", "rw"}}),
         Send({{"func", "client-ConvertFile"},
               {"path", root + "/c"},
               {"type", "8"},
               {"perms", "rw"},
               {"charset1", "iso8859-1"},
               {"charset2", "utf8"}}),
         Send({{"func", "client-ConvertFile"},
               {"path", root + "/bad"},
               {"type", "8"},
               {"perms", "rw"},
               {"charset1", "utf8"},
               {"charset2", "iso8859-1"}}),
         Send({{"func", "client-ChmodFile"}, {"path", root + "/bad"}, {"perms", "r"}})});
    EXPECT_EQ(ReadBytes(root + "/c"), "caf\xc3\xa9\n") << Calls(sc.user);
    EXPECT_NE(ModeOf(root + "/c") & 0200, 0);
    // A file that does not convert is left as it was, with the warning.
    EXPECT_EQ(ReadBytes(root + "/bad"), "\xff\xfe\n");
    EXPECT_TRUE(Saw(sc.user, "Translation of " + root + "/bad from utf8 to iso8859-1 failed"))
        << Calls(sc.user);
    // The chmod that follows the failed conversion still takes effect, so one file's failure
    // doesn't end the script. The count of 2 shows that neither conversion left a temporary
    // behind.
    EXPECT_EQ(ModeOf(root + "/bad") & 0222, 0);
    EXPECT_EQ(CountEntries(root), 2);
}

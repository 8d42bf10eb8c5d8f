// Tests of the command output handlers: what each makes of the records, info
// lines, texts and errors of its server command, and what its result says.
#include "ftpd/depot/VQCmd.h"

#include "ftpd/wire/FtpFileEntry.h"
#include "support/error/Error.h"
#include "support/spec/SpecData.h"
#include "support/text/StrDict.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The copy goes by Length, not up to a NUL, so a value with a zero byte inside compares whole.
std::string S(const StrPtr& p) {
    return std::string(p.Text(), p.Length());
}

// Format renders every message the error holds, so an equality check on this text also shows that
// no other message was left in or added.
std::string Text(const Error& e) {
    StrBuf out;
    e.Format(out);
    return S(out);
}

using Pairs = std::vector<std::pair<const char*, std::string>>;

// One call stands for one record from the server. The dictionary dies on return, so whatever a
// test reads from a list afterwards must have been copied by the handler. A repeated name must not
// overwrite the earlier pair: the headTime case with 10 and then 20 expects 10.
void Record(VQCmd& h, const Pairs& pairs) {
    StrBufDict d;
    for (auto& p : pairs)
        d.SetVar(p.first, StrPtr(p.second.data(), static_cast<uint32_t>(p.second.size())));
    h.OutputFstatInfo(&d);
}

// The format is nothing but its argument, so the words a handler looks for are never in the format
// itself and appear only once the error is formatted.
const MessageId kServerError = {MessageId::Code(E_FAILED, 1, 0, ES_SERVER, 7), "%text%"};

// The error is a local, so the handler has to keep its own copy for Result to report later. A test
// that must see whether HandleError cleared the error it was given builds its own Error instead.
void ServerError(VQCmd& h, const char* text) {
    Error e;
    e.Set(kServerError) << text;
    h.HandleError(&e);
}

// Owns a fresh directory holding one file of known size for the life of a test, so that a size or
// time read from disk can be told from one taken from a record.
class TempFile {
public:
    TempFile() {
        // mkdtemp overwrites the X characters in place, so the template must be a writable array
        // and not a pointer to a literal.
        char templ[] = "/tmp/vqcmdtest.XXXXXX";
        dir = mkdtemp(templ);
        path = dir + "/a.txt";
        FILE* f = fopen(path.c_str(), "w");
        // The text is 6 + 1 + 5 = 12 characters and fputs writes no terminating NUL, which gives
        // the size of 12 expected by the tests. Changing the words means changing those numbers.
        fputs("twelve bytes", f);
        // Closing flushes the buffered bytes. Taking the time before that could record a value the
        // later write then changes.
        fclose(f);
        struct stat st;
        stat(path.c_str(), &st);
        // The expected time is read back from the file rather than taken from the clock, so it
        // matches what the handler gets from its own stat to the second.
        mtime = st.st_mtime;
    }
    ~TempFile() {
        // The file has to go first, because rmdir removes only an empty directory.
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    std::string dir, path;
    int64_t mtime = 0;
};

TEST(VQCmdFstat, RecordsBecomeEntriesByActionLockAndDeletion) {
    TempFile local;
    // When entry is false, the four values after it are fillers: the loop moves on before it
    // compares them.
    struct Case {
        const char* what;
        Pairs record;
        int includeDeleted;
        bool entry;
        int64_t size, time;
        int kind, locked;
    } cases[] = {
        {"opened for add, local file present: local size and time, locked",
         {{"depotFile", "//depot/a.txt"},
          {"clientFile", local.path},
          {"action", "add"},
          {"fileSize", "99"}},
         0,
         true,
         12,
         local.mtime,
         FtpFileEntry::File,
         1},
        {"opened for edit reads the local file too, but is not locked",
         {{"depotFile", "//depot/a.txt"},
          {"clientFile", local.path},
          {"headTime", "5"},
          {"action", "edit"}},
         0,
         true,
         12,
         local.mtime,
         FtpFileEntry::File,
         0},
        {"deleted at head and not opened: no entry",
         {{"depotFile", "//depot/d.txt"}, {"clientFile", "/w/d.txt"}, {"headAction", "delete"}},
         0,
         false,
         0,
         0,
         0,
         0},
        {"deleted at head, with deleted files asked for",
         {{"depotFile", "//depot/d.txt"}, {"clientFile", "/w/d.txt"}, {"headAction", "delete"}},
         1,
         true,
         0,
         0,
         FtpFileEntry::File,
         0},
        {"opened for delete: no entry",
         {{"clientFile", "/w/d.txt"}, {"action", "delete"}},
         0,
         false,
         0,
         0,
         0,
         0},
        {"exclusive type not opened here: not locked",
         {{"clientFile", "/w/x.bin"}, {"headType", "binary+l"}, {"fileSize", "7"}},
         0,
         true,
         7,
         0,
         FtpFileEntry::File,
         0},
        {"exclusive type opened here: locked",
         {{"clientFile", "/w/x.bin"}, {"headType", "text+Fl"}, {"action", "integrate"}},
         0,
         true,
         0,
         0,
         FtpFileEntry::File,
         1},
        {"our lock marks it locked in any case",
         {{"clientFile", "/w/y"}, {"ourLock", ""}},
         0,
         true,
         0,
         0,
         FtpFileEntry::File,
         1},
        {"headTime only until a time is set; headModTime always",
         {{"clientFile", "/w/t"}, {"headTime", "10"}, {"headTime", "20"}, {"headModTime", "30"}},
         0,
         true,
         0,
         30,
         FtpFileEntry::File,
         0},
        {"first headTime wins",
         {{"clientFile", "/w/t"}, {"headTime", "10"}, {"headTime", "20"}},
         0,
         true,
         0,
         10,
         FtpFileEntry::File,
         0},
        {"symbolic link",
         {{"clientFile", "/w/l"}, {"headType", "symlink"}},
         0,
         true,
         0,
         0,
         FtpFileEntry::Symlink,
         0},
    };
    for (const Case& c : cases) {
        FtpFileList out;
        VQCmdFstat h(&out, c.includeDeleted);
        // The temporary directory is the root in every case, so a.txt may be read from disk while
        // the /w/ paths lie outside it. That is why the opened /w/x.bin keeps size 0.
        h.SetWorkspaceRoot(StrPtr(local.dir.data(), static_cast<uint32_t>(local.dir.size())));
        Record(h, c.record);
        Error e;
        // A record that yields no entry is still a success: the deleted files give 1 with an empty
        // list.
        EXPECT_EQ(h.Result(&e), 1) << c.what;
        // This must be an ASSERT, since the entry is dereferenced below.
        ASSERT_EQ(out.Count(), c.entry ? 1 : 0) << c.what;
        if (!c.entry)
            continue;
        FtpFileEntry* f = out.Get(0);
        // For the file opened for add, the 12 bytes on disk win over the fileSize of 99 in the
        // record. For x.bin, which is not opened, the record's 7 stands.
        EXPECT_EQ(f->size, c.size) << c.what;
        // With headTime 10, headTime 20 and headModTime 30, the first sets 10, the second is
        // passed over because a time is set, and the last replaces it with 30. For the opened
        // a.txt the local time wins over headTime 5.
        EXPECT_EQ(f->time.seconds, c.time) << c.what;
        EXPECT_EQ(f->kind, c.kind) << c.what;
        // The +l in a type counts only together with an action: binary+l alone gives 0, text+Fl
        // with integrate gives 1. An add or an ourLock field is enough without it, while a plain
        // edit is not.
        EXPECT_EQ(f->locked, c.locked) << c.what;
    }
}

// The server names the local path: a file outside the workspace is never read.
TEST(VQCmdFstat, LocalFilesOutsideTheWorkspaceAreNotRead) {
    TempFile local;
    for (const char* root : {"/nonexistent-root", ""}) {
        FtpFileList out;
        VQCmdFstat h(&out, 0);
        // The root has to be set before the record is fed, because the entry is built as the
        // record arrives: the count below is already 1 without a call to Result.
        h.SetWorkspaceRoot(root);
        Record(h, {{"clientFile", local.path}, {"action", "add"}, {"fileSize", "99"}});
        ASSERT_EQ(out.Count(), 1);
        // An add would normally take the size from disk, here 12. The record's 99 shows that the
        // file was left alone.
        EXPECT_EQ(out.Get(0)->size, 99) << root;
        // The record carries no time, so the field stays 0 unless the local file was consulted.
        EXPECT_EQ(out.Get(0)->time.seconds, 0) << root;
    }
    FtpFileList out;
    VQCmdFstat h(&out, 0);
    h.SetWorkspaceRoot(StrPtr(local.dir.data(), static_cast<uint32_t>(local.dir.size())));
    // The directory is "/tmp/" plus a name, and substr(5) drops those five characters. For
    // /tmp/vqcmdtest.abc this gives /tmp/vqcmdtest.abc/../vqcmdtest.abc/a.txt, a path that steps
    // out of the root and back in.
    std::string escape = local.dir + "/../" + local.dir.substr(5) + "/a.txt";
    // There is no fileSize in this record, so a size of 12 can only come from the disk.
    Record(h, {{"clientFile", escape}, {"action", "add"}});
    ASSERT_EQ(out.Count(), 1);
    EXPECT_EQ(out.Get(0)->size, 12); // the same file, reached inside the root
}

TEST(VQCmdFstat, EntryCarriesDepotFieldsWhenPresent) {
    FtpFileList out;
    // Deleted files are asked for here, otherwise the headAction of delete would keep the record
    // out of the list.
    VQCmdFstat h(&out, 1);
    Record(h, {{"depotFile", "//depot/d.txt"},
               {"clientFile", "/w/d.txt"},
               {"headAction", "delete"},
               {"headRev", "3"}});
    ASSERT_EQ(out.Count(), 1);
    EXPECT_EQ(S(out.Get(0)->localPath), "/w/d.txt");
    EXPECT_EQ(S(out.Get(0)->depotFile), "//depot/d.txt");
    EXPECT_EQ(S(out.Get(0)->headAction), "delete");
    // The revision arrives as the text "3" and is kept as a number.
    EXPECT_EQ(out.Get(0)->headRev, 3);
}

// Each handler with a text its command may answer harmlessly, and one it may not.
TEST(VQCmd, HarmlessErrorsLeaveTheCallerClean) {
    // The factories below capture both lists by reference, and the handlers they make write to
    // them, so the lists are declared first to outlive both.
    FtpFileList files;
    FtpNameList names;
    struct Case {
        // A factory rather than a handler, because a row needs up to two fresh ones: the real
        // error must meet a handler that has not seen the harmless one.
        std::function<std::unique_ptr<VQCmd>()> make;
        const char* harmless; // null: the handler has none
        // Read only when harmless is set, so the value in the rows with a null text is not
        // checked. VQCmdInteg answers 2 for revisions already integrated, which sets that case
        // apart from the plain success of 1.
        int cleanResult;
    } cases[] = {
        {[&] { return std::make_unique<VQCmdFstat>(&files, 0); },
         "//ws/x - file(s) not in client view.", 1},
        {[&] { return std::make_unique<VQCmdFstat>(&files, 0); }, "//ws/x - no such file(s).", 1},
        {[&] { return std::make_unique<VQCmdFstat>(&files, 0); },
         "Protections table: access denied.", 1},
        {[&] { return std::make_unique<VQCmdFstat>(&files, 0); },
         "You don't have no permission for operation on file(s).", 1},
        {[&] { return std::make_unique<VQCmdFstat>(&files, 0); }, "no mappings in client view.", 1},
        {[] { return std::make_unique<VQCmdInteg>(); },
         "//depot/b - all revision(s) already integrated.", 2},
        {[] { return std::make_unique<VQCmdLogin>("pw"); },
         "'login' not necessary, no password set for this user.", 1},
        {[] { return std::make_unique<VQCmdResolve>(); }, "/w/a - no file(s) to resolve.", 1},
        {[&] { return std::make_unique<VQCmdRevert>(&names); },
         "/w/a - File(s) not opened for edit.", 1},
        {[&] { return std::make_unique<VQCmdRevert>(&names); },
         "File(s) not opened on this client.", 1},
        {[] { return std::make_unique<VQCmdSync>(); }, "//ws/... - file(s) up-to-date.", 1},
        {[] { return std::make_unique<VQCmdSync>(); }, "//ws/a - no such file(s).", 1},
        {[] { return std::make_unique<VQCmdSync>(); }, "//ws/a - no file(s) at that revision.", 1},
        {[] { return std::make_unique<VQCmdSilent>(); }, nullptr, 1},
        {[&] { return std::make_unique<VQCmdChanges>("ws", &names); }, nullptr, 1},
        {[&] { return std::make_unique<VQCmdOpened>(0, &names); }, nullptr, 1},
        {[&] { return std::make_unique<VQCmdDirs>(&files); }, nullptr, 1},
        {[] { return std::make_unique<VQCmdClients>("ws"); }, nullptr, 0},
        {[] { return std::make_unique<VQCmdLock>(); }, nullptr, 0},
    };
    for (const Case& c : cases) {
        if (c.harmless) {
            auto h = c.make();
            Error reported;
            reported.Set(kServerError) << c.harmless;
            h->HandleError(&reported);
            // HandleError clears the very error it was passed, so whoever reported it also sees it
            // as gone.
            EXPECT_FALSE(reported.Test()) << c.harmless;
            Error caller;
            EXPECT_EQ(h->Result(&caller), c.cleanResult) << c.harmless;
            EXPECT_FALSE(caller.Test()) << c.harmless;
        }
        auto h = c.make();
        // Run for every row, including those with no harmless text: no handler in the table may
        // swallow this one.
        ServerError(*h, "Path //elsewhere/x is not under the client's root.");
        Error caller;
        EXPECT_EQ(h->Result(&caller), 0);
        // The server's wording must come through unchanged and with its severity, with no prefix
        // from the handler.
        EXPECT_EQ(Text(caller), "Path //elsewhere/x is not under the client's root.");
        EXPECT_EQ(caller.GetSeverity(), E_FAILED);
    }
}

// A server error read as the client reads it: its formats and values from
// one message. Harmless or not, it is what its formatted text says.
TEST(VQCmd, HarmlessnessFollowsTheFormattedTextWhereverTheWordsLie) {
    // The words must stand unbroken in the final text. "%a% such file(s)." matches with a = "no"
    // and not with "one", and %% leaves a percent sign in the middle of them. In a section with a
    // bar, a path that has a value selects the part before the bar, so the words after it are not
    // shown.
    struct Case {
        const char* fmt;
        Pairs values;
        bool harmless;
    } cases[] = {
        {"%path% - no such file(s).", {{"path", "//ws/a"}}, true},
        {"%path% - no such file(s).", {}, true},
        {"no such file(s): %path%", {{"path", "//ws/a"}}, true},
        {"%path%", {{"path", "//ws/a - no such file(s)."}}, true},
        {"%a% such file(s).", {{"a", "no"}}, true},
        {"%a% such file(s).", {{"a", "one"}}, false},
        {"%'no such file(s)'% %path%", {{"path", "//ws/a"}}, true},
        // A section is dropped with its empty value, words and all.
        {"[%path% - no such file(s)]", {{"path", ""}}, false},
        {"[%path% - no such file(s)]", {{"path", "//ws/a"}}, true},
        {"[%path% is here| - no such file(s)]", {{"path", "//ws/a"}}, false},
        {"[%path% is here| - no such file(s)]", {{"path", ""}}, true},
        {"%path% - no such file%%(s).", {{"path", "//ws/a"}}, false},
        {"%path% - no such fi%le(s).", {{"path", "//ws/a"}}, false},
        // A localised format is what is shown, so it is what counts.
        {"%path% - no such file(s).",
         {{"path", "//ws/a"}, {"lfmt0", "%path% - keine Datei."}},
         false},
        {"%path% - keine Datei.",
         {{"path", "//ws/a"}, {"lfmt0", "%path% - no such file(s)."}},
         true},
        {"%path% - locked.", {{"path", "//ws/a"}}, false},
    };
    // Every row has this same code, harmless or not, so the verdict cannot rest on the message
    // number. It is turned into decimal text because the dictionary carries strings.
    const std::string code = std::to_string(MessageId::Code(E_WARN, 0, 17, ES_SERVER, 127));
    for (const Case& c : cases) {
        StrBufDict message;
        message.SetVar("code0", StrPtr(code.c_str()));
        // The 0 in code0, fmt0 and lfmt0 ties them to the first message, while its arguments are
        // stored under their own names.
        message.SetVar("fmt0", c.fmt);
        for (auto& v : c.values)
            message.SetVar(v.first, StrPtr(v.second.c_str()));
        Error reported;
        reported.UnMarshallFromDict(message);
        // Without this check a message that failed to unpack would look just like one the handler
        // had cleared, and the harmless rows would pass for nothing.
        ASSERT_TRUE(reported.Test()) << c.fmt;
        FtpFileList files;
        VQCmdFstat h(&files, 0);
        h.HandleError(&reported);
        EXPECT_EQ(!reported.Test(), c.harmless) << c.fmt;
        Error caller;
        // The message is only a warning, yet an unmatched one still makes the result 0.
        EXPECT_EQ(h.Result(&caller), c.harmless ? 1 : 0) << c.fmt;
    }

    // Any message of several may be the harmless one.
    Error two;
    // The harmless text comes first and another follows, so a handler that looked at only the last
    // message would miss it.
    two.Set(kServerError) << "//ws/a - no such file(s).";
    two.Set(kServerError) << "//ws/b - locked.";
    FtpFileList files;
    VQCmdFstat h(&files, 0);
    h.HandleError(&two);
    EXPECT_FALSE(two.Test());
    // Here the words sit in the message's own format instead of in its argument, as they do with
    // kServerError.
    const MessageId noSuchFile = {MessageId::Code(E_WARN, 0, 17, ES_SERVER, 127),
                                  "%path% - no such file(s)."};
    Error first;
    first.Set(noSuchFile) << "//ws/a";
    first.Set(kServerError) << "//ws/b - locked.";
    h.HandleError(&first);
    // The harmless warning clears the whole error, including the failure that was added after it.
    EXPECT_FALSE(first.Test());
}

TEST(VQCmd, TheLaterOfTwoErrorsIsKept) {
    VQCmdSilent h;
    ServerError(h, "first");
    ServerError(h, "second");
    Error caller;
    EXPECT_EQ(h.Result(&caller), 0);
    // The text is exactly "second": the new error replaces the kept one and is not appended to it.
    EXPECT_EQ(Text(caller), "second");
}

// An info line or a text that a handler has no use for fails the command.
TEST(VQCmd, UnwantedOutputFailsWithTheNoHandlerError) {
    FtpFileList files;
    FtpNameList names;
    StrBuf owner;
    // VQCmdFstat is in this list and in the one for texts, as separate objects, since it refuses
    // both kinds of output. A handler that has failed once could not show the second refusal.
    std::vector<std::unique_ptr<VQCmd>> infoFails;
    infoFails.push_back(std::make_unique<VQCmdChanges>("ws", &names));
    infoFails.push_back(std::make_unique<VQCmdClients>("ws"));
    infoFails.push_back(std::make_unique<VQCmdDirs>(&files));
    infoFails.push_back(std::make_unique<VQCmdFstat>(&files, 0));
    infoFails.push_back(std::make_unique<VQCmdLocker>(&owner));
    infoFails.push_back(std::make_unique<VQCmdOpened>(0, &names));
    for (auto& h : infoFails) {
        // WriteInfo returns nothing, so the refusal shows only when Result is asked.
        h->WriteInfo('0', "a line nobody asked for");
        Error caller;
        EXPECT_EQ(h->Result(&caller), 0);
        EXPECT_EQ(Text(caller), "Internal error: No handler for Vorquill client output.");
    }
    StrBuf printed;
    std::vector<std::unique_ptr<VQCmd>> textFails;
    textFails.push_back(std::make_unique<VQCmdSilent>());
    textFails.push_back(std::make_unique<VQCmdSync>());
    textFails.push_back(std::make_unique<VQCmdFstat>(&files, 0));
    for (auto& h : textFails) {
        h->WriteText("bytes", 5);
        Error caller;
        EXPECT_EQ(h->Result(&caller), 0);
        EXPECT_EQ(Text(caller), "Internal error: No handler for Vorquill client output.");
    }
    VQCmdPrint print(&printed);
    // The pieces are joined as they come, with nothing put between them: 9 bytes and 3 bytes give
    // "line one\ntwo".
    print.WriteText("line one\n", 9);
    print.WriteText("two", 3);
    Error caller;
    EXPECT_EQ(print.Result(&caller), 1);
    EXPECT_EQ(S(printed), "line one\ntwo");

    VQCmdLogin login("pw");
    Record(login, {{"User", "ann"}});
    // A record alone does not count as a successful login.
    EXPECT_EQ(login.Result(&caller), 0);
}

TEST(VQCmdLock, AlreadyLockedByMeansNotLockedWhateverFollows) {
    // Each feed plays a whole command's output into a new handler, which lets the rows vary the
    // order as well as the content.
    struct Case {
        const char* what;
        std::function<void(VQCmdLock&)> feed;
        int result;
    } cases[] = {
        {"a record",
         [](VQCmdLock& h) {
             Record(h, {{"depotFile", "//depot/a"}});
         },
         1},
        {"a plain info line", [](VQCmdLock& h) { h.WriteInfo('0', "//depot/a - locking"); }, 1},
        {"already locked by",
         [](VQCmdLock& h) { h.WriteInfo('0', "//depot/a - already locked by bob@bob-ws"); }, 0},
        {"already locked by, then a record",
         [](VQCmdLock& h) {
             // The record that follows would give 1 by itself, so this row shows that the earlier
             // refusal sticks.
             h.WriteInfo('0', "//depot/a - already locked by bob@bob-ws");
             Record(h, {{"depotFile", "//depot/a"}});
         },
         0},
        {"already locked by, then another line",
         [](VQCmdLock& h) {
             h.WriteInfo('0', "//depot/a - already locked by bob@bob-ws");
             h.WriteInfo('0', "//depot/b - locking");
         },
         0},
        {"already locked by as an error",
         [](VQCmdLock& h) { ServerError(h, "//depot/a - already locked by bob@bob-ws"); }, 0},
        {"no output at all", [](VQCmdLock&) {}, 0},
    };
    for (const Case& c : cases) {
        VQCmdLock h;
        c.feed(h);
        Error caller;
        EXPECT_EQ(h.Result(&caller), c.result) << c.what;
        // A lock held by someone else is told by the result of 0 alone. Even when the server sends
        // it as an error, no error reaches the caller, and a command with no output looks the
        // same.
        EXPECT_FALSE(caller.Test()) << c.what;
    }
}

TEST(VQCmdLocker, OwnerIsTheUserOfTheRecordThatCarriesTheLock) {
    struct Case {
        const char* what;
        // The records are fed in this order to one handler, since the lock may be on any opener of
        // the file.
        std::vector<Pairs> records;
        int locks;
        const char* owner;
    } cases[] = {
        {"lock first, then an unlocked opener",
         {{{"user", "bob"}, {"action", "edit"}, {"ourLock", ""}},
          {{"user", "ann"}, {"action", "edit"}}},
         1,
         "bob"},
        {"unlocked opener first",
         {{{"user", "ann"}, {"action", "edit"}}, {{"user", "bob"}, {"otherLock", ""}}},
         1,
         "bob"},
        {"exclusive type", {{{"user", "ann"}, {"type", "binary+l"}, {"action", "edit"}}}, 1, "ann"},
        {"opened for add", {{{"user", "ann"}, {"action", "add"}}}, 1, "ann"},
        {"nobody locks", {{{"user", "ann"}, {"action", "edit"}, {"type", "text"}}}, 0, ""},
    };
    for (const Case& c : cases) {
        StrBuf owner;
        VQCmdLocker h(&owner);
        for (auto& r : c.records)
            Record(h, r);
        Error caller;
        // The result is 1 even when nobody holds a lock, so a caller has to ask LockCount to tell
        // the cases apart.
        EXPECT_EQ(h.Result(&caller), 1) << c.what;
        EXPECT_EQ(h.LockCount(), c.locks) << c.what;
        // In the first case ann's record comes after bob's but carries no lock, so it must not
        // overwrite the owner. An exclusive type or an add makes the opener the owner without a
        // lock field.
        EXPECT_EQ(S(owner), c.owner) << c.what;
    }
}

TEST(VQCmd, ListHandlersCollectWhatTheirRecordsName) {
    FtpNameList changes;
    VQCmdChanges ch("ann-ws", &changes);
    Record(ch, {{"change", "12"}, {"client", "ann-ws"}});
    Record(ch, {{"change", "13"}, {"client", "bob-ws"}});
    Record(ch, {{"change", "14"}, {"client", "ann-ws"}});
    // Change 13 belongs to another workspace and is dropped, leaving 12 and 14, so index 1 holds
    // 14.
    ASSERT_EQ(changes.Count(), 2);
    EXPECT_EQ(S(*changes.Get(1)), "14");

    VQCmdClients cl("ann-ws");
    // This name merely begins with the wanted one, which is not enough: the whole name has to
    // match.
    Record(cl, {{"client", "ann-ws2"}});
    Error e;
    EXPECT_EQ(cl.Result(&e), 0);
    Record(cl, {{"client", "ann-ws"}});
    // Result reports the state so far and may be asked again: it was 0 before the matching record
    // and is 1 after it.
    EXPECT_EQ(cl.Result(&e), 1);

    for (int numbered : {0, 1}) {
        FtpNameList opened;
        VQCmdOpened op(numbered, &opened);
        Record(op, {{"clientFile", "/w/a"}, {"change", "default"}});
        Record(op, {{"clientFile", "/w/b"}, {"change", "7"}});
        Record(op, {{"clientFile", "/w/c"}});
        // With numbered 0 both the default change and change 7 are kept, giving a and b. With
        // numbered 1 only b is left. The record without a change field is dropped either way, so b
        // is last in both lists.
        ASSERT_EQ(opened.Count(), numbered ? 1 : 2);
        EXPECT_EQ(S(*opened.Get(opened.Count() - 1)), "/w/b");
    }

    FtpNameList reverted;
    VQCmdRevert rv(&reverted);
    // The path is what stands before the '#', here //depot/a.txt. A reverted line with no '#' is
    // kept whole, as the third line shows.
    rv.WriteInfo('0', "//depot/a.txt#3 - was edit, reverted");
    rv.WriteInfo('0', "//depot/b.txt - was add, abandoned");
    rv.WriteInfo('0', "no hash here, reverted");
    Record(rv, {{"depotFile", "//depot/c.txt"}, {"action", "reverted"}});
    Record(rv, {{"depotFile", "//depot/d.txt"}, {"action", "abandoned"}});
    // Five reports give three names, because the abandoned files are left out both as a line and
    // as a record.
    ASSERT_EQ(reverted.Count(), 3);
    EXPECT_EQ(S(*reverted.Get(0)), "//depot/a.txt");
    EXPECT_EQ(S(*reverted.Get(1)), "no hash here, reverted");
    EXPECT_EQ(S(*reverted.Get(2)), "//depot/c.txt");

    FtpFileList dirs;
    VQCmdDirs d(&dirs);
    Record(d, {{"dir", "//depot/web"}});
    Record(d, {{"other", "x"}});
    ASSERT_EQ(dirs.Count(), 1);
    // A depot directory is stored in localPath, though it is not a local path. The record without
    // a dir field adds nothing.
    EXPECT_EQ(S(dirs.Get(0)->localPath), "//depot/web");
    EXPECT_EQ(dirs.Get(0)->kind, FtpFileEntry::Directory);
}

TEST(VQCmdLogin, AnswersThePromptWithThePassword) {
    VQCmdLogin h("s3cret");
    StrBuf response;
    Error e;
    StrPtr prompt("Enter password: ");
    h.Prompt(&prompt, &response, 1, &e);
    EXPECT_FALSE(e.Test());
    // The answer is the bare password, with no line end added.
    EXPECT_EQ(S(response), "s3cret");
}

// Each of the three fields is marked rq, which is what makes the form holding only User fail in
// the last block.
const char* const kUserDef = "User;code:651;rq;ro;len:32;;Email;code:652;fmt:R;rq;len:32;;"
                             "FullName;code:655;fmt:R;type:line;rq;len:32;;";

TEST(VQCmdSpec, ReadsFormsAsDataOrTaggedFieldsAndWritesThemBack) {
    {
        SpecDataTable table;
        StrBuf def;
        VQCmdSpec h(&table, &def);
        Record(h, {{"specdef", kUserDef},
                   {"data", "# A user.\nUser:\tann\n\nEmail:\tann@depot.example\n\n"
                            "FullName:\tAnn Example\n"}});
        Error e;
        ASSERT_EQ(h.Result(&e), 1) << Text(e);
        // The definition is handed out exactly as received, beside the parsed values.
        EXPECT_EQ(S(def), kUserDef);
        EXPECT_EQ(S(*table.Dict()->GetVar("FullName")), "Ann Example");
        StrBuf sent;
        Error ie;
        h.InputData(&sent, &ie);
        EXPECT_FALSE(ie.Test());
        // What goes back is built from the parsed fields, so the comment line of the original is
        // gone, while order, tabs and blank lines are as in the form received.
        EXPECT_EQ(S(sent), "User:\tann\n\nEmail:\tann@depot.example\n\nFullName:\tAnn Example\n");
    }
    {
        SpecDataTable table;
        StrBuf def;
        VQCmdSpec h(&table, &def);
        Record(h, {{"func", "ignored"}}); // no specdef: not a form
        Record(h, {{"specdef", kUserDef}, {"User", "bob"}, {"Email", "bob@depot.example"}});
        Error e;
        // FullName is missing here, yet the result is 1: fields that arrive tagged are not held to
        // the required ones, unlike a form sent as data.
        ASSERT_EQ(h.Result(&e), 1);
        EXPECT_EQ(S(*table.Dict()->GetVar("User")), "bob");
        // The definition travels in the same record as the fields but must not turn into a field
        // itself.
        EXPECT_EQ(table.Dict()->GetVar("specdef"), nullptr);
        EXPECT_EQ(table.Dict()->GetVar("func"), nullptr);
    }
    {
        SpecDataTable table;
        StrBuf def;
        VQCmdSpec h(&table, &def);
        Record(h, {{"specdef", "A;type:nonsense;;"}, {"data", "A:\tx\n"}});
        Error e;
        EXPECT_EQ(h.Result(&e), 0);
        EXPECT_EQ(Text(e), "Unknown type 'nonsense' for field 'A'.");
    }
    {
        SpecDataTable table;
        StrBuf def;
        VQCmdSpec h(&table, &def);
        Record(h, {{"specdef", kUserDef}, {"data", "User:\tann\n"}});
        Error e;
        EXPECT_EQ(h.Result(&e), 0); // a form the server sent without its required fields
        // A search rather than an equality, because the error may say more than this one sentence.
        EXPECT_NE(Text(e).find("Missing required field 'Email'."), std::string::npos);
    }
}

TEST(VQCmd, CopyErrorKeepsTextSeverityAndGeneric) {
    Error from;
    from.Set(MessageId{MessageId::Code(E_FAILED, 1, 17, ES_SERVER, 9), "File %f% gone."}) << "a";
    Error to;
    // The target already holds an error with generic 0, so the 17 and the count of 1 below show
    // that the copy replaces it instead of adding to it.
    to.Set(kServerError) << "older";
    VQCmd::CopyError(from, &to);
    EXPECT_EQ(Text(to), "File a gone.");
    EXPECT_EQ(to.GetSeverity(), E_FAILED);
    EXPECT_EQ(to.GetGeneric(), 17);
    EXPECT_EQ(to.GetIdCount(), 1);
}

} // namespace

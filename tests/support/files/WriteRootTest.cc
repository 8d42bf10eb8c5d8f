// Tests of writes confined beneath a root (FileSys::SetWriteRoot): every
// kind of write against a dangling or outward link, or a "..", at each
// component of its path, through the system's resolution beneath the root
// and through the walk that stands in where the system has none; and the
// removals of emptied parents and of trees, beneath the root whatever is
// swapped in on their way.
#include "support/files/FileSys.h"

#include "FilesTestDir.h"
#include "support/error/Error.h"
#include "support/files/MsgFiles.h"
#include "support/files/PosixFs.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class WriteRoot : public ::testing::Test {
protected:
    void TearDown() override { PosixFs::ClearFaults(); }
    // The test's directory with every link resolved (empty, and the test
    // failed, when it cannot be).
    std::string RealDir() {
        char buffer[PATH_MAX + 1];
        EXPECT_NE(nullptr, realpath(dir.Path().c_str(), buffer));
        return HasFailure() ? std::string() : std::string(buffer);
    }
    FilesTestDir dir;
};

// The ways a removal below a root is confined: by a write root (the
// system's resolution beneath it, or the walk that stands in for it), or
// bounded by its stop alone.
constexpr struct {
    const char* name;
    bool confined;
    bool walk;
} Confinements[] = {
    {"write root", true, false},
    {"write root, walked", true, true},
    {"bound alone", false, false},
};

} // namespace

namespace {

// A tree for the confinement rows: the root ws, and out beside it with a
// file of someone else's in it.
struct ConfinedTree {
    std::string top, root, out;
    explicit ConfinedTree(const std::string& at) : top(at), root(at + "/ws"), out(at + "/out") {
        EXPECT_EQ(0, mkdir(top.c_str(), 0755));
        EXPECT_EQ(0, mkdir(root.c_str(), 0755));
        EXPECT_EQ(0, mkdir(out.c_str(), 0755));
        EXPECT_EQ(0, mkdir((root + "/c").c_str(), 0755));
        WriteRaw(out + "/victim", "theirs");
    }
    // Whatever the outside directory holds beside its file, and the file.
    std::string Outside() const {
        std::string seen;
        for (const char* name : {"planted", "newdir", "x", "b", "t.tmp", "x.spare"})
            if (ExistsNoFollow(out + "/" + name))
                seen += std::string(" ") + name;
        return ReadRaw(out + "/victim") + seen;
    }
};

enum class Write { Open, Text, Parents, Unnamed, Spare, RenameOnto, Link, Truncate, Exclusive };

const char* Name(Write w) {
    static const char* const names[] = {"open",   "text",    "parents",  "unnamed",  "spare",
                                        "rename", "symlink", "truncate", "exclusive"};
    return names[static_cast<int>(w)];
}

// One write of the kind to path, confined to root; its Error.
Error WriteConfined(Write how, const std::string& root, const std::string& path) {
    Error e;
    const StrPtr rootText(root.c_str());
    std::unique_ptr<FileSys> f =
        MakeAt(how == Write::Link        ? FileType::Symlink
               : how == Write::Text      ? FileType::Text
               : how == Write::Exclusive ? FileType::Binary | FileType::Exclusive
                                         : FileType::Binary,
               path);
    f->SetWriteRoot(rootText);
    switch (how) {
    case Write::Open:
    case Write::Text:
    case Write::Exclusive:
        f->WriteWhole(StrPtr("mine"), &e);
        break;
    case Write::Parents:
        f->MakeParentDirs(StrPtr(path.c_str()), &e);
        break;
    case Write::Unnamed:
    case Write::Spare: {
        if (how == Write::Spare)
            PosixFs::InjectFault(PosixFs::OpOpenUnnamed, EOPNOTSUPP, 1);
        const std::string spare = path.substr(0, path.rfind('/')) + "/x.spare";
        f->OpenUnnamed(StrPtr(spare.c_str()), &e);
        if (!e.Test())
            f->Write("mine", 4, &e);
        if (!e.Test())
            f->Close(&e);
        if (!e.Test())
            f->Place(&e);
        break;
    }
    case Write::RenameOnto: {
        std::unique_ptr<FileSys> from = MakeAt(FileType::Binary, root + "/c/t.tmp");
        from->SetWriteRoot(rootText);
        from->WriteWhole(StrPtr("mine"), &e);
        if (!e.Test())
            from->Rename(f.get(), &e);
        break;
    }
    case Write::Link:
        f->WriteWhole(StrPtr("somewhere"), &e);
        break;
    case Write::Truncate:
        f->TruncateToZero(&e);
        break;
    }
    return e;
}

} // namespace

TEST_F(WriteRoot, AConfinedWriteNeverLeavesItsRoot) {
    // Every kind of write, to a path with a dangling or outward link (or a
    // "..") at each component, through the system's resolution beneath the
    // root and through the walk that stands in where it has none: nothing
    // outside changes and the write fails naming its path and the root. A
    // link in the last place is replaced by the writes that replace (a
    // rename, a placing), never written through; an exclusive create finds
    // the name taken, whichever way it was walked, so that a caller that
    // wants a fresh name tries another. A link that stays beneath the root
    // is followed where the system resolves beneath it, and refused by the
    // walk.
    const std::string d = RealDir();
    ASSERT_FALSE(d.empty());
    static const struct {
        const char* link; // beneath the root, nullptr for none
        const char* to;   // @OUT@: the outside directory
        const char* path; // written, beneath the root
    } rows[] = {
        {"a/b/x", "../../../out/planted", "a/b/x"},
        {"a/b/x", "@OUT@/victim", "a/b/x"},
        {"a/b", "../../out", "a/b/x"},
        {"a/b", "../../out/newdir", "a/b/x"},
        {"a/b", "@OUT@", "a/b/x"},
        {"a", "../out", "a/b/x"},
        {"a", "@OUT@/newdir", "a/b/x"},
        {nullptr, nullptr, "a/../../out/x"},
        {nullptr, nullptr, "new/../../out/b/x"},
        {"a/b/x", "../../c/inside", "a/b/x"},
    };
    const Write kinds[] = {Write::Open,    Write::Text,     Write::Parents,
                           Write::Unnamed, Write::Spare,    Write::RenameOnto,
                           Write::Link,    Write::Truncate, Write::Exclusive};
    int n = 0;
    for (bool walk : {false, true}) {
        for (Write how : kinds) {
            for (const auto& row : rows) {
                SCOPED_TRACE(std::string(Name(how)) + " " + row.path + " with " +
                             (row.link ? std::string(row.link) + " -> " + row.to : "no link") +
                             (walk ? ", walked" : ""));
                ConfinedTree tree(d + "/t" + std::to_string(n++));
                if (row.link) {
                    const std::string link = tree.root + "/" + row.link;
                    RunShell("mkdir -p '" + link.substr(0, link.rfind('/')) + "'");
                    std::string to = row.to;
                    if (to.rfind("@OUT@", 0) == 0)
                        to = tree.out + to.substr(5);
                    ASSERT_EQ(0, symlink(to.c_str(), link.c_str()));
                }
                if (how == Write::Truncate) {
                    WriteRaw(tree.out + "/x", "theirs too");
                    WriteRaw(tree.root + "/c/inside", "ours");
                }
                if (walk)
                    PosixFs::InjectFault(PosixFs::OpResolveBeneath, ENOSYS, -1);
                const std::string path = tree.root + "/" + row.path;
                Error e = WriteConfined(how, tree.root, path);
                PosixFs::ClearFaults();
                EXPECT_EQ(tree.Outside(), how == Write::Truncate ? "theirs x" : "theirs");
                if (how == Write::Truncate) {
                    EXPECT_EQ(ReadRaw(tree.out + "/x"), "theirs too");
                }
                const bool replaces =
                    how == Write::Unnamed || how == Write::Spare || how == Write::RenameOnto;
                const bool leafLink = row.link && std::string(row.link) == row.path;
                const bool inside = row.to && std::string(row.to).rfind("../../c/", 0) == 0;
                struct stat st;
                if (leafLink && how == Write::Parents) {
                    EXPECT_FALSE(e.Test()) << ErrorText(e); // its directories are there
                    continue;
                }
                if (leafLink && replaces) {
                    // The link itself is replaced by the file.
                    EXPECT_FALSE(e.Test()) << ErrorText(e);
                    EXPECT_EQ(0, lstat(path.c_str(), &st));
                    EXPECT_TRUE(S_ISREG(st.st_mode));
                    EXPECT_EQ(ReadRaw(path), "mine");
                    continue;
                }
                if (how == Write::Truncate && !e.Test() && !inside)
                    continue; // nothing there to truncate beneath the root
                if (inside && !walk &&
                    (how == Write::Open || how == Write::Text || how == Write::Truncate)) {
                    EXPECT_FALSE(e.Test()) << ErrorText(e);
                    EXPECT_EQ(ReadRaw(tree.root + "/c/inside"),
                              how == Write::Truncate ? "" : "mine");
                    continue;
                }
                // A link made where a link is fails on it, following nothing;
                // so does an exclusive create.
                const std::string cause =
                    leafLink && how == Write::Link ? "symlink: " + path + ": File exists"
                    : leafLink && how == Write::Exclusive
                        ? "open for write: " + path + ": File exists"
                        : "Can't write '" + path + "': its path leads out of '" + tree.root + "'";
                EXPECT_NE(ErrorText(e).find(cause), std::string::npos) << ErrorText(e);
            }
        }
    }
}

TEST_F(WriteRoot, AConfinedWriteFollowsALinkThatStaysBeneathItsRoot) {
    const std::string d = RealDir();
    ASSERT_FALSE(d.empty());
    ConfinedTree tree(d + "/t");
    ASSERT_EQ(0, mkdir((tree.root + "/a").c_str(), 0755));
    ASSERT_EQ(0, symlink("../c", (tree.root + "/a/b").c_str()));
    ASSERT_EQ(0, symlink("inside", (tree.root + "/c/x").c_str()));
    Error e = WriteConfined(Write::Open, tree.root, tree.root + "/a/b/new/y");
    EXPECT_TRUE(e.Test()); // its directory is not made
    e = WriteConfined(Write::Parents, tree.root, tree.root + "/a/b/new/y");
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    e = WriteConfined(Write::Open, tree.root, tree.root + "/a/b/new/y");
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(ReadRaw(tree.root + "/c/new/y"), "mine");
    // A dangling link that stays beneath it is written through, as before.
    e = WriteConfined(Write::Open, tree.root, tree.root + "/a/b/x");
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(ReadRaw(tree.root + "/c/inside"), "mine");
    EXPECT_EQ(tree.Outside(), "theirs");
    // Where the system cannot resolve beneath a root, no link is followed.
    PosixFs::InjectFault(PosixFs::OpResolveBeneath, ENOSYS, -1);
    e = WriteConfined(Write::Open, tree.root, tree.root + "/a/b/z");
    PosixFs::ClearFaults();
    EXPECT_NE(ErrorText(e).find("leads out of"), std::string::npos) << ErrorText(e);
    EXPECT_FALSE(ExistsNoFollow(tree.root + "/c/z"));
}

TEST_F(WriteRoot, RemovingEmptyParentsNeverFollowsALinkSwappedIn) {
    // While the emptied parents of a removed file go, another thread
    // exchanges their parent, again and again, with a link to an outside
    // directory that holds an empty directory of the same name (in every
    // other round with a lone .DS_Store in it). Whichever it finds at each
    // step, nothing outside is removed: confined by a write root (the
    // system's resolution or the walk), or bounded by removeStop alone.
    const std::string d = RealDir();
    ASSERT_FALSE(d.empty());
    const int rounds = 200;
    int n = 0;
    for (const auto& row : Confinements) {
        int removedOutside = 0;
        for (int r = 0; r < rounds; r++) {
            ConfinedTree tree(d + "/r" + std::to_string(n++));
            const std::string a = tree.root + "/a";
            const std::string swap = tree.root + "/a.swap";
            ASSERT_EQ(0, mkdir(a.c_str(), 0755));
            ASSERT_EQ(0, mkdir((a + "/b").c_str(), 0755));
            ASSERT_EQ(0, mkdir((tree.out + "/b").c_str(), 0755));
            if (r % 2)
                WriteRaw(tree.out + "/b/.DS_Store", "");
            ASSERT_EQ(0, symlink("../out", swap.c_str()));
            std::atomic<bool> stop{false};
            std::atomic<int> swaps{0};
            std::thread swapper([&] {
                while (!stop.load()) {
                    if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) ==
                        0)
                        swaps++;
                }
            });
            while (swaps.load() < 1 + r % 3) {
            }
            if (row.walk)
                PosixFs::InjectFault(PosixFs::OpResolveBeneath, ENOSYS, -1);
            const std::string path = a + "/b/file";
            std::unique_ptr<FileSys> f = MakeAt(FileType::Binary, path);
            if (row.confined)
                f->SetWriteRoot(StrPtr(tree.root.c_str()));
            f->removeStop.Assign(StrPtr(tree.root.c_str()));
            Error e;
            f->RemoveEmptyParents(StrPtr(path.c_str()), &e);
            PosixFs::ClearFaults();
            stop = true;
            swapper.join();
            if (!ExistsNoFollow(tree.out + "/b"))
                removedOutside++;
            EXPECT_EQ(ReadRaw(tree.out + "/victim"), "theirs");
        }
        EXPECT_EQ(0, removedOutside) << row.name << ": an outside directory removed in "
                                     << removedOutside << " of " << rounds << " rounds";
    }
}

TEST_F(WriteRoot, RemoveTreeStaysBeneathItsRoot) {
    // A tree removed beneath a write root, through a link that leads out
    // or with one inside it: what lies outside stays, a link is removed as
    // itself; the root itself is never removed.
    const std::string d = RealDir();
    ASSERT_FALSE(d.empty());
    static const struct {
        const char* removed; // beneath the root
        bool refused;        // leads out: nothing removed, the error says so
        const char* left;    // what stays beneath the root, space-separated
    } rows[] = {
        {"l/sub", true, "l t t/f t/in t/in/g t/out"},
        {"l", false, "t t/f t/in t/in/g t/out"},
        {"t", false, "l"},
        {"t/out/sub", true, "l t t/f t/in t/in/g t/out"},
        {".", false, ""},
    };
    int n = 0;
    for (bool walk : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.removed) + (walk ? ", walked" : ""));
            ConfinedTree tree(d + "/t" + std::to_string(n++));
            ASSERT_EQ(0, mkdir((tree.out + "/sub").c_str(), 0755));
            WriteRaw(tree.out + "/sub/f", "theirs");
            ASSERT_EQ(0, rmdir((tree.root + "/c").c_str()));
            ASSERT_EQ(0, symlink("../out", (tree.root + "/l").c_str()));
            ASSERT_EQ(0, mkdir((tree.root + "/t").c_str(), 0755));
            WriteRaw(tree.root + "/t/f", "ours");
            ASSERT_EQ(0, mkdir((tree.root + "/t/in").c_str(), 0755));
            WriteRaw(tree.root + "/t/in/g", "ours");
            ASSERT_EQ(0, symlink(tree.out.c_str(), (tree.root + "/t/out").c_str()));
            if (walk)
                PosixFs::InjectFault(PosixFs::OpResolveBeneath, ENOSYS, -1);
            const std::string path = tree.root + "/" + row.removed;
            std::unique_ptr<FileSys> f = MakeAt(FileType::Binary, path);
            f->SetWriteRoot(StrPtr(tree.root.c_str()));
            Error e;
            f->RemoveTree(StrPtr(path.c_str()), &e);
            PosixFs::ClearFaults();
            EXPECT_EQ(ReadRaw(tree.out + "/sub/f"), "theirs");
            EXPECT_EQ(tree.Outside(), "theirs");
            if (row.refused)
                EXPECT_NE(ErrorText(e).find("leads out of"), std::string::npos) << ErrorText(e);
            else
                EXPECT_FALSE(e.Test()) << ErrorText(e);
            std::string left;
            for (const char* name : {"l", "t", "t/f", "t/in", "t/in/g", "t/out"})
                if (ExistsNoFollow(tree.root + "/" + name))
                    left += std::string(left.empty() ? "" : " ") + name;
            EXPECT_EQ(left, row.left);
            EXPECT_TRUE(ExistsNoFollow(tree.root));
        }
    }
}

TEST_F(WriteRoot, ObjectsSharingARootDescriptorWriteBeneathIt) {
    // One descriptor of the root for many objects, opened at the first
    // write (the root made then): each object's write lands beneath it. A
    // root removed since, made again or not, is opened afresh; one moved
    // away with a link to elsewhere in its place is not followed.
    const std::string d = RealDir();
    ASSERT_FALSE(d.empty());
    ConfinedTree tree(d + "/t");
    const std::string root = tree.root + "/ann";
    auto shared = std::make_shared<WriteRootDir>(StrPtr(root.c_str()));
    auto write = [&](const std::string& name, bool unnamed) {
        const std::string path = root + "/" + name;
        std::unique_ptr<FileSys> f = MakeAt(FileType::Binary, path);
        f->ShareWriteRoot(shared);
        Error e;
        // As a session does: the parents made when missing.
        if (!ExistsNoFollow(path.substr(0, path.rfind('/'))))
            f->MakeParentDirs(StrPtr(path.c_str()), &e);
        if (unnamed) {
            const std::string spare = path.substr(0, path.rfind('/')) + "/x.spare";
            f->OpenUnnamed(StrPtr(spare.c_str()), &e);
            if (!e.Test())
                f->Write("mine", 4, &e);
            if (!e.Test())
                f->Close(&e);
            if (!e.Test())
                f->Place(&e);
        } else if (!e.Test()) {
            f->WriteWhole(StrPtr("mine"), &e);
        }
        return e.Test() ? ErrorText(e) : std::string();
    };
    EXPECT_EQ(write("a/x", true), "");
    EXPECT_EQ(ReadRaw(root + "/a/x"), "mine");
    const int fd = shared->Descriptor(false);
    ASSERT_GE(fd, 0);
    for (const char* name : {"y", "a/z", "b/w"}) {
        for (bool unnamed : {false, true}) {
            SCOPED_TRACE(std::string(name) + (unnamed ? ", unnamed" : ""));
            EXPECT_EQ(write(name, unnamed), "");
            EXPECT_EQ(ReadRaw(root + "/" + name), "mine");
            EXPECT_EQ(shared->Descriptor(false), fd);
            ASSERT_EQ(0, RunShell("rm -r '" + root + "/" + name + "'"));
        }
    }
    for (bool madeAgain : {true, false}) {
        for (const char* name : {"y", "a/z"}) {
            for (bool unnamed : {false, true}) {
                SCOPED_TRACE(std::string(name) + (unnamed ? ", unnamed" : "") +
                             (madeAgain ? ", the root made again" : ", the root removed"));
                ASSERT_EQ(0, RunShell("rm -r '" + root + "'"));
                if (madeAgain) {
                    ASSERT_EQ(0, RunShell("mkdir -p '" + root + "/a'"));
                }
                EXPECT_EQ(write(name, unnamed), "");
                EXPECT_EQ(ReadRaw(root + "/" + name), "mine");
            }
        }
    }
    ASSERT_EQ(0, rename(root.c_str(), (tree.root + "/moved").c_str()));
    ASSERT_EQ(0, symlink(tree.out.c_str(), root.c_str()));
    write("q", true);
    write("q2", false);
    EXPECT_EQ(tree.Outside(), "theirs");
    EXPECT_FALSE(ExistsNoFollow(tree.out + "/q"));
    EXPECT_FALSE(ExistsNoFollow(tree.out + "/q2"));
}

namespace {

// Exchanges the entries at a and b (a directory and a link), again and
// again, from the first call until Stop; Started waits for the first swaps.
class Swapper {
public:
    Swapper(const std::string& a, const std::string& b)
        : thread([this, a, b] {
              while (!stop.load())
                  if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
                      swaps++;
          }) {}
    ~Swapper() { Stop(); }
    void Started(int count) {
        while (swaps.load() < count) {
        }
    }
    void Stop() {
        stop = true;
        if (thread.joinable())
            thread.join();
    }

private:
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread thread;
};

} // namespace

TEST_F(WriteRoot, EmptiedParentsLoneDsStoreStepNeverFollowsALinkSwappedIn) {
    // The emptied parent a/b is a link to an outside directory holding a
    // lone .DS_Store by the time the step that empties it looks inside: its
    // removal as a directory fails as a full one's does (the fault stands
    // in for a directory swapped for the link just after), and the step
    // then never removes the outside .DS_Store, however the removal is
    // confined.
    const std::string d = RealDir();
    ASSERT_FALSE(d.empty());
    int n = 0;
    for (const auto& row : Confinements) {
        SCOPED_TRACE(row.name);
        ConfinedTree tree(d + "/s" + std::to_string(n++));
        const std::string b = tree.root + "/a/b";
        ASSERT_EQ(0, mkdir((tree.root + "/a").c_str(), 0755));
        ASSERT_EQ(0, mkdir((tree.out + "/b").c_str(), 0755));
        WriteRaw(tree.out + "/b/.DS_Store", "theirs");
        ASSERT_EQ(0, symlink((tree.out + "/b").c_str(), b.c_str()));
        if (row.walk)
            PosixFs::InjectFault(PosixFs::OpResolveBeneath, ENOSYS, -1);
        PosixFs::InjectFault(PosixFs::OpRmdir, ENOTEMPTY, 1);
        const std::string path = b + "/file";
        std::unique_ptr<FileSys> f = MakeAt(FileType::Binary, path);
        if (row.confined)
            f->SetWriteRoot(StrPtr(tree.root.c_str()));
        f->removeStop.Assign(StrPtr(tree.root.c_str()));
        Error e;
        f->RemoveEmptyParents(StrPtr(path.c_str()), &e);
        PosixFs::ClearFaults();
        EXPECT_EQ(ReadRaw(tree.out + "/b/.DS_Store"), "theirs");
        EXPECT_TRUE(ExistsNoFollow(tree.root + "/a"));
    }
}

TEST_F(WriteRoot, RemoveTreeNeverFollowsALinkSwappedInForADirectory) {
    // A directory inside the tree (t/in) is exchanged, again and again,
    // with a link to an outside directory while the tree is removed:
    // whichever it finds, what lies outside stays.
    const std::string d = RealDir();
    ASSERT_FALSE(d.empty());
    const int rounds = 200;
    int n = 0;
    for (bool confined : {true, false}) {
        int removedOutside = 0;
        for (int r = 0; r < rounds; r++) {
            ConfinedTree tree(d + "/u" + std::to_string(n++));
            const std::string t = tree.root + "/t";
            ASSERT_EQ(0, mkdir(t.c_str(), 0755));
            ASSERT_EQ(0, mkdir((t + "/in").c_str(), 0755));
            for (const char* name : {"f", "g", "h"})
                WriteRaw(t + "/in/" + name, "ours");
            ASSERT_EQ(0, symlink(tree.out.c_str(), (tree.root + "/in.swap").c_str()));
            Swapper swapper(t + "/in", tree.root + "/in.swap");
            swapper.Started(1 + r % 3);
            std::unique_ptr<FileSys> f = MakeAt(FileType::Binary, t);
            if (confined)
                f->SetWriteRoot(StrPtr(tree.root.c_str()));
            Error e;
            f->RemoveTree(StrPtr(t.c_str()), &e);
            swapper.Stop();
            if (tree.Outside() != "theirs")
                removedOutside++;
        }
        EXPECT_EQ(0, removedOutside)
            << (confined ? "confined" : "unconfined") << ": outside files removed in "
            << removedOutside << " of " << rounds << " rounds";
    }
}

TEST_F(WriteRoot, NoConfinedWriteReachesTheReservedDirectory) {
    // The reserved directory lies beneath the root, reached by links of
    // other names: to the directory (whole or as a parent), to a file in
    // it, a dangling one to a name in it, and through a parent that is a
    // link. Every kind of write through each fails naming the place it
    // would land in, and nothing in the directory changes; writes beside
    // it go on.
    const std::string d = RealDir();
    ASSERT_FALSE(d.empty());
    FileSys::ReserveDirName(".kept");
    struct Unreserve {
        ~Unreserve() { FileSys::ReserveDirName(nullptr); }
    } unreserve;
    static const struct {
        const char* link;
        const char* to;
        const char* path;
        bool parentMissing; // a write that makes no parents fails for that
    } rows[] = {
        {"l", ".kept", "l/state", false},      {"l", ".kept", "l/new", false},
        {"l", ".kept", "l/newdir/y", true},    {"c/x", "../.kept/state", "c/x", false},
        {"c/x", "../.kept/new", "c/x", false}, {"c/up", "..", "c/up/.KEPT/state", true},
        {"c/x", "../l/state", "c/x", false},
    };
    const Write kinds[] = {Write::Open,    Write::Text,     Write::Parents,
                           Write::Unnamed, Write::Spare,    Write::RenameOnto,
                           Write::Link,    Write::Truncate, Write::Exclusive};
    auto kept = [](const std::string& root) {
        std::string seen;
        for (const char* name : {"new", "newdir", "y", "t.tmp", "x.spare"})
            if (ExistsNoFollow(root + "/.kept/" + name))
                seen += std::string(" ") + name;
        return ReadRaw(root + "/.kept/state") + seen;
    };
    int n = 0;
    for (Write how : kinds) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(Name(how)) + " " + row.path + " with " + row.link + " -> " +
                         row.to);
            ConfinedTree tree(d + "/k" + std::to_string(n++));
            ASSERT_EQ(0, mkdir((tree.root + "/.kept").c_str(), 0755));
            WriteRaw(tree.root + "/.kept/state", "state");
            ASSERT_EQ(0, symlink(".kept", (tree.root + "/l").c_str()));
            if (std::string(row.link) != "l") {
                ASSERT_EQ(0, symlink(row.to, (tree.root + "/" + row.link).c_str()));
            }
            const std::string path = tree.root + "/" + row.path;
            Error e = WriteConfined(how, tree.root, path);
            EXPECT_EQ(kept(tree.root), "state");
            const bool leafLink = std::string(row.link) == row.path;
            const bool replaces =
                how == Write::Unnamed || how == Write::Spare || how == Write::RenameOnto;
            if (leafLink && (replaces || how == Write::Parents)) {
                // The link itself is replaced (its directory is the root),
                // or its directories are there.
                EXPECT_FALSE(e.Test()) << ErrorText(e);
                continue;
            }
            if (leafLink && how == Write::Link) {
                EXPECT_NE(ErrorText(e).find("File exists"), std::string::npos) << ErrorText(e);
                continue;
            }
            if (how == Write::Truncate && !e.Test())
                continue; // nothing there to truncate
            const bool missing = row.parentMissing && how != Write::Parents;
            EXPECT_NE(ErrorText(e).find(missing ? "No such file" : "no write here may reach"),
                      std::string::npos)
                << ErrorText(e);
        }
    }
    // Beside it, and in a directory that only begins with its name.
    ConfinedTree tree(d + "/beside");
    ASSERT_EQ(0, mkdir((tree.root + "/.kept").c_str(), 0755));
    for (const char* path : {"c/ok", ".kept2/ok", "c/.keptx"}) {
        for (Write how : {Write::Open, Write::Unnamed}) {
            SCOPED_TRACE(std::string(Name(how)) + " " + path);
            WriteConfined(Write::Parents, tree.root, tree.root + "/" + path);
            Error e = WriteConfined(how, tree.root, tree.root + "/" + path);
            EXPECT_FALSE(e.Test()) << ErrorText(e);
            EXPECT_EQ(ReadRaw(tree.root + "/" + path), "mine");
        }
    }
    // Removals: emptied parents in it stay, and a tree that holds it
    // keeps it.
    ASSERT_EQ(0, mkdir((tree.root + "/.kept/sub").c_str(), 0755));
    ASSERT_EQ(0, symlink(".kept", (tree.root + "/l").c_str()));
    std::unique_ptr<FileSys> f = MakeAt(FileType::Binary, tree.root + "/l/sub/file");
    f->SetWriteRoot(StrPtr(tree.root.c_str()));
    Error e;
    f->RemoveEmptyParents(StrPtr((tree.root + "/l/sub/file").c_str()), &e);
    EXPECT_TRUE(ExistsNoFollow(tree.root + "/.kept/sub"));
    ASSERT_EQ(0, RunShell("mkdir -p '" + tree.root + "/t/.kept' && touch '" + tree.root +
                          "/t/.kept/state' '" + tree.root + "/t/f'"));
    f->RemoveTree(StrPtr((tree.root + "/t").c_str()), &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_TRUE(ExistsNoFollow(tree.root + "/t/.kept/state"));
    EXPECT_FALSE(ExistsNoFollow(tree.root + "/t/f"));
}

TEST_F(WriteRoot, AKeptRootMovedAsideIsLeftForTheOneAtItsName) {
    // A root shared by many objects is moved aside after its first write,
    // with a new directory made at its name or none: each later write
    // lands at its path (the root made again when missing), none in the
    // directory moved aside, in the root and below it, an upload's file
    // too when its own directory is moved aside after it was opened.
    const std::string d = RealDir();
    ASSERT_FALSE(d.empty());
    int n = 0;
    for (bool madeAgain : {true, false}) {
        for (const char* name : {"y", "a/z"}) {
            for (bool unnamed : {false, true}) {
                SCOPED_TRACE(std::string(name) + (unnamed ? ", unnamed" : "") +
                             (madeAgain ? ", a new root made" : ", none made"));
                ConfinedTree tree(d + "/m" + std::to_string(n++));
                const std::string root = tree.root + "/ann";
                ASSERT_EQ(0, mkdir(root.c_str(), 0755));
                auto shared = std::make_shared<WriteRootDir>(StrPtr(root.c_str()));
                auto object = [&](const std::string& at) {
                    std::unique_ptr<FileSys> f = MakeAt(FileType::Binary, (root + "/").append(at));
                    f->ShareWriteRoot(shared);
                    return f;
                };
                Error e;
                object("first")->WriteWhole(StrPtr("first"), &e);
                ASSERT_FALSE(e.Test()) << ErrorText(e);
                ASSERT_EQ(0, rename(root.c_str(), (root + ".aside").c_str()));
                if (madeAgain) {
                    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
                }
                std::unique_ptr<FileSys> f = object(name);
                f->MakeParentDirs(StrPtr((root + "/" + name).c_str()), &e);
                if (unnamed) {
                    f->OpenUnnamed(StrPtr((root + "/" + name + ".spare").c_str()), &e);
                    if (!e.Test())
                        f->Write("mine", 4, &e);
                    if (!e.Test())
                        f->Close(&e);
                    // The upload's own directory goes aside too.
                    const std::string parent = root + "/" + name;
                    const std::string up = parent.substr(0, parent.rfind('/'));
                    if (rename(up.c_str(), (up + ".away").c_str()) != 0) {
                        ADD_FAILURE() << up << " is not there to move aside";
                        continue;
                    }
                    if (!e.Test())
                        f->Place(&e);
                } else if (!e.Test()) {
                    f->WriteWhole(StrPtr("mine"), &e);
                }
                EXPECT_FALSE(e.Test()) << ErrorText(e);
                EXPECT_EQ(ReadRaw(root + "/" + name), "mine");
                EXPECT_FALSE(ExistsNoFollow(root + ".aside/" + name));
                EXPECT_EQ(ReadRaw(root + ".aside/first"), "first");
            }
        }
    }
}

namespace {

// Moves a directory aside, to dir + to, at a call of the files module
// (PosixFs::InjectBefore), after skipping as many: what another process may
// do at any moment. Then arms the next move, if any.
struct MoveAside {
    std::string dir;
    bool madeAgain;
    const char* to = ".away";
    int skip = 0;
    PosixFs::Op at = PosixFs::OpLink;
    MoveAside* next = nullptr;
    void Arm() { PosixFs::InjectBefore(at, &MoveAside::Run, this); }
    static void Run(void* arg) {
        auto* m = static_cast<MoveAside*>(arg);
        if (m->skip-- > 0) {
            m->Arm();
            return;
        }
        EXPECT_EQ(0, rename(m->dir.c_str(), (m->dir + m->to).c_str()));
        if (m->madeAgain) {
            EXPECT_EQ(0, mkdir(m->dir.c_str(), 0755));
        }
        if (m->next)
            m->next->Arm();
    }
};

// An upload's file for dir/t, confined beneath root, written "mine" and
// closed: without a name, or under the spare name dir/t.spare.
std::unique_ptr<FileSys> WrittenUnnamed(const std::string& root, const std::string& dir,
                                        bool unnamed, Error* e) {
    std::unique_ptr<FileSys> f = MakeAt(FileType::Binary, dir + "/t");
    f->SetWriteRoot(StrPtr(root.c_str()));
    if (!unnamed)
        PosixFs::InjectFault(PosixFs::OpOpenUnnamed, EOPNOTSUPP, -1);
    f->OpenUnnamed(StrPtr((dir + "/t.spare").c_str()), e);
    if (!e->Test())
        f->Write("mine", 4, e);
    if (!e->Test())
        f->Close(e);
    return f;
}

} // namespace

TEST_F(WriteRoot, AnUploadsDirectoryMovedAsideWhileItIsPlacedGetsNothingOfIt) {
    // The upload's directory is checked against its name before the
    // placing; here it goes aside just after that check, at the link or
    // rename that places the file. The file still ends at its path, and
    // the directory moved aside keeps what it held, no more.
    struct Row {
        const char* name;
        bool unnamed;     // the file system has unnamed files
        bool targetThere; // a file has the name already
        PosixFs::Op at;   // the call in whose window it moves
        bool madeAgain;   // a new directory is made at the name
    };
    const Row rows[] = {
        {"unnamed, new, at the link", true, false, PosixFs::OpLink, false},
        {"unnamed, new, at the link, made again", true, false, PosixFs::OpLink, true},
        {"unnamed, replacing, at the link", true, true, PosixFs::OpLink, false},
        {"unnamed, replacing, at the rename", true, true, PosixFs::OpRename, true},
        {"spare, new, at the rename", false, false, PosixFs::OpRename, false},
        {"spare, replacing, at the rename", false, true, PosixFs::OpRename, true},
    };
    char buffer[PATH_MAX + 1];
    ASSERT_NE(nullptr, realpath(dir.Path().c_str(), buffer));
    const std::string d = buffer;
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PosixFs::ClearFaults();
        ConfinedTree tree(d + "/p" + std::to_string(n++));
        const std::string up = tree.root + "/c";
        if (row.targetThere)
            WriteRaw(up + "/t", "old");
        Error e;
        std::unique_ptr<FileSys> f = WrittenUnnamed(tree.root, up, row.unnamed, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        MoveAside move{up, row.madeAgain};
        move.at = row.at;
        move.Arm();
        f->Place(&e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        f.reset();
        PosixFs::ClearFaults();
        EXPECT_EQ(ReadRaw(up + "/t"), "mine");
        EXPECT_FALSE(ExistsNoFollow(up + "/t.spare"));
        EXPECT_EQ(ReadRaw(up + ".away/t"), row.targetThere ? "old" : "");
        EXPECT_FALSE(ExistsNoFollow(up + ".away/t.spare"));
        if (!row.targetThere) {
            EXPECT_FALSE(ExistsNoFollow(up + ".away/t"));
        }
    }
}

TEST_F(WriteRoot, AnUploadWhoseDirectoryIsMovedAgainWhenPlacedOnceMoreIsRefusedLeavingNothing) {
    // Moved aside at its placing, then once more at its second placing:
    // refused, and no directory holds anything of it, nor is a descriptor
    // of it left open.
    struct Row {
        const char* name;
        bool unnamed;
        PosixFs::Op firstAt;
        int secondSkip; // renames before the one of the second placing
    };
    const Row rows[] = {{"unnamed", true, PosixFs::OpLink, 0},
                        {"spare", false, PosixFs::OpRename, 1}};
    char buffer[PATH_MAX + 1];
    ASSERT_NE(nullptr, realpath(dir.Path().c_str(), buffer));
    const std::string d = buffer;
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PosixFs::ClearFaults();
        ConfinedTree tree(d + "/q" + std::to_string(n++));
        const std::string up = tree.root + "/c";
        const std::vector<std::string> open = Names("/proc/self/fd");
        Error e;
        std::unique_ptr<FileSys> f = WrittenUnnamed(tree.root, up, row.unnamed, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        MoveAside second{up, false, ".again", row.secondSkip, PosixFs::OpRename};
        MoveAside first{up, false, ".away", 0, row.firstAt, &second};
        first.Arm();
        f->Place(&e);
        EXPECT_TRUE(e.MatchesId(MsgFiles::MovedWhilePlaced)) << ErrorText(e);
        f.reset();
        PosixFs::ClearFaults();
        EXPECT_EQ(open, Names("/proc/self/fd"));
        for (const char* at : {"", ".away", ".again"}) {
            SCOPED_TRACE(at);
            EXPECT_FALSE(ExistsNoFollow(up + at + "/t"));
            EXPECT_FALSE(ExistsNoFollow(up + at + "/t.spare"));
        }
    }
}

TEST_F(WriteRoot, AnUploadDroppedUnplacedLeavesNoSpareInItsDirectoryMovedAside) {
    // Under the spare name (no unnamed files), in a directory moved aside
    // before the upload was dropped: the spare goes from where it lies, and
    // whatever has its name at the path now is not touched.
    char buffer[PATH_MAX + 1];
    ASSERT_NE(nullptr, realpath(dir.Path().c_str(), buffer));
    const std::string d = buffer;
    int n = 0;
    for (bool madeAgain : {false, true}) {
        SCOPED_TRACE(madeAgain ? "a new directory made" : "none made");
        PosixFs::ClearFaults();
        ConfinedTree tree(d + "/s" + std::to_string(n++));
        const std::string up = tree.root + "/c";
        Error e;
        std::unique_ptr<FileSys> f = WrittenUnnamed(tree.root, up, false, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        MoveAside move{up, madeAgain};
        MoveAside::Run(&move);
        if (madeAgain)
            WriteRaw(up + "/t.spare", "theirs");
        f.reset();
        PosixFs::ClearFaults();
        EXPECT_FALSE(ExistsNoFollow(up + ".away/t.spare"));
        EXPECT_EQ(ReadRaw(up + "/t.spare"), madeAgain ? "theirs" : "");
    }
}

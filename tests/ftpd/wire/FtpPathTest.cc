/*
 * Checks, table by table, how FtpPath turns FTP arguments and local paths into one normal local
 * path under a root, and back into the form a client sees. Two entries behave differently and the
 * tests keep them apart: SetFtpPath stops at the root when ".." would climb past it, while
 * JoinLocal returns false and leaves the path as it was. Each row builds a new FtpPath, so nothing
 * carries over between rows. GetLocal and MakeFtpPath then show the same state from the local and
 * the FTP side.
 */
#include "ftpd/wire/FtpPath.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/common/StrTestHelpers.h"

namespace {

// The length comes from strlen, so the text ends at its first zero byte. Rows that carry a zero
// byte inside are kept as std::string and passed through Ref instead.
StrPtr Ptr(const char* s) {
    return StrPtr(s, static_cast<uint32_t>(strlen(s)));
}

// Copies by length and not up to a zero byte, so a stray byte after the expected text would make a
// comparison fail.
std::string Str(const StrPtr& b) {
    return std::string(b.Text(), b.Length());
}

} // namespace

TEST(FtpPath, EverySpellingOfARootIsOneRoot) {
    static const struct {
        const char* given;
        const char* root;
    } cases[] = {
        {"/ws/ftp-ann", "/ws/ftp-ann"},
        {"/ws/ftp-ann/", "/ws/ftp-ann"},
        {"/ws/ftp-ann//", "/ws/ftp-ann"},
        {"/ws/ftp-ann/.", "/ws/ftp-ann"},
        {"/ws/ftp-ann/./", "/ws/ftp-ann"},
        {"/ws//ftp-ann", "/ws/ftp-ann"},
        {"/ws/./ftp-ann", "/ws/ftp-ann"},
        {"/ws/ftp-ann/x/..", "/ws/ftp-ann"},
        {"/ws/ftp-ann/..", "/ws"},
        {"/", "/"},
        {"/.", "/"},
        {"/..", "/"},
    };
    for (const auto& c : cases) {
        FtpPath path(Ptr(c.given));
        EXPECT_EQ(Str(path.GetRoot()), c.root) << c.given;
        // An argument below it comes out under the one form.
        path.SetFtpPath("web/a.txt");
        // Only the root "/" has nothing after its first character, and there no second slash may
        // be added: "/" gives "/web/a.txt", while "/ws" gives "/ws/web/a.txt".
        std::string below = std::string(c.root) + (c.root[1] ? "/" : "") + "web/a.txt";
        EXPECT_EQ(Str(path.GetLocal()), below) << c.given;
        // The FTP form is the same for every row, because whatever root was given is cut off in
        // front of it.
        EXPECT_EQ(Str(path.MakeFtpPath()), "/web/a.txt") << c.given;
    }
}

TEST(FtpPath, ArgumentsResolveUnderTheRoot) {
    static const struct {
        const char* root;
        const char* cwd; // FTP form of the current directory
        const char* arg;
        const char* local;
        const char* ftp;
    } cases[] = {
        {"/ws/ftp-ann", "/web", "img", "/ws/ftp-ann/web/img", "/web/img"},
        {"/ws/ftp-ann", "/web", "../docs", "/ws/ftp-ann/docs", "/docs"},
        {"/ws/ftp-ann", "/web", "/", "/ws/ftp-ann", "/"},
        {"/ws/ftp-ann", "/web", "//web//img/", "/ws/ftp-ann/web/img", "/web/img"},
        {"/ws/ftp-ann", "/web", "../../..", "/ws/ftp-ann", "/"},
        {"/ws/ftp-ann", "/web", "../../x", "/ws/ftp-ann/x", "/x"},
        {"/ws/ftp-ann", "/web", "./a/./b/.", "/ws/ftp-ann/web/a/b", "/web/a/b"},
        {"/ws/ftp-ann", "/web", "a/../../../../etc/passwd", "/ws/ftp-ann/etc/passwd",
         "/etc/passwd"},
        {"/ws/ftp-ann", "/", "/../../etc", "/ws/ftp-ann/etc", "/etc"},
        {"/ws/ftp-ann", "/", "..", "/ws/ftp-ann", "/"},
        {"/ws/ftp-ann", "/", "...", "/ws/ftp-ann/...", "/..."},
        // A backslash is a name character here, not a separator.
        {"/ws/ftp-ann", "/", "..\\..\\x", "/ws/ftp-ann/..\\..\\x", "/..\\..\\x"},
        {"/", "/", "../a/b", "/a/b", "/a/b"},
    };
    for (const auto& c : cases) {
        FtpPath path(Ptr(c.root));
        // The first call goes from the root to the current directory and the second resolves the
        // argument from there, so "/web" and then "../docs" ends at "/docs". An argument with a
        // leading slash starts again at the root: "//web//img/" gives "/web/img", not
        // "/web/web/img".
        path.SetFtpPath(c.cwd);
        path.SetFtpPath(c.arg);
        EXPECT_EQ(Str(path.GetLocal()), c.local) << c.cwd << " " << c.arg;
        EXPECT_EQ(Str(path.MakeFtpPath()), c.ftp) << c.cwd << " " << c.arg;
    }
}

// A local path that leaves the root is refused, not cut back to it. "/ws/ftp-annex" shares every
// byte of the root "/ws/ftp-ann" and still fails, so the match has to end at a component boundary.
TEST(FtpPath, JoinLocalStaysUnderTheRoot) {
    static const struct {
        const char* join;
        bool ok;
        const char* local;
    } cases[] = {
        {"/ws/ftp-ann/web", true, "/ws/ftp-ann/web"},
        {"web/img", true, "/ws/ftp-ann/web/img"},
        {"/ws/ftp-ann", true, "/ws/ftp-ann"},
        {"/ws/other", false, "/ws/ftp-ann"},
        {"/ws/ftp-annex", false, "/ws/ftp-ann"},
        {"..", false, "/ws/ftp-ann"},
        // Components in the middle are resolved before the root test.
        {"web/../../other", false, "/ws/ftp-ann"},
        {"/ws/ftp-ann/web/../../../etc", false, "/ws/ftp-ann"},
        {"/ws/ftp-ann/./web//img/..", true, "/ws/ftp-ann/web"},
        // Names that begin with dots are names; a path that only looks
        // normal up to its last component still gets resolved.
        {"/ws/ftp-ann/.hidden/..x/...", true, "/ws/ftp-ann/.hidden/..x/..."},
        {"/ws/ftp-ann/web/", true, "/ws/ftp-ann/web"},
        {"/ws/ftp-ann/web/.", true, "/ws/ftp-ann/web"},
        {"/ws/ftp-ann/web/..", true, "/ws/ftp-ann"},
        {"/ws/ftp-ann/..", false, "/ws/ftp-ann"},
        {"/ws/ftp-ann/../ftp-ann/web", true, "/ws/ftp-ann/web"},
    };
    for (const auto& c : cases) {
        // The path starts at the root, so a refused row that still reports "/ws/ftp-ann" shows
        // that the failed join changed nothing.
        FtpPath path(Ptr("/ws/ftp-ann"));
        EXPECT_EQ(path.JoinLocal(c.join), c.ok) << c.join;
        EXPECT_EQ(Str(path.GetLocal()), c.local) << c.join;
    }
}

// The root may itself be relative. "ws/ftp-ann" then takes the relative "web" but refuses
// "/ws/ftp-ann/web", since an absolute path does not lie under a relative root.
TEST(FtpPath, TheFtpFormIsThePartBelowTheRoot) {
    static const struct {
        const char* root;
        const char* join;
        bool ok;
        const char* ftp;
    } cases[] = {
        {"/", "/", true, "/"},
        {"/", "/a/b", true, "/a/b"},
        {"/ws/ftp-ann", "/ws/ftp-ann", true, "/"},
        {"/ws/ftp-ann/", "web/x", true, "/web/x"},
        {"/ws//ftp-ann/.", "/ws/ftp-ann/a", true, "/a"},
        {"/ws/ftp-ann", "/ws/ftp-annex/a", false, "/"},
        {"ws/ftp-ann", "web", true, "/web"},
        {"ws/ftp-ann", "/ws/ftp-ann/web", false, "/"},
    };
    for (const auto& c : cases) {
        FtpPath path(Ptr(c.root));
        EXPECT_EQ(path.JoinLocal(c.join), c.ok) << c.root << " " << c.join;
        EXPECT_EQ(Str(path.MakeFtpPath()), c.ftp) << c.root << " " << c.join;
    }
}

TEST(FtpPath, RootTestComparesBytesWhateverTheCaseMode) {
    // Never used by name; it lives until the test ends, so it is in place for each join below.
    CaseMode insensitive(1);
    static const struct {
        // A std::string with an explicit length keeps the zero byte: the 11 bytes of
        // "/ws/ftp-ann", the zero and the "x" make 13. As a plain C string the row would shrink to
        // the root itself, which is accepted.
        std::string join;
        bool ok;
    } cases[] = {
        {"/ws/FTP-ANN/x", false},
        {"/WS/ftp-ann", false},
        {"/ws/ftp-ann/X", true},
        {std::string("/ws/ftp-ann\0x", 13), false},
    };
    for (const auto& c : cases) {
        FtpPath path(Ptr("/ws/ftp-ann"));
        EXPECT_EQ(path.JoinLocalStr(Ref(c.join)), c.ok) << c.join;
        if (!c.ok) {
            EXPECT_EQ(Str(path.GetLocal()), "/ws/ftp-ann") << c.join;
        }
    }
}

// Dots after the zero byte must have no effect. "web/img\0/../.." stays at web/img, where reading
// all 14 bytes would climb back to the root.
TEST(FtpPath, AnFtpPathEndsAtAZeroByteAsTheSystemReadsIt) {
    static const struct {
        std::string arg;
        const char* local;
    } cases[] = {
        {std::string("..\0x", 4), "/ws/ftp-ann"},
        {std::string("web/..\0/../..", 13), "/ws/ftp-ann"},
        {std::string("web/img\0/../..", 14), "/ws/ftp-ann/web/img"},
    };
    for (const auto& c : cases) {
        FtpPath path(Ptr("/ws/ftp-ann"));
        path.SetFtpPathStr(Ref(c.arg));
        // The message gives the size, as the argument holds a zero byte; 4, 13 and 14 tell the
        // rows apart.
        EXPECT_EQ(Str(path.GetLocal()), c.local) << c.arg.size();
    }
}

TEST(FtpPath, UpOneLevelStopsAtTheRoot) {
    FtpPath path(Ptr("/ws/ftp-ann"));
    path.SetFtpPath("/a/b");
    path.UpOneLevel();
    EXPECT_TRUE(path.IsFtpPath("/a"));
    path.UpOneLevel();
    EXPECT_TRUE(path.IsFtpPath("/"));
    // Already at the root, so this call must change nothing.
    path.UpOneLevel();
    EXPECT_TRUE(path.IsFtpPath("/"));
    EXPECT_EQ(Str(path.GetLocal()), "/ws/ftp-ann");
}

TEST(FtpPath, RelativeToAnotherDirectory) {
    FtpPath path(Ptr("/ws/ftp-ann"));
    path.SetFtpPath("/old/sub/file.txt");
    StrBuf out;
    path.RelativeTo(Ptr("/ws/ftp-ann/old"), &out);
    EXPECT_EQ(Str(out), "/sub/file.txt");
    // The same buffer is passed again, so the result has to replace "/sub/file.txt" and not follow
    // it. A path equal to the directory gives "/", not an empty string.
    path.RelativeTo(Ptr("/ws/ftp-ann/old/sub/file.txt"), &out);
    EXPECT_EQ(Str(out), "/");
}

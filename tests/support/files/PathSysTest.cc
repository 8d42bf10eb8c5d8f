// Tests of the path syntaxes: joins, canonical forms, stripping and
// containment, with "." and ".." resolved before containment is answered.
#include "support/files/PathSys.h"

#include <gtest/gtest.h>

#include <string>

#include "support/error/Error.h"
#include "support/i18n/CharSetApi.h"

namespace {

std::string S(const StrPtr& s) {
    return std::string(s.Text(), s.Length());
}

std::unique_ptr<PathSys> Make(int kind, const char* text) {
    // NewForOs gives null for a kind it does not know, and the next line dereferences the result,
    // so kind must be one of the four constants below.
    auto p = PathSys::NewForOs(kind);
    *p = StrPtr(text);
    return p;
}

const int Unix = 0, Vms = 1, Nt = 2, Mac = 3;

// A text with its zero bytes.
template <size_t N> std::string Z(const char (&s)[N]) {
    // N counts the literal's terminator, so N - 1 keeps everything before it, inner zero bytes
    // included: Z("a\0b") has N = 4 and gives three bytes. A plain const char* would stop after
    // "a".
    return std::string(s, N - 1);
}

} // namespace

TEST(PathSys, FactoriesKnowFourSyntaxesByExactName) {
    EXPECT_EQ(PathSys::NewForOs(4), nullptr);
    EXPECT_EQ(PathSys::NewForOs(-1), nullptr);
    // The temporary pointer owns the object until the end of the full expression, so the cast
    // still looks at a live object.
    EXPECT_NE(dynamic_cast<PathUNIX*>(PathSys::NewLocal().get()), nullptr);
    EXPECT_STREQ(PathSys::LocalOsName(), "UNIX");
    struct {
        const char* name;
        bool known;
    } cases[] = {{"UNIX", true},  {"vms", true}, {"NT", true}, {"Mac", true},
                 {"unix", false}, {"nt", false}, {"", false}};
    // Names are matched with their exact case: "vms" and "Mac" are known, while "unix" and "nt"
    // are not. A refused name must give both a null pointer and an error that quotes it.
    for (auto& c : cases) {
        Error e;
        auto p = PathSys::NewForOsName(StrPtr(c.name), &e);
        EXPECT_EQ(p != nullptr, c.known) << c.name;
        EXPECT_EQ(e.Test(), !c.known) << c.name;
        if (!c.known) {
            StrBuf text;
            e.Format(text, 0);
            EXPECT_EQ(S(text),
                      std::string("Don't know how to translate paths for OS '") + c.name + "'!");
            EXPECT_EQ(e.GetSeverity(), 4);
        }
    }
}

// A separator is added only where the root does not end in one, and the root "null" leaves the
// path relative. In VMS syntax the directories go inside the brackets and a name without a dot
// gains one, so "x" becomes "x."; the top directory [000000] gives way to the first real one, as
// in DISK:[a]x.y.
TEST(PathSys, SetFromCanonicalJoinsRootAndPath) {
    struct {
        int kind;
        const char* root;
        const char* canonical;
        const char* expect;
    } cases[] = {
        {Unix, "/ws", "a/b", "/ws/a/b"},
        {Unix, "/ws/", "a", "/ws/a"},
        {Unix, "", "a", "/a"},
        {Unix, "null", "a/b", "a/b"},
        {Nt, "null", "www/a.html", "www\\a.html"},
        {Nt, "E:\\ws\\", "www/a.html", "E:\\ws\\www\\a.html"},
        {Nt, "E:\\ws", "www/a.html", "E:\\ws\\www\\a.html"},
        {Mac, "Disk:ws", "a/b", "Disk:ws:a:b"},
        {Mac, "Disk:", "a", "Disk:a"},
        {Vms, "DISK:[WS]", "a/b/c.txt", "DISK:[WS.a.b]c.txt"},
        {Vms, "DISK:[WS]", "x", "DISK:[WS]x."},
        {Vms, "DISK:[000000]", "a/x.y", "DISK:[a]x.y"},
        {Vms, "DISK:", "a/x.y", "DISK:[a]x.y"},
    };
    for (auto& c : cases) {
        // Each row starts from a new object, so nothing of an earlier join can reach the next
        // result.
        auto p = PathSys::NewForOs(c.kind);
        p->SetFromCanonical(StrPtr(c.root), StrPtr(c.canonical));
        EXPECT_EQ(S(*p), c.expect) << c.kind << " " << c.root << " " << c.canonical;
    }
}

// Only dots at the front of the local path are resolved against the base: "../d" on "/a/b" gives
// "/a/d", while "b/../d" keeps its dots. An absolute local path replaces the base. In NT syntax
// "\\z" keeps just the drive, "e:q" joins because the drive is the same but for case, and "D:q"
// drops the base of another drive. On Mac the second colon of "::c" climbs one level.
TEST(PathSys, SetFromLocalResolvesLeadingDotsOnly) {
    struct {
        int kind;
        const char* base;
        const char* local;
        const char* expect;
    } cases[] = {
        {Unix, "/a/b", "../d", "/a/d"},
        {Unix, "/a", "b/../d", "/a/b/../d"},
        {Unix, "/", "..", "/"},
        {Unix, "/a/b", "./c", "/a/b/c"},
        {Unix, "/a/b", "/x/y", "/x/y"},
        {Unix, "/a/", "c", "/a/c"},
        {Unix, "", "c", "c"},
        {Nt, "E:\\ws\\x", "..\\y", "E:\\ws\\y"},
        {Nt, "E:\\ws\\x", "\\z", "E:\\z"},
        {Nt, "E:\\ws\\x", "D:\\q", "D:\\q"},
        {Nt, "E:\\ws\\x", "\\\\srv\\share\\f", "\\\\srv\\share\\f"},
        {Nt, "E:\\ws\\x", ".\\y/z", "E:\\ws\\x\\y/z"},
        {Nt, "E:\\ws", "e:q", "e:\\ws\\q"},
        {Nt, "E:\\ws", "D:q", "D:\\q"},
        {Mac, "Disk:a:b", "::c", "Disk:a:c"},
        {Mac, "Disk:a", "c", "Disk:a:c"},
        {Mac, "Disk:a", "Other:c", "Other:c"},
        {Vms, "DISK:[WS]", "[.a]b.c", "DISK:[WS.a]b.c"},
        {Vms, "DISK:[WS.A]", "[-]b", "DISK:[WS]b."},
        {Vms, "DISK:[WS]", "[-]b", "DISK:[000000]b."},
        {Vms, "DISK:[WS]", "[x.y]f.g", "DISK:[x.y]f.g"},
        {Vms, "DISK:[WS]", "OTHER:[A]f.g", "OTHER:[A]f.g"},
    };
    for (auto& c : cases) {
        auto p = PathSys::NewForOs(c.kind);
        p->SetFromLocal(StrPtr(c.base), StrPtr(c.local));
        EXPECT_EQ(S(*p), c.expect) << c.kind << " " << c.base << " + " << c.local;
    }
}

// The rest starts with a slash and is empty when path and root are equal. A match must end at a
// component, so "/wsx/a" is not under "/ws". Dots are resolved in both texts first:
// "/ws/x/../../etc" becomes "/etc" and is refused, while the root "/ws/b/.." becomes "/ws" and
// accepts "/ws/a". The NT, Mac and VMS rows also match names that differ in case.
TEST(PathSys, GetCanonicalAnswersOnlyUnderTheRoot) {
    struct {
        int kind;
        const char* text;
        const char* root;
        int under;
        const char* rest;
    } cases[] = {
        {Unix, "/ws/a/b", "/ws", 1, "/a/b"},
        {Unix, "/ws", "/ws", 1, ""},
        {Unix, "/wsx/a", "/ws", 0, ""},
        {Unix, "/ws/a", "/ws/", 1, "/a"},
        {Unix, "a/b", "null", 1, "/a/b"},
        {Unix, "/ws/x/../../etc", "/ws", 0, ""},
        {Unix, "/ws/x/../y/./z", "/ws", 1, "/y/z"},
        {Unix, "/ws/../ws/a", "/ws", 1, "/a"},
        {Unix, "/ws/a", "/ws/b/..", 1, "/a"},
        {Nt, "e:/WS/www\\a.html", "E:\\ws", 1, "/www/a.html"},
        {Nt, "E:\\ws\\a", "E:\\wsx", 0, ""},
        {Nt, "E:\\ws\\x\\..\\..\\etc", "E:\\ws", 0, ""},
        {Nt, "E:\\ws\\x\\..\\y", "E:\\ws", 1, "/y"},
        {Nt, "www\\a.html", "null", 1, "/www/a.html"},
        {Mac, "Disk:ws:a:b", "disk:WS", 1, "/a/b"},
        {Mac, "Disk:ws", "Disk:ws", 1, ""},
        {Mac, "Disk:wsx:a", "Disk:ws", 0, ""},
        {Mac, "Disk:ws:..:etc", "Disk:ws", 0, ""},
        {Vms, "DISK:[WS.a.b]c.txt", "disk:[ws]", 1, "/a/b/c.txt"},
        {Vms, "DISK:[WS]c.", "DISK:[WS]", 1, "/c"},
        {Vms, "DISK:[WSX]c.", "DISK:[WS]", 0, ""},
    };
    for (auto& c : cases) {
        auto p = Make(c.kind, c.text);
        StrBuf out;
        EXPECT_EQ(p->GetCanonical(StrPtr(c.root), &out), c.under) << c.text << " " << c.root;
        // For a refused path only the return value is checked; callers should not count on what
        // out holds then.
        if (c.under) {
            EXPECT_EQ(S(out), c.rest) << c.text << " " << c.root;
        }
    }
}

// A ".." at the top stays there, so "/../x/a" is "/x/a". "..." and "..a" are ordinary names, not
// steps upward. In NT syntax the server and share form the top, so climbing twice from \\s\h still
// ends below it.
TEST(PathSys, LiesUnderResolvesEveryDotComponent) {
    struct {
        int kind;
        const char* text;
        const char* root;
        int under;
    } cases[] = {
        {Unix, "/x/a", "/x", 1},
        {Unix, "/x", "/x", 1},
        {Unix, "/xa", "/x", 0},
        {Unix, "x/../../etc", "x", 0},
        {Unix, "/x/../etc", "/x", 0},
        {Unix, "/x/./a/..", "/x", 1},
        {Unix, "/x/a/../../x/b", "/x", 1},
        {Unix, "/x/..", "/x", 0},
        {Unix, "/../x/a", "/x", 1},
        {Unix, "/x/...", "/x", 1},
        {Unix, "/x/..a", "/x", 1},
        {Nt, "E:\\x\\a", "e:/X", 1},
        {Nt, "E:\\x\\..\\..\\etc", "E:\\x", 0},
        {Nt, "E:\\xa", "E:\\x", 0},
        {Nt, "E:\\x/a/../b", "E:\\x", 1},
        {Nt, "\\\\s\\h\\..\\..\\x", "\\\\s\\h", 1},
        {Mac, "D:x:a", "d:x", 1},
        {Mac, "D:x:..:y", "D:x", 0},
        {Vms, "DISK:[WS.a]b.c", "DISK:[WS]", 0},
    };
    for (auto& c : cases) {
        auto p = Make(c.kind, c.text);
        EXPECT_EQ(p->LiesUnder(StrPtr(c.root)), c.under)
            << c.kind << " " << c.text << " " << c.root;
    }
}

TEST(PathSys, ContainmentRefusesAZeroByte) {
    // The system stops at the zero byte; the text after it must not decide.
    struct {
        int kind;
        // Held as std::string because a const char* would lose the zero byte and everything after
        // it.
        std::string text;
        const char* root;
    } cases[] = {
        {Unix, Z("/etc/passwd\0/../../ws/a"), "/ws"},
        {Unix, Z("/ws/a\0b"), "/ws"},
        {Nt, Z("C:\\etc\0\\..\\..\\ws\\a"), "C:\\ws"},
        {Mac, Z("D:etc\0:..:..:ws:a"), "D:ws"},
    };
    for (auto& c : cases) {
        // Make takes a C string and would cut the text at the zero byte, so the path is assigned
        // here with its full length. Resolved as a whole, the first row climbs out of /etc and
        // arrives at "/ws/a", although a system call would open /etc/passwd.
        auto p = PathSys::NewForOs(c.kind);
        *p = StrPtr(c.text.data(), static_cast<uint32_t>(c.text.size()));
        // The message gives the size instead of the text, which contains a zero byte. Both queries
        // must refuse, since a caller may rely on either one.
        EXPECT_EQ(p->LiesUnder(StrPtr(c.root)), 0) << c.kind << " " << c.text.size();
        StrBuf out;
        EXPECT_EQ(p->GetCanonical(StrPtr(c.root), &out), 0) << c.kind << " " << c.text.size();
    }
}

// Stripping moves one component into last and stops at the root part, where it returns 0 and
// leaves the path as it was. A trailing separator goes with its component: "a/b/" splits into "a"
// and "b/". In NT syntax the server and share belong to the root. In VMS syntax the file goes
// first, then the innermost directory, and [A] becomes [000000].
TEST(PathSys, StripLastKeepsTheRootPart) {
    struct {
        int kind;
        const char* text;
        int stripped;
        const char* rest;
        const char* last;
    } cases[] = {
        {Unix, "/a/b", 1, "/a", "b"},
        {Unix, "/a", 1, "/", "a"},
        {Unix, "/", 0, "/", ""},
        {Unix, "a/b/", 1, "a", "b/"},
        {Unix, "a", 1, "", "a"},
        {Nt, "E:\\a\\b", 1, "E:\\a", "b"},
        {Nt, "E:\\a", 1, "E:\\", "a"},
        {Nt, "E:\\", 0, "E:\\", ""},
        {Nt, "E:\\a\\b\\", 1, "E:\\a", "b\\"},
        {Nt, "\\\\srv\\share\\dir", 1, "\\\\srv\\share\\", "dir"},
        {Nt, "\\a", 1, "\\", "a"},
        {Mac, "Disk:a:b", 1, "Disk:a", "b"},
        {Mac, "Disk:a", 1, "Disk:", "a"},
        {Mac, "Disk:", 0, "Disk:", ""},
        {Vms, "DISK:[A.B]f.g", 1, "DISK:[A.B]", "f.g"},
        {Vms, "DISK:[A.B]", 1, "DISK:[A]", "B"},
        {Vms, "DISK:[A]", 1, "DISK:[000000]", "A"},
        {Vms, "DISK:[000000]", 0, "DISK:[000000]", ""},
        {Vms, "DISK:f.g", 0, "DISK:f.g", ""},
    };
    for (auto& c : cases) {
        auto p = Make(c.kind, c.text);
        StrBuf last;
        EXPECT_EQ(p->StripLast(&last), c.stripped) << c.text;
        EXPECT_EQ(S(*p), c.rest) << c.text;
        EXPECT_EQ(S(last), c.last) << c.text;
        // Length is read after the strip, so this checks that the shortened text is terminated at
        // its new end.
        EXPECT_EQ(p->Text()[p->Length()], '\0');
    }
}

TEST(PathSys, TrailByteBackslashIsNoSeparatorInAnyDoubleByteSet) {
    // A lead byte and 0x5C ('\\') are one character of the set.
    struct {
        int charset;
        const char* character;
    } cases[] = {
        {CharSetApi::ShiftJis, "\x95\x5C"}, {CharSetApi::ShiftJis, "\xF0\x5C"},
        {CharSetApi::ShiftJis, "\xFC\x5C"}, {CharSetApi::Cp936, "\x81\x5C"},
        {CharSetApi::Cp936, "\xFE\x5C"},    {CharSetApi::Cp950, "\xA4\x5C"},
        {CharSetApi::Cp950, "\xFA\x5C"},    {CharSetApi::Cp949, "\x81\x5C"},
    };
    for (auto& c : cases) {
        std::string ch = c.character;
        PathNT p;
        p.UseCharset(c.charset);
        // The joined string is a temporary that is gone after this line, while p is read further
        // down, so the assignment has to take its own copy.
        p = StrPtr(("E:\\ws\\" + ch).c_str());
        StrBuf out;
        ASSERT_EQ(p.GetCanonical(StrPtr("E:\\ws"), &out), 1) << c.charset;
        EXPECT_EQ(S(out), "/" + ch) << c.charset;
        // The last byte is 0x5C, yet it is the second half of a character; a test of the last byte
        // alone would answer true here.
        EXPECT_FALSE(p.EndsWithSeparator()) << c.charset;
        StrBuf last;
        // Here the character is in the middle of a name. Stepping by bytes would split at its 0x5C
        // and strip only "b"; the whole name must come off instead.
        p = StrPtr(("E:\\a" + ch + "b").c_str());
        EXPECT_EQ(p.StripLast(&last), 1) << c.charset;
        EXPECT_EQ(S(p), "E:\\") << c.charset;
        EXPECT_EQ(S(last), "a" + ch + "b") << c.charset;

        PathNT bytes; // the same text stepped byte by byte
        // The counterpart to the checks above: with no charset the same 0x5C counts as a
        // separator, so the different answer comes from UseCharset alone.
        bytes.UseCharset(CharSetApi::None);
        bytes = StrPtr(("E:\\ws\\" + ch).c_str());
        EXPECT_TRUE(bytes.EndsWithSeparator()) << c.charset;
    }
}

TEST(PathSys, JoinOntoItself) {
    PathUNIX p;
    p = StrPtr("/a/b");
    // The base is the object being written, so SetFromLocal must not overwrite its text before it
    // has read it.
    p.SetFromLocal(p, StrPtr("c"));
    EXPECT_EQ(S(p), "/a/b/c");
    PathUNIX q;
    q = StrPtr("x");
    // Here the local part is the object itself: writing "/base" first would destroy the "x" that
    // is still to be appended.
    q.SetFromLocal(StrPtr("/base"), q);
    EXPECT_EQ(S(q), "/base/x");
}

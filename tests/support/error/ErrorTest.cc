// Tests of Error: severity and ids, argument walk, formatting, copying.
#include "support/error/Error.h"

#include "support/text/StrDict.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Drives an Error through its public calls and compares the formatted text, severity, generic code
// and ids. Set starts a message, and each << then gives a value to the next placeholder of that
// message's format, so the order of the calls decides which name a value gets. Text prints the
// newest message first, while GetId and FormatMessages count from the oldest. The ids share some
// numbers and differ in severity, subsystem and generic code, so that a comparison of the wrong
// field shows.
constexpr MessageId Info = {MessageId::Code(E_INFO, 1, 0, ES_SUPPORT, 40), "info %x%"};
constexpr MessageId Warn = {MessageId::Code(E_WARN, 1, 5, ES_SUPPORT, 41), "warn %x%"};
constexpr MessageId Failed = {MessageId::Code(E_FAILED, 2, 2, ES_SUPPORT, 42), "A %a% %b%"};
constexpr MessageId Fatal = {MessageId::Code(E_FATAL, 1, 3, ES_SUPPORT, 43), "B %c%"};
constexpr MessageId FatalOther = {MessageId::Code(E_FATAL, 0, 4, ES_CLIENT, 43), "other"};

std::string Text(const Error& e, int options = EF_PLAIN) {
    StrBuf out;
    e.Format(out, options);
    return out.Text();
}

} // namespace

TEST(MessageId, CodeWordFields) {
    constexpr uint32_t code = MessageId::Code(E_FATAL, 3, 38, ES_FTPD, 999);
    constexpr MessageId id = {code, ""};
    static_assert(id.GetSeverity() == 4 && id.GetArgCount() == 3 && id.GetGeneric() == 38 &&
                      id.GetSubsystem() == 12 && id.GetUnique() == 999,
                  "fields");
    // Severity 4 sits at bit 28, argument count 3 at bit 24, generic 38 (0x26) at bit 16,
    // subsystem 12 at bit 10 and the number 999 (0x3E7) at the bottom; the last two add up to
    // 0x33E7.
    EXPECT_EQ(0x432633E7u, code);
    EXPECT_EQ((12 << 10) | 999, id.GetUniqueCode());
}

TEST(Error, SeverityIsTheHighestAndGenericFollowsIt) {
    Error e;
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(0, e.GetIdCount());
    EXPECT_EQ(nullptr, e.GetId(0));
    // An info message is held but does not make Test true; a warning is the lowest severity here
    // that does.
    e.Set(Info) << "i";
    EXPECT_FALSE(e.Test());
    e.Set(Warn) << "w";
    EXPECT_TRUE(e.Test());
    EXPECT_EQ(5, e.GetGeneric());
    e.Set(Fatal) << "f";
    EXPECT_TRUE(e.IsFatal());
    EXPECT_EQ(3, e.GetGeneric());
    // A message of lower severity is added without touching the generic code, which stays 3 from
    // Fatal.
    e.Set(Failed);
    EXPECT_EQ(E_FATAL, e.GetSeverity());
    EXPECT_EQ(3, e.GetGeneric());
    e.Set(FatalOther); // equal severity: the newest generic wins
    EXPECT_EQ(4, e.GetGeneric());
    e.Clear();
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(0, e.GetIdCount());
    e.Set(Warn) << "again";
    EXPECT_EQ(1, e.GetIdCount());
    EXPECT_EQ("warn again", Text(e));
}

TEST(Error, KeepsTheFirstNineteenAndTheNewestOfTwentyOne) {
    Error e;
    // The warnings fill slots 0 to 19. The Fatal that follows finds no free slot and takes over
    // slot 19, so slot 18 still holds a warning and the severity still rises.
    for (int i = 0; i < 20; ++i)
        e.Set(Warn) << i;
    e.Set(Fatal) << "last";
    ASSERT_EQ(20, e.GetIdCount());
    EXPECT_EQ(E_FATAL, e.GetSeverity());
    EXPECT_EQ(Fatal.code, e.GetId(19)->code);
    EXPECT_EQ(Warn.code, e.GetId(18)->code);
    EXPECT_EQ(nullptr, e.GetId(20));
}

TEST(Error, MatchesIdComparesSubsystemAndNumberOfTheOldest) {
    Error e;
    EXPECT_FALSE(e.MatchesId(Fatal));
    e.Set(Fatal);
    // Shares subsystem and number 43 with Fatal but differs in severity, argument count, generic
    // code and text, none of which may count. FatalOther is the reverse case: the same number in
    // another subsystem.
    constexpr MessageId sameNumber = {MessageId::Code(E_INFO, 0, 9, ES_SUPPORT, 43), "x"};
    EXPECT_TRUE(e.MatchesId(sameNumber));
    EXPECT_FALSE(e.MatchesId(FatalOther));
    e.Set(FatalOther);
    EXPECT_TRUE(e.MatchesId(Fatal));
    EXPECT_FALSE(e.MatchesId(FatalOther));
}

TEST(Error, ArgumentsFillPlaceholdersInOrder) {
    struct Case {
        const char* fmt;
        int args;
        const char* text;
    } cases[] = {
        {"%a% and %a%", 2, "0 and 0"},    // the first value stored is shown
        {"%a% only", 3, "0 only"},        // extra arguments are dropped
        {"%%a %b%", 1, "%a 0"},           // "%%" is not a placeholder
        {"%'50%'% %c%", 1, "50% 0"},      // nor is a literal, up to its "'%"
        {"%!skip% %d%", 2, " 1"},         // '!' consumes without storing
        {"[x %e%|none] %f%", 2, "x 0 1"}, // sections are plain text to the walk
        {"%'open %g%", 1, "%'open %g%"},  // an unclosed literal ends the walk
    };
    for (const Case& c : cases) {
        MessageId id = {MessageId::Code(E_FAILED, 0, 0, ES_SUPPORT, 1), c.fmt};
        Error e;
        e.Set(id);
        // The arguments are 0, 1, 2 and so on, so the text tells which one reached a placeholder.
        // For "%!skip% %d%" the 0 is used up by skip and not stored, skip prints as nothing, and d
        // gets 1.
        for (int i = 0; i < c.args; ++i)
            e << i;
        EXPECT_EQ(c.text, Text(e)) << c.fmt;
    }
}

TEST(Error, ArgumentKinds) {
    MessageId id = {MessageId::Code(E_FAILED, 0, 0, ES_SUPPORT, 1), "%a%|%b%|%c%|%d%"};
    Error e;
    StrBuf buf("buf");
    // The length given to StrPtr counts, not the terminator, so "ptr" with length 2 prints as
    // "pt".
    e.Set(id) << StrPtr("ptr", 2) << "cstr" << -5 << buf;
    EXPECT_EQ("pt|cstr|-5|buf", Text(e));
    MessageId other = {MessageId::Code(E_FAILED, 0, 0, ES_SUPPORT, 2), "%e%|%f%|%g%|%h%"};
    // 8000000000 does not fit in 32 bits, so it shows whether the value is narrowed on its way in.
    e.Set(other).AddArgCStr("x").AddArgInt(7).AddArg("y") << 8000000000LL;
    EXPECT_EQ("x|7|y|8000000000\npt|cstr|-5|buf", Text(e));
    e.Set(id) << "again"; // the values are shared: a lookup answers the first pair
    EXPECT_EQ("pt|cstr|-5|buf", Text(e).substr(0, 14));
}

TEST(Error, FormatsNewestFirstWithOptions) {
    Error e;
    e.Set(Failed) << "1"
                  << "2";
    e.Set(Fatal) << "3";
    int codeA = Failed.GetUniqueCode(), codeB = Fatal.GetUniqueCode();
    struct Case {
        int options;
        std::string text;
    } cases[] = {
        {EF_PLAIN, "B 3\nA 1 2"},
        {EF_NEWLINE, "B 3\nA 1 2\n"},
        {EF_CODE | EF_INDENT,
         std::to_string(codeB) + ":\tB 3\n" + std::to_string(codeA) + ":\tA 1 2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.text, Text(e, c.options)) << c.options;

    // Message numbers start at 1 for the oldest. The old content of the buffer is replaced, and
    // EF_NEWLINE adds no line end to a single message.
    StrBuf one("stale");
    e.FormatMessages(1, one, EF_NEWLINE);
    EXPECT_STREQ("A 1 2", one.Text());
    e.FormatMessages(2, one);
    EXPECT_STREQ("B 3", one.Text());
}

TEST(Error, InfoAppendsWhileFailuresReplace) {
    Error info, failed, empty;
    info.Set(Info) << "note";
    failed.Set(Failed) << "1"
                       << "2";
    StrBuf out("held ");
    empty.Format(out);
    EXPECT_STREQ("held ", out.Text());
    info.Format(out);
    EXPECT_STREQ("held info note", out.Text());
    failed.Format(out);
    EXPECT_STREQ("A 1 2", out.Text());
}

TEST(Error, LocalizedFormatsUnlessRefused) {
    Error e;
    e.Set(Failed) << "1"
                  << "2";
    // The digit in lfmt0 is the index of the message whose format it overrides. Swapping %b% and
    // %a% shows that values are found by name and not by position.
    e.GetDict()->SetVar("lfmt0", "Localized %b% %a%");
    EXPECT_EQ("Localized 2 1", Text(e));
    EXPECT_EQ("A 1 2", Text(e, EF_NOXLATE));
}

TEST(Error, CopiesAreIndependent) {
    Error e;
    e.Set(Failed) << "1";
    // Copied between the two arguments: %a% is already filled, so the next value given to either
    // object must go to its own %b%.
    Error c(e);
    e << "2";
    c << "two";
    EXPECT_EQ("A 1 2", Text(e));
    EXPECT_EQ("A 1 two", Text(c)); // the walk is copied too
    Error moved(std::move(c));
    EXPECT_EQ("A 1 two", Text(moved));
    EXPECT_FALSE(c.Test()); // NOLINT(bugprone-use-after-move): a moved-from Error is empty
    Error cleared;
    cleared.Set(Fatal) << "x";
    cleared = Error();
    EXPECT_FALSE(cleared.Test());
}

TEST(Error, AppendedMessagesKeepTheirOwnValues) {
    // One message for each of three names, as a loop over files gives.
    Error e;
    e.Set(Warn) << "first";
    // The three messages use the same placeholder names, so values in one shared set would print
    // a.bin three times. The names also contain %, [, ] and |, which must come out as plain text
    // and not be expanded again.
    for (const char* name : {"a.bin", "b 100%.bin", "[c]|d.bin"}) {
        Error one;
        one.Set(Failed) << name << "gone";
        e.Append(one);
    }
    EXPECT_EQ("A [c]|d.bin gone\nA b 100%.bin gone\nA a.bin gone\nwarn first", Text(e));
    EXPECT_EQ(E_FAILED, e.GetSeverity());
    EXPECT_EQ(2, e.GetGeneric());
    EXPECT_TRUE(e.MatchesId(Warn));
    EXPECT_EQ(Failed.code, e.GetId(3)->code);
    // The same in a copy, and through the packed wire form.
    EXPECT_EQ(Text(e), Text(Error(e)));
    StrBuf packed;
    e.MarshallPacked(packed);
    Error read;
    ASSERT_TRUE(read.UnMarshallPacked(packed));
    EXPECT_EQ(Text(e), Text(read));
}

TEST(Error, AppendToAnEmptyErrorCopiesEveryMessageAndTheLimitHolds) {
    Error two;
    two.Set(Info) << "i";
    two.Set(Fatal) << "f";
    Error e;
    e.Append(two);
    e.Append(Error());
    EXPECT_EQ("B f\ninfo i", Text(e));
    EXPECT_TRUE(e.IsFatal());
    EXPECT_TRUE(e.MatchesId(Info));
    // Appending an Error to itself must add the two messages it had at the start, not run on over
    // those it is adding.
    e.Append(e);
    EXPECT_EQ("B f\ninfo i\nB f\ninfo i", Text(e));
    // Four messages are already held, so 16 more fit. From then on each one replaces the newest
    // slot, which leaves "warn 29" on top and the first Info still the oldest.
    for (int i = 0; i < 30; ++i) {
        Error one;
        one.Set(Warn) << i;
        e.Append(one);
    }
    ASSERT_EQ(Error::MaxIds, e.GetIdCount());
    EXPECT_EQ("warn 29", std::string(Text(e), 0, 7));
    EXPECT_TRUE(e.MatchesId(Info));
}

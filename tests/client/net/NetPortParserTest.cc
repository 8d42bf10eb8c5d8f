// Port-string parsing, the prefix table's predicates and the literal tests.
#include "client/net/NetPortParser.h"

#include "tests/common/TunableScope.h"
#include "support/error/Error.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds port strings to NetPortParser and literals to NetUtils and compares the results with
// tables. A ParseCase row holds one input and what the accessors must return for it; SCOPED_TRACE
// names the input when a row fails. The later tests cover the port requirement, the address family
// predicates under both values of net.rfc3484, comparison and copying, and the literal checks.
// Those literal checks explain some parsing rows, since an address literal as host narrows a
// general prefix to one family.
struct ParseCase {
    const char* text;
    const char* prefix;
    const char* host;
    const char* port;
    // The text without its recognized prefix; brackets stay here, though Host drops them.
    const char* address;
    // Not the same as a non-empty host: "[::1]" has host "::1" but no port part and expects false,
    // as do the rsh and jsh forms, whose host is a command or the bare word.
    bool hostGiven;
    int type;
};

TEST(NetPortParser, SplitsEveryFormAndPicksTheFamilyFromLiterals) {
    const ParseCase cases[] = {
        {"1666", "", "", "1666", "1666", false, NetPortParser::None},
        {"tcp:1666", "tcp", "", "1666", "1666", false, NetPortParser::Tcp},
        {"tcp6:1666", "tcp6", "", "1666", "1666", false, NetPortParser::Tcp6},
        {"myhost:1666", "", "myhost", "1666", "myhost:1666", true, NetPortParser::None},
        {"abc:1666", "", "abc", "1666", "abc:1666", true, NetPortParser::None},
        {"tcp4x:1666", "", "tcp4x", "1666", "tcp4x:1666", true, NetPortParser::None},
        {"10.0.0.1:1666", "tcp4", "10.0.0.1", "1666", "10.0.0.1:1666", true, NetPortParser::Tcp4},
        {"ssl:10.0.0.1:1666", "ssl4", "10.0.0.1", "1666", "10.0.0.1:1666", true,
         NetPortParser::Ssl4},
        {"tcp46:10.0.0.1:1666", "tcp46", "10.0.0.1", "1666", "10.0.0.1:1666", true,
         NetPortParser::Tcp46},
        {"[::1]:1666", "tcp6", "::1", "1666", "[::1]:1666", true, NetPortParser::Tcp6},
        {"ssl:[::1]:1666", "ssl6", "::1", "1666", "[::1]:1666", true, NetPortParser::Ssl6},
        {"[fe80::1%eth0]:1666", "tcp6", "fe80::1%eth0", "1666", "[fe80::1%eth0]:1666", true,
         NetPortParser::Tcp6},
        {"::1:1666", "tcp6", "::1", "1666", "::1:1666", true, NetPortParser::Tcp6},
        {"[::1]", "tcp6", "::1", "", "[::1]", false, NetPortParser::Tcp6},
        {"myhost:", "", "myhost", "", "myhost:", true, NetPortParser::None},
        {"1.2.3:1666", "", "1.2.3", "1666", "1.2.3:1666", true, NetPortParser::None},
        {"1.2.3.999:1666", "tcp4", "1.2.3.999", "1666", "1.2.3.999:1666", true,
         NetPortParser::Tcp4},
        {"jsh", "jsh", "jsh", "", "jsh", false, NetPortParser::Jsh},
        {"rsh", "rsh", "rsh", "", "rsh", false, NetPortParser::Rsh},
        {"rsh:vqd -i -r /tmp:x", "rsh", "vqd -i -r /tmp:x", "", "vqd -i -r /tmp:x", false,
         NetPortParser::Rsh},
        {"", "", "", "", "", false, NetPortParser::None},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        const NetPortParser p(c.text);
        EXPECT_STREQ(p.Text().Text(), c.text);
        EXPECT_STREQ(p.PrefixName().Text(), c.prefix);
        EXPECT_STREQ(p.Host().Text(), c.host);
        EXPECT_STREQ(p.Port().Text(), c.port);
        EXPECT_STREQ(p.Address().Text(), c.address);
        EXPECT_EQ(p.HostGiven(), c.hostGiven);
        EXPECT_EQ(p.GetType(), c.type);
    }
}

// A host followed by a colon is enough, even with nothing after it, and "jsh" needs no port.
// "tcp:" fails, as it has neither host nor port.
TEST(NetPortParser, RequirePortNamesTheWholePortString) {
    struct {
        const char* text;
        bool ok;
    } const cases[] = {{"1666", true},   {"myhost:", true}, {"jsh", true},
                       {"[::1]", false}, {"", false},       {"tcp:", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Error e;
        EXPECT_EQ(NetPortParser(c.text).RequirePort(&e), c.ok);
        EXPECT_EQ(e.Test(), !c.ok);
        if (!c.ok) {
            StrBuf text;
            e.Format(text, 0);
            // The message quotes the input as given, prefix included, so "tcp:" appears in full.
            EXPECT_EQ(std::string(text.Text()), std::string("This network address '") + c.text +
                                                    "' does not include a port name or number.");
        }
    }
}

// Read "001101" as: no family is required, both are allowed, IPv6 isn't preferred, and the RFC
// 3484 rule applies. That is "1666" with the setting on; with it off the same text demands IPv4.
// An explicit family ignores the setting, as "tcp4:1666" shows, and rsh answers no to all six.
TEST(NetPortParser, FamilyPredicatesFollowTheTypeAndRfc3484) {
    // Columns: MustUseIPv4, MustUseIPv6, MayUseIPv4, MayUseIPv6, PreferIPv6, IsRfc3484.
    struct {
        const char* text;
        int rfc3484;
        const char* expect;
    } const cases[] = {
        {"1666", 0, "101000"},       {"1666", 1, "001101"},      {"tcp:1666", 0, "101000"},
        {"tcp4:1666", 1, "101000"},  {"tcp6:1666", 0, "010110"}, {"tcp46:1666", 0, "001100"},
        {"tcp64:1666", 0, "001110"}, {"ssl:1666", 1, "001101"},  {"ssl6:1666", 0, "010110"},
        {"rsh:cmd", 0, "000000"},
    };
    TunableScope tunables;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Set before the parser is built and written out for 0 too, so the value from the row
        // before can't carry over.
        tunables.Set(c.rfc3484 ? "net.rfc3484=1" : "net.rfc3484=0");
        const NetPortParser p(c.text);
        const bool got[] = {p.MustUseIPv4(), p.MustUseIPv6(), p.MayUseIPv4(),
                            p.MayUseIPv6(),  p.PreferIPv6(),  p.IsRfc3484()};
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(got[i], c.expect[i] == '1') << "column " << i;
    }
}

TEST(NetPortParser, CopiesCompareEqualAndDifferingTextsDoNot) {
    const NetPortParser a("ssl:[::1]:1666");
    NetPortParser b;
    EXPECT_NE(a, b);
    b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(NetPortParser(a), a);
    EXPECT_NE(a, NetPortParser("ssl:[::1]:1667"));
    EXPECT_EQ(NetPortParser("x:1").GetPortNum(), 1);
    // A service name isn't looked up: "ftp" gives 0.
    EXPECT_EQ(NetPortParser("x:ftp").GetPortNum(), 0);
}

// Strict wants exactly four groups; relaxed also takes fewer, even the empty text, but not five.
// For IPv6, brackets count only as a pair, an embedded IPv4 address may end the text but not begin
// it, and a zone such as "%eth0" is accepted while "%et-h" is not.
TEST(NetUtils, LiteralTests) {
    struct {
        const char* text;
        // The two IPv4 columns match the second argument of IsIPv4Literal, false for strict and
        // true for relaxed.
        bool v4strict, v4relaxed, v6;
    } const cases[] = {
        {"1.2.3.4", true, true, false},
        {"1.2.3", false, true, false},
        {"1.2.3.999", true, true, false},
        {"1.2.3.4.5", false, false, false},
        {"", false, true, false},
        {"12", false, true, false},
        {"::1", false, false, true},
        {"[::1]", false, false, true},
        {"fe80::1%eth0", false, false, true},
        {"::ffff:1.2.3.4", false, false, true},
        {"1.2.3.4::", false, false, false},
        {"::1]", false, false, false},
        {"ab:cd", false, false, false},
        {"::g", false, false, false},
        {"fe80::1%et-h", false, false, false},
        {"[", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(NetUtils::IsIPv4Literal(StrPtr(c.text), false), c.v4strict);
        EXPECT_EQ(NetUtils::IsIPv4Literal(StrPtr(c.text), true), c.v4relaxed);
        EXPECT_EQ(NetUtils::IsIPv6Literal(StrPtr(c.text)), c.v6);
    }
}

} // namespace

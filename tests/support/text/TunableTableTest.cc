// Tests of TunableTable and DebugLog.
#include "support/text/TunableTable.h"
#include "support/text/DebugLog.h"
#include "tests/common/TunableScope.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

class Tunables : public ::testing::Test {
protected:
    // The table is shared by the whole process, so it is reset before a test as well as after,
    // whatever ran earlier.
    void SetUp() override { TunableTable::Reset(); }
    void TearDown() override { TunableTable::Reset(); }
};

} // namespace

// A word is name=value, separated by commas. The number is read first, then multiplied by its
// suffixes, then forced into the row's range. K is 1024 for net.backlog but 1000 for diff.sthresh,
// so 3k gives 3000. "1KM" multiplies twice, 1024 * 1048576 = 1073741824, and is cut to the maximum
// of 10485760. An unknown name is skipped without stopping the words after it, and the last of two
// equal names wins.
TEST_F(Tunables, WordsAreParsedClampedAndRounded) {
    struct Case {
        const char* words;
        TunableId id;
        int32_t value;
    } cases[] = {
        {"net.tcpsize=1000", TUN_NET_TCPSIZE, 1024}, // clamped to the minimum
        {"net.tcpsize=2000", TUN_NET_TCPSIZE, 2048}, // rounded up to the step
        {"net.tcpsize=999999999999999999999999", TUN_NET_TCPSIZE, 268435456},
        {"net.tcpsize=-1", TUN_NET_TCPSIZE, 1024},
        {"net.backlog=1K", TUN_NET_BACKLOG, 1024},
        {"net.backlog=64x", TUN_NET_BACKLOG, 64}, // trailing letter ignored
        {"net.backlog=", TUN_NET_BACKLOG, 1},     // no digits: 0, clamped
        {"net.backlog", TUN_NET_BACKLOG, 1},      // no '=' at all
        {"map.maxwild=20", TUN_MAP_MAXWILD, 10},
        {"filesys.bufsize=1M", TUN_FILESYS_BUFSIZE, 1048576},
        {"filesys.bufsize=5m", TUN_FILESYS_BUFSIZE, 5242880},
        {"filesys.bufsize=1KM", TUN_FILESYS_BUFSIZE, 10485760}, // K then M
        {"diff.sthresh=3k", TUN_DIFF_STHRESH, 3000},
        {"net.keepalive.idle=9999999M", TUN_NET_KEEPALIVE_IDLE, 2147483647}, // saturates
        {"dbopen.pagesize=9000", TUN_DBOPEN_PAGESIZE, 16384},
        {"ftp=3", DT_FTP, 3},
        {"ftp=20", DT_FTP, 10},
        {"ftp=-5", DT_FTP, -1},
        {"nosuch=5,net.backlog=64", TUN_NET_BACKLOG, 64},
        {"rpc.himark=5,net.backlog=64", TUN_RPC_HIMARK, 2000},
        {"rpc.himark=5,net.backlog=64", TUN_NET_BACKLOG, 64},
        {"net.backlog=7,net.backlog=9", TUN_NET_BACKLOG, 9},
        {",,net.backlog=5,", TUN_NET_BACKLOG, 5},
        {"net.backlog =5", TUN_NET_BACKLOG, 128}, // the name holds the blank
        {"NET.BACKLOG=5", TUN_NET_BACKLOG, 128},  // names are exact
        {"net=2", DT_NET, 2},                     // area, not a prefix of net.*
    };
    for (const Case& c : cases) {
        // Settings pile up across calls, so without this reset the rows that expect the default
        // 128 would see the value of an earlier row.
        TunableTable::Reset();
        TunableTable::SetTunables(c.words);
        EXPECT_EQ(c.value, TunableTable::Get(c.id))
            << c.words << " -> " << TunableTable::Name(c.id);
    }
}

TEST_F(Tunables, ReadRowsCarryTheirDefaultsAndBounds) {
    struct Case {
        TunableId id;
        int32_t def, min, max;
    } cases[] = {
        {TUN_DIFF_SLIMIT1, 10000000, 10000, INT32_MAX},
        {TUN_DIFF_SLIMIT2, 100000000, 10000, INT32_MAX},
        {TUN_DIFF_STHRESH, 50000, 1000, INT32_MAX},
        {TUN_FILESYS_BINARYSCAN, 65536, 0, INT32_MAX},
        {TUN_FILESYS_BUFSIZE, 4096, 4096, 10485760},
        {TUN_FILESYS_DETECTUNICODE, 1, 0, 1},
        {TUN_FILESYS_DETECTUTF8, 2, 0, 2},
        {TUN_FILESYS_LOCKDELAY, 300, 1, INT32_MAX},
        {TUN_FILESYS_LOCKTRY, 100, 1, INT32_MAX},
        {TUN_FILESYS_MAKETMP, 10, 1, INT32_MAX},
        {TUN_FILESYS_MAXTMP, 1000000, 1, INT32_MAX},
        {TUN_FILESYS_UTF8BOM, 1, 0, 2},
        {TUN_FILESYS_WINDOWS_LFN, 1, 0, 10},
        {TUN_FILESYS_CLIENT_NULLSYNC, 0, 0, 1},
        {TUN_LBR_VERIFY_OUT, 1, 0, 1},
        {TUN_MAP_JOINMAX1, 10000, 1, 200000},
        {TUN_MAP_JOINMAX2, 1000000, 1, INT32_MAX},
        {TUN_MAP_MAXWILD, 10, 1, 10},
        {TUN_NET_BUFSIZE, 4096, 1, INT32_MAX},
        {TUN_NET_RCVBUFSIZE, 32768, 1, INT32_MAX},
        {TUN_NET_KEEPALIVE_DISABLE, 0, 0, 1},
        {TUN_NET_KEEPALIVE_IDLE, 0, 0, INT32_MAX},
        {TUN_NET_KEEPALIVE_INTERVAL, 0, 0, INT32_MAX},
        {TUN_NET_MAXWAIT, 0, 0, INT32_MAX},
        {TUN_NET_RFC3484, 0, 0, 1},
        {TUN_NET_TCPSIZE, 524288, 1024, 268435456},
        {TUN_NET_BACKLOG, 128, 1, 65536},
        {TUN_RPC_HIMARK, 2000, 2000, INT32_MAX},
        {TUN_RPC_LOWMARK, 700, 700, INT32_MAX},
        {TUN_SYS_RENAME_MAX, 10, 10, INT32_MAX},
        {TUN_SYS_RENAME_WAIT, 1000, 50, INT32_MAX},
        {TUN_SSL_SECONDARY_SUITE, 0, 0, 1},
        {TUN_SSL_CLIENT_TIMEOUT, 30, 1, INT32_MAX},
    };
    for (const Case& c : cases) {
        std::string name = TunableTable::Name(c.id);
        // The default has to be read first, because the two calls below overwrite the row. The ids
        // in the table are distinct, so one pass does not disturb the next.
        EXPECT_EQ(c.def, TunableTable::Get(c.id)) << name;
        // The number is below the 32-bit range and also below the row's minimum, so it checks that
        // an oversized value ends at the bound instead of wrapping to some value inside it.
        TunableTable::SetTunables((name + "=-99999999999").c_str());
        EXPECT_EQ(c.min, TunableTable::Get(c.id)) << name;
        TunableTable::SetTunables((name + "=99999999999").c_str());
        EXPECT_EQ(c.max, TunableTable::Get(c.id)) << name;
    }
}

// An id is the row's index in the table, so inserting or moving a row shifts what the ids after it
// refer to. The debug areas take positions 0 to 26 and the other tunables start at 27.
TEST_F(Tunables, RowsKeepTheirFixedOrder) {
    struct Case {
        int position;
        const char* name;
    } cases[] = {
        {0, "db"},
        {4, "ftp"},
        {12, "records"},
        {26, "graph"},
        {27, "cluster.journal.shared"},
        {TUNABLE_COUNT - 1, "auth.autologinprompt"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.name, TunableTable::Name(static_cast<TunableId>(c.position)));
    // 27 areas plus 207 other tunables make 234 rows; adding a row means changing this sum.
    EXPECT_EQ(27 + 207, TUNABLE_COUNT);
    for (int i = 0; i < TUNABLE_COUNT; ++i) {
        const char* name = TunableTable::Name(static_cast<TunableId>(i));
        // Find returns a single index for a name, so if two rows shared one, at least one of them
        // would get back the other's position.
        EXPECT_EQ(i, TunableTable::Find(name, strlen(name))) << name << " appears twice";
    }
}

// The whole name must match byte for byte: a missing last letter, a trailing blank or a capital
// makes it unknown.
TEST_F(Tunables, IsKnownMatchesWholeNamesOnly) {
    struct Case {
        const char* name;
        bool known;
    } cases[] = {
        {"net.tcpsize", true},  {"dm.keys.hide", true},
        {"ftp", true},          {"auth.autologinprompt", true},
        {"net.tcpsiz", false},  {"net.tcpsize ", false},
        {"Net.tcpsize", false}, {"", false},
        {"#comment", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.known, TunableTable::IsKnown(c.name)) << "'" << c.name << "'";
}

TEST_F(Tunables, SavedDefaultIsTheValueBeforeTheFirstWord) {
    EXPECT_FALSE(TunableTable::IsSet(TUN_FILESYS_BINARYSCAN));
    EXPECT_EQ(65536, TunableTable::SavedDefault(TUN_FILESYS_BINARYSCAN));
    TunableTable::SetTunables("filesys.binaryscan=10");
    // The second word must not save again: the saved default would then become 10, the value left
    // by the first word, instead of 65536.
    TunableTable::SetTunables("filesys.binaryscan=20");
    EXPECT_TRUE(TunableTable::IsSet(TUN_FILESYS_BINARYSCAN));
    EXPECT_EQ(20, TunableTable::Get(TUN_FILESYS_BINARYSCAN));
    EXPECT_EQ(65536, TunableTable::SavedDefault(TUN_FILESYS_BINARYSCAN));
}

// A bare number goes to the areas from 0 to DT_GRAPH and leaves the other tunables alone, while
// text of the form name=value is handled as table words and marks its row as set.
TEST_F(Tunables, SetLevelsTakesWordsOrOneLevelForEveryArea) {
    DebugLog::SetLevels("3");
    for (int i = 0; i <= DT_GRAPH; ++i)
        EXPECT_EQ(3, DebugLog::Level(static_cast<TunableId>(i)));
    EXPECT_FALSE(TunableTable::IsSet(DT_FTP));
    EXPECT_EQ(TunableTable::SavedDefault(TUN_NET_BACKLOG), TunableTable::Get(TUN_NET_BACKLOG));

    // Needed because the bare 3 above reached DT_NET as well, which is expected to be back at -1
    // below.
    TunableTable::Reset();
    DebugLog::SetLevels("ftp=3");
    EXPECT_EQ(3, DebugLog::Level(DT_FTP));
    EXPECT_EQ(-1, DebugLog::Level(DT_NET));
    EXPECT_TRUE(TunableTable::IsSet(DT_FTP));

    // A bare level is neither clamped nor marked set.
    TunableTable::Reset();
    // The number is read up to the first byte that is not a digit, after a blank and a sign. The
    // result 42 stays as it is, although the word "ftp=42" would be cut to 10.
    DebugLog::SetLevels(" +42junk");
    EXPECT_EQ(42, DebugLog::Level(DT_RPC));
    DebugLog::SetLevels("-7");
    EXPECT_EQ(-7, DebugLog::Level(DT_DB));
    // Text without a number sets level 0, which differs from the -1 the areas have after a reset.
    DebugLog::SetLevels("junk");
    EXPECT_EQ(0, DebugLog::Level(DT_SSL));
    // Here the only limit is the 32-bit range: a larger number becomes INT32_MAX.
    DebugLog::SetLevels("99999999999999999999");
    EXPECT_EQ(INT32_MAX, DebugLog::Level(DT_MAP));
}

TEST_F(Tunables, WordsAreBoundedByTheGivenLength) {
    const char text[] = "net.backlog=64,map.maxwild=3";
    // The 13 bytes end between the '6' and the '4'. Reading on would give 64 and would also change
    // map.maxwild, which has to keep its default of 10.
    TunableTable::SetTunables(text, 13); // "net.backlog=6"
    EXPECT_EQ(6, TunableTable::Get(TUN_NET_BACKLOG));
    EXPECT_EQ(10, TunableTable::Get(TUN_MAP_MAXWILD));
}

// The reader may run before, between or after the writes, so it accepts the default 128 and both
// written values. A value seen halfway, such as one not yet parsed to the end, would fail.
TEST_F(Tunables, ReadersSeeOldOrNewValueWhileAnotherThreadSets) {
    std::thread writer([] {
        for (int i = 0; i < 2000; ++i)
            TunableTable::SetTunables(i % 2 ? "net.backlog=64" : "net.backlog=256");
    });
    for (int i = 0; i < 2000; ++i) {
        int32_t v = TunableTable::Get(TUN_NET_BACKLOG);
        ASSERT_TRUE(v == 128 || v == 64 || v == 256) << v;
    }
    // The writer has to finish before TearDown resets the table, and destroying a std::thread that
    // is still joinable ends the program.
    writer.join();
}

TEST(DebugLog, PrintfWritesFormattedTextToStandardOutput) {
    testing::internal::CaptureStdout();
    // Passed as an argument, not as the format, so its percent signs come out unchanged.
    const char* outside = "100% %s %n";
    DebugLog::Printf("%s=%d<%02x>\n", outside, 7, 0xab);
    EXPECT_EQ("100% %s %n=7<ab>\n", testing::internal::GetCapturedStdout());
}

// What the trace shows of a client's or a depot's text (a reply naming a
// path, say) is escaped as the log's entries are, whatever its length.
TEST(DebugLog, PrintfEscapesWhatIsNotPrintableText) {
    // With 600 characters before it, the escaped byte lies far along the output, so cutting long
    // text short or leaving its tail unescaped would show.
    const std::string longer(600, 'a');
    // Control bytes are escaped even when they come as valid UTF-8: C2 85 is the next-line control
    // and E2 80 A8 the line separator, and either could break a line in a viewer. An accented
    // letter and a tab pass through. The literal is split before "bob" because 'b' would be read
    // as another hexadecimal digit.
    struct Case {
        std::string arg;
        std::string shown;
    } cases[] = {
        {"550 \x1b[2J\x07: no such file", "550 \\x1b[2J\\x07: no such file"},
        {"ann\xc2\x85\xe2\x80\xa8"
         "bob",
         "ann\\xc2\\x85\\xe2\\x80\\xa8bob"},
        {"caf\xc3\xa9"
         "\tok",
         "caf\xc3\xa9"
         "\tok"},
        {longer + "\x7f", longer + "\\x7f"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        DebugLog::Printf("<%s>\n", c.arg.c_str());
        EXPECT_EQ("<" + c.shown + ">\n", testing::internal::GetCapturedStdout());
    }
}

// Text of several lines is traced a line of it to a line of the trace, each
// with the head and its own line end escaped: every line reads back on its
// own, and no line of the text can pass for a trace line of another head.
TEST(DebugLog, PrintLinesGivesEachLineOfTheTextItsHead) {
    // In "one\r\ntwo\n" the first line runs through its "\n", so its end shows as \x0d\x0a before
    // the real newline. An empty text prints nothing, not even the head. In the last row the
    // explicit length 5 keeps the zero bytes, and the final one forms a line of its own without a
    // line end.
    struct Case {
        std::string text;
        std::string shown;
    } cases[] = {
        {"", ""},
        {"one", "> one\n"},
        {"one\r\ntwo\n", "> one\\x0d\\x0a\n> two\\x0a\n"},
        {"\n\nFTP->Client: 200\n", "> \\x0a\n> \\x0a\n> FTP->Client: 200\\x0a\n"},
        {std::string("a\0b\n\0", 5), "> a\\x00b\\x0a\n> \\x00\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        // The size is passed along because the text may contain zero bytes.
        DebugLog::PrintLines("> ", StrPtr(c.text.data(), static_cast<uint32_t>(c.text.size())));
        EXPECT_EQ(c.shown, testing::internal::GetCapturedStdout()) << c.text;
    }
}

TEST_F(Tunables, AScopePutsBackTheWholeTableAsItWas) {
    TunableTable::SetTunables("net.tcpsize=4096");
    {
        TunableScope outer("net.tcpsize=8192,filesys.binaryscan=100");
        {
            TunableScope inner("net.tcpsize=16384");
            EXPECT_EQ(16384, TunableTable::Get(TUN_NET_TCPSIZE));
        }
        // Leaving the inner scope brings back the outer scope's 8192, not the default, and leaves
        // the outer scope's other setting in place.
        EXPECT_EQ(8192, TunableTable::Get(TUN_NET_TCPSIZE));
        EXPECT_EQ(100, TunableTable::Get(TUN_FILESYS_BINARYSCAN));
        // The saved default is still the table's own value, not one a scope has set.
        EXPECT_EQ(65536, TunableTable::SavedDefault(TUN_FILESYS_BINARYSCAN));
    }
    EXPECT_EQ(4096, TunableTable::Get(TUN_NET_TCPSIZE));
    // The set marks return together with the values: net.tcpsize was set before the outer scope
    // and stays marked, while filesys.binaryscan was not and loses its mark.
    EXPECT_TRUE(TunableTable::IsSet(TUN_NET_TCPSIZE));
    EXPECT_FALSE(TunableTable::IsSet(TUN_FILESYS_BINARYSCAN));
    EXPECT_EQ(65536, TunableTable::Get(TUN_FILESYS_BINARYSCAN));
}

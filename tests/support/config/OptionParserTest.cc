// Tests of OptionParser: short and long options, values, usage errors and
// the explain texts.
#include "support/config/OptionParser.h"

#include "support/config/MsgConfig.h"
#include "support/error/Error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds word lists to OptionParser as if they came from a command line and checks what it records,
// what it leaves over and what it reports. Building a Parsed runs the parse at once; afterwards
// the tests read recorded values through Value, leftover words through argc and argv, and messages
// through Text. Errors and the explain texts arrive in the same Error object. The usage line below
// is handed to each parse, so the expected texts contain it wherever the parser adds it.
const MessageId kUsage = {MessageId::Code(E_FAILED, 0, EV_USAGE, ES_SUPPORT, 199),
                          "Usage: cmd [options]"};

// A plain letter is a switch whose value reads "true", and a letter followed by : takes a value.
// Tests below use three other marks: # for a non-negative number, . for a value that has to be
// attached, and + for a flag character plus a value.
const char kFtpOptions[] = "C:c:dfhil:L:O:p:st:T:u:v:V";
const char kTrustOptions[] = "hyndflri:";
// Long options are stored under their short letter, so --value is read back as 'i' and --status as
// 'l'. The array is passed without a length, so the 0 has to stay last. The letter h has no long
// code here, which the explain test relies on.
const int kTrustCodes[] = {LONG_VALUE, LONG_DELETE, LONG_STATUS,      LONG_YES,
                           LONG_NO,    LONG_FORCE,  LONG_REPLACEMENT, 0};

struct Parsed {
    OptionParser parser;
    Error e;
    std::vector<StrPtr> args;
    int argc = 0;
    StrPtr* argv = nullptr;

    Parsed(std::vector<const char*> words, const char* options, const int* codes, int flags) {
        for (const char* w : words)
            args.push_back(StrPtr(w));
        argc = static_cast<int>(args.size());
        // Taken only after the loop, as push_back may move the elements. argv points into args, so
        // args must not grow later.
        argv = args.data();
        // argc goes in as the number of words and comes back as the number left after the options.
        parser.Parse(argc, argv, options, codes, flags, kUsage, &e);
    }
    std::string Text() const {
        StrBuf out;
        e.Format(out);
        return std::string(out.Text(), out.Length());
    }
    std::string Value(int code, int n = 0, char sub = 0) const {
        const StrPtr* v = parser.GetValue(code, sub, n);
        return v ? std::string(v->Text(), v->Length()) : "<none>";
    }
};

} // namespace

TEST(OptionParser, RecordsOptionsAndRepeatedValues) {
    Parsed r({"-f", "-v", "ftp=3", "-v", "net=1"}, kFtpOptions, nullptr, OPT_NONE);
    EXPECT_FALSE(r.e.Test()) << r.Text();
    EXPECT_EQ("true", r.Value('f'));
    EXPECT_EQ("ftp=3", r.Value('v', 0));
    EXPECT_EQ("net=1", r.Value('v', 1));
    EXPECT_EQ("<none>", r.Value('v', 2));
    // Five words hold three options: the words taken as values do not count, but the repeated -v
    // does.
    EXPECT_EQ(3, r.parser.Count());
    EXPECT_EQ(0, r.argc);
}

TEST(OptionParser, ValuesAttachedOrInTheNextArgument) {
    // Letters can be grouped, so -fi sets both f and i. Under "d." the word after -dabc is not
    // taken as a value, so one argument is left. A lone - is itself kept as an argument, hence 2
    // left in that case.
    struct Case {
        std::vector<const char*> words;
        const char* options;
        int code;
        char sub;
        const char* value;
        int left; // arguments left after the options
    } cases[] = {
        {{"-fi"}, kFtpOptions, 'i', 0, "true", 0},
        {{"-fi"}, kFtpOptions, 'f', 0, "true", 0},
        {{"-lftp"}, kFtpOptions, 'l', 0, "ftp", 0},
        {{"-l", "x", "rest"}, kFtpOptions, 'l', 0, "x", 1},
        {{"-n12"}, "n#", 'n', 0, "12", 0},
        {{"-n", "0"}, "n#", 'n', 0, "0", 0},
        {{"-d"}, "d.", 'd', 0, "", 0},
        {{"-dabc", "next"}, "d.", 'd', 0, "abc", 1},
        {{"-Zxval"}, "Z+", 'Z', 'x', "val", 0},
        {{"-Zx", "val"}, "Z+", 'Z', 'x', "val", 0},
        {{"-f", "-", "-v"}, kFtpOptions, 'f', 0, "true", 2}, // "-" ends the options
        {{"-f", "word", "-v"}, kFtpOptions, 'f', 0, "true", 2},
    };
    for (const Case& c : cases) {
        // Accepts none, one or two leftover words, so that a case can leave some without raising
        // an argument count error.
        Parsed r(c.words, c.options, nullptr, OPT_NONE | OPT_ONE | OPT_TWO);
        EXPECT_FALSE(r.e.Test()) << c.words[0] << ": " << r.Text();
        EXPECT_EQ(c.value, r.Value(c.code, 0, c.sub)) << c.words[0];
        EXPECT_EQ(c.left, r.argc) << c.words[0];
    }
}

TEST(OptionParser, UsageErrorsNameTheOptionAndEndWithTheUsage) {
    // In -fxy the f is accepted and the message names the unread rest, -xy. Leftover words under
    // OPT_NONE give "Unexpected arguments.", while a wrong count under OPT_ONE gives the other
    // text, for two words as well as for none.
    struct Case {
        std::vector<const char*> words;
        const char* options;
        const int* codes;
        int flags;
        const char* text;
    } cases[] = {
        {{"-l"},
         kFtpOptions,
         nullptr,
         OPT_NONE,
         "Usage: cmd [options]\nOption: -l needs argument."},
        {{"-x"}, kFtpOptions, nullptr, OPT_NONE, "Usage: cmd [options]\nInvalid option: -x."},
        {{"-fxy"}, kFtpOptions, nullptr, OPT_NONE, "Usage: cmd [options]\nInvalid option: -xy."},
        {{"-n-1"},
         "n#",
         nullptr,
         OPT_NONE,
         "Usage: cmd [options]\nOption: -n needs a non-negative integer argument."},
        {{"-n", "1x"},
         "n#",
         nullptr,
         OPT_NONE,
         "Usage: cmd [options]\nOption: -n needs a non-negative integer argument."},
        {{"-Z"},
         "Z+",
         nullptr,
         OPT_NONE,
         "Usage: cmd [options]\nOption: -Z needs a flag and an argument."},
        {{"-Zx"}, "Z+", nullptr, OPT_NONE, "Usage: cmd [options]\nOption: -Z needs argument."},
        {{"-f", "left"},
         kFtpOptions,
         nullptr,
         OPT_NONE,
         "Usage: cmd [options]\nUnexpected arguments."},
        {{"a", "b"},
         kFtpOptions,
         nullptr,
         OPT_ONE,
         "Usage: cmd [options]\nMissing/wrong number of arguments."},
        {{},
         kFtpOptions,
         nullptr,
         OPT_ONE,
         "Usage: cmd [options]\nMissing/wrong number of arguments."},
        {{"--"}, kFtpOptions, nullptr, OPT_NONE, "Usage: cmd [options]\nInvalid option: --."},
        {{"--help"},
         kFtpOptions,
         nullptr,
         OPT_NONE,
         "Usage: cmd [options]\nInvalid option: --help."},
        {{"--nosuch"},
         kTrustOptions,
         kTrustCodes,
         OPT_NONE,
         "Usage: cmd [options]\nInvalid option: --nosuch."},
        {{"--yes=1"},
         kTrustOptions,
         kTrustCodes,
         OPT_NONE,
         "Usage: cmd [options]\nUnexpected arguments."},
        {{"--value"},
         kTrustOptions,
         kTrustCodes,
         OPT_NONE,
         "Usage: cmd [options]\nOption: --value needs argument."},
        // Modifier characters are never option letters.
        {{"-:"}, kFtpOptions, nullptr, OPT_NONE, "Usage: cmd [options]\nInvalid option: -:."},
        {{"-#"}, "n#", nullptr, OPT_NONE, "Usage: cmd [options]\nInvalid option: -#."},
        {{"-+"}, "Z+", nullptr, OPT_NONE, "Usage: cmd [options]\nInvalid option: -+."},
        {{"-."}, "d.", nullptr, OPT_NONE, "Usage: cmd [options]\nInvalid option: -.."},
    };
    for (const Case& c : cases) {
        Parsed r(c.words, c.options, c.codes, c.flags);
        // Labelled with the expected text and not with words[0], because one case has an empty
        // word list.
        EXPECT_TRUE(r.e.Test()) << c.text;
        EXPECT_EQ(c.text, r.Text());
    }
}

TEST(OptionParser, ArgumentCountFlags) {
    // Flags joined with | form a set of accepted counts: OPT_ONE | OPT_TWO takes 2, but OPT_NONE |
    // OPT_TWO refuses 1. OPT_MORE starts at four, so 3 fails. OPT_MAKEONE accepts no argument and
    // refuses one.
    struct Case {
        int count;
        int flags;
        bool ok;
    } cases[] = {
        {0, OPT_NONE, true},          {1, OPT_ONE, true},
        {2, OPT_TWO, true},           {3, OPT_THREE, true},
        {4, OPT_MORE, true},          {9, OPT_MORE, true},
        {3, OPT_MORE, false},         {0, OPT_ONE, false},
        {2, OPT_ONE | OPT_TWO, true}, {1, OPT_NONE | OPT_TWO, false},
        {0, OPT_MAKEONE, true},       {1, OPT_MAKEONE, false},
    };
    // Nine words match the largest count in the table. A higher count needs more words here, or
    // words + c.count runs past the array.
    const char* words[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i"};
    for (const Case& c : cases) {
        Parsed r(std::vector<const char*>(words, words + c.count), kFtpOptions, nullptr, c.flags);
        EXPECT_EQ(!c.ok, r.e.Test()) << c.count << " with flags " << c.flags;
    }
}

TEST(OptionParser, MakeOneHandsBackOneAbsentArgument) {
    Parsed r({"-f"}, kFtpOptions, nullptr, OPT_MAKEONE);
    ASSERT_FALSE(r.e.Test());
    // Stops here if no entry was supplied, since the checks below read argv[0]. A length of 0
    // would fit an empty word too, so IsAbsent is tested separately.
    ASSERT_EQ(1, r.argc);
    EXPECT_TRUE(OptionParser::IsAbsent(r.argv));
    EXPECT_EQ(0u, r.argv[0].Length());
}

TEST(OptionParser, LongOptionsOfTheTrustCommand) {
    struct Case {
        const char* word;
        int code;
        const char* value;
    } cases[] = {
        {"--delete", 'd', "true"},      {"-d", 'd', "true"},
        {"--value=ABC", 'i', "ABC"},    {"--yes", 'y', "true"},
        {"--replacement", 'r', "true"}, {"--status", 'l', "true"},
    };
    for (const Case& c : cases) {
        Parsed r({c.word}, kTrustOptions, kTrustCodes, OPT_NONE);
        EXPECT_FALSE(r.e.Test()) << c.word << ": " << r.Text();
        EXPECT_EQ(c.value, r.Value(c.code)) << c.word;
    }
    // The value may also be the next word: V is consumed and arg is left over, which is why
    // OPT_ONE is needed.
    Parsed next({"--value", "V", "arg"}, kTrustOptions, kTrustCodes, OPT_ONE);
    EXPECT_FALSE(next.e.Test()) << next.Text();
    EXPECT_EQ("V", next.Value('i'));
    EXPECT_EQ(1, next.argc);
}

TEST(OptionParser, ExplainGivesUsageAndHelpTexts) {
    Parsed letter({"--explain", "-i"}, kTrustOptions, kTrustCodes, OPT_NONE);
    EXPECT_EQ("--value (-i): specifies the value.\nUsage: cmd [options]", letter.Text());

    Parsed name({"--explain", "--force"}, kTrustOptions, kTrustCodes, OPT_NONE);
    EXPECT_EQ("--force (-f): overrides the normal safety checks.\nUsage: cmd [options]",
              name.Text());

    // h is a valid letter in kTrustOptions but has no entry in kTrustCodes, so explain refuses it.
    Parsed noRow({"--explain", "-h"}, kTrustOptions, kTrustCodes, OPT_NONE);
    EXPECT_EQ("Invalid option: -h.\nUsage: cmd [options]", noRow.Text());

    // With no option named, the texts come in the reverse order of kTrustCodes: --replacement, the
    // last code before the 0, is found at position 0, while --delete and --value stand directly
    // before the usage.
    Parsed all({"--explain"}, kTrustOptions, kTrustCodes, OPT_NONE);
    std::string text = all.Text();
    EXPECT_EQ(0u, text.find("--replacement (-r): specifies that a replacement is affected.\n"))
        << text;
    EXPECT_NE(std::string::npos,
              text.find("--delete (-d): specifies that the object should be deleted.\n--value "
                        "(-i): specifies the value.\nUsage: cmd [options]"))
        << text;
}

TEST(OptionParser, The257thOptionIsTooMany) {
    std::vector<const char*> words(257, "-f");
    Parsed r(words, kFtpOptions, nullptr, OPT_NONE);
    // 256 options fit. One more is a fatal error without a usage line, and the 256 already
    // recorded stay counted.
    EXPECT_TRUE(r.e.IsFatal());
    EXPECT_EQ("Too many options on command!", r.Text());
    EXPECT_EQ(256, r.parser.Count());

    // Exactly 256 still passes, which pins the limit from the other side.
    std::vector<const char*> exact(256, "-f");
    Parsed ok(exact, kFtpOptions, nullptr, OPT_NONE);
    EXPECT_FALSE(ok.e.Test());
}

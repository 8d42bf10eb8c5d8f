// Tests of start-up's settings: the option-word splitter, the seven option
// rows from both sources, the thread modes, the option checks and the banner.
#include "ftpd/server/FtpStartup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ftpd/workspace/FtpManagers.h"

namespace {

// Passes pointer and length, and copies each word out by length, so bytes such as 0xa0 reach the
// splitter and the comparison untouched.
std::vector<std::string> Split(const std::string& text) {
    std::vector<StrBuf> words;
    FtpStartup::SplitWords(StrPtr(text.data(), static_cast<uint32_t>(text.size())), &words);
    std::vector<std::string> out;
    for (const StrBuf& w : words)
        out.emplace_back(w.Text(), w.Length());
    return out;
}

// An Error that was never set formats to an empty string, which the option checks use to show that
// nothing was reported.
std::string Text(const Error& e) {
    StrBuf out;
    e.Format(out);
    return std::string(out.Text(), out.Length());
}

// The words go one after another into the same object, so their effects add up as they do at
// start-up. The result starts from the defaults, including a syncDelay of 300.
FtpOptionSwitches Applied(const std::vector<std::string>& words, FtpOptionSwitches::Source src) {
    FtpOptionSwitches s;
    for (const std::string& w : words)
        s.Apply(StrPtr(w.data(), static_cast<uint32_t>(w.size())), src);
    return s;
}

} // namespace

TEST(FtpStartupWords, SplitsAtBlanksAndCommasAndKeepsQuotedWordsWhole) {
    // The row with byte 0xa0 is written as two adjacent literals because in "\xa0b" the b would be
    // read as a further hex digit.
    struct Case {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"dwlocking, keepfiles", {"dwlocking", "keepfiles"}},
        {"  a\tb\nc  ", {"a", "b", "c"}},
        {"a,,b", {"a", "b"}},
        {"\"syncspec=//depot/my dir/...\" keepfiles", {"syncspec=//depot/my dir/...", "keepfiles"}},
        // A quote opened inside a word ends that word's text.
        {"syncspec=\"//depot/my dir/...\"", {"syncspec="}},
        {"ab\"cd\"ef gh", {"ab", "gh"}},
        {"\"\" x", {"x"}},
        {"\"\"", {}},
        {"", {}},
        {"   ", {}},
        // Bytes of 128 and above are never white space.
        {"a\xa0"
         "b c",
         {"a\xa0"
          "b",
          "c"}},
        {"1 2 3 4 5 6 7 8 9 10 11", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
    };
    // Eleven numbers give ten words, so the splitter stops at ten and drops the rest without a
    // sign. A quote that opens a word keeps its blanks, but one inside a word cuts it there:
    // ab"cd"ef yields ab, and what follows up to the next blank is skipped.
    for (const Case& c : cases)
        EXPECT_EQ(c.words, Split(c.text)) << c.text;
}

// Settings words also match by their beginning: keepfilesx switches keepfiles on from the
// settings, while the command line takes only the whole word, in any case.
TEST(FtpStartupWords, SettingsWordsAreExactWhileCommandLineWordsFoldCase) {
    struct Case {
        const char* word;
        FtpOptionSwitches::Source source;
        int dw, dw4, keep, autoSync, atOnce;
    } cases[] = {
        {"dwlocking", FtpOptionSwitches::FromSettings, 1, 0, 0, 0, 0},
        {"DWLOCKING", FtpOptionSwitches::FromSettings, 0, 0, 0, 0, 0},
        {"DWLOCKING", FtpOptionSwitches::FromCommandLine, 1, 0, 0, 0, 0},
        {"Dw4Locking", FtpOptionSwitches::FromCommandLine, 0, 1, 0, 0, 0},
        {"dw4locking", FtpOptionSwitches::FromSettings, 0, 1, 0, 0, 0},
        {"keepfilesx", FtpOptionSwitches::FromSettings, 0, 0, 1, 0, 0},
        {"keepfilesx", FtpOptionSwitches::FromCommandLine, 0, 0, 0, 0, 0},
        {"KEEPFILES", FtpOptionSwitches::FromCommandLine, 0, 0, 1, 0, 0},
        {"autosync", FtpOptionSwitches::FromSettings, 0, 0, 0, 1, 0},
        {"AutoSync", FtpOptionSwitches::FromSettings, 0, 0, 0, 0, 0},
        {"AutoSync", FtpOptionSwitches::FromCommandLine, 0, 0, 0, 1, 0},
        {"submitatonce", FtpOptionSwitches::FromCommandLine, 0, 0, 0, 0, 1},
        {"submitatoncenow", FtpOptionSwitches::FromSettings, 0, 0, 0, 0, 1},
        {"syncdelay", FtpOptionSwitches::FromCommandLine, 0, 0, 0, 0, 0},
        {"unknown", FtpOptionSwitches::FromCommandLine, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // A new object for each row, so a switch left on by one word cannot hide a miss in the
        // next.
        FtpOptionSwitches s = Applied({c.word}, c.source);
        EXPECT_EQ(c.dw, s.dwLocking) << c.word;
        EXPECT_EQ(c.dw4, s.dw4Locking) << c.word;
        EXPECT_EQ(c.keep, s.keepFiles) << c.word;
        EXPECT_EQ(c.autoSync, s.autoSync) << c.word;
        EXPECT_EQ(c.atOnce, s.submitAtOnce) << c.word;
        // None of these words carries a value, so the delay stays at its default of 300. A bare
        // syncdelay without '=' changes nothing, not even autoSync.
        EXPECT_EQ(300, s.syncDelay) << c.word;
        EXPECT_FALSE(s.hasSyncSpec) << c.word;
    }
}

TEST(FtpStartupWords, SyncDelayAndSpecImplyAutosync) {
    struct Case {
        const char* word;
        int delay;
        const char* spec; // null: none
    } cases[] = {
        {"syncdelay=60", 60, nullptr},  {"syncdelay=0", 300, nullptr},
        {"syncdelay=-4", 300, nullptr}, {"syncdelay=abc", 300, nullptr},
        {"syncdelay=", 300, nullptr},   {"syncspec=//depot/www/...", 300, "//depot/www/..."},
        {"syncspec=a=b", 300, "a=b"},
    };
    for (const Case& c : cases) {
        FtpOptionSwitches s = Applied({c.word}, FtpOptionSwitches::FromCommandLine);
        // Autosync goes on even when the delay is unusable, as with syncdelay=abc.
        EXPECT_EQ(1, s.autoSync) << c.word;
        // Only a positive number replaces the default: 60 is taken, while 0, -4 and abc leave 300.
        EXPECT_EQ(c.delay, s.syncDelay) << c.word;
        EXPECT_EQ(c.spec != nullptr, s.hasSyncSpec) << c.word;
        // A null spec must not reach the comparison, which would build a string from it.
        if (c.spec) {
            // The value is all that follows the first '=', so syncspec=a=b gives a=b.
            EXPECT_EQ(c.spec, std::string(s.syncSpec.Text(), s.syncSpec.Length()));
        }
    }
}

TEST(FtpStartupWords, SwitchesGiveTheSessionBits) {
    FtpOptionSwitches s = Applied({"keepfiles", "submitatonce"}, FtpOptionSwitches::FromSettings);
    EXPECT_EQ(FtpManagers::KeepFiles | FtpManagers::SubmitAtOnce, s.SessionBits());
    // The assignment replaces the whole object, so the bits of the first pair are gone and the
    // check below can ask for exactly the two locking bits.
    s = Applied({"dwlocking", "dw4locking"}, FtpOptionSwitches::FromSettings);
    EXPECT_EQ(FtpManagers::DwLocking | FtpManagers::Dw4Locking, s.SessionBits());
    EXPECT_EQ(0, FtpOptionSwitches().SessionBits());
}

TEST(FtpStartupChecks, ThreadModes) {
    EXPECT_EQ(1, FtpStartup::ThreadMode(false, false, false));
    EXPECT_EQ(2, FtpStartup::ThreadMode(false, false, true));
    // Either of the first two flags gives mode 0 and outranks the third, which alone would give 2.
    // With none set the mode is 1.
    EXPECT_EQ(0, FtpStartup::ThreadMode(true, false, true));
    EXPECT_EQ(0, FtpStartup::ThreadMode(false, true, false));
}

TEST(FtpStartupChecks, EveryConflictingCombination) {
    struct Case {
        std::vector<std::string> words;
        int threadMode;
        const char* fatal;   // null: none
        const char* warning; // null: none
        // Tells a disabled autosync from an accepted one: the same word ends as 0 in mode 0 and
        // stays 1 in modes 1 and 2.
        int autoSyncAfter;
    } cases[] = {
        {{"dwlocking", "dw4locking"},
         1,
         "Cannot use dwlocking and dw4locking at the same time.",
         nullptr,
         0},
        {{"dwlocking", "submitatonce"},
         1,
         "Incompatible options: submitatonce cannot be used with dwlocking or dw4locking.",
         nullptr,
         0},
        {{"dw4locking", "submitatonce"},
         1,
         "Incompatible options: submitatonce cannot be used with dwlocking or dw4locking.",
         nullptr,
         0},
        {{"dwlocking", "dw4locking", "submitatonce"},
         1,
         "Cannot use dwlocking and dw4locking at the same time.",
         nullptr,
         0},
        {{"autosync"}, 0, nullptr, "Cannot use AutoSync with -f flag. AutoSync disabled", 0},
        {{"syncspec=//depot/..."},
         0,
         nullptr,
         "Cannot use AutoSync with -f flag. AutoSync disabled",
         0},
        {{"autosync"}, 1, nullptr, nullptr, 1},
        {{"autosync"}, 2, nullptr, nullptr, 1},
        {{"dwlocking", "keepfiles"}, 1, nullptr, nullptr, 0},
        {{"submitatonce", "keepfiles"}, 0, nullptr, nullptr, 0},
    };
    for (const Case& c : cases) {
        FtpOptionSwitches s = Applied(c.words, FtpOptionSwitches::FromCommandLine);
        // Kept apart because the outcomes differ: a fatal error refuses the options, while a
        // warning goes with a changed setting and lets the start go on.
        Error warning, e;
        // Takes the switches by pointer because it may switch autosync off, so whatever reads them
        // must do so after this call.
        FtpStartup::CheckOptions(&s, c.threadMode, &warning, &e);
        std::string label = c.words[0] + " mode " + std::to_string(c.threadMode);
        EXPECT_EQ(c.fatal != nullptr, e.IsFatal()) << label;
        // With all three options given, two rules are broken, but only the clash of the two
        // locking options is reported, as the text must match in full.
        EXPECT_EQ(c.fatal ? c.fatal : "", Text(e)) << label;
        EXPECT_EQ(c.warning != nullptr, warning.IsWarning()) << label;
        EXPECT_EQ(c.warning ? c.warning : "", Text(warning)) << label;
        EXPECT_EQ(c.autoSyncAfter, s.autoSync) << label;
    }
}

TEST(FtpStartupChecks, TemplateMustNotBeTheAutosyncWorkspace) {
    FtpOptionSwitches on = Applied({"autosync"}, FtpOptionSwitches::FromCommandLine);
    FtpOptionSwitches off;
    StrBuf tmpl("publish");
    struct Case {
        const FtpOptionSwitches* switches;
        // A null pointer means that no template is configured, and then no workspace name is
        // refused.
        const StrBuf* tmpl;
        const char* workspace;
        bool refused;
    } cases[] = {
        {&on, &tmpl, "publish", true},   {&on, &tmpl, "Publish", false},
        {&on, &tmpl, "publish2", false}, {&on, nullptr, "publish", false},
        {&off, &tmpl, "publish", false},
    };
    for (const Case& c : cases) {
        Error e;
        // The names must be equal in full and in case: "Publish" and "publish2" both pass beside
        // the template "publish". With autosync off even the same name is accepted.
        FtpStartup::CheckTemplate(*c.switches, c.tmpl, StrPtr(c.workspace), &e);
        EXPECT_EQ(c.refused, e.IsFatal()) << c.workspace;
        if (c.refused) {
            EXPECT_EQ("FTP client template and AutoSync client must not be the same.", Text(e));
        }
    }
}

// Logged, every message is indented by one tab: the root base's line then
// lines up with the others.
TEST(FtpStartupBanner, BothForms) {
    Error plain;
    // The null pointer is the template, and its line is then left out altogether instead of being
    // shown blank.
    FtpStartup::Banner(StrPtr("2121"), StrPtr("depot.example:1666"), StrPtr("ftp-"), nullptr,
                       StrPtr("/srv/ftp"), &plain);
    EXPECT_TRUE(plain.IsInfo());
    EXPECT_EQ("Vorquill FTP Server starting...\n\n"
              "\t\tListen address: 2121\n"
              "\t\tVorquill server address: depot.example:1666\n"
              "\t\tClient Prefix: \"ftp-\"\n"
              "\tWorkspace root base: /srv/ftp",
              Text(plain));
    StrBuf tmpl("ftp-template");
    Error withTemplate;
    // An address with no text still gets its line, unlike a missing template, so the layout above
    // the template line is the same in both forms.
    FtpStartup::Banner(StrPtr("2121"), StrPtr(""), StrPtr("web-"), &tmpl, StrPtr("/srv/ftp"),
                       &withTemplate);
    EXPECT_EQ("Vorquill FTP Server starting...\n\n"
              "\t\tListen address: 2121\n"
              "\t\tVorquill server address: \n"
              "\t\tClient Prefix: \"web-\"\n"
              "\t\tClient Template: ftp-template\n"
              "\tWorkspace root base: /srv/ftp",
              Text(withTemplate));
}

TEST(FtpStartupBanner, ProgramIdentity) {
    // These are C strings, so STREQ is needed to compare their characters rather than their
    // addresses.
    EXPECT_STREQ("vqftpd", FtpStartup::ProgramName());
    EXPECT_STREQ("2016.2/LINUXX64/1457671", FtpStartup::ProgramVersion());
}
